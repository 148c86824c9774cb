"""Seeded random texts (non-BMP code points, combining marks, lone surrogates, Greek sigma and
the usual white space) against the host's own str operations, in both forms."""
import random
import re
import unicodedata

import pandas as pd
import pytest

import velmoracore.wrangle2 as wrangle2
from velmoracore.wrangle2 import WrangleC2 as W

POOL = (list("aAzZ09 _-.'!") + [" ", "  ", "\t", "\n", "\xa0", "\u3000", "\x1c", "\x00", "\x7f", "\x85"]
        + list("ßǅǆİıΣσςΑάﬁŉΐ") + ["\u0301", "\u0345", "\u20dd", "\u200b"] + list("²½Ⅷ三٣１ⓐªÀé")
        + ["😀", "𝐀", "𐐀", "𐐨", "\U0001e900", "\U0010ffff"] + ["\ud800", "\udfff", "\udc80"])


def texts(seed, n=400):
    rng = random.Random(seed)
    out = ["", "Σ", "ΑΣ", "ΑΣ Σ", "a\u0301Σ\u0301"]
    for _ in range(n):
        out.append("".join(rng.choice(POOL) if rng.random() < 0.6 else chr(rng.randrange(0x20, 0x2FFFF))
                           for _ in range(rng.randrange(0, 12))))
    return out


def ascii_texts(seed, n=400):
    rng = random.Random(seed)
    return ["".join(chr(rng.randrange(0, 128)) for _ in range(rng.randrange(0, 8))) for _ in range(n)]


TEXTS = texts(20261215) + ascii_texts(5) + ["A1B", "Hello World", "they're", "123", " \t\x1c"]

HOST = {name: getattr(str, name) for name in ["upper", "lower", "casefold", "swapcase", "title"]}
# the class tests, as the module declares them: a new one is held to the host's method too
CLASSES = [name.lower() for name in wrangle2.__formula_families__["class tests"]]


def proper_oracle(s):
    out, previous = [], False
    for c in s:
        letter = c.isalpha()
        out.append((c.lower() if previous else c.upper()) if letter else c)
        previous = letter
    return "".join(out)


@pytest.mark.parametrize("name", list(HOST))
def test_case_rules_are_the_hosts(name):
    f = getattr(W, f"vmr_{name}")
    for s in TEXTS:
        assert f(s) == HOST[name](s), ascii(s)


def test_proper_raises_letters_after_non_letters():
    # the final sigma depends on context the oracle does not model; tables cover it
    for s in TEXTS:
        if "Σ" not in s:
            assert W.vmr_proper(s) == proper_oracle(s), ascii(s)


@pytest.mark.parametrize("name", CLASSES)
def test_class_tests_are_the_hosts(name):
    f = getattr(W, f"vmr_{name}")
    for s in TEXTS:
        assert f(s) is getattr(str, name)(s), ascii(s)


def test_lengths_trims_and_cleaning():
    rng = random.Random(7)
    for s in TEXTS:
        assert W.vmr_len(s) == len(s)
        assert W.vmr_trim(s) == re.sub(" {2,}", " ", s.strip())
        chars = "".join(rng.sample(POOL[:20], 3))
        assert W.vmr_ltrim(s, chars) == s.lstrip(chars) and W.vmr_rtrim(s, None) == s.rstrip()
        assert W.vmr_clean(s) == "".join(c for c in s if unicodedata.category(c) != "Cc")


def test_searching_and_slicing():
    rng = random.Random(11)
    for s in TEXTS:
        a, b = rng.randrange(-5, 8), rng.randrange(-5, 8)
        sub = s[a:b]
        assert W.vmr_find2(sub, s, a) == s.find(sub, a)
        assert W.vmr_find(sub, s, a + 1) == s.find(sub, a) + 1
        assert W.vmr_search2(sub, s, a, b) == s.upper().find(sub.upper(), a, b)
        step = rng.choice([None, 1, 2, -1, -3])
        assert W.vmr_slice(s, a, b, step) == s[a:b:step]
        assert W.vmr_left(s, a) == s[:a] and W.vmr_mid(s, a, b) == s[a - 1:a - 1 + b]
        assert W.vmr_exact(s, sub) is (s == sub)
        assert W.vmr_startswith(s, sub) is s.startswith(sub) and W.vmr_endswith(s, sub) is s.endswith(sub)
        assert W.vmr_countt(s, re.escape(sub)) == len(re.findall(re.escape(sub), s))
        assert W.vmr_contains(s, "a|Σ") is (re.search("a|Σ", s) is not None)
        n = rng.choice([None, -1, 0, 1, 2])
        assert W.vmr_replace2(s, sub, "<>", n) == s.replace(sub, "<>", -1 if n is None else n)
        if s:
            assert W.vmr_code(s) == ord(s[0])


