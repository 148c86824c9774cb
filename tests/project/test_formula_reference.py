"""docs/formulas.md: one line for each formula of the catalogue, as scripts/formula-reference makes it,
with as many arguments as the formula's scalar form takes."""
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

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


def _shown(value):
    """An answer as the reference writes it."""
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if hasattr(value, "isoformat"):
        return value.isoformat(sep=" ") if hasattr(value, "hour") else value.isoformat()
    return "'" + value.replace("'", "\\'") + "'" if isinstance(value, str) else repr(value)


def test_every_example_of_the_reference_gives_its_answer_with_plain_values():
    import ast

    examples = re.findall(r"Example: `([A-Z0-9_.]+)\((.*?)\)` = `(.*?)`\.", REFERENCE.read_text())
    assert len(examples) > 80
    wrong = []
    for name, arguments, answer in examples:
        values = ast.literal_eval(f"({arguments},)") if arguments else ()
        try:
            got = _shown(getattr(WrangleC2, "vmr_" + name.lower().replace(".", "_"))(*values))
        except Exception as e:  # an example that raises is a wrong example
            got = f"raises {type(e).__name__}: {e}"
        if got != answer:
            wrong.append(f"{name}({arguments}) gives {got}, the reference says {answer}")
    assert not wrong, wrong


@pytest.mark.parametrize("name, call, holds", [
    ("FACT", lambda f: f(5), lambda a: isinstance(a, float) and a == 120),
    ("NEGATIVE", lambda f: (f(3), f(-3)), lambda a: a == (-3, 3)),
    ("CEILING2", lambda f: (f(-2.5), f(2.1)), lambda a: a == (-2, 3)),
    ("FLOOR2", lambda f: f(-2.5), lambda a: a == -3),
    ("INT2", lambda f: f(-2.5), lambda a: a == -2),
    ("AROUND", lambda f: (f(2.5), f(3.5)), lambda a: a == (2, 4)),
    ("TEXT", lambda f: (f(2.5), f(2.5, "0.00")), lambda a: a == ("2.5", "2.5")),
    ("TODAY", lambda f: f(), lambda a: (a.hour, a.minute, a.second, a.microsecond) == (0, 0, 0, 0)),
    ("DAY_OF_YEAR", lambda f: (f("2024-01-01"), f("2024-12-31")), lambda a: a == (1, 366)),
    ("WEEK_OF_YEAR", lambda f: (f("2027-01-01"), f("2027-01-04")), lambda a: a == (53, 1)),
    ("RANDBETWEEN", lambda f: [f(1, 10) for _ in range(20)],
     lambda a: all(isinstance(v, float) and 1 <= v <= 10 for v in a) and any(v != int(v) for v in a)),
    ("CREATE_INDICES", lambda f: f(), lambda a: a == 0),
])
def test_each_note_of_the_reference_says_what_the_form_does(name, call, holds):
    line = next(line for line in REFERENCE.read_text().splitlines() if line.startswith(f"- `{name}("))
    assert "**Note:**" in line
    assert holds(call(getattr(WrangleC2, "vmr_" + name.lower())))


def test_the_notes_on_refusals_and_columns_hold():
    import pandas as pd

    text = REFERENCE.read_text()
    with pytest.raises(NotImplementedError):
        WrangleC2.vmr_base(255, 16, 4)
    assert "A min_length raises NotImplementedError" in text
    with pytest.raises(ZeroDivisionError):
        WrangleC2.vmr_remainder(7, 0)
    assert pd.isna(WrangleC2.vmr_remainder_fast("PANDAS", 1, pd.Series([7.0]), 0).iloc[0])
    # FIND's text to find is one value for every row; the text searched may be a column.
    with pytest.raises(TypeError, match="Argument 'to_find' has incorrect type"):
        WrangleC2.vmr_find_fast("PANDAS", 2, pd.Series(["o", "a"]), pd.Series(["Oslo", "Lima"]))
    assert "Column form: within may be a column; a missing cell gives missing." in text
