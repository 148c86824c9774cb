"""The pages' tables of step kinds follow the kinds' declarations: docs/engines.md's table of what
each kind reads, writes and keeps is what scripts/step-kinds makes of them, and the README's table of
step kinds has one row for each declared kind, in their order."""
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
    begin, end = generated.splitlines()[0], generated.splitlines()[-1]
    assert page.count(begin) == 1 and page.count(end) == 1
    shown = page[page.index(begin):page.index(end) + len(end)] + "\n"
    assert shown == generated, "docs/engines.md's step kinds' table is stale: run .venv/bin/python scripts/step-kinds --write"


def test_the_table_has_one_row_for_each_declared_kind():
    kinds = [k["kind"] for k in WrangleC.step_kinds()]
    assert kinds and set(kinds) <= set(StepType.__members__)
    rows = re.findall(r"^\| `([A-Z_]+)` \| .* \| (the executor|its own) \|$", ENGINES.read_text(), re.M)
    assert [kind for kind, _ in rows] == kinds
    assert [lazy == "the executor" for _, lazy in rows] == [k["lazy_work"] for k in WrangleC.step_kinds()]


def test_the_readme_names_each_declared_kind_once_in_its_order():
    readme = (ROOT / "README.md").read_text()
    table = readme[readme.index("| kind | facade verb |"):]
    table = table[:table.index("\n\n")]
    rows = re.findall(r"^\| `([A-Z_]+)` \|", table, re.M)
    declared = [k["kind"] for k in WrangleC.step_kinds()]
    assert [r for r in rows if r in declared] == declared
    # the kinds the table has beyond the declared ones run only on a worker node
    assert all(r.startswith("NODE_") for r in rows if r not in declared)