def test_slice_replace_is_pandas_and_char_is_chr():
    rng = random.Random(13)
    col = pd.Series(TEXTS, dtype=object)
    for start, stop in [(1, 3), (4, 2), (None, 2), (2, None), (-3, -1)]:
        expected = col.str.slice_replace(start, stop, "X")
        assert [W.vmr_slice_repl(s, start, stop, "X") for s in TEXTS] == expected.tolist()
    for _ in range(2000):
        n = rng.randrange(0, 0x110000)
        assert W.vmr_char(n) == chr(n)


# Kinds that can hold a lone surrogate: objects and pandas' text dtypes held as host texts.
@pytest.mark.parametrize("dtype", [object, pd.StringDtype("python"), pd.StringDtype("python", na_value=float("nan"))],
                         ids=["object", "string", "str"])
@pytest.mark.parametrize("name", ["upper", "lower", "title", "swapcase", "casefold", "len", "isalpha", "istitle"])
def test_column_forms_on_random_texts_match_pandas(dtype, name):
    col = pd.Series(TEXTS + [None], dtype=dtype, index=range(100, 100 + len(TEXTS) + 1))
    pd.testing.assert_series_equal(getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col), getattr(col.str, name)())


# --- every text form, arguments of every kind, every column kind -----------------------------------

import math as _math  # noqa: E402

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

NAN = float("nan")
INTEGERS = [0, 1, 2, 5, -1, -3, 10**20, -10**20, 10**8, np.int8(3), np.int8(-128), np.int16(-2), np.int32(2**31 - 1),
            np.int32(-2**31), np.int64(4), np.int64(-2**63), np.uint8(7), np.uint16(3), np.uint32(2**32 - 1),
            np.uint64(2**64 - 1), np.uint64(6), True, False, np.True_, np.False_, None, NAN, 2.0, 1.5, "1"]
TEXTS_ARGS = ["", "a", "ab", "é", "Σ", "b\u0301", np.str_("a"), np.str_("é"), None, NAN, 5, "\ud800"]
POOLS = {
    "width": INTEGERS,
    "integer": INTEGERS,
    "fill": ["*", "é", np.str_("x"), np.str_("中"), "", "ab", None, 3, NAN],
    "side": ["left", "right", "both", np.str_("both"), "Left", None, 1],
    "strip": [None, "a", " é", np.str_("ab"), "", 5, NAN],
    "text": TEXTS_ARGS,
    "pattern": ["a", "ab", "é|b", "a.", "[aΣ]+", "(a", "", np.str_("b"), None, NAN, 5],
    "affix": ["a", "", "é", np.str_("a"), ("a", "Σ"), ("a", 5), (), None, NAN, 5],
    "replacement": [None, NAN, "X", np.str_("é"), "", 5],
    "count": [None, -1, 0, 1, 2, np.int64(1), np.uint8(2), True, 10**20, 2.5],
    "repeats": [0, 1, 2, -1, 2.5, np.int32(3), np.uint64(2), True, None, NAN, 10**8],
}
# Each form: its name, where its text stands among the scalar form's arguments, and the kinds of
# the others (None: the argument is left out, so that its default applies).
FORM_ARGS = {
    "len": (0, []), "upper": (0, []), "lower": (0, []), "casefold": (0, []), "swapcase": (0, []),
    "title": (0, []), "proper": (0, []), "trim": (0, []),
    **{name: (0, []) for name in CLASSES},
    "ltrim": (0, ["strip"]), "rtrim": (0, ["strip"]), "zfill": (0, ["width"]), "ljust": (0, ["width", "fill"]),
    "rjust": (0, ["width", "fill"]), "pad": (0, ["width", "side", "fill"]),
    "find": (1, ["text", "integer"]), "search": (1, ["text", "integer"]),
    "find2": (1, ["text", "integer", "integer"]), "search2": (1, ["text", "integer", "integer"]),
    "contains": (0, ["pattern"]), "countt": (0, ["pattern"]), "startswith": (0, ["affix"]),
    "endswith": (0, ["affix"]),
    "left": (0, ["integer"]), "mid": (0, ["integer", "integer"]), "slice": (0, ["integer", "integer", "integer"]),
    "slice_repl": (0, ["integer", "integer", "replacement"]), "rept": (0, ["repeats"]),
    "replace2": (0, ["text", "text", "count"]), "substitute2": (0, ["text", "text"]),
}
CELLS = ["ab", None, "", "Éc😀", "-12", "ΣΑΣ", "a\u0301b", "  x  ", "+7", "中文ab"]


