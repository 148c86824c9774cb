"""Thread scaling of the column kernels that release the interpreter lock for their C++ pass.

Each case runs one call on one thread, then four calls on four threads at once (each thread its
own columns), and prints the scaling 4 * t(one) / t(four): 4.0 is perfect, 1.0 means the threads
ran one after another. numpy's own add chain on the same columns is measured in the same run as
the reference; the ratio column is our scaling over numpy's (at least 1 is the target). The text
formulas run on Arrow-held columns (string[pyarrow], 1e6 rows each), where 4 threads should
give at least twice the work of one (scaling at least 2).
"""
import threading
import time
import warnings

import numpy as np
import pandas as pd

from harness import text_cells
from velmoracore.wrangle2 import WrangleC2

ROWS = 5_000_000
TEXT_ROWS = 1_000_000
THREADS = 4
REPEAT = 5

warnings.simplefilter("ignore", RuntimeWarning)


def _run_threads(jobs):
    barrier = threading.Barrier(len(jobs) + 1)

    def work(job):
        barrier.wait()
        job()

    threads = [threading.Thread(target=work, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def scaling(make_job):
    """4 * t(one) / t(four); make_job(k) gives the job of thread k (warmed up once)."""
    jobs = [make_job(k) for k in range(THREADS)]
    for job in jobs:
        job()
    one = min(_run_threads(jobs[:1]) for _ in range(REPEAT))
    four = min(_run_threads(jobs) for _ in range(REPEAT))
    return THREADS * one / four, one, four


def report(case, ours, numpy_reference):
    s, one, four = ours
    print(f"{case:<40} one {one * 1e3:8.1f} ms  four {four * 1e3:8.1f} ms  scaling {s:5.2f}"
          f"   numpy add chain scaling {numpy_reference:5.2f}   ratio {s / numpy_reference:5.2f}")
    return s / numpy_reference


def main():
    rng = np.random.default_rng(0)
    columns = []
    for _ in range(THREADS):
        a = pd.Series(rng.uniform(-1e6, 1e6, ROWS))
        a[rng.integers(0, ROWS, ROWS // 20)] = np.nan
        columns.append((a, pd.Series(rng.uniform(-1, 1, ROWS))))
    dates = [pd.Series(pd.to_datetime(rng.integers(0, 2**41, ROWS) * 1000)) for _ in range(THREADS)]

    def numpy_job(k):
        a, b = (c.to_numpy() for c in columns[k])
        return lambda: np.add(np.add(a, b), a)

    reference = scaling(numpy_job)[0]
    ratios = [
        report("SUM column form (3 operands)",
               scaling(lambda k: lambda: WrangleC2.vmr_sum_fast("PANDAS", ROWS, columns[k][0], columns[k][1],
                                                                columns[k][0])), reference),
        report("NANSUM column form (3 operands)",
               scaling(lambda k: lambda: WrangleC2.vmr_nansum_fast("PANDAS", ROWS, columns[k][0], columns[k][1],
                                                                   columns[k][0])), reference),
        report("YEAR column form (datetime64[ns])",
               scaling(lambda k: lambda: WrangleC2.vmr_year_fast("PANDAS", ROWS, dates[k])), reference),
        report("DAYS column form (datetime64[ns])",
               scaling(lambda k: lambda: WrangleC2.vmr_days_fast("PANDAS", ROWS, dates[k], dates[(k + 1) % THREADS])),
               reference),
    ]
    ratios += text_scaling(reference)
    return ratios


def text_scaling(reference):
    """The text formulas on Arrow-held columns: each thread its own column of the same texts."""
    e = "PANDAS"
    n = TEXT_ROWS
    cases = [
        ("LEN", lambda c: WrangleC2.vmr_len_fast(e, n, c)),
        ("UPPER", lambda c: WrangleC2.vmr_upper_fast(e, n, c)),
        ("PROPER", lambda c: WrangleC2.vmr_proper_fast(e, n, c)),
        ("ISALPHA", lambda c: WrangleC2.vmr_isalpha_fast(e, n, c)),
        ("TRIM", lambda c: WrangleC2.vmr_trim_fast(e, n, c)),
        ("LEFT 3", lambda c: WrangleC2.vmr_left_fast(e, n, c, 3)),
        ("FIND 'ab'", lambda c: WrangleC2.vmr_find_fast(e, n, "ab", c)),
        ("CONTAINS 'a.b'", lambda c: WrangleC2.vmr_contains_fast(e, n, c, "a.b")),
        ("REPLACE2 'a'", lambda c: WrangleC2.vmr_replace2_fast(e, n, c, "a", "XY", None)),
        ("PAD 12 both", lambda c: WrangleC2.vmr_pad_fast(e, n, c, 12, "both", "*")),
        ("CONCAT", lambda c: WrangleC2.vmr_concat_fast(e, n, c, "-", c)),
    ]
    ratios = []
    for label, alphabet in [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]:
        cells = text_cells(alphabet, 1, n)
        columns = [pd.Series(cells, dtype="string[pyarrow]", name="t") for _ in range(THREADS)]
        for name, form in cases:
            s = report(f"{name} ({label}, string[pyarrow])", scaling(lambda k: lambda: form(columns[k])), reference)
            ratios.append(s)
    return ratios


if __name__ == "__main__":
    main()
