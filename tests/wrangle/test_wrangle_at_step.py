"""What a step computes at the step on Dask: a step's first rows come from the step before it, a
filter the frame's types decide reads nothing, a join's frame in memory is one key of the graph,
and Date Time counts the dates it loses from its one column."""

import functools
import pickle

import cloudpickle
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from dask.callbacks import Callback

from dask_partitions import ColumnsReader, CountingReader
from velmoracore.msgbase import InMemoryConnConf
from wrangle_support import step
from velmoracore.wrangle import WrangleC

PARTS = 8
ROWS = 3000  # per partition, more than the first rows a step is tried on
FIRST_ROWS = 1024


def source_part(i):
    rng = np.random.default_rng(i)
    frame = pd.DataFrame({"x": rng.normal(5, 3, ROWS), "t": [f"w{j % 7}" for j in range(ROWS)]},
                         index=range(ROWS * i, ROWS * (i + 1)))
    for n in range(6):
        frame[f"k{n}"] = rng.integers(0, 12, ROWS)
    return frame


def counted():
    reader = CountingReader(source_part)
    frame = dd.from_map(reader, range(PARTS), meta=reader(0).iloc[:0])
    reader.reads.clear()
    return frame, reader


class PartitionsComputed(Callback):
    """Counts the tasks whose answer is a frame of more rows than the first rows: a partition (a
    task that hands on a frame another task made, an alias of its key, computes none)."""

    def __init__(self):
        super().__init__()
        self.count = 0
        self.seen = []

    def _posttask(self, key, result, dsk, state, worker_id):
        if isinstance(result, pd.DataFrame) and len(result) > FIRST_ROWS:
            if not any(result is frame for frame in self.seen):
                self.count += 1
            self.seen.append(result)


def lookup(n):
    # a few keys the left frame never holds, and one it holds that the table lacks
    keys = [k for k in range(14) if k != 3]
    return pd.DataFrame({f"k{n}": keys, f"v{n}": [f"{n}:{k}" for k in keys], f"w{n}": np.arange(len(keys)) * 0.5})


def join(right, key, how="left"):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME=key, RIGHT_KEY_COLUMN_NAME=key,
                JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


CHAIN = [join(lookup(n), f"k{n}", "inner" if n == 4 else "left") for n in range(6)] + [
    step("RUN_FILTER", FILTER_EXPRESSION="col[w2] > 1"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="col[x] * 2 + col[w5]"),
]


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_a_chain_of_joins_computes_no_partition_at_its_steps(scheduler):
    with dask.config.set({"dataframe.convert-string": False, "scheduler": scheduler}):
        frame, reader = counted()
        want = frame.compute()
        engine = WrangleC()
        for s in CHAIN:
            want = engine.run_step(want, s)
        frame, reader = counted()
        computed = []
        for s in CHAIN:
            with PartitionsComputed() as seen:
                frame = engine.run_step(frame, s)
            computed.append(seen.count)
        # the first join reads the source's first partition, which the compute then reads from here
        assert computed[0] <= 1 and computed[1:] == [0] * (len(CHAIN) - 1), computed
        got = frame.compute()
    assert dict(reader.reads) == {i: 1 for i in range(PARTS)}
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


TABLE_ROWS = 50_000


def task_sizes(frame):
    return [len(cloudpickle.dumps(task, protocol=pickle.HIGHEST_PROTOCOL)) for task in dict(frame.__dask_graph__()).values()]


@pytest.mark.parametrize("how", ["left", "inner"])
@pytest.mark.parametrize("texts", [False, True], ids=["objects", "arrow_texts"])
def test_a_joined_frame_in_memory_is_one_key_of_the_graph(how, texts):
    table = pd.DataFrame({"t": [f"w{k}" for k in range(TABLE_ROWS)], "v": np.arange(TABLE_ROWS) * 1.5})
    table_size = len(cloudpickle.dumps(table))
    with dask.config.set({"dataframe.convert-string": texts, "scheduler": "sync"}):
        frame = dd.from_map(source_part, range(PARTS), meta=source_part(0).iloc[:0])
        out = WrangleC().run_step(frame, join(table, "t", how))
        plain = frame.merge(table, how=how, on="t")
        holding = [size for size in task_sizes(out) if size > table_size // 2]
        assert len(holding) == 1, holding
        assert sum(task_sizes(out)) <= 2 * sum(task_sizes(plain))
        got = out.compute()
    want = WrangleC().run_step(frame.compute(), join(table, "t", how))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_dtype=not texts)


