"""Importing the package points Spark's Python workers at this interpreter unless the caller chose one,
so formulas on pandas-on-Spark frames run without PYSPARK_PYTHON (the machine's python3 has no pandas)."""
import os
import sys
import textwrap

import pytest

FORMULA_ON_SPARK = """
    import velmoracore
    from pyspark.sql import SparkSession
    session = SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false").getOrCreate()
    session.sparkContext.setLogLevel("OFF")
    import pandas as pd
    import pyspark.pandas as ps
    from velmoracore.steps import Step, StepParam, StepType
    from velmoracore.wrangle import WrangleC
    step = Step(step_type=StepType.RUN_FORMULA, step_params={
        StepParam.NEW_COLUMN_NAME: "u", StepParam.FORMULA_EXPRESSION: "UPPER(col[t])"})
    got = WrangleC().run_step(ps.from_pandas(pd.DataFrame({"t": ["a", "b"]})), step).to_pandas()
    print("RESULT", list(got["u"]), flush=True)
    session.sparkContext._gateway.proc.kill()
    os._exit(0)
"""


@pytest.mark.parametrize("chosen", [None, "/bin/elsewhere/python3"])
def test_pyspark_python_defaults_to_this_interpreter(python_run, chosen):
    env = {"PYSPARK_PYTHON": chosen} if chosen else {}
    code = "import os\n" + ("" if chosen else "os.environ.pop('PYSPARK_PYTHON', None)\n") + \
        "import velmoracore\nprint(os.environ['PYSPARK_PYTHON'])"
    done = python_run(code, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (chosen or sys.executable)


@pytest.mark.timeout(240)
def test_formula_on_spark_without_pyspark_python(tmp_path, spark_importable):
    import subprocess

    env = {k: v for k, v in os.environ.items() if not k.startswith("PYSPARK_")}
    code = "import os\n" + textwrap.dedent(FORMULA_ON_SPARK)
    with open(tmp_path / "out", "w") as out:  # not a pipe: the Java child must not hold it open
        done = subprocess.run([sys.executable, "-c", code], stdout=out, stderr=subprocess.STDOUT, env=env,
                              timeout=200, cwd=tmp_path)
    said = (tmp_path / "out").read_text()
    assert done.returncode == 0 and "RESULT ['A', 'B']" in said, said[-3000:]
