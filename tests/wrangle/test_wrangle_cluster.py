"""A step list replayed on a Dask frame computed by a distributed cluster of two worker processes.

Kept in its own file, ahead of the Spark tests: the cluster's worker processes start before the JVM."""
import re

import numpy as np
import pytest

from wrangle_support import BASE, CASES, normalised
from wrangle_support import *  # noqa: F403


pytestmark = pytest.mark.usefixtures("plain_text")


def test_step_list_replays_on_a_distributed_cluster(dask_cluster, capsys):
    import dask

    steps = [CASES[n] for n in ("missing_average", "to_boolean", "categorical_map", "filter_contains", "split_all")]
    expected = run(WrangleC(), BASE.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = run(WrangleC(), make_frame("dask", BASE), *steps)
        got = frame.compute()
    pd.testing.assert_frame_equal(normalised(got, ""), normalised(expected, ""), check_dtype=False)


def test_formulas_run_on_worker_processes(dask_cluster):
    """The row function travels to the workers as its expression and registration code."""
    import dask

    udf = "def udf_twice(x):\n    return x * 2\n"
    steps = [step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="MAX(col[N], 3) + UDF_TWICE(col[N])",
                  FORMULA_RETURN_TYPE="Integer", UDF_DEF_CODE_LIST=[udf]),
             step("RUN_FORMULA", NEW_COLUMN_NAME="Q", FORMULA_EXPRESSION="CONCAT(col[T], '-', MAX(col[N], 0))"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="F", FORMULA_EXPRESSION="ROUND(col[N] / 4, 1) + LEN('ab')")]
    expected = run(WrangleC(), BASE.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        got = run(WrangleC(), make_frame("dask", BASE), *steps).compute()
    pd.testing.assert_frame_equal(normalised(got, ""), normalised(expected, ""), check_dtype=False)


@pytest.mark.parametrize("column_type", ["Integer", "Decimal"])
def test_a_checked_number_conversion_is_not_computed_again(dask_cluster, column_type):
    """The pass that checks the conversion at the step computes the frame; on a cluster its
    result is kept, so computing the frame afterwards reads no source partition again."""
    import dask
    from distributed import get_task_stream

    frame = make_frame("dask", pd.DataFrame({"N": [1.0, 2.0, 3.0, 4.0], "T": ["a", "b", "c", "d"]}))
    with dask.config.set(scheduler=dask_cluster.get):
        out = WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="N", COLUMN_TYPE=column_type))
        with get_task_stream(dask_cluster) as tasks:
            got = out.compute()
    assert out is frame and got["N"].tolist() == [1, 2, 3, 4]
    assert str(got["N"].dtype) == ("int64" if column_type == "Integer" else "float64")
    assert [t["key"] for t in tasks.data if "frompandas" in str(t["key"])] == []


@pytest.mark.parametrize("column_type", ["Integer", "Decimal"])
def test_a_failing_number_conversion_on_a_cluster_fails_at_the_step(dask_cluster, column_type):
    import dask

    frame = make_frame("dask", pd.DataFrame({"N": [1, 2, 3, 4], "T": ["1", "2", "x", "4"]}))
    with dask.config.set(scheduler=dask_cluster.get):
        with pytest.raises(ValueError):
            WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="T", COLUMN_TYPE=column_type))
        assert frame.compute()["T"].tolist() == ["1", "2", "x", "4"]


def test_a_counted_date_conversion_on_a_cluster_is_not_computed_again(dask_cluster, capsys):
    import dask
    from distributed import get_task_stream

    frame = make_frame("dask", pd.DataFrame({"d": ["2024-03-01", "01/03/2024", None, "2024-03-04"], "k": range(4)}))
    # The kept partitions are reached through tasks named like the source's; the source's own
    # tasks carry its name.
    source = frame._name
    with dask.config.set(scheduler=dask_cluster.get):
        out = WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"))
        with get_task_stream(dask_cluster) as tasks:
            got = out.compute()
    assert "1 value of column d could not be read as dates with the format %Y-%m-%d" in capsys.readouterr().out
    assert list(got.columns) == ["d", "k"] and got["d"].tolist()[0] == pd.Timestamp("2024-03-01")
    assert got["d"].isna().tolist() == [False, True, True, False]
    assert [t["key"] for t in tasks.data if source in str(t["key"])] == []


