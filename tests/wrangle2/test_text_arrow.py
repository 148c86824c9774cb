"""Text column forms on Arrow-held columns (string[pyarrow]) give, cell for cell, the answers of the
same column held as host texts, with pandas' result types, labels and name."""
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"

FORMS = {
    "UPPER": lambda n, c: W.vmr_upper_fast(E, n, c),
    "LOWER": lambda n, c: W.vmr_lower_fast(E, n, c),
    "LEN": lambda n, c: W.vmr_len_fast(E, n, c),
    "CONTAINS": lambda n, c: W.vmr_contains_fast(E, n, c, "a"),
    "CONTAINS sigma": lambda n, c: W.vmr_contains_fast(E, n, c, "Σσ"),
    "CONTAINS regex": lambda n, c: W.vmr_contains_fast(E, n, c, "a.b"),
    "FIND": lambda n, c: W.vmr_find_fast(E, n, "é", c),
    "FIND empty": lambda n, c: W.vmr_find_fast(E, n, "", c),
    "FIND from 2": lambda n, c: W.vmr_find_fast(E, n, "a", c, 2),
    "LEFT": lambda n, c: W.vmr_left_fast(E, n, c, 3),
    "LEFT negative": lambda n, c: W.vmr_left_fast(E, n, c, -2),
    "MID": lambda n, c: W.vmr_mid_fast(E, n, c, 2, 4),
    "MID past the end": lambda n, c: W.vmr_mid_fast(E, n, c, 9, 40),
    "TRIM": lambda n, c: W.vmr_trim_fast(E, n, c),
    "PROPER": lambda n, c: W.vmr_proper_fast(E, n, c),
}

cells = st.lists(
    st.one_of(
        st.none(),
        st.text(alphabet="abAB Σσςß\u0130i\u0345\u1e9e\u3000\t\x1c\u00a0\u0085\u2028'.é中😀\u0301ǅɐŉΐ", max_size=12),
        st.text(st.characters(exclude_categories=("Cs",)), max_size=8),
    ),
    max_size=30,
)


def arrow_column(values, index=None):
    return pd.Series(values, dtype="string[pyarrow]", name="t", index=index)


def same_cells(arrow_result, host_result):
    assert list(arrow_result.index) == list(host_result.index)
    assert arrow_result.name == host_result.name
    assert arrow_result.tolist() == host_result.tolist()


@settings(max_examples=300, deadline=None)
@given(cells)
def test_every_cell_as_the_host_texts_give_it(values):
    index = [f"r{i}" for i in range(len(values))]
    arrow = arrow_column(values, index)
    host = pd.Series(values, dtype="string[python]", name="t", index=index)
    plain = pd.Series(values, dtype=object, name="t", index=index)
    n = len(values)
    for name, form in FORMS.items():
        got, want = form(n, arrow), form(n, host)
        same_cells(got, want)
        assert str(got.dtype) == str(want.dtype) or (got.dtype == arrow.dtype and want.dtype == host.dtype), name
        # The object column gives the same answers where a cell is present.
        for g, o, v in zip(got.tolist(), form(n, plain).tolist(), values):
            if v is not None:
                assert g == o, (name, v)


def test_text_results_are_arrow_held_like_pandas_own():
    col = arrow_column(["straße", None, "ΣΑΣ a"])
    got = W.vmr_upper_fast(E, 3, col)
    assert got.dtype == col.dtype
    assert got.tolist() == ["STRASSE", pd.NA, "ΣΑΣ A"]
    assert got.array._pa_array.type == pa.large_string()
    assert W.vmr_lower_fast(E, 3, col).tolist() == ["straße", pd.NA, "σας a"]


@pytest.mark.parametrize("chunks", [[["ab", None], ["Éc", "d"]], [["x"], [], [None, "yz"]]])
def test_chunked_and_sliced_columns(chunks):
    arr = pa.chunked_array([pa.array(c, type=pa.string()) for c in chunks], type=pa.string())
    col = pd.Series(pd.arrays.ArrowStringArray(arr), name="t").iloc[1:]
    values = col.astype(object).where(col.notna(), None).tolist()
    host = pd.Series(values, dtype="string[python]", name="t", index=col.index)
    for form in FORMS.values():
        same_cells(form(len(col), col), form(len(col), host))
