import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import velmoracore.hostfiles as hostfiles
from velmoracore.hostfiles import InstanceFilesManager


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def manager(fresh_home):
    return InstanceFilesManager()


@pytest.fixture
def debug_log(core_debug_log):
    # Through setLevel: a level assigned directly leaves the logger's cached "debug is off" answer
    # of an earlier test in place.
    return core_debug_log


@pytest.fixture
def key_file(tmp_path):
    key = tmp_path / "source.pem"
    key.write_bytes(b"-----BEGIN KEY-----\r\nabc\r\n-----END KEY-----\r\n")
    key.chmod(0o644)
    return key


def test_paths_and_the_owner_only_folder(manager, fresh_home):
    root, app, key = manager.get_certificate_full_paths("node-1")
    folder = fresh_home / ".velmora" / "instances" / "node-1"
    assert (root, app, key) == (str(folder / "srv_rootCA.pem"), str(folder / "app_user.pem"), str(folder / "srv_aws.pem"))
    assert (root, app, key) == (manager._get_srv_root_ca_pem_full_path("node-1"),
                                manager._get_app_user_pem_full_path("node-1"),
                                manager._get_key_pair_pem_instance_full_path("node-1"))
    assert mode(folder) == 0o700 and os.listdir(folder) == []
    folder.chmod(0o750)
    manager.get_instance_dir("node-1")
    assert mode(folder) == 0o750  # an existing folder keeps its rights
    assert list(vars(manager)) == ["logger", "basecfg"]
    assert manager.get_key_pair_pem_content("node-1") is None


@pytest.mark.parametrize("uuid, error", [
    ("", ValueError), (".", ValueError), ("..", ValueError), ("a/b", ValueError), ("a\\b", ValueError),
    ("c:x", ValueError), ("/etc", ValueError), ("../../x", ValueError), (5, TypeError), (None, TypeError),
])
def test_node_identifiers_refused(manager, fresh_home, uuid, error):
    instances = fresh_home / ".velmora" / "instances"
    instances.mkdir(parents=True, exist_ok=True)
    (instances / "keep").mkdir()
    for call in (manager.get_instance_dir, manager.delete_instance_dir, manager.get_key_pair_pem_content,
                 manager.get_certificate_full_paths):
        with pytest.raises(error):
            call(uuid)
    assert sorted(os.listdir(instances)) == ["keep"]


@pytest.mark.parametrize("uuid", ["0b8f3c1e-9a7d-4f55-8e0a-2f6c1d9b7e11", "node_1.x", "ünïcode"])
def test_node_identifiers_accepted(manager, uuid):
    assert os.path.isdir(manager.get_instance_dir(uuid))


def test_save_certificates_twice_owner_only(manager, key_file, monkeypatch):
    old = os.umask(0)
    try:
        manager.save_certificates(uuid="n", srv_rootCA_pem="ROOT\n", app_user_pem="APP\n", key_pair_full_path=str(key_file))
        root, app, key = manager.get_certificate_full_paths("n")
        assert (mode(root), mode(app), mode(key)) == (0o600, 0o600, 0o400)
        assert open(root).read() == "ROOT\n" and open(key, "rb").read() == key_file.read_bytes()
        manager.save_certificates("n", "ROOT2", "", str(key_file))  # the read-only copy is replaced
        assert open(root).read() == "ROOT2" and open(app).read() == ""
        assert mode(key) == 0o400 and sorted(os.listdir(os.path.dirname(key))) == ["app_user.pem", "srv_aws.pem",
                                                                                 "srv_rootCA.pem"]
        assert manager.get_key_pair_pem_content("n") == "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"
    finally:
        os.umask(old)


def test_save_with_a_missing_key_keeps_no_half_copy(manager, tmp_path):
    with pytest.raises(FileNotFoundError):
        manager.save_certificates("m", "R", "A", str(tmp_path / "missing.pem"))
    folder = manager.get_instance_dir("m")
    assert sorted(os.listdir(folder)) == ["app_user.pem", "srv_rootCA.pem"]


def test_a_key_that_is_no_regular_file_is_refused_before_anything_is_written(manager, tmp_path):
    fifo = tmp_path / "key.pem"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="is not a regular file"):
        manager.save_certificates("f", "R", "A", str(fifo))  # at once: a FIFO is never opened to wait on
    assert os.listdir(manager.get_instance_dir("f")) == []