@pytest.mark.parametrize("texts", [
    ["2024-03-01", "01/03/2024", None, "2024-03-04"],
    ["n/a", None, "2024-03-01", "x"],  # the first partition holds no text with a format
    ["2024-03-01T10:00:00+01:00", "x", "2024-03-02T09:00:00+01:00", None],  # dates of a zone
])
def test_a_date_conversion_on_a_cluster_reads_its_source_once(dask_cluster, capsys, tmp_path, texts):
    """The texts' format is looked for before the reading is built; the source partitions that
    look gives are the ones the reading starts from, not read a second time."""
    import dask
    import dask.dataframe as dd

    source = pd.DataFrame({"d": texts, "k": range(4)})
    dates = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
    expected = WrangleC().run_step(source.copy(), dates)
    pandas_note = capsys.readouterr().out
    log = tmp_path / "reads"

    def read(i, log=str(log), source=source):
        with open(log, "a") as f:  # the workers are other processes: each read leaves a line
            f.write(f"{i}\n")
        return source.iloc[2 * i:2 * i + 2]

    with dask.config.set(scheduler=dask_cluster.get):
        frame = dd.from_map(read, [0, 1], meta=source.iloc[:0], enforce_metadata=False)
        got = WrangleC().run_step(frame, dates)
        got = got.compute()
    assert capsys.readouterr().out == pandas_note
    pd.testing.assert_frame_equal(got, expected)
    assert sorted(log.read_text().split()) == ["0", "1"]


@pytest.mark.parametrize("texts", [
    ["n/a"] * 1500 + ["01/03/2024"] + ["2024-03-04"] * 1600,  # the format lies beyond a partition's first texts
    ["n/a"] * 6 + ["2024-03-04", "01/03/2024"] * 2,           # the first partition holds no text with one
    ["2024-03-01", "x"] * 2 + ["01/03/2024", "2024-03-05"] * 2,  # a partition whose own first text has another
    ["2024-03-01T10:00:00+01:00", "x"] * 2 + ["2024-03-02T09:00:00+01:00"] * 4,  # dates of a zone
])
def test_a_date_conversion_on_a_cluster_finds_the_format_of_the_whole_column(dask_cluster, capsys, texts):
    import dask
    import dask.dataframe as dd

    frame = pd.DataFrame({"d": texts, "k": range(len(texts))})
    expected = WrangleC().run_step(frame.copy(), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"))
    pandas_note = capsys.readouterr().out
    with dask.config.set(scheduler=dask_cluster.get):
        lazy = dd.from_pandas(frame, npartitions=2)
        got = WrangleC().run_step(lazy, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")).compute()
    assert capsys.readouterr().out == pandas_note
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


@pytest.mark.parametrize("column_type", ["Integer", "Decimal"])
def test_a_number_conversion_of_a_kept_frame_fails_at_the_step(dask_cluster, column_type):
    """A frame whose partitions are kept already is checked without keeping a second copy of it;
    the check still fails the step."""
    import dask

    frame = make_frame("dask", pd.DataFrame({"N": [1, 2, 3, 4], "T": ["1", "2", "x", "4"]}))
    with dask.config.set(scheduler=dask_cluster.get):
        frame = frame.persist()
        with pytest.raises(ValueError):
            WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="T", COLUMN_TYPE=column_type))
        out = WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="N", COLUMN_TYPE=column_type))
        assert out.compute()["N"].tolist() == [1, 2, 3, 4]


def formula(name, text):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)


