"""Runs every bench_*.py of this folder: .venv/bin/python bench/run_all.py"""
import os
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
# The local-file benchmarks generate their data file; a 200 MiB one keeps a full run short
# (set VMR_BENCH_DISKIO_MB=1024 for the 1 GiB run).
os.environ.setdefault("VMR_BENCH_DISKIO_MB", "200")
# The worksheet manager's column questions at 1e6 rows (VMR_BENCH_SHEETDESK_ROWS=1000000,10000000 adds 1e7).
os.environ.setdefault("VMR_BENCH_SHEETDESK_ROWS", "1000000")
# The pipeline facade's verbs against pandas at 1e6 rows.
os.environ.setdefault("VMR_BENCH_AUTORUN_ROWS", "1000000")
# The file-tree benchmark makes its folders of files too: 20 000 files (set
# VMR_BENCH_DIRTREE_FILES=100000 for the full run).
os.environ.setdefault("VMR_BENCH_DIRTREE_FILES", "20000")
# The transfer benchmarks: a 100 MiB file and 2000 small files (VMR_BENCH_XFER_MB=1024 and
# VMR_BENCH_XFER_FILES=10000 for the full run).
os.environ.setdefault("VMR_BENCH_XFER_MB", "100")
os.environ.setdefault("VMR_BENCH_XFER_FILES", "2000")
sys.path.insert(0, str(here))
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}")
    runpy.run_path(str(script), run_name="__main__")
