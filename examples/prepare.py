"""Example job: prepares a small CSV file with the formula library and reports the outcome.

Writes a CSV of sales rows, reads it with pandas, cleans and derives columns with the column
forms of the formulas (as a formula over whole columns runs), computes one row-by-row statistic
with a scalar form, writes the prepared CSV and reports an operation result in its JSON form.
"""
import pathlib
import tempfile

import pandas as pd

from velmoracore.bedrock import OPResult, VMREng
from velmoracore.wrangle2 import WrangleC2 as W

RAW = """city,sales,returns,day
 oslo ,12.345,1.5,2024-01-05
LIMA,7,,2024-02-29
  pune,3.25,0.25,2024-03-01
,9.5,2,2024-03-15
"""


def prepare(frame):
    engine, rows = str(VMREng.get_eng(frame)), len(frame)
    out = pd.DataFrame(index=frame.index)
    out["city"] = W.vmr_proper_fast(engine, rows, W.vmr_trim_fast(engine, rows, frame["city"]))
    out["returns"] = W.vmr_ifna_fast(engine, rows, frame["returns"], 0)
    out["net"] = W.vmr_round_fast(engine, rows, W.vmr_subtract_fast(engine, rows, frame["sales"], out["returns"]), 1)
    out["month"] = W.vmr_month_name_fast(engine, rows, frame["day"])
    out["mean_of_both"] = [W.vmr_average(s, r) for s, r in zip(frame["sales"], out["returns"])]
    return out


def main():
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder) / "sales.csv"
        source.write_text(RAW)
        frame = pd.read_csv(source)
        try:
            prepared = prepare(frame)
            target = pathlib.Path(folder) / "sales_prepared.csv"
            prepared.to_csv(target, index=False)
            result = OPResult(success=True, msg=f"Prepared {len(prepared)} rows into {target.name}")
            print(target.read_text())
        except Exception:
            result = OPResult(exc_info=True, msg="Preparing the sales file failed")
    print(result.to_json())


if __name__ == "__main__":
    main()
