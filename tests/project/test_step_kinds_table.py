"""The pages' tables of step kinds follow the kinds' records: docs/engines.md's table of what each
kind reads, writes and keeps, and the README's rows of the declared kinds (their verbs and
parameters), are what scripts/step-kinds makes of them."""
import pathlib
import re
import subprocess
import sys

from velmoracore.steps import StepType
from velmoracore.wrangle import WrangleC

ROOT = pathlib.Path(__file__).resolve().parents[2]
ENGINES = ROOT / "docs" / "engines.md"


def test_the_engines_page_table_is_what_the_declarations_make():
    generated = subprocess.run([sys.executable, str(ROOT / "scripts" / "step-kinds")], capture_output=True,
                               text=True, check=True).stdout
    page = ENGINES.read_text()
    begin, end = generated.splitlines()[0], "<!-- end of the step kinds' table -->"
    generated = generated[:generated.index(end) + len(end)] + "\n"
    assert page.count(begin) == 1 and page.count(end) == 1
    shown = page[page.index(begin):page.index(end) + len(end)] + "\n"
    assert shown == generated, "docs/engines.md's step kinds' table is stale: run .venv/bin/python scripts/step-kinds --write"


def test_the_table_has_one_row_for_each_declared_kind():
    kinds = [k["kind"] for k in WrangleC.step_kinds()]
    assert kinds and set(kinds) <= set(StepType.__members__)
    rows = re.findall(r"^\| `([A-Z_]+)` \| .* \| (the executor|its own) \|$", ENGINES.read_text(), re.M)
    assert [kind for kind, _ in rows] == kinds
    assert [lazy == "the executor" for _, lazy in rows] == [k["lazy_work"] for k in WrangleC.step_kinds()]


def test_the_readme_rows_of_the_declared_kinds_are_what_their_records_make():
    generated = subprocess.run([sys.executable, str(ROOT / "scripts" / "step-kinds")], capture_output=True,
                               text=True, check=True).stdout
    rows = generated[generated.index("\n| kind<!--") + 1:]
    readme = (ROOT / "README.md").read_text()
    assert readme.count(rows) == 1, "README.md's table of step kinds is stale: run .venv/bin/python scripts/step-kinds --write"
    assert [r for r in re.findall(r"^\| `([A-Z_]+)` \|", rows, re.M)] == [k["kind"] for k in WrangleC.step_kinds()]
    # the rows after the declared kinds' are of kinds that run only on a worker node
    after = readme[readme.index(rows) + len(rows):]
    after = after[:after.index("\n\n")]
    assert all(r.startswith("NODE_") for r in re.findall(r"^\| `([A-Z_]+)` \|", after, re.M)) and after
