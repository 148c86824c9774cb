"""The custom code step gives pandas' answer on Dask too: the user's function runs as plain Python
runs it (its own helper functions included), the sorts of Dask's own in it order the rows as
pandas' do, and the rows of the result are numbered 0..n-1 across the partitions."""
import textwrap

import dask
import dask.dataframe as dd
import pytest

from dask_partitions import partition_differences
from wrangle_support import WrangleC, pd, step, to_pandas

FRAME = pd.DataFrame({"a": [3, 1, 2, 5, 4, 0, 7, 6], "t": ["x", None, "b", "a", None, "q", "c", "b2"],
                      "v": [0.5, 1.5, 2.5, None, 4.5, 5.5, 6.5, 7.5]}, index=range(10, 18))


def code(text):
    return step("RUN_CODE", CODE_BLOCK=text, CODE_BLOCK_IS_ENCODED=False)


def on_dask(parts):
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(FRAME, npartitions=parts)


# A main function whose own helpers are defined inside it: the helper is no main function.
HELPERS = {
    "one-letter helper": "def f(df):\n    def h(x): return x.sort_values('a')\n    return h(df)\n",
    "named helper": "def f(df):\n    def helper(x):\n        return x.assign(b=x['a'] * 2)\n    return helper(df)\n",
    "helper of an underscore name": "def f(df):\n    def _twice(x):\n        return x * 2\n    df['b'] = _twice(df['a'])\n"
                                    "    return df\n",
    "indented block": "    def f(df):\n        def h(x):\n            return x[x['a'] > 2]\n        return h(df)\n",
}


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("name", HELPERS)
def test_helpers_defined_inside_the_main_function_run(name, engine):
    namespace = {}
    exec(textwrap.dedent(HELPERS[name]), namespace)
    expected = namespace["f"](FRAME.copy()).reset_index(drop=True)
    frame = FRAME.copy() if engine == "pandas" else on_dask(2)
    got = to_pandas(WrangleC().run_step(frame, code(HELPERS[name])))
    pd.testing.assert_frame_equal(got, expected)


# The user's own calls of Dask's sort order the rows as pandas' do, and what the function gives back
# is numbered 0..n-1 in row order, as pandas numbers it, on several partitions.
RETURNED = {
    "a text key with missing cells": "df.sort_values('t')",
    "a text key with missing cells, descending": "df.sort_values('t', ascending=False)",
    "two keys, the text one first": "df.sort_values(['t', 'a'], ascending=[False, True])",
    "a number key with missing cells": "df.sort_values('v')",
    "a sort then a filter": "df.sort_values('t')[lambda d: d['a'] > 1]",
    "the user's own reset": "df.reset_index(drop=True)",
    "rows filtered out": "df[df['a'] % 2 == 1]",
    "the frame as it is": "df",
}


@pytest.mark.parametrize("parts", [2, 3])
@pytest.mark.parametrize("name", RETURNED)
def test_what_the_users_code_returns_is_pandas_answer(name, parts):
    s = code(f"def f(df):\n    return {RETURNED[name]}\n")
    expected = WrangleC().run_step(FRAME.copy(), s)
    got = to_pandas(WrangleC().run_step(on_dask(parts), s))
    pd.testing.assert_frame_equal(got, expected)


# After a step whose partitions read a reduction of the frame (an average fill), the user's rename
# or selection of columns computes: Dask's fusing of the optimized frame lost the reduction's task.
AFTER_A_REDUCTION = {"a rename": "df.rename(columns={'t': 'z'})", "a selection": "df[['t', 'v']]"}


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("name", AFTER_A_REDUCTION)
def test_the_users_code_after_a_step_reading_a_reduction_computes(name, parts):
    steps = [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["v"]),
             code(f"def f(df):\n    return {AFTER_A_REDUCTION[name]}\n")]
    expected, got = FRAME.copy(), on_dask(parts)
    for s in steps:
        expected, got = WrangleC().run_step(expected, s), WrangleC().run_step(got, s)
    pd.testing.assert_frame_equal(to_pandas(got), expected)


# Each custom code step numbers the rows from those of the partitions before, and CREATE_INDICES
# gives positions so: after many such steps, each reading the frame twice (as a step assigning a
# column does), the frame's partitions are planned at once (as the steps' own looks at them and
# dask's to_delayed plan them) and hold pandas' answer.
NUMBERINGS = {
    "custom code steps": [code("def f(df):\n    df['b'] = df['a'] * 2\n    return df\n")] * 10,
    "positions": [step("RUN_FORMULA", NEW_COLUMN_NAME="p", FORMULA_EXPRESSION="CREATE_INDICES() + 1")] * 8,
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", NUMBERINGS)
def test_a_job_of_many_numberings_gives_pandas_answer(name):
    data = pd.DataFrame({"a": range(100)})
    expected, frame = data.copy(), dd.from_pandas(data, npartitions=4)
    for s in NUMBERINGS[name]:
        expected = WrangleC().run_step(expected, s)
        frame = WrangleC().run_step(frame, s)
    assert partition_differences(frame) == []
    pd.testing.assert_frame_equal(to_pandas(frame), expected)
