"""How a call's time grows with the size of its input, measured in one run: no absolute limits."""
import time


def best_time(run, arg, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run(arg)
        best = min(best, time.perf_counter() - start)
    return best


def growth(run, make, n, factor=8, repeat=3):
    """Time of `run(make(factor * n))` over that of `run(make(n))`, each the best of `repeat` runs.

    A linear pass gives about `factor`; a quadratic one about `factor` squared."""
    small, large = make(n), make(factor * n)
    run(small)  # first-call costs (imports, caches) stay out of the measure
    return best_time(run, large, repeat) / max(best_time(run, small, repeat + 2), 1e-7)


def assert_linear(run, make, n, factor=8, slack=3):
    """Fails when eight times the input costs more than `slack` times eight as much."""
    ratio = growth(run, make, n, factor)
    assert ratio < factor * slack, f"{factor} times the input took {ratio:.1f} times as long"
