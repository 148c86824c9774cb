"""pyproject.toml declares every package the modules import, with bounds that admit the pinned versions;
the engines' packages are extras the modules import only when a frame of theirs arrives."""
import ast
import importlib.metadata
import pathlib
import re
import sys
import tomllib

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]

# Modules of the GPU engines: named by the engine dispatch, never installed by this package.
GPU_ONLY = {"cudf", "cupy", "dask_cudf"}
# The extra that brings each engine's modules.
ENGINE_EXTRAS = {"dask": "dask", "distributed": "dask", "pyspark": "spark", "pyarrow": "dask"}

# The ways the C++ code names a module it imports: the import cache, the live look-ups, pybind11.
_CXX_IMPORTS = [
    re.compile(r'\bImport\s+\w+\s*\{\s*"([\w.]+)"'),
    re.compile(r'\b(?:import_module|import_module_ref|live_attr)\(\s*"([\w.]+)"'),
    re.compile(r'module_::import\(\s*"([\w.]+)"'),
]


def _cxx_imports():
    found = {}
    for path in [*ROOT.glob("velmoracore/**/*.cpp"), *ROOT.glob("velmoracore/**/*.hpp"),
                 *ROOT.glob("support/**/*.cpp"), *ROOT.glob("support/**/*.hpp")]:
        text = path.read_text()
        for pattern in _CXX_IMPORTS:
            for name in pattern.findall(text):
                found.setdefault(name.split(".")[0], set()).add(path.relative_to(ROOT).as_posix())
    return found


def _python_imports():
    found = {}
    for path in [*ROOT.glob("standins/*.py"), ROOT / "pkg" / "__init__.py"]:
        for node in ast.walk(ast.parse(path.read_text())):
            names = []
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            for name in names:
                found.setdefault(name.split(".")[0], set()).add(path.relative_to(ROOT).as_posix())
    return found


def _outside_imports():
    found = {}
    for source in (_cxx_imports(), _python_imports()):
        for name, paths in source.items():
            if name in sys.stdlib_module_names or name in ("velmoracore", "__future__"):
                continue
            found.setdefault(name, set()).update(paths)
    return found


def _distribution(module):
    dists = importlib.metadata.packages_distributions().get(module, [])
    if not dists and module in ENGINE_EXTRAS:
        # (an engine's extra need not be installed: its distribution is named as its module)
        return canonicalize_name(module)
    assert dists, f"no installed distribution provides the module {module!r}"
    return canonicalize_name(dists[0])


def _requirements(entries):
    return {canonicalize_name(Requirement(entry).name): Requirement(entry) for entry in entries}


def _pins(path=ROOT / "requirements.txt"):
    pins = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if "==" in line:
            name, version = line.split("==", 1)
            pins[canonicalize_name(name.split("[", 1)[0])] = version.strip()
    return pins


# The pinned set of scripts/setup and each CI lane's (.ci/lanes/NAME.txt), by name.
LANES = {"pinned": _pins(), **{path.stem: _pins(path) for path in sorted((ROOT / ".ci" / "lanes").glob("*.txt"))}}


def _declared():
    entries = list(PROJECT["dependencies"])
    for extra in PROJECT["optional-dependencies"].values():
        entries += extra
    return [Requirement(entry) for entry in entries]


def _lanes_of(requirement):
    """The lanes that install what `requirement` belongs to: every lane for a dependency, for an
    extra's entry the lanes that pin every package of that extra which is no plain dependency."""
    base = {canonicalize_name(Requirement(entry).name) for entry in PROJECT["dependencies"]}
    for entries in PROJECT["optional-dependencies"].values():
        if str(requirement) in [str(Requirement(entry)) for entry in entries]:
            own = {canonicalize_name(Requirement(entry).name) for entry in entries} - base
            return {lane: pins for lane, pins in LANES.items() if own <= set(pins)}
    return LANES


def test_the_walk_finds_the_imports_it_must_cover():
    imports = _outside_imports()
    # A few that each module family stands on; an empty walk would pass everything.
    assert {"pandas", "numpy", "websocket", "boto3", "botocore", "lz4", "chardet", "keyring", "cryptography",
            "dateutil", "openpyxl", "pyspark", "dask", "pyarrow"} <= set(imports)


