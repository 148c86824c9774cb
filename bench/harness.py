"""Timing of one of our paths against the obvious pandas/numpy way, on the same data, in one run.

Each case prints one line: the case name, our time, the baseline's time and baseline/ours
(above 1 means ours is faster).
"""
import time

ROWS = 1_000_000


def best_time(fn, repeat=15):
    fn()  # warm-up: imports, caches
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def compare(case, ours, baseline, check=None, repeat=15):
    """Times `ours` and `baseline` (callables without arguments); `check(ours_result, baseline_result)`
    may assert that both give the same answer before anything is timed."""
    if check is not None:
        check(ours(), baseline())
    t_ours = best_time(ours, repeat)
    t_base = best_time(baseline, repeat)
    print(f"{case:<48} ours {t_ours * 1e3:9.3f} ms   baseline {t_base * 1e3:9.3f} ms   ratio {t_base / t_ours:6.2f}")
    return t_base / t_ours
