"""Worksheet: construction, frames, the load step, column view state, code review, busy flag."""
import base64
import threading

import pandas as pd
import pytest

from velmoracore.msgbase import ConnConf, S3ConnConf
from velmoracore.sheetmodel import ColViewStat, Worksheet
from velmoracore.steps import Step, StepParam as P, StepType as T


def load_step(conf=None):
    return Step(T.LOAD, {P.CONN_CONF: conf or S3ConnConf("r", "id", "secret", "b", "k")})


def test_new_worksheets():
    a, b = Worksheet(), Worksheet(True, "ignored", extra=1)
    assert a.sheetmodel_uuid != b.sheetmodel_uuid and len(a.sheetmodel_uuid) == 36
    assert a.df.shape == (0, 0) and a.original_df.shape == (0, 0) and a.df is not a.original_df
    assert a.row_count == 0 and a.load_step is None and a.busy is False and a.sampling_settings is None
    assert Worksheet.__doc__ and Worksheet.load_df.__doc__


@pytest.mark.parametrize("make", [lambda: Worksheet(False), lambda: Worksheet(keep_original_df=False)])
def test_load_df_without_keeping_the_original(make):
    ws = make()
    before = ws.original_df
    frame = pd.DataFrame({"a": [1, 2, 3]})
    ws.load_df(frame)
    assert ws.df is frame and ws.original_df is before and ws.row_count == 3


def test_load_df_keeps_a_deep_copy_and_appends_the_step():
    ws = Worksheet()
    join = Step(T.JOIN, {P.CONN_CONF: S3ConnConf(), P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "id",
                         P.JOIN_TECHNIQUE: "left", P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: "_m"})
    ws.step_list.append(join)
    frame = pd.DataFrame({"a": [1, 2]})
    ws.load_df(frame, load_step())
    frame.loc[0, "a"] = 99
    assert ws.original_df["a"].tolist() == [1, 2]
    assert ws.step_list[1].step_type == T.LOAD and ws.load_step is None  # only the first step counts


def test_load_df_refuses_no_frame():
    ws = Worksheet()
    before = dict(vars(ws))
    with pytest.raises(AssertionError, match="^Dataframe to load = None$"):
        ws.load_df(None, load_step())
    assert vars(ws) == before


def test_load_df_whose_copy_fails_changes_nothing():
    class Uncopyable(pd.DataFrame):
        def copy(self, deep=True):
            raise MemoryError("no room for the copy")

    ws = Worksheet()
    ws.load_df(pd.DataFrame({"a": [1]}))
    before = dict(vars(ws))
    with pytest.raises(MemoryError):
        ws.load_df(Uncopyable({"b": [2]}), load_step())
    assert vars(ws) == before and len(ws.step_list) == 0


def test_delete_and_load_again():
    ws = Worksheet()
    ws.delete()
    ws.delete()
    for read in (lambda: ws.df, lambda: ws.original_df, lambda: ws.row_count,
                 ws.update_col_view_stat_list_for_new_columns):
        with pytest.raises(AttributeError):
            read()
    ws.load_df(pd.DataFrame({"a": [1]}))
    assert ws.row_count == 1 and ws.original_df.shape == (1, 1)


def test_load_step_connection_and_securing():
    ws = Worksheet()
    assert ws.load_step_conn_conf is None
    ws.step_list.append(Step(T.LOAD, {P.CONN_CONF_FILE: "/tmp/conn.json"}))
    assert ws.load_step_conn_conf is None
    ws.secure_load_step()
    assert ws.step_list[0].step_params == {P.CONN_CONF_FILE: "/tmp/conn.json"}

    conf = S3ConnConf("r", "id", "secret", "b", "k")
    ws.step_list = [load_step(conf)]
    assert ws.load_step_conn_conf is conf
    ws.secure_load_step()
    secured = ws.step_list[0].step_params[P.CONN_CONF]
    assert secured is not conf and secured.aws_secret_access_key is None and conf.aws_secret_access_key == "secret"
    assert ws.load_step_conn_conf is secured

    ws.step_list = [load_step({"conn_type": "S3", "s3_bucket": "b", "aws_secret_access_key": "x"})]
    assert isinstance(ws.load_step_conn_conf, ConnConf) and ws.load_step_conn_conf.s3_bucket == "b"


@pytest.mark.parametrize("existing, columns, expected", [
    ([], ["A", "B"], [("A", 0), ("B", 1)]),
    ([("A", 0), ("X", 1)], ["A", "B", "C"], [("A", 0), ("X", 1), ("B", 2), ("C", 3)]),
    ([("A", 7)], ["B", "A", "B"], [("A", 7), ("B", 1)]),
    ([(1, 0)], [1.0, 2, "2"], [(1, 0), (2, 1), ("2", 2)]),
    ([(["odd"], 0)], ["A"], [(["odd"], 0), ("A", 1)]),  # a name no set can hold is compared as it is
])
def test_update_col_view_stat_list_for_new_columns(existing, columns, expected):
    ws = Worksheet()
    ws.col_view_stat_list = [ColViewStat(name, index) for name, index in existing]
    ws.load_df(pd.DataFrame([[0] * len(columns)], columns=columns))
    ws.update_col_view_stat_list_for_new_columns()
    assert [(c.col_name, c.view_index) for c in ws.col_view_stat_list] == expected
    new = ws.col_view_stat_list[-1]
    assert (new.is_hidden, new.is_selected, new.width, new.select_order) == (False, False, -1, -1)


