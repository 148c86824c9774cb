"""Column kernels that run their C++ pass without the interpreter lock give the same answers when
threads call them at once (columns long enough for the lock to be released)."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

ROWS = 50_000
RNG = np.random.default_rng(7)
A = pd.Series(RNG.uniform(-1e6, 1e6, ROWS))
A[RNG.integers(0, ROWS, ROWS // 10)] = np.nan
B = pd.Series(RNG.uniform(-1, 1, ROWS))
DATES = pd.Series(pd.to_datetime(RNG.integers(0, 2**41, ROWS) * 1000))
LATER = DATES + pd.to_timedelta(RNG.integers(-10**6, 10**6, ROWS), unit="s")
LATER[::7] = pd.NaT
POOL = ["", "ab", "ΣΑΣ a", "straße", "x\u0301y", "  a  b ", "😀é", "İi", "-12", "a.b", None]
TEXTS = pd.Series([POOL[i] for i in RNG.integers(0, len(POOL), ROWS)], dtype="string[pyarrow]")
HOST_TEXTS = TEXTS.astype("string[python]")


def text_case(form):
    """A text formula on the Arrow-held column, and the same on the column held as host texts."""
    return lambda: form(TEXTS), lambda: form(HOST_TEXTS)


CASES = [
    (lambda: WrangleC2.vmr_sum_fast("PANDAS", ROWS, A, B, 2.5), lambda: A.to_numpy() + B.to_numpy() + 2.5),
    (lambda: WrangleC2.vmr_nansum_fast("PANDAS", ROWS, A, B), lambda: np.nansum([A, B], axis=0)),
    (lambda: WrangleC2.vmr_nanprod_fast("PANDAS", ROWS, A, B), lambda: np.nanprod([A, B], axis=0)),
    (lambda: WrangleC2.vmr_replace_empty_num_fast("PANDAS", ROWS, A, -1.0), lambda: A.fillna(-1.0).to_numpy()),
    (lambda: WrangleC2.vmr_isnumber_fast("PANDAS", ROWS, A), lambda: A.notna().to_numpy()),
    (lambda: WrangleC2.vmr_int2_fast("PANDAS", ROWS, B * 1000), lambda: np.trunc(B * 1000).astype(int).to_numpy()),
    (lambda: WrangleC2.vmr_year_fast("PANDAS", ROWS, DATES), lambda: DATES.dt.year),
    (lambda: WrangleC2.vmr_month_fast("PANDAS", ROWS, LATER), lambda: LATER.dt.month),
    (lambda: WrangleC2.vmr_days_fast("PANDAS", ROWS, LATER, DATES), lambda: (LATER - DATES).dt.days),
    (lambda: WrangleC2.vmr_ifna_fast("PANDAS", ROWS, A, B), lambda: A.fillna(B)),
]
TEXT_CASES = [
    text_case(lambda c: WrangleC2.vmr_upper_fast("PANDAS", ROWS, c)),
    text_case(lambda c: WrangleC2.vmr_proper_fast("PANDAS", ROWS, c)),
    text_case(lambda c: WrangleC2.vmr_len_fast("PANDAS", ROWS, c)),
    text_case(lambda c: WrangleC2.vmr_search_fast("PANDAS", ROWS, "SS", c)),
    text_case(lambda c: WrangleC2.vmr_contains_fast("PANDAS", ROWS, c, ".[^a]")),
    text_case(lambda c: WrangleC2.vmr_trim_fast("PANDAS", ROWS, c)),
    text_case(lambda c: WrangleC2.vmr_pad_fast("PANDAS", ROWS, c, 9, "both", "é")),
    text_case(lambda c: WrangleC2.vmr_concat_fast("PANDAS", ROWS, c, "-", c)),
]


@pytest.mark.parametrize("ours, reference", CASES)
def test_threads_at_once_get_the_single_threaded_answer(ours, reference):
    expected = np.asarray(reference(), dtype=float)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: ours(), range(8)))
    for got in results:
        np.testing.assert_array_equal(np.asarray(got, dtype=float), expected)


@pytest.mark.parametrize("ours, reference", TEXT_CASES)
def test_threads_at_once_get_the_text_answers(ours, reference):
    expected = reference().tolist()
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: ours(), range(8)))
    for got in results:
        assert got.tolist() == expected


FIRST_CALLS_AT_ONCE = r"""
import sys, threading, time
import pandas as pd
from velmoracore.wrangle2 import WrangleC2

def slow_first_compile(event, args):
    # the library's first formula from a frame without the host's builtins compiles a small helper;
    # while it does, this thread lets the others take the interpreter lock
    if event == "compile" and len(args) > 1 and args[1] == "<velmoracore.wrangle2>":
        time.sleep(0.3)

sys.addaudithook(slow_first_compile)
col = pd.Series(["ab", None, "cde"])
answers = []

def run():
    answers.append(list(eval("WrangleC2.vmr_len_fast('PANDAS', 3, col)", {"__builtins__": {}},
                             {"WrangleC2": WrangleC2, "col": col})))

threads = [threading.Thread(target=run) for _ in range(4)]
for t in threads:
    t.start()
    time.sleep(0.05)
for t in threads:
    t.join()
print(answers)
"""


def test_first_calls_on_several_threads_while_the_first_one_runs_python():
    """A value the library makes once, by running Python code, is made without holding a C++
    guard another thread can wait on with the interpreter lock held."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", FIRST_CALLS_AT_ONCE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == str([[2.0, float("nan"), 3.0]] * 4)