class Column(pd.Series):
    """A caller's own Series subclass, whose answers pandas makes with its _constructor."""

    @property
    def _constructor(self):
        return Column


# pandas' NaN-marked "str" dtype (what it infers under future.infer_string), of either storage
NAN_MARKED = {"str[pyarrow]": pd.StringDtype("pyarrow", na_value=np.nan),
              "str[python]": pd.StringDtype("python", na_value=np.nan)}
# the forms that answer truth values: pandas' accessor answers False for a missing cell of "str"
TRUTH_FORMS = {"contains", "startswith", "endswith", *CLASSES}


def marked(name, kind, cells):
    """The cells `kind` answers where the object kind answers `cells`."""
    if "str[" not in kind or name not in TRUTH_FORMS or isinstance(cells, type):
        return cells
    return [False if c is None else c for c in cells]


def column_kinds(values):
    # three chunks, the middle one sliced, so that every row is read from a chunk offset of its own
    chunked = pa.chunked_array([pa.array(values[:4], pa.large_string()),
                                pa.array(["drop", *values[4:7]], pa.large_string()).slice(1),
                                pa.array(values[7:], pa.large_string())], type=pa.large_string())
    return {
        "object": pd.Series(values, dtype=object),
        "string[python]": pd.Series(values, dtype="string[python]"),
        "string[pyarrow]": pd.Series(values, dtype="string[pyarrow]"),
        "ArrowDtype(string)": pd.Series(values, dtype=pd.ArrowDtype(pa.string())),
        "ArrowDtype(large_string)": pd.Series(values, dtype=pd.ArrowDtype(pa.large_string())),
        "chunked": pd.Series(pd.arrays.ArrowStringArray(chunked)),
        **{kind: pd.Series(values, dtype=dtype) for kind, dtype in NAN_MARKED.items()},
        **{f"subclass({kind})": Column(values, dtype=dtype)
           for kind, dtype in [("object", object), ("string[python]", "string[python]"),
                               ("string[pyarrow]", "string[pyarrow]"), ("str[pyarrow]", NAN_MARKED["str[pyarrow]"])]},
    }


# the kinds that hold host texts, lone surrogates and all
HOST_KINDS = ("object", "string[python]", "str[python]", "subclass(object)", "subclass(string[python])")


def outcome(call):
    """The cells a call answers (missing as None), or the kind of error it raises."""
    try:
        r = call()
    except Exception as e:  # noqa: BLE001 - every error is an answer here; its kind is compared
        return type(e)
    values = r.tolist() if hasattr(r, "tolist") else [r]
    return [None if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and _math.isnan(v)) else v
            for v in values]


def scalar_outcome(f, at, args, values):
    cells = []
    for v in values:
        if v is None:
            cells.append(None)
            continue
        full = list(args)
        full.insert(at, v)
        got = outcome(lambda: f(*full))
        if isinstance(got, type):
            return got  # the first text that meets an error is the column's
        cells.append(got[0])
    return cells


def same(a, b):
    """The same error kind, or the same cells (an object column's counts are floats)."""
    if isinstance(a, type) or isinstance(b, type):
        return a is b
    return len(a) == len(b) and all(x == y and type(x is None) is type(y is None) for x, y in zip(a, b))


# A value every argument kind takes, for telling which arguments of a draw are refused alone.
GOOD = {"width": 4, "integer": 1, "fill": "*", "side": "both", "strip": "a", "text": "a", "pattern": "a",
        "affix": "a", "replacement": "X", "count": 1, "repeats": 2}


