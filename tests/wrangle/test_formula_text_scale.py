"""Every pass over a formula or filter text grows linearly with the text (time of 8n against n in
one run), for the texts that used to cost quadratic time: long runs of one character, many
rewritten forms, many distinct columns."""
import itertools

import pytest

from velmoracore.bedrock import VMREng
from velmoracore.wrangle import WrangleC

from scaling import assert_linear

P = VMREng.PANDAS


def fresh_formula(text, calls=itertools.count()):
    """A formula met for the first time (what passed once is remembered), refused for its length or not."""
    try:
        WrangleC._convert_to_pandas_function(P, -1, f"{text}{next(calls)}")
    except RuntimeError as e:
        assert "longer than" in str(e)


def distinct_columns(n):
    return "+".join(f"col[c{i}]" for i in range(n // 10))


PASSES = {
    "screen, spaces": (WrangleC._validate_eval, lambda n: " " * n),
    "screen, quotes": (WrangleC._validate_eval, lambda n: "'" * n),
    "screen, line breaks": (WrangleC._validate_eval, lambda n: "\n" * n),
    "screen, plus signs": (WrangleC._validate_eval, lambda n: "+" * n),
    "rewriting, spaces": (fresh_formula, lambda n: " " * n),
    "rewriting, line breaks": (fresh_formula, lambda n: "\n" * n),
    "filter, line breaks": (lambda t: WrangleC._convert_filter_to_query(t, P), lambda n: "\n" * n),
    "filter, BLANK tests": (lambda t: WrangleC._convert_filter_to_query(t, P), lambda n: "a == BLANK or " * (n // 14)),
    "filter, text tests": (lambda t: WrangleC._convert_filter_to_query(t, P), lambda n: "a.endswith(1) | " * (n // 16)),
    "spark rewriting, distinct columns": (WrangleC._get_spark_eval, distinct_columns),
    "spark arguments, distinct columns": (WrangleC._get_formula_col_args, distinct_columns),
}


@pytest.mark.alone  # two times measured against each other
@pytest.mark.parametrize("name", PASSES)
def test_text_passes_are_linear(name):
    run, make = PASSES[name]
    assert_linear(run, make, 25_000)

