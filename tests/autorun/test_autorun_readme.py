import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = (Path(__file__).parents[2] / "README.md").read_text()


def test_readme_scripting_example_runs_as_shown(tmp_path, fresh_home):
    section = README.split("## Scripting a pipeline", 1)[1].split("\n## ", 1)[0]
    code, shown = re.findall(r"```(?:python)?\n(.*?)```", section, re.S)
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


@pytest.mark.parametrize("section, marker", [
    ("## Connections and joins", "StepType.JOIN"),
    ("## Using the package elsewhere", "def one_date_format"),
])
def test_readme_examples_run_as_shown(tmp_path, fresh_home, section, marker):
    code, shown = code_and_output(README.split(section, 1)[1].split("\n## ", 1)[0], marker)
    # A file, as a user's script is: a custom-code step records the function's source.
    (tmp_path / "example.py").write_text(code)
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
