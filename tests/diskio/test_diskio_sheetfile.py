import base64
import io
import json
import os
import struct
import zipfile
import zlib

import pandas as pd
import pytest

import velmoracore.diskio as diskio_module
from velmoracore.diskio import Diskio, SheetmodelFile

JSON = json.dumps({"name": "Zoë's sheet", "steps": [1, 2, 3], "x": float("nan")})


def meta_of(text):
    return base64.b64encode(base64.b64encode(text.encode())).decode()


def test_save_without_data_and_read_back(home):
    SheetmodelFile.save_sheetmodel_file("s.vmr", JSON)
    with zipfile.ZipFile("s.vmr") as z:
        assert z.namelist() == ["core_version", "meta_data"]
        assert z.read("core_version") == b"22.11.0"
        assert z.read("meta_data").decode() == meta_of(JSON)
        assert {i.compress_type for i in z.infolist()} == {zipfile.ZIP_DEFLATED} and z.testzip() is None
    r = SheetmodelFile.read_sheetmodel_file("s.vmr")
    assert list(vars(r)) == ["saving_core_version", "sheetmodel_data_dict", "original_data_bytes_io",
                             "original_data_size", "present_data_bytes_io", "present_data_size"]
    assert r.saving_core_version == "22.11.0" and r.sheetmodel_data_dict["name"] == "Zoë's sheet"
    assert (r.original_data_bytes_io, r.original_data_size, r.present_data_bytes_io, r.present_data_size) == (None, 0, None, 0)
    assert not os.path.exists("s.vmr.temp")
    p = SheetmodelFile.read_sheetmodel_file("s.vmr", True)
    assert p.original_data_bytes_io.read() == b"" and p.present_data_bytes_io is None


def test_save_with_data_streams(home):
    original, present = "a,b\nä,1\n", ""
    o = io.StringIO(original)
    o.seek(0, 2)  # left at its end by the caller's write
    SheetmodelFile.save_sheetmodel_file(path="d.vmr", sheetmodel_data_json=JSON, original_df_str_io=o,
                                        present_df_str_io=io.StringIO(present))
    with zipfile.ZipFile("d.vmr") as z:
        assert z.namelist() == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
    r = SheetmodelFile.read_sheetmodel_file("d.vmr")
    assert r.original_data_bytes_io.read() == original.encode() and r.original_data_size == len(original.encode()) == 9
    assert r.present_data_bytes_io.read() == b"" and r.present_data_size == 0
    p = SheetmodelFile.read_sheetmodel_file("d.vmr", preview_only=True)
    assert p.original_data_bytes_io.read() == b"" and p.original_data_size == 0


def test_large_members_round_trip_through_the_host_reader(home):
    text = "".join(f"{i},{i * 7 % 1000},row {i}\n" for i in range(400000))  # several deflate blocks
    SheetmodelFile.save_sheetmodel_file("big.vmr", json.dumps([JSON] * 2000), io.StringIO(text), io.StringIO(text[:1000]))
    with zipfile.ZipFile("big.vmr") as z:
        assert z.testzip() is None
        assert z.read("original_data.csv").decode() == text
        assert base64.b64decode(base64.b64decode(z.read("meta_data"))).decode() == json.dumps([JSON] * 2000)
    r = SheetmodelFile.read_sheetmodel_file("big.vmr")
    assert r.original_data_bytes_io.getvalue().decode() == text


@pytest.mark.parametrize("left, removed", [
    ("a save cut short", True),  # what a failed save of earlier versions left under the fixed name
    ("a whole worksheet", True),
    ("notes", False),  # the user's own file of that name
    ("another archive", False),
    ("another user's save", False),
])
def test_replaces_the_target_and_only_a_leftover_temp_of_its_own(home, left, removed):
    with open("s.vmr", "w") as f:
        f.write("old")
    SheetmodelFile.save_sheetmodel_file("whole.vmr", JSON, io.StringIO("a,b\n1,2\n"))
    with open("whole.vmr", "rb") as f:
        saved = f.read()
    other = io.BytesIO()
    with zipfile.ZipFile(other, "w") as z:
        z.writestr("core_version.txt", "mine")
    content = {"a save cut short": saved[:60], "a whole worksheet": saved, "notes": b"report notes",
               "another archive": other.getvalue(), "another user's save": saved}[left]
    with open("s.vmr.temp", "wb") as f:
        f.write(content)
    if left == "another user's save":
        os.chown("s.vmr.temp", 65534, 65534)
    SheetmodelFile.save_sheetmodel_file("s.vmr", JSON)
    assert zipfile.is_zipfile("s.vmr")
    if removed:
        assert not os.path.exists("s.vmr.temp")
    else:
        with open("s.vmr.temp", "rb") as f:
            assert f.read() == content


