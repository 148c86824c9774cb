"""Worksheet exchange against what a pandas user would write: the Excel export of 50 000 rows x 20
columns (write-only workbook) against df.to_excel(path, index=False, engine="openpyxl"); the CSV
and JSON exports against df.to_csv/df.to_json; the translation of a workbook command text of
20 000 and 200 000 lines (it must stay linear) against the same rules written in Python.
VMR_BENCH_XL_ROWS sets the Excel rows (default 50000)."""
import os
import tempfile

import numpy as np
import pandas as pd

from harness import compare
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.steps import Step, StepParam, StepType

ROWS = int(os.environ.get("VMR_BENCH_XL_ROWS", "50000"))


def frame(rows):
    rng = np.random.default_rng(1)
    cols = {}
    for i in range(20):
        if i % 4 == 0:
            cols[f"t{i}"] = np.array([f"item {k}" for k in range(100)], dtype=object)[rng.integers(0, 100, rows)]
        elif i % 4 == 1:
            cols[f"i{i}"] = rng.integers(0, 1000, rows)
        else:
            cols[f"f{i}"] = rng.random(rows)
    return pd.DataFrame(cols)


def python_translation(text):
    """The command rules in plain Python (the forms the benchmark text uses), making the same steps."""
    steps, messages, joined = [], [], []
    for raw in text.splitlines():
        if raw[:1] in (" ", "\t") and joined:
            joined[-1] += raw.strip()
        else:
            joined.append(raw.strip())
    for n, line in enumerate(joined, 1):
        if not line or line.startswith("#"):
            continue
        if line.startswith("Rename_Column"):
            a = line.find("col[") + 4
            b = line.find("]", a)
            c = line.find("col[", b) + 4
            steps.append(Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: line[a:b],
                                                      StepParam.TO_COLUMN_NAME: line[c:line.find("]", c)]}))
        elif line.startswith("Drop_Column"):
            name = line.replace("Drop_Column(col[", "").replace("])", "")
            steps.append(Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: [name]}))
        else:
            messages.append(f"Could not process line {n}: {line}\n")
    return steps, "".join(messages)


def main():
    df = frame(ROWS)
    manager = WorksheetManager()
    manager.sheetmodel.df = df
    with tempfile.TemporaryDirectory() as tmp:
        ours_path, base_path = os.path.join(tmp, "ours.xlsx"), os.path.join(tmp, "base.xlsx")
        compare(f"Excel export, {ROWS} x 20", lambda: manager.export_to_xl(ours_path, for_xl_prep=False),
                lambda: df.to_excel(base_path, index=False, engine="openpyxl"), repeat=2)
        compare(f"CSV export, {ROWS} x 20", lambda: manager.export_to_csv(os.path.join(tmp, "o.csv")),
                lambda: df.to_csv(os.path.join(tmp, "b.csv"), index=False, encoding="utf-8"), repeat=3)
        compare(f"JSON export, {ROWS} x 20", lambda: manager.export_to_json(os.path.join(tmp, "o.json")),
                lambda: df.to_json(os.path.join(tmp, "b.json")), repeat=3)
    for lines in (20_000, 200_000):
        text = "\n".join(("Rename_Column(col[a%d], col[b%d])" % (i, i) if i % 3 == 0 else
                          "Drop_Column(col[c%d])" % i if i % 3 == 1 else "Sort(col[x])") for i in range(lines))
        compare(f"command translation, {lines} lines", lambda: WorksheetManager.process_dp_commands(text),
                lambda: python_translation(text), repeat=3)


if __name__ == "__main__":
    main()
