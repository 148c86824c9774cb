import json
import os
import sys

import numpy as np
import openpyxl
from openpyxl.worksheet.formula import ArrayFormula
import pandas as pd
import pytest

from velmoracore.bedrock import OPResult
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ActivityState
from velmoracore.steps import StepParam, StepType

Q = '"'


def kinds_and_params(steps):
    return [(s.step_type, {k.value: v for k, v in s.step_params.items()}) for s in steps]


def test_workbook_commands_worked_example():
    text = "\n".join(["# prepared sheet", "Rename_Column(col[Name], col[Full Name])", "col[Total] = col[Price] *",
                      "    col[Qty]", "", "Filter(col[Age] > 30)", "Sort(col[Age])"])
    steps, message = WorksheetManager.process_dp_commands(text)
    assert kinds_and_params(steps) == [
        (StepType.RENAME_COLUMN, {"FROM_COLUMN_NAME": "Name", "TO_COLUMN_NAME": "Full Name"}),
        (StepType.RUN_FORMULA, {"NEW_COLUMN_NAME": "Total", "FORMULA_EXPRESSION": "col[Price] *col[Qty]"}),
        (StepType.RUN_FILTER, {"FILTER_EXPRESSION": "col[Age] > 30"})]
    assert message == "Could not process line 6: Sort(col[Age])\n"
    assert all(s.run_on_node is None for s in steps)


@pytest.mark.parametrize("line, kind, params, message", [
    (f"Update(col[City] {Q}NY{Q} to {Q}New York{Q})", StepType.UPDATE_VALUES,
     {"COLUMN_NAME": "City", "OLD_VALUE": "NY", "NEW_VALUE": "New York"}, ""),
    (f"Update(col[Status] {Q}up to date{Q} to {Q}current{Q})", StepType.UPDATE_VALUES,
     {"COLUMN_NAME": "Status", "OLD_VALUE": "up to date", "NEW_VALUE": "current"}, ""),
    ("Update(col[Code] A1 to B2)", StepType.UPDATE_VALUES, {"COLUMN_NAME": "Code", "OLD_VALUE": "A1", "NEW_VALUE": "B2"}, ""),
    (f"Update(col[City], {Q}NY{Q} to {Q}New York{Q})", StepType.UPDATE_VALUES,
     {"COLUMN_NAME": "City", "OLD_VALUE": ", NY", "NEW_VALUE": "New York"}, ""),
    (f"Update(col[Code] {Q}a{Q} to {Q}b{Q} {Q}c{Q})", None, None,
     f"Could not process no 1: Update(col[Code] {Q}a{Q} to {Q}b{Q} {Q}c{Q})\n  Too many {Q} characters. Max 4 is supported\n"),
    ("Reorder_Columns(col[B], col[A])", None, None, "Reordering of columns as the below will be ignored:\ncol[B], col[A]\n"),
    ("Drop_Column(col[Notes])", StepType.DELETE_COLUMNS, {"COLUMN_LIST": ["Notes"]}, ""),
    ("Hide_Column(col[Internal Id])", StepType.DELETE_COLUMNS, {"COLUMN_LIST": ["Internal Id"]},
     "Deleting hidden column 'Internal Id'. Remove this step if column is needed.\n"),
    (f"col[Flag]=IF(col[x]>1, {Q}y{Q}, {Q}n{Q})", StepType.RUN_FORMULA,
     {"NEW_COLUMN_NAME": "Flag", "FORMULA_EXPRESSION": f"IF(col[x]>1, {Q}y{Q}, {Q}n{Q})"}, ""),
    ("col[Flag] IF", StepType.RUN_FORMULA, {"NEW_COLUMN_NAME": "Flag", "FORMULA_EXPRESSION": "col[Flag] IF"}, ""),
    ("Filter(Filter(col[a]))", StepType.RUN_FILTER, {"FILTER_EXPRESSION": "col[a])"}, ""),
    ("filter(col[a] > 1)", None, None, "Could not process line 1: filter(col[a] > 1)\n"),
    ("\u00a0Drop_Column(col[x])", StepType.DELETE_COLUMNS, {"COLUMN_LIST": ["x"]}, ""),
])
def test_workbook_command_forms(line, kind, params, message):
    steps, text = WorksheetManager.process_dp_commands(line)
    assert kinds_and_params(steps) == ([] if kind is None else [(kind, params)])
    assert text == message