# CEILING(1.3, x) is refused for a significance x past 1, so the last step fails from the first
# row of the frame it is given; that row lies in the second partition of the source.
TRIED_AFTER = {
    "a sort": (pd.DataFrame({"N": [1.0, 2.0, 3.0, 4.0], "X": [0.5, 0.25, 2.0, 0.75]}),
               step("SORT", COLUMN_LIST=["X"], ASCENDING_LIST=[False])),
    "a filter that leaves the first partition without rows":
        (pd.DataFrame({"N": [1.0, 2.0, 3.0, 4.0], "X": [0.5, 0.25, 2.0, 0.75]}),
         step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 2")),
}


@pytest.mark.parametrize("name", TRIED_AFTER)
def test_a_step_on_a_cluster_is_tried_on_the_first_row_of_the_frame_it_is_given(dask_cluster, name):
    """The first partition kept from the try of one step gives the next its first row only where
    the steps between work partition by partition: after a sort the first row comes from another
    partition, after a filter from the next partition that holds one."""
    import dask

    data, between = TRIED_AFTER[name]
    steps = [formula("R", "col[N] * 2"), between, formula("C", "CEILING(1.3, col[X])")]
    with pytest.raises(Exception) as own:
        run(WrangleC(), data.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        engine = WrangleC()
        frame = run(engine, make_frame("dask", data), *steps[:2])
        with pytest.raises(own.type):
            engine.run_step(frame, steps[2])


class CountedRead:
    """A source partition function that notes each read of its partitions in a file (the workers
    are other processes)."""

    def __init__(self, data, log, rows=2):
        self.data, self.log, self.rows = data, str(log), rows

    def __call__(self, i):
        with open(self.log, "a") as f:
            f.write(f"{i}\n")
        return self.data.iloc[self.rows * i:self.rows * i + self.rows]


def test_later_steps_on_a_cluster_are_tried_without_reading_the_source_again(dask_cluster, tmp_path):
    """Each step is tried on the frame's first rows. The first partition searched for one step is
    kept on the workers and the next step's is made from it, so the source is read for the first
    try only, and every answer stays pandas' answer. (Partitions of more rows than the first rows
    kept: those of a smaller partition are taken from the partitions after it too.)"""
    import dask
    import dask.dataframe as dd

    data = pd.concat([pd.DataFrame({"N": [1.0, 2.0, 3.0, 4.0], "X": [0.5, 0.25, 0.0, 0.75]})] * 550,
                     ignore_index=True)
    reads = tmp_path / "reads"
    steps = [formula("R", "col[N] * 2"), step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 1"),
             formula("C", "CEILING(1.3, col[X])"), formula("D", "col[R] + col[C]")]
    expected = run(WrangleC(), data.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        engine = WrangleC()
        frame = engine.run_step(dd.from_map(CountedRead(data, reads, 1100), [0, 1], meta=data.iloc[:0]), steps[0])
        assert reads.read_text().split() == ["0"]
        frame = run(engine, frame, *steps[1:])
        assert reads.read_text().split() == ["0"]
        got = frame.compute()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True), check_dtype=False)


def test_steps_made_row_by_row_are_tried_on_first_rows_kept_here(dask_cluster):
    """The first rows of the frame are fetched once; a step made from the frame row by row is tried
    on rows made from them in this process, without a task on the workers, and still fails at the
    step where pandas fails on those rows. (Partitions of more rows than the first rows kept.)"""
    import dask
    from distributed import get_task_stream

    data = pd.concat([pd.DataFrame({"N": [1.0, 2.0, 3.0, 4.0], "X": [0.5, 0.25, 0.0, 0.75],
                                    "T": [" a", "b ", "c", "d"]})] * 550, ignore_index=True)
    steps = [formula("R", "col[N] * 2"), step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 1"),
             formula("C", "CEILING(1.3, col[X])"), formula("U", "TRIM(col[T])")]
    failing = formula("F", "CEILING(1.3, col[R])")
    expected = run(WrangleC(), data.copy(), *steps)
    with pytest.raises(Exception) as own:
        run(WrangleC(), expected.copy(), failing)
    with dask.config.set(scheduler=dask_cluster.get):
        engine = WrangleC()
        frame = engine.run_step(make_frame("dask", data), steps[0])
        with get_task_stream(dask_cluster) as tasks:
            frame = run(engine, frame, *steps[1:])
            with pytest.raises(own.type):
                engine.run_step(frame, failing)
        got = frame.compute()
    assert tasks.data == []
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True), check_dtype=False)


