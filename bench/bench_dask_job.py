"""A realistic job of recorded steps on a Dask cluster of three worker processes, against the same
job written by hand in plain Dask, on the same file: rename, Date Time, drop missing, fill, Integer,
filter, PROPER(TRIM), ROUND(qty*price), YEAR, IF and group by. Prints the time ratio and the
workers' peak memory of both (VMR_BENCH_DASK_ROWS sets the rows, 1e6 by default), at about 12
partitions and at 2 (about what Dask's own default block size makes of the file of 1e6 rows), where
the job's own passes over the data weigh most; read from the CSV file, from the same rows held in
memory (a pandas frame given to Dask), and from the file in Dask's 32 MB blocks; and from a file of
6e6 rows (VMR_BENCH_DASK_BLOCK_ROWS) in Dask's 32 MB blocks, about 10 of them, where each worker holds
several blocks at once and the largest worker's peak is what memory the job needs. Beside them, the
plain job that keeps its frame on the workers once its dates are read, as the recorded job does so
as to read its source once: what that costs Dask itself. And the time of making the Dask frame
alone (from a pandas frame, Dask hashes the whole frame), which every job spends.
VMR_BENCH_REPEAT sets the rounds (5 by default); VMR_BENCH_DASK_CASES=blocks runs only the case of the
file of many blocks."""
import logging
import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

from harness import ROWS

ROWS_HERE = int(os.environ.get("VMR_BENCH_DASK_ROWS", ROWS))
BLOCK_ROWS = int(float(os.environ.get("VMR_BENCH_DASK_BLOCK_ROWS", 6e6)))
PARTITIONS = 12
FEW_PARTITIONS = 2  # about what Dask's own default block size makes of the file of 1e6 rows


def write_source(folder, rows=ROWS_HERE, name="orders.csv"):
    """The job's input: a CSV file of orders, with missing quantities, unreadable and missing dates
    and names with stray blanks."""
    rng = np.random.default_rng(11)
    first = np.array(["anna", "JOHN", "maria", "li", "o'neil", "SØREN", "zoë", "pat"], dtype=object)
    last = np.array(["smith", "DOE", "garcía", "van dyke", "lee", "MÜLLER"], dtype=object)
    pad = np.array(["", " ", "  "], dtype=object)
    names = (pad[rng.integers(0, 3, rows)] + first[rng.integers(0, 8, rows)] +
             np.array([" ", "  "], dtype=object)[rng.integers(0, 2, rows)] +
             last[rng.integers(0, 6, rows)] + pad[rng.integers(0, 3, rows)])
    days = pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 5 * 365, rows), unit="D")
    dates = days.strftime("%Y-%m-%d").to_numpy(dtype=object)
    dates[rng.random(rows) < 0.02] = "n/a"
    dates[rng.random(rows) < 0.01] = None
    qty = rng.integers(1, 12, rows).astype(float)
    qty[rng.random(rows) < 0.05] = np.nan
    frame = pd.DataFrame({
        "order_id": np.arange(rows),
        "Order Date": dates,
        "cust": names,
        "region": np.array(["North", "South", "East", "West", "Central"], dtype=object)[rng.integers(0, 5, rows)],
        "qty": qty,
        "price": np.round(rng.random(rows) * 100, 2),
    })
    path = os.path.join(folder, name)
    frame.to_csv(path, index=False)
    return path, frame


def recorded_steps():
    from velmoracore.steps import Step, StepParam, StepType

    def step(kind, **p):
        return Step(StepType[kind], {StepParam[k]: v for k, v in p.items()})

    return [
        step("RENAME_COLUMN", FROM_COLUMN_NAME="cust", TO_COLUMN_NAME="customer"),
        step("CHANGE_COLUMN_TYPE", COLUMN_NAME="Order Date", COLUMN_TYPE="Date Time"),
        step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["Order Date"]),
        step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["qty"], HANDLE_MISSING_CUSTOM_VALUE="0"),
        step("CHANGE_COLUMN_TYPE", COLUMN_NAME="qty", COLUMN_TYPE="Integer"),
        step("RUN_FILTER", FILTER_EXPRESSION="col[price] > 5 and col[qty] < 10"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="name", FORMULA_EXPRESSION="PROPER(TRIM(col[customer]))"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="amount", FORMULA_EXPRESSION="ROUND(col[qty] * col[price], 2)"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="year", FORMULA_EXPRESSION="YEAR(col[Order Date])"),
        step("RUN_FORMULA", NEW_COLUMN_NAME="size", FORMULA_EXPRESSION='IF(col[amount] > 100, "big", "small")'),
        step("GROUP_BY", COLUMN_LIST=["region", "year", "size"],
             GROUP_BY_AGG_DICT={"amount": ["sum", "mean"], "qty": ["sum"], "name": ["count"]}),
    ]


