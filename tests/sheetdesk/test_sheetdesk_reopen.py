"""Reopening worksheet files that hold what this version cannot run: steps of a newer version, and
joins whose right-hand table was handed over in memory."""
import base64
import json
import zipfile

import pandas as pd
import pytest

from velmoracore.bedrock import Bedrock
from velmoracore.diskio import SheetmodelFile
from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ActivityState
from velmoracore.steps import Step, StepParam, StepType


def stored(kind, **params):
    return {"step_type": kind, "step_params": params, "run_on_node": None}


LOAD = stored("LOAD", CONN_CONF={"conn_type": "DISKIO", "file_path": "~/sales.csv", "sampling_method": None,
                                 "sample_size": None})
RENAME = stored("RENAME_COLUMN", FROM_COLUMN_NAME="a", TO_COLUMN_NAME="A")
SMART = stored("SMART_CLEAN", COLUMN_NAME="b")
FILTER = stored("RUN_FILTER", FILTER_EXPRESSION="col[A] > 1")
SORT = stored("SORT_COLUMN", COLUMN_LIST=["A"], ASCENDING_LIST=[True])
BROKEN_RENAME = stored("RENAME_COLUMN", FROM_COLUMN_NAME="a")


def worksheet_file(path, steps, version):
    """A worksheet file written by program version `version` whose step list is `steps`."""
    sheet = WorksheetManager().sheetmodel
    saved = json.loads(json.dumps(sheet.get_trimmed_sheetmodel_for_json(), default=sheet.json_converter))
    saved["step_list"] = steps
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("core_version", version)
        z.writestr("meta_data", base64.b64encode(base64.b64encode(json.dumps(saved).encode())))
    return DiskioConnConf(file_path=str(path))


def last_entry(m):
    e = m.sheetmodel.activity_log_list[-1]
    return e.activity_state, e.activity_text


NEWER = (f"The file was written by version 99.0.0, newer than this one ({Bedrock.CORE_VERSION}): open it with "
         "version 99.0.0 or later to have every step. Saving over the file is refused, so that none of its steps is lost.")


@pytest.mark.parametrize("steps, version, kept, said", [
    ([LOAD, RENAME, SMART], "99.0.0", [StepType.LOAD, StepType.RENAME_COLUMN],
     "without 1 of its 3 steps: step 3 (SMART_CLEAN) is of a kind this version does not know. " + NEWER),
    # Later steps work on the result of the one left out: they are left out with it, not run on other data.
    ([LOAD, SMART, FILTER, SORT], "99.0.0", [StepType.LOAD],
     "without 3 of its 4 steps: step 2 (SMART_CLEAN) is of a kind this version does not know, and steps 3 and 4 "
     "(RUN_FILTER, SORT_COLUMN) come after it. " + NEWER),
    ([LOAD, BROKEN_RENAME, FILTER], Bedrock.CORE_VERSION, [StepType.LOAD],
     "without 2 of its 3 steps: step 2 (RENAME_COLUMN) cannot be read (Step parameter TO_COLUMN_NAME is missing), "
     "and step 3 (RUN_FILTER) comes after it. Saving over the file is refused, so that none of its steps is lost."),
])
def test_a_file_with_steps_this_version_cannot_read_keeps_the_others_and_says_which_are_left_out(
        fresh_home, tmp_path, core_log, steps, version, kept, said):
    manager = WorksheetManager()
    result = manager.load(worksheet_file(tmp_path / "new.vmr", steps, version))
    assert result.status == "warning"
    timing, _, rest = result.msg.partition(" seconds, ")
    assert timing.startswith("Worksheet load completed in ") and rest == said
    assert [s.step_type for s in manager.sheetmodel.step_list] == kept
    assert last_entry(manager) == (ActivityState.WARNING, result.msg)
    assert core_log.messages("ERROR") == []


