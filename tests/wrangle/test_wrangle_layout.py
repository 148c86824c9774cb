"""The step engine's sources keep one import table: every Python name the module calls is an entry
of the import cache declared once, in py_names.cpp (declared for the others in py_names.hpp), and no
other source declares an entry of its own or reaches pandas through the module's `pd`."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE = ROOT / "velmoracore" / "wrangle"
SOURCES = sorted([*MODULE.rglob("*.cpp"), *MODULE.rglob("*.hpp")])
# An entry made anywhere: at namespace scope, static in a function, with braces or parentheses.
ENTRY = re.compile(r"\bvmr::Import\s+(\w+)\s*[{(]\s*\"([^\"]+)\"\s*(?:,\s*(\"[^\"]*\"|nullptr))?", re.S)
TABLE = next(path for path in SOURCES if path.name == "py_names.cpp")
HEADER = TABLE.with_suffix(".hpp")


def _name(path):
    return str(path.relative_to(MODULE))


@pytest.mark.parametrize("path", [p for p in SOURCES if p != TABLE], ids=_name)
def test_no_source_but_the_table_declares_an_import(path):
    text = path.read_text()
    own = [m.group(1) for m in ENTRY.finditer(text)]
    assert not own, f"{_name(path)} declares import entries of its own (add them to py_names.cpp): {own}"
    assert 'ns("pd")' not in text, f"{_name(path)} reaches pandas through the module's `pd`, not the table"


def test_the_table_declares_each_name_once_and_each_is_used():
    entries = [(m.group(1), m.group(2), None if m.group(3) in (None, "nullptr") else m.group(3).strip('"'))
               for m in ENTRY.finditer(TABLE.read_text())]
    assert len(entries) > 100
    names = [name for name, _, _ in entries]
    looked_up = [(module, attr) for _, module, attr in entries]
    assert sorted({n for n in names if names.count(n) > 1}) == []
    assert sorted({k for k in looked_up if looked_up.count(k) > 1}) == []
    declared = re.findall(r"^extern constinit vmr::Import (\w+);", HEADER.read_text(), re.M)
    assert sorted(declared) == sorted(names)
    others = "".join(path.read_text() for path in SOURCES if path not in (TABLE, HEADER))
    unused = [name for name in names if not re.search(rf"\b{name}\b", others)]
    assert unused == [], f"py_names.cpp holds entries no source uses: {unused}"
