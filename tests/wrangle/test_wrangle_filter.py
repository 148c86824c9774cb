"""Filter expressions: the rewriting into query text and the allow-list the query must pass."""
import pytest

from velmoracore.bedrock import VMREng
from wrangle_support import *  # noqa: F403

FRAME = pd.DataFrame({"Unit Price": [1, 7, 9], "City": ["New York", "Boston", None], "A": [1, 2, 3]})


@pytest.mark.parametrize("expression, engine, query", [
    ("col[Unit Price] > 5 and col[City].startswith('New')", VMREng.PANDAS,
     "`Unit Price` > 5 and `City`.str.startswith(na=False, pat='New')"),
    ("col[Price] > 100", VMREng.RAPIDS, "Price > 100"),
    ("col[Name] ==  BLANK", VMREng.PANDAS, "`Name` .isnull()"),
    ("col[Name] != BLANK", VMREng.SPARK, "`Name` .notnull()"),
    ("\n  col[A] >\n1", VMREng.DASK, "`A` >  1"),
    ("col[City] == 'col[x] == BLANK .contains('", VMREng.PANDAS, "`City` == 'col[x] == BLANK .contains('"),
    ("col[O'Hare] == \"it's\"", VMREng.PANDAS, "`O'Hare` == \"it's\""),
    ("col[City] == '''a' col[A] == BLANK 'b'''", VMREng.PANDAS, "`City` == '''a' col[A] == BLANK 'b'''"),
])
def test_conversion(expression, engine, query):
    assert WrangleC._convert_filter_to_query(expression, engine) == query


def test_unclosed_column_reference():
    with pytest.raises(AttributeError, match=r"^Formula does not have closing \] for col\[$"):
        WrangleC._convert_filter_to_query("col[A] > 1 and col[B", VMREng.PANDAS)


@pytest.mark.parametrize("expression, rows", [
    ("col[Unit Price] > 5 and col[City].startswith('New')", []),
    ("col[Unit Price] > 5", [1, 2]),
    ("col[City] == BLANK", [2]),
    ("col[City].contains('o')", [0, 1]),
    ("col[A] in [1, 3] or not (col[A] < 3)", [0, 2]),
    ("(col[A] >= 2) & ~(col[City] == 'Boston')", [2]),
    ("col[City] == 'col[A]'", []),
])
def test_allowed_filters_run(expression, rows):
    out = WrangleC().run_step(FRAME, step("RUN_FILTER", FILTER_EXPRESSION=expression))
    assert out.index.tolist() == rows


ESCAPES = [
    ("@df.head(1).shape[0] > 0", "'@' references"),
    ("col[A] > @df.shape[0]", "'@' references"),
    ("`A`.__class__ == 1", "attribute access '.__class__'"),
    ("`A`\t.\t__class__\t.\t__mro__ == 1", "attribute access"),
    ("__builtins__ == 1", "name '__builtins__'"),
    ("`A`.to_csv('/tmp/x') == 1", "call of 'to_csv'"),
    ("`A`.str.startswith(na=False, pat=open('/etc/passwd').read())", "must be a literal"),
    ("print(1)", "calls are not allowed"),
    ("(lambda: 1)() == 1", "calls are not allowed"),
    ("lambda: 1", "Lambda is not allowed"),
    ("[x for x in `A`] == 1", "ListComp is not allowed"),
    ("`A`[0] == 1", "subscripts"),
    ("`A` > 1\r and __import__('os')", "carriage returns"),
    ("'a' * 10**9 == `A`", "operator Mult"),
    ("`A` in [len('x')]", "list of literals"),
    ("os == 1", "name 'os'"),
    ("`A` == (x := 1)", "NamedExpr is not allowed"),
]


@pytest.mark.parametrize("query, reason", ESCAPES)
def test_escape_attempts_are_refused(query, reason):
    with pytest.raises(ValueError, match="Filter expression refused: .*" + pytest.importorskip("re").escape(reason)):
        WrangleC._check_filter_query(query, FRAME.columns)


@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_refused_filter_leaves_frame(engine):
    frame = make_frame(engine, FRAME)
    with pytest.raises(ValueError, match="refused"):
        WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[A].to_csv('/tmp/x') == 1"))
    assert to_pandas(frame).shape == (3, 3)


@pytest.mark.parametrize("expression", ["col[A] > 1\r\n", " col[A] > 1\x0c", "\u00a0col[A] > 1\u00a0",
                                        "\tcol[A] > 1\u2028", "\n col[A] >\n1 \n"])
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_whitespace_around_a_filter_means_nothing(expression, engine):
    assert WrangleC._convert_filter_to_query(expression, VMREng.PANDAS) == \
        WrangleC._convert_filter_to_query(expression.strip(), VMREng.PANDAS)
    out = to_pandas(WrangleC().run_step(make_frame(engine, FRAME), step("RUN_FILTER", FILTER_EXPRESSION=expression)))
    assert out.index.tolist() == [1, 2]


def test_a_replaced_rewriting_must_answer_with_a_text(python_run):
    # In a child: before the answer was checked, a huge integer crashed the interpreter.
    done = python_run("""
        import pandas as pd
        from velmoracore.steps import Step, StepParam, StepType
        from velmoracore.wrangle import WrangleC

        class Text(str):
            pass

        frame = pd.DataFrame({"A": [1, 2, 3]})
        step = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[A] > 1"})
        for answer in (1 << 2000, 3.5, None, b"`A` > 1", Text("`A` > 1")):
            WrangleC._convert_filter_to_query = staticmethod(lambda expression, engine, answer=answer: answer)
            try:
                print(WrangleC().run_step(frame, step).index.tolist())
            except TypeError as e:
                print(e)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "_convert_filter_to_query returned non-str (type int)",
        "_convert_filter_to_query returned non-str (type float)",
        "_convert_filter_to_query returned non-str (type NoneType)",
        "_convert_filter_to_query returned non-str (type bytes)",
        "[1, 2]",
    ]


def test_the_query_screen_takes_no_none():
    with pytest.raises(TypeError, match=r"^Argument 'query' has incorrect type \(expected str, got NoneType\)$"):
        WrangleC._check_filter_query(None, FRAME.columns)