def test_a_filter_that_keeps_none_of_the_first_rows_is_tried_on_its_own_first_row(dask_cluster):
    """Where a filter keeps none of the first rows kept here, the first row it keeps is searched on
    the workers, in the same partition: CEILING(1.3, x) fails there only (rows 1200 to 1499)."""
    import dask
    import dask.dataframe as dd

    n = np.arange(3000.0)
    data = pd.DataFrame({"N": n, "X": np.where((n >= 1200) & (n < 1500), 2.0, 0.5)})
    steps = [formula("R", "col[N] * 2"), step("RUN_FILTER", FILTER_EXPRESSION="col[N] >= 1200"),
             formula("C", "CEILING(1.3, col[X])")]
    with pytest.raises(Exception) as own:
        run(WrangleC(), data.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        engine = WrangleC()
        frame = run(engine, dd.from_pandas(data, npartitions=2), *steps[:2])
        with pytest.raises(own.type):
            engine.run_step(frame, steps[2])


def test_a_filter_checked_on_every_row_is_not_computed_again(dask_cluster):
    """A filter whose later rows can fail computes every partition at the step; on a cluster the
    rows it keeps stay on the workers, so computing the result reads no source partition again."""
    import dask
    from distributed import get_task_stream

    source = pd.DataFrame({"T": ["b", "n", None, "z", "m", "a"], "N": range(6)})
    failing = source.assign(T=["b", "n", None, "z", 4, "a"])
    expression = "col[T] > 'm'"
    with dask.config.set(scheduler=dask_cluster.get):
        out = WrangleC().run_step(make_frame("dask", source), step("RUN_FILTER", FILTER_EXPRESSION=expression))
        with get_task_stream(dask_cluster) as tasks:
            got = out.compute()
        with pytest.raises(TypeError, match="not supported between instances of 'int' and 'str'"):
            WrangleC().run_step(make_frame("dask", failing), step("RUN_FILTER", FILTER_EXPRESSION=expression))
    assert got.index.tolist() == query_rows(source, expression)
    assert [t["key"] for t in tasks.data if "frompandas" in str(t["key"])] == []


def _count_date_readings(log):
    """Makes each worker note every date reading in `log` (the workers are other processes)."""
    import pandas

    if not hasattr(pandas, "_vmr_to_datetime"):
        pandas._vmr_to_datetime = pandas.to_datetime

    def counted(*args, **kwargs):
        with open(log, "a") as f:
            f.write("read\n")
        return pandas._vmr_to_datetime(*args, **kwargs)

    pandas.to_datetime = counted


def _stop_counting_date_readings():
    import pandas

    if hasattr(pandas, "_vmr_to_datetime"):
        pandas.to_datetime = pandas._vmr_to_datetime
        del pandas._vmr_to_datetime


AFTER_DROPNA = [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"),
                step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["d"]),
                step("CHANGE_COLUMN_TYPE", COLUMN_NAME="N", COLUMN_TYPE="Integer")]


def test_a_number_conversion_after_a_dropna_on_a_cluster_reads_no_dates_again(dask_cluster, tmp_path, capsys):
    """The rows a dropna of a read date column keeps are made from the kept frame by reading its
    dates again; a whole-number check that finds no failing cell in any row of the kept frame needs
    not make them."""
    import dask

    data = pd.DataFrame({"d": ["2024-03-01", "x", "2024-03-03", None], "N": [1.0, 2.0, 3.0, 4.0]})
    expected = run(WrangleC(), data.copy(), *AFTER_DROPNA)
    log = tmp_path / "readings"
    with dask.config.set(scheduler=dask_cluster.get):
        engine = WrangleC()
        frame = run(engine, make_frame("dask", data), *AFTER_DROPNA[:2])
        dask_cluster.run(_count_date_readings, str(log))
        try:
            frame = engine.run_step(frame, AFTER_DROPNA[2])
        finally:
            dask_cluster.run(_stop_counting_date_readings)
        got = frame.compute()
    assert not log.exists()
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


@pytest.mark.parametrize("missing_at", [1, 2])
def test_a_number_conversion_after_a_dropna_on_a_cluster_fails_as_pandas_does(dask_cluster, missing_at):
    """A missing number in a row the dropna took out fails no cell; in a row it kept, it fails the
    step with pandas' error."""
    import dask

    data = pd.DataFrame({"d": ["2024-03-01", "x", "2024-03-03", "2024-03-04"], "N": [1.0, 2.0, 3.0, 4.0]})
    data.loc[missing_at, "N"] = np.nan
    try:
        expected = run(WrangleC(), data.copy(), *AFTER_DROPNA)
    except ValueError as error:
        expected = error
    with dask.config.set(scheduler=dask_cluster.get):
        frame = make_frame("dask", data)
        if isinstance(expected, Exception):
            with pytest.raises(type(expected), match=re.escape(str(expected))):
                run(WrangleC(), frame, *AFTER_DROPNA)
        else:
            got = run(WrangleC(), frame, *AFTER_DROPNA).compute()
            pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert isinstance(expected, Exception) == (missing_at == 2)


