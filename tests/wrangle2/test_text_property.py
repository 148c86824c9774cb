"""Seeded random texts (non-BMP code points, combining marks, lone surrogates, Greek sigma and
the usual white space) against the host's own str operations, in both forms."""
import random
import re
import unicodedata

import pandas as pd
import pytest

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
CLASSES = ["isalnum", "isalpha", "isdigit", "isspace", "islower", "isupper", "istitle", "isnumeric", "isdecimal"]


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


@pytest.mark.parametrize("dtype", [object, "string"])
@pytest.mark.parametrize("name", ["upper", "lower", "title", "swapcase", "casefold", "len", "isalpha", "istitle"])
def test_column_forms_on_random_texts_match_pandas(dtype, name):
    col = pd.Series(TEXTS + [None], dtype=dtype, index=range(100, 100 + len(TEXTS) + 1))
    pd.testing.assert_series_equal(getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col), getattr(col.str, name)())