def job_recorded(read, steps):
    from velmoracore.wrangle import WrangleC

    engine = WrangleC()
    df = read()
    for s in steps:
        df = engine.run_step(df, s)
    return df.compute()


def job_plain(read, keep=False):
    """The job by hand. With `keep`, the way plain Dask reads its source once for the dates lost as
    well as for the rest, as the recorded job's Date Time step does: the frame is kept on the
    workers once its dates are read, and the missing dates are counted from it."""
    import dask.dataframe as dd

    df = read()
    df = df.rename(columns={"cust": "customer"})
    df["Order Date"] = dd.to_datetime(df["Order Date"], errors="coerce")
    if keep:
        df = df.persist()
        df["Order Date"].isna().sum().compute()
    df = df.dropna(subset=["Order Date"])
    df[["qty"]] = df[["qty"]].fillna(value=0)
    df["qty"] = df["qty"].astype(int)
    df = df[(df["price"] > 5) & (df["qty"] < 10)]
    df["name"] = df["customer"].str.strip().str.replace(" +", " ", regex=True).str.title()
    df["amount"] = (df["qty"] * df["price"]).round(2)
    df["year"] = df["Order Date"].dt.year
    df["size"] = (df["amount"] > 100).map({True: "big", False: "small"}, meta=("size", "object"))
    grouped = df.groupby(["region", "year", "size"]).agg({"amount": ["sum", "mean"], "qty": ["sum"], "name": ["count"]})
    grouped.columns = ["amount_sum", "amount_mean", "qty_sum", "name_count"]
    return grouped.reset_index().compute()


def _reset_peak():
    # Memory the allocator kept from the run before goes back first, so that neither job starts
    # from the other's leftovers.
    import ctypes

    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def _rss():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def _settled(client):
    """Waits until the cluster holds no results of an earlier run (a job's kept frames are let go
    when the job's frames are), so no run starts from another's."""
    deadline = time.monotonic() + 30
    while any(client.has_what().values()) and time.monotonic() < deadline:
        time.sleep(0.05)


def measured(client, job):
    """(seconds, sum of the workers' peak resident memory during the job, their resident memory
    before it, the largest worker's peak) of one run of `job`."""
    _settled(client)
    client.run(_reset_peak)
    before = sum(v[0] for v in client.run(_rss).values())
    start = time.perf_counter()
    job()
    seconds = time.perf_counter() - start
    peaks = [v[1] for v in client.run(_rss).values()]
    return seconds, sum(peaks), before, max(peaks)


