"""The join and split steps on Dask and pandas on Spark against the obvious calls of the engine
itself on the same data: a left frame with missing keys (numbers and texts, in no order) joined
with a small frame in memory, and a text column split at blanks. Ours gives pandas' frame (rows
numbered 0..n-1, missing keys matched, the widest value's parts); the baseline gives the engine's
own answer. A right column of whole numbers takes pandas' type for the whole join, decimals where a
left row meets no right row: where the first rows do not tell (every key met), the step reads the
key column once for it, timed by the left join whose every key is met. VMR_BENCH_JOIN_ROWS sets the left rows (1e6 by default; pandas on Spark takes a fifth
of them), VMR_BENCH_JOIN_SPARK=0 leaves pandas on Spark out. VMR_BENCH_JOIN_CASES=user runs only
a user's job of many columns and a chain of left joins with small lookup tables on Dask (user_job;
VMR_BENCH_USER_ROWS sets its rows, 400 000 by default)."""
import atexit
import os
import shutil
import tempfile
import time
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import ROWS, compare, spark_session
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

ROWS_HERE = int(os.environ.get("VMR_BENCH_JOIN_ROWS", ROWS))


def frames(rows):
    rng = np.random.default_rng(7)
    keys = rng.integers(0, 1200, rows).astype(float)
    keys[rng.random(rows) < 0.03] = np.nan
    words = np.array(["north", "South", "east", "WEST", "centre", "north-east"], dtype=object)
    texts = words[rng.integers(0, len(words), rows)] + " " + words[rng.integers(0, len(words), rows)]
    texts[rng.random(rows) < 0.05] = None
    left = pd.DataFrame({"k": keys, "t": texts, "q": rng.integers(1, 9, rows)})
    right_keys = np.arange(1000, dtype=float)
    right_keys[::97] = np.nan
    right = pd.DataFrame({"k": right_keys, "region": words[np.arange(1000) % len(words)],
                          "rate": rng.random(1000), "rank": np.arange(1000)})
    return left, right


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def join(right, how):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
                JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


SPLIT = step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" ")


def same_rows(ours, baseline):
    assert len(ours) == len(baseline), (len(ours), len(baseline))


# ---- a user's job: many columns, a chain of left joins with small lookup tables ----------------

USER_ROWS = int(os.environ.get("VMR_BENCH_USER_ROWS", 400_000))
USER_PARTS = 8


def user_part(i, rows=USER_ROWS // USER_PARTS):
    """Partition i of a table of 18 columns shaped like a public trips table: texts with gaps,
    dates as texts some of which are no date, codes the lookup tables explain (read from parquet
    files, user_source)."""
    rng = np.random.default_rng(100 + i)
    zones = np.array(["Z%02d" % k for k in range(40)], dtype=object)
    days = pd.Timestamp("2023-01-01") + pd.to_timedelta(rng.integers(0, 365 * 24 * 60, rows), unit="min")
    pickup = days.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)
    pickup[rng.random(rows) < 0.02] = "unknown"
    zone = zones[rng.integers(0, 40, rows)]
    zone[rng.random(rows) < 0.04] = None
    part = pd.DataFrame({
        "trip": np.arange(i * rows, (i + 1) * rows), "vendor": rng.integers(1, 6, rows), "pickup": pickup,
        "dropoff": pickup.copy(), "passengers": rng.integers(1, 7, rows).astype(float),
        "dist": rng.gamma(2.0, 2.0, rows), "rate": rng.integers(1, 7, rows), "flag": rng.choice(["Y", "N"], rows),
        "zone": zone, "dzone": zones[rng.integers(0, 40, rows)], "pay": rng.integers(1, 5, rows),
        "fare": np.where(rng.random(rows) < 0.01, np.nan, rng.gamma(3.0, 5.0, rows)),
        "extra": rng.random(rows), "tax": rng.random(rows) * 0.5, "tip": rng.gamma(1.0, 2.0, rows),
        "tolls": rng.random(rows), "note": np.where(rng.random(rows) < 0.3, None, "n").astype(object),
        "total": rng.gamma(3.0, 6.0, rows)}, index=pd.RangeIndex(i * rows, (i + 1) * rows))
    return part


