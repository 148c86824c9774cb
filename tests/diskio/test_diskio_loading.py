import io
import json
import logging
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from velmoracore.bedrock import Bedrock
from velmoracore.diskio import Diskio


def rows(df):
    return [tuple(r) for r in df.astype(str).itertuples(index=False)]


@pytest.mark.parametrize(
    "version, expected",
    [("1.2.5", {"error_bad_lines": False, "warn_bad_lines": False}), ("1.3.0", {"on_bad_lines": "skip"}),
     ("2.0.3", {"on_bad_lines": "skip"}), ("1.3", {"error_bad_lines": False, "warn_bad_lines": False})],
)
def test_bad_lines_option_follows_the_pandas_version(monkeypatch, log_records, version, expected):
    monkeypatch.setattr(pd, "__version__", version)
    assert Diskio().bad_lines_param == expected


def test_pre_release_pandas_version_fails_the_constructor(monkeypatch, log_records):
    monkeypatch.setattr(pd, "__version__", "1.3.0rc1")
    with pytest.raises(ValueError, match="invalid literal for int"):
        Diskio()


def test_fields_and_version_tuple(dio):
    assert list(vars(dio)) == ["logger", "bad_lines_param"]
    assert dio.logger.logger.name == "velmora"  # the adapter of basecfg's log manager
    assert Diskio._version_tuple("2.0.3") == (2, 0, 3)


@pytest.fixture
def ten_rows(write):
    return write("ten.csv", "a,b\n" + "".join(f"{i},{i * 2}\n" for i in range(10)))


@pytest.mark.parametrize("sampling", ["TOP", "Top", "top"])
def test_top_in_any_case(dio, ten_rows, sampling):
    df = dio._load_csv(ten_rows, "utf-8", sampling, 3, None)
    assert list(df.index) == [0, 1, 2] and list(df["a"]) == [0, 1, 2]


@pytest.mark.parametrize("sampling", [None, ""])
def test_no_technique_reads_everything(dio, ten_rows, sampling):
    assert len(dio._load_csv(ten_rows, "utf-8", sampling, 3, None)) == 10


def test_top_with_more_samples_than_rows(dio, ten_rows):
    assert len(dio._load_csv(ten_rows, None, "top", 1000, None)) == 10
    assert len(dio._load_csv(ten_rows, None, "top", None, None)) == 10


def test_unknown_technique(dio, ten_rows):
    with pytest.raises(AttributeError) as e:
        dio._load_csv(ten_rows, "utf-8", " Top", 3, None)
    assert str(e.value) == "Unknown sampling technique  top"


def test_argument_types_are_checked(dio):
    with pytest.raises(TypeError) as e:
        dio._load_csv(5, "utf-8", "all", 1, 1)
    assert str(e.value) == "Argument 'file_path' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError, match=r"Argument 'encoding' has incorrect type \(expected str, got bytes\)"):
        dio.load_csv("x.csv", encoding=b"utf-8")