def refused_alone(name, args):
    """How many of the arguments the scalar form refuses with the others made good: where two are,
    the host's methods and pandas' accessor check them in other orders."""
    at, kinds = FORM_ARGS[name]
    f = getattr(W, f"vmr_{name}")
    n = 0
    for i in range(len(args)):
        alone = [a if j == i else GOOD[kinds[j]] for j, a in enumerate(args)]
        alone.insert(at, "Éc😀")
        n += isinstance(outcome(lambda: f(*alone)), type)
    return n


def differs_by_declaration(name, args):
    """Where the two forms differ as their declarations say: pandas' accessor refuses truth values
    as widths, which the host's methods take; the column forms take their texts to find and put in
    as exactly str or None, the scalar forms a missing cell's NaN too."""
    at, kinds = FORM_ARGS[name]
    if name in ("zfill", "ljust", "rjust", "pad") and isinstance(args[0], (bool, np.bool_)):
        return True
    return any(k == "text" and isinstance(a, float) and a != a for k, a in zip(kinds, args))


def draws(name, rng, count):
    at, kinds = FORM_ARGS[name]
    for _ in range(count):
        yield [rng.choice(POOLS[k]) for k in kinds]


@pytest.mark.parametrize("name", list(FORM_ARGS))
def test_every_column_kind_answers_as_the_scalar_form_cell_by_cell(name):
    rng = random.Random(f"{name}-20250101")
    at, _ = FORM_ARGS[name]
    scalar, column = getattr(W, f"vmr_{name}"), getattr(W, f"vmr_{name}_fast")
    kinds = column_kinds(CELLS)
    for args in draws(name, rng, 40):
        want = scalar_outcome(scalar, at, args, CELLS)
        got = {}
        for kind, col in kinds.items():
            full = list(args)
            full.insert(at, col)
            got[kind] = outcome(lambda: column("PANDAS", len(CELLS), *full))
        # every column kind gives one answer (or one kind of error); a text with lone surrogates
        # cannot be held by Arrow, so an answer holding one is refused on the Arrow kinds
        surrogates = any(isinstance(a, str) and any("\ud800" <= ch <= "\udfff" for ch in a) for a in args)
        for kind, g in got.items():
            if surrogates and g is UnicodeEncodeError and kind not in HOST_KINDS:
                continue
            assert same(g, marked(name, kind, got["object"])), (name, args, kind, g, got["object"])
        if differs_by_declaration(name, args):
            continue
        if isinstance(want, type) and isinstance(got["object"], type) and refused_alone(name, args) > 1:
            continue
        assert same(got["object"], want), (name, args, got["object"], want)


# One form of each kind of answer, beside pandas' own call of that kind
KIND_OF_ANSWER = {"upper": ("upper", ()), "len": ("len", ()), "find": ("find", ("b",)),
                  "contains": ("isspace", ())}


@pytest.mark.parametrize("name", list(KIND_OF_ANSWER))
@pytest.mark.parametrize("cells", [["aéb😀c", None, "b"], ["aéb😀c", "b"], [None, None], []], ids=repr)
def test_answers_on_nan_marked_texts_and_subclasses_are_of_pandas_own_kind(name, cells):
    column = getattr(W, f"vmr_{name}_fast")
    method, args = KIND_OF_ANSWER[name]
    args = {"find": ("b", None, 1), "contains": (None, "x")}.get(name, (None,))
    for kind, col in column_kinds(cells).items():
        call = [col if a is None else a for a in args]
        got = column("PANDAS", len(cells), *call)
        own = getattr(col.str, method)(*KIND_OF_ANSWER[name][1])
        assert type(got) is type(own), (name, kind)
        if "str[" in kind:
            assert got.dtype == own.dtype, (name, kind, got.dtype, own.dtype)
        assert got.index.equals(col.index)


