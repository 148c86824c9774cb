"""What a Dask job's plan costs beyond plain Dask's for the same job: the frames of no rows its
expressions carry as their types hold none of the rows they were cut from (Dask hashes an
expression's operands whole each time it names one, many times over in one optimisation), and the
answer is pandas'."""
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import CountingReader
from velmoracore.msgbase import InMemoryConnConf
from wrangle_support import WrangleC, replayed, step

ROWS = 40_000
PARTS = 4
BASINS = ["NA", "EP", "WP", "NI", "SI", "SP"]


def tracks():
    rng = np.random.default_rng(5)

    def texts(choices, share):
        out = np.array(choices, dtype=object)[rng.integers(0, len(choices), ROWS)]
        out[rng.random(ROWS) < share] = None
        return out

    return pd.DataFrame({
        "sid": [f"storm-{n // 40:06d}-{n % 40:02d}" for n in range(ROWS)],
        "basin": texts(BASINS, 0.02),
        "subbasin": texts(["MM", "CS"], 0.05),
        "nature": texts(["TS", "ET", "DS"], 0.01),
        "note": texts([f"a long free text remark number {n}" for n in range(500)], 0.3),
        "when": np.where(rng.random(ROWS) < 0.03, "n/a",
                         (pd.Timestamp("1990-01-01") + pd.to_timedelta(np.arange(ROWS) * 3, unit="h"))
                         .strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)),
        "wind": np.where(rng.random(ROWS) < 0.1, np.nan, rng.gamma(2.0, 20, ROWS).round()),
        "dist": rng.integers(0, 3000, ROWS),
    })


def join(table, key):
    return step("JOIN", CONN_CONF=InMemoryConnConf(table), LEFT_KEY_COLUMN_NAME=key, RIGHT_KEY_COLUMN_NAME=key,
                JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


REGIONS = pd.DataFrame({"region": [f"{b}-{s}" for b in BASINS + ["MM"] for s in ["MM", "CS"]],
                        "region_id": np.arange(14)})
NAMES = pd.DataFrame({"basin": BASINS + ["MM"], "basin_name": [f"basin {b}" for b in BASINS + ["MM"]]})
NATURES = pd.DataFrame({"nature": ["TS", "ET", "DS"], "nature_name": ["tropical", "extratropical", "disturbance"]})

JOBS = {
    "fills, a key formula and joins": [
        step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["basin"], HANDLE_MISSING_CUSTOM_VALUE="MM"),
        step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["subbasin"],
             HANDLE_MISSING_CUSTOM_VALUE="MM"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="region", FORMULA_EXPRESSION="CONCAT(col[basin], '-', col[subbasin])"),
        join(NAMES, "basin"), join(NATURES, "nature"), join(REGIONS, "region"),
        step("RUN_FILTER", FILTER_EXPRESSION="col[dist] > 100"),
        step("GROUP_BY", COLUMN_LIST=["basin_name", "nature_name"],
             GROUP_BY_AGG_DICT={"wind": ["mean"], "region_id": ["count"]}),
    ],
    "dates, a text filter, a join and a sort": [
        step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="track", FORMULA_EXPRESSION="CONCAT(col[basin], '-', col[nature])"),
        step("RUN_FILTER", FILTER_EXPRESSION="col[note] != 'a long free text remark number 7' and col[dist] > 50"),
        join(NAMES, "basin"),
        step("SORT", COLUMN_LIST=["sid"], ASCENDING_LIST=[False]),
    ],
    "a text formula and a sort": [
        step("RUN_FORMULA", NEW_COLUMN_NAME="shout", FORMULA_EXPRESSION="UPPER(TRIM(col[note]))"),
        step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["wind"]),
        step("SORT", COLUMN_LIST=["sid"], ASCENDING_LIST=[False]),
    ],
}


def arrow_bytes(frame):
    """The bytes of the Arrow buffers a pandas frame or column of no rows holds."""
    columns = [frame.iloc[:, i] for i in range(frame.shape[1])] if frame.ndim == 2 else [frame]
    total = 0
    for column in columns:
        data = getattr(column.array, "_pa_array", None)
        for chunk in data.chunks if data is not None else ():
            total += sum(buffer.size for buffer in chunk.buffers() if buffer is not None)
    return total