@pytest.mark.parametrize("sampling", ["all", "top"])
def test_malformed_rows_are_dropped_counted_and_logged(dio, write, log_records, sampling):
    path = write("bad.csv", "a,b\n1,2\n3,4,5\n6,7\n8,9,10,11\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        df = dio._load_csv(path, "utf-8", sampling, 10, None)
    assert rows(df) == [("1", "2"), ("6", "7")]
    assert log_records.messages("WARNING") == [
        f"2 malformed row(s) were left out of {path}"]


def test_detected_encoding_is_used(dio, write):
    path = write("latin.csv", "name,city\n" + "Zoë,Köln\nRené,Zürich\n" * 300, encoding="latin-1")
    df = dio.load_csv(path)
    assert df["name"].iloc[0] == "Zoë" and len(df) == 600


PNG_TOP = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10" + bytes(range(256)) * 8


@pytest.mark.parametrize("name, content, encoding, note", [
    ("picture.csv", PNG_TOP, "utf-8", "{path} holds binary data, not text: it is not a CSV file"),
    ("latin.csv", "name\nÇa va\n".encode("latin-1") * 50, "utf-8",
     '{path} is not utf-8 text: pass its encoding (encoding="latin-1", for example), or encoding=None to have it'
     ' detected'),
])
def test_decode_error_names_its_cause_and_keeps_its_kind(dio, write, name, content, encoding, note):
    path = write(name, content)
    with pytest.raises(UnicodeDecodeError) as e:
        dio.load_csv(path, encoding=encoding)
    assert e.value.__notes__ == [note.format(path=path)]


@pytest.mark.parametrize("name", ["picture.png", "noise.bin"])
def test_binary_file_with_detection_is_named_as_no_csv_file(dio, write, name):
    path = write(name, PNG_TOP)
    with pytest.raises(LookupError, match=r"unknown encoding: \? \(.*holds binary data, not text: it is not a CSV"
                                          r" file\)"):
        dio.load_csv(path)


def test_binary_file_named_csv_with_detection_says_it_holds_binary_data_without_a_traceback(dio, write,
                                                                                            log_records, capfd):
    path = write("picture.csv", PNG_TOP)
    with pytest.raises(Exception) as e:
        dio.load_csv(path)
    assert type(e.value) is Exception
    assert str(e.value).startswith("Could not read file with detected encoding ")
    assert str(e.value).endswith(f"File path: {path}\n\n{path} holds binary data, not text: it is not a CSV file")
    error = [r for r in log_records.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in error] == [f"Could not get file stats {path}"] and not error[0].exc_info
    assert "Traceback" not in capfd.readouterr().err


# A fresh process, as a user runs it: the velmora logger as the package configures it, or a script's
# own logging.basicConfig first; each way to read a CSV file is given a real PNG picture, and each
# tells the user that the file holds binary data.
PNG_AS_CSV_CHILD = r"""
import json, logging, pathlib, struct, sys, zlib
way, logs, folder = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
if logs == "basicConfig":
    logging.basicConfig(level=logging.DEBUG)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
pixels = b"".join(b"\0" + b"".join(bytes([y, x * 9 % 256, 0]) for x in range(64)) for y in range(64))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(pixels)) + chunk(b"IEND", b""))
(folder / "parts.csv").mkdir()
(folder / "parts.csv" / "picture.csv").write_bytes(png)
path = str(folder / "parts.csv" / "picture.csv")
from velmoracore.diskio import Diskio
from velmoracore.msgbase import DiskioConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.autorun import DataPipelineInternal
calls = {
    "Diskio.load_csv": lambda: Diskio().load_csv(path),
    "Diskio.load_csv utf-8": lambda: Diskio().load_csv(path, encoding="utf-8"),
    "Diskio.get_file_read_stats": lambda: Diskio().get_file_read_stats(path),
    "WorksheetManager.load": lambda: WorksheetManager().load(DiskioConnConf(file_path=path), encoding=None),
    "WorksheetManager.load folder": lambda: WorksheetManager().load(DiskioConnConf(file_path=str(folder / "parts.csv")),
                                                                    encoding=None),
    "WorksheetManager.load utf-8": lambda: WorksheetManager().load(DiskioConnConf(file_path=path)),
    "DataPipelineInternal.load": lambda: DataPipelineInternal().load(
        conn_conf_json=json.dumps({"conn_type": "DISKIO", "file_path": path})),
}
try:
    result = calls[way]()
    told = result.msg if getattr(result, "error", False) else None
except Exception as error:
    told = str(error) + "".join(getattr(error, "__notes__", []))
print(json.dumps(told))
"""


@pytest.mark.parametrize("logs", ["as configured", "basicConfig"])
@pytest.mark.parametrize("way", ["Diskio.load_csv", "Diskio.load_csv utf-8", "Diskio.get_file_read_stats",
                                 "WorksheetManager.load", "WorksheetManager.load folder", "WorksheetManager.load utf-8",
                                 "DataPipelineInternal.load"])
def test_png_bytes_as_a_csv_file_are_named_binary_with_no_traceback_on_stderr(tmp_path, way, logs):
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", PNG_AS_CSV_CHILD, way, logs, str(tmp_path)], capture_output=True,
                          text=True, timeout=120, env=env, cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-2000:]
    told = json.loads(done.stdout)
    assert told is not None and "holds binary data, not text: it is not a CSV file" in told, told
    # The file-stats error record the detection logs is the package's own, one line without a traceback.
    lines = done.stderr.splitlines()
    assert [line for line in lines if "Traceback" in line or ("ERROR" in line and "Could not get file stats" not in line)
            or "WARNING" in line] == [], done.stderr