def test_a_date_conversion_on_a_cluster_keeps_its_reading(dask_cluster, tmp_path, capsys):
    """Each partition's texts are read once, at the step, where their own format is the column's:
    the frame computed afterwards takes that reading and reads no date again."""
    import dask
    import dask.dataframe as dd

    data = pd.DataFrame({"d": ["2024-03-01", "x", None, "2024-03-04", "2024-03-05", "2024-13-06"], "k": range(6)})
    dates = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
    expected = WrangleC().run_step(data.copy(), dates)
    pandas_note = capsys.readouterr().out
    log = tmp_path / "readings"
    with dask.config.set(scheduler=dask_cluster.get):
        frame = WrangleC().run_step(dd.from_pandas(data, npartitions=2, sort=False), dates)
        assert capsys.readouterr().out == pandas_note
        dask_cluster.run(_count_date_readings, str(log))
        try:
            got = frame.compute()
        finally:
            dask_cluster.run(_stop_counting_date_readings)
    assert not log.exists()
    pd.testing.assert_frame_equal(got, expected)


def _kept_frames_columns(keys, dask_worker):
    """The columns and their types of each partition of `keys` a worker holds."""
    return [{str(c): str(t) for c, t in dask_worker.data[k].dtypes.items()} for k in keys if k in dask_worker.data]


def test_a_date_conversion_on_a_cluster_keeps_the_dates_in_place_of_the_texts(dask_cluster, capsys):
    """The frame kept on the workers for the later computations holds the column read, not its
    texts beside it, and gives pandas' answer."""
    import dask
    import dask.dataframe as dd
    from distributed import futures_of

    data = pd.DataFrame({"d": ["2024-03-01", "x", None, "NaT", "2024-03-05", "2024-13-06"] * 50, "k": range(300)})
    dates = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
    expected = WrangleC().run_step(data.copy(), dates)
    pandas_note = capsys.readouterr().out
    with dask.config.set(scheduler=dask_cluster.get):
        frame = WrangleC().run_step(dd.from_pandas(data, npartitions=3, sort=False), dates)
        keys = [future.key for future in futures_of(frame)]
        held = [kept for frames in dask_cluster.run(_kept_frames_columns, keys).values() for kept in frames]
        got = frame.compute()
    assert capsys.readouterr().out == pandas_note
    assert len(held) == 3 and all(kept["d"] == "datetime64[ns]" and kept["k"] == "int64" for kept in held)
    # Beside the dates, a byte a row at most.
    assert all(sum(1 for t in kept.values() if t not in ("datetime64[ns]", "int64", "category")) == 0 for kept in held)
    pd.testing.assert_frame_equal(got, expected)


