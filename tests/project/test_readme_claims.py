"""README.md (the user's page) starts with the two commands and the install, and it and the pages of
docs/ keep their generated and listed facts true."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
INTERNALS = (ROOT / "docs" / "internals.md").read_text()
SETUP = (ROOT / "docs" / "setup.md").read_text()

# The modules the package is made of.
ALL_MODULES = {
    "bedrock", "wrangle2", "steps", "wrangle", "sheetmodel", "basecfg", "diskio", "modelspec", "sockwire",
    "skyspec", "envkinds", "settingshub", "userprefs", "skycfg", "stsauth", "hostfiles", "sockline",
    "dockside", "fleet", "callhub", "sshkeys", "sheetdesk", "xferwork", "xferdesk", "autorun", "iamdesk",
    "teamsetup", "portbridge", "dirtree",
}


def test_starts_with_a_title_a_three_line_description_and_the_two_commands():
    first = [line.strip() for line in README.splitlines() if line.strip()][:6]
    assert first[0] == "# velmoracore"
    assert not any(line.startswith(("#", "bash ")) for line in first[1:4])
    assert first[4:] == ["bash scripts/run-example", "bash scripts/run-tests"]


def test_the_readme_is_one_page_with_the_install_on_its_first_screen():
    lines = README.splitlines()
    assert len(lines) < 400, f"README.md has {len(lines)} lines"
    first_screen = "\n".join(lines[:40])
    for command in ['pip install <checkout>', 'pip install "<checkout>[dask]"', 'pip install "<checkout>[spark]"']:
        assert command in first_screen, command


def test_the_readme_links_the_internals_and_every_relative_link_names_a_file():
    assert "(docs/internals.md)" in README and "(docs/engines.md)" in README
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    for page, text in [(page, page.read_text()) for page in pages]:
        if page.name == "formulas.md":
            continue  # generated, links nothing
        targets = re.findall(r"\]\((?!https?:)([^)#]+)(?:#([^)]*))?\)", text)
        assert targets or page.name not in {"README.md", "internals.md"}, page.name
        for target, anchor in targets:
            assert (page.parent / target).is_file(), (page.name, target)
            if anchor:  # a heading of that page, as the page's viewer names it
                headings = re.findall(r"^#+ (.+)$", (page.parent / target).read_text(), re.M)
                slugs = {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in headings}
                assert anchor in slugs, (page.name, target, anchor)


def test_formula_list_matches_the_catalogue():
    generated = subprocess.run([sys.executable, str(ROOT / "scripts" / "formula-list")], capture_output=True,
                               text=True, check=True).stdout.strip()
    assert generated in README, "README's formula list is stale: run .venv/bin/python scripts/formula-list --write"


def test_modules_not_built_yet_are_exactly_those_without_sources():
    line = next((line for line in INTERNALS.splitlines() if line.startswith("- Modules not built yet:")), "")
    listed = set(re.findall(r"`(\w+)`", line))  # no such line once every module is built
    built = {path.name for path in (ROOT / "velmoracore").iterdir() if any(path.rglob("*.cpp"))}
    assert listed & built == set(), f"docs/internals.md still lists built modules as not built yet: {sorted(listed & built)}"
    assert listed | built == ALL_MODULES, f"docs/internals.md's not-built list misses {sorted(ALL_MODULES - listed - built)}"


def _imports_of(module):
    """The package modules a module's sources import (the outside stand-ins left out)."""
    text = "".join(path.read_text() for path in (ROOT / "velmoracore" / module).rglob("*.[ch]pp"))
    return set(re.findall(r'"velmoracore\.(\w+)', text)) & ALL_MODULES - {module}


def test_layers_hold_every_module_and_each_imports_only_its_own_or_lower_layers():
    block = INTERNALS.split("<!-- layers -->", 1)[1].split("<!-- end of layers -->", 1)[0]
    layer_of = {}
    for line in block.strip().splitlines():
        number, modules = re.fullmatch(r"(\d+)\. [^`]+: (.+)", line).groups()
        for module in re.findall(r"`(\w+)`", modules):
            assert module not in layer_of, f"{module} is in two layers"
            layer_of[module] = int(number)
    assert set(layer_of) == ALL_MODULES
    above = sorted(f"{module} (layer {layer_of[module]}) imports {other} (layer {layer_of[other]})"
                   for module in ALL_MODULES for other in _imports_of(module) if layer_of[other] > layer_of[module])
    assert not above, "docs/internals.md's layers are not true: " + "; ".join(above)