SAVE_UNDER_FILE_SIZE_LIMIT = """
import io, json, os, resource, signal
from velmoracore.diskio import SheetmodelFile
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead of ending the process
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
data = "".join(f"{i},{i * 7919 % 100003}\\n" for i in range(200000))
try:
    SheetmodelFile.save_sheetmodel_file(os.environ["VMR_T_PATH"], "{}", io.StringIO(data))
    print(json.dumps("saved"))
except OSError as e:
    print(json.dumps(type(e).__name__ + ": " + e.strerror))
"""


def test_failed_write_leaves_the_old_file_and_no_temporary_file(home, python_run):
    with open("s.vmr", "w") as f:
        f.write("old")
    done = python_run(SAVE_UNDER_FILE_SIZE_LIMIT, env={"VMR_T_PATH": "s.vmr"})
    assert answer_of(done) == "OSError: File too large"
    assert open("s.vmr").read() == "old" and os.listdir(".") == ["s.vmr"]
    # A folder in the way of the old fixed temporary name is no obstacle any more.
    os.mkdir("s.vmr.temp")
    SheetmodelFile.save_sheetmodel_file("s.vmr", JSON)
    assert zipfile.is_zipfile("s.vmr") and sorted(os.listdir(".")) == ["s.vmr", "s.vmr.temp"]


CONCURRENT_SAVES = """
import io, json, sys, threading
from velmoracore.diskio import SheetmodelFile
path, who = sys.argv[1], sys.argv[2]
data = "".join(f"{i},{i * 7 % 1000},row {i}\\n" for i in range(50000))
errors = []
def run(k):
    for j in range(10):
        try:
            SheetmodelFile.save_sheetmodel_file(path, json.dumps({"who": who, "k": k, "j": j}), io.StringIO(data))
        except Exception as e:
            errors.append(repr(e))
pool = [threading.Thread(target=run, args=(k,)) for k in range(4)]
[t.start() for t in pool]
[t.join() for t in pool]
print(json.dumps(errors))
"""


def test_concurrent_saves_of_one_file_all_succeed_and_one_wins_whole(home):
    import subprocess
    import sys
    # Two processes at once, each with four threads saving the same file ten times.
    children = [subprocess.Popen([sys.executable, "-c", CONCURRENT_SAVES, "c.vmr", who], stdout=subprocess.PIPE,
                                 text=True) for who in ("a", "b")]
    errors = [json.loads(c.communicate(timeout=120)[0].strip().splitlines()[-1]) for c in children]
    assert errors == [[], []]
    assert os.listdir(".") == ["c.vmr"]
    saved = SheetmodelFile.read_sheetmodel_file("c.vmr")
    data = "".join(f"{i},{i * 7 % 1000},row {i}\n" for i in range(50000))
    assert saved.sheetmodel_data_dict["who"] in ("a", "b") and saved.original_data_bytes_io.read() == data.encode()


def answer_of(done):
    """The JSON line a child interpreter printed last."""
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def write_archive(path, members, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)


def test_older_layout_other_order_and_extra_member(home):
    # Members stored uncompressed, in another order, with an extra member.
    write_archive("old.vmr", [("present_data.csv", "a\n1\n"), ("extra", "x"), ("meta_data", meta_of("{\"v\": 1}")),
                              ("core_version", "21.3.0")], zipfile.ZIP_STORED)
    r = SheetmodelFile.read_sheetmodel_file("old.vmr")
    assert (r.saving_core_version, r.sheetmodel_data_dict, r.present_data_size) == ("21.3.0", {"v": 1}, 4)


def test_missing_version_and_line_broken_meta(home):
    b2 = meta_of(JSON)
    write_archive("s.vmr", [("meta_data", b2[:10] + "\n" + b2[10:])])
    r = SheetmodelFile.read_sheetmodel_file("s.vmr")
    assert r.saving_core_version is None and r.sheetmodel_data_dict["steps"] == [1, 2, 3]


@pytest.mark.parametrize(
    "members, message",
    [([("core_version", "22.11.0")], "Could not find worksheet meta_data. File was saved with version:22.11.0"),
     ([], "Could not find worksheet meta_data. File was saved with version:None"),
     ([("core_version", "22.11.0"), ("meta_data", "")],
      "Could not find worksheet meta data. File was saved with version:22.11.0")],
)
def test_missing_meta(home, members, message):
    write_archive("s.vmr", members)
    with pytest.raises(SystemError) as e:
        SheetmodelFile.read_sheetmodel_file("s.vmr")
    assert str(e.value) == message


