"""Step engine on 1e6 rows: each step against the direct pandas call on the same data."""
import contextlib
import io

import numpy as np
import pandas as pd

from harness import ROWS, compare
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

rng = np.random.default_rng(7)
cities = np.array(["New York", "Boston", "Newark", "Austin", None], dtype=object)
base = pd.DataFrame({
    "price": rng.random(ROWS) * 10,
    "city": cities[rng.integers(0, 5, ROWS)],
    "n": rng.integers(0, 100, ROWS),
    "flag": np.array(["true", "false", "yes", "no"], dtype=object)[rng.integers(0, 4, ROWS)],
})
engine = WrangleC()


def step(kind, **p):
    return Step(StepType[kind], {StepParam[k]: v for k, v in p.items()})


def quiet(fn):
    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return fn()
    return run


f = step("RUN_FILTER", FILTER_EXPRESSION="col[price] > 5 and col[n] < 50")
compare("filter vs df.query", lambda: engine.run_step(base, f), lambda: base.query("`price` > 5 and `n` < 50"))
orders = pd.DataFrame({"price": rng.random(ROWS) * 100, "qty": rng.integers(0, 10, ROWS), "city": base["city"]})
fm = step("RUN_FILTER", FILTER_EXPRESSION="col[price] > 50 and col[qty] < 5")
compare("filter vs the direct mask df[(price > 50) & (qty < 5)]", lambda: engine.run_step(orders, fm),
        lambda: orders[(orders.price > 50) & (orders.qty < 5)])
fs = step("RUN_FILTER", FILTER_EXPRESSION="col[city].startswith('New') or col[qty] in [1, 2]")
compare("filter (text test, in list) vs the direct mask", lambda: engine.run_step(orders, fs),
        lambda: orders[orders.city.str.startswith("New", na=False) | orders.qty.isin([1, 2])])
c = step("CATEGORICAL_MAP", COLUMN_NAME="city", COLUMN_SUFFIX="code")
frame = base.copy()
compare("categorical map (sorted codes) vs pd.factorize", quiet(lambda: engine.run_step(frame, c)),
        lambda: pd.factorize(frame["city"])[0] + 1)
u = step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="3", NEW_VALUE="4")
compare("update values vs Series.replace", lambda: engine.run_step(frame, u), lambda: frame["n"].replace(3, 4))
t = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Decimal")
compare("change type Decimal vs pd.to_numeric", lambda: engine.run_step(frame, t), lambda: pd.to_numeric(frame["n"]))
b = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean")
compare("change type Boolean (text rules) vs astype(bool)", lambda: engine.run_step(base.copy(), b),
        lambda: base.copy()["flag"].astype("bool"), repeat=5)
m = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["city"], HANDLE_MISSING_CUSTOM_VALUE="x")
compare("handle missing custom vs fillna", lambda: engine.run_step(frame, m), lambda: frame[["city"]].fillna(value="x"))
dates = pd.DataFrame({"d": pd.Series(pd.date_range("2020-01-01", periods=ROWS, freq="min")).dt.strftime("%Y-%m-%d %H:%M")
                      .astype(object).where(rng.random(ROWS) > 0.05, None)})
dates.loc[::97, "d"] = "01/03/2024"  # a text of another notation now and then: counted, not read
d = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
compare("change type Date Time (one format, lost counted) vs pd.to_datetime",
        quiet(lambda: engine.run_step(dates.copy(), d)), lambda: pd.to_datetime(dates.copy()["d"], errors="coerce"),
        repeat=3)
# A formula of two texts on a number column with missing cells: pandas' own way assigns numpy.where's
# texts, or maps the test's truth to them.
sized = pd.DataFrame({"amount": np.where(rng.random(ROWS) < 0.1, np.nan, rng.random(ROWS) * 200)})
fi = step("RUN_FORMULA", NEW_COLUMN_NAME="size", FORMULA_EXPRESSION='IF(col[amount] > 100, "big", "small")')


def assigned(values):
    out = sized.copy()
    out["size"] = values
    return out


compare("formula IF(amount > 100, 'big', 'small') vs df[c] = np.where(...)", lambda: engine.run_step(sized.copy(), fi),
        lambda: assigned(np.where(sized["amount"] > 100, "big", "small")), check=pd.testing.assert_frame_equal)
compare("formula IF(amount > 100, 'big', 'small') vs df[c] = (amount > 100).map(...)",
        lambda: engine.run_step(sized.copy(), fi),
        lambda: assigned((sized["amount"] > 100).map({True: "big", False: "small"})), check=pd.testing.assert_frame_equal)
