"""Transfers whose status list Python changes while the transfer walks it (code the transfer calls,
or another thread): every listed file is still copied, and nothing crashes."""
import os

import pytest

from velmoracore.xferwork import LocalToNodeXferwork, NodeToSameNodeXferwork

FILES = 3000

# Run in a child interpreter: on a crash the child dies, not the test session. The mapping to the
# target path runs for each listed file while the transfer walks the list; it changes the list
# itself, or lets another thread shuffle it.
LOCAL_COPY = """
import os, random, sys, threading
sys.setswitchinterval(1e-6)
from velmoracore.xferwork import LocalToLocalXferwork

src, dst, change = {src!r}, {dst!r}, {change!r}
walking = threading.Event()
handler = None  # made below; the mapping meddles only once the transfer runs

class Meddling(LocalToLocalXferwork):
    @staticmethod
    def _generate_path_for_target(source_path, target_dir_path, source_path_to_cut=None):
        if handler is not None:  # the transfer walks the list
            walking.set()
            if change == "mapping clears":
                handler.source_file_status_list.clear()
            elif change == "mapping reverses":
                handler.source_file_status_list.reverse()
        return LocalToLocalXferwork._generate_path_for_target(source_path, target_dir_path, source_path_to_cut)

made = Meddling([src], dst, None, src, False)
made.load_source_file_status()
listed = made.source_file_status_list

def shuffle():
    walking.wait()
    while walking.is_set():
        random.shuffle(listed)

threading.Thread(target=shuffle, daemon=True).start()
handler = made
handler.transfer()
walking.clear()
print(sum(len(files) for _, _, files in os.walk(dst)))
"""


@pytest.mark.parametrize("change", ["mapping clears", "mapping reverses", "another thread shuffles"])
def test_a_local_copy_copies_every_listed_file_whatever_python_does_to_the_list(python_run, tmp_path, change):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(FILES):
        (src / f"f{i:04}.txt").write_bytes(b"x")
    dst = tmp_path / "dst"
    done = python_run(LOCAL_COPY.format(src=str(src), dst=str(dst), change=change))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == [str(FILES)]


def emptying(handler_list):
    """A progress callback that empties the handler's status list (and the list others read)."""
    def on_progress(path, size):
        handler_list[0].source_file_status_list.clear()
    return on_progress


def test_an_upload_sends_every_file_when_the_callback_empties_the_list(tmp_path, node, client):
    up = tmp_path / "up"
    up.mkdir()
    for i in range(50):
        (up / f"f{i:02}.bin").write_bytes(b"y" * (i + 1))
    holder = []
    handler = LocalToNodeXferwork(client, [str(up)], "/data", emptying(holder), str(up))
    holder.append(handler)
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.transfer()
    node.wait_for(lambda: node.stops == 1)
    assert sorted(os.listdir(node.folder / "data")) == sorted(f"f{i:02}.bin" for i in range(50))


def test_a_node_side_copy_reports_every_file_when_the_callback_empties_the_list(node, client):
    home = node.folder / "home"
    home.mkdir()
    for i in range(50):
        (home / f"f{i:02}.csv").write_bytes(b"1")
    calls = []
    holder = []

    def on_progress(path, size):
        calls.append(path)
        holder[0].source_file_status_list.clear()

    handler = NodeToSameNodeXferwork(client, None, ["/home"], "/backup", on_progress, "/home")
    holder.append(handler)
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.transfer()
    assert sorted(calls) == sorted(f"/home/f{i:02}.csv" for i in range(50))