@pytest.mark.parametrize("text, lines", [
    ("A\n\n  B", ["Could not process line 1: A\n", "Could not process line 2: B\n"]),
    ("#c\nInput_Columns x\n\nZ\u2028Y\x0bW", ["Could not process line 4: Z\n", "Could not process line 5: Y\n",
                                           "Could not process line 6: W\n"]),
    ("", []), ("X\r\n\tY\n", ["Could not process line 1: XY\n"]),
])
def test_workbook_command_lines(text, lines):
    assert WorksheetManager.process_dp_commands(text) == ([], "".join(lines))


def test_workbook_command_refusals():
    with pytest.raises(TypeError):
        WorksheetManager.process_dp_commands(b"x")

    class Text(str):
        pass
    with pytest.raises(TypeError):
        WorksheetManager.process_dp_commands(Text("x"))
    with pytest.raises(AttributeError):
        WorksheetManager.process_dp_commands(None)


REFUSED_BY_THE_FILTER_LANGUAGE = "Filter expression refused: "


@pytest.mark.parametrize("line, reason", [
    ("col[x] = col[a].__class__", ""), ("col[x] = (lambda: 1)()", ""), ("col[x] = [y for y in col[a]]", ""),
    ("Filter(col[a] if __import__('os') else 1)", REFUSED_BY_THE_FILTER_LANGUAGE),
    ("Filter(col[City].__class__)", REFUSED_BY_THE_FILTER_LANGUAGE),
    ("Filter(__import__('os'))", REFUSED_BY_THE_FILTER_LANGUAGE),
    ("Filter(col[City].upper() == 'X')", REFUSED_BY_THE_FILTER_LANGUAGE),
    ("Filter(col[Qty] * 2 > 3)", REFUSED_BY_THE_FILTER_LANGUAGE),
])
def test_workbook_lines_meet_their_language_screen(line, reason):
    steps, message = WorksheetManager.process_dp_commands(line)
    assert steps == [] and message.startswith("Could not process line 1: " + line + "\n  " + reason)


@pytest.fixture
def out(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


@pytest.fixture
def manager(fresh_home):
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=pd.DataFrame({
        "n": [1, 2, 3], "x": [0.5, np.nan, 1.5], "t": ["=HYPERLINK(\"http://x\")", "plain", None],
        "d": pd.to_datetime(["2024-01-01", None, "2024-02-03"]), "i": pd.array([1, None, 3], dtype="Int64"),
        "b": [True, False, True]}, index=[7, 7, 9])))
    return m


def read_sheet(ws):
    return [[c.value for c in row] for row in ws.iter_rows()]


def test_preparation_workbook(manager, out):
    target = out / "report.xlsx"
    frame = manager.sheetmodel.df
    result = manager.export_to_xl(str(target))
    assert result.success and result.msg.startswith("Excel export completed in ") and result.msg.endswith(" File: " + str(target))
    assert os.listdir(out) == ["report.xlsx"] and manager.sheetmodel.df is frame
    book = openpyxl.load_workbook(target)
    assert book.sheetnames == ["Data", "__Original_Data", "__Data_Types"]
    data = book["Data"]
    assert [book[n].sheet_state for n in book.sheetnames] == ["visible", "veryHidden", "veryHidden"]
    assert data.freeze_panes == "A2" and data.column_dimensions["A"].hidden and data.auto_filter.ref == "A1:G4"
    rows = read_sheet(data)
    assert rows[0] == ["index", "n", "x", "t", "d", "i", "b"] and [r[0] for r in rows[1:]] == [0, 1, 2]
    assert all(c.style == "Pandas" for c in data[1])
    assert data["D2"].data_type == "s" and data["D2"].value == "=HYPERLINK(\"http://x\")"  # text, not a formula
    assert book["__Original_Data"]["D2"].data_type == "s"
    assert read_sheet(book["__Data_Types"]) == [["index", "Integer"], ["n", "Integer"], ["x", "Float"], ["t", "String"],
                                                 ["d", "Date"], ["i", "Integer"], ["b", "Bool"]]