NEWER = ("File was saved with a newer version {} and you have 22.11.0\n\nPlease upgrade Velmora AI app and try opening "
         "the file again.")
OLDER = "Could not load worksheet meta data. File was saved with version:{}\n\nPlease consider upgrading or re-installing Velmora AI app."


@pytest.mark.parametrize(
    "version, template",
    [("23.1.0", NEWER), ("22.11.1", NEWER), ("22.9.5", OLDER), ("22.11", OLDER), ("22.11.0", OLDER),
     ("not a version", OLDER), (None, OLDER)],
)
def test_undecodable_meta_words_the_version(home, version, template):
    members = [("meta_data", "abc")] + ([] if version is None else [("core_version", version)])
    write_archive("s.vmr", members)
    with pytest.raises(SystemError) as e:
        SheetmodelFile.read_sheetmodel_file("s.vmr")
    assert str(e.value) == template.format(version)


def test_meta_that_is_not_json(home):
    write_archive("s.vmr", [("meta_data", meta_of("not json"))])
    with pytest.raises(json.JSONDecodeError):
        SheetmodelFile.read_sheetmodel_file("s.vmr")


def test_oversized_member_is_refused(home, monkeypatch):
    write_archive("bomb.vmr", [("core_version", "22.11.0"), ("meta_data", meta_of("{}")),
                               ("present_data.csv", b"0" * 5_000_000)])
    assert os.path.getsize("bomb.vmr") < 20000
    monkeypatch.setattr(diskio_module, "SHEETMODEL_MEMBER_LIMIT_BYTES", 1_000_000)
    with pytest.raises(zipfile.BadZipFile) as e:
        SheetmodelFile.read_sheetmodel_file("bomb.vmr")
    assert str(e.value) == ("Member 'present_data.csv' would inflate to 5000000 bytes, more than the 1000000 bytes a "
                            "member may have")


def test_member_declaring_a_huge_size_is_refused_before_inflating(home):
    # A crafted archive whose one member announces 3.75 GiB but holds a few bytes.
    data = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = data.compress(b"x" * 10) + data.flush()
    crc, declared, name = zlib.crc32(b"x" * 10), 0xF0000000, b"present_data.csv"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(body), declared, len(name), 0) + name + body
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(body), declared, len(name),
                          0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    with open("crafted.vmr", "wb") as f:
        f.write(local + central + end)
    with pytest.raises(zipfile.BadZipFile, match="would inflate to 4026531840 bytes"):
        Diskio.extract_zip("crafted.vmr")


# ---- archives and file kinds ----------------------------------------------------------------

def test_extract_zip(home):
    write_archive("a.zip", [("meta_data", "top"), ("dir/", ""), ("dir/meta_data", "inner"), ("Meta_Data", "case")])
    assert Diskio.extract_zip("a.zip") == {"meta_data": b"top", "dir/": b"", "dir/meta_data": b"inner",
                                           "Meta_Data": b"case"}
    assert list(Diskio.extract_zip("a.zip", ["meta_data"])) == ["dir/", "dir/meta_data", "Meta_Data"]
    with open("a.zip", "rb") as f:
        assert Diskio.extract_zip(f, [])["meta_data"] == b"top"
    with open("plain.txt", "w") as f:
        f.write("no zip")
    with pytest.raises(zipfile.BadZipFile):
        Diskio.extract_zip("plain.txt")
    with pytest.raises(FileNotFoundError):
        Diskio.extract_zip("missing.zip")


def test_extract_zip_duplicate_names(home):
    with pytest.warns(UserWarning):
        write_archive("dup.zip", [("a", "first"), ("b", "b"), ("a", "last")])
    assert list(Diskio.extract_zip("dup.zip").items()) == [("a", b"last"), ("b", b"b")]


def test_is_zip_file(home, capfd):
    write_archive("a.zip", [("x", "1")])
    SheetmodelFile.save_sheetmodel_file("s.vmr", "{}")
    with open("c.csv", "w") as f:
        f.write("a\n")
    assert [Diskio.is_zip_file(p) for p in ["a.zip", "s.vmr", "c.csv", "missing", "."]] == [True, True, False, False, False]
    assert capfd.readouterr().err == ""
    assert Diskio.is_zip_file(None) is False
    assert capfd.readouterr().err == "Could not detect if None is a zip file\n"


