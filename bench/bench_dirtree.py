"""The local file tree's folder listing against a Python walk building the same entries
(os.scandir, os.access, os.stat, sorted by lower-case name, datetime.fromtimestamp().astimezone()),
on folders generated in a temporary folder (not kept): one folder of many files, and a tree of
folders of files listed two levels deep (the default depth limit).

Size: VMR_BENCH_DIRTREE_FILES (default 100000; run_all.py uses 20000 so that a full run stays
short). The tree has VMR_BENCH_DIRTREE_FILES / 100 folders of 100 files each.
"""
import datetime
import os
import pathlib
import shutil
import tempfile

from dateutil import tz
from harness import compare

from velmoracore.dirtree import Dirtree
from velmoracore.msgdefs import ObjectStorageMeta, StorageMetaChildrenLoadStatus

FILES = int(os.environ.get("VMR_BENCH_DIRTREE_FILES", "100000"))
REPEAT = 5


def python_walk(path, level, max_level, zone):
    out = []
    if not os.access(path, os.R_OK):
        return out
    try:
        with os.scandir(path) as it:
            entries = sorted(it, key=lambda e: e.name.lower())
        for e in entries:
            if e.name.startswith(".") or not os.access(e.path, os.R_OK):
                continue
            try:
                st = os.stat(e.path)
            except OSError:
                st = None
            key = os.path.join(path, e.name)
            if st is not None and (st.st_mode & 0o170000) == 0o040000:
                meta = ObjectStorageMeta(key=key, name=e.name, prefix=path, is_folder=True, level=level)
                if level < max_level:
                    meta.children = python_walk(key, level + 1, max_level, zone)
                    meta.children_loaded = StorageMetaChildrenLoadStatus.LOADED
            else:
                when = None if st is None else datetime.datetime.fromtimestamp(st.st_mtime).astimezone(zone)
                meta = ObjectStorageMeta(key=key, name=e.name, prefix=path, is_folder=False, level=level,
                                         size=None if st is None else st.st_size, last_modified=when)
            out.append(meta)
    except PermissionError:
        pass
    return out


def flat(entries):
    for e in entries:
        yield (e.key, e.name, e.prefix, e.is_folder, e.level, e.size, e.last_modified, e.children_loaded)
        yield from flat(e.children)


def fill(folder, count):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (folder / f"File_{i:06d}.csv").write_bytes(b"x" * (i % 97))


def main():
    base = pathlib.Path(tempfile.mkdtemp(prefix="vmr-bench-dirtree-"))
    try:
        fill(base / "flat", FILES)
        for k in range(max(FILES // 100, 1)):
            fill(base / "tree" / f"Folder_{k:04d}", 100)
        d = Dirtree()
        zone = tz.tzutc()
        check = lambda ours, ref: (list(flat(ours)) == list(flat(ref))) or (_ for _ in ()).throw(
            AssertionError("different listings"))
        for name, path in [(f"folder listing, {FILES} files", base / "flat"),
                           (f"tree, {FILES // 100} folders x 100 files", base / "tree")]:
            compare(name, lambda: d._get_tree_internal(path), lambda: python_walk(str(path), 0, 1, zone),
                    check=check, repeat=REPEAT)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
