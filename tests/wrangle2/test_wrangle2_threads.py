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