@pytest.mark.parametrize(
    "path, expected",
    [("a.csv", True), ("a.vmr", True), ("a.parquet", True), ("a.part", True), ("a.xlsx", True), ("A.CSV", False),
     ("a.json", False), ("a.pickle", False), ("", False), (None, False), ("folder.csv", True)],
)
def test_can_app_open(path, expected):
    assert Diskio.can_app_open(path) is expected


def test_load_non_csv(home):
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    df.to_excel("w.xlsx", index=False)
    df.to_json("j.json")
    df.to_pickle("p.pickle")
    for name in ["w.xlsx", "j.json", "p.pickle"]:
        pd.testing.assert_frame_equal(Diskio.load_non_csv(name), df)
    for name in ["d.csv", "w.XLSX", "x.parquet"]:
        with pytest.raises(NotImplementedError) as e:
            Diskio.load_non_csv(name)
        assert str(e.value) == f"File type not supported yet. {name}"
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'endswith'"):
        Diskio.load_non_csv(None)


def test_damaged_member_of_our_own_archive(home):
    text = "".join(f"{i},row {i}\n" for i in range(300000))
    SheetmodelFile.save_sheetmodel_file("d.vmr", "{}", io.StringIO(text))
    data = bytearray(open("d.vmr", "rb").read())
    data[len(data) // 2] ^= 0xFF
    open("d.vmr", "wb").write(bytes(data))
    with pytest.raises(zipfile.BadZipFile):
        SheetmodelFile.read_sheetmodel_file("d.vmr")


# ---- archives whose headers lie, and bounds ---------------------------------------------------

def lying_archive(path, method, declared, inflated_mib, crc_of_declared):
    """One member "present_data.csv" that declares `declared` bytes but inflates to `inflated_mib`
    MiB of zeros; its CRC is that of the declared bytes (so only the length can tell) or wrong."""
    packer = (zlib.compressobj(9, zlib.DEFLATED, -15) if method == zipfile.ZIP_DEFLATED
              else __import__("bz2").BZ2Compressor(9))
    zeros = b"\0" * (1 << 20)
    body = b"".join(packer.compress(zeros) for _ in range(inflated_mib)) + packer.flush()
    crc = zlib.crc32(b"\0" * declared) if crc_of_declared else 0x1234567
    name, version = b"present_data.csv", 20 if method == zipfile.ZIP_DEFLATED else 46
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, method, 0, 0, crc, len(body), declared, len(name),
                        0) + name + body
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, 0, method, 0, 0, crc, len(body), declared,
                          len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(local + central + end)


EXTRACT_MEASURED = """
import json, os, resource
from velmoracore.diskio import Diskio
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    if os.environ["VMR_T_GIVEN"] == "file":
        with open(os.environ["VMR_T_PATH"], "rb") as f:
            Diskio.extract_zip(f)
    else:
        Diskio.extract_zip(os.environ["VMR_T_PATH"])
    outcome = "returned"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
grew = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
print(json.dumps({"outcome": outcome, "grew_mib": grew}))
"""


@pytest.mark.parametrize("method, crc_of_declared, given", [
    (zipfile.ZIP_DEFLATED, True, "path"), (zipfile.ZIP_DEFLATED, False, "path"), (zipfile.ZIP_DEFLATED, False, "file"),
    (zipfile.ZIP_BZIP2, False, "path"),
])
def test_member_longer_than_its_header_says_is_refused_at_the_declared_size(home, python_run, method,
                                                                           crc_of_declared, given):
    lying_archive("lies.vmr", method, 1000, 256, crc_of_declared)
    answer = answer_of(python_run(EXTRACT_MEASURED, env={"VMR_T_PATH": "lies.vmr", "VMR_T_GIVEN": given}))
    assert answer["outcome"].startswith("BadZipFile: ")
    assert answer["grew_mib"] < 64  # the member stops at its 1000 bytes, not at the 256 MiB it holds


def test_longer_member_names_its_declared_size(home):
    lying_archive("lies.vmr", zipfile.ZIP_DEFLATED, 1000, 1, True)
    with pytest.raises(zipfile.BadZipFile) as e:
        SheetmodelFile.read_sheetmodel_file("lies.vmr")
    assert str(e.value) == "Member 'present_data.csv' inflates to more than the 1000 bytes its header declares"