@pytest.fixture
def parts(write):
    for k, name in enumerate(["a", "b", "c"]):
        write(f"data.csv/{name}.csv", "n,part\n" + "".join(f"{k * 5 + i},{name}\n" for i in range(5)))
    write("data.csv/notes.txt", "not data\n")
    write("data.csv/DATA.CSV", "n,part\n99,x\n")
    return str(write("data.csv/a.csv", open("data.csv/a.csv").read()).rsplit("/", 1)[0])


def test_folder_top_bottom_all_random(dio, parts):
    top = dio.load_csv(parts, encoding="utf-8", sampling="top", samples=7)
    assert list(top["n"]) == list(range(7)) and list(top.index) == list(range(7))
    bottom = dio.load_csv(parts, encoding="utf-8", sampling="bottom", samples=7)
    assert list(bottom["n"]) == list(range(8, 15)) and list(bottom.index) == list(range(3, 10))
    every = dio.load_csv(parts, encoding="utf-8", sampling="all")
    assert list(every["n"]) == list(range(15)) and list(every.index) == list(range(15))
    drawn = dio.load_csv(parts, sampling="random", samples=7)
    assert len(drawn) == 7 and set(drawn["n"]) <= set(range(15)) and list(drawn.index) == list(range(7))


def test_folder_parts_in_subfolders_come_at_their_name(dio, write):
    write("f.csv/a.csv", "n\n1\n")
    write("f.csv/b/x.csv", "n\n2\n")
    write("f.csv/c.csv", "n\n3\n")
    assert list(dio.load_csv("f.csv", encoding="utf-8")["n"]) == [1, 2, 3]


def test_folder_encoding_comes_from_its_largest_part(dio, write):
    write("enc.csv/a.csv", "x\n" + "é\n" * 200, encoding="latin-1")
    write("enc.csv/big.bin", bytes(range(256)) * 100)  # larger, but no part
    write("enc.csv/.hidden.csv", b"\x00" * 50000)
    write("enc.csv/noext", b"\xff" * 50000)
    assert dio._detect_encoding_from_path("enc.csv") == "ISO-8859-1"
    assert list(dio.load_csv("enc.csv")["x"])[:2] == ["é", "é"]


def test_encoding_of_an_empty_folder_fails(dio, home):
    (home / "empty").mkdir()
    with pytest.raises(ValueError, match="No file to detect the encoding from in empty"):
        dio._detect_encoding_from_path("empty")


def test_empty_csv_is_reported_as_empty(dio, write):
    path = write("empty.csv", "")
    with pytest.raises(pd.errors.EmptyDataError) as e:
        dio.load_csv(path)
    assert str(e.value) == f"The file is empty, there is no data to read.\n\nFile path: {path}"


# ---- encodings, line endings, quoted fields: the samplers give real rows of the file ---------

def table(n, newline="\n"):
    return "id,name,note" + newline + "".join(f"{i},name {i},x{i % 7}{newline}" for i in range(n))


ENCODINGS = [("utf-8", "utf-8"), ("utf-8-sig", "UTF-8-SIG"), ("latin-1", "ISO-8859-1"), ("utf-16", "UTF-16"),
             ("utf-32", "UTF-32")]


