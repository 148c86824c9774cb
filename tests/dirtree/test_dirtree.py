import datetime
import errno
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest
from dateutil import tz

import velmoracore.dirtree as dirtree_module
from velmoracore.bedrock import Bedrock
from velmoracore.dirtree import Dirtree
from velmoracore.msgdefs import ObjectStorageMeta, StorageMetaChildrenLoadStatus

LOADED = StorageMetaChildrenLoadStatus.LOADED


def folder_id(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


def reference_walk(path, level, max_level, zone, path_ids=()):
    """The walk as the host's own calls make it (os.access, Path.iterdir, sorted by name.lower()); a
    folder already on the walk's path (reached again through a link) is listed, not walked into."""
    out = []
    if not os.access(path, os.R_OK):
        return out
    path_ids = (*path_ids, folder_id(path))
    try:
        for entry in sorted(path.iterdir(), key=lambda p: p.name.lower()):
            if not os.access(entry, os.R_OK) or entry.name.startswith("."):
                continue
            prefix = str(entry.parent)
            if entry.is_dir():
                meta = ObjectStorageMeta(key=os.path.join(prefix, entry.name), name=entry.name, prefix=prefix,
                                         is_folder=True, level=level)
                if level < max_level and folder_id(entry) not in path_ids:
                    meta.children = reference_walk(entry, level + 1, max_level, zone, path_ids)
                    meta.children_loaded = LOADED
                out.append(meta)
            else:
                full = os.path.join(prefix, entry.name)
                try:
                    size = os.path.getsize(full)
                except Exception:
                    size = None
                try:
                    when = datetime.datetime.fromtimestamp(os.path.getmtime(full)).astimezone(zone)
                except Exception:
                    when = None
                out.append(ObjectStorageMeta(key=full, name=entry.name, prefix=prefix, is_folder=False,
                                             level=level, size=size, last_modified=when))
    except PermissionError:
        pass
    return out


def plain(entries):
    """Entries as comparable values, the time zone's class included."""
    return [dict({k: v for k, v in vars(e).items() if k != "children"},
                 zone=type(e.last_modified.tzinfo).__name__ if e.last_modified else None,
                 children=plain(e.children)) for e in entries]


@pytest.fixture
def tree(tmp_path):
    """A folder with the awkward cases: hidden names, case order, links, a cycle, a pipe, names that
    are not plain ASCII (one not even UTF-8), three levels deep."""
    root = tmp_path / "root"
    root.mkdir()
    for name in ["b.txt", "A.txt", "10.csv", "9.csv", "_tmp", ".profile", "Émile", "ßig", "İx", "éa",
                 "Ωmega", "data", "Data2"]:
        (root / name).write_text(name * 3)
    os.utime(root / "b.txt", ns=(0, 1_000_000_000_500))           # a half microsecond
    os.utime(root / "A.txt", ns=(0, -1_500_000_000))              # before 1970
    os.utime(root / "10.csv", ns=(0, 0))
    (root / ".git").mkdir()
    (root / ".git" / "config").write_text("x")
    deep = root / "docs" / "inner" / "deeper"
    deep.mkdir(parents=True)
    (deep / "leaf.txt").write_text("leaf")
    (root / "docs" / "readme.md").write_text("read me")
    (root / "docs" / "inner" / "n.txt").write_text("n")
    (root / "link_to_docs").symlink_to(root / "docs")
    (root / "cycle").mkdir()
    (root / "cycle" / "back").symlink_to(root / "cycle")
    (root / "dangling").symlink_to(root / "nowhere")
    os.mkfifo(root / "pipe")
    os.mkdir(os.fsencode(root) + b"/bad\xffname")
    (Path(os.fsdecode(os.fsencode(root) + b"/bad\xffname")) / "f").write_text("f")
    return root


@pytest.mark.parametrize("max_level, level", [(1, 0), (0, 0), (3, 0), (2, 1), (1, 5)])
def test_walk_matches_the_host_walk(tree, max_level, level):
    d = Dirtree(max_level=max_level)
    ours = d._get_tree_internal(tree, level)
    assert plain(ours) == plain(reference_walk(tree, level, max_level, tz.tzutc()))


def test_order_keys_levels_and_sizes(tree):
    entries = Dirtree().get_tree(str(tree))
    names = [e.name for e in entries]
    assert names[:5] == ["10.csv", "9.csv", "_tmp", "A.txt", "b.txt"]
    assert ".profile" not in names and ".git" not in names and "dangling" not in names
    assert "pipe" in names and "bad\udcffname" in names
    docs = entries[names.index("docs")]
    assert (docs.key, docs.prefix, docs.is_folder, docs.level, docs.children_loaded) == (
        str(tree / "docs"), str(tree), True, 0, LOADED)
    inner = [c for c in docs.children if c.name == "inner"][0]
    assert (inner.key, inner.level, inner.children, inner.children_loaded) == (
        str(tree / "docs" / "inner"), 1, [], StorageMetaChildrenLoadStatus.NOT_LOADED)
    assert [c.name for c in entries[names.index("link_to_docs")].children] == ["inner", "readme.md"]
    ten = entries[0]
    assert (ten.size, ten.last_modified) == (18, datetime.datetime(1970, 1, 1, tzinfo=tz.tzutc()))
    assert entries[names.index("A.txt")].last_modified == datetime.datetime(1969, 12, 31, 23, 59, 58, 500000,
                                                                            tzinfo=tz.tzutc())


def test_a_link_back_up_the_path_is_listed_not_followed(tree):
    (tree / "cycle" / "sub").mkdir()
    (tree / "cycle" / "sub" / "up").symlink_to(tree / "cycle")
    (tree / "cycle" / "sub" / "docs").symlink_to(tree / "docs")  # elsewhere: followed
    back, sub = Dirtree(max_level=4).get_tree(str(tree / "cycle"))
    assert (back.name, back.is_folder, back.children, back.children_loaded) == (
        "back", True, [], StorageMetaChildrenLoadStatus.NOT_LOADED)
    docs, up = sub.children
    assert (up.name, up.is_folder, up.children, up.children_loaded) == (
        "up", True, [], StorageMetaChildrenLoadStatus.NOT_LOADED)
    assert docs.children_loaded is LOADED and [c.name for c in docs.children] == ["inner", "readme.md"]


def test_many_links_to_their_own_folder_stay_small(tmp_path):
    loop = tmp_path / "loop"
    loop.mkdir()
    for i in range(10):
        (loop / f"self{i}").symlink_to(loop)
    (loop / "real").mkdir()
    for i in range(10):
        (loop / "real" / f"top{i}").symlink_to(loop)
    entries = Dirtree(max_level=6).get_tree(str(loop))
    assert [e.name for e in entries] == ["real"] + [f"self{i}" for i in range(10)]
    assert all(e.children == [] and e.children_loaded is StorageMetaChildrenLoadStatus.NOT_LOADED for e in entries[1:])
    assert [(c.name, c.children) for c in entries[0].children] == [(f"top{i}", []) for i in range(10)]


@pytest.mark.parametrize("prefix", ["/", "//", "."])
def test_keys_of_roots_and_relative_starts(prefix, monkeypatch, tree):
    monkeypatch.chdir(tree)
    d = Dirtree(max_level=0)
    ours = d.get_tree(prefix)
    assert plain(ours) == plain(reference_walk(Path(prefix), 0, 0, tz.tzutc()))
    assert all("//" not in e.key[2:] for e in ours)


def test_missing_empty_and_file_prefixes(tmp_path):
    d = Dirtree()
    assert d.get_tree(str(tmp_path / "missing")) == []
    (tmp_path / "empty").mkdir()
    assert d.get_tree(str(tmp_path / "empty")) == []
    (tmp_path / "f.txt").write_text("x")
    with pytest.raises(NotADirectoryError) as failed:
        d.get_tree(str(tmp_path / "f.txt"))
    assert failed.value.filename == str(tmp_path / "f.txt")


def test_unreadable_folders_are_left_out_or_empty(tmp_path):
    (tmp_path / "locked").mkdir()
    (tmp_path / "locked" / "secret").write_text("x")
    (tmp_path / "open").mkdir()
    os.chmod(tmp_path / "locked", 0)
    try:
        if os.access(tmp_path / "locked", os.R_OK):
            pytest.skip("this user reads every folder whatever its mode (root)")
        assert [e.name for e in Dirtree().get_tree(str(tmp_path))] == ["open"]
        assert Dirtree().get_tree(str(tmp_path / "locked")) == []
    finally:
        os.chmod(tmp_path / "locked", 0o700)


# Real refusals for a process whose access test is answered for another identity than its reads
# (as for a program whose real and effective users differ): a child of root keeps the file-override
# capabilities in its permitted set, which the access test uses, and drops them from its effective
# set, which every read uses.
DROP_EFFECTIVE_FILE_OVERRIDES = """
import ctypes
class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
class Data(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]
libc = ctypes.CDLL(None, use_errno=True)
header, data = Header(0x20080522, 0), (Data * 2)()
assert libc.capget(ctypes.byref(header), data) == 0, ctypes.get_errno()
data[0].effective &= ~((1 << 1) | (1 << 2))  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
assert libc.capset(ctypes.byref(header), data) == 0, ctypes.get_errno()
"""


def test_entries_refused_for_real_are_left_out_alone(tmp_path, python_run):
    if os.geteuid() != 0:
        pytest.skip("needs root's capabilities to give the access test and the reads different answers")
    locked = make(tmp_path / "locked", "x")
    root = make(tmp_path / "root", "a.txt", "deep/in.txt", "deep/zz.txt", "z.txt")
    (root / "b_link").symlink_to(locked / "x")
    (root / "deep" / "link").symlink_to(locked / "x")
    locked.chmod(0o644)  # readable, not searchable: what lies inside cannot be reached
    try:
        done = python_run(DROP_EFFECTIVE_FILE_OVERRIDES + f"""
from velmoracore.dirtree import Dirtree
def text(entries):
    return " ".join(e.name + (("[" + text(e.children) + "]") if e.children_loaded.name == "LOADED" else "")
                    for e in entries)
print(text(Dirtree().get_tree({str(root)!r})))
""")
    finally:
        locked.chmod(0o755)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "a.txt deep[in.txt zz.txt] z.txt"


def test_a_folder_that_opens_but_refuses_its_listing_is_empty(tmp_path):
    # Process 1's map_files passes root's access test, but its entries are refused to a process
    # that may not trace process 1 (as in a container).
    unlistable = Path("/proc/1/map_files")
    try:
        os.listdir(unlistable)
        refused = False
    except PermissionError:
        refused = os.access(unlistable, os.R_OK)
    except OSError:
        refused = False
    if not refused:
        pytest.skip("needs a folder that passes the access test and refuses its listing (root in a container)")
    root = make(tmp_path / "root", "a.txt", "z.txt")
    (root / "map_files").symlink_to(unlistable)
    assert Dirtree().get_tree(str(unlistable)) == []
    assert Dirtree().get_tree(str(root / "map_files")) == []
    entries = Dirtree().get_tree(str(root))
    assert [e.name for e in entries] == ["a.txt", "map_files", "z.txt"]
    assert (entries[1].is_folder, entries[1].children, entries[1].children_loaded) == (True, [], LOADED)


def test_a_folder_whose_listing_fails_as_invalid_is_empty(tmp_path):
    # A zombie process's net folder opens as a folder and fails its listing with EINVAL.
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    try:
        deadline = time.monotonic() + 10
        while not open(f"/proc/{pid}/stat").read().split(") ", 1)[1].startswith("Z") and time.monotonic() < deadline:
            time.sleep(0.01)
        net = Path(f"/proc/{pid}/net")
        try:
            os.listdir(net)
            pytest.skip("a zombie's net folder lists here")
        except OSError as e:
            if e.errno != errno.EINVAL:
                pytest.skip(f"a zombie's net folder fails otherwise here ({e})")
        root = make(tmp_path / "root", "a.txt", "z.txt")
        (root / "net").symlink_to(net)
        assert Dirtree().get_tree(str(net)) == []
        entries = Dirtree().get_tree(str(root))
        assert [e.name for e in entries] == ["a.txt", "net", "z.txt"]
        assert (entries[1].is_folder, entries[1].children, entries[1].children_loaded) == (True, [], LOADED)
        process = [e.name for e in Dirtree(max_level=2).get_tree(f"/proc/{pid}")]
        assert "net" in process
    finally:
        os.waitpid(pid, 0)


# Failures the file system gives rarely, or never to root, injected into the walk's own calls by
# a preloaded library: by the last component of the path asked for.
FAILING_CALLS = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

DIR* opendir_unlistable(DIR* dir);

static int ends_with(const char* s, const char* tail) {
  size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

DIR* opendir(const char* name) {
  static DIR* (*real)(const char*);
  if (!real) real = (DIR* (*)(const char*))dlsym(RTLD_NEXT, "opendir");
  if (ends_with(name, "/vanished")) { errno = ENOENT; return 0; }
  if (ends_with(name, "/replaced")) { errno = ENOTDIR; return 0; }
  if (ends_with(name, "/refusing")) { errno = EACCES; return 0; }
  if (ends_with(name, "/broken")) { errno = EIO; return 0; }
  if (ends_with(name, "/unlistable")) return opendir_unlistable(real(name));
  return real(name);
}

// A folder that opens but refuses its entries (as a process's map_files does to one who may not
// trace it): every read of it fails with permission denied.
static DIR* unlistable[64];

static int is_unlistable(DIR* dir) {
  for (int i = 0; i < 64; ++i)
    if (dir && __atomic_load_n(&unlistable[i], __ATOMIC_SEQ_CST) == dir) return 1;
  return 0;
}

DIR* opendir_unlistable(DIR* dir) {
  for (int i = 0; dir && i < 64; ++i) {
    DIR* free_slot = 0;
    if (__atomic_compare_exchange_n(&unlistable[i], &free_slot, dir, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  return dir;
}

struct dirent* readdir(DIR* dir) {
  static struct dirent* (*real)(DIR*);
  if (!real) real = (struct dirent* (*)(DIR*))dlsym(RTLD_NEXT, "readdir");
  if (is_unlistable(dir)) { errno = EACCES; return 0; }
  return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  static struct dirent64* (*real)(DIR*);
  if (!real) real = (struct dirent64* (*)(DIR*))dlsym(RTLD_NEXT, "readdir64");
  if (is_unlistable(dir)) { errno = EACCES; return 0; }
  return real(dir);
}

int closedir(DIR* dir) {
  static int (*real)(DIR*);
  if (!real) real = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  for (int i = 0; i < 64; ++i) {
    DIR* mine = dir;
    __atomic_compare_exchange_n(&unlistable[i], &mine, (DIR*)0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  return real(dir);
}

int fstatat(int fd, const char* path, struct stat* st, int flag) {
  static int (*real)(int, const char*, struct stat*, int);
  if (!real) real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  if (strcmp(path, "stat_refused") == 0) { errno = EACCES; return -1; }
  if (strcmp(path, "stat_io_error") == 0) { errno = EIO; return -1; }
  return real(fd, path, st, flag);
}

int faccessat(int fd, const char* path, int mode, int flag) {
  static int (*real)(int, const char*, int, int);
  if (!real) real = (int (*)(int, const char*, int, int))dlsym(RTLD_NEXT, "faccessat");
  if (strcmp(path, "no_read_right") == 0) { errno = EACCES; return -1; }
  return real(fd, path, mode, flag);
}
"""


@pytest.fixture(scope="module")
def failing_calls(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "failing.c").write_text(FAILING_CALLS)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(folder / "failing.so"), str(folder / "failing.c"),
                    "-ldl"], check=True)
    return folder / "failing.so"


def make(root, *paths):
    for p in paths:
        target = root / p.rstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if p.endswith("/"):
            target.mkdir(exist_ok=True)
        else:
            target.write_text("x")
    return root


@pytest.mark.parametrize("layout, prefix, expected", [
    # Gone, replaced or refused after the access test: an empty listing, the walk goes on.
    (["a.txt", "vanished/", "vanished/in.txt", "replaced/", "refusing/", "refusing/in.txt", "z.txt"], "",
     "a.txt refusing[] replaced[] vanished[] z.txt"),
    (["vanished/", "vanished/in.txt"], "vanished", ""),
    (["refusing/", "refusing/in.txt"], "refusing", ""),
    # Opened, then refused when its entries are read: empty as well, the rest is listed.
    (["a.txt", "unlistable/", "unlistable/in.txt", "z.txt"], "", "a.txt unlistable[] z.txt"),
    (["unlistable/", "unlistable/in.txt"], "unlistable", ""),
    ([f"a{i}/x" for i in range(9)] + ["unlistable/in.txt"], "",
     " ".join(f"a{i}[x]" for i in range(9)) + " unlistable[]"),
    # An entry the process may not read is left out.
    (["a.txt", "no_read_right", "z.txt"], "", "a.txt z.txt"),
    # Permission refused for one entry: that entry is left out, the rest is listed.
    (["a.txt", "b/", "b/in.txt", "stat_refused", "z.txt"], "", "a.txt b[in.txt] z.txt"),
    (["d/", "d/a.txt", "d/stat_refused", "d/z.txt", "e.txt"], "", "d[a.txt z.txt] e.txt"),
    # Any other failure reaches the caller, naming the path.
    (["a/", "a/x.txt", "stat_io_error"], "", "OSError 5 stat_io_error"),
    (["a/", "broken/", "broken/x"], "", "OSError 5 broken"),
    # Many sub-folders (listed by several threads): still the failure met first in the listing.
    ([f"a{i}/" for i in range(9)] + ["broken/", "stat_io_error"], "", "OSError 5 broken"),
    ([f"a{i}/x" for i in range(9)] + ["a5/stat_io_error", "broken/"], "", "OSError 5 a5/stat_io_error"),
    ([f"a{i}/x" for i in range(9)] + ["a5/stat_refused", "vanished/"], "",
     " ".join(f"a{i}[x]" for i in range(9)) + " vanished[]"),
])
def test_injected_failures(tmp_path, python_run, failing_calls, layout, prefix, expected):
    root = make(tmp_path / "root", *layout)
    done = python_run(f"""
        from velmoracore.dirtree import Dirtree
        def text(entries):
            return " ".join(e.name + (("[" + text(e.children) + "]") if e.children_loaded.name == "LOADED" else "")
                            for e in entries)
        try:
            print(text(Dirtree().get_tree({str(root / prefix)!r})))
        except OSError as e:
            print(type(e).__name__, e.errno, e.filename[len({str(root)!r}) + 1:])
        """, env={"LD_PRELOAD": str(failing_calls)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_folders_removed_during_walks(tmp_path):
    """Folders come and go while the tree is walked: every walk completes. A folder removed
    between the listing and its stat is listed as an entry without size and time."""
    root = tmp_path / "busy"
    root.mkdir()
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            folder = root / f"f{i % 50}"
            if folder.exists():
                shutil.rmtree(folder, ignore_errors=True)
            else:
                folder.mkdir(exist_ok=True)
                for j in range(20):
                    (folder / f"{j}.txt").write_text("x")
            i += 1

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        d = Dirtree(max_level=2)
        for _ in range(300):
            for e in d.get_tree(str(root)):
                if e.is_folder:
                    assert e.children_loaded is LOADED
                else:
                    assert (e.size, e.last_modified) == (None, None), e.key
    finally:
        stop.set()
        worker.join()


def test_local_time_zone_and_utc(tree):
    local = Dirtree(get_dates_in_utc=False)
    assert type(local.time_zone) is type(tz.gettz()) and isinstance(Dirtree().time_zone, tz.tzutc)
    assert plain(local._get_tree_internal(tree)) == plain(reference_walk(tree, 0, 1, local.time_zone))


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/St_Johns", "Asia/Kathmandu"])
def test_other_machine_time_zones(tree, python_run, zone):
    done = python_run(f"""
        import datetime, os
        from pathlib import Path
        from dateutil import tz
        from velmoracore.dirtree import Dirtree
        path = Path({str(tree)!r})
        os.utime(path / "9.csv", ns=(0, 1_667_089_800_123_456_789))   # inside a daylight-saving change
        for utc in (True, False):
            d = Dirtree(get_dates_in_utc=utc)
            for e in d.get_tree(str(path)):
                if e.is_folder or e.last_modified is None:
                    continue
                zone = d.time_zone  # one zone object: times of an ambiguous hour compare equal only so
                want = datetime.datetime.fromtimestamp(os.path.getmtime(e.key)).astimezone(zone)
                assert (e.last_modified, e.last_modified.utcoffset()) == (want, want.utcoffset()), (e.key, utc)
        print("ok")
        """, env={"TZ": zone})
    assert done.stdout.strip() == "ok", done.stderr


def test_entry_builders():
    folder = Dirtree._create_folder_meta("/home/u", "/home/u", 0)
    assert (folder.key, folder.name, folder.prefix, folder.is_folder, folder.level) == (
        "/home/u", "/home/u", "/home/u", True, 0)
    assert Dirtree._create_folder_meta("C:\\", "", 0).key == "C:\\"
    when = datetime.datetime(2020, 1, 1, tzinfo=tz.tzutc())
    f = Dirtree._create_file_meta("a.txt", "/", 2, 5, when)
    assert (f.key, f.is_folder, f.level, f.size, f.last_modified) == ("/a.txt", False, 2, 5, when)
    assert Dirtree._get_size("/no/such/file") is None
    assert Dirtree()._get_last_modified("/no/such/file") is None
    assert Dirtree._is_hidden(Path("/x/.git")) and not Dirtree._is_hidden(Path("/x.y/git"))


def test_entry_class_is_looked_up_at_each_call(tmp_path, monkeypatch):
    (tmp_path / "a").write_text("x")

    class Recording(ObjectStorageMeta):
        made = []

        def __init__(self, **kw):
            super().__init__(**kw)
            Recording.made.append(list(kw))

    monkeypatch.setattr(dirtree_module, "ObjectStorageMeta", Recording)
    Dirtree().get_tree(str(tmp_path))
    assert Recording.made == [["key", "name", "prefix", "is_folder", "level", "size", "last_modified"]]


# ---- roots ---------------------------------------------------------------------------------------------

def test_unix_roots_without_volumes(fresh_home):
    (fresh_home / "docs").mkdir()
    (fresh_home / "notes.txt").write_text("x")
    d = Dirtree()
    roots = d.get_tree()
    assert plain(roots) == plain(d.get_tree(""))
    if os.path.exists("/Volumes"):
        pytest.skip("this machine has /Volumes")
    home, = roots
    assert (home.key, home.name, home.prefix, home.is_folder, home.level, home.children_loaded) == (
        str(fresh_home), str(fresh_home), str(fresh_home), True, 0, LOADED)
    assert plain(home.children) == plain(d.get_tree(str(fresh_home)))
    assert [c.level for c in home.children] == [0, 0]


def test_worker_node_and_windows_roots(fresh_home, monkeypatch):
    (fresh_home / "x").write_text("x")
    d = Dirtree()
    monkeypatch.setattr(Bedrock, "IS_FLEET", True)
    assert plain(d.get_tree()) == plain(d._get_tree_internal(Path("/home/ubuntu")))
    assert [e.name for e in d.get_tree(str(fresh_home))] == ["x"]
    monkeypatch.setattr(Bedrock, "IS_FLEET", False)

    class Windows:
        @staticmethod
        def is_windows():
            return True

    monkeypatch.setattr(dirtree_module, "OSHelper", Windows)
    roots = d.get_tree()
    assert [r.name for r in roots][:1] == [str(fresh_home)]
    assert all(r.prefix == "" and r.children_loaded is LOADED for r in roots[1:])


def test_new_folder_seen_by_the_next_call(tmp_path):
    d = Dirtree()
    assert d.get_tree(str(tmp_path)) == []
    (tmp_path / "new").mkdir()
    assert [e.name for e in d.get_tree(str(tmp_path))] == ["new"]


def test_large_folders_match_the_host_walk(tmp_path, python_run, failing_calls):
    """Folders big enough to be probed by several threads: the same listing, and an entry refused
    part-way leaves out that entry alone."""
    root = tmp_path / "big"
    make(root, *[f"a{i:04d}" for i in range(1500)], *[f"t{i:04d}" for i in range(1500)], ".hidden", "sub/",
         "sub/in.txt")
    assert plain(Dirtree()._get_tree_internal(root)) == plain(reference_walk(root, 0, 1, tz.tzutc()))
    make(root, "stat_refused")  # sorts between the a… and the t… names
    done = python_run(f"""
        from velmoracore.dirtree import Dirtree
        names = [e.name for e in Dirtree().get_tree({str(root)!r})]
        print(len(names), names[0], names[-1])
        """, env={"LD_PRELOAD": str(failing_calls)})
    assert done.stdout.split() == ["3001", "a0000", "t1499"], done.stderr
