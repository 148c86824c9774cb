"""Arrow-held text columns (string[pyarrow], 1e6 rows, 5% missing).

First every text column form on the Arrow column against pandas' own `.str` call on the same
column (ratio "pandas": at least 1 is the target) and against our own form on the same texts held
as an object column (ratio "object": at least 1/1.2 = 0.83 is the target); the answers are
checked equal cell for cell with the object column's first.

Then the forms with a byte kernel against pyarrow.compute and polars on the same data. polars' and
pyarrow's own answers are printed beside the ratio: "same" when they equal ours (the host's rules)
on every cell, "-" where their result types differ from pandas' (counted as giving the same
answer).

Then the forms that meet long texts, on 2.5e5 rows of 8 and of 200 characters, with LEN's floor;
the forms that copy long texts and the joins of two different columns, with none and with 30% of
the cells missing, each with its floor where it misses (`python bench_arrow.py long` runs only
those). Then the answers that are truths and counts (EXACT, LEN, FIND) on ArrowDtype(pa.string())
and string[pyarrow] columns, polars beside EXACT (`python bench_arrow.py answers`). Last texts of
one width, quiet and under load: EXACT of two columns, CONTAINS, MID and REPT on a quiet machine
and beside 4 processes of other work, polars and a floor beside EXACT, a floor beside MID (`python
bench_arrow.py load`); EXACT against its floor alone, on a quiet machine (`python bench_arrow.py
exact`)."""
import contextlib
import random
import sys

import pandas as pd
import polars as pl
import pyarrow.compute as pc

from harness import ROWS, contest, text_cells
from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def column(alphabet, seed):
    return pd.Series(text_cells(alphabet, seed), dtype="string[pyarrow]", name="t")


def agreement(ours, theirs):
    return "same" if ours.tolist() == [pd.NA if v is None else v for v in theirs] else "differs"


