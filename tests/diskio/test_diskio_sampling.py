"""Bottom and random samples hold rows exactly as the whole read gives them, as many as asked;
number arguments out of range are refused before any work."""
import os

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

ROWS = 300


def shaped(kind, i):
    """The text field of row `i` of a file of `kind`."""
    if kind == "crlf in quotes":
        return f'"first {i}\r\nsecond, {i}"'
    if kind == "lone cr in quotes":
        return f'"first {i}\rsecond {i}"'
    if kind == "multi-line rows":
        return f'"one {i}\ntwo {i}\nthree {i}"'
    if kind == "long rows":  # each row far longer than size/1000
        return "x" * (1000 + i % 50)
    return f"plain {i}"


def table(kind, newline, n=ROWS):
    return "id,text,value" + newline + "".join(f"{i},{shaped(kind, i)},{i * 3}{newline}" for i in range(n))


KINDS = [("crlf in quotes", "\r\n"), ("lone cr in quotes", "\n"), ("lone cr in quotes", "\r"),
         ("multi-line rows", "\n"), ("long rows", "\n"), ("plain", "\r\n")]
ENCODINGS = ["utf-8", "utf-16", "utf-32"]


def check_sample(got, full, samples, technique):
    assert len(got) == min(samples, len(full)), technique
    if technique == "bottom":
        pd.testing.assert_frame_equal(got, full.tail(len(got)).reset_index(drop=True))
    else:
        assert got["id"].is_unique
        same_rows = full.set_index("id").loc[got["id"]].reset_index()
        pd.testing.assert_frame_equal(got, same_rows)


@pytest.mark.parametrize("kind, newline", KINDS)
@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("technique", ["bottom", "random"])
def test_samples_are_rows_of_the_whole_read(dio, write, kind, newline, encoding, technique):
    path = write("t.csv", table(kind, newline), encoding=encoding)
    stats = dio.get_file_read_stats(path)
    full = pd.read_csv(path, encoding=stats.encoding)
    assert len(full) == ROWS
    for samples in (37, 1, ROWS):
        # the statistics' own estimate, and no estimate at all (a load takes 1000 rows then)
        check_sample(dio._load_csv(path, stats.encoding, technique, samples, stats.estimated_rows), full, samples,
                     technique)
        check_sample(dio._load_csv(path, stats.encoding, technique, samples, None), full, samples, technique)


FIELD = st.text(st.sampled_from(list('ab,"\r\n é')), max_size=12)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(fields=st.lists(FIELD, min_size=1, max_size=60), newline=st.sampled_from(["\n", "\r\n", "\r"]),
       encoding=st.sampled_from(ENCODINGS), samples=st.integers(1, 70), estimate=st.integers(0, 200))
def test_samples_of_any_texts_are_rows_of_the_whole_read(dio, write, fields, newline, encoding, samples, estimate):
    quoted = ['"' + f.replace('"', '""') + '"' for f in fields]
    text = "id,text" + newline + "".join(f"{i},{q}{newline}" for i, q in enumerate(quoted))
    path = write("any.csv", text, encoding=encoding)
    full = pd.read_csv(path, encoding=encoding, keep_default_na=False)
    assert full["text"].tolist() == fields
    for technique in ("bottom", "random"):
        got = dio._load_csv(path, encoding, technique, samples, estimate)
        # an empty field: missing in the sample's own parse (a column of such alone is then no text
        # column, which pandas makes of the texts filled in)
        got["text"] = got["text"].fillna("").astype(full["text"].dtype)
        check_sample(got, full, samples, technique)


# ---- number arguments -----------------------------------------------------------------------

BIG = 10**30


@pytest.mark.parametrize("technique", ["top", "bottom", "random"])
@pytest.mark.parametrize("samples, estimate, error, name", [
    (-5, None, ValueError, "samples"),
    (BIG, None, ValueError, "samples"),
    (2**63, None, ValueError, "samples"),
    (5.0, None, TypeError, "samples"),
    ("5", None, TypeError, "samples"),
    (5, -3, ValueError, "estimated_row_count"),
    (5, float("nan"), ValueError, "estimated_row_count"),
    (5, float("inf"), ValueError, "estimated_row_count"),
    (5, -0.5, ValueError, "estimated_row_count"),
    (5, BIG, ValueError, "estimated_row_count"),
    (5, "10", TypeError, "estimated_row_count"),
])
def test_numbers_out_of_range_are_refused_by_name(dio, home, technique, samples, estimate, error, name):
    path = "missing.csv"  # refused before the file is looked for
    for load in (lambda: dio.load_csv(path, "utf-8", technique, samples, estimate),
                 lambda: dio.load_csv(path, None, technique, samples, estimate),
                 lambda: dio._load_csv(path, "utf-8", technique, samples, estimate)):
        with pytest.raises(error, match=f"'{name}'"):
            load()
    if technique != "top":
        sampler = dio._load_bottom if technique == "bottom" else dio._load_random
        with pytest.raises(error, match=f"'{name}'"):
            sampler(path, "utf-8", samples, 0 if estimate is None else estimate)


def test_numbers_in_range_are_taken(dio, write):
    path = write("n.csv", table("plain", "\n"))
    full = pd.read_csv(path)
    assert len(dio._load_csv(path, "utf-8", "random", 1, 10**15)) == 1
    assert len(dio._load_csv(path, "utf-8", "random", 2**53, 10**15)) == ROWS
    assert len(dio._load_csv(path, "utf-8", "bottom", 2**53, 1.5)) == ROWS
    for technique in ("top", "bottom", "random"):
        empty = dio._load_csv(path, "utf-8", technique, 0, None)
        assert list(empty.columns) == list(full.columns) and len(empty) == 0


@pytest.mark.parametrize("block_size", [-1, BIG])
def test_scan_block_size_is_refused_by_name(write, block_size):
    from velmoracore.diskio import _scan_blocks

    path = write("n.csv", table("plain", "\n"))
    with pytest.raises(ValueError, match="'block_size'"):
        _scan_blocks(path, block_size)
    assert _scan_blocks(path, 1024)[0] == os.path.getsize(path)