def same_answer(ours, plain):
    ours = ours.sort_values(["region", "year", "size"]).reset_index(drop=True)
    plain = plain.sort_values(["region", "year", "size"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(ours, plain, check_dtype=False, rtol=1e-9)


def report(label, runs):
    t = {k: min(r[0] for r in v) for k, v in runs.items()}
    peak = {k: statistics.median(r[1] for r in v) for k, v in runs.items()}
    grown = {k: statistics.median(r[1] - r[2] for r in v) for k, v in runs.items()}
    largest = {k: statistics.median(r[3] for r in v) for k, v in runs.items()}
    print(f"{'11-step job, 3 Dask workers, ' + label + ' vs plain Dask':<48} ours {t['ours'] * 1e3:9.3f} ms   "
          f"baseline {t['plain'] * 1e3:9.3f} ms   ratio {t['plain'] / t['ours']:6.2f}")
    print(f"{'  workers peak memory (sum of 3)':<48} ours {peak['ours'] / 2**20:7.1f} MiB   "
          f"baseline {peak['plain'] / 2**20:7.1f} MiB   ours/baseline {peak['ours'] / peak['plain']:5.3f}")
    print(f"{'  largest worker peak memory':<48} ours {largest['ours'] / 2**20:7.1f} MiB   "
          f"baseline {largest['plain'] / 2**20:7.1f} MiB   ours/baseline {largest['ours'] / largest['plain']:5.3f}")
    print(f"{'  growth above idle during the job':<48} ours {grown['ours'] / 2**20:7.1f} MiB   "
          f"baseline {grown['plain'] / 2**20:7.1f} MiB   ours/baseline {grown['ours'] / max(grown['plain'], 1):5.3f}")
    # What reading the source once costs plain Dask itself: the floor of the recorded job's memory.
    print(f"{'  vs plain Dask keeping its frame once read':<48} ours {t['ours'] * 1e3:9.3f} ms   "
          f"baseline {t['kept'] * 1e3:9.3f} ms   ratio {t['kept'] / t['ours']:6.2f}")
    print(f"{'    largest worker peak memory':<48} ours {largest['ours'] / 2**20:7.1f} MiB   "
          f"baseline {largest['kept'] / 2**20:7.1f} MiB   ours/baseline {largest['ours'] / largest['kept']:5.3f}")
    print(f"{'  making the Dask frame (read(), in every job)':<48} {t['read'] * 1e3:9.3f} ms")


def main(repeat=int(os.environ.get("VMR_BENCH_REPEAT", 5))):
    import dask
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    # The group by's shuffle announces itself on every run.
    logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)
    blocks_only = os.environ.get("VMR_BENCH_DASK_CASES") == "blocks"
    with tempfile.TemporaryDirectory() as folder:
        path, held = write_source(folder, 1000 if blocks_only else ROWS_HERE)
        size = os.path.getsize(path)
        # Dask joins the blocks of a small file: the block sizes are searched for the counts.
        def blocks_for(count):
            return next((size // k + 1 for k in range(count, 4 * count) if
                         dd.read_csv(path, blocksize=size // k + 1).npartitions == count), size // count + 1)

        # (label, reader): the file in about 12 and in 2 partitions, the same rows from memory, and
        # the file in Dask's 32 MB blocks.
        readers = [("CSV", lambda b=blocks_for(PARTITIONS): dd.read_csv(path, blocksize=b)),
                   ("CSV", lambda b=blocks_for(FEW_PARTITIONS): dd.read_csv(path, blocksize=b)),
                   ("memory", lambda: dd.from_pandas(held, npartitions=PARTITIONS, sort=False)),
                   ("memory", lambda: dd.from_pandas(held, npartitions=FEW_PARTITIONS, sort=False)),
                   ("CSV 32 MB blocks", lambda: dd.read_csv(path, blocksize="32MB"))]
        # The file of many blocks, written once its rows are let go here.
        big, _ = write_source(folder, BLOCK_ROWS, "orders-many-blocks.csv")
        readers = [] if blocks_only else readers
        readers.append((f"CSV of {BLOCK_ROWS} rows in 32 MB blocks", lambda: dd.read_csv(big, blocksize="32MB")))
        steps = recorded_steps()
        with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client, dask.config.set(scheduler=client.get):
            for source, read in readers:

                ours = job_recorded(read, steps)
                same_answer(ours, job_plain(read))
                same_answer(ours, job_plain(read, keep=True))
                runs = {"ours": [], "plain": [], "kept": [], "read": []}
                # Interleaved, best time and median memory of each: the machine is rarely quiet. Each
                # job goes first in every other round, so that neither always starts from what the
                # other left in the workers' memory.
                jobs = [("ours", lambda: job_recorded(read, steps)), ("plain", lambda: job_plain(read)),
                        ("kept", lambda: job_plain(read, keep=True))]
                for round_ in range(repeat):
                    for label, job in (jobs if round_ % 2 == 0 else jobs[::-1]):
                        runs[label].append(measured(client, job))
                    runs["read"].append(measured(client, read))
                report(f"{source}, {read().npartitions} partitions", runs)


if __name__ == "__main__":
    main()
