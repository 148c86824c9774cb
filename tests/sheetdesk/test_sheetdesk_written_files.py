"""Every writer of the package (the three exports, the worksheet save, the SAVE step, the local copy)
against what may stand in its way: a link or a file another user put in a shared folder, before the
write or during it, a file made read-only."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pandas as pd
import pytest

from velmoracore.msgbase import InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.xferwork import LocalToLocalXferwork

from plain_user import HAS_SETPRIV, OTHER_USER, as_plain_user, as_user, plain_user_folder
from writers import WRITERS, loaded_manager

HELPERS = str(Path(__file__).parents[1] / "helpers")


def local_transfer(manager, target):
    """A local copy of a private file of the writer's (0600, the frame as CSV) to `target`."""
    source_dir = tempfile.mkdtemp(prefix="vmr-source-")
    try:
        source = os.path.join(source_dir, os.path.basename(target))
        manager.sheetmodel.df.to_csv(source)
        os.chmod(source, 0o600)
        copy = LocalToLocalXferwork([source], os.path.dirname(target), None, source_dir, False)
        copy.load_source_file_status()
        copy.load_target_file_status()
        copy.transfer()
    finally:
        shutil.rmtree(source_dir)


# The package's writers and the local copy, which writes a private file of the writer's.
WRITERS_AND_COPY = {**WRITERS, "local transfer": local_transfer}


@pytest.fixture
def manager(fresh_home):
    return loaded_manager()


@pytest.fixture
def shared_folder():
    """A folder of root's that every user may write into, sticky, as /tmp is: reachable by all."""
    folder = tempfile.mkdtemp(prefix="vmr-shared-")
    os.chmod(folder, 0o1777)
    yield folder
    shutil.rmtree(folder)


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "secret"
    path.write_text("root only")
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("writer", WRITERS)
def test_no_writer_follows_a_link_another_user_planted_in_a_shared_folder(manager, shared_folder, secret, writer):
    target = os.path.join(shared_folder, "out.data")
    as_user(OTHER_USER, lambda: os.symlink(secret, target))
    with pytest.raises(OSError, match=f"Permission denied: '{target}'"):
        WRITERS[writer](manager, target)
    assert secret.read_text() == "root only"
    assert os.listdir(shared_folder) == ["out.data"] and os.path.islink(target)


@pytest.mark.parametrize("planted_by, folder_owner, folder_mode, planted", [
    (0, 0, 0o1777, "out.csv"),  # the writer's own link
    (OTHER_USER, OTHER_USER, 0o1777, "out.csv"),  # the folder's owner's link
    (OTHER_USER, 0, 0o777, "out.csv"),  # a folder that is not sticky
    (OTHER_USER, 0, 0o1777, "folder"),  # a planted link to a folder on the way is refused as well
])
def test_links_the_kernel_follows_are_followed(manager, shared_folder, secret, planted_by, folder_owner, folder_mode,
                                               planted):
    os.chown(shared_folder, folder_owner, -1)
    os.chmod(shared_folder, folder_mode)
    link = os.path.join(shared_folder, planted)
    leads_to = secret if planted == "out.csv" else secret.parent
    as_user(planted_by, lambda: os.symlink(leads_to, link)) if planted_by else os.symlink(leads_to, link)
    target = os.path.join(shared_folder, "out.csv") if planted == "out.csv" else os.path.join(link, "secret")
    refused = planted_by not in (0, folder_owner) and folder_mode & 0o1002 == 0o1002
    result = manager.export_to_csv(target)
    if refused:
        assert not result.success and f"Permission denied: '{target}'" in str(result.details)
        assert secret.read_text() == "root only"
    else:
        assert result.success and pd.read_csv(secret)["n"].tolist() == [1, 2, 3]
        assert oct(secret.stat().st_mode & 0o777) == oct(0o600)


@pytest.mark.parametrize("writer", WRITERS_AND_COPY)
def test_no_writer_writes_over_another_users_file_in_a_shared_folder(manager, shared_folder, writer):
    target = os.path.join(shared_folder, "out.data")

    def plant():
        with open(target, "w") as f:
            f.write("theirs")
        os.chmod(target, 0o666)

    as_user(OTHER_USER, plant)
    with pytest.raises(OSError, match=f"Permission denied: '{target}'"):
        WRITERS_AND_COPY[writer](manager, target)
    assert Path(target).read_text() == "theirs" and os.stat(target).st_uid == OTHER_USER
    assert os.listdir(shared_folder) == ["out.data"]