def test_plain_workbook_keeps_empty_rows(manager, out):
    manager.sheetmodel.df = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": [None, None, "z"]})
    assert manager.export_to_xl(str(out / "p.xlsx"), sampling_method="all", for_xl_prep=False).success
    book = openpyxl.load_workbook(out / "p.xlsx")
    assert book.sheetnames == ["Data"] and book["Data"].auto_filter.ref is None
    assert read_sheet(book["Data"]) == [["a", "b"], [1, None], [None, None], [3, "z"]]


@pytest.mark.parametrize("method, size, rows", [("top", 2, [1, 2]), ("BOTTOM", 2, [2, 3]), ("whatever", 1, [1, 2, 3]),
                                                ("Top", 99, [1, 2, 3])])
def test_excel_sampling(manager, out, method, size, rows):
    assert manager.export_to_xl(str(out / "s.xlsx"), method, size).success
    data = read_sheet(openpyxl.load_workbook(out / "s.xlsx")["Data"])
    assert [r[1] for r in data[1:]] == rows and [r[0] for r in data[1:]] == list(range(len(rows)))


def test_excel_failures_leave_nothing(manager, out, monkeypatch):
    result = manager.export_to_xl(str(out / "r.xlsx"), "RANDOM", 99)
    assert result.status == "error" and result.msg.startswith("Excel Export Failed failed (")
    assert os.listdir(out) == [] and manager.sheetmodel.activity_log_list[-1].activity_state == ActivityState.ERROR
    assert manager.export_to_xl(str(out / "missing" / "r.xlsx")).status == "error"
    assert os.listdir(out) == []
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    gone = manager.export_to_xl(str(out / "r.xlsx"))
    assert "Could not import openpyxl. Please try to manually install it" in gone.msg and os.listdir(out) == []


def test_csv_and_json(manager, out, core_log):
    assert manager.export_to_csv(str(out / "o.csv")).msg == "Completed saving to csv"
    back = pd.read_csv(out / "o.csv")
    assert list(back.columns) == ["n", "x", "t", "d", "i", "b"] and back["t"][0] == "=HYPERLINK(\"http://x\")"
    # Repeated row labels: the rows go by position instead of failing.
    assert manager.export_to_json(str(out / "o.json")).msg == "Completed saving to json"
    assert json.loads((out / "o.json").read_text())["n"] == {"0": 1, "1": 2, "2": 3}
    assert [e.activity_text for e in manager.sheetmodel.activity_log_list][-2:] == [
        "Saving csv to " + str(out / "o.csv"), "Saving json to " + str(out / "o.json")]
    bad = manager.export_to_csv(str(out / "none" / "o.csv"))
    assert bad.status == "error" and bad.msg.startswith("Could not save to csv\n\n")
    assert core_log.messages("ERROR") == ["Could not save to csv"] and sorted(os.listdir(out)) == ["o.csv", "o.json"]
    with pytest.raises(TypeError):
        manager.export_to_json(5)


@pytest.mark.parametrize("kind", ["csv", "json"])
def test_csv_and_json_written_through_a_link(manager, out, tmp_path, kind):
    target = out / ("shared." + kind)
    target.write_text("the former export")
    target.chmod(0o640)
    link = tmp_path / ("o." + kind)
    link.symlink_to(target)
    assert getattr(manager, "export_to_" + kind)(str(link)).success
    assert link.is_symlink() and oct(target.stat().st_mode & 0o777) == oct(0o640)
    read = pd.read_csv if kind == "csv" else pd.read_json
    assert len(read(target)) == 3 and sorted(os.listdir(out)) == ["shared." + kind]


