"""The package's writers as one table, for tests in this process and in interpreters they start:
each writes a worksheet manager's data to a path, and raises OSError when the writer fails."""
import os

import numpy as np
import pandas as pd

from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

from plain_user import OTHER_USER, as_plain_user, as_user  # noqa: F401


def loaded_manager():
    """A worksheet manager holding three rows to write."""
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=pd.DataFrame({"n": [1, 2, 3], "x": [0.5, np.nan, 1.5]})))
    return m


def outcome(result):
    """The writers that answer with an OPResult: an error one raises, with its text and details."""
    if not result.success:
        raise OSError(result.msg + "\n" + str(result.details))


def save_step(frame, path):
    WrangleC().run_step(frame, Step(StepType.SAVE, {StepParam.CONN_CONF: DiskioConnConf(file_path=path)}))


WRITERS = {
    "csv export": lambda m, p: outcome(m.export_to_csv(p)),
    "json export": lambda m, p: outcome(m.export_to_json(p)),
    "excel export": lambda m, p: outcome(m.export_to_xl(p)),
    "worksheet save": lambda m, p: outcome(m.save_sheetmodel(DiskioConnConf(file_path=p))),
    "save step": lambda m, p: save_step(m.sheetmodel.df, p),
    "save step on dask": lambda m, p: save_step(__import__("dask.dataframe").dataframe.from_pandas(
        m.sheetmodel.df, npartitions=2), p),
}