def test_saving_never_drops_the_steps_left_out_without_saying_so(fresh_home, tmp_path):
    source = worksheet_file(tmp_path / "new.vmr", [LOAD, RENAME, SMART], "99.0.0")
    before = (tmp_path / "new.vmr").read_bytes()
    manager = WorksheetManager()
    manager.load(source)
    (tmp_path / "link.vmr").symlink_to(tmp_path / "new.vmr")
    for same in (source.file_path, str(tmp_path / "link.vmr"), str(tmp_path / "." / "new.vmr")):
        refused = manager.save_sheetmodel(DiskioConnConf(file_path=same))
        assert refused.status == "error"
        assert refused.msg == (f"Could not save Worksheet: {same} holds step 3 (SMART_CLEAN), which this version left "
                               "out when it opened the file; saving over it would lose it. Save to another file.")
        assert (tmp_path / "new.vmr").read_bytes() == before
    assert last_entry(manager) == (ActivityState.ERROR, f"Saving to Local Files: {same}. {refused.msg}")

    # Another file keeps the step where it stood, after the steps read before it and before those
    # recorded since; reopening that file says again that the step is left out.
    manager.sheetmodel.step_list.append(Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[A] > 0"}))
    elsewhere = manager.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "other.vmr")))
    assert (elsewhere.status, elsewhere.details) == ("success", (
        f"Step 3 (SMART_CLEAN), which this version left out when it opened {source.file_path}, is kept in the file as "
        "that file holds it; this version cannot run it."))
    assert elsewhere.msg == "Completed saving Worksheet. " + elsewhere.details
    assert last_entry(manager) == (ActivityState.WARNING, f"Saving to Local Files: {tmp_path / 'other.vmr'}. "
                                                          f"{elsewhere.msg}")
    copied = SheetmodelFile.read_sheetmodel_file(str(tmp_path / "other.vmr")).sheetmodel_data_dict["step_list"]
    assert [s["step_type"] for s in copied] == ["LOAD", "RENAME_COLUMN", "SMART_CLEAN", "RUN_FILTER"]
    assert copied[2] == SMART
    reopened = WorksheetManager()
    again = reopened.load(DiskioConnConf(file_path=str(tmp_path / "other.vmr")))
    assert again.status == "warning"
    assert again.msg.partition(" seconds, ")[2] == (
        "without 2 of its 4 steps: step 3 (SMART_CLEAN) is of a kind this version does not know, and step 4 "
        "(RUN_FILTER) comes after it. Saving over the file is refused, so that none of its steps is lost.")
    assert [s.step_type for s in reopened.sheetmodel.step_list] == [StepType.LOAD, StepType.RENAME_COLUMN]

    # Steps replaced since the opening no longer lead to it: the file goes without it and says so.
    manager.update_steps(manager.sheetmodel.step_list[:1])
    replaced = manager.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "third.vmr")))
    assert (replaced.success, replaced.details) == (True, (
        f"The file is without step 3 (SMART_CLEAN), which this version left out when it opened {source.file_path} "
        "(the worksheet's steps have changed since): that file still holds it."))
    written = SheetmodelFile.read_sheetmodel_file(str(tmp_path / "third.vmr")).sheetmodel_data_dict["step_list"]
    assert [s["step_type"] for s in written] == ["LOAD"]


# ---- joins of in-memory tables -------------------------------------------------------------------

STORES = pd.DataFrame({"store": [1, 2], "region": ["N", "S"]})


def in_memory_join():
    return Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=STORES.copy()),
                                StepParam.LEFT_KEY_COLUMN_NAME: "store", StepParam.RIGHT_KEY_COLUMN_NAME: "store",
                                StepParam.JOIN_TECHNIQUE: "left", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                StepParam.JOIN_SUMMARY_COLUMN: "j"})


GIVE_AGAIN = ("give the table again (step_list[1].step_params[StepParam.CONN_CONF] = InMemoryConnConf(df=table)) "
              "before running the step")


def test_a_join_of_an_in_memory_table_says_at_save_reopen_and_replay_that_the_table_must_be_given_again(
        fresh_home, tmp_path):
    sales = tmp_path / "sales.csv"
    pd.DataFrame({"store": [1, 2, 1], "q": [3, 4, 5]}).to_csv(sales, index=False)
    manager = WorksheetManager()
    manager.load(DiskioConnConf(file_path=str(sales)))
    assert manager.run_step(in_memory_join(), None, True).success
    saved = manager.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "j.vmr")))
    # The file is written: a success, whose details say what it lacks.
    assert (saved.status, saved.success) == ("success", True)
    assert saved.details == ("Step 2 (left join store to store) joins an in-memory table, which worksheet files do "
                             "not hold: after reopening, " + GIVE_AGAIN + ".")
    assert saved.msg == "Completed saving Worksheet. " + saved.details
    assert last_entry(manager) == (ActivityState.WARNING, f"Saving to Local Files: {tmp_path / 'j.vmr'}. {saved.msg}")

    other = WorksheetManager()
    opened = other.load(DiskioConnConf(file_path=str(tmp_path / "j.vmr")))
    # Its data and steps are all opened: a success, whose details and message say what to do.
    assert (opened.status, opened.success) == ("success", True)
    assert opened.details == (
        "but step 2 (left join store to store) joins an in-memory table, which the file does not hold: "
        + GIVE_AGAIN + ".")
    assert opened.msg.split(" seconds, ", 1)[1] == opened.details
    assert last_entry(other) == (ActivityState.WARNING, opened.msg)

    steps = other.sheetmodel.step_list
    other.load(DiskioConnConf(file_path=str(sales)))
    region = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[region] == 'N'"})
    join_result, filter_result = other.run_step_list([steps[1], region], None, False, False)
    assert join_result.status == "error"
    assert join_result.msg == ("left join store to store failed (its right-hand table was in memory and is not "
                               "in the worksheet file: " + GIVE_AGAIN + ")")
    assert filter_result.status == "error"
    assert filter_result.msg.endswith("; an earlier step failed: left join store to store")

    steps[1].step_params[StepParam.CONN_CONF] = InMemoryConnConf(df=STORES.copy())
    assert [r.status for r in other.run_step_list([steps[1], region], None, False, False)] == ["success", "success"]
    assert other.sheetmodel.df["q"].tolist() == [3, 5]

