"""docs/formulas.md: one line for each formula of the catalogue, as scripts/formula-reference makes it,
with as many arguments as the formula's scalar form takes."""
import inspect
import pathlib
import re
import subprocess
import sys

from velmoracore.wrangle2 import WrangleC2

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "formulas.md"


def test_the_reference_is_what_the_catalogue_makes():
    generated = subprocess.run([sys.executable, str(ROOT / "scripts" / "formula-reference")], capture_output=True,
                               text=True, check=True).stdout
    assert REFERENCE.read_text() == generated, \
        "docs/formulas.md is stale: run .venv/bin/python scripts/formula-reference --write"


def test_every_formula_has_one_line_with_its_arguments():
    lines = {}
    for line in REFERENCE.read_text().splitlines():
        found = re.match(r"- `([A-Z0-9_.]+)\((.*?)\)` → ", line)
        if found:
            lines.setdefault(found[1], []).append(found[2])
    names = [entry[1] for entry in WrangleC2.arr_fn]
    assert len(names) == 207
    assert sorted(lines) == sorted(names), f"lines without a formula or formulas without a line: " \
        f"{sorted(set(lines) ^ set(names))}"
    for name in names:
        assert len(lines[name]) == 1, f"{name} has {len(lines[name])} lines"
        params = inspect.signature(getattr(WrangleC2, "vmr_" + name.lower().replace(".", "_"))).parameters.values()
        required = [p for p in params if p.kind is not p.VAR_POSITIONAL and p.default is p.empty]
        written = [a for a in lines[name][0].split(", ") if a and not a.startswith("[") and a != "..."]
        if not any(p.kind is p.VAR_POSITIONAL for p in params):
            assert len(written) == len(required), f"{name}({lines[name][0]}) against {len(required)} required arguments"


def test_the_readme_links_the_reference():
    assert "(docs/formulas.md)" in (ROOT / "README.md").read_text()
