"""A value a step does not know (an aggregation of a group by, a column type, a missing-value
technique, a join technique) is refused at the step with the kind of error it always had, on every
engine, with a message that lists the values it takes."""
import pytest

from wrangle_support import *  # noqa: F403
from velmoracore.msgbase import InMemoryConnConf

FRAME = pd.DataFrame({"city": ["Oslo", "Rome", "Oslo"], "qty": [3.0, 1.0, None]})

CASES = {
    "aggregation": (step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"qty": ["sum", "average"]}),
                    "Unknown aggregation 'average' of column 'qty' (the aggregations that summarise each group are: "
                    "count, size, sum, mean, median, min, max, std, var, sem, prod, first, last, nunique, skew, any, "
                    "all, idxmin, idxmax)"),
    "column type": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="qty", COLUMN_TYPE="datetime"),
                    "Unknown data type datetime (the types are: Text or String, Integer, Decimal or Double, Date Time "
                    "or DateTime, Boolean)"),
    "missing-value technique": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="mean", COLUMN_LIST=["qty"]),
                                "Unknown technique mean (the techniques are: delete, custom, minimum, average, maximum, "
                                "polynomial)"),
    # pandas refuses it as ValueError, naming none ("do not recognize join method full"); on a
    # self-join with repeated keys it failed inside its merge.
    "join technique": (step("JOIN", CONN_CONF=InMemoryConnConf(pd.concat([FRAME, FRAME])), LEFT_KEY_COLUMN_NAME="city",
                            RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE="full", JOIN_SUFFIX_FOR_OVERLAP="_r",
                            JOIN_SUMMARY_COLUMN=False),
                       "Unknown join technique full (the techniques are: left, right, outer, inner, cross)"),
}
ERROR_KINDS = {"join technique": ValueError}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", CASES)
def test_an_unknown_value_is_refused_with_the_values_the_step_takes(engine, name, request):
    s, said = CASES[name]
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, FRAME, spark)
    with pytest.raises(ERROR_KINDS.get(name, AttributeError)) as raised:
        WrangleC().run_step(frame, s)
    assert str(raised.value) == said
    pd.testing.assert_frame_equal(to_pandas(frame).reset_index(drop=True), FRAME, check_dtype=False)  # unchanged


def test_the_listed_aggregations_are_those_pandas_groups_make():
    listed = CASES["aggregation"][1].split("are: ", 1)[1].rstrip(")").split(", ")
    got = WrangleC().run_step(FRAME.copy(), step("GROUP_BY", COLUMN_LIST=["city"],
                                                  GROUP_BY_AGG_DICT={"qty": listed}))
    assert list(got.columns) == ["city"] + [f"qty_{agg}" for agg in listed] and len(got) == 2