@pytest.mark.parametrize("encoding, detected", ENCODINGS)
def test_encodings_load_and_sample_real_rows(dio, write, encoding, detected):
    text = table(3000).replace("name 1,", "nämé 1,")
    path = write(f"t-{encoding}.csv", text, encoding=encoding)
    assert dio._detect_encoding_from_path(path) == detected
    full = pd.read_csv(path, encoding=encoding)
    got = dio.load_csv(path, encoding=detected)
    pd.testing.assert_frame_equal(got, full)
    bottom = dio._load_bottom(path, detected, 100, 3000)
    assert rows(bottom) == rows(full.tail(len(bottom))) and 90 <= len(bottom) <= 100
    drawn = dio._load_random(path, detected, 200, 3000)
    assert len(drawn) == 200 and set(rows(drawn)) <= set(rows(full))


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
def test_line_endings(dio, write, newline):
    path = write("nl.csv", table(2000, newline))
    full = pd.read_csv(io.StringIO(table(2000)))
    bottom = dio._load_bottom(path, "utf-8", 50, 2000)
    assert list(bottom.columns) == ["id", "name", "note"]
    assert rows(bottom) == rows(full.tail(len(bottom))) and len(bottom) >= 45
    drawn = dio._load_random(path, "utf-8", 100, 2000)
    assert set(rows(drawn)) <= set(rows(full)) and len(drawn) == 100


def quoted_table(n):
    body = "".join(f'{i},"line one of {i}\nline two, with comma\nline three",{i * 3}\n' for i in range(n))
    return "id,text,value\n" + body


def test_bottom_cut_inside_a_quoted_field_moves_to_a_real_line_end(dio, write):
    path = write("q.csv", quoted_table(500))
    full = pd.read_csv(path)
    size = len(quoted_table(500))
    for samples in range(5, 60, 7):  # tails that start at many places inside the fields
        bottom = dio._load_bottom(path, "utf-8", samples, 500)
        assert rows(bottom) == rows(full.tail(len(bottom))), samples
        assert len(bottom) >= samples - 2
    assert size > 0


def test_random_cut_inside_quoted_fields_keeps_whole_rows(dio, write):
    path = write("q.csv", quoted_table(5000))
    full = set(rows(pd.read_csv(path)))
    for _ in range(3):
        drawn = dio._load_random(path, "utf-8", 300, 5000)
        assert len(drawn) == 300 and set(rows(drawn)) <= full


def test_bottom_small_block_edges(dio, ten_rows):
    # 49 bytes, 4.9 per row: the last round(3.15 * 4.9) = 15 bytes start right at a line, which is
    # dropped as the partial first line; the tail then reads further back for the third row.
    assert rows(dio._load_bottom(ten_rows, "utf-8", 3, 10)) == [("7", "14"), ("8", "16"), ("9", "18")]
    everything = dio._load_bottom(ten_rows, "utf-8", 100, 10)
    assert len(everything) == 10 and list(everything.columns) == ["a", "b"]
    assert len(dio._load_bottom(ten_rows, "utf-8", 0, 10)) == 0


def test_bottom_takes_its_estimate_from_the_statistics(dio, ten_rows):
    # The statistics estimate 10 rows for this file, so no estimate and 10 read the same tail.
    assert dio.get_file_read_stats(ten_rows).estimated_rows == 10
    assert rows(dio._load_bottom(ten_rows, "utf-8", 3)) == rows(dio._load_bottom(ten_rows, "utf-8", 3, 10))


def test_random_of_a_small_file_is_in_file_order(dio, ten_rows):
    got = dio._load_random(ten_rows, "utf-8", 100, 10)
    assert list(got["a"]) == list(range(10))


def test_the_last_line_without_a_line_break_is_a_row_of_the_sample(dio, write):
    path = write("nofinal.csv", "a\n1\n2\n3")
    assert list(dio._load_random(path, "utf-8", 100, 3)["a"]) == [1, 2, 3]
    assert sorted(dio._load_random(path, "utf-8", 3, 3)["a"]) == [1, 2, 3]
    assert list(dio._load_bottom(path, "utf-8", 3, 3)["a"]) == [1, 2, 3]


def test_random_draws_anew(dio, write):
    path = write("many.csv", table(20000))
    np.random.seed(1)
    a = dio._load_random(path, "utf-8", 500, 20000)
    b = dio._load_random(path, "utf-8", 500, 20000)
    assert set(rows(a)) != set(rows(b))


def test_random_fallback_reads_every_nth_row_and_debug_raises(dio, write, monkeypatch):
    path = write("seven.csv", table(100), encoding="utf-7")  # no safe byte-wise cut
    got = dio._load_random(path, "utf-7", 10, 100)
    assert list(got["id"]) == list(range(9, 100, 10))
    monkeypatch.setattr(Bedrock, "DEBUG", True)
    with pytest.raises(NotImplementedError):
        dio._load_random(path, "utf-7", 10, 100)


