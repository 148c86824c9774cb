"""Exports and worksheet saves on daemon threads that the interpreter's exit cuts short: the process
ends normally, each former file stays whole, and nothing is left beside it."""
import os

import openpyxl
import pandas as pd

from velmoracore.msgbase import DiskioConnConf
from velmoracore.sheetdesk import WorksheetManager

# Each writer first writes a small file, then starts again on a daemon thread with cells whose text
# takes long to make, so that each write outlasts the package's wait at exit.
CUT_WRITERS = """
import os, sys, threading, time
import pandas as pd
from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
folder = sys.argv[1]
class Slow:
    def __str__(self):
        time.sleep(0.004)
        return "slow"
def manager(cells):
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=pd.DataFrame({"a": range(len(cells)), "s": cells})))
    return m
writers = {"o.csv": lambda m, p: m.export_to_csv(p), "o.xlsx": lambda m, p: m.export_to_xl(p),
           "o.vmr": lambda m, p: m.save_sheetmodel(DiskioConnConf(file_path=p))}
for name, write in writers.items():
    assert write(manager(["old"] * 3), os.path.join(folder, name)).success
for name, write in writers.items():
    threading.Thread(target=write, args=(manager([Slow()] * 5000), os.path.join(folder, name)), daemon=True).start()
time.sleep(0.5)
"""


def test_writes_cut_short_at_exit_leave_the_former_files_whole(python_run, tmp_path, fresh_home):
    for run in range(2):
        folder = tmp_path / str(run)
        folder.mkdir()
        done = python_run(CUT_WRITERS.replace("sys.argv[1]", repr(str(folder))), timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert sorted(os.listdir(folder)) == ["o.csv", "o.vmr", "o.xlsx"]
        assert pd.read_csv(folder / "o.csv")["s"].tolist() == ["old"] * 3
        assert [c.value for c in list(openpyxl.load_workbook(folder / "o.xlsx")["Data"].iter_rows())[1]][1:] == [0, "old"]
        reopened = WorksheetManager()
        assert reopened.load_sheetmodel(DiskioConnConf(file_path=str(folder / "o.vmr"))).success
        assert reopened.sheetmodel.df["s"].tolist() == ["old"] * 3