# A caller's client need not be the process's default: named in Dask's settings, it is the one the
# steps compute on and wait on. A process of its own, where no other client is the default.
def test_steps_run_on_a_client_that_is_not_the_default():
    import subprocess
    import sys

    code = """
import dask, dask.dataframe as dd, numpy as np, pandas as pd
from distributed import Client, LocalCluster
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC
if __name__ == "__main__":
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \\
            Client(cluster, set_as_default=False) as client, dask.config.set(scheduler=client.get):
        source = pd.DataFrame({"q": [1.0, 2.0, np.nan, 4.0] * 5, "d": ["2020-01-01", "x", None, "2021-02-03"] * 5})
        steps = [Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "d", StepParam.COLUMN_TYPE: "Date Time"}),
                 Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: "custom",
                                                StepParam.COLUMN_LIST: ["q"], StepParam.HANDLE_MISSING_CUSTOM_VALUE: "0"}),
                 Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "q", StepParam.COLUMN_TYPE: "Integer"})]
        frame, expected = dd.from_pandas(source, npartitions=2), source.copy()
        for s in steps:
            frame, expected = WrangleC().run_step(frame, s), WrangleC().run_step(expected, s)
        pd.testing.assert_frame_equal(frame.compute(), expected)
        print("same")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "same"


def test_steps_after_a_date_conversion_on_a_cluster_are_tried_on_the_rows_it_fetched(dask_cluster, capsys):
    """The date conversion computes the frame it keeps on the workers in any case; the first rows
    of it come back in the same computation, so the drop, filter and formulas after it are tried on
    rows made from them here, without a task on the workers, and answer as pandas does. (Partitions
    of more rows than the first rows kept.)"""
    import dask
    from distributed import get_task_stream

    data = pd.DataFrame({"D": [f"2020-01-{i % 9 + 1:02d}" if i % 7 else "n/a" for i in range(3300)],
                         "N": np.arange(3300.0), "T": [" a", "b "] * 1650})
    steps = [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="D", COLUMN_TYPE="Date Time"),
             step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["D"]),
             step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 3"),
             formula("U", "TRIM(col[T])"), formula("Y", "YEAR(col[D])")]
    expected = run(WrangleC(), data.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        engine = WrangleC()
        frame = engine.run_step(make_frame("dask", data, parts=3), steps[0])
        with get_task_stream(dask_cluster) as tasks:
            frame = run(engine, frame, *steps[1:])
        got = frame.compute()
    assert tasks.data == []
    assert "472 values of column D could not be read as dates" in capsys.readouterr().out
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True), check_dtype=False)


SORTED = step("SORT", COLUMN_LIST=["N"], ASCENDING_LIST=[False])
AFTER_SORT = {
    # Steps that compute at the step.
    "computing": [step("ONE_HOT", COLUMN_NAME="K", COLUMN_PREFIX="k"),
                  step("CATEGORICAL_MAP", COLUMN_NAME="T", COLUMN_SUFFIX="code"),
                  step("SPLIT_COLUMN", COLUMN_NAME="T", SPLIT_USING="-", NUMBER_OF_SPLITS=-1),
                  step("CHANGE_COLUMN_TYPE", COLUMN_NAME="K", COLUMN_TYPE="Double")],
    # Steps that read only the frame's first rows at the step.
    "first rows": [step("RUN_FORMULA", NEW_COLUMN_NAME="Z", FORMULA_EXPRESSION="col[N] * 2 + 1"),
                   step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 3")],
}


@pytest.mark.parametrize("after", sorted(AFTER_SORT))
@pytest.mark.parametrize("method", ["tasks", "p2p"])
def test_steps_after_a_sort_on_a_cluster_shuffle_its_rows_once(dask_cluster, method, after, monkeypatch):
    """The sorted frame reads the partitions kept on the workers through a shuffle: the first step
    after it that reads it at the step keeps the sorted rows there, and reads its first rows from
    them, so neither that step a second time, nor any later step, nor the computed job, shuffles
    them again."""
    import dask
    from distributed import get_task_stream

    import velmoracore.wrangle

    # (a frame this small is sorted in one task, without a shuffle: the ranged sort is the one meant)
    monkeypatch.setattr(velmoracore.wrangle, "__sort_one_task_rows__", 0)

    data = pd.DataFrame({"N": [(i * 7) % 24 + 0.5 for i in range(24)], "K": [2, 7, 1, 8, 2, 8, 1, 8] * 3,
                         "T": ["a-b", "c", "b-a", "d-e", "e", "a", "c-d", "b"] * 3})
    steps = [SORTED, *AFTER_SORT[after]]
    expected = run(WrangleC(), data.copy(), *steps)
    # Per step after the sort, then the compute: the tasks that placed rows in the sort's ranges
    # (Dask's own distinct values shuffle too, by other tasks), one per partition for a shuffle.
    shuffled = []
    settings = {"scheduler": dask_cluster.get, "dataframe.shuffle.method": method, "dataframe.convert-string": False}
    with dask.config.set(settings):
        engine = WrangleC()
        frame = engine.run_step(make_frame("dask", data, parts=4), steps[0])
        for s in steps[1:]:
            with get_task_stream(dask_cluster) as tasks:
                frame = engine.run_step(frame, s)
            shuffled.append(sum("set_partitions_pre" in str(t["key"]) for t in tasks.data))
        with get_task_stream(dask_cluster) as tasks:
            got = frame.compute()
        shuffled.append(sum("set_partitions_pre" in str(t["key"]) for t in tasks.data))
    assert shuffled == [4] + [0] * (len(steps) - 1)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def test_a_group_by_on_a_cluster_is_kept_with_each_partitions_steps_as_one_task(dask_cluster):
    """The group by is kept on the workers as Dask's persist plans it, each partition's work fused
    into one task (a computation of the frame would run each step as a task of its own): from
    partitions kept already (the dates read), the tasks of the step and of the job's computation
    are as many after four formulas as after one."""
    import dask
    from distributed import get_task_stream

    data = pd.DataFrame({"D": [f"2020-01-{i % 9 + 1:02d}" for i in range(36)], "N": np.arange(36.0),
                         "K": [2, 7, 1] * 12})
    grouped = step("GROUP_BY", COLUMN_LIST=["K"], GROUP_BY_AGG_DICT={"F": ["sum", "mean"], "N": ["count"]})
    counts = []
    for made in (1, 4):
        # The last formula, which the group by reads, reads those before it.
        steps = [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="D", COLUMN_TYPE="Date Time"),
                 *[formula(f"F{i}", f"col[F{i - 1}] * 2 + 1" if i else "col[N] * 2 + 1") for i in range(made - 1)],
                 formula("F", f"col[F{made - 2}] - 1" if made > 1 else "col[N] - 1"), grouped]
        expected = run(WrangleC(), data.copy(), *steps)
        with dask.config.set(scheduler=dask_cluster.get):
            engine = WrangleC()
            frame = run(engine, make_frame("dask", data, parts=3), *steps[:-1])
            with get_task_stream(dask_cluster) as tasks:
                got = engine.run_step(frame, grouped).compute()
        counts.append(len(tasks.data))
        pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert counts[0] == counts[1]


def _dated_part(i):
    return pd.DataFrame({"d": [f"2024-03-{k % 28 + 1:02d}" if k % 9 else "x" for k in range(i * 100, (i + 1) * 100)],
                         "t": [f"t{k % 5}" for k in range(i * 100, (i + 1) * 100)], "k": range(i * 100, (i + 1) * 100)},
                        index=range(i * 100, (i + 1) * 100))


def test_a_date_conversion_on_a_cluster_keeps_the_source_texts_as_read(dask_cluster, capsys):
    """Dask turns a source's texts into Arrow's as it reads them: the partitions kept on the workers
    hold the other texts as the source gave them, converted at the compute as far as it reads them,
    so the result is the plain frame's, its types too."""
    import dask
    import dask.dataframe as dd
    from distributed import futures_of

    dates = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
    meta = _dated_part(0).iloc[:0]
    with dask.config.set({"dataframe.convert-string": True, "scheduler": dask_cluster.get}):
        plain = dd.from_map(_dated_part, range(3), meta=meta).compute()
        frame = WrangleC().run_step(dd.from_map(_dated_part, range(3), meta=meta), dates)
        keys = [future.key for future in futures_of(frame)]
        held = [kept for frames in dask_cluster.run(_kept_frames_columns, keys).values() for kept in frames]
        got = frame.compute()
    assert len(held) == 3 and all(kept["d"] == "datetime64[ns]" and kept["t"] == "object" for kept in held)
    plain["d"] = pd.to_datetime(plain["d"], errors="coerce", format="%Y-%m-%d")
    pd.testing.assert_frame_equal(got, plain)
    assert "34 values of column d could not be read as dates" in capsys.readouterr().out


