"""The floor loops of floor.c, compiled on first use with the interpreter's own compiler settings
into a cache folder beside this file, and loaded as a module."""
import hashlib
import importlib.util
import pathlib
import shlex
import subprocess
import sys
import sysconfig

import numpy as np

_here = pathlib.Path(__file__).parent


def load():
    source = _here / "floor.c"
    digest = hashlib.sha256(source.read_bytes() + sys.version.encode() + np.__version__.encode()).hexdigest()[:16]
    build = _here / ".floor-build"
    build.mkdir(exist_ok=True)
    target = build / f"_vmr_floor_{digest}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not target.exists():
        cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
        flags = shlex.split(sysconfig.get_config_var("CFLAGSFORSHARED") or "")
        cmd = [*cc, "-O3", "-shared", "-fPIC", *flags, f"-I{sysconfig.get_paths()['include']}",
               f"-I{np.get_include()}", str(source), "-o", str(target)]
        subprocess.run(cmd, check=True)
    spec = importlib.util.spec_from_file_location("_vmr_floor", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