def test_members_are_bounded_in_total(home, monkeypatch):
    members = [("core_version", "22.11.0"), ("meta_data", meta_of("{}"))]
    members += [(f"part{i}.csv", b"1" * 300_000) for i in range(5)]
    write_archive("five.vmr", members)
    assert diskio_module.SHEETMODEL_TOTAL_LIMIT_BYTES == 1 << 31
    monkeypatch.setattr(diskio_module, "SHEETMODEL_TOTAL_LIMIT_BYTES", 1_000_000)
    for given in ("five.vmr", open("five.vmr", "rb")):
        with pytest.raises(zipfile.BadZipFile) as e:
            Diskio.extract_zip(given)
        total = 5 * 300_000 + 7 + len(meta_of("{}"))
        assert str(e.value) == f"Members would inflate to {total} bytes in all, more than the 1000000 bytes an archive may hold"
    # What a preview leaves unread does not count.
    write_archive("big.vmr", members[:2] + [("original_data.csv", b"1" * 999_990), ("present_data.csv", b"a\n1\n")])
    assert SheetmodelFile.read_sheetmodel_file("big.vmr", preview_only=True).present_data_size == 4
    with pytest.raises(zipfile.BadZipFile):
        SheetmodelFile.read_sheetmodel_file("big.vmr")


def test_writer_refuses_what_the_reader_would_refuse(home, monkeypatch):
    SheetmodelFile.save_sheetmodel_file("w.vmr", JSON)
    before = open("w.vmr", "rb").read()
    monkeypatch.setattr(diskio_module, "SHEETMODEL_TOTAL_LIMIT_BYTES", 1_000_000)
    with pytest.raises(ValueError, match="more than the 1000000 bytes a worksheet file may hold"):
        SheetmodelFile.save_sheetmodel_file("w.vmr", JSON, io.StringIO("a" * 600_000), io.StringIO("b" * 600_000))
    assert open("w.vmr", "rb").read() == before and os.listdir(".") == ["w.vmr"]


READ_ANY = """
import json, os
from velmoracore.diskio import Diskio, SheetmodelFile
answers = {"is_zip_file": Diskio.is_zip_file(os.environ["VMR_T_PATH"])}
for name, read in [("read", lambda: SheetmodelFile.read_sheetmodel_file(os.environ["VMR_T_PATH"])),
                   ("stats", lambda: Diskio()._get_sheetmodel_file_read_stats(os.environ["VMR_T_PATH"])),
                   ("extract", lambda: Diskio.extract_zip(os.environ["VMR_T_PATH"]))]:
    try:
        read()
        answers[name] = "returned"
    except Exception as e:
        answers[name] = type(e).__name__ + ": " + str(e)
print(json.dumps(answers))
"""


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "/dev/urandom"])
def test_worksheet_file_that_is_no_regular_file(home, python_run, kind):
    path = kind
    if kind == "fifo":
        path = str(home / "pipe.vmr")
        os.mkfifo(path)
    answers = answer_of(python_run(READ_ANY, env={"VMR_T_PATH": path}, timeout=30))
    assert answers["is_zip_file"] is False
    for name in ("read", "stats", "extract"):
        assert answers[name] == f"ValueError: {path!r} is not a regular file"


@pytest.mark.parametrize("name, write, reader", [
    ("w.xlsx", lambda df, p: df.to_excel(p, index=False), "read_excel"),
    ("j.json", lambda df, p: df.to_json(p), "read_json"),
    ("p.pickle", lambda df, p: df.to_pickle(p), "read_pickle"),
])
def test_load_non_csv_reads_the_file_it_checked(home, monkeypatch, name, write, reader):
    """A FIFO renamed over the file once it was checked: the load still reads the file it opened."""
    import threading

    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    write(df, name)
    os.mkfifo("fifo")
    # Would the load open the FIFO, this writer would feed it something no reader takes for data.
    feeder = threading.Thread(target=lambda: open("fifo", "w").write("not data"), daemon=True)
    feeder.start()
    real = getattr(pd, reader)

    def swapped_first(source, *args, **kwargs):
        os.rename("fifo", name)
        return real(source, *args, **kwargs)

    monkeypatch.setattr(pd, reader, swapped_first)
    try:
        pd.testing.assert_frame_equal(Diskio.load_non_csv(name), df)
    finally:
        os.close(os.open(name if os.path.exists(name) else "fifo", os.O_RDONLY | os.O_NONBLOCK))  # lets the feeder go
        feeder.join(5)


@pytest.mark.parametrize("name, reader", [("gone.xlsx", "read_excel"), ("gone.json", "read_json"),
                                          ("gone.pickle", "read_pickle")])
def test_load_non_csv_of_a_missing_file_fails_as_pandas_does(home, name, reader):
    with pytest.raises(FileNotFoundError) as ours:
        Diskio.load_non_csv(name)
    with pytest.raises(FileNotFoundError) as theirs:
        getattr(pd, reader)(name)
    assert str(ours.value) == str(theirs.value)