@pytest.mark.parametrize("folder_owner, folder_mode", [
    (OTHER_USER, 0o1777),  # the folder's owner's file
    (0, 0o777),  # a folder that is not sticky
])
def test_another_users_file_the_kernel_lets_root_write_is_written(manager, shared_folder, folder_owner, folder_mode):
    os.chown(shared_folder, folder_owner, -1)
    os.chmod(shared_folder, folder_mode)
    target = os.path.join(shared_folder, "out.csv")
    as_user(OTHER_USER, lambda: Path(target).write_text("theirs"))
    assert manager.export_to_csv(target).success
    assert pd.read_csv(target)["n"].tolist() == [1, 2, 3] and os.stat(target).st_uid == OTHER_USER


# Each writer, as a plain user, over that user's own file made read-only (and a file it may write).
AS_PLAIN_USER = """
import json, os, sys
from writers import WRITERS, loaded_manager
folder, manager, answers = sys.argv[1], loaded_manager(), {}
for name, write in WRITERS.items():
    for mode in (0o444, 0o644):
        path = os.path.join(folder, f"{name}.{mode:o}")
        with open(path, "w") as f:
            f.write("the user's own")
        os.chmod(path, mode)
        try:
            write(manager, path)
            answers[path] = "written"
        except OSError as e:
            answers[path] = "refused" if f"Permission denied: '{path}'" in str(e) else str(e)
        with open(path, "rb") as f:
            answers[path] += ", kept" if f.read() == b"the user's own" else ", replaced"
        answers[path] += f" {os.stat(path).st_mode & 0o777:o}"
print(json.dumps(answers))
"""


@pytest.mark.skipif(not HAS_SETPRIV, reason="needs setpriv to run a program as a plain user")
def test_no_writer_replaces_a_file_its_user_made_read_only():
    folder = plain_user_folder()
    try:
        os.mkdir(os.path.join(folder, "home"))
        os.chown(os.path.join(folder, "home"), OTHER_USER, OTHER_USER)
        env = dict(os.environ, HOME=os.path.join(folder, "home"), PYTHONPATH=HELPERS)
        done = subprocess.run(as_plain_user(sys.executable, "-c", AS_PLAIN_USER, folder), env=env, cwd=folder,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        answers = json.loads(done.stdout.splitlines()[-1])
        assert answers == {os.path.join(folder, f"{name}.{mode:o}"): answer for name in WRITERS
                           for mode, answer in ((0o444, "refused, kept 444"), (0o644, "written, replaced 644"))}
        assert sorted(os.listdir(folder)) == sorted(["home"] + [f"{n}.{m}" for n in WRITERS for m in ("444", "644")])
    finally:
        shutil.rmtree(folder)


# A writer of `target` that stops in the middle of its write, once it has begun its new file: killed
# there ("killed"), or waiting there for a line on its input ("live").
STOPPED_WRITER = """
import io, os, signal, sys
import pandas as pd
from writers import WRITERS, loaded_manager
writer, target, how = sys.argv[1:]
manager, real, calls = loaded_manager(), pd.DataFrame.to_csv, []

def stopping(frame, file, *args, **kwargs):
    calls.append(file)
    if len(calls) > 1:  # a later part of the frame (Dask writes its partitions one after the other)
        return real(frame, file, *args, **kwargs)
    file.write("partial," if isinstance(file, io.TextIOBase) else b"partial,")
    file.flush()
    print("writing", flush=True)
    if how == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    sys.stdin.readline()
    file.seek(0)
    file.truncate()
    return real(frame, file, *args, **kwargs)

pd.DataFrame.to_csv = stopping
WRITERS[writer](manager, target)
print("done", flush=True)
"""


def stopped_writer(writer, target, how):
    child = subprocess.Popen([sys.executable, "-c", STOPPED_WRITER, writer, str(target), how], text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=HELPERS))
    assert child.stdout.readline() == "writing\n"
    return child