FILTERS = ["col[x] > 5", "(col[x] > 5) & (col[k0] != 3)", "col[k1] in [1, 2, 3]"]


@pytest.mark.parametrize("query", FILTERS)
def test_a_filter_the_types_decide_reads_nothing_at_the_step(query):
    the_step = step("RUN_FILTER", FILTER_EXPRESSION=query)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame, reader = counted()
        want = WrangleC().run_step(frame.compute(), the_step)
        frame, reader = counted()
        with PartitionsComputed() as seen:
            out = WrangleC().run_step(frame, the_step)
        assert (dict(reader.reads), seen.count) == ({}, 0)
        got = out.compute()
    assert dict(reader.reads) == {i: 1 for i in range(PARTS)}
    pd.testing.assert_frame_equal(got, want)


def test_a_filter_after_joins_fails_at_the_step_on_the_first_rows_they_made():
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame, reader = counted()
        for s in CHAIN[:3]:
            frame = WrangleC().run_step(frame, s)
        with PartitionsComputed() as seen, pytest.raises(TypeError):
            WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[v1] > 4"))
    assert seen.count == 0


def test_a_filter_reads_a_parquet_source_as_often_as_plain_dask(tmp_path):
    for i in range(PARTS):
        source_part(i).to_parquet(tmp_path / f"part{i:02d}.parquet")
    reads = []

    class Reads(Callback):
        def _pretask(self, key, dsk, state):
            name = key[0] if isinstance(key, tuple) else key
            if "parquet" in str(name):
                reads.append(key)

    the_step = step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 5")
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}), Reads():
        frame = dd.read_parquet(tmp_path)
        plain = frame[frame.x > 5].compute()
        assert len(reads) == PARTS
        reads.clear()
        out = WrangleC().run_step(frame, the_step)
        assert reads == []
        got = out.compute()
    assert len(reads) == PARTS
    pd.testing.assert_frame_equal(got, plain)


def dated_part(i):
    part = source_part(i)
    days = np.arange(ROWS * i, ROWS * (i + 1))
    # texts that are no date only in a middle partition
    part["d"] = [f"2021-{1 + n % 12:02d}-{1 + n % 28:02d}" if i != 4 or n % 9 else "no date" for n in days]
    return part


def test_date_time_counts_its_lost_dates_from_the_one_column():
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
    grouped = step("GROUP_BY", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={"x": ["sum"]})
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        reader = ColumnsReader(dated_part)
        frame = dd.from_map(reader, range(PARTS), meta=dated_part(0).iloc[:0])
        reader.reads.clear()
        dated = WrangleC().run_step(frame, the_step)
        at_step = dict(reader.reads)
        reader.reads.clear()
        got = WrangleC().run_step(dated, grouped).compute()
        after = dict(reader.reads)
    # the first partition read whole once, the others' one column at the step
    assert at_step == {(0, None): 1, **{(i, ("d",)): 1 for i in range(1, PARTS)}}, at_step
    # the result reads the source's columns it reads, the first partition from what the step kept
    assert after == {(i, ("t", "x")): 1 for i in range(1, PARTS)}, after
    want = WrangleC().run_step(WrangleC().run_step(pd.concat([dated_part(i) for i in range(PARTS)]), the_step), grouped)
    pd.testing.assert_frame_equal(got.sort_index(), want.sort_index())


WIDE_ROWS = 40_000  # per partition: far more than the first rows