def every_form(col):
    """(name, ours on `col`, pandas' own call on `col`) for every text column form."""
    n = len(col)
    reversed_columns = {}

    def reversed_of(c):  # the second column of EXACT, made once per column
        if id(c) not in reversed_columns:
            reversed_columns[id(c)] = c.str[::-1]
        return reversed_columns[id(c)]

    return [
        ("LEN", lambda c: W.vmr_len_fast(E, n, c), lambda c: c.str.len()),
        ("UPPER", lambda c: W.vmr_upper_fast(E, n, c), lambda c: c.str.upper()),
        ("LOWER", lambda c: W.vmr_lower_fast(E, n, c), lambda c: c.str.lower()),
        ("CASEFOLD", lambda c: W.vmr_casefold_fast(E, n, c), lambda c: c.str.casefold()),
        ("SWAPCASE", lambda c: W.vmr_swapcase_fast(E, n, c), lambda c: c.str.swapcase()),
        ("TITLE", lambda c: W.vmr_title_fast(E, n, c), lambda c: c.str.title()),
        ("PROPER (vs title)", lambda c: W.vmr_proper_fast(E, n, c), lambda c: c.str.title()),
        ("ISALNUM", lambda c: W.vmr_isalnum_fast(E, n, c), lambda c: c.str.isalnum()),
        ("ISALPHA", lambda c: W.vmr_isalpha_fast(E, n, c), lambda c: c.str.isalpha()),
        ("ISDIGIT", lambda c: W.vmr_isdigit_fast(E, n, c), lambda c: c.str.isdigit()),
        ("ISSPACE", lambda c: W.vmr_isspace_fast(E, n, c), lambda c: c.str.isspace()),
        ("ISLOWER", lambda c: W.vmr_islower_fast(E, n, c), lambda c: c.str.islower()),
        ("ISUPPER", lambda c: W.vmr_isupper_fast(E, n, c), lambda c: c.str.isupper()),
        ("ISTITLE", lambda c: W.vmr_istitle_fast(E, n, c), lambda c: c.str.istitle()),
        ("ISNUMERIC", lambda c: W.vmr_isnumeric_fast(E, n, c), lambda c: c.str.isnumeric()),
        ("ISDECIMAL", lambda c: W.vmr_isdecimal_fast(E, n, c), lambda c: c.str.isdecimal()),
        ("TRIM", lambda c: W.vmr_trim_fast(E, n, c), lambda c: c.str.strip().str.replace(" {2,}", " ", regex=True)),
        ("LTRIM", lambda c: W.vmr_ltrim_fast(E, n, c, None), lambda c: c.str.lstrip()),
        ("RTRIM 'a '", lambda c: W.vmr_rtrim_fast(E, n, c, "a "), lambda c: c.str.rstrip("a ")),
        ("ZFILL 12", lambda c: W.vmr_zfill_fast(E, n, c, 12), lambda c: c.str.zfill(12)),
        ("LJUST 12", lambda c: W.vmr_ljust_fast(E, n, c, 12, "*"), lambda c: c.str.ljust(12, "*")),
        ("RJUST 12", lambda c: W.vmr_rjust_fast(E, n, c, 12, "*"), lambda c: c.str.rjust(12, "*")),
        ("PAD 12 both", lambda c: W.vmr_pad_fast(E, n, c, 12, "both", "*"), lambda c: c.str.pad(12, "both", "*")),
        ("FIND 'ab'", lambda c: W.vmr_find_fast(E, n, "ab", c), lambda c: c.str.find("ab") + 1),
        ("FIND 'ab' from 3", lambda c: W.vmr_find_fast(E, n, "ab", c, 3), lambda c: c.str.find("ab", 2) + 1),
        ("FIND2 'ab' 1..9", lambda c: W.vmr_find2_fast(E, n, "ab", c, 1, 9), lambda c: c.str.find("ab", 1, 9)),
        ("SEARCH 'ab'", lambda c: W.vmr_search_fast(E, n, "ab", c),
         lambda c: c.str.upper().str.find("AB") + 1),
        ("SEARCH2 'ab' 1..9", lambda c: W.vmr_search2_fast(E, n, "ab", c, 1, 9),
         lambda c: c.str.upper().str.find("AB", 1, 9)),
        ("EXACT text", lambda c: W.vmr_exact_fast(E, n, c, "abc"), lambda c: c == "abc"),
        ("EXACT column", lambda c: W.vmr_exact_fast(E, n, c, reversed_of(c)), lambda c: c == reversed_of(c)),
        ("CONTAINS plain", lambda c: W.vmr_contains_fast(E, n, c, "ab"), lambda c: c.str.contains("ab")),
        ("CONTAINS regex 'a.b'", lambda c: W.vmr_contains_fast(E, n, c, "a.b"), lambda c: c.str.contains("a.b")),
        ("CONTAINS regex 'a+b|c'", lambda c: W.vmr_contains_fast(E, n, c, "a+b|c"),
         lambda c: c.str.contains("a+b|c")),
        ("COUNTT 'a'", lambda c: W.vmr_countt_fast(E, n, c, "a"), lambda c: c.str.count("a")),
        ("COUNTT regex 'a.'", lambda c: W.vmr_countt_fast(E, n, c, "a."), lambda c: c.str.count("a.")),
        ("STARTSWITH 'a'", lambda c: W.vmr_startswith_fast(E, n, c, "a"), lambda c: c.str.startswith("a")),
        ("ENDSWITH 'a'", lambda c: W.vmr_endswith_fast(E, n, c, "a"), lambda c: c.str.endswith("a")),
        ("LEFT 3", lambda c: W.vmr_left_fast(E, n, c, 3), lambda c: c.str[:3]),
        ("MID 2,4", lambda c: W.vmr_mid_fast(E, n, c, 2, 4), lambda c: c.str[1:5]),
        ("SLICE -4:", lambda c: W.vmr_slice_fast(E, n, c, -4, None, None), lambda c: c.str[-4:]),
        ("SLICE step -1", lambda c: W.vmr_slice_fast(E, n, c, None, None, -1), lambda c: c.str[::-1]),
        ("SLICE_REPL 1:3", lambda c: W.vmr_slice_repl_fast(E, n, c, 1, 3, "X"), lambda c: c.str.slice_replace(1, 3, "X")),
        ("REPT 2", lambda c: W.vmr_rept_fast(E, n, c, 2), lambda c: c.str.repeat(2)),
        ("REPLACE2 'a'", lambda c: W.vmr_replace2_fast(E, n, c, "a", "XY", None),
         lambda c: c.str.replace("a", "XY", regex=False)),
        ("SUBSTITUTE2 'a'", lambda c: W.vmr_substitute2_fast(E, n, c, "a", "XY"),
         lambda c: c.str.replace("a", "XY", regex=False)),
        ("CONCAT", lambda c: W.vmr_concat_fast(E, n, c, "-", c), lambda c: c + "-" + c),
        ("TEXTCONCAT", lambda c: W.vmr_textconcat_fast(E, n, c, c), lambda c: c + c),
        ("CONCATENATE", lambda c: W.vmr_concatenate_fast(E, n, c, "-", c), lambda c: c + "-" + c),
        ("TEXTJOIN2", lambda c: W.vmr_textjoin2_fast(E, n, c, "-", c), lambda c: c + "-" + c),
    ]