@pytest.mark.parametrize("job", sorted(JOBS))
def test_the_types_a_dask_plan_carries_hold_no_rows(job):
    pdf = tracks()
    bounds = np.linspace(0, ROWS, PARTS + 1).astype(int)
    # (read by a function of Dask's, as from a file: the first partitions are read whole once and kept)
    reader = CountingReader(lambda i: pdf.iloc[bounds[i]:bounds[i + 1]])
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": True}):
        frame = dd.from_map(reader, range(PARTS))
        engine = WrangleC()
        for s in JOBS[job]:
            frame = engine.run_step(frame, s)
        held = {}
        for expr in frame.expr.walk():
            for name, operand in zip(expr._parameters, expr.operands):
                if isinstance(operand, (pd.DataFrame, pd.Series)) and len(operand) == 0:
                    held[f"{type(expr).__name__}.{name}"] = max(held.get(f"{type(expr).__name__}.{name}", 0),
                                                               arrow_bytes(operand))
        # (the buffers of no rows of a column of texts take a few bytes each; one partition of the
        # texts here takes hundreds of thousands)
        assert {where: size for where, size in held.items() if size > 4096} == {}
        got = frame.compute()
    want = replayed(pdf, JOBS[job])
    pd.testing.assert_frame_equal(texts_as_objects(got), texts_as_objects(want), check_dtype=False, rtol=1e-12)


def texts_as_objects(frame):
    """Dask holds the texts in Arrow where pandas holds objects: both as objects, a missing text None."""
    frame = frame.reset_index(drop=True)
    texts = [c for c in frame.columns if frame[c].dtype == object or isinstance(frame[c].dtype, pd.StringDtype)]
    held = frame[texts].astype(object)
    return frame.assign(**{c: held[c].where(held[c].notna(), None) for c in texts})


@pytest.mark.parametrize("convert_string", [False, True])
def test_the_partitions_a_step_keeps_are_named_without_hashing_their_rows(convert_string, monkeypatch):
    """The Date Time step keeps the first partitions it reads whole; Dask names what it is given by
    hashing it (pickling each column of objects), which would cost about what reading them does."""
    import dask.tokenize

    hashed = []
    plain = dask.tokenize.normalize_token.dispatch(pd.DataFrame)
    monkeypatch.setitem(dask.tokenize.normalize_token._lookup, pd.DataFrame,
                        lambda frame: hashed.append(len(frame)) or plain(frame))
    pdf = tracks()
    bounds = np.linspace(0, ROWS, PARTS + 1).astype(int)
    reader = CountingReader(lambda i: pdf.iloc[bounds[i]:bounds[i + 1]])
    steps = JOBS["dates, a text filter, a join and a sort"][:2]
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": convert_string}):
        frame = dd.from_map(reader, range(PARTS))
        engine = WrangleC()
        for s in steps:
            frame = engine.run_step(frame, s)
        hashed_at_steps = max(hashed, default=0)
        got = frame.compute()
    # (the frame's first 1 024 rows, which the steps are tried on, are named by their rows)
    assert hashed_at_steps <= 1024
    pd.testing.assert_frame_equal(texts_as_objects(got), texts_as_objects(replayed(pdf, steps)), check_dtype=False)


@pytest.mark.parametrize("how", ["left", "inner"])
def test_joins_in_a_row_number_their_rows_once(how):
    """pandas numbers a join's rows 0..n-1, which on Dask takes a pass over the partitions' lengths;
    a join after it reads no row label, so only the last join's numbering is computed."""
    pdf = tracks().fillna({"basin": "MM", "nature": "TS"})
    tables = [(NAMES, "basin"), (NATURES, "nature"), (NAMES.rename(columns={"basin_name": "again"}), "basin")]
    steps = [step("JOIN", CONN_CONF=InMemoryConnConf(table), LEFT_KEY_COLUMN_NAME=key, RIGHT_KEY_COLUMN_NAME=key,
                  JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
             for table, key in tables]
    steps.append(step("RUN_FILTER", FILTER_EXPRESSION="col[dist] > 100"))
    bounds = np.linspace(0, ROWS, PARTS + 1).astype(int)
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        # (read as from files: no divisions known)
        frame = dd.from_map(lambda i: pdf.iloc[bounds[i]:bounds[i + 1]], range(PARTS), meta=pdf.iloc[:0])
        engine = WrangleC()
        for s in steps:
            frame = engine.run_step(frame, s)
        numberings = [e for e in frame.optimize(fuse=False).expr.walk() if type(e).__name__ == "__rows_before__"]
        got = frame.compute()
    assert len(numberings) == 1
    want = replayed(pdf, steps)
    pd.testing.assert_frame_equal(got, want)
