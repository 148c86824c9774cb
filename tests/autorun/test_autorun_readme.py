import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
README = (ROOT / "README.md").read_text()


def test_readme_scripting_example_runs_as_shown(tmp_path, fresh_home):
    section = README.split("## Scripting a pipeline", 1)[1].split("\n## ", 1)[0]
    code, shown = re.findall(r"```(?:python)?\n(.*?)```", section, re.S)[:2]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines(keepends=True)
    assert [line.split(")")[0] for line in lines[:4]] == ["1", "2", "3", "4"]
    assert "".join(lines[4:]) == shown
    assert (tmp_path / "orders.vmr").is_file()


def code_and_output(text, marker):
    """The Python block that holds `marker` and the plain block after it (list indentation removed)."""
    blocks = re.findall(r"^( *)```(python)?\n(.*?)^\1```", text, re.S | re.M)
    for k, (indent, python, body) in enumerate(blocks):
        if python and marker in body:
            strip = lambda b: "".join(line[len(indent):] for line in b.splitlines(keepends=True))
            return strip(body), strip(blocks[k + 1][2])
    raise AssertionError(f"no block with {marker!r}")


@pytest.mark.parametrize("page, section, marker", [
    ("README.md", "## Worksheets: `WorksheetManager`", "WorksheetManager()"),
    ("docs/scripting.md", "## A local file without a frame", "DataPipelineInternal()"),
    ("docs/scripting.md", "## A join with a table in memory", "StepType.JOIN"),
    ("docs/engines.md", "### Dates, and mixed date forms by custom code", "def one_date_format"),
])
def test_readme_examples_run_as_shown(tmp_path, fresh_home, page, section, marker):
    text = (ROOT / page).read_text()
    code, shown = code_and_output(text.split(section, 1)[1].split("\n## ", 1)[0], marker)
    # A file, as a user's script is: a custom-code step records the function's source.
    (tmp_path / "example.py").write_text(code)
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown


@pytest.mark.parametrize("misspelled, named", [
    ('"step_type": "RUN_FILTR", "step_params": {"FILTER_EXPRESSION": "col[units] > 1"}', "RUN_FILTR"),
    ('"step_type": "RUN_FILTER", "step_params": {"FILTER": "col[units] > 1"}', "FILTER"),
    ('"step_type": "SORT", "step_params": {"COLUMN_LIST": ["units"], "ASCENDING": [False]}', "ASCENDING"),
])
def test_the_readme_worksheet_example_refuses_a_steps_file_with_a_misspelled_kind_or_parameter(
        tmp_path, fresh_home, misspelled, named):
    # The example's own steps file, its filter step misspelled: the script stops, naming what is
    # wrong, instead of running the steps it could read and keeping the rows the filter drops.
    text = README.split("## Worksheets: `WorksheetManager`", 1)[1].split("\n## ", 1)[0]
    code, _ = code_and_output(text, "WorksheetManager()")
    step = '"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[units] > 1"}'
    assert code.count(step) == 1
    (tmp_path / "example.py").write_text(code.replace(step, misspelled))
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode != 0, done.stdout
    assert named in done.stderr.strip().splitlines()[-1], done.stderr[-2000:]
    assert "success" not in done.stdout


def test_the_step_kinds_reference_names_every_kind_with_its_parameters_and_the_verbs_as_they_are():
    import inspect

    from velmoracore.autorun import DataPipelineInternal
    from velmoracore.steps import StepParam, StepType

    section = README.split("## The step kinds", 1)[1].split("\n## ", 1)[0]
    rows = [line.split(" | ") for line in section.splitlines() if line.startswith("| `")]
    assert [row[0].strip("| `") for row in rows] == [kind.value for kind in StepType]
    # Every upper-case name in backticks of the parameter column is a StepParam.
    named = {name for row in rows for name in re.findall(r"`([A-Z][A-Z_]+)`", row[2])}
    assert named and named <= {param.value for param in StepParam}
    # Every verb is written with its real parameters and defaults.
    verbs = {}
    for row in rows:
        for name, arguments in re.findall(r"`(\w+)\(([^`]*)\)`", row[1]):
            if hasattr(DataPipelineInternal, name):
                verbs[name] = arguments
    assert len(verbs) >= 17
    for name, arguments in verbs.items():
        parameters = list(inspect.signature(getattr(DataPipelineInternal, name)).parameters.values())[1:]
        real = ", ".join(p.name if p.default is p.empty else f"{p.name}={p.default!r}" for p in parameters)
        assert arguments == real, name


