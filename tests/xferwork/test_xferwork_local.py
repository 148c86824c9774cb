"""The local copy and the local status loader, on real temporary folders."""
import os
import subprocess
import sys

import pytest

from velmoracore.msgdefs import FileStatus
from velmoracore.xferwork import DiskioStatusLoader, LocalToLocalXferwork


def write(path, data=b"x", mtime=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def run(sources, target, cut=None, skip=True):
    calls = []
    handler = LocalToLocalXferwork([str(s) for s in sources], str(target), lambda p, n: calls.append((p, n)), cut, skip)
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.transfer()
    return handler, calls


def test_a_folder_is_copied_with_its_times_and_a_second_run_copies_nothing(tmp_path, core_debug_log):
    src = tmp_path / "src"
    a = write(src / "sub" / "a.csv", b"12345", 1_600_000_000.25)
    b = write(src / "b.csv", b"1", 1_600_000_100.5)
    os.chmod(b, 0o640)
    _, calls = run([src], tmp_path / "dst", cut=str(tmp_path) + "/")
    copied = tmp_path / "dst" / "src" / "sub" / "a.csv"
    # times first: reading the copy may move its access time
    assert os.stat(copied).st_mtime == os.stat(a).st_mtime == os.stat(copied).st_atime
    assert copied.read_bytes() == b"12345"
    assert os.stat(tmp_path / "dst" / "src" / "b.csv").st_mode & 0o777 == 0o640
    assert sorted(calls) == [(str(b), 1), (str(a), 5)]
    assert f"Saved file {copied}" in core_debug_log.messages("DEBUG")
    _, again = run([src], tmp_path / "dst", cut=str(tmp_path) + "/")
    assert again == []
    assert f"File not changed, will not be copied. {a}" in core_debug_log.messages("DEBUG")


@pytest.mark.parametrize("target_time, target_size, copied", [
    (0.00005, 1, False),   # within 0.0001 s: unchanged
    (0.0002, 1, True),     # further apart than 0.0001 s
    (0.0, 2, True),        # size differs
])
def test_unchanged_rule(tmp_path, target_time, target_size, copied):
    src = write(tmp_path / "s" / "a", b"x", 1_000_000.0)
    target = write(tmp_path / "t" / "a", b"y" * target_size, 1_000_000.0 + target_time)
    _, calls = run([tmp_path / "s" / "a"], tmp_path / "t", cut=str(tmp_path / "s"))
    assert bool(calls) is copied
    assert (target.read_bytes() == b"x") is copied
    _, forced = run([src], tmp_path / "t", cut=str(tmp_path / "s"), skip=False)
    assert forced == [(str(src), 1)]


def test_first_target_entry_of_a_path_decides(tmp_path):
    src = write(tmp_path / "s" / "a", b"x", 1000.0)
    handler = LocalToLocalXferwork([str(src)], str(tmp_path / "t"), None, str(tmp_path / "s"))
    handler.load_source_file_status()
    target = str(tmp_path / "t" / "a")
    handler.target_file_status_list = [FileStatus(target, 5, 1000.0), FileStatus(target, 1, 1000.0)]
    handler.transfer()
    assert (tmp_path / "t" / "a").read_bytes() == b"x"


def test_a_missing_source_is_an_error_naming_it(tmp_path):
    missing = tmp_path / "nothing.csv"
    with pytest.raises(FileNotFoundError, match="nothing.csv"):
        run([missing], tmp_path / "t", skip=True)
    assert not (tmp_path / "t").exists()


@pytest.mark.parametrize("skip", [True, False])
def test_a_copy_onto_its_own_source_is_refused(tmp_path, skip):
    src = write(tmp_path / "d" / "a.csv", b"keep")
    with pytest.raises(ValueError, match="onto itself"):
        run([src], tmp_path / "d", cut=str(tmp_path / "d"), skip=skip)
    assert src.read_bytes() == b"keep"


def test_home_sources_are_read_from_the_home_folder(fresh_home, tmp_path):
    src = write(fresh_home / "data" / "a.csv", b"abc", 2000.0)
    handler, calls = run(["~/data/a.csv"], tmp_path / "t", cut="~/")
    assert handler.source_file_status_list == [FileStatus(str(src), 3, 2000.0)]
    assert (tmp_path / "t" / "data" / "a.csv").read_bytes() == b"abc"
    assert calls == [(str(src), 3)]


def test_local_loader_lists_files_at_every_depth_and_missing_paths_once(tmp_path):
    write(tmp_path / "d" / "x" / "y" / "z.txt", b"12")
    write(tmp_path / "d" / ".hidden" / "h.txt")
    found = DiskioStatusLoader().load([str(tmp_path / "d"), str(tmp_path / "none"), str(tmp_path / "none")])
    assert [(f.file_path, f.file_size) for f in found] == [
        (str(tmp_path / "d" / "x" / "y" / "z.txt"), 2), (str(tmp_path / "none"), -1), (str(tmp_path / "none"), -1)]
    assert DiskioStatusLoader().load([]) == []


@pytest.mark.parametrize("linked", [False, True])
def test_a_copy_replaces_its_target_whole_and_leaves_nothing_beside_it(tmp_path, linked):
    src = write(tmp_path / "s" / "a.csv", b"new contents", 1000.0)
    real = write(tmp_path / ("elsewhere" if linked else "t") / "a.csv", b"old", 10.0)
    if linked:
        (tmp_path / "t").mkdir()
        os.symlink(real, tmp_path / "t" / "a.csv")
    with open(tmp_path / "t" / "a.csv", "rb") as reader_of_the_old_file:
        run([src], tmp_path / "t", cut=str(tmp_path / "s"))
        # the old file was never written: a reader that had it open still reads it whole
        assert reader_of_the_old_file.read() == b"old"
    assert real.read_bytes() == b"new contents" and os.stat(real).st_mtime == 1000.0
    assert os.path.islink(tmp_path / "t" / "a.csv") is linked
    assert sorted(os.listdir(tmp_path / "t")) == ["a.csv"]
    assert sorted(os.listdir(real.parent)) == ["a.csv"]


def test_a_source_swapped_for_a_fifo_is_refused_without_waiting(tmp_path):
    # The listing saw a file; a FIFO put in its place before the copy must not block the copy.
    script = f"""
import os
from velmoracore.xferwork import LocalToLocalXferwork
src = {str(tmp_path / "s" / "a.csv")!r}
os.makedirs(os.path.dirname(src))
open(src, "w").write("x")
h = LocalToLocalXferwork([src], {str(tmp_path / "t")!r}, None, {str(tmp_path / "s")!r}, False)
h.load_source_file_status()
h.load_target_file_status()
os.unlink(src)
os.mkfifo(src)
try:
    h.transfer()
except ValueError as e:
    print("refused:", e)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "is not a regular file" in done.stdout
    assert not (tmp_path / "t").exists() or os.listdir(tmp_path / "t") == []