def user_lookups():
    zones = ["Z%02d" % k for k in range(40)]
    return [("vendor", pd.DataFrame({"vendor": np.arange(1, 6), "vendor_name": [f"v{k}" for k in range(5)]})),
            ("rate", pd.DataFrame({"rate": np.arange(1, 7), "rate_name": [f"r{k}" for k in range(6)]})),
            ("zone", pd.DataFrame({"zone": zones, "borough": [f"b{k % 5}" for k in range(40)]})),
            ("pay", pd.DataFrame({"pay": np.arange(1, 5), "pay_name": ["card", "cash", "none", "dispute"]})),
            ("dzone", pd.DataFrame({"dzone": zones, "dborough": [f"b{k % 5}" for k in range(40)]})),
            ("passengers", pd.DataFrame({"passengers": np.arange(1.0, 7.0), "size": list("ssmmll")}))]


def user_steps(joins):
    steps = [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["fare"]),
             step("CHANGE_COLUMN_TYPE", COLUMN_NAME="pickup", COLUMN_TYPE="Date Time"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="per_km", FORMULA_EXPRESSION="col[fare] / col[dist]"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="all_in", FORMULA_EXPRESSION="col[fare] + col[tip] + col[tolls]")]
    for key, table in user_lookups()[:joins]:
        steps.append(step("JOIN", CONN_CONF=InMemoryConnConf(table), LEFT_KEY_COLUMN_NAME=key,
                          RIGHT_KEY_COLUMN_NAME=key, JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                          JOIN_SUMMARY_COLUMN=False))
    steps += [step("RUN_FILTER", FILTER_EXPRESSION="col[fare] > 5"),
              step("GROUP_BY", COLUMN_LIST=["vendor_name", "borough", "pay_name"],
                   GROUP_BY_AGG_DICT={"all_in": ["sum"], "dist": ["mean"]})]
    return steps


USER_FOLDER = []


def user_source():
    """The table as parquet files, one a partition, written once into a folder of its own."""
    if not USER_FOLDER:
        folder = tempfile.mkdtemp(prefix="vmr-bench-user-")
        atexit.register(shutil.rmtree, folder, True)
        for i in range(USER_PARTS):
            user_part(i).to_parquet(os.path.join(folder, f"part{i:02d}.parquet"))
        USER_FOLDER.append(folder)
    return dd.read_parquet(USER_FOLDER[0])


def user_recorded(steps, times=None):
    frame = user_source()
    engine = WrangleC()
    for s in steps:
        start = time.perf_counter()
        frame = engine.run_step(frame, s)
        if times is not None:
            times.append(time.perf_counter() - start)
    return frame.compute()


def user_plain(joins, count_lost=False):
    frame = user_source().dropna(subset=["fare"])
    if count_lost:
        # the floor: plain Dask's own count of the dates the reading loses
        read = dd.to_datetime(frame["pickup"], errors="coerce", format="%Y-%m-%d %H:%M:%S")
        (read.isna() & frame["pickup"].notnull()).sum().compute()
    frame["pickup"] = dd.to_datetime(frame["pickup"], errors="coerce", format="%Y-%m-%d %H:%M:%S")
    frame["per_km"] = frame["fare"] / frame["dist"]
    frame["all_in"] = frame["fare"] + frame["tip"] + frame["tolls"]
    for key, table in user_lookups()[:joins]:
        frame = frame.merge(table, how="left", on=key, suffixes=("", "_r"))
    frame = frame[frame["fare"] > 5]
    return frame.groupby(["vendor_name", "borough", "pay_name"]).agg({"all_in": "sum", "dist": "mean"}).compute()


