"""The filter step on the lazy engines against the plain filter of the same engine, on the same data
in one run, best of several in alternating order (ratio = plain / ours; above 1 means ours is faster):

- pandas on Spark (local[4], 2e6 cached rows; VMR_BENCH_SPARK_ROWS): a number test, a text equality,
  a categorical test, a text order test and a date-time column beside a text, each the step and a
  count of its rows against `len(psdf[psdf.col ...])` (the date against `pd.Timestamp(...)`); the
  step call alone is printed too;
- Dask (5e6 rows in 20 parquet files read through a reader that counts its reads;
  VMR_BENCH_DASK_FILTER_ROWS): a filter whose later rows can fail (an order test of a text column of
  objects), the step and the computed result against plain Dask's `ddf[ddf.t > 'm'].compute()`, with
  the partition reads of both; and the reads of a plain filter and a formula step at the step;
- Dask on a LocalCluster of 4 worker processes: the same filter on the string[pyarrow] texts
  read_parquet gives, the step and the computed result against plain Dask (`cluster`).
"""
import os
import sys
import tempfile
import threading
import time
import warnings

import numpy as np
import pandas as pd

SPARK_ROWS = int(float(os.environ.get("VMR_BENCH_SPARK_ROWS", 2e6)))
DASK_ROWS = int(float(os.environ.get("VMR_BENCH_DASK_FILTER_ROWS", 5e6)))
DASK_PARTS = 20
REPEAT = 7
CITIES = np.array(["Boston", "Austin", "Oslo", "New York", "Newark", "Lima", "Paris", "Zagreb"], dtype=object)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def alternating(case, ours, plain, repeat=REPEAT, extra=""):
    """Best of `repeat` of each, in alternating order (ours first in even rounds, plain first in odd),
    after one untimed run of each (the engines compile and cache their first run's work)."""
    best_ours = best_plain = float("inf")
    answers = {("ours", ours()), ("plain", plain())}
    for k in range(repeat):
        order = [("ours", ours), ("plain", plain)] if k % 2 == 0 else [("plain", plain), ("ours", ours)]
        for name, fn in order:
            t, answer = timed(fn)
            answers.add((name, answer))
            if name == "ours":
                best_ours = min(best_ours, t)
            else:
                best_plain = min(best_plain, t)
    got = {a for _, a in answers}
    assert len(got) == 1, f"{case}: answers differ {answers}"
    print(f"{case:<46} ours {best_ours * 1e3:9.1f} ms   plain {best_plain * 1e3:9.1f} ms   "
          f"ratio {best_plain / best_ours:5.2f}{extra}")
    return best_plain / best_ours


def filter_step(expression):
    from velmoracore.steps import Step, StepParam, StepType

    return Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: expression})


def spark_bench():
    from velmoracore.wrangle import WrangleC  # sets PYSPARK_PYTHON to this interpreter

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    warnings.filterwarnings("ignore")
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.master("local[4]").appName("bench-filter")
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.sql.shuffle.partitions", "4")
               .config("spark.driver.memory", "4g").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    import pyspark.pandas as ps

    rng = np.random.default_rng(3)
    x = rng.normal(5, 3, SPARK_ROWS)
    x[rng.random(SPARK_ROWS) < 0.05] = np.nan
    t = CITIES[rng.integers(0, len(CITIES), SPARK_ROWS)]
    t[rng.random(SPARK_ROWS) < 0.05] = None
    d = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 366 * 86400, SPARK_ROWS), unit="s"))
    d[rng.random(SPARK_ROWS) < 0.05] = pd.NaT
    pdf = pd.DataFrame({"x": x, "t": t, "cat": pd.Categorical(t), "n": rng.integers(0, 100, SPARK_ROWS), "d": d})
    psdf = ps.from_pandas(pdf).spark.cache()
    len(psdf)  # cached before anything is timed
    engine = WrangleC()
    print(f"-- pandas on Spark, local[4], {SPARK_ROWS:.0e} cached rows")
    cases = [
        ("number: col[x] > 5", "col[x] > 5", lambda: psdf[psdf.x > 5]),
        ("text equality: col[t] == 'Boston'", "col[t] == 'Boston'", lambda: psdf[psdf.t == "Boston"]),
        ("categorical: col[cat] == 'Oslo'", "col[cat] == 'Oslo'", lambda: psdf[psdf.cat == "Oslo"]),
        ("text order: col[t] > 'N'", "col[t] > 'N'", lambda: psdf[psdf.t > "N"]),
        ("date-time: col[d] > '2020-06-01'", "col[d] > '2020-06-01'",
         lambda: psdf[psdf.d > pd.Timestamp("2020-06-01")]),
    ]
    for case, expression, plain in cases:
        step = filter_step(expression)
        step_time = min(timed(lambda: engine.run_step(psdf, step))[0] for _ in range(REPEAT))
        plain_time = min(timed(plain)[0] for _ in range(REPEAT))
        ours = lambda: len(engine.run_step(psdf, step))  # noqa: E731
        rows = int(pandas_rows(pdf, expression))
        assert ours() == rows, case
        alternating(case + " (step, count)", ours, lambda: len(plain()),
                    extra=f"   step alone {step_time * 1e3:6.1f} ms (plain filter alone {plain_time * 1e3:6.1f} ms)")
    session.stop()