def same_answers(arrow_result, object_result):
    assert str(arrow_result.dtype) in ("string", "boolean", "Int64"), arrow_result.dtype
    assert arrow_result.index.equals(object_result.index) and arrow_result.name == object_result.name
    assert ([None if v is pd.NA else v for v in arrow_result.tolist()]
            == [None if v is pd.NA or v != v else v for v in object_result.tolist()])


def forms_against_pandas():
    print("-- every text column form on string[pyarrow]: pandas' own .str call on the same column, and ours on "
          "the same texts as an object column (targets: pandas >= 1, object >= 0.83)")
    missed = []
    for label, alphabet in [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]:
        col = column(alphabet, 1)
        plain = col.astype(object).where(col.notna(), None)
        for name, ours, pandas_call in every_form(col):
            same_answers(ours(col), ours(plain))
            ratios = contest(f"{name} ({label})", lambda: ours(col),
                             {"pandas": lambda: pandas_call(col), "object": lambda: ours(plain)}, repeat=5)
            if ratios["pandas"] < 1 or ratios["object"] < 1 / 1.2:
                missed.append(f"{name} ({label})")
    print(f"{'':<44} targets missed: {', '.join(missed) if missed else 'none'}")


def against_peers():
    for label, alphabet in [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]:
        col = column(alphabet, 1)
        n = len(col)
        arr = col.array._pa_array
        ps = pl.from_arrow(arr)
        cases = [
            ("LEN", lambda: W.vmr_len_fast(E, n, col), lambda: pc.utf8_length(arr), lambda: ps.str.len_chars()),
            ("FIND 'ab'", lambda: W.vmr_find_fast(E, n, "ab", col), lambda: pc.add(pc.find_substring(arr, "ab"), 1),
             lambda: ps.str.find("ab", literal=True).fill_null(-1) + 1),
            ("CONTAINS plain 'ab'", lambda: W.vmr_contains_fast(E, n, col, "ab"), lambda: pc.match_substring(arr, "ab"),
             lambda: ps.str.contains("ab", literal=True)),
            ("LEFT 3", lambda: W.vmr_left_fast(E, n, col, 3), lambda: pc.utf8_slice_codeunits(arr, 0, 3),
             lambda: ps.str.slice(0, 3)),
            ("MID 2,4", lambda: W.vmr_mid_fast(E, n, col, 2, 4), lambda: pc.utf8_slice_codeunits(arr, 1, 5),
             lambda: ps.str.slice(1, 4)),
            ("TRIM", lambda: W.vmr_trim_fast(E, n, col),
             lambda: pc.replace_substring_regex(pc.utf8_trim_whitespace(arr), " {2,}", " "),
             lambda: ps.str.strip_chars().str.replace_all(" {2,}", " ")),
            ("UPPER", lambda: W.vmr_upper_fast(E, n, col), lambda: pc.utf8_upper(arr), lambda: ps.str.to_uppercase()),
            ("LOWER", lambda: W.vmr_lower_fast(E, n, col), lambda: pc.utf8_lower(arr), lambda: ps.str.to_lowercase()),
        ]
        for name, ours, arrow, polars in cases:
            mine = ours()
            ratios = contest(f"{name} ({label}, arrow-held)", ours, {"pyarrow": arrow, "polars": polars}, repeat=5)
            same_arrow = agreement(mine, arrow().to_pylist()) if name not in ("LEN", "FIND 'ab'") else "-"
            same_polars = agreement(mine, polars().to_list()) if name not in ("LEN", "FIND 'ab'") else "-"
            python_answers = [ratios[name] for name, same in [("pyarrow", same_arrow), ("polars", same_polars)]
                              if same != "differs"]
            print(f"{'':<44} answers: pyarrow {same_arrow}, polars {same_polars}; ratio to the fastest giving "
                  f"Python's answer {min(python_answers):.2f}")


