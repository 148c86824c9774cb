"""velmoracore: formula library, data-preparation steps, worksheets and worker-node access.

Each module of the package is an extension module; import them by name,
for example ``from velmoracore.bedrock import OPResult``.
"""
import os as _os
import sys as _sys

from . import _vmrsupport

# The modules keep state of the whole process: a second interpreter is refused as the package loads
# there, before any module of it (whose copy that interpreter would get) can be used.
_vmrsupport._refuse_other_interpreter()

# Spark's Python workers run the formulas of pandas-on-Spark frames, so they need an interpreter that
# has this package and pandas: this one, unless the caller chose another. Spark reads the setting
# when its context starts, so a session started after this import picks it up.
_os.environ.setdefault("PYSPARK_PYTHON", _sys.executable)