# TRIM keeps the shape of a single text (a numpy array of it), as test_text_trim shows.
@pytest.mark.parametrize("name", [name for name in FORM_ARGS if name != "trim"])
def test_a_single_text_and_an_empty_column_answer_as_a_column_of_texts_does(name):
    rng = random.Random(f"{name}-single")
    at, _ = FORM_ARGS[name]
    column = getattr(W, f"vmr_{name}_fast")
    for args in draws(name, rng, 15):
        for text in ["Éc😀", None]:
            widened = outcome(lambda: column("PANDAS", 3, *args[:at], text, *args[at:]))
            one = outcome(lambda: column("PANDAS", 3, *args[:at], pd.Series([text] * 3, dtype="string"), *args[at:]))
            assert same(widened, one), (name, args, text)
        for kind, col in column_kinds([None] * 10).items():
            empty = col.iloc[:0]
            for c in [empty, col]:
                got = outcome(lambda: column("PANDAS", len(c), *args[:at], c, *args[at:]))
                # errors of the arguments' own kind come at the call; errors a text meets never
                # come without a text, and every answer is missing
                assert isinstance(got, type) or got == marked(name, kind, [None] * len(c)), (name, args, kind, got)
                if isinstance(got, type):
                    assert got in (TypeError, ValueError, re.error), (name, args, kind, got)


# EXACT and the joins take a column on either side, or several: every pair of column kinds
# answers as the scalar form does row by row.
OTHER_CELLS = ["ab", "x", None, "Éc😀", "", "ΣΑΣ", None, "  x  ", "+7", "b"]


def rows_outcome(f, rows):
    cells = []
    for row in rows:
        got = outcome(lambda: f(*row))
        if isinstance(got, type):
            return got
        cells.append(got[0])
    return cells


@pytest.mark.parametrize("name", ["exact", "textconcat", "concat", "concatenate"])
def test_two_columns_of_every_kind_answer_as_the_scalar_form_row_by_row(name):
    scalar, column = getattr(W, f"vmr_{name}"), getattr(W, f"vmr_{name}_fast")
    left, right = column_kinds(CELLS), column_kinds(OTHER_CELLS)
    shapes = [lambda a, b: (a, b)] + ([] if name == "exact" else [lambda a, b: (a, "-", b), lambda a, b: ("<", a, b)])
    for shape in shapes:
        want = rows_outcome(scalar, [shape(a, b) for a, b in zip(CELLS, OTHER_CELLS)])
        for k1, a in left.items():
            for k2, b in right.items():
                got = outcome(lambda: column("PANDAS", len(CELLS), *shape(a, b)))
                assert same(got, want), (name, k1, k2, got, want)


@pytest.mark.parametrize("text", TEXTS_ARGS)
def test_exact_of_a_column_and_a_text_is_one_answer_on_every_kind(text):
    kinds = column_kinds(CELLS)
    want = rows_outcome(W.vmr_exact, [(c, text) for c in CELLS])  # a value it refuses: at every row
    for kind, col in kinds.items():
        got = outcome(lambda: W.vmr_exact_fast("PANDAS", len(CELLS), col, text))
        assert same(got, want), (kind, text, got, want)


# --- EXACT, the joins and the one-value conversions ------------------------------------------------
# Seeded draws of items of every kind (columns of every kind, Python and numpy numbers, truth
# values, numpy texts, missing values, lone surrogates) against the scalar form row by row, the
# error kind where one raises; a few on Dask columns.

import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402

VALUES = [0, 7, -3, 65, 10**20, -10**20, 2**63, np.int8(-128), np.int16(97), np.int32(2**31 - 1), np.int64(-2**63),
          np.uint8(200), np.uint16(65), np.uint32(2**32 - 1), np.uint64(2**64 - 1), True, False, np.True_, np.False_,
          2.0, 1.5, -0.0, 1e300, np.float32(1.5), np.float64(NAN), NAN, None, pd.NA, pd.NaT,
          "", "a", "ab", "é", "😀", "\ud800", "Éc😀", np.str_("a"), np.str_("é"), np.str_("")]
# an object column of every kind of value, beside the six kinds of text column
MIXED = VALUES[: len(CELLS)]
KINDS = {**column_kinds(CELLS), "mixed": pd.Series(MIXED, dtype=object)}
ARROW_KINDS = ("string[pyarrow]", "ArrowDtype(string)", "ArrowDtype(large_string)", "chunked")


def surrogates(values):
    return any(isinstance(v, str) and any("\ud800" <= c <= "\udfff" for c in v) for v in values)