def fixed_width_column(alphabet, width, rows, seed, missing=0.05, dtype="string[pyarrow]"):
    """`rows` texts of exactly `width` characters drawn from `alphabet`, `missing` of the cells
    missing."""
    rng = random.Random(seed)
    return pd.Series(["".join(rng.choices(alphabet, k=width)) if rng.random() >= missing else None
                      for _ in range(rows)], dtype=dtype, name="t")


def long_and_short_texts(rows=250_000):
    """The forms users meet on short and long texts: pandas' own .str call on the same column / ours
    (target >= 1); LEN also against our own form on the same texts as an object column (target:
    within 1.2x, ratio >= 0.83) and against its floor, a bare C loop counting the bytes that start
    a code point between the offsets of the same data buffer."""
    import numpy as np
    import pyarrow as pa

    import floor

    count_floor = floor.load().count_code_points
    print(f"-- {rows} rows of 8 and 200 characters on string[pyarrow]: pandas' own .str time / ours (target >= 1)")
    missed = []
    for width in (8, 200):
        for label, alphabet in [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]:
            col = fixed_width_column(alphabet, width, rows, 3)
            n = len(col)
            forms = [
                ("CONTAINS 'a+b|c'", lambda c: W.vmr_contains_fast(E, n, c, "a+b|c"), lambda c: c.str.contains("a+b|c")),
                ("LEFT 3", lambda c: W.vmr_left_fast(E, n, c, 3), lambda c: c.str[:3]),
                ("MID 2,4", lambda c: W.vmr_mid_fast(E, n, c, 2, 4), lambda c: c.str[1:5]),
                ("REPT 2", lambda c: W.vmr_rept_fast(E, n, c, 2), lambda c: c.str.repeat(2)),
                ("LEN", lambda c: W.vmr_len_fast(E, n, c), lambda c: c.str.len()),
            ]
            plain = col.astype(object).where(col.notna(), None)
            for name, ours, pandas_call in forms:
                case = f"{name} ({label}, {width} chars)"
                same_answers(ours(col), ours(plain))
                contenders = {"pandas": lambda: pandas_call(col)}
                if name == "LEN":
                    contenders["object"] = lambda: ours(plain)
                ratios = contest(case, lambda: ours(col), contenders, repeat=7)
                if ratios["pandas"] < 1 or ratios.get("object", 1) < 1 / 1.2:
                    missed.append(case)
            chunk = pa.chunked_array(col.array._pa_array).combine_chunks().cast(pa.large_string())
            _, offsets, data = chunk.buffers()
            offsets = np.frombuffer(offsets, dtype=np.int64)[chunk.offset:chunk.offset + len(chunk) + 1]
            data = np.frombuffer(data, dtype=np.uint8)
            contest(f"LEN ({label}, {width} chars) against its floor", lambda: W.vmr_len_fast(E, n, col), {},
                    repeat=7, floor=lambda: count_floor(data, offsets))
    print(f"{'':<44} targets missed: {', '.join(missed) if missed else 'none'}")