def wide_part(i, texts="string[pyarrow]"):
    keys = [f"k{j % 7}" for j in range(WIDE_ROWS)]
    return pd.DataFrame({"k": pd.array(keys, dtype=texts),
                         "t": pd.array([f"text of row {i}:{j}" for j in range(WIDE_ROWS)], dtype=texts),
                         "x": np.arange(WIDE_ROWS) * 1.5, "n": np.arange(WIDE_ROWS)})


def buffers_held(frame):
    """The bytes of the buffers a pandas frame's columns hold on to (a cut of a larger frame holds its buffers)."""
    size = 0
    for values in frame._mgr.arrays:
        arrow = getattr(values, "_pa_array", None)
        if arrow is not None:
            size += arrow.get_total_buffer_size()
        else:
            base = values if getattr(values, "base", None) is None else values.base
            size += getattr(base, "nbytes", 0)
    return size


def frames_in_plan(expr, seen=None):
    seen = set() if seen is None else seen
    if expr._name in seen:
        return []
    seen.add(expr._name)
    found = [op for op in expr.operands if isinstance(op, pd.DataFrame)]
    for below in expr.dependencies():
        found += frames_in_plan(below, seen)
    return found


WIDE_STEPS = {
    "concat": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="CONCAT(col[k], '-', col[t])"),
    "join": join(pd.DataFrame({"k": [f"k{j}" for j in range(7)], "name": [f"N{j}" for j in range(7)]}), "k"),
    "join2": join(pd.DataFrame({"name": [f"N{j}" for j in range(7)], "z": np.arange(7) * 0.5}), "name"),
    "arithmetic": step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[x] * 2"),
    "fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="-"),
}


@pytest.mark.parametrize("texts", ["object", "string[pyarrow]"])
@pytest.mark.parametrize("order", [["concat", "join", "arithmetic"], ["join", "join2", "concat"],
                                   ["fill", "concat", "join", "join2"]],
                         ids=["formula_first", "join_first", "fill_first"])
def test_the_first_rows_a_step_keeps_hold_no_partition_they_were_cut_from(texts, order, monkeypatch):
    # The first rows come out of the first partition; a cut of it keeps its buffers, and every frame
    # of no rows made of them (each step's declared columns) and each next step's first rows would
    # hold the partition, hashed whole each time a plan holding them is named.
    steps = [WIDE_STEPS[name] for name in order]
    part = functools.partial(wide_part, texts=texts)
    partition = buffers_held(part(0))
    hashed = []

    def counted(buffer, hash_buffer_hex=dask.tokenize.hash_buffer_hex):
        hashed[-1] += memoryview(buffer).nbytes
        return hash_buffer_hex(buffer)

    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame = dd.from_map(part, range(3))
        monkeypatch.setattr(dask.tokenize, "hash_buffer_hex", counted)
        for s in steps:
            hashed.append(0)
            frame = WrangleC().run_step(frame, s)
        monkeypatch.undo()
        held = [buffers_held(f) for f in frames_in_plan(frame.expr) + [frame._meta]]
        assert held and max(held) < partition // 20, (max(held), partition)
        # what naming each step's plan hashes: first rows and frames of no rows, never a partition
        # (not even the one a step reads and keeps)
        assert max(hashed) < partition // 10, (hashed, partition)
        got = frame.compute()
    want = pd.concat([part(i) for i in range(3)], ignore_index=True)
    for s in steps:
        want = WrangleC().run_step(want, s)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_dtype=False)


def gapped_part(i):
    # missing cells in every partition, none among the frame's first rows
    frame = source_part(i)
    j = np.arange(ROWS)
    frame["m"] = np.where((j > 2 * FIRST_ROWS) & (j % 9 == 0), np.nan, frame["x"].round(1))
    frame["n"] = np.where((j > 2 * FIRST_ROWS) & (j % 5 == 0), None, frame["t"]).astype(object)
    return frame


FILLS = {
    "custom": [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["n"],
                    HANDLE_MISSING_CUSTOM_VALUE="UNKNOWN"),
               step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["m"],
                    HANDLE_MISSING_CUSTOM_VALUE=0)],
    **{technique: [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["m"])]
       for technique in ["minimum", "average", "maximum", "delete"]},
}