def cells_of(item, n):
    return item.tolist() if isinstance(item, pd.Series) else [item] * n


def row_by_row(scalar, items, n):
    """The scalar form on every row: its answers (missing as None) or the first error's kind."""
    return rows_outcome(scalar, list(zip(*[cells_of(i, n) for i in items])))


def agrees(got, want, items):
    # an answer holding a lone surrogate cannot be held by Arrow: refused on the Arrow kinds
    if got is UnicodeEncodeError and surrogates(v for i in items for v in cells_of(i, len(CELLS))):
        return True
    return same(got, want)


def draw_items(rng, count):
    out = []
    for _ in range(count):
        if rng.random() < 0.5:
            kind = rng.choice(list(KINDS))
            out.append((kind, KINDS[kind]))
        else:
            v = rng.choice(VALUES)
            out.append((repr(v), v))
    return out


@pytest.mark.parametrize("seed", range(6))
def test_exact_answers_as_its_scalar_form_row_by_row(seed):
    rng = random.Random(f"exact-{seed}")
    for _ in range(60):
        (k1, a), (k2, b) = draw_items(rng, 2)
        n = len(CELLS)
        got = outcome(lambda: W.vmr_exact_fast("PANDAS", n, a, b))
        if not isinstance(a, pd.Series) and not isinstance(b, pd.Series):
            want = outcome(lambda: W.vmr_exact(a, b))
        else:
            want = row_by_row(W.vmr_exact, [a, b], n)
        assert agrees(got, want, [a, b]), (k1, k2, got, want)


def test_exact_of_two_columns_of_every_kind():
    other = column_kinds(OTHER_CELLS)
    for k1, a in KINDS.items():
        for k2, b in {**other, "mixed": KINDS["mixed"]}.items():
            got = outcome(lambda: W.vmr_exact_fast("PANDAS", len(CELLS), a, b))
            assert same(got, row_by_row(W.vmr_exact, [a, b], len(CELLS))), (k1, k2, got)


class Text(str):
    """A caller's own str subclass."""


def test_exact_reads_cells_of_str_subclasses_as_the_texts_they_hold():
    held = pd.Series([np.str_("ab"), Text("Éc😀"), None, np.str_(""), Text("x")], dtype=object)
    plain = pd.Series(["ab", "Éc😀", None, "", "x"], dtype=object)
    for other in ["ab", "x", None, *column_kinds(["ab", "Éc😀", "y", "", None]).values(), held]:
        for pair in [(held, other), (other, held)]:
            got = outcome(lambda: W.vmr_exact_fast("PANDAS", 5, *pair))
            want = outcome(lambda: W.vmr_exact_fast("PANDAS", 5, *[plain if p is held else p for p in pair]))
            assert isinstance(want, list) and same(got, want), (pair, got, want)
    # single values keep the scalar form's declaration
    assert outcome(lambda: W.vmr_exact_fast("PANDAS", 5, held, np.str_("ab"))) is TypeError


@pytest.mark.parametrize("name", ["textjoin2", "textconcat", "concat", "concatenate"])
def test_joins_answer_as_their_scalar_form_row_by_row(name):
    scalar, column = getattr(W, f"vmr_{name}"), getattr(W, f"vmr_{name}_fast")
    rng = random.Random(f"join-{name}")
    n = len(CELLS)
    for _ in range(60):
        drawn = draw_items(rng, rng.randrange(1, 5))
        items = [i for _, i in drawn]
        got = outcome(lambda: column("PANDAS", n, *items))
        if any(isinstance(i, pd.Series) for i in items):
            want = row_by_row(scalar, items, n)
        else:
            want = outcome(lambda: scalar(*items))
        assert agrees(got, want, items), ([k for k, _ in drawn], got, want)
    assert outcome(lambda: column("PANDAS", n)) is IndexError is outcome(lambda: scalar())


def one(r):
    """A single value's answer: a 0-d array's one cell (STR keeps the array shape)."""
    return r.item() if isinstance(r, np.generic) or (isinstance(r, np.ndarray) and r.ndim == 0) else r


# The conversion forms with a column form, on every column kind and on single values
CONVERSIONS = ["str", "text", "char", "unichar", "isblank"]