def test_random_of_an_empty_file_fails_with_the_parser_error(dio, write):
    path = write("e.csv", "")
    with pytest.raises(pd.errors.EmptyDataError):
        dio._load_random(path, "utf-8", 10, 5)


def test_bottom_of_an_encoding_without_safe_cut_reads_the_whole_file(dio, write):
    path = write("seven.csv", table(100), encoding="utf-7")
    assert list(dio._load_bottom(path, "utf-7", 5, 100)["id"]) == [95, 96, 97, 98, 99]


def test_bottom_with_the_platform_encoding(dio, write):
    path = write("plain.csv", table(500))
    got = dio._load_bottom(path, None, 10, 500)
    assert len(got) >= 9 and rows(got) == rows(pd.read_csv(path).tail(len(got)))


def test_python_engine_reads_what_the_c_engine_refuses(dio, write, log_records):
    path = write("open_quote.csv", 'a,b\n"x,1\n')  # the C engine stops at the open quote
    df = dio._load_csv(path, "utf-8", "all", None, None)
    pd.testing.assert_frame_equal(df, pd.read_csv(path, engine="python", on_bad_lines="skip"))
    # the python engine drops the unterminated line, and the drop is reported
    assert log_records.messages() == [f"1 malformed row(s) were left out of {path}"]


# Every way in to a data file, each in a child (a read of a FIFO would wait for ever, one of a
# device run until memory gives out): a FIFO and a device are refused at once, by name.
NOT_REGULAR = """
import os, resource
from velmoracore.diskio import Diskio, _scan_blocks
from velmoracore.msgbase import DiskioConnConf
from velmoracore.sheetdesk import WorksheetManager
pages = int(open("/proc/self/statm").read().split()[0])
spare = pages * os.sysconf("SC_PAGE_SIZE") + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (spare, spare))  # a read without end fails, not the machine
d = Diskio()
calls = {
    "load_csv": lambda p: d.load_csv(p, encoding="utf-8", sampling="top", samples=10),
    "load_csv detecting": lambda p: d.load_csv(p),
    "_load_csv": lambda p: d._load_csv(p, "utf-8", "all", None, None),
    "_load_bottom": lambda p: d._load_bottom(p, "utf-8", 10, 100),
    "_load_random": lambda p: d._load_random(p, "utf-8", 10, 100),
    "_load_random header": lambda p: d._load_random(p, "utf-8", 0, 100),
    "get_file_read_stats": lambda p: d.get_file_read_stats(p),
    "_get_file_read_stats": lambda p: d._get_file_read_stats(p),
    "_detect_encoding_from_path": lambda p: d._detect_encoding_from_path(p),
    "_scan_blocks": lambda p: _scan_blocks(p, 10),
    "load_non_csv": lambda p: Diskio.load_non_csv(p[:-4] + ".json"),
    "WorksheetManager.load": lambda p: WorksheetManager().load(DiskioConnConf(file_path=p)).msg.splitlines()[-1],
}
for name, call in calls.items():
    try:
        print(name, "->", call(os.environ["DATA_PATH"]))
    except Exception as e:
        print(name, "->", type(e).__name__, e)
"""


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_fifo_or_a_device_is_no_data_file(tmp_path, python_run, kind):
    path = tmp_path / "data.csv"
    if kind == "fifo":
        os.mkfifo(path)
        os.mkfifo(tmp_path / "data.json")
    else:
        path.symlink_to("/dev/zero")
        (tmp_path / "data.json").symlink_to("/dev/zero")
    done = python_run(NOT_REGULAR, env={"DATA_PATH": str(path)})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    expected = []
    for line in lines:
        name = line.split(" -> ")[0]
        shown = str(path)[:-4] + ".json" if name == "load_non_csv" else str(path)
        refused = f"ValueError {shown!r} is not a regular file"
        expected.append(f"{name} -> " + (refused.replace("ValueError ", "ValueError occurred: ")
                                          if name == "WorksheetManager.load" else refused))
    assert len(lines) == 12 and lines == expected


