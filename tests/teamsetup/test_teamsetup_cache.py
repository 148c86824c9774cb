"""The offline cache: layout, writer, reader, hash and clean-up, on real folders."""
import hashlib
import os

import pytest

from velmoracore.envkinds import ConfType, VMREnvironment
from velmoracore.teamsetup import TeamsetupReader, TeamsetupReaderWriter, TeamsetupWriter

APP_ENV, NODE_ENV = VMREnvironment.APP, VMREnvironment.NODE
APP, CORE, NODE = ConfType.APP, ConfType.CORE, ConfType.NODE
ORG = "[app]\napp_conf_1 = s3://b/1\n"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def names(folder):
    return sorted(os.listdir(folder))


def test_layout_and_paths(tmp_path):
    d = str(tmp_path)
    w = TeamsetupWriter(NODE_ENV, d)
    assert isinstance(w, TeamsetupReaderWriter) and vars(w) == {"environment": NODE_ENV, "config_dir": d}
    assert w._org_config_path == os.path.join(d, "org.conf")
    assert w._get_config_directory_full_path() == os.path.join(d, "teamsetup_files", "node")
    assert not (tmp_path / "teamsetup_files").exists()
    assert w._get_config_path(CORE, 10) == os.path.join(d, "teamsetup_files", "node", "core_10.conf")
    assert (tmp_path / "teamsetup_files" / "node").is_dir()  # asking for a path makes the folder
    assert TeamsetupReaderWriter._TeamsetupReaderWriter__get_config_file_name(APP, 1) == "app_1.conf"
    assert w._TeamsetupReaderWriter__get_config_folder() == os.path.join("teamsetup_files", "node")
    with pytest.raises(TypeError):
        TeamsetupWriter(NODE_ENV, tmp_path)


def test_writer_stores_exact_utf8_texts(tmp_path):
    w = TeamsetupWriter(NODE_ENV, str(tmp_path))
    w.write(CORE, ["one\n", "", "drei – ü\r\n"])
    w.write(NODE, [])
    folder = tmp_path / "teamsetup_files" / "node"
    assert names(folder) == ["core_1.conf", "core_2.conf", "core_3.conf"]
    assert (folder / "core_2.conf").read_bytes() == b""
    assert (folder / "core_3.conf").read_bytes() == "drei – ü\r\n".encode("utf-8")
    w.write_org_config("a much longer first text")
    w.write_org_config("short")
    assert (tmp_path / "org.conf").read_text() == "short"
    assert names(tmp_path) == ["org.conf", "teamsetup_files"]  # nothing left beside the files


def test_empty_list_writes_no_folder(tmp_path):
    TeamsetupWriter(APP_ENV, str(tmp_path)).write(APP, [])
    assert not (tmp_path / "teamsetup_files").exists()


def test_writer_removes_numbers_beyond_the_new_list(tmp_path):
    w = TeamsetupWriter(APP_ENV, str(tmp_path))
    w.write(APP, ["1", "2", "3", "4"])
    w.write(CORE, ["c1", "c2"])
    folder = tmp_path / "teamsetup_files" / "app"
    (folder / "app_07.conf").write_text("not ours")
    (folder / "app_9.conf").write_text("stray")
    w.write(APP, ["new 1", "new 2"])
    assert names(folder) == ["app_07.conf", "app_1.conf", "app_2.conf", "core_1.conf", "core_2.conf"]
    w.write(CORE, [])
    assert names(folder) == ["app_07.conf", "app_1.conf", "app_2.conf"]


def test_failed_write_keeps_the_former_file(tmp_path):
    w = TeamsetupWriter(APP_ENV, str(tmp_path))
    w.write_org_config("before")
    with pytest.raises(UnicodeEncodeError):
        w.write_org_config("half \udc80 text")
    assert (tmp_path / "org.conf").read_text() == "before"
    with pytest.raises(FileNotFoundError):
        TeamsetupWriter(APP_ENV, str(tmp_path / "missing")).write_org_config("x")
    (tmp_path / "teamsetup_files").write_text("a file where the folder belongs")
    with pytest.raises(OSError):
        w.write(APP, ["x"])
    assert names(tmp_path) == ["org.conf", "teamsetup_files"]