@pytest.mark.parametrize("name", CONVERSIONS)
def test_conversion_columns_answer_as_their_scalar_form_cell_by_cell(name):
    scalar, column = getattr(W, f"vmr_{name}"), getattr(W, f"vmr_{name}_fast")
    numbers = pd.Series([65, 0, 0x1F600, 0xD800, None, 97.0, np.nan, 126, 10, 1], dtype=object)
    for kind, col in {**KINDS, "numbers": numbers, "floats": numbers.astype(float)}.items():
        got = outcome(lambda: column("PANDAS", len(col), col))
        want = row_by_row(scalar, [col], len(col))
        if name == "text" and kind != "mixed":
            want = row_by_row(scalar, [col.astype(object)], len(col))
        assert agrees(got, want, [col]), (name, kind, got, want)
    for v in VALUES:
        got = outcome(lambda: one(column("PANDAS", 1, v)))
        assert agrees(got, outcome(lambda: scalar(v)), [v]), (name, v, got)


def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and _math.isnan(v))


@pytest.mark.parametrize("v", VALUES, ids=repr)
def test_scalar_conversions_and_type_tests(v):
    assert W.vmr_type(v) == type(v).__name__
    assert W.vmr_istext(v) is isinstance(v, str) and W.vmr_isnontext(v) is not isinstance(v, str)
    assert outcome(lambda: W.vmr_t(v)) == [None if is_missing(v) else v if isinstance(v, str) else ""]
    # CODE takes exactly a text or a missing value (pd.NaT is none: it is no float)
    takes = type(v) is str or (is_missing(v) and v is not pd.NaT)
    for f in [W.vmr_code, W.vmr_unicode]:
        want = TypeError if not takes else [None] if is_missing(v) else [ord(v[0])] if v else ValueError
        assert outcome(lambda: f(v)) == want or outcome(lambda: f(v)) is want, (f, v)


@pytest.mark.filterwarnings("ignore")
def test_on_dask_columns_the_forms_answer_as_on_pandas():
    rng = random.Random("dask")
    with dask.config.set(scheduler="sync"):
        for _ in range(4):
            kind = rng.choice(["object", "string[python]", "string[pyarrow]", "mixed"])
            col = KINDS[kind]
            dcol = dd.from_pandas(col, npartitions=rng.choice([2, 3]))
            v = rng.choice(VALUES)
            calls = [("exact", (col, v), (dcol, v)), ("concat", (v, col, "-"), (v, dcol, "-")),
                     ("textconcat", (col, col), (dcol, dcol)), ("isblank", (col,), (dcol,))]
            for name, on_pandas, on_dask in calls:
                f = getattr(W, f"vmr_{name}_fast")
                want = outcome(lambda: f("PANDAS", len(col), *on_pandas))

                def computed():
                    r = f("DASK", len(col), *on_dask)
                    return r.compute() if hasattr(r, "compute") else r

                assert agrees(outcome(computed), want, [col, v]), (name, kind, v)


DECLARED_CALLS = {"len": lambda c: (c,), "find": lambda c: ("a", c, 1), "countt": lambda c: (c, "a"),
                  "contains": lambda c: (c, "a"), "startswith": lambda c: (c, "a"), "upper": lambda c: (c,)}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", list(DECLARED_CALLS))
@pytest.mark.parametrize("kind", ["object", "str[pyarrow]", "str[python]", "string[pyarrow]"])
def test_on_dask_every_partition_holds_the_type_declared(name, kind):
    # partitions of no missing cell, of some, of only missing ones
    cells = ["ab", "xa", "b", None, "a", None, None, None]
    col = pd.Series(cells, dtype=NAN_MARKED.get(kind, kind))
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = dd.from_pandas(col, npartitions=1).repartition(divisions=[0, 3, 5, 7])
    f = getattr(W, f"vmr_{name}_fast")
    got = f("DASK", len(cells), *DECLARED_CALLS[name](lazy))
    parts = dask.compute(*got.to_delayed(), scheduler="sync")
    assert [str(p.dtype) for p in parts] == [str(got.dtype)] * 3, (name, kind, got.dtype)
    want = f("PANDAS", len(cells), *DECLARED_CALLS[name](col))
    assert same(outcome(lambda: pd.concat(parts)), outcome(lambda: want)), (name, kind)
