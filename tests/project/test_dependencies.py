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


def _pins():
    pins = {}
    for line in (ROOT / "requirements.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if "==" in line:
            name, version = line.split("==", 1)
            pins[canonicalize_name(name.split("[", 1)[0])] = version.strip()
    return pins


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


def test_declared_bounds_admit_the_pinned_versions():
    pins = _pins()
    entries = list(PROJECT["dependencies"])
    for extra in PROJECT["optional-dependencies"].values():
        entries += extra
    for entry in entries:
        requirement = Requirement(entry)
        name = canonicalize_name(requirement.name)
        assert name in pins, f"{requirement.name} is declared but not pinned in requirements.txt"
        assert requirement.specifier.contains(pins[name], prereleases=True), \
            f"{entry} does not admit the pinned {requirement.name}=={pins[name]}"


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


def test_every_extra_is_bounded_to_the_pinned_release_line():
    # An unbounded extra lets pip pick the next release line (pyarrow 27 beside a suite run on 26).
    pins = _pins()
    loose = []
    for extra, entries in PROJECT["optional-dependencies"].items():
        for entry in entries:
            requirement = Requirement(entry)
            pinned = pins[canonicalize_name(requirement.name)]
            next_line = f"{int(pinned.split('.')[0]) + 1}.0"
            if requirement.specifier.contains(next_line, prereleases=True) or \
                    not any(spec.operator in ("<", "<=", "~=", "==") for spec in requirement.specifier):
                loose.append(f"[{extra}] {entry} (pinned {pinned}) admits {next_line}")
    assert not loose, "extras without an upper bound: " + "; ".join(loose)
