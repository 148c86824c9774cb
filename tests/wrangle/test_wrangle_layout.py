"""The step engine's sources keep their imports in two tables: every Python name the module calls
is an entry of the import cache declared once, in py_names.cpp (declared for the others in
py_names.hpp), but the engines' parts that are no public API of theirs, which the adapter
engine_parts.cpp declares (and engine_parts.hpp for the others); no other source declares an entry
of its own or reaches pandas through the module's `pd`."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE = ROOT / "velmoracore" / "wrangle"
SOURCES = sorted([*MODULE.rglob("*.cpp"), *MODULE.rglob("*.hpp")])
# An entry made anywhere: at namespace scope, static in a function, with braces or parentheses.
ENTRY = re.compile(r"\bvmr::Import\s+(\w+)\s*[{(]\s*\"([^\"]+)\"\s*(?:,\s*(\"[^\"]*\"|nullptr))?", re.S)
TABLES = [next(path for path in SOURCES if path.name == name) for name in ("py_names.cpp", "engine_parts.cpp")]


def _name(path):
    return str(path.relative_to(MODULE))


def _entries(table):
    return [(m.group(1), m.group(2), None if m.group(3) in (None, "nullptr") else m.group(3).strip('"'))
            for m in ENTRY.finditer(table.read_text())]


@pytest.mark.parametrize("path", [p for p in SOURCES if p not in TABLES], ids=_name)
def test_no_source_but_the_tables_declares_an_import(path):
    text = path.read_text()
    own = [m.group(1) for m in ENTRY.finditer(text)]
    assert not own, f"{_name(path)} declares import entries of its own (add them to py_names.cpp): {own}"
    assert 'ns("pd")' not in text, f"{_name(path)} reaches pandas through the module's `pd`, not the table"


def test_the_adapter_holds_the_engines_private_parts_and_the_table_none():
    """A name of Dask's or pandas on Spark's whose module or attribute is private is the adapter's."""
    def private(module, attr):
        return any(part.startswith("_") for part in module.split(".")) or (attr or "").startswith("_")
    table, adapter = (_entries(t) for t in TABLES)
    engines = ("dask", "distributed", "pyspark")
    assert [n for n, m, a in table if m.split(".")[0] in engines and private(m, a)] == []
    assert adapter and all(m.split(".")[0] in engines for _, m, _ in adapter)


@pytest.mark.parametrize("table", TABLES, ids=_name)
def test_the_table_declares_each_name_once_and_each_is_used(table):
    entries = _entries(table)
    assert len(entries) > 40
    names = [name for name, _, _ in entries]
    everywhere = [name for t in TABLES for name, _, _ in _entries(t)]
    looked_up = [(module, attr) for t in TABLES for _, module, attr in _entries(t)]
    assert sorted({n for n in everywhere if everywhere.count(n) > 1}) == []
    assert sorted({k for k in looked_up if looked_up.count(k) > 1}) == []
    header = table.with_suffix(".hpp")
    declared = re.findall(r"^extern constinit vmr::Import (\w+);", header.read_text(), re.M)
    assert sorted(declared) == sorted(names)
    # (the adapter's own checks and calls count as uses; the declarations themselves do not)
    others = "".join(path.read_text() for path in SOURCES if path not in (table, header))
    others += re.sub(r"constinit vmr::Import[^;]*;", "", table.read_text())
    unused = [name for name in names if not re.search(rf"\b{name}\b", others)]
    assert unused == [], f"{_name(table)} holds entries no source uses: {unused}"


