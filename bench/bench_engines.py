"""Column forms on other engines and the paths that issue-level fixes touched: a single long text
beside a column (worked once), the Dask partition kernels against Dask's own accessor calls, the
column forms on pandas-on-Spark columns (their batches declared of the type the rule over the
columns' types gives) against pandas on Spark's own accessor calls, and the cost of giving the
scalar math forms the column forms' digits. VMR_BENCH_ENGINES_SPARK=0 leaves pandas on Spark out."""
import math
import os

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import ROWS, compare, spark_session
from velmoracore.wrangle2 import WrangleC2 as W


def main():
    text = "Ab " * 7_000  # 21 000 characters
    rows = 100_000
    for name in ["istitle", "islower", "len"]:
        compare(f"{name.upper()} of one long text widened to {rows} rows vs pandas on the widened column",
                lambda: getattr(W, f"vmr_{name}_fast")("PANDAS", rows, text),
                lambda: getattr(pd.Series([text] * rows, dtype=object).str, name)(), repeat=2)

    rng = np.random.default_rng(5)
    words = pd.Series(["".join(rng.choice(list("abcdef XYZ"), 10)) for _ in range(ROWS)], dtype=object, name="t")
    words[::20] = None
    ddf = dd.from_pandas(pd.DataFrame({"t": words, "x": rng.normal(size=ROWS)}), npartitions=4)
    with dask.config.set(scheduler="threads"):
        compare("UPPER on Dask (partition kernel) vs ddf.t.str.upper()",
                lambda: W.vmr_upper_fast("DASK", ROWS, ddf["t"]).compute(), lambda: ddf["t"].str.upper().compute(),
                repeat=3)
        compare("PROPER on Dask (partition kernel) vs ddf.t.str.title()",
                lambda: W.vmr_proper_fast("DASK", ROWS, ddf["t"]).compute(), lambda: ddf["t"].str.title().compute(),
                repeat=3)
        compare("EXP on Dask (partition kernel) vs np.exp(ddf.x)",
                lambda: W.vmr_exp_fast("DASK", ROWS, ddf["x"]).compute(), lambda: np.exp(ddf["x"]).compute(),
                repeat=3)

    if os.environ.get("VMR_BENCH_ENGINES_SPARK", "1") != "0":
        spark_forms(words, rng)

    values = rng.uniform(-5, 5, 100_000).tolist()
    for name, host in [("exp", math.exp), ("sinh", math.sinh), ("atan", math.atan)]:
        f = getattr(W, f"vmr_{name}")
        compare(f"{name.upper()} scalar form per row (column digits) vs math.{host.__name__} per row",
                lambda: [f(v) for v in values], lambda: [host(v) for v in values], repeat=3)


def spark_forms(words, rng):
    """Column forms on the columns of a pandas-on-Spark frame made by a filter of a cached one: the
    call (which declares the batches' type) and the call with its column computed, against pandas on
    Spark's own calls of the same."""
    # The step engine, through whose work on each batch the column forms run declared (without it,
    # pandas on Spark runs a job at each call to find the type).
    import velmoracore.wrangle  # noqa: F401

    session, ps = spark_session()
    psdf = ps.from_pandas(pd.DataFrame({"t": words, "x": rng.normal(size=len(words))})).spark.cache()
    len(psdf)
    kept = psdf[psdf["x"] > -3]
    for name, ours, plain in [
        ("UPPER", lambda: W.vmr_upper_fast("SPARK", ROWS, kept["t"]), lambda: kept["t"].str.upper()),
        ("LEN", lambda: W.vmr_len_fast("SPARK", ROWS, kept["t"]), lambda: kept["t"].str.len()),
        ("IF", lambda: W.vmr_if_fast("SPARK", ROWS, kept["x"] > 0, kept["x"], 0.0),
         lambda: kept["x"].where(kept["x"] > 0, 0.0)),
    ]:
        compare(f"{name} on pandas on Spark, the call, vs its own", ours, plain, repeat=5)
        compare(f"{name} on pandas on Spark, computed, vs its own", lambda: ours().to_pandas(),
                lambda: plain().to_pandas(), repeat=3)
    session.stop()


if __name__ == "__main__":
    main()