def beside(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


@pytest.mark.parametrize("writer", ["csv export", "save step", "save step on dask"])
def test_a_write_removes_what_a_killed_writer_left_beside_the_target_and_no_live_writers_file(manager, tmp_path,
                                                                                             writer):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "out.csv"
    live = stopped_writer(writer, target, "live")
    try:
        live_file = beside(folder)
        killed = stopped_writer(writer, target, "killed")
        assert killed.wait(60) == -9
        assert len(beside(folder)) == 2
        WRITERS[writer](manager, str(target))
        assert beside(folder) == live_file and len(live_file) == 1
        assert pd.read_csv(target)["n"].tolist() == [1, 2, 3]
        out, _ = live.communicate("go\n", timeout=60)
        assert out == "done\n"
    finally:
        live.kill()
        live.wait()
    assert os.listdir(folder) == ["out.csv"] and pd.read_csv(target)["n"].tolist() == [1, 2, 3]


# Another user who waits for a writer's hidden new file beside `target` and then, before its move,
# puts at the target's name a link to a file of theirs ("link") or that file itself ("file").
PLANTER = """
import ctypes, os, struct, sys
folder, name, how = sys.argv[1:]
target, theirs = os.path.join(folder, name), os.path.join(folder, "theirs")
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init()
IN_CREATE = 0x100
assert watch >= 0 and libc.inotify_add_watch(watch, folder.encode(), IN_CREATE) >= 0
with open(theirs, "w") as f:
    f.write("theirs")
os.chmod(theirs, 0o666)
print("ready", flush=True)
while True:
    events = os.read(watch, 65536)
    at = 0
    while at < len(events):
        _, _, _, size = struct.unpack_from("iIII", events, at)
        created = events[at + 16:at + 16 + size].rstrip(b"\\0").decode()
        at += 16 + size
        if not created.startswith("." + name + "."):
            continue
        try:
            if how == "link":
                os.symlink(theirs, target)
            else:
                os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
                os.chmod(target, 0o666)
        except FileExistsError:
            pass
"""


# Each writer, with a frame long enough for the planter to come in between its new file and its move.
RACED = {"csv export": 20_000, "json export": 20_000, "excel export": 2_000, "worksheet save": 200_000,
         "save step": 20_000, "save step on dask": 20_000, "local transfer": 200_000}


@pytest.mark.skipif(not HAS_SETPRIV or os.geteuid() != 0, reason="needs root and setpriv to run a second user")
@pytest.mark.parametrize("how", ["link", "file"])
@pytest.mark.parametrize("writer", RACED)
def test_what_another_user_plants_at_the_target_during_a_write_never_gets_the_writers_file(fresh_home, shared_folder,
                                                                                          writer, how):
    manager = WorksheetManager()
    rows = RACED[writer]
    manager.load(InMemoryConnConf(df=pd.DataFrame({"n": range(rows), "x": [0.5] * rows})))
    write = WRITERS_AND_COPY[writer]
    target = os.path.join(shared_folder, "out.csv")
    planter = subprocess.Popen(as_plain_user(sys.executable, "-c", PLANTER, shared_folder, "out.csv", how),
                               stdout=subprocess.PIPE, text=True)
    try:
        assert planter.stdout.readline() == "ready\n"
        theirs = os.path.join(shared_folder, "theirs")
        raced, deadline = 0, time.monotonic() + 3
        while raced < 3 and time.monotonic() < deadline:
            try:
                write(manager, target)
                refused = False
            except OSError as e:
                assert f"Permission denied: '{target}'" in str(e)
                refused = True
            # Whatever the planter managed, the writer's rows are in no file of theirs, and what
            # the writer wrote is its own.
            for name in os.listdir(shared_folder):
                st = os.lstat(os.path.join(shared_folder, name))
                if st.st_uid == OTHER_USER and stat.S_ISREG(st.st_mode):
                    assert Path(shared_folder, name).read_text() in ("theirs", ""), name
                elif stat.S_ISREG(st.st_mode):
                    assert name == "out.csv" and not refused and st.st_uid == 0
                    if writer == "local transfer":
                        assert stat.S_IMODE(st.st_mode) == 0o600
            assert not [name for name in os.listdir(shared_folder) if name.startswith(".")]
            assert Path(theirs).read_text() == "theirs" and os.stat(theirs).st_uid == OTHER_USER
            raced += refused
            if os.path.lexists(target):
                os.unlink(target)
        assert raced, "the planter never came in between"
    finally:
        planter.kill()
        planter.wait()


@pytest.mark.parametrize("writer", ["csv export", "save step on dask"])
def test_a_write_of_a_long_name_removes_what_killed_writers_of_it_left_and_nothing_else(manager, tmp_path, writer):
    folder = tmp_path / "out"
    folder.mkdir()
    target, other = folder / ("n" * 236 + ".csv"), folder / ("m" * 236 + ".csv")  # too long to be kept whole beside
    live = stopped_writer(writer, target, "live")
    try:
        live_file = beside(folder)

        def left():
            return [name for name in beside(folder) if name not in live_file]

        def killed_writer(of):
            killed = stopped_writer(writer, of, "killed")
            assert killed.wait(60) == -9

        killed_writer(target)
        theirs = left()
        os.chown(folder / theirs[0], OTHER_USER, OTHER_USER)  # what another user left is theirs to take away
        killed_writer(target)
        killed_writer(other)
        assert len(left()) == 3
        WRITERS[writer](manager, str(other))  # takes away only what its own killed writer left
        assert len(left()) == 2
        (folder / ".vmr.0123456789abcdef.tmp").write_text("partial,")  # as earlier builds named any long name's
        WRITERS[writer](manager, str(target))
        assert left() == theirs and len(live_file) == 1
        assert pd.read_csv(target)["n"].tolist() == [1, 2, 3]
        out, _ = live.communicate("go\n", timeout=60)
        assert out == "done\n"
    finally:
        live.kill()
        live.wait()