def test_the_step_engine_folders_are_those_listed_and_only_the_engine_layer_includes_an_engine_s_headers():
    block = INTERNALS.split("<!-- wrangle folders -->", 1)[1].split("<!-- end of wrangle folders -->", 1)[0]
    listed = re.findall(r"^\s*- `([\w/]+)/`: ", block, re.M)
    module = ROOT / "velmoracore" / "wrangle"
    sources = [*module.rglob("*.cpp"), *module.rglob("*.hpp")]
    folder_of = {path: path.parent.relative_to(module).as_posix() for path in sources}
    # A source at the module's top lies in folder "." and no listed folder.
    assert sorted(listed) == sorted(set(folder_of.values())), "docs/internals.md's folders of the step engine are not true"
    engines_own = {path.name for path in sources if path.suffix == ".hpp" and folder_of[path].startswith("engines/")}
    assert engines_own, "no engine of the engine layer has a header of its own"
    outside = sorted(f"{folder_of[path]}/{path.name} includes {name}" for path in sources
                     if not folder_of[path].startswith("engines")
                     for name in re.findall(r'#include "([^"]+)"', path.read_text()) if name in engines_own)
    assert not outside, "an engine's own header is included outside the engine layer: " + "; ".join(outside)


def test_the_step_kinds_reach_the_lazy_engines_only_through_the_executor():
    # The kinds' own files, the formula's, the filter's and the connection steps' see of the engine
    # layer its narrow interface alone (executor.hpp): the layer's own header and the engines' stay
    # the engine layer's.
    module = ROOT / "velmoracore" / "wrangle"
    layer_headers = {path.name for path in (module / "engines").rglob("*.hpp")} - {"executor.hpp"}
    assert "step_engines.hpp" in layer_headers
    outside = sorted(f"{path.relative_to(module).as_posix()} includes {name}"
                     for folder in ("kinds", "formula", "filter", "io") for path in (module / folder).rglob("*.[ch]pp")
                     for name in re.findall(r'#include "([^"]+)"', path.read_text()) if name in layer_headers)
    assert not outside, "a step kind's file includes a header of the engine layer: " + "; ".join(outside)


def test_counted_figures_of_the_sample_output_are_true():
    pinned = [line for line in (ROOT / "requirements.txt").read_text().splitlines()
              if re.match(r"^[^#\s][^#]*==", line)]
    built = [path for path in (ROOT / "velmoracore").iterdir() if any(path.rglob("*.cpp"))]
    assert re.findall(r"installing the (\d+) pinned packages", SETUP) == [str(len(pinned))]
    assert re.findall(r"compiling and installing the (\d+) extension modules", SETUP) == [str(len(built))]
    # The build tool's count of steps changes with every source added: the page names none.
    assert re.findall(r"(\d+) build steps", README + SETUP) == []


def _printed_line_patterns():
    """What the set-up scripts print through `say` (and the hint texts they say), as patterns in
    which every shell expansion and printf field matches any text."""
    patterns = []
    for name in ("setup", "system-tools"):
        text = (ROOT / "scripts" / name).read_text().replace("\\\n", " ")
        formats = [m.group(1) for m in re.finditer(r'\bsay "(.*)"', text)]
        formats += [m.group(1).replace("%s", "$_") for m in re.finditer(r"printf '([^']*)'", text)]
        for fmt in formats:
            pattern, i = "", 0
            while i < len(fmt):
                if fmt.startswith(("$(", "${"), i):
                    opening, closing = fmt[i + 1], {"(": ")", "{": "}"}[fmt[i + 1]]
                    depth, j = 0, i + 1
                    while j < len(fmt):
                        depth += (fmt[j] == opening) - (fmt[j] == closing)
                        j += 1
                        if depth == 0:
                            break
                    pattern, i = pattern + ".*", j
                elif fmt[i] == "$":
                    j = i + 1
                    while j < len(fmt) and (fmt[j].isalnum() or fmt[j] == "_"):
                        j += 1
                    pattern, i = pattern + ".*", j
                elif fmt.startswith('\\"', i):
                    pattern, i = pattern + '"', i + 2
                else:
                    pattern, i = pattern + re.escape(fmt[i]), i + 1
            if pattern.replace(".*", ""):
                patterns.append(re.compile(pattern))
    return patterns


def test_the_sample_set_up_output_holds_only_lines_the_set_up_prints():
    section = SETUP.split("## What the set-up prints", 1)[1].split("\n## ", 1)[0]
    sample = [line[4:] for line in section.splitlines() if line.startswith("    ")]
    patterns = _printed_line_patterns()
    assert len(sample) > 15 and len(patterns) > 15
    unprinted = [line for line in sample
                 if not line.startswith("setup: ") or not any(p.fullmatch(line[7:]) for p in patterns)]
    assert not unprinted, f"docs/setup.md's sample set-up output holds lines the set-up does not print: {unprinted}"