# Steps whose partitions' work uses what the step found of the whole column (the one-hot's categories,
# the categorical map's codes, the split's width).
SHIPPED = {
    "one-hot of numbers": (lambda: step("ONE_HOT", COLUMN_NAME="n", COLUMN_PREFIX="oh")),
    "one-hot of texts": (lambda: step("ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="oh")),
    "categorical map": (lambda: step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code")),
    "split": (lambda: step("SPLIT_COLUMN", COLUMN_NAME="w", SPLIT_USING=" ")),
}


@pytest.mark.parametrize("kind", sorted(SHIPPED))
def test_what_a_step_found_is_read_by_many_threads_of_a_worker_as_a_cluster_ships_it(kind):
    """A worker unpickles one graph and runs its tasks on several threads, which share every object the
    graph holds (fresh, as unpickled: nothing of it looked up yet)."""
    import pickle

    import dask
    import dask.dataframe as dd
    from dask.threaded import get

    rows = 3000
    frame = pd.DataFrame({"n": pd.array(np.arange(rows), dtype="Int64"), "t": [f"v{k}" for k in range(rows)],
                          "w": [" ".join(["a"] * (1 + k % 3)) for k in range(rows)]})
    expected = run(WrangleC(), frame.copy(), SHIPPED[kind]())
    with dask.config.set({"dataframe.convert-string": False}):
        out = run(WrangleC(), dd.from_pandas(frame, npartitions=16), SHIPPED[kind]()).optimize()
    shipped = pickle.dumps(dict(out.__dask_graph__()))
    for _ in range(12):
        parts = get(pickle.loads(shipped), out.__dask_keys__(), num_workers=16)
        pd.testing.assert_frame_equal(pd.concat(parts), expected, check_dtype=False)
