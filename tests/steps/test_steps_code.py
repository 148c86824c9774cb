"""Custom-code inspection and naming helpers on real code texts."""
import io
import random
import tokenize

import pytest

from velmoracore.steps import Step

remove = Step.remove_code_comments
name_in = Step.get_method_name_in_code


@pytest.mark.parametrize("code, expected", [
    ("", ""),
    ("# only\n    # indented only\n", ""),
    ("x = 1  # one", "x = 1  \n"),
    ("    y = 2", "y = 2\n"),
    ("a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n"),
    ("a = 1\n\nb = 2", "a = 1\n\nb = 2\n"),
    ("a = 1\n   \nb = 2", "a = 1\n\nb = 2\n"),
    # every line boundary the host's splitlines knows ends a line
    ("a = 1\rb = 2\x0bc = 3\x0cd = 4\x1ce = 5\x85f = 6\u2028g = 7\u2029h = 8",
     "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\nh = 8\n"),
    ("x = 1\u2028# gone\u2029y = 2 # cut", "x = 1\ny = 2 \n"),
    # a "#" inside a quoted text is no comment mark
    ('url = "http://host/#anchor"  # link', 'url = "http://host/#anchor"  \n'),
    ("s = '#' + \"#\"", "s = '#' + \"#\"\n"),
    ("f = f'{x:#x}' # hex", "f = f'{x:#x}' \n"),
    ("b = rb'\\'#' # raw", "b = rb'\\'#' \n"),
    ('doc = """\n# inside a block\n"""  # after', 'doc = """\n# inside a block\n"""  \n'),
    ('    text = """first\n        # kept\n    """', 'text = """first\n# kept\n"""\n'),
    # texts the tokenizer cannot finish: an open triple quote keeps the rest as text
    ('x = 1 # c\ns = """open # not a comment', 'x = 1 \ns = """open # not a comment\n'),
    ("call(a, # c\n", "call(a, \n"),
    ("it's # comment", "it's \n"),
    ("x = 1 # it's\ny = '#'", "x = 1 \ny = '#'\n"),
    # an unmatched quote opens no text: the reading goes on right after it, on every interpreter
    ('x = "a # b', 'x = "a \n'),
    ("don't # a\nwon't # b", "don't \nwon't \n"),
    ("x = 'a' 'b # c", "x = 'a' 'b \n"),
    ("\\ 'a' # c", "\\ 'a' \n"),
    ("x = 'a\\\\\ny' # c", "x = 'a\\\\\ny' \n"),
    # a text continued by a backslash: closed on a later line, or broken there with that line whole
    ("s = 'abc\\\ndef' # x\ny = 1 # z", "s = 'abc\\\ndef' \ny = 1 \n"),
    ("s = 'abc\\\ndef # x\ny = 1 # z", "s = 'abc\\\ndef # x\ny = 1 \n"),
    ("s = 'a\\' # c'", "s = 'a\\' # c'\n"),
    # in a triple-quoted text a backslash escapes no line break
    ("x = '''a\\\n''' # c", "x = '''a\\\n''' \n"),
])
def test_remove_code_comments(code, expected):
    assert remove(code) == expected


def tokenizer_reads_past_unmatched_quotes():
    try:
        list(tokenize.generate_tokens(io.StringIO("it's").readline))
    except tokenize.TokenError:
        return False
    return True


def removed_by_the_tokenizer(code):
    """The comments the host's tokenizer finds, cut as the helper cuts them."""
    lines = [line.lstrip() for line in code.splitlines()]
    cuts = [-1] * len(lines)
    try:
        for token in tokenize.generate_tokens(io.StringIO("\n".join(lines)).readline):
            row, column = token.start[0] - 1, token.start[1]
            if token.type == tokenize.COMMENT and 0 <= row < len(lines) and cuts[row] < 0:
                cuts[row] = column
    except tokenize.TokenError:
        pass  # an open text or bracket at the end: the comments found before it stand
    return "".join(line[:cut] + "\n" if cut > 0 else line + "\n" for line, cut in zip(lines, cuts) if cut != 0)


@pytest.mark.skipif(not tokenizer_reads_past_unmatched_quotes(),
                    reason="this interpreter's tokenizer stops at an unmatched quote")
def test_remove_code_comments_reads_as_the_tokenizer_that_reads_past_unmatched_quotes():
    rng = random.Random(7)
    pieces = ["'", '"', "#", "\\", " ", "\n", "a", "'''", '"""', "(", ")", "\t", "\r"]
    for _ in range(3000):
        code = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 14)))
        if "#" in code:
            assert remove(code) == removed_by_the_tokenizer(code), code


def test_remove_code_comments_refuses_non_text():
    with pytest.raises(AttributeError):
        remove(None)
    with pytest.raises(TypeError, match="Argument 'code' has incorrect type"):
        remove(b"x = 1")


