"""velmoracore: formula library, data-preparation steps, worksheets and worker-node access.

Each module of the package is an extension module; import them by name,
for example ``from velmoracore.bedrock import OPResult``.
"""
import os as _os
import sys as _sys

# Spark's Python workers run the formulas of pandas-on-Spark frames, so they need an interpreter that
# has this package and pandas: this one, unless the caller chose another. Spark reads the setting
# when its context starts, so a session started after this import picks it up.
_os.environ.setdefault("PYSPARK_PYTHON", _sys.executable)