def long_texts_with_missing_cells(rows=250_000):
    """The forms that copy long texts, on 2.5e5 rows of 200 characters (and REPT on 8), with none
    and with 30% of the cells missing; the joins of two different columns (each its own missing
    cells). pandas' own call on the same columns / ours (target >= 1). Where the target is missed
    the floor is printed: a bare C loop writing the same bytes into one buffer (memcpy per piece),
    with the offsets, and no check."""
    import floor

    join_floor = floor.load().join_arrow
    print(f"-- {rows} rows on string[pyarrow], with none and with 30% of the cells missing: pandas' own time "
          f"/ ours (target >= 1)")
    missed = []
    cases = [(200, "ascii"), (200, "mixed"), (8, "mixed")]
    alphabets = {"ascii": "abcdefghij ABCDEFG 0123", "mixed": "abcΣσßéİ中文😀 \u0301ǅ"}
    for width, label in cases:
        for missing in (0.0, 0.3):
            a = fixed_width_column(alphabets[label], width, rows, 3, missing)
            b = fixed_width_column(alphabets[label], width, rows, 4, missing)
            n = len(a)
            forms = [("REPT 2", lambda: W.vmr_rept_fast(E, n, a, 2), lambda: a.str.repeat(2), [a, a])]
            if width == 200:
                forms += [
                    ("LEFT 3", lambda: W.vmr_left_fast(E, n, a, 3), lambda: a.str[:3], None),
                    ("MID 2,4", lambda: W.vmr_mid_fast(E, n, a, 2, 4), lambda: a.str[1:5], None),
                    ("TEXTCONCAT a,b", lambda: W.vmr_textconcat_fast(E, n, a, b), lambda: a + b, [a, b]),
                    ("CONCAT a,'-',b", lambda: W.vmr_concat_fast(E, n, a, "-", b), lambda: a + "-" + b,
                     [a, "-", b]),
                ]
            for name, ours, pandas_call, pieces in forms:
                case = f"{name} ({label} {width}, {missing:.0%} missing)"
                ratios = contest(case, ours, {"pandas": pandas_call}, repeat=7)
                if ratios["pandas"] < 1:
                    missed.append(case)
                    if pieces is not None:
                        contest(f"{'':<4}its floor (bytes copied, no check)", ours, {}, repeat=7,
                                floor=lambda: join_floor(*[floor_piece(p) for p in pieces]))
    print(f"{'':<44} targets missed: {', '.join(missed) if missed else 'none'}")


def floor_piece(p):
    """A piece of a join for the floor loop: a text, or (offsets, data, validity) of a column."""
    import numpy as np
    import pyarrow as pa

    if isinstance(p, str):
        return p.encode()
    chunk = pa.chunked_array(p.array._pa_array).combine_chunks().cast(pa.large_string())
    validity, offsets, data = chunk.buffers()
    offsets = np.frombuffer(offsets, dtype=np.int64)[chunk.offset:chunk.offset + len(chunk) + 1]
    mask = np.asarray(chunk.is_null().to_numpy(zero_copy_only=False))
    return offsets, np.frombuffer(data, dtype=np.uint8), mask


def answers_that_are_not_texts(rows=250_000):
    """EXACT, LEN and FIND, whose answers are truths and counts, on short texts held as
    ArrowDtype(pa.string()) and as string[pyarrow]: pandas' own call on the same column kind / ours
    (target >= 1); polars beside EXACT (its own answer kind)."""
    import pyarrow as pa

    print(f"-- {rows} rows of 3 to 15 characters: truths and counts; pandas' own call on the same column kind / "
          f"ours (target >= 1)")
    missed = []
    for label, alphabet in [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]:
        cells = text_cells(alphabet, 1, rows)
        other = text_cells(alphabet, 2, rows)
        for kind, dtype in [("ArrowDtype", pd.ArrowDtype(pa.string())), ("string[pyarrow]", "string[pyarrow]")]:
            a = pd.Series(cells, dtype=dtype, name="t")
            b = pd.Series(other, dtype=dtype, name="t")
            n = len(a)
            pa_a, pa_b = pl.from_arrow(a.array._pa_array), pl.from_arrow(b.array._pa_array)
            forms = [
                ("EXACT text", lambda: W.vmr_exact_fast(E, n, a, "abc"), lambda: a == "abc", lambda: pa_a == "abc"),
                ("EXACT columns", lambda: W.vmr_exact_fast(E, n, a, b), lambda: a == b, lambda: pa_a == pa_b),
                ("LEN", lambda: W.vmr_len_fast(E, n, a), lambda: a.str.len(), None),
                ("FIND 'ab'", lambda: W.vmr_find_fast(E, n, "ab", a), lambda: a.str.find("ab") + 1, None),
            ]
            for name, ours, pandas_call, polars_call in forms:
                case = f"{name} ({label}, {kind})"
                mine, theirs = ours(), pandas_call()
                if kind == "ArrowDtype":  # string[pyarrow] answers in pandas' masked kinds, as its .str calls do
                    assert str(mine.dtype) == str(theirs.dtype), (case, mine.dtype, theirs.dtype)
                assert mine.index.equals(theirs.index) and mine.name == theirs.name, case
                # The cells as pandas gives them on the same texts as "string[python]" (pandas' FIND
                # on ArrowDtype counts bytes, not characters, on texts that are not ASCII).
                host_a = pd.Series(cells, dtype="string[python]", name="t")
                host_b = pd.Series(other, dtype="string[python]", name="t")
                want = {"EXACT text": lambda: host_a == "abc", "EXACT columns": lambda: host_a == host_b,
                        "LEN": lambda: host_a.str.len(), "FIND 'ab'": lambda: host_a.str.find("ab") + 1}[name]()
                assert ([None if v is pd.NA else v for v in mine.tolist()]
                        == [None if v is pd.NA else v for v in want.tolist()]), case
                contenders = {"pandas": pandas_call}
                if polars_call is not None:
                    contenders["polars"] = polars_call
                ratios = contest(case, ours, contenders, repeat=7)
                if ratios["pandas"] < 1:
                    missed.append(case)
    print(f"{'':<44} targets missed: {', '.join(missed) if missed else 'none'}")