def test_the_excel_export_is_as_the_readme_says(tmp_path, fresh_home):
    import inspect

    import openpyxl
    import pandas as pd

    from velmoracore.msgbase import InMemoryConnConf
    from velmoracore.sheetdesk import WorksheetManager

    said = " ".join(README.split("- The Excel export, `WorksheetManager.export_to_xl(", 1)[1].split(")`", 1)[0].split())
    parameters = list(inspect.signature(WorksheetManager.export_to_xl).parameters.values())[1:]
    assert said == ", ".join(p.name if p.default is p.empty else f"{p.name}={p.default!r}" for p in parameters)
    manager = WorksheetManager()
    manager.load(InMemoryConnConf(df=pd.DataFrame({"city": ["Oslo", "Rome"], "qty": [3, 1]})))
    for prep, sheets, header in [(True, ["Data", "__Original_Data", "__Data_Types"], ["index", "city", "qty"]),
                                 (False, ["Data"], ["city", "qty"])]:
        path = tmp_path / f"{prep}.xlsx"
        assert manager.export_to_xl(str(path), for_xl_prep=prep).success
        book = openpyxl.load_workbook(path)
        assert book.sheetnames == sheets
        data = book["Data"]
        assert [c.value for c in data[1]] == header and data.max_row == 3
        if prep:
            assert data.column_dimensions["A"].hidden and data.auto_filter.ref == "A1:C3"
            assert [book[name].sheet_state for name in sheets[1:]] == ["veryHidden", "veryHidden"]
            assert [c.value for c in book["__Original_Data"][2]] == [0, "Oslo", 3]
            assert [row[0].value for row in book["__Data_Types"].iter_rows()] == ["index", "city", "qty"]


def test_the_worksheet_manager_reads_and_writes_as_the_readme_says(tmp_path, fresh_home):
    import json

    import pandas as pd

    from velmoracore.bedrock import OPResult
    from velmoracore.diskio import Diskio
    from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
    from velmoracore.sheetdesk import WorksheetManager

    said = " ".join(README.split("## Worksheets: `WorksheetManager`", 1)[1].split("\n## ", 1)[0].split())
    parts = pd.DataFrame({"storm": ["Ana", "Bo", "Cy", "Di"], "wind": [40.0, 55.5, None, 70.0]})
    for folder in ["storms_parts", "storms.part", "storms.csv"]:
        (tmp_path / folder).mkdir()
        parts.iloc[:2].to_csv(tmp_path / folder / "part-0.csv", index=False)
        parts.iloc[2:].to_csv(tmp_path / folder / "part-1.csv", index=False)
    parts.to_csv(tmp_path / "storms.CSV", index=False)

    # A folder named without ".csv" or ".part" is no file type the load knows; with it, its parts load.
    assert 'a folder named `storms_parts` too, answers "File type not supported yet"' in said
    refused = WorksheetManager().load(DiskioConnConf(file_path=str(tmp_path / "storms_parts")))
    assert not refused.success and "File type not supported yet" in refused.msg
    assert not WorksheetManager().load(DiskioConnConf(file_path=str(tmp_path / "storms.CSV"))).success
    for folder in ["storms.part", "storms.csv"]:
        manager = WorksheetManager()
        assert manager.load(DiskioConnConf(file_path=str(tmp_path / folder))).success
        pd.testing.assert_frame_equal(manager.sheetmodel.df.reset_index(drop=True), parts)
    # JSON and pickle files are read whole, whatever the sampling asks.
    assert "`.xlsx`, `.json`\n  and `.pickle` files are read whole" in README
    parts.to_json(tmp_path / "storms.json")
    parts.to_pickle(tmp_path / "storms.pickle")
    for name in ["storms.json", "storms.pickle"]:
        manager = WorksheetManager()
        assert manager.load(DiskioConnConf(file_path=str(tmp_path / name), sampling_method="TOP", sample_size=1)).success
        pd.testing.assert_frame_equal(manager.sheetmodel.df, parts)
    # The CSV reader takes a folder of parts whatever its name, and samples as the README says.
    reader = Diskio()
    pd.testing.assert_frame_equal(reader.load_csv(file_path=str(tmp_path / "storms_parts")).reset_index(drop=True), parts)
    assert "`sampling` `'TOP'`, `'BOTTOM'` or `'RANDOM'` keeps `samples` rows, `'ALL'` or None every row" in said
    whole = str(tmp_path / "storms.csv" / "part-0.csv")
    assert reader.load_csv(file_path=whole, sampling="TOP", samples=1)["storm"].tolist() == ["Ana"]
    assert reader.load_csv(file_path=whole, sampling="BOTTOM", samples=1)["storm"].tolist() == ["Bo"]
    assert len(reader.load_csv(file_path=whole, sampling="RANDOM", samples=1)) == 1
    assert len(reader.load_csv(file_path=whole, sampling="ALL", samples=1)) == 2

    # The exports: CSV with a header line and no index; JSON as pandas' to_json writes it.
    frame = pd.DataFrame({"t": ["a", None], "d": pd.to_datetime(["2024-01-05 10:00", None]), "f": [1.5, None]},
                         index=[5, 7])
    manager = WorksheetManager()
    manager.load(InMemoryConnConf(df=frame))
    assert manager.export_to_csv(str(tmp_path / "out.csv")).success
    assert (tmp_path / "out.csv").read_text().splitlines() == ["t,d,f", "a,2024-01-05 10:00:00,1.5", ",,"]
    assert manager.export_to_json(str(tmp_path / "out.json")).success
    assert json.loads((tmp_path / "out.json").read_text()) == {
        "t": {"5": "a", "7": None}, "d": {"5": 1704448800000, "7": None}, "f": {"5": 1.5, "7": None}}

    # What an operation result holds.
    result = OPResult(success=True, msg="done", details="all of it")
    assert (result.status, result.success, result.msgs) == ("success", True, "done\nDetails: all of it")
    assert json.loads(result.to_json()) == {"worker_uuid": None, "status": "success", "msg": "done",
                                            "details": "all of it", "error_code": None}
    assert not OPResult(warning=True).success