def test_every_imported_package_is_declared():
    required = _requirements(PROJECT["dependencies"])
    extras = {extra: _requirements(entries) for extra, entries in PROJECT["optional-dependencies"].items()}
    missing = []
    for module, paths in sorted(_outside_imports().items()):
        if module in GPU_ONLY:
            continue
        dist = _distribution(module)
        if module in ENGINE_EXTRAS:
            if dist not in extras.get(ENGINE_EXTRAS[module], {}):
                missing.append(f"{module} ({dist}) in the extra [{ENGINE_EXTRAS[module]}], imported by {sorted(paths)}")
        elif dist not in required:
            missing.append(f"{module} ({dist}), imported by {sorted(paths)}")
    assert not missing, "pyproject.toml does not declare: " + "; ".join(missing)


def test_there_are_lanes_at_both_ends():
    assert {"pinned", "oldest", "newest"} <= set(LANES)


def test_declared_bounds_admit_every_lane():
    outside = []
    for requirement in _declared():
        name = canonicalize_name(requirement.name)
        assert name in LANES["pinned"], f"{requirement.name} is declared but not pinned in requirements.txt"
        for lane, pins in _lanes_of(requirement).items():
            if name in pins and not requirement.specifier.contains(pins[name], prereleases=True):
                outside.append(f"{requirement} does not admit {lane}'s {requirement.name}=={pins[name]}")
    assert not outside, "; ".join(outside)


def test_each_lower_bound_is_a_release_a_lane_runs():
    # A bound is as wide as a lane has run it: the oldest release admitted is one some lane installs.
    unrun = []
    for requirement in _declared():
        name = canonicalize_name(requirement.name)
        for spec in requirement.specifier:
            if spec.operator != ">=":
                continue
            ran = sorted({pins[name] for pins in LANES.values() if name in pins}, key=Version)
            if not ran or Version(ran[0]) != Version(spec.version):
                unrun.append(f"{requirement} while the oldest release a lane runs is {ran[:1]}")
    assert not unrun, "; ".join(unrun)


def test_the_modules_import_without_the_engine_extras(python_run):
    # Every module imports, and makes a worksheet manager, with the engines' packages absent.
    modules = sorted(path.name for path in (ROOT / "velmoracore").iterdir() if any(path.rglob("*.cpp")))
    blocked = sorted(set(ENGINE_EXTRAS) | GPU_ONLY)
    result = python_run(f"""
        import importlib, importlib.abc, sys
        class Absent(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in {blocked!r}:
                    raise ModuleNotFoundError(f"No module named {{name!r}}")
        sys.meta_path.insert(0, Absent())
        for name in {modules!r}:
            importlib.import_module("velmoracore." + name)
        import pandas as pd
        from velmoracore.autorun import DataPipelineInternal
        dp = DataPipelineInternal(pd.DataFrame({{"a": [1, 2]}}))
        dp.run_formula("b", "col[a] * 2")
        print(list(dp.get_df_copy()["b"]), sorted(m for m in sys.modules if m.split(".")[0] in {blocked!r}))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[2,", "4]", "[]"]


def test_every_extra_is_bounded_to_the_release_lines_the_lanes_run():
    # An unbounded extra lets pip pick a release line no lane has run (pyarrow 28 beside lanes on 26 and 27).
    loose = []
    for extra, entries in PROJECT["optional-dependencies"].items():
        for entry in entries:
            requirement = Requirement(entry)
            name = canonicalize_name(requirement.name)
            newest = max((pins[name] for pins in LANES.values() if name in pins), key=Version)
            next_line = f"{Version(newest).major + 1}.0"
            if requirement.specifier.contains(next_line, prereleases=True) or \
                    not any(spec.operator in ("<", "<=", "~=", "==") for spec in requirement.specifier):
                loose.append(f"[{extra}] {entry} (newest run {newest}) admits {next_line}")
    assert not loose, "extras without an upper bound: " + "; ".join(loose)