def one_thread(fn):
    """`fn` with every pass of ours kept on the calling thread."""
    import os

    def run():
        before = os.environ.get("VMR_PASS_THREADS")
        os.environ["VMR_PASS_THREADS"] = "1"
        try:
            return fn()
        finally:
            if before is None:
                del os.environ["VMR_PASS_THREADS"]
            else:
                os.environ["VMR_PASS_THREADS"] = before

    return run


def floor_buffers(col):
    """The column's own buffers where it is one chunk (as these are), at their own offset width:
    the floor reads the memory ours reads, not a copy made for it."""
    import numpy as np
    import pyarrow as pa

    chunked = pa.chunked_array(col.array._pa_array)
    chunk = chunked.chunk(0) if chunked.num_chunks == 1 else chunked.combine_chunks()
    _, offsets, data = chunk.buffers()
    width = np.int64 if chunk.type == pa.large_string() else np.int32
    return (np.frombuffer(data, dtype=np.uint8),
            np.frombuffer(offsets, dtype=width)[chunk.offset:chunk.offset + len(chunk) + 1])


def exact_against_its_floor():
    """EXACT of two columns of 200-character texts on one thread against its floor (the bare C loop
    of equal_lengths_under_load), on a quiet machine: ASCII string[pyarrow] and mixed
    ArrowDtype(pa.string()) columns of 1e5 and 2.5e5 rows (target: "x floor" <= 1.15)."""
    import pyarrow as pa

    import floor

    equal_floor = floor.load().equal_arrow
    for rows in (100_000, 250_000):
        for label, alphabet, dtype in [("ascii", "abcdefghij ABCDEFG 0123", "string[pyarrow]"),
                                       ("mixed", "abcΣσßéİ中文😀 \u0301ǅ", pd.ArrowDtype(pa.string()))]:
            a = fixed_width_column(alphabet, 200, rows, 3, dtype=dtype)
            b = fixed_width_column(alphabet, 200, rows, 4, dtype=dtype)
            (da, oa), (db, ob) = floor_buffers(a), floor_buffers(b)
            ours = one_thread(lambda: W.vmr_exact_fast(E, len(a), a, b))
            both = (a.notna() & b.notna()).to_numpy()
            assert (ours().to_numpy(bool, na_value=False) == equal_floor(da, oa, db, ob))[both].all()
            contest(f"EXACT a,b ({label} {rows:.1e}) on one thread", ours, {}, repeat=15,
                    floor=lambda: equal_floor(da, oa, db, ob))


