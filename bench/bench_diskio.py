"""Local data files: read statistics, bottom and random sampling, and the worksheet file, on a
generated CSV file made in a temporary folder (not kept).

Size: VMR_BENCH_DISKIO_MB (default 1024, a 1 GiB file; run_all.py uses 200 so that a full run
stays short). Big baselines (a whole pandas read) are timed a few times only.
"""
import base64
import io
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import zipfile

import numpy as np
import pandas as pd

from harness import compare

import velmoracore.diskio as diskio
from velmoracore.diskio import Diskio, SheetmodelFile

MB = int(os.environ.get("VMR_BENCH_DISKIO_MB", "1024"))
HEAVY_REPEAT = 2  # timings of whole-file pandas reads


def make_csv(path, megabytes):
    rng = np.random.default_rng(7)
    n = 200_000
    chunk = pd.DataFrame({
        "id": np.arange(n), "amount": rng.normal(100, 30, n).round(4), "count": rng.integers(0, 10_000, n),
        "city": rng.choice(["Berlin", "Lyon", "Porto", "Turku", "Graz"], n),
        "note": rng.choice(["ok", "late", "returned", "gift wrap", "express"], n),
    }).to_csv(index=False).encode()
    header, body = chunk.split(b"\n", 1)
    with open(path, "wb") as f:
        f.write(header + b"\n")
        while f.tell() < megabytes * 1048576:
            f.write(body)
    return os.path.getsize(path)


def rows(df):
    return [tuple(r) for r in df.astype(str).itertuples(index=False)]


def main():
    if shutil.disk_usage(tempfile.gettempdir()).free < 3 * MB * 1048576:
        print(f"not enough free disk for a {MB} MiB file; skipped")
        return
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vmr-bench-diskio-"))
    try:
        run(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(folder):
    path = str(folder / "data.csv")
    size = make_csv(path, MB)
    print(f"generated CSV: {size / 1048576:.0f} MiB")
    dio = Diskio()

    half = (size + 1) // 2
    def wc():
        return int(subprocess.run(["wc", "-l", path], capture_output=True, text=True, check=True).stdout.split()[0])
    compare("line-feed scan of the whole file vs wc -l",
            lambda: sum(diskio._scan_blocks(path, half)[1:]), wc,
            check=lambda ours, base: None, repeat=3)
    block = str(folder / "two_blocks.csv")
    with open(path, "rb") as f, open(block, "wb") as out:
        out.write(f.read(102400))
        f.seek(-102400, 2)
        out.write(f.read())
    compare("two-block scan vs wc -l of the same 200 KiB",
            lambda: diskio._scan_blocks(path, 102400),
            lambda: subprocess.run(["wc", "-l", block], capture_output=True, check=True), repeat=15)
    compare("read statistics vs wc -l of the whole file", lambda: dio.get_file_read_stats(path),
            lambda: subprocess.run(["wc", "-l", path], capture_output=True, check=True), repeat=3)
    compare("read statistics vs pd.read_csv of the whole file", lambda: dio.get_file_read_stats(path),
            lambda: pd.read_csv(path), repeat=HEAVY_REPEAT)

    stats = dio.get_file_read_stats(path)

    def bottom():
        s = dio.get_file_read_stats(path)
        return dio.load_csv(path, encoding=s.encoding, sampling="bottom", samples=1000,
                            estimated_row_count=s.estimated_rows)

    def check_bottom(ours, base):
        assert rows(ours) == rows(base.tail(len(ours))) and len(ours) == 1000

    compare("bottom 1000 rows vs pd.read_csv(path).tail(1000)", bottom, lambda: pd.read_csv(path).tail(1000),
            check=check_bottom, repeat=HEAVY_REPEAT)

    def random():
        s = dio.get_file_read_stats(path)
        return dio.load_csv(path, encoding=s.encoding, sampling="random", samples=10000,
                            estimated_row_count=s.estimated_rows)

    def check_random(ours, base):
        assert len(ours) == 10000 and list(ours.columns) == list(base.columns)

    compare("random 10000 rows vs pd.read_csv(path).sample(10000)", random,
            lambda: pd.read_csv(path).sample(10000), check=check_random, repeat=HEAVY_REPEAT)
    del stats

    # Worksheet file: 2 x ~50 MiB of CSV and a 4 MiB worksheet JSON.
    part = pd.read_csv(path, nrows=1_000_000)
    original = part.to_csv(index=False)
    present = part.iloc[::2].to_csv(index=False)
    meta = json.dumps({"columns": [{"name": c, "stats": list(range(2000))} for c in part.columns] * 60})
    target = str(folder / "sheet.vmr")
    target_py = str(folder / "sheet_py.vmr")

    def save_ours():
        SheetmodelFile.save_sheetmodel_file(target, meta, io.StringIO(original), io.StringIO(present))

    def save_python():
        b2 = base64.b64encode(base64.b64encode(meta.encode("utf-8")))
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("core_version", "22.11.0".encode())
            z.writestr("meta_data", b2)
            z.writestr("original_data.csv", original.encode("utf-8"))
            z.writestr("present_data.csv", present.encode("utf-8"))
        with open(target_py + ".temp", "wb") as f:
            f.write(buffer.getvalue())
        os.replace(target_py + ".temp", target_py)

    compare("worksheet save vs zipfile+base64 in Python", save_ours, save_python, repeat=3)

    def open_python():
        with zipfile.ZipFile(target_py) as z:
            members = {n: z.read(n) for n in z.namelist()}
        data = json.loads(base64.b64decode(base64.b64decode(members["meta_data"])).decode("utf-8"))
        return data, io.BytesIO(members["original_data.csv"]), io.BytesIO(members["present_data.csv"])

    def check_open(ours, base):
        assert ours.sheetmodel_data_dict == base[0]
        assert ours.original_data_bytes_io.getvalue() == base[1].getvalue()

    compare("worksheet open vs zipfile+base64+json in Python", lambda: SheetmodelFile.read_sheetmodel_file(target),
            open_python, check=check_open, repeat=3)


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"(diskio benchmarks took {time.perf_counter() - start:.0f} s)")
