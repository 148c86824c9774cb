"""Every local step kind replayed on pandas, Dask (two partitions) and pandas on Spark: the engines agree."""
import numpy as np
import pytest

from wrangle_support import *  # noqa: F403
from wrangle_support import BASE, CASES, normalised

pytestmark = pytest.mark.usefixtures("plain_text")


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_engines_agree_with_pandas(name, engine, request, capsys):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    expected = normalised(WrangleC().run_step(BASE.copy(), CASES[name]), name)
    got = normalised(WrangleC().run_step(make_frame(engine, BASE, spark), CASES[name]), name)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False, check_categorical=False)


def test_pandas_results_are_the_expected_ones(capsys):
    run_one = lambda name: WrangleC().run_step(BASE.copy(), CASES[name])  # noqa: E731
    assert run_one("filter")["id"].tolist() == [1]
    assert run_one("filter_blank_in")["id"].tolist() == [1, 2, 3]
    assert run_one("to_boolean")["F"].tolist()[:3] == [True, False, True]
    assert run_one("categorical_map")["City_code"].tolist()[:3] == [3.0, 2.0, pytest.approx(np.nan, nan_ok=True)]
    assert run_one("split_all").columns.tolist()[-4:] == ["T_1", "T_2", "T_3", "T_4"]
    assert run_one("split_limited")["T_3"].tolist()[3] == "i j"
    assert run_one("sort")["id"].tolist() == [5, 1, 3, 2, 6, 4]
    assert run_one("group_by").to_dict("list") == {"City": ["Austin", "Boston", "New York", "Newark"],
                                                   "N_sum": [5, 8, 1, 4], "N_max": [5, 6, 1, 4]}


def test_step_list_replays_on_spark_two_local_workers(spark_pandas, capsys):
    steps = [CASES[n] for n in ("update", "to_boolean", "one_hot", "filter_blank_in", "sort")]
    expected = run(WrangleC(), BASE.copy(), *steps)
    got = run(WrangleC(), make_frame("spark", BASE, spark_pandas), *steps)
    pd.testing.assert_frame_equal(normalised(got, ""), normalised(expected, ""), check_dtype=False)
