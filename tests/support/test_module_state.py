"""Every extension module survives being taken out of sys.modules and imported again, and
offers the import cache's reset hook."""
import importlib
import importlib.machinery
import pathlib

import pytest

import velmoracore
from velmoracore._vmrsupport import function

# Every extension module the package holds.
NAMES = sorted(
    "velmoracore." + path.name.split(".")[0]
    for path in pathlib.Path(velmoracore.__file__).parent.iterdir()
    if path.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)))


def test_the_package_holds_its_extension_modules():
    assert {"velmoracore._vmrsupport", "velmoracore.bedrock", "velmoracore.wrangle2"} <= set(NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_reset_hook(name):
    hook = importlib.import_module(name).__reset_import_cache__
    assert type(hook) is function and hook() is None and hook.__doc__


def test_every_module_imports_again_after_removal(python_run):
    proc = python_run(
        f"""
        import gc, importlib, sys
        names = {NAMES!r}
        for name in names:
            importlib.import_module(name)
        for name in names:
            del sys.modules[name]
        gc.collect()
        for name in names:
            module = importlib.import_module(name)
            module.__reset_import_cache__()
        gc.collect()
        print("ok")
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "ok\n"), proc.stderr


def test_reimport_of_every_module(python_run):
    proc = python_run(
        """
        import gc, pickle, sys
        import pandas as pd
        names = ["velmoracore._vmrsupport", "velmoracore.bedrock", "velmoracore.wrangle2"]
        for name in names:
            __import__(name)
        for name in names:
            del sys.modules[name]
        gc.collect()
        from velmoracore.wrangle2 import WrangleC2
        from velmoracore.bedrock import OPResult, VMREng
        import velmoracore._vmrsupport as support
        gc.collect()
        print(type(WrangleC2.vmr_abs) is support.function, pickle.loads(pickle.dumps(OPResult.to_json)) is OPResult.to_json)
        print(WrangleC2.vmr_upper_fast(VMREng.PANDAS, None, pd.Series(["a"])).tolist(), OPResult(error=True).status)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True True\n['A'] error\n"


# A second interpreter of the process, before or after the main one loaded the package: every
# module is refused there, and the main interpreter's modules keep working.
SECOND_INTERPRETER = """
try:
    import _interpreters as interpreters  # a failure there comes back as its description
except ImportError:
    import _xxsubinterpreters as interpreters  # a failure there is raised

    def failure_in(other, code):
        try:
            interpreters.run_string(other, code)
        except interpreters.RunFailedError as e:
            return str(e).split(":")[0].removeprefix("<class '").removesuffix("'>")

    def new_interpreter():
        return interpreters.create()
else:
    def failure_in(other, code):
        failed = interpreters.run_string(other, code)
        return None if failed is None else failed.type.__name__

    def new_interpreter():
        # one that admits modules of single-phase initialisation: the package refuses itself there
        return interpreters.create("legacy")
if {main_first}:
    from velmoracore.wrangle2 import WrangleC2
other = new_interpreter()
for name in ("velmoracore", "velmoracore.wrangle2", "velmoracore.basecfg"):
    print(name, failure_in(other, "import " + name) or "loaded")
interpreters.destroy(other)
from velmoracore.wrangle2 import WrangleC2
print(WrangleC2.vmr_upper("ok"))
"""


@pytest.mark.parametrize("main_first", [True, False])
def test_a_second_interpreter_is_refused_at_import(python_run, main_first):
    proc = python_run(SECOND_INTERPRETER.format(main_first=main_first), timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["velmoracore ImportError", "velmoracore.wrangle2 ImportError",
                                        "velmoracore.basecfg ImportError", "OK"]