# The path turns into a FIFO and back while loads run: every load reads the regular file or refuses
# the FIFO; none opens the FIFO and waits for a writer. A load that waits is let go by a writer
# opening the FIFO once the load has taken far longer than any other.
RACING_FIFO = """
import os, threading, time
from velmoracore.diskio import Diskio
folder = os.environ["DATA_FOLDER"]
path, text, fifo = (os.path.join(folder, n) for n in ("data.csv", "text.csv", "fifo"))
with open(text, "w") as f:
    f.write("a,b\\n" + "".join(f"{i},x\\n" for i in range(50)))
os.mkfifo(fifo)
os.link(text, path)
stop = False
def swap():
    n = 0
    while not stop:
        n += 1
        spare = f"{path}.{n}"
        os.link(fifo if n % 2 else text, spare)
        os.replace(spare, path)
threading.Thread(target=swap, daemon=True).start()
d = Diskio()
waited = 0
loads = [lambda: d.load_csv(path, encoding="utf-8"), lambda: d.load_csv(path, encoding="utf-8", sampling="top", samples=5),
         lambda: d._load_bottom(path, "utf-8", 5, 50)]
deadline = time.monotonic() + 20
n = 0
while time.monotonic() < deadline and n < 3000:
    n += 1
    done = threading.Event()
    def run(load=loads[n % 3]):
        try:
            load()
        except ValueError as e:
            assert "is not a regular file" in str(e), e
        finally:
            done.set()
    threading.Thread(target=run, daemon=True).start()
    if not done.wait(5):
        waited += 1
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets the waiting reader go
        done.wait(5)
stop = True
print(n, waited)
"""