def read_at_each_step(make, chain):
    """(source partitions read, partitions computed) at each step of `chain` on a Dask frame of the
    partitions `make` gives, the reader, the result computed, and pandas' answer of the same steps."""
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        reader = CountingReader(make)
        frame = dd.from_map(reader, range(PARTS), meta=reader(0).iloc[:0])
        want = frame.compute()
        engine = WrangleC()
        for s in chain:
            want = engine.run_step(want, s)
        reader.reads.clear()
        read = []
        for s in chain:
            before = sum(reader.reads.values())
            with PartitionsComputed() as seen:
                frame = engine.run_step(frame, s)
            read.append((sum(reader.reads.values()) - before, seen.count))
        got = frame.compute()
    return read, reader, got.reset_index(drop=True), want.reset_index(drop=True)


@pytest.mark.parametrize("fill", sorted(FILLS))
def test_a_fill_hands_its_first_rows_to_the_steps_after_it(fill):
    chain = [join(lookup(0), "k0")] + FILLS[fill] + [
        step("RUN_FORMULA", NEW_COLUMN_NAME="key", FORMULA_EXPRESSION="CONCAT(col[t], col[k1])"),
        join(lookup(1), "k1")]
    read, reader, got, want = read_at_each_step(gapped_part, chain)
    # the first join reads the source's first partition; every step after it makes its first
    # rows from those of the step before
    assert read[0][0] <= 1 and read[1:] == [(0, 0)] * (len(chain) - 1), read
    assert dict(reader.reads) == {i: 1 for i in range(PARTS)}
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("texts", [False, True], ids=["objects", "arrow_texts"])
def test_a_source_that_reads_its_types_is_read_once_by_the_steps_and_the_compute(texts):
    # a reader given no types finds them in its first partition, as plain Dask reads it
    chain = FILLS["custom"] + [
        step("RUN_FORMULA", NEW_COLUMN_NAME="key", FORMULA_EXPRESSION="CONCAT(col[t], col[k1])"),
        join(lookup(1), "k1")]
    with dask.config.set({"dataframe.convert-string": texts, "scheduler": "sync"}):
        reader = CountingReader(gapped_part)
        want = dd.from_map(reader, range(PARTS)).compute()
        engine = WrangleC()
        for s in chain:
            want = engine.run_step(want, s)
        reader.reads.clear()
        frame = dd.from_map(reader, range(PARTS))
        plain = dict(reader.reads)
        for s in chain:
            frame = engine.run_step(frame, s)
        got = frame.compute()
    assert dict(reader.reads) == {i: 1 + plain.get(i, 0) for i in range(PARTS)}
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


def filled_first_rows_part(i):
    # missing cells among the frame's first rows, which a fill by the column's statistic fills
    frame = source_part(i)
    frame["m"] = np.where(np.arange(ROWS) % 9 == 0, np.nan, frame["x"].round(1))
    return frame


OPENERS = {"formula": step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[x] + 1"),
           "join": join(lookup(0), "k0")}


@pytest.mark.parametrize("technique", ["minimum", "average", "maximum"])
@pytest.mark.parametrize("opener", sorted(OPENERS))
def test_a_statistic_fill_hands_its_first_rows_to_the_steps_reading_other_columns(technique, opener):
    # The statistic is the whole column's, not the first rows': the steps after the fill that read
    # other columns make their first rows from the fill's, and none computes the chain at the step.
    # The last step reads the filled column.
    chain = [OPENERS[opener],
             step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["m"]),
             step("RUN_FORMULA", NEW_COLUMN_NAME="key", FORMULA_EXPRESSION="CONCAT(col[t], col[k1])"),
             join(lookup(1), "k1"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="g", FORMULA_EXPRESSION="col[m] + col[w1]")]
    read, _, got, want = read_at_each_step(filled_first_rows_part, chain)
    assert read[0][0] <= 1 and read[1:4] == [(0, 0)] * 3, read
    pd.testing.assert_frame_equal(got, want)