class Reply:
    def __init__(self, ok, **fields):
        self.op_result = OPResult(success=True) if ok else OPResult(error=True, msg="no")
        self.__dict__.update(fields)


class Hub:
    def __init__(self, reply):
        self.reply, self.calls = reply, []

    def upload_files(self, **kw):
        names = [os.path.basename(p) for p in kw["client_path_list"]]
        self.calls.append(("upload", names, kw["node_path"], [os.path.dirname(p) == kw["client_path_to_cut"]
                                                              for p in kw["client_path_list"]]))

    def get_response(self, request, sockline=None):
        self.calls.append(("request", type(request).__name__, dict(vars(request)), sockline))
        return self.reply


def test_excel_import_through_the_node(manager, tmp_path):
    book = tmp_path / "Prep.xlsx"
    book.write_bytes(b"xlsx")
    with pytest.raises(AssertionError):
        manager.import_from_xl(str(book))
    manager.sockline = "tab-client"
    with pytest.raises(FileNotFoundError, match="Excel file .*missing.xlsx not found"):
        manager.import_from_xl(str(tmp_path / "missing.xlsx"))
    manager.callhub = hub = Hub(Reply(True, dp_content="Drop_Column(col[n])", dp_err_warning="w"))
    content, warnings, result = manager.import_from_xl(str(book))
    assert (content, warnings, result.success) == ("Drop_Column(col[n])", "w", True)
    node_name = manager.sheetmodel.sheetmodel_uuid + "_Prep.xlsx"
    assert hub.calls[0] == ("upload", [node_name], "~/excel_cache", [True])
    assert hub.calls[1][1] == "XLImportRequest" and hub.calls[1][2]["file_name"] == node_name
    assert hub.calls[1][3] == "tab-client"
    manager.callhub = Hub(Reply(False, dp_content="x"))
    assert manager.import_from_xl(str(book))[:2] == (None, None)


def test_model_workbook_through_the_node(manager, tmp_path):
    root = tmp_path / "model"
    root.mkdir()
    (root / "m.pkl").write_text("x")
    (root / "model.conf").write_text("[model]\nmodel_file = m.pkl\n")
    manager.sockline = "tab-client"
    manager.callhub = hub = Hub(Reply(True, xl_path="/node/Plan.xlsx"))
    path, result = manager.export_to_xl_model(str(root / "model.conf"), "C:\\out\\Plan.xlsx.xlsx", 10)
    assert (path, result.success) == ("/node/Plan.xlsx", True)
    sent = hub.calls[-1][2]
    assert sent["xl_name"].startswith("Plan_") and sent["xl_name"].endswith(".xlsx") and len(sent["xl_name"]) == 5 + 36 + 5
    assert sent["num_rows"] == 10 and hub.calls[0][0] == "upload"
    with pytest.raises(FileNotFoundError, match="Model conf file"):
        manager.export_to_xl_model(str(root / "none.conf"), "x.xlsx", 1)


FORMULA_LIKE = ["=1+1", "-1+1", "+1+1", "@SUM(A1)", "=", "=HYPERLINK(\"http://x\",\"y\")"]


@pytest.mark.parametrize("prep", [True, False])
def test_no_cell_of_any_sheet_is_a_formula(fresh_home, out, prep):
    # Labels and cells that a spreadsheet could read as formulas, as texts and as bytes.
    columns = FORMULA_LIKE + [b"=2*3"]
    cells = FORMULA_LIKE + [b"=4*5"]
    frame = pd.DataFrame([cells, cells[::-1]], columns=columns)
    frame["array"] = [ArrayFormula("A1:A2", "=SUM(1)"), None]  # the library's own formula objects
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=frame))
    assert m.export_to_xl(str(out / "f.xlsx"), for_xl_prep=prep).success
    book = openpyxl.load_workbook(out / "f.xlsx")
    assert book.sheetnames == (["Data", "__Original_Data", "__Data_Types"] if prep else ["Data"])
    for sheet in book.worksheets:
        found = [(c.coordinate, c.value) for row in sheet.iter_rows() for c in row if c.data_type == "f"]
        assert found == [], sheet.title
    texts = FORMULA_LIKE + ["=2*3", "array"]
    data = read_sheet(book["Data"])
    assert data[0][-len(texts):] == texts
    assert data[1][-len(texts):-1] == FORMULA_LIKE + ["=4*5"] and isinstance(data[1][-1], str)
    if prep:
        assert [r[0] for r in read_sheet(book["__Data_Types"])[1:]] == texts
        assert read_sheet(book["__Original_Data"])[0][1:] == texts


