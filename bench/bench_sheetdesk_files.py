"""Opening a wide worksheet file: the worksheet manager's load (the frame's columns rebuilt in
their saved types) against the obvious pandas way on the same member texts (read every cell as
text, then astype with the saved types). The frame has columns of codes with leading zeros,
dates, nullable integers and floats; VMR_BENCH_SHEETDESK_WIDE=20000 sets the number of columns."""
import io
import os
import tempfile
import warnings

import numpy as np
import pandas as pd

from harness import compare
from velmoracore.diskio import SheetmodelFile
from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager

WIDTH = int(os.environ.get("VMR_BENCH_SHEETDESK_WIDE", "20000"))


def wide(width, rows=20):
    rng = np.random.default_rng(3)
    kinds = [
        lambda: pd.Series([f"{v:05d}" for v in rng.integers(0, 999, rows)], dtype=object),
        lambda: pd.Series(pd.to_datetime(rng.integers(1.6e9, 1.7e9, rows), unit="s")),
        lambda: pd.Series(pd.array(rng.integers(0, 9, rows), dtype="Int64")),
        lambda: pd.Series(rng.random(rows)),
    ]
    return pd.DataFrame({f"c{i}": kinds[i % len(kinds)]() for i in range(width)})


def main():
    warnings.simplefilter("ignore")
    frame = wide(WIDTH)
    manager = WorksheetManager()
    manager.load(InMemoryConnConf(df=frame))
    path = os.path.join(tempfile.mkdtemp(prefix="vmr-bench-"), "wide.vmr")
    assert manager.save_sheetmodel(DiskioConnConf(file_path=path)).success
    record = SheetmodelFile.read_sheetmodel_file(path)
    members = [record.original_data_bytes_io.getvalue(), record.present_data_bytes_io.getvalue()]
    types = dict(zip(frame.columns, frame.dtypes))

    def ours():
        opened = WorksheetManager()
        opened.load_sheetmodel(DiskioConnConf(file_path=path))
        return opened.sheetmodel.df

    def baseline():
        frames = [pd.read_csv(io.BytesIO(m), encoding="utf-8", dtype=object).astype(types) for m in members]
        return frames[1]

    compare(f"open worksheet of {WIDTH} columns", ours, baseline,
            check=lambda a, b: pd.testing.assert_frame_equal(a, frame) or pd.testing.assert_frame_equal(b, frame),
            repeat=3)
    os.remove(path)


if __name__ == "__main__":
    main()
