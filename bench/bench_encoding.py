"""The one-hot and categorical-mapping steps on Dask and pandas on Spark against the engine's own
calls on the same data: a column of 12 texts (5% missing) beside a column of nullable whole numbers.
Ours gives pandas' columns (indicator columns of pandas' type, the other columns' types kept, codes
of the sorted values); the baseline gives the engine's own answer (Dask's get_dummies of the
categorized column, pandas on Spark's get_dummies joined to the frame, each engine's map of the
distinct values it finds).
A second case one-hots a column of 2 400 distinct dates (VMR_BENCH_ENCODING_DATE_ROWS rows, 100 000
by default) on the synchronous scheduler, against plain pandas' and plain Dask's get_dummies joined
to the frame: thousands of indicator columns.
A third case one-hots and maps the column and then sums the other one, which reads none of the
columns they make, against the same in plain Dask (whose optimiser drops them): both find the
categories and the distinct values at the step.
VMR_BENCH_ENCODING_ROWS sets the rows (1e6 by default; pandas on Spark takes a fifth of them),
VMR_BENCH_ENCODING_SPARK=0 leaves pandas on Spark out."""
import os
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import ROWS, compare, spark_session
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

ROWS_HERE = int(os.environ.get("VMR_BENCH_ENCODING_ROWS", ROWS))
DATE_ROWS = int(float(os.environ.get("VMR_BENCH_ENCODING_DATE_ROWS", 100_000)))
DISTINCT_DATES = 2400


def frame(rows):
    rng = np.random.default_rng(11)
    words = np.array([f"shop {i}" for i in range(12)], dtype=object)
    texts = words[rng.integers(0, len(words), rows)]
    texts[rng.random(rows) < 0.05] = None
    counts = pd.array(rng.integers(0, 50, rows), dtype="Int64")
    counts[rng.random(rows) < 0.05] = None
    return pd.DataFrame({"c": texts, "n": counts})


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


ONE_HOT = step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="P")
CODES = step("CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="code")


def codes_of(distinct):
    """The obvious mapping of a column's distinct values (found by the engine) to codes 1..N."""
    return {v: i + 1 for i, v in enumerate(sorted(v for v in distinct if isinstance(v, str)))}


def dates_frame(rows):
    days = pd.to_timedelta(np.arange(rows) % DISTINCT_DATES, unit="D")
    return pd.DataFrame({"d": pd.Timestamp("2015-01-01") + days, "x": np.arange(rows, dtype="float64")})


def many_dates(engine):
    pdf = dates_frame(DATE_ROWS)
    hot = step("ONE_HOT", COLUMN_NAME="d", COLUMN_PREFIX="D")
    with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
        ddf = dd.from_pandas(pdf, npartitions=4)
        case = f"{DISTINCT_DATES} distinct dates ({DATE_ROWS} rows, Dask synchronous)"
        compare(f"Dask one-hot step vs Dask get_dummies, {case}",
                lambda: engine.run_step(ddf.copy(), hot).compute(),
                lambda: ddf.join(dd.get_dummies(ddf["d"].astype("category").cat.as_known(), prefix="D")).compute(),
                repeat=3)
        compare(f"Dask one-hot step vs pandas get_dummies, {case}",
                lambda: engine.run_step(ddf.copy(), hot).compute(),
                lambda: pdf.join(pd.get_dummies(pdf["d"], prefix="D")), repeat=3)


def main():
    pdf = frame(ROWS_HERE)
    engine = WrangleC()
    many_dates(engine)
    with dask.config.set({"scheduler": "threads", "dataframe.convert-string": False}):
        ddf = dd.from_pandas(pdf, npartitions=8)
        compare(f"Dask one-hot step vs get_dummies ({ROWS_HERE} rows)",
                lambda: engine.run_step(ddf, ONE_HOT).compute(),
                lambda: ddf.join(dd.get_dummies(ddf["c"].astype("category").cat.as_known(), prefix="P")).compute(),
                repeat=3)
        compare("Dask categorical map step vs map",
                lambda: engine.run_step(ddf.copy(), CODES).compute(),
                lambda: ddf.assign(c_code=ddf["c"].map(codes_of(ddf["c"].unique().compute()),
                                                       meta=("c", "float64"))).compute(), repeat=3)

        def unread_ours():
            out = engine.run_step(engine.run_step(ddf.copy(), ONE_HOT), CODES)
            return out["n"].sum().compute()

        def unread_plain():
            out = ddf.join(dd.get_dummies(ddf["c"].astype("category").cat.as_known(), prefix="P"))
            out = out.assign(c_code=out["c"].map(codes_of(out["c"].unique().compute()), meta=("c", "float64")))
            return out["n"].sum().compute()

        def same(ours, plain):
            assert ours == plain, (ours, plain)

        compare("Dask one-hot and map nothing reads, then a sum", unread_ours, unread_plain, check=same, repeat=3)
    if os.environ.get("VMR_BENCH_ENCODING_SPARK", "1") == "0":
        return
    session, ps = spark_session()

    small = pdf.iloc[: max(1, ROWS_HERE // 5)]
    psdf = ps.from_pandas(small)
    compare(f"Spark one-hot step vs get_dummies ({len(small)} rows)",
            lambda: engine.run_step(psdf, ONE_HOT).to_pandas(),
            lambda: psdf.join(ps.get_dummies(psdf["c"], prefix="P")).to_pandas(), repeat=2)
    compare("Spark categorical map step vs map",
            lambda: engine.run_step(psdf.copy(), CODES).to_pandas(),
            lambda: psdf.assign(c_code=psdf["c"].map(codes_of(psdf["c"].unique().to_pandas()))).to_pandas(),
            repeat=2)
    session.stop()


if __name__ == "__main__":
    main()