@pytest.mark.parametrize("line, expression", [
    ("Filter(col[City].startswith('New'))", "col[City].startswith('New')"),
    ("Filter(col[City].contains('o'))", "col[City].contains('o')"),
    ("Filter(col[City].endswith('k') and col[Qty] > 3)", "col[City].endswith('k') and col[Qty] > 3"),
    ("Filter(col[City] == BLANK)", "col[City] == BLANK"),
    ("Filter(col[City] != BLANK or col[Qty] in [1, 2])", "col[City] != BLANK or col[Qty] in [1, 2]"),
])
def test_workbook_filters_meet_the_filter_screen(line, expression):
    steps, message = WorksheetManager.process_dp_commands(line)
    assert kinds_and_params(steps) == [(StepType.RUN_FILTER, {"FILTER_EXPRESSION": expression})]
    assert message == ""
    frame = pd.DataFrame({"City": ["New York", "Boston", None], "Qty": [5, 1, 2]})
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=frame))
    assert m.run_step(steps[0]).success  # the step engine takes what the screen let through


def test_filter_screen_given_no_text_back_leaves_the_step_to_its_run(monkeypatch):
    from velmoracore.wrangle import WrangleC
    monkeypatch.setattr(WrangleC, "_convert_filter_to_query", staticmethod(lambda expression, engine: 10**20))
    steps, message = WorksheetManager.process_dp_commands("Filter(col[a] > 1)")
    assert kinds_and_params(steps) == [(StepType.RUN_FILTER, {"FILTER_EXPRESSION": "col[a] > 1"})]
    assert message == ""


def test_failed_export_leaves_no_sheet_writer_open(manager, out, monkeypatch):
    # A sheet whose row writer is left open fails whenever it is collected (an error nobody can
    # catch, at any later moment of the process).
    books = []

    class Recorded(openpyxl.Workbook):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            books.append(self)
    monkeypatch.setattr(openpyxl, "Workbook", Recorded)
    assert manager.export_to_xl(str(out / "missing" / "r.xlsx")).status == "error"
    assert [sheet.closed for sheet in books[0].worksheets] == [True, True, True]


@pytest.mark.parametrize("prep", [True, False])
def test_labels_and_cells_a_workbook_cannot_hold_are_written_as_their_text(fresh_home, out, prep):
    # Two-level column labels (as a preparation sheet has them), lists, dictionaries, sets and
    # periods, which no workbook cell holds as they are.
    frame = pd.DataFrame([[1, [1, 2], {"k": 1}], [2, ("t",), pd.Period("2024-01", "M")]],
                         columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "")]))
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=frame))
    result = m.export_to_xl(str(out / "t.xlsx"), for_xl_prep=prep)
    assert result.success, result.msg
    book = openpyxl.load_workbook(out / "t.xlsx")
    labels = ["('a', 'x')", "('a', 'y')", "('b', '')"]
    rows = [[1, "[1, 2]", "{'k': 1}"], [2, "('t',)", "2024-01"]]
    data = read_sheet(book["Data"])
    if prep:
        assert data == [["index"] + labels, [0] + rows[0], [1] + rows[1]]
        assert read_sheet(book["__Original_Data"]) == data
        assert [r[0] for r in read_sheet(book["__Data_Types"])[1:]] == labels
        assert book["Data"].auto_filter.ref == "A1:D3"
    else:
        assert data == [labels] + rows
    assert m.sheetmodel.df is frame and isinstance(frame.columns, pd.MultiIndex)


