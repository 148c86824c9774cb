"""README.md: starts with the two commands and keeps its generated and listed facts true."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()

# The modules the package is made of.
ALL_MODULES = {
    "bedrock", "wrangle2", "steps", "wrangle", "sheetmodel", "basecfg", "diskio", "modelspec", "sockwire",
    "skyspec", "envkinds", "settingshub", "userprefs", "skycfg", "stsauth", "hostfiles", "sockline",
    "dockside", "fleet", "callhub", "sshkeys", "sheetdesk", "xferwork", "xferdesk", "autorun", "iamdesk",
    "teamsetup", "portbridge", "dirtree",
}


def test_starts_with_the_two_commands():
    first = [line.strip() for line in README.splitlines() if line.strip()][:2]
    assert first == ["bash scripts/run-example", "bash scripts/run-tests"]


def test_formula_list_matches_the_catalogue():
    generated = subprocess.run([sys.executable, str(ROOT / "scripts" / "formula-list")], capture_output=True,
                               text=True, check=True).stdout.strip()
    assert generated in README, "README's formula list is stale: run .venv/bin/python scripts/formula-list --write"


def test_modules_not_built_yet_are_exactly_those_without_sources():
    line = next((line for line in README.splitlines() if line.startswith("- Modules not built yet:")), "")
    listed = set(re.findall(r"`(\w+)`", line))  # no such line once every module is built
    built = {path.name for path in (ROOT / "velmoracore").iterdir() if any(path.rglob("*.cpp"))}
    assert listed & built == set(), f"README still lists built modules as not built yet: {sorted(listed & built)}"
    assert listed | built == ALL_MODULES, f"README's not-built list misses {sorted(ALL_MODULES - listed - built)}"
