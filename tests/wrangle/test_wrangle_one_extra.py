"""A machine with one engine's extra alone: the steps of that engine run without the other engine's
packages."""
import os
import sys
import textwrap

import pytest

# Put first on a child's import path, this makes the packages named in VMR_REFUSED unimportable, as
# on a machine where they were never installed.
REFUSING_FINDER = '''
import os
import sys

_REFUSED = tuple(os.environ.get("VMR_REFUSED", "").split(","))


class _Refused:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in _REFUSED:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, _Refused())
'''

# The recorded steps of a small job, every one of them checked against plain pandas' answer.
JOB = '''
import sys

import pandas as pd

import velmoracore
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

engine = sys.argv[1]
orders = pd.DataFrame({"city": ["Oslo", "Rome", None, "Oslo", "Lima", "Rome"] * 50,
                       "qty": [3, 1, 2, None, 5, 4] * 50,
                       "price": [2.5, 4.0, 1.5, 3.0, None, 2.0] * 50,
                       "day": ["2024-01-05", "2024-02-10", "x", "2024-03-01", "2024-04-30", None] * 50})
stores = pd.DataFrame({"city": ["Oslo", "Rome", "Lima"], "region": ["North", "South", "West"]})


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


steps = [
    step("RENAME_COLUMN", FROM_COLUMN_NAME="price", TO_COLUMN_NAME="unit_price"),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="day", COLUMN_TYPE="Date Time"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["qty"], HANDLE_MISSING_CUSTOM_VALUE="1"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["unit_price"]),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["city"]),
    step("UPDATE_VALUES", COLUMN_NAME="city", OLD_VALUE="Lima", NEW_VALUE="Cusco"),
    step("RUN_FILTER", FILTER_EXPRESSION="col[qty] > 1"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="amount", FORMULA_EXPRESSION="ROUND(col[qty] * col[unit_price], 2)"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="size", FORMULA_EXPRESSION="IF(col[qty] >= 3, 'bulk', 'single')"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="label", FORMULA_EXPRESSION="PROPER(LEFT(col[city], 3))"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="month", FORMULA_EXPRESSION="MONTH(col[day])"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="big", FORMULA_EXPRESSION="MAX(col[qty], 4)"),
    step("JOIN", CONN_CONF=InMemoryConnConf(df=stores), LEFT_KEY_COLUMN_NAME="city", RIGHT_KEY_COLUMN_NAME="city",
         JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_right", JOIN_SUMMARY_COLUMN=False),
    step("SPLIT_COLUMN", COLUMN_NAME="label", SPLIT_USING="o"),
    step("CATEGORICAL_MAP", COLUMN_NAME="size", COLUMN_SUFFIX="code"),
    step("ONE_HOT", COLUMN_NAME="size", COLUMN_PREFIX="is"),
    step("SORT", COLUMN_LIST=["amount", "city"], ASCENDING_LIST=[False, True]),
    step("DELETE_COLUMNS", COLUMN_LIST=["label"]),
    step("GROUP_BY", COLUMN_LIST=["city", "size"], GROUP_BY_AGG_DICT={"amount": ["sum", "count"], "big": ["max"]}),
]

if engine == "dask":
    import dask.dataframe as dd

    frame = dd.from_pandas(orders, npartitions=3)
    as_pandas = lambda f: f.compute()
else:
    from pyspark.sql import SparkSession
    import pyspark.pandas as ps

    SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false").getOrCreate()
    frame = ps.from_pandas(orders)
    as_pandas = lambda f: f.to_pandas()

expected = orders.copy()
for number, one in enumerate(steps, 1):
    expected = WrangleC().run_step(expected, one)
    frame = WrangleC().run_step(frame, one)
    got = as_pandas(frame)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True), check_dtype=False,
                                  obj=f"step {number} ({one.get_friendly_name()})")
    print(number, dict(got.dtypes.astype(str)))
print("every step as pandas:", len(expected), "rows")
'''


def run_without(tmp_path, refused, code, *args, timeout=400):
    import subprocess

    (tmp_path / "finder").mkdir(exist_ok=True)
    (tmp_path / "finder" / "sitecustomize.py").write_text(REFUSING_FINDER)
    (tmp_path / "job.py").write_text(textwrap.dedent(code))
    env = dict(os.environ, VMR_REFUSED=refused,
               PYTHONPATH=os.pathsep.join([str(tmp_path / "finder"), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, str(tmp_path / "job.py"), *args], cwd=tmp_path, capture_output=True,
                          text=True, env=env, timeout=timeout)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("engine, refused", [("spark", "dask,distributed"), ("dask", "pyspark"), ("dask", "pyspark,distributed")])
def test_an_engine_s_steps_run_without_the_other_engine_installed(tmp_path, engine, refused):
    done = run_without(tmp_path, refused, JOB, engine)
    assert done.returncode == 0, done.stderr[-4000:]
    assert "every step as pandas:" in done.stdout
    # The same column types as with every engine installed.
    (tmp_path / "every").mkdir()
    assert run_without(tmp_path / "every", "", JOB, engine).stdout == done.stdout



def test_a_package_of_an_extra_that_cannot_be_imported_is_named_with_the_extra_to_install(tmp_path):
    # Dask present but one of its modules the step reads not importable (as in a partial install):
    # the error names the module and the extra that brings it.
    done = run_without(tmp_path, "", '''
        import sys

        import dask.dataframe as dd
        import pandas as pd
        import pyarrow as pa

        import velmoracore.wrangle
        from velmoracore.steps import Step, StepParam, StepType
        from velmoracore.wrangle import WrangleC

        numbers = pd.array([1, 2, 3] * 10, dtype=pd.ArrowDtype(pa.int64()))
        frame = dd.from_pandas(pd.DataFrame({"q": numbers}), npartitions=3)
        sys.modules["dask.dataframe.utils"] = None
        velmoracore.wrangle.__reset_import_cache__()
        step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: "IF(col[q] > 2, 1, 0)"})
        try:
            WrangleC().run_step(frame, step)
        except ModuleNotFoundError as e:
            print(e, "|", e.name, "|", type(e.__cause__).__name__)
        ''')
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("No module named 'dask.dataframe.utils': this engine's extra is not installed "
                                   "(pip install \"velmoracore[dask]\") | dask.dataframe.utils | ModuleNotFoundError")