def _engines_private_names():
    """The private attributes of Dask's and pandas on Spark's classes (and of a Dask frame and its
    expression, whose own are set on the object), by the modules the layer builds on, and apart the
    classes of their private modules. pandas on Spark's where its pandas layer imports (it does not on
    every pandas release: there its names are read on the lanes where it does)."""
    import ast
    import builtins
    import importlib
    import typing

    import dask.dataframe as dd
    import pandas as pd

    names = set()
    modules = ["dask.dataframe.dask_expr._expr", "dask.dataframe.dask_expr._collection",
               "dask.dataframe.dask_expr._shuffle", "dask.dataframe.dask_expr._concat",
               "dask.dataframe.dask_expr._cumulative", "dask.dataframe.dask_expr._merge",
               "dask.dataframe.dask_expr._groupby", "dask.dataframe.dask_expr.io.io", "dask._task_spec"]
    classed = list(modules)
    try:
        import pyspark.pandas  # noqa: F401
    except ImportError:
        pass
    else:
        modules += ["pyspark.pandas.internal", "pyspark.pandas.frame", "pyspark.pandas.series",
                    "pyspark.pandas.generic", "pyspark.sql.dataframe", "pyspark.sql.column"]
        classed += ["pyspark.pandas.internal", "pyspark.pandas.frame"]
    for module in modules:
        for value in vars(importlib.import_module(module)).values():
            if isinstance(value, type) and value.__module__.split(".")[0] in ("dask", "pyspark"):
                names.update(dir(value))
    frame = dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1)
    names.update(dir(frame), vars(frame), dir(frame.expr), vars(frame.expr))
    # (and what pandas on Spark sets on a frame of its own alone)
    names.update(("_psseries", "_psdf"))
    private = {n for n in names if n.startswith("_") and not n.startswith("__")}
    # The classes of the private modules, told by their name (where no public name or Python's own
    # syntax tree has it too).
    common = {*dir(ast), *dir(dd), *dir(pd), *dir(pd.api.typing), *dir(typing), *dir(builtins)}
    classes = set()
    for module in classed:
        classes.update(n for n, value in vars(importlib.import_module(module)).items()
                       if isinstance(value, type) and value.__module__ == module and n not in common)
    return private, classes


# A name as a whole text of its own (not a part of a text joined to another), and a private module path.
LITERAL = re.compile(r'(?<![+\w]\s)(?<![+\w])"(_?[A-Za-z]\w*)"(?!\s*\+)')
PRIVATE_MODULE = re.compile(r'"((?:dask|distributed|pyspark)(?:\.\w+)*\._\w*|pyspark\.pandas\.(?:internal|typedef|utils))\b')
# Every module's sources and the support code compiled into each: the parts are read in one adapter,
# whose checking core (and the parts more than one module reads) is support's, the step engine's own
# parts its own.
EVERY = sorted(p for folder in (ROOT / "velmoracore", ROOT / "support") for p in [*folder.rglob("*.cpp"),
                                                                                 *folder.rglob("*.hpp")])
ADAPTER = [path for path in EVERY if path.stem == "engine_parts"]
# The engines' modules named in a source: a class name of their private modules is a part read in the
# modules of the frame engines and where a source reaches an engine; elsewhere it is a word of its own
# (a worksheet's "Filter").
ENGINE_MODULE = re.compile(r'"(?:dask|distributed|pyspark)[."]')
ENGINE_FOLDERS = (ROOT / "velmoracore" / "wrangle", ROOT / "velmoracore" / "wrangle2", ROOT / "support")
# pandas' private attributes the package reads (the adapter's too).
PANDAS_PRIVATE = {"_is_copy", "_constructor", "_from_mgr", "_metadata"}


def _every_name(path):
    return str(path.relative_to(ROOT))


@pytest.fixture(scope="module")
def engines_private():
    pytest.importorskip("dask.dataframe")
    return _engines_private_names()


@pytest.mark.parametrize("path", [p for p in EVERY if p not in ADAPTER], ids=_every_name)
def test_no_source_but_the_adapter_reads_a_private_part_of_an_engine(path, engines_private):
    """Every private attribute of Dask's, pandas on Spark's or pandas' that a module reads, sets or
    defines in a class of its own goes through the adapter, whose parts check it once."""
    names, classes = engines_private
    text = path.read_text()
    engines = ENGINE_MODULE.search(text) or any(path.is_relative_to(f) for f in ENGINE_FOLDERS)
    private = names | PANDAS_PRIVATE | (classes if engines else set())
    read = sorted({n for n in LITERAL.findall(text) if n in private})
    assert read == [], f"{_every_name(path)} names the engines' private parts itself (the adapter's): {read}"
    modules = sorted(set(PRIVATE_MODULE.findall(text)))
    assert modules == [], f"{_every_name(path)} names the engines' private modules: {modules}"
    assert len(names) > 100 and len(classes) > 20