def test_a_failed_write_leaves_the_former_file_whole(manager, key_file):
    manager.save_certificates("w", "OLD", "OLDAPP", str(key_file))
    # A text the file's encoding cannot hold fails its write, once the new file exists.
    with pytest.raises(UnicodeEncodeError):
        manager.save_certificates("w", "NEW\udc80", "NEWAPP", str(key_file))
    root, _, _ = manager.get_certificate_full_paths("w")
    assert open(root).read() == "OLD" and sorted(os.listdir(os.path.dirname(root))) == [
        "app_user.pem", "srv_aws.pem", "srv_rootCA.pem"]


def test_delete_instance_dir(manager, key_file, debug_log):
    manager.save_certificates("d", "R", "A", str(key_file))
    folder = manager.get_instance_dir("d")
    manager.delete_instance_dir("d")
    assert not os.path.exists(folder)
    manager.delete_instance_dir("never-saved")
    assert not os.path.exists(manager.get_instance_dir("x").replace("x", "never-saved"))
    assert debug_log.messages("DEBUG")[-1] == "Deleted instance directory. instance uuid: never-saved"


@pytest.fixture
def fake_windows(tmp_path, monkeypatch):
    """Windows as the helpers see it, with icacls and attrib that record their arguments."""
    bin_dir = tmp_path / "winbin"
    bin_dir.mkdir()
    calls = tmp_path / "calls.log"
    for tool in ("icacls", "attrib"):
        program = bin_dir / tool
        program.write_text(textwrap.dedent(f"""\
            #!{sys.executable}
            import sys
            with open({str(calls)!r}, "a") as f:
                f.write({tool!r} + "|" + "|".join(sys.argv[1:]) + "\\n")
            print("done", end="")
            sys.stderr.write("warn")
        """))
        program.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("USERNAME", "alice")
    monkeypatch.setattr(hostfiles.OSHelper, "is_windows", staticmethod(lambda: True))

    def build(number):
        monkeypatch.setattr(sys, "getwindowsversion", lambda: type("V", (), {"build": number})(), raising=False)

    return calls, build


@pytest.mark.parametrize("build_number, acl_steps", [(19999, True), (20000, False), (22621, False)])
def test_windows_rights_of_the_key_copy(manager, key_file, fake_windows, debug_log, build_number, acl_steps):
    calls, build = fake_windows
    build(build_number)
    manager.save_certificates("win node", "R", "A", str(key_file))
    key = manager._get_key_pair_pem_instance_full_path("win node")
    expected = [f"icacls|{key}|/Inheritance:r", f"icacls|{key}|/Grant:r|alice:(R)"] if acl_steps else []
    assert (calls.read_text().splitlines() if calls.exists() else []) == expected
    if acl_steps:
        assert debug_log.messages("DEBUG")[-2:] == ["Windows setup for .pem, step1: std_out:done std_err:warn",
                                                    "Windows setup for .pem, step2: std_out:done std_err:warn"]


def test_a_hanging_rights_tool_is_stopped(manager, key_file, fake_windows, monkeypatch):
    """icacls never ends: the call does, after the tool's time-out."""
    calls, build = fake_windows
    build(19999)
    (calls.parent / "winbin" / "icacls").write_text(f"#!{sys.executable}\nimport time\ntime.sleep(30)\n")
    monkeypatch.setattr(hostfiles, "__windows_tool_timeout_secs__", 1)
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired, match="icacls"):
        manager.save_certificates("slow", "R", "A", str(key_file))
    assert time.monotonic() - started < 10


def test_windows_removal_steps_and_failures(manager, key_file, fake_windows, debug_log, monkeypatch):
    calls, build = fake_windows
    build(22621)
    manager.save_certificates("n", "R", "A", str(key_file))
    key = manager._get_key_pair_pem_instance_full_path("n")
    manager.delete_instance_dir("n")
    assert calls.read_text().splitlines() == [f"icacls|{key}|/Grant:r|alice:(W)", f"attrib|-r|{key}"]
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(FileNotFoundError):
        manager._update_pem_perm_for_windows(key)
    manager._update_pem_perm_for_windows_remove(key)
    assert debug_log.messages("ERROR")[-1] == f"Could not change permissions for {key}."