def test_update_col_view_of_a_wide_frame_keeps_column_order():
    ws = Worksheet()
    names = [f"c{i}" for i in range(5000)]
    ws.load_df(pd.DataFrame([[0] * 5000], columns=names), None)
    ws.col_view_stat_list = [ColViewStat("c10", 0)]
    ws.update_col_view_stat_list_for_new_columns()
    assert [c.col_name for c in ws.col_view_stat_list] == ["c10"] + [n for n in names if n != "c10"]
    assert [c.view_index for c in ws.col_view_stat_list] == list(range(5000))


def code_step(code, encoded=False):
    block = base64.b64encode(code.encode()).decode() if encoded else code
    return Step(T.RUN_CODE, {P.CODE_BLOCK: block, P.CODE_BLOCK_IS_ENCODED: encoded})


def formula_step(*udfs):
    params = {P.NEW_COLUMN_NAME: "n", P.FORMULA_EXPRESSION: "1"}
    if udfs:
        params[P.UDF_DEF_CODE_LIST] = list(udfs)
    return Step(T.RUN_FORMULA, params)


NOTE = "# Decoded from its stored Base64 form for review\n"


@pytest.mark.parametrize("steps, expected", [
    ([], ""),
    ([Step(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a"]}), formula_step()], ""),
    ([code_step("x = 1"), code_step("x = 1")], "x = 1\n\n"),
    ([code_step("x = 1"), formula_step("def udf_a():\n    return 1")], "x = 1\n\ndef udf_a():\n    return 1\n\n"),
    ([formula_step("y = 2", "y = 2"), code_step("y = 2")], "y = 2\n\n"),
    # an encoded block is shown as the code that runs, marked as decoded
    ([code_step("import os\nos.remove('f')", encoded=True)], NOTE + "import os\nos.remove('f')\n\n"),
    ([code_step("z = 3"), code_step("z = 3", encoded=True)], "z = 3\n\n"),
])
def test_get_all_custom_code_to_review(steps, expected):
    ws = Worksheet()
    ws.step_list = steps
    assert ws.get_all_custom_code_to_review() == expected


def test_undecodable_block_is_marked_and_shown_as_stored():
    ws = Worksheet()
    ws.step_list = [Step(T.RUN_CODE, {P.CODE_BLOCK: "not base64!", P.CODE_BLOCK_IS_ENCODED: True})]
    text = ws.get_all_custom_code_to_review()
    assert text.startswith("# Marked as Base64 but could not be decoded") and text.endswith("not base64!\n\n")


def test_busy_flag_round_trip():
    ws = Worksheet()
    ws.busy = True
    assert ws.busy is True and ws.busy_internal is True
    ws.busy = False
    assert ws.busy is False
    assert not ws.busy_internal_lock.locked()


def test_busy_goes_ahead_when_another_thread_holds_the_lock():
    ws = Worksheet()
    holding, done = threading.Event(), threading.Event()

    def hold():
        with ws.busy_internal_lock:
            holding.set()
            done.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert holding.wait(10)
        results = []
        reader = threading.Thread(target=lambda: results.append(ws.busy))
        reader.start()
        reader.join(15)  # gives up on the lock after its time-out, not after the holder
        assert not reader.is_alive() and results == [False]
        ws.busy = True
        assert ws.busy_internal is True
        assert ws.busy_internal_lock.locked()  # the other thread's hold stays in place
    finally:
        done.set()
        holder.join(10)
    assert not ws.busy_internal_lock.locked()


def test_busy_under_two_writing_threads():
    ws = Worksheet()
    seen = []

    def toggle(value):
        for _ in range(500):
            ws.busy = value
            seen.append(ws.busy)

    threads = [threading.Thread(target=toggle, args=(v,)) for v in (True, False)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert set(seen) <= {True, False} and len(seen) == 1000
    assert not ws.busy_internal_lock.locked()


def test_every_callable_has_a_docstring_and_a_signature():
    import inspect

    import velmoracore.sheetmodel as module

    for name in ("Worksheet", "ColViewStat", "ColStats", "SamplingSettings", "ActivityType", "ActivityState",
                 "ActivityLog"):
        cls = getattr(module, name)
        assert cls.__doc__ and cls.__module__ == "velmoracore.sheetmodel"
        for attr, value in vars(cls).items():
            if isinstance(value, (staticmethod, classmethod)):
                value = value.__func__
            if isinstance(value, property):
                value = value.fget
            if getattr(value, "__module__", None) != "velmoracore.sheetmodel" or isinstance(value, type):
                continue  # members and what the enumeration base brings
            if callable(value):
                assert value.__doc__, f"{name}.{attr}"
                inspect.signature(value)
                assert value.__qualname__ == f"{name}.{attr}"