def test_a_file_swapped_for_a_fifo_while_it_loads_never_blocks_the_load(tmp_path, python_run):
    done = python_run(RACING_FIFO, env={"DATA_FOLDER": str(tmp_path)}, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    loads, waited = map(int, done.stdout.split())
    assert waited == 0 and loads > 100


# Two loads at once on two threads, while a third thread warns through the user's own hook: the
# loads leave the warnings machinery as it was and hide none of the third thread's warnings.
LOADS_AND_WARNINGS = """
import os, threading, time, warnings
from velmoracore.diskio import Diskio

path = os.environ["DATA_PATH"]
shown = []
def hook(message, category, filename, lineno, file=None, line=None):
    shown.append(str(message))
warnings.showwarning = hook
filters = list(warnings.filters)
dio = Diskio()
counts = []
def load():
    for _ in range(40):
        counts.append(len(dio._load_csv(path, "utf-8", "all", None, None)))
loads = [threading.Thread(target=load) for _ in range(2)]
done = threading.Event()
issued = []
def third():
    while not done.is_set() or len(issued) < 200:
        issued.append(f"third {len(issued)}")
        warnings.warn(issued[-1], UserWarning)
        time.sleep(0.0002)
warner = threading.Thread(target=third)
warner.start()
for t in loads:
    t.start()
for t in loads:
    t.join()
done.set()
warner.join()
assert counts == [20001] * 80, counts
assert warnings.showwarning is hook and warnings.filters == filters, warnings.filters[:2]
assert shown == issued, (len(shown), len(issued))
print("ok")
"""


def test_loads_on_two_threads_leave_the_warnings_machinery_and_a_third_threads_warnings_alone(write, python_run):
    path = write("bad.csv", "a,b\n" + "1,2\n" * 20000 + "3,4,5\n6,7\n8,9,10,11\n")
    run = python_run(LOADS_AND_WARNINGS, env={"DATA_PATH": path}, timeout=300)
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr[-3000:]


# A header with no rows costs pandas time that grows with the square of its fields (a JSON file
# read as CSV is one such line); such a file is refused before pandas reads it, while a file as wide
# with rows, which pandas reads in time that grows with its fields, loads.
WIDE = 20_000


@pytest.mark.parametrize("content, message", [
    (json.dumps([{"id": i, "name": f"storm {i}"} for i in range(WIDE // 2)]), "holds JSON"),
    (",".join(f"c{i}" for i in range(WIDE)) + "\n", f"header line of {WIDE} fields and no rows"),
])
def test_a_wide_header_without_rows_is_refused_before_it_is_parsed(dio, tmp_path, content, message):
    path = tmp_path / "wide.csv"
    path.write_text(content)
    with pytest.raises(ValueError, match=message):
        dio.load_csv(str(path))


def test_a_wide_file_with_rows_loads(dio, tmp_path):
    path = tmp_path / "wide.csv"
    path.write_text(",".join(f"c{i}" for i in range(WIDE)) + "\n" + ",".join(str(i) for i in range(WIDE)) + "\n")
    df = dio.load_csv(str(path))
    assert df.shape == (1, WIDE) and df["c19999"].tolist() == [19999]


# The header alone (a read stats' first block holding no line end, a top or random sample of no
# rows) is pandas' header-alone answer, got without pandas' header-alone read of a wide header
# (its time grows with the square of the fields) where rows follow; a first row that makes pandas
# take a column for the index still gets pandas' own answer.
def header_file(path, fields, row_fields=None):
    names = [f"column_{i}" for i in range(fields)]
    row = ",".join(str(i) for i in range(row_fields or fields))
    path.write_text(",".join(names) + "\n" + row + "\n" + row + "\n")
    return names


@pytest.fixture
def read_csv_calls(monkeypatch):
    calls = []
    real = pd.read_csv

    def counted(*args, **kwargs):
        calls.append(kwargs.get("nrows"))
        return real(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", counted)
    return calls


@pytest.mark.parametrize("read", [
    lambda dio, p: dio.get_file_read_stats(p).preview_df,
    lambda dio, p: dio.load_csv(p, sampling="top", samples=0),
    lambda dio, p: dio.load_csv(p, sampling="random", samples=0),
], ids=["read stats", "top", "random"])
def test_a_wide_header_alone_is_read_with_its_first_row(dio, tmp_path, read_csv_calls, read):
    path = tmp_path / "wide.csv"
    names = header_file(path, WIDE)  # a first line longer than the preview block
    got = read(dio, str(path))
    assert 0 not in read_csv_calls and read_csv_calls, read_csv_calls
    assert list(got.columns) == names and len(got) == 0 and (got.dtypes == object).all()
    assert got.index.equals(pd.RangeIndex(0)) and type(got.index) is pd.RangeIndex


@pytest.mark.parametrize("row_fields", [2000, 2001, 1999])
def test_a_header_alone_is_pandas_answer_whatever_its_first_row(dio, tmp_path, read_csv_calls, row_fields):
    path = tmp_path / "wide.csv"
    header_file(path, 2000, row_fields)
    expected = pd.read_csv(path, nrows=0)
    read_csv_calls.clear()
    pd.testing.assert_frame_equal(dio.load_csv(str(path), sampling="top", samples=0), expected)
    if row_fields != 2001:  # one more field: the first column is the index, read as pandas reads it
        assert 0 not in read_csv_calls


# Malformed lines are counted for the load's warning without pandas' own count of them (its "warn"
# mode, whose cost grows with their square): the reader skips them, a byte pass over the file
# settles that none were dropped, and only where it cannot does a second read count the records.
def dropped_by_pandas(path):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        pd.read_csv(path, on_bad_lines="warn")
    return sum(str(w.message).count("Skipping line") for w in seen)


@pytest.fixture
def read_csv_options(monkeypatch):
    calls = []
    real = pd.read_csv

    def counted(*args, **kwargs):
        calls.append((kwargs.get("engine"), kwargs.get("on_bad_lines")))
        return real(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", counted)
    return calls


@pytest.mark.parametrize("body, reads", [
    ("".join(f"{i},{i}\n{i},{i},{i}\n" for i in range(5000)), 2),  # every other line malformed
    ("".join(f'{i},"x\ny"\n\n' if i % 7 else f"{i},1,2,3\n" for i in range(3000)), 2),  # line breaks in quotes
    ("".join(f"{i},{i}\r\n" for i in range(3000)), 1),  # nothing to count: the byte pass settles it
    ("".join(f"{i},{i}\n \n" for i in range(3000)), 2),  # blank lines leave room for a dropped row
])
def test_malformed_lines_are_counted_without_pandas_count_of_each(dio, write, log_records, read_csv_options,
                                                                  body, reads):
    path = write("many_bad.csv", "a,b\n" + body)
    expected = pd.read_csv(path, on_bad_lines="skip")
    dropped = dropped_by_pandas(path)
    read_csv_options.clear()
    got = dio.load_csv(path, encoding="utf-8")
    pd.testing.assert_frame_equal(got, expected)
    assert read_csv_options == [("c", "skip")] * reads
    told = [f"{dropped} malformed row(s) were left out of {path}"] if dropped else []
    assert log_records.messages("WARNING") == told


# JSON in a file named .csv is named as such, whatever its first line and however wide: read as CSV
# it is rows of "[" (a pretty-printed array) or a header of thousands of columns and no rows.
@pytest.mark.parametrize("text", [
    json.dumps([{"id": i, "name": f"storm {i}", "wind": i * 5} for i in range(1000)]),
    json.dumps([{"id": i, "name": f"storm {i}", "wind": i * 5} for i in range(300)], indent=2),
    json.dumps({"storms": [{"id": 1, "name": "a, b"}], "n": 1}, indent=1) + "\n\n",
    "\ufeff" + json.dumps([["id", "name"], [1, "x"]]),
])
def test_json_in_a_csv_file_is_refused_whatever_its_first_line(dio, write, text):
    path = write("storms.csv", text)
    for load in (lambda: dio.load_csv(path), lambda: dio.load_csv(path, encoding="utf-8", sampling="top")):
        with pytest.raises(ValueError, match="is not a CSV file: it holds JSON"):
            load()


@pytest.mark.parametrize("text", [
    "[id],[name]\n1,x\n2,y\n",  # bracketed names, as some databases write them
    '{"a": 1}\n{"a": 2}\n',  # lines of JSON are no one JSON value
    '[{"id": 1}],x\n2,y\n',
    '["a"]\n["b"]\n',
])
def test_a_csv_file_that_only_starts_as_json_loads_as_pandas_reads_it(dio, write, text):
    path = write("brackets.csv", text)
    pd.testing.assert_frame_equal(dio.load_csv(path, encoding="utf-8"), pd.read_csv(path, on_bad_lines="skip"))


# Text in UTF-16 or UTF-32 read with a byte encoding (the worksheet load's default UTF-8) is read
# with the encoding the file is detected in, as a load that is told none reads it.
WIDE_TEXT = "name,city,wind\n" + "".join(f"storm {i},Zürich,{i * 5}\n" for i in range(400))


@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be", "utf-16", "utf-32"])
def test_wide_unicode_text_named_utf8_is_read_in_its_detected_encoding(dio, write, log_records, codec):
    path = write("wide.csv", WIDE_TEXT.encode(codec))
    expected = pd.read_csv(path, encoding=codec)
    detected = dio.load_csv(path)
    pd.testing.assert_frame_equal(detected, expected)
    for sampling in ("all", "top"):
        pd.testing.assert_frame_equal(dio.load_csv(path, encoding="utf-8", sampling=sampling, samples=1000), expected)
    assert any("text, not utf-8: it was read as" in m for m in log_records.messages("WARNING"))


# Bytes that hold NUL characters and read as nothing but missing values were not read: refused.
# Where pandas reads values of such a file (pandas 3 keeps the characters), they are its answer.
def test_a_file_of_nul_bytes_read_as_nothing_but_missing_values_is_refused(dio, write):
    path = write("nul.csv", b"a,b\n" + b"\x00\x01,\x00\x02\n" * 300)
    read = pd.read_csv(path, encoding="utf-8")
    if read.isna().to_numpy().all():  # what the load would hand on
        with pytest.raises(ValueError, match="read as utf-8 text is nothing but missing values: it holds NUL bytes"):
            dio.load_csv(path, encoding="utf-8")
    else:
        pd.testing.assert_frame_equal(dio.load_csv(path, encoding="utf-8"), read)
    kept = write("some_nul.csv", b"a,b\n" + b"1,\x00\x02\n" * 300)
    pd.testing.assert_frame_equal(dio.load_csv(kept, encoding="utf-8"), pd.read_csv(kept, encoding="utf-8"))
