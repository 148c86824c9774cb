"""Timing of one of our paths against the obvious pandas/numpy way, on the same data, in one run.

Each case prints one line: the case name, our time, the baseline's time and baseline/ours
(above 1 means ours is faster).
"""
import contextlib
import multiprocessing
import random
import time

ROWS = 1_000_000


def text_cells(alphabet, seed, rows=None):
    """Texts of 3 to 15 characters drawn from `alphabet`, 5% of the cells None."""
    rng = random.Random(seed)
    return ["".join(rng.choice(alphabet) for _ in range(rng.randrange(3, 16))) if rng.random() > 0.05 else None
            for _ in range(ROWS if rows is None else rows)]


def spark_session():
    """A small local Spark session whose Python workers run this interpreter (which has the package),
    and pyspark.pandas: (session, ps)."""
    import os
    import sys
    import warnings

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    warnings.filterwarnings("ignore")
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    import pyspark.pandas as ps

    return session, ps


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(case, ours, baseline, check=None, repeat=15, alternate=False):
    """Times `ours` and `baseline` (callables without arguments), interleaved so that neither
    side profits from the other's allocations; `check(ours_result, baseline_result)` may assert
    that both give the same answer before anything is timed. With `alternate`, every other round
    runs the baseline first, so neither side always follows the other (where one run leaves work
    behind for the next, such as written pages or a peer's send buffers)."""
    if check is not None:
        check(ours(), baseline())
    else:
        ours(), baseline()  # warm-up: imports, caches
    t_ours = t_base = float("inf")
    for round_ in range(repeat):
        if alternate and round_ % 2:
            t_base = min(t_base, _timed(baseline))
            t_ours = min(t_ours, _timed(ours))
        else:
            t_ours = min(t_ours, _timed(ours))
            t_base = min(t_base, _timed(baseline))
    print(f"{case:<48} ours {t_ours * 1e3:9.3f} ms   baseline {t_base * 1e3:9.3f} ms   ratio {t_base / t_ours:6.2f}")
    return t_base / t_ours


def contest(case, ours, contenders, check=None, repeat=5, floor=None):
    """Times `ours` against several contenders (a dict of name -> callable) interleaved, and
    prints contender/ours for each (above 1 means ours is faster); `floor` (a callable) is printed
    as ours/floor instead: how many times the physical floor ours costs. `check(ours_result,
    contender_result)` runs once per contender before timing. Returns the ratios by name."""
    results = {"ours": ours(), **{name: fn() for name, fn in contenders.items()}}
    if check is not None:
        for name in contenders:
            check(results["ours"], results[name])
    if floor is not None:
        floor()
    del results
    best = {name: float("inf") for name in ["ours", *contenders, *(["floor"] if floor else [])]}
    fns = {"ours": ours, **contenders, **({"floor": floor} if floor else {})}
    for _ in range(repeat):
        for name, fn in fns.items():
            best[name] = min(best[name], _timed(fn))
    t = best["ours"]
    parts = [f"{case:<44} ours {t * 1e3:9.3f} ms"]
    ratios = {}
    if floor is not None:
        ratios["floor"] = t / best["floor"]
        parts.append(f"floor {best['floor'] * 1e3:8.3f} ms (x floor {ratios['floor']:5.2f})")
    for name in contenders:
        ratios[name] = best[name] / t
        parts.append(f"{name} {best[name] * 1e3:8.3f} ms (ratio {ratios[name]:6.2f})")
    print("   ".join(parts))
    return ratios


def per_call(case, ours, contenders, number=20000, unit="us"):
    """Microseconds (or, with unit="ns", nanoseconds) per call of `ours` and each contender
    (small inputs: the fixed cost)."""
    import timeit

    scale = {"us": 1e6, "ns": 1e9}[unit]

    def per(fn):
        return min(timeit.repeat(fn, number=number, repeat=5)) / number * scale

    t = per(ours)
    parts = [f"{case:<44} ours {t:8.2f} {unit}"]
    for name, fn in contenders.items():
        c = per(fn)
        parts.append(f"{name} {c:8.2f} {unit} (ratio {c / t:5.2f})")
    print("   ".join(parts))
    return t


def _busy(stop):
    """Other work for a core: numpy sorts a column of 4e6 floats (32 MB, past the caches) over and
    over, reading and writing memory as it compares, until `stop` is set."""
    import numpy as np

    values = np.random.default_rng(0).random(4_000_000)
    while not stop.is_set():
        np.sort(values)


@contextlib.contextmanager
def other_work(threads=4):
    """The machine under load while the block runs: `threads` processes of one thread each doing
    other work (_busy), started before the block and stopped after it."""
    context = multiprocessing.get_context("spawn")
    stop = context.Event()
    workers = [context.Process(target=_busy, args=(stop,), daemon=True) for _ in range(threads)]
    for w in workers:
        w.start()
    time.sleep(1.0)  # the workers have imported numpy and are sorting
    try:
        yield
    finally:
        stop.set()
        for w in workers:
            w.join()
