import os
import re
import subprocess
import sys
from pathlib import Path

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