def user_job(repeat=int(os.environ.get("VMR_BENCH_REPEAT", 3))):
    """The user's job (18 columns, the result reads 8; delete missing, Date Time of texts with
    unreadable dates, two formulas, a chain of six left joins with small tables, a filter, a group
    by of three keys) against plain Dask, on the synchronous scheduler and a LocalCluster of 4
    worker processes, interleaved; and each join's time at the step."""
    from distributed import Client, LocalCluster

    steps = user_steps(6)
    times = []
    user_recorded(steps, times)  # warm
    times.clear()
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        runs = []
        for _ in range(repeat):
            one = []
            user_recorded(steps, one)
            runs.append(one)
        best = [min(r[k] for r in runs) for k in range(len(steps))]
        joins = best[4:10]
        print("Dask synchronous, each join's time at the step (ms): " +
              " ".join(f"{t * 1e3:.1f}" for t in joins) + f"   sixth / first {joins[-1] / joins[0]:.2f}")
    for label, settings in [("Dask synchronous", {"scheduler": "sync"}), ("Dask LocalCluster 4x1", None)]:
        cluster = client = None
        if settings is None:
            cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None)
            client = Client(cluster)
            settings = {"scheduler": client.get}
        try:
            with dask.config.set({**settings, "dataframe.convert-string": False}):
                got = {"ours": [], "plain": [], "floor": []}
                jobs = [("ours", lambda: user_recorded(steps)), ("plain", lambda: user_plain(6)),
                        ("floor", lambda: user_plain(6, count_lost=True))]
                ours, plain = user_recorded(steps), user_plain(6)
                assert len(ours) == len(plain), (len(ours), len(plain))
                for round_ in range(repeat):
                    for name, job in (jobs if round_ % 2 == 0 else jobs[::-1]):
                        start = time.perf_counter()
                        job()
                        got[name].append(time.perf_counter() - start)
                o, p, f = (min(got[k]) for k in ("ours", "plain", "floor"))
                print(f"{label + ', user job (' + str(USER_ROWS) + ' rows, 18 columns, 6 left joins)':<72} "
                      f"ours {o * 1e3:8.1f} ms  plain {p * 1e3:8.1f} ms  plain/ours {p / o:.2f}  "
                      f"ours/floor {o / f:.2f}")
        finally:
            if client is not None:
                client.close()
                cluster.close()


def main():
    if os.environ.get("VMR_BENCH_JOIN_CASES") == "user":
        return user_job()
    left, right = frames(ROWS_HERE)
    engine = WrangleC()
    ddf = dd.from_pandas(left, npartitions=8)
    with dask.config.set(scheduler="threads"):
        for how in ["inner", "left", "outer"]:
            compare(f"Dask {how} join step vs ddf.merge ({ROWS_HERE} rows)",
                    lambda: engine.run_step(ddf, join(right, how)).compute(),
                    lambda: ddf.merge(right, how=how, on="k", suffixes=("", "_r")).compute(),
                    check=same_rows if how != "outer" else None, repeat=3)
        met = left.assign(k=right["k"].dropna().to_numpy()[np.arange(len(left)) % 900])
        ddf_met = dd.from_pandas(met, npartitions=8)
        compare(f"Dask left join step, every key met ({ROWS_HERE} rows)",
                lambda: engine.run_step(ddf_met, join(right, "left")).compute(),
                lambda: ddf_met.merge(right, how="left", on="k", suffixes=("", "_r")).compute(),
                check=same_rows, repeat=3)
        # Whole-number keys against a right key of decimals with a missing key: the key takes the
        # type both fit in every partition (a change of type of each part that keeps every value).
        ints = left.assign(k=np.nan_to_num(left["k"].to_numpy(), nan=-1).astype("int64"))
        ddf_ints = dd.from_pandas(ints, npartitions=8)
        for how in ["right", "outer"]:
            compare(f"Dask {how} join step, int64 keys with float64 keys ({ROWS_HERE} rows)",
                    lambda: engine.run_step(ddf_ints, join(right, how)).compute(),
                    lambda: ddf_ints.merge(right, how=how, on="k", suffixes=("", "_r")).compute(), repeat=3)
        compare("Dask split step vs ddf.t.str.split(n=10, expand=True)",
                lambda: engine.run_step(ddf, SPLIT).compute(),
                lambda: ddf.join(ddf["t"].str.split(" ", n=10, expand=True)).compute(), repeat=3)
    if os.environ.get("VMR_BENCH_JOIN_SPARK", "1") == "0":
        return
    session, ps = spark_session()

    small = left.iloc[: max(1, ROWS_HERE // 5)]
    psdf = ps.from_pandas(small)
    psright = ps.from_pandas(right)
    for how in ["inner", "left", "outer"]:
        compare(f"Spark {how} join step vs psdf.merge ({len(small)} rows)",
                lambda: engine.run_step(psdf, join(right, how)).to_pandas(),
                lambda: psdf.merge(psright, how=how, on="k", suffixes=("", "_r")).to_pandas(), repeat=2)
    compare("Spark split step vs psdf.t.str.split(n=1, expand=True)",
            lambda: engine.run_step(psdf, SPLIT).to_pandas(),
            lambda: psdf["t"].str.split(" ", n=1, expand=True).to_pandas(), repeat=2)
    session.stop()


if __name__ == "__main__":
    main()