def equal_lengths_under_load():
    """Texts all of 200 characters, on 1e5 and 2.5e5 rows: EXACT of two such columns (most pairs
    of one length, told apart by their first bytes), CONTAINS of a literal and of 'a+b|c', MID and
    REPT, on ASCII string[pyarrow] and mixed ArrowDtype(pa.string()) columns, on a quiet machine and
    under 4 processes of other work (harness.other_work). pandas' own call on the same column / ours
    (target >= 1); polars beside EXACT and CONTAINS 'ab' (target: within 2x, ratio >= 0.5), and
    EXACT's floor: a bare C loop over both columns' offsets and bytes on one thread (the lengths,
    then the first 8 bytes in one load each, then memcmp of the rest), with ours on one thread
    beside it (target: within 1.15x, "x floor" <= 1.15); and MID's floor on the ASCII column: a bare C
    loop copying each row's bytes 1 to 4 into one buffer with the offsets, on one thread, with ours
    on one thread beside it."""
    import numpy as np
    import pyarrow as pa

    import floor
    from harness import other_work

    equal_floor = floor.load().equal_arrow
    mid_floor = floor.load().mid_arrow

    kinds = [("ascii", "abcdefghij ABCDEFG 0123", "string[pyarrow]"),
             ("mixed", "abcΣσßéİ中文😀 \u0301ǅ", pd.ArrowDtype(pa.string()))]
    missed = []
    for load in ("quiet", "4 other"):
        print(f"-- 200-character texts, {load}: pandas' own call / ours (target >= 1); polars beside EXACT "
              f"and CONTAINS 'ab' (target >= 0.5)")
        with other_work(4) if load != "quiet" else contextlib.nullcontext():
            for rows in (100_000, 250_000):
                for label, alphabet, dtype in kinds:
                    a = fixed_width_column(alphabet, 200, rows, 3, dtype=dtype)
                    b = fixed_width_column(alphabet, 200, rows, 4, dtype=dtype)
                    n = len(a)
                    pl_a, pl_b = pl.from_arrow(a.array._pa_array), pl.from_arrow(b.array._pa_array)
                    forms = [
                        ("EXACT a,b", lambda: W.vmr_exact_fast(E, n, a, b), lambda: a == b, lambda: pl_a == pl_b),
                        ("CONTAINS 'ab'", lambda: W.vmr_contains_fast(E, n, a, "ab"), lambda: a.str.contains("ab"),
                         lambda: pl_a.str.contains("ab", literal=True)),
                        ("CONTAINS 'a+b|c'", lambda: W.vmr_contains_fast(E, n, a, "a+b|c"),
                         lambda: a.str.contains("a+b|c"), None),
                        ("MID 2,4", lambda: W.vmr_mid_fast(E, n, a, 2, 4), lambda: a.str[1:5], None),
                        ("REPT 2", lambda: W.vmr_rept_fast(E, n, a, 2), lambda: a.str.repeat(2), None),
                    ]
                    for name, ours, pandas_call, polars_call in forms:
                        case = f"{name} ({label} {rows:.1e}, {load})"
                        contenders = {"pandas": pandas_call}
                        if polars_call is not None:
                            contenders["polars"] = polars_call
                        ratios = contest(case, ours, contenders, repeat=7)
                        floor_ratio = None
                        if name == "EXACT a,b":
                            (da, oa), (db, ob) = floor_buffers(a), floor_buffers(b)
                            both = (a.notna() & b.notna()).to_numpy()
                            assert (ours().to_numpy(bool, na_value=False) == equal_floor(da, oa, db, ob))[both].all()
                            floor_ratio = contest(f"{'':<4}on one thread, against its floor", one_thread(ours), {},
                                                  repeat=7, floor=lambda: equal_floor(da, oa, db, ob))["floor"]
                        if name == "MID 2,4" and label == "ascii":
                            da, oa = floor_buffers(a)
                            contest(f"{'':<4}on one thread, against its floor", one_thread(ours), {}, repeat=7,
                                    floor=lambda: mid_floor(da, oa, 1, 4))
                        if ratios["pandas"] < 1:
                            missed.append(case)
                        elif ratios.get("polars", 1) < 0.5:
                            missed.append(case if floor_ratio is None else f"{case} (polars; x floor {floor_ratio:.2f})")
    print(f"{'':<44} targets missed: {', '.join(missed) if missed else 'none'}")


def main():
    sections = {"long": [long_and_short_texts, long_texts_with_missing_cells], "answers": [answers_that_are_not_texts],
                "load": [equal_lengths_under_load], "exact": [exact_against_its_floor]}
    if sys.argv[1:] and sys.argv[1] in sections:
        for section in sections[sys.argv[1]]:
            section()
        return
    forms_against_pandas()
    against_peers()
    long_and_short_texts()
    long_texts_with_missing_cells()
    answers_that_are_not_texts()
    equal_lengths_under_load()


if __name__ == "__main__":
    main()
