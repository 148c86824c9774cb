"""STATISTICS formulas per call, as row mode calls them: 1e4 rows of 5 values, the same Python
loop on both sides, against the host function each formula reproduces."""
import math
import random
import statistics

import numpy as np

from harness import compare
from velmoracore.wrangle2 import WrangleC2

W = WrangleC2
ROWS = 10_000


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x == y or (math.isnan(x) and math.isnan(y)), (x, y)


def case(name, ours, host, rows, extra=()):
    # The evaluator hands a row's values as positional arguments; the host function takes the list.
    calls = [tuple(r) + tuple(extra) for r in rows]
    compare(
        f"{name} x {ROWS} rows",
        lambda: [ours(*t) for t in calls],
        lambda: [host(r) for r in rows],
        check=same,
        repeat=5,
    )


def main():
    rnd = random.Random(11)
    rows = [[round(rnd.uniform(0, 1000), 2) for _ in range(5)] for _ in range(ROWS)]
    int_rows = [[rnd.randint(1, 4) for _ in range(5)] for _ in range(ROWS)]

    case("STDEV vs statistics.stdev", W.vmr_stdev, statistics.stdev, rows)
    case("VAR vs statistics.variance", W.vmr_var, statistics.variance, rows)
    case("STDEVP vs statistics.pstdev", W.vmr_stdevp, statistics.pstdev, rows)
    case("VARP vs statistics.pvariance", W.vmr_varp, statistics.pvariance, rows)
    case("HARMEAN vs statistics.harmonic_mean", W.vmr_harmean, statistics.harmonic_mean, rows)
    case("MODE vs statistics.mode", W.vmr_mode, statistics.mode, [r + r[:1] for r in int_rows])
    case("MAX vs builtins.max", W.vmr_max, max, rows)
    case("MIN vs builtins.min", W.vmr_min, min, rows)
    case("AVERAGE vs sum(map(float, r)) / len(r)", W.vmr_average, lambda r: sum(map(float, r)) / len(r), rows)

    def avedev(r):
        r = [float(v) for v in r]
        m = sum(r) / len(r)
        return sum(abs(v - m) for v in r) / len(r)

    case("AVEDEV vs its Python arithmetic", W.vmr_avedev, avedev, rows)
    case("LARGE k=2 vs sorted(r)[-2]", W.vmr_large, lambda r: sorted(r)[-2], rows, (2,))
    case("SMALL k=2 vs sorted(r)[1]", W.vmr_small, lambda r: sorted(r)[1], rows, (2,))
    case("PERCENTILE 0.3 vs numpy.percentile", W.vmr_percentile, lambda r: np.percentile(r, 0.3 * 100), rows, (0.3,))
    case("QUARTILE 3 vs numpy.quantile", W.vmr_quartile, lambda r: np.quantile(r, 0.75), rows, (3,))
    case("PERCENTILE_EXC 0.3 vs numpy weibull", W.vmr_percentile_exc,
         lambda r: np.percentile(r, 0.3 * 100, method="weibull"), rows, (0.3,))


if __name__ == "__main__":
    main()
