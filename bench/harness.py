"""Timing of one of our paths against the obvious pandas/numpy way, on the same data, in one run.

Each case prints one line: the case name, our time, the baseline's time and baseline/ours
(above 1 means ours is faster).
"""
import time

ROWS = 1_000_000


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(case, ours, baseline, check=None, repeat=15):
    """Times `ours` and `baseline` (callables without arguments), interleaved so that neither
    side profits from the other's allocations; `check(ours_result, baseline_result)` may assert
    that both give the same answer before anything is timed."""
    if check is not None:
        check(ours(), baseline())
    else:
        ours(), baseline()  # warm-up: imports, caches
    t_ours = t_base = float("inf")
    for _ in range(repeat):
        t_ours = min(t_ours, _timed(ours))
        t_base = min(t_base, _timed(baseline))
    print(f"{case:<48} ours {t_ours * 1e3:9.3f} ms   baseline {t_base * 1e3:9.3f} ms   ratio {t_base / t_ours:6.2f}")
    return t_base / t_ours