def pandas_rows(pdf, expression):
    from velmoracore.wrangle import WrangleC

    return len(WrangleC().run_step(pdf, filter_step(expression)))


class CountingReader:
    """Reads one parquet file of the source, counting the reads of each."""

    def __init__(self):
        self.reads = {}
        self.lock = threading.Lock()

    def __dask_tokenize__(self):
        return ("bench-counting-reader", id(self))

    def __call__(self, path):
        with self.lock:
            self.reads[path] = self.reads.get(path, 0) + 1
        return pd.read_parquet(path)

    def taken(self):
        with self.lock:
            counts, self.reads = self.reads, {}
        return counts


def dask_bench():
    import dask
    import dask.dataframe as dd

    from velmoracore.steps import Step, StepParam, StepType
    from velmoracore.wrangle import WrangleC

    folder = tempfile.mkdtemp(prefix="vmr-bench-filter-")
    rng = np.random.default_rng(5)
    words = np.array(["apple", "mango", "zebra", "kiwi", "nut", "orange", "pear", None], dtype=object)
    per = DASK_ROWS // DASK_PARTS
    paths = []
    for i in range(DASK_PARTS):
        part = pd.DataFrame({"x": rng.normal(5, 3, per), "t": words[rng.integers(0, len(words), per)],
                             "n": rng.integers(0, 1000, per)})
        paths.append(os.path.join(folder, f"part-{i:02d}.parquet"))
        part.to_parquet(paths[-1])
    reader = CountingReader()
    engine = WrangleC()
    print(f"-- Dask, {DASK_ROWS:.0e} rows in {DASK_PARTS} parquet files, local threads")
    with dask.config.set({"dataframe.convert-string": False}):
        def source():
            frame = dd.from_map(reader, paths)  # its types read from the first file, as a reader gives them
            reader.taken()
            return frame

        risky = filter_step("col[t] > 'm'")
        reads = {}

        def ours():
            frame = source()
            out = engine.run_step(frame, risky)
            at_step = sum(reader.reads.values())
            n = len(out.compute())
            reads["ours"] = (at_step, reader.taken())
            return n

        def plain():
            frame = source()
            n = len(frame[frame.t > "m"].compute())
            reads["plain"] = reader.taken()
            return n

        alternating("text order on objects: col[t] > 'm' (step + compute)", ours, plain)
        at_step, total = reads["ours"]
        print(f"   reads: ours {at_step} at the step, {sum(total.values())} in all "
              f"(most of one file {max(total.values())}); plain Dask {sum(reads['plain'].values())} "
              f"(most of one file {max(reads['plain'].values())})")
        for case, step in [("plain filter col[x] > 5", filter_step("col[x] > 5")),
                           ("formula col[x] * 2", Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R",
                                                                           StepParam.FORMULA_EXPRESSION: "col[x] * 2"}))]:
            frame = source()
            t, _ = timed(lambda: engine.run_step(frame, step))
            print(f"   {case}: {sum(reader.taken().values())} partition read(s) at the step, {t * 1e3:.1f} ms")


def cluster_bench():
    """The risky filter on a LocalCluster of worker processes, on the texts read_parquet gives
    (string[pyarrow], Dask's own setting): the step and the computed result against plain Dask."""
    import logging

    import dask
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    folder = tempfile.mkdtemp(prefix="vmr-bench-filter-cluster-")
    rng = np.random.default_rng(7)
    words = np.array(["apple", "mango", "zebra", "kiwi", "nut", "orange", "pear", None], dtype=object)
    per = DASK_ROWS // DASK_PARTS
    for i in range(DASK_PARTS):
        pd.DataFrame({"x": rng.normal(5, 3, per), "t": words[rng.integers(0, len(words), per)],
                      "n": rng.integers(0, 1000, per)}).to_parquet(os.path.join(folder, f"part-{i:02d}.parquet"))
    from velmoracore.wrangle import WrangleC

    logging.getLogger("distributed").setLevel(logging.ERROR)
    engine = WrangleC()
    risky = filter_step("col[t] > 'm'")
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as local, \
            Client(local) as client, dask.config.set({"dataframe.convert-string": True, "scheduler": client.get}):
        print(f"-- Dask, {DASK_ROWS:.0e} rows in {DASK_PARTS} parquet files, LocalCluster of 4 worker processes")
        kind = dd.read_parquet(folder).dtypes["t"]

        def ours():
            return len(engine.run_step(dd.read_parquet(folder), risky).compute())

        def plain():
            frame = dd.read_parquet(folder)
            return len(frame[frame.t > "m"].compute())

        alternating(f"text order on {kind}: col[t] > 'm' (step + compute)", ours, plain, repeat=5)


def main():
    which = sys.argv[1:] or ["spark", "dask", "cluster"]
    if "dask" in which:
        dask_bench()
    if "cluster" in which:
        cluster_bench()
    if "spark" in which:
        spark_bench()


if __name__ == "__main__":
    main()