def test_export_into_a_missing_folder_names_the_target_given(manager, out):
    target = out / "no" / "such" / "dir" / "x.xlsx"
    result = manager.export_to_xl(str(target))
    assert result.msg == f"Excel Export Failed failed ([Errno 2] No such file or directory: '{target}')"
    assert ".tmp" not in manager.sheetmodel.activity_log_list[-1].activity_text.splitlines()[0]


def test_failed_export_says_what_went_wrong(manager, out, monkeypatch):
    def silent(self, filename):
        raise ValueError  # an error without a text

    def chained(self, filename):
        try:
            raise OSError("disk quota exceeded")
        except OSError:
            raise ValueError
    monkeypatch.setattr(openpyxl.Workbook, "save", silent)
    assert manager.export_to_xl(str(out / "r.xlsx")).msg == "Excel Export Failed failed (ValueError)"
    monkeypatch.setattr(openpyxl.Workbook, "save", chained)
    assert manager.export_to_xl(str(out / "r.xlsx")).msg == \
        "Excel Export Failed failed (OSError: disk quota exceeded)"
    assert os.listdir(out) == []


EXPORTS = {
    "csv": (lambda m, p: m.export_to_csv(p), lambda p: len(pd.read_csv(p))),
    "json": (lambda m, p: m.export_to_json(p), lambda p: len(pd.read_json(p))),
    "xlsx": (lambda m, p: m.export_to_xl(p), lambda p: len(read_sheet(openpyxl.load_workbook(p)["Data"])) - 1),
}


@pytest.mark.parametrize("kind", EXPORTS)
def test_exports_follow_no_link_planted_beside_the_target(manager, out, tmp_path, kind):
    export, rows = EXPORTS[kind]
    victim = tmp_path / "victim"
    victim.write_text("not to be touched")
    target = out / ("o." + kind)
    planted = [out / (target.name + ".tmp"), out / ("." + target.name + ".tmp"), out / (target.name + ".temp")]
    for link in planted:
        link.symlink_to(victim)
    assert export(manager, str(target)).success
    assert victim.read_text() == "not to be touched"
    assert not target.is_symlink() and rows(target) == 3
    assert all(link.is_symlink() for link in planted)
    assert sorted(os.listdir(out)) == sorted([target.name] + [link.name for link in planted])


@pytest.mark.parametrize("kind", EXPORTS)
def test_exports_through_a_link_keep_the_owner_and_mode_of_the_file(manager, out, tmp_path, kind):
    export, rows = EXPORTS[kind]
    shared = out / ("shared." + kind)
    assert export(manager, str(shared)).success
    os.chown(shared, 65534, 65534)  # another user's file, written by root through a link
    shared.chmod(0o640)
    link = tmp_path / ("o." + kind)
    link.symlink_to(shared)
    assert export(manager, str(link)).success
    assert link.is_symlink() and rows(shared) == 3
    st = shared.stat()
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (65534, 65534, oct(0o640))
    assert os.listdir(out) == [shared.name]


@pytest.mark.parametrize("kind", EXPORTS)
def test_exports_into_a_folder_not_writable_name_the_given_path(manager, kind):
    target = "/sys/o." + kind
    try:
        os.close(os.open("/sys/.probe", os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        pytest.skip("/sys is writable here")
    except PermissionError:
        pass
    result = EXPORTS[kind][0](manager, target)
    assert result.status == "error"
    assert f"Permission denied: '{target}'" in result.msg + str(result.details)
    assert ".tmp" not in result.msg + str(result.details)


class Untextable:
    def __str__(self):
        raise ValueError("no text for this cell")

    __repr__ = __str__


@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_a_failed_export_leaves_the_former_file_and_nothing_beside_it(fresh_home, out, kind):
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2], "s": ["fine", Untextable()]})))
    target = out / ("o." + kind)
    target.write_text("the former export")
    assert EXPORTS[kind][0](m, str(target)).status == "error"
    assert target.read_text() == "the former export" and os.listdir(out) == [target.name]