DECORATED = '''
import pandas as pd

@pd.api.extensions.register_dataframe_accessor("tidy")  # not a function of ours
class Tidy:
    def __init__(self, df):
        self.df = df

@staticmethod
def clean(df):
    """Drops empty rows. # not a comment"""
    def inner(x):  # nested
        return x
    return df.dropna()
'''


@pytest.mark.parametrize("code, expected", [
    ("def main(df):\n    return df", "main"),
    ("", ""),
    ("# def main(df):\n", ""),
    ("x = 1\n", ""),
    ("def main\n", ""),
    ("def _prep(df):\n    return df\ndef main(df):\n    return df", "_prep"),
    ("def   spaced  (x):\n    pass", "spaced"),
    ("async def fetch(x):\n    pass", "fetch"),
    ("def\tmain(df):\n    pass", ""),
    ("# def hidden(df):\ndef shown(df):\n    pass", "shown"),
    ("def f(x):\n    return x\ndef main(df):\n    return df", "main"),
    (DECORATED, "__init__"),
    ("    @decorator\n    def work(df):  # indented\n        def helper(): pass\n        return df", "work"),
    ("def transform(\n    df,\n):\n    return df", "transform"),
    ("def two\nlines(df): pass", ""),
    ("def héllo(df): pass\ndef plain(df): pass", "plain"),
    ("x = 1\u2028def main(df): return df", "main"),
])
def test_get_method_name_in_code(code, expected):
    assert name_in(code) == expected


@pytest.mark.parametrize("code", ["def _(df): pass", "def 2fast(df): pass", "def é(df): pass"])
def test_no_accepted_candidate_gives_the_empty_text(code):
    # A rejected name is never handed out as the function to run.
    assert name_in(code) == ""


@pytest.mark.parametrize("code, expected", [
    ("def f(df):\n    return df", "f"),
    ("def F(df): return df", "F"),
    ("def _(df): pass\ndef g(df): return df", "g"),
    ("def é(df): pass\ndef x(df): return df\ndef _(df): pass", "x"),
    ("def f(df): pass\ndef g(df): return df", "g"),
])
def test_one_letter_main_function(code, expected):
    # Taken when the code has no name the name check accepts, which keeps its two-character rule.
    assert name_in(code) == expected and not Step.is_valid_method_name(expected)


@pytest.mark.parametrize("code, expected", [
    ("def _prep(df):\n    return df\ndef main(df):\n    return df", "main"),
    ("def _prep(df):\n    return df", ""),
    (DECORATED, "clean"),
])
def test_leading_underscore_excluded(code, expected):
    assert name_in(code, False) == expected
    assert name_in(code=code, can_start_with_underscore=0) == expected


def test_pass_limit():
    assert name_in("def f(x):\n" * 999 + "def main(df):\n") == "main"
    for code in ("def f(x):\n" * 1000 + "def main(df):\n", "def f(x):\n" * 1000):
        with pytest.raises(SystemError, match="^Could not exit loop\\.\\.$"):
            name_in(code)


@pytest.mark.parametrize("name, expected", [
    ("main", True), ("_x", True), ("udf_sum2", True), ("__dunder__", True), ("class", True),
    ("f", False), ("_", False), ("2fast", False), ("my-func", False), ("my func", False), ("func ", False),
    ("héllo", False), ("", False), (None, False), ("main\n", False),
])
def test_is_valid_method_name(name, expected):
    assert Step.is_valid_method_name(name) is expected


@pytest.mark.parametrize("data_type, expected", [
    ("Text", "String"), ("Decimal", "Double"), ("Date Time", "DateTime"), ("Integer", "Integer"),
    ("Boolean", "Boolean"), ("DateTime", "DateTime"), ("text", "text"), ("Date  Time", "Date  Time"), (None, None),
])
def test_get_developer_friendly_type(data_type, expected):
    assert Step.get_developer_friendly_type(data_type) == expected


def test_get_developer_friendly_type_refuses_non_text():
    with pytest.raises(TypeError):
        Step.get_developer_friendly_type(3)


@pytest.mark.parametrize("col_name, expected", [
    ("Unnamed: 0", "_c0"), ("Unnamed: 12", "_c12"), ("Unnamed: ", "_c"),
    ("Unnamed: 0 and Unnamed: 1", "_c0 and _c1"),
])
def test_rename_col_for_spark(col_name, expected):
    assert Step.rename_col_for_spark(col_name) == expected


@pytest.mark.parametrize("col_name", ["Price", "unnamed: 0", "Unnamed:0", "Col Unnamed: 1"])
def test_rename_col_for_spark_keeps_other_names(col_name):
    assert Step.rename_col_for_spark(col_name) is col_name


def test_rename_col_for_spark_needs_startswith():
    with pytest.raises(AttributeError):
        Step.rename_col_for_spark(0)