def test_reader_reads_back_and_stops_at_the_first_gap(tmp_path):
    d = str(tmp_path)
    w = TeamsetupWriter(APP_ENV, d)
    w.write_org_config(ORG)
    w.write(APP, ["a1", "a2", "a3", "a4"])
    w.write(NODE, ["n1"])
    os.remove(os.path.join(d, "teamsetup_files", "app", "app_3.conf"))
    (tmp_path / "teamsetup_files" / "app" / "core_2.conf").write_text("c2 \r\nnext\rlast")
    r = TeamsetupReader(APP_ENV, d)
    assert vars(r) == {"environment": APP_ENV, "config_dir": d, "org_config": None, "_ready": False, "_config_dict": {}}
    r.read_all()
    assert r._ready and r.org_config.teamsetup_text == ORG
    assert r.get_config_text_list(APP) == ["a1", "a2"]
    assert r.get_config_text_list(CORE) is None  # no core_1: no entry
    assert r.get_config_text_list(NODE) is None  # an APP reader never reads node files
    assert TeamsetupReader._read_file(os.path.join(d, "teamsetup_files", "app", "core_2.conf")) == "c2 \nnext\nlast"
    assert TeamsetupReader._read_file(os.path.join(d, "nothing")) is None
    assert TeamsetupReader._get_config_dict_key(CORE) == "core"


@pytest.mark.parametrize("org_text", [None, ""])
def test_without_org_conf_nothing_is_read(tmp_path, org_text):
    d = str(tmp_path)
    if org_text is not None:
        (tmp_path / "org.conf").write_text(org_text)
    r = TeamsetupReader(APP_ENV, d)
    assert r.generate_hash(1700000000) == sha("1700000000.0")
    assert r.org_config is None and r._ready and not (tmp_path / "teamsetup_files").exists()


def test_org_conf_without_folder_creates_it(tmp_path):
    (tmp_path / "org.conf").write_text(ORG)
    r = TeamsetupReader(NODE_ENV, str(tmp_path))
    r.read_all()
    assert names(tmp_path / "teamsetup_files" / "node") == [] and r._config_dict == {}


def test_hash_covers_stamp_org_conf_and_texts_in_order(tmp_path):
    d = str(tmp_path)
    w = TeamsetupWriter(NODE_ENV, d)
    w.write_org_config(ORG)
    w.write(CORE, ["c1", "c2"])
    w.write(NODE, ["n1"])
    r = TeamsetupReader(NODE_ENV, d)
    h = r.generate_hash(1700000000.25)
    assert h == sha("1700000000.25" + ORG + "n1" + "c1" + "c2")
    assert TeamsetupReader(NODE_ENV, d).generate_hash(1700000000.25) == h
    assert r.generate_hash(1700000000.5) != h
    w.write(NODE, ["changed"])
    assert r.generate_hash(1700000000.25) == h  # a ready reader hashes what it read
    assert TeamsetupReader(NODE_ENV, d).generate_hash(1700000000.25) != h
    with pytest.raises(TypeError):
        r.generate_hash("1700000000")


def test_unreadable_cache_passes_the_failure(tmp_path):
    (tmp_path / "org.conf").write_bytes(b"[app]\napp_conf_1 = \xff\n")
    with pytest.raises(UnicodeDecodeError):
        TeamsetupReader(APP_ENV, str(tmp_path)).read_all()
    (tmp_path / "org.conf").write_text("[app]\n[app]\n")
    r = TeamsetupReader(APP_ENV, str(tmp_path))
    with pytest.raises(Exception, match="already exists"):
        r.read_org_config()
    assert r.org_config is None


def test_clean_up_removes_only_this_environment(tmp_path):
    d = str(tmp_path)
    for env in (APP_ENV, NODE_ENV):
        TeamsetupWriter(env, d).write(CORE, ["c"])
    TeamsetupWriter(APP_ENV, d).write_org_config(ORG)
    r = TeamsetupReader(APP_ENV, d)
    r.read_all()
    assert r.get_config_text_list(CORE) == ["c"]
    r.clean_up()
    assert r.org_config is None and not r._ready and r._config_dict == {}
    assert names(tmp_path) == ["teamsetup_files"] and names(tmp_path / "teamsetup_files") == ["node"]
    assert r.get_config_text_list(CORE) is None
    assert r.generate_hash(5.0) == sha("5.0")
    r.clean_up()  # nothing left to remove


def test_org_conf_behind_a_link_is_written_through_it_keeping_its_owner(tmp_path):
    kept = tmp_path / "kept"
    kept.mkdir()
    real = kept / "org.conf"
    real.write_text("before")
    os.chown(real, 65534, 65534)
    real.chmod(0o640)
    d = tmp_path / "conf"
    d.mkdir()
    (d / "org.conf").symlink_to(real)
    TeamsetupWriter(APP_ENV, str(d)).write_org_config(ORG)
    st = real.stat()
    assert (d / "org.conf").is_symlink() and real.read_text() == ORG
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (65534, 65534, oct(0o640))
    assert names(kept) == ["org.conf"]
