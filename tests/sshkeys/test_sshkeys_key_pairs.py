import datetime
import os
import re
import stat

import pytest

from velmoracore.bedrock import OPResult, OPResultErrorCode
from velmoracore.skyspec import CloudRegionDef
from velmoracore.sshkeys import KeyPairManager

REGION = CloudRegionDef("AWS", "eu-west-1", "EU (Ireland)", "euw1")
KEY_TEXT = "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----"


class FakeCloud:
    """Stands in for the cloud manager: answers key pair creation from a script."""

    def __init__(self, answers=()):
        self.answers = list(answers)
        self.created, self.deleted = [], []

    def create_key_pair(self, region, auth, key_pair_name, username):
        self.created.append((region, auth, key_pair_name, username))
        return self.answers.pop(0) if self.answers else (KEY_TEXT + key_pair_name, OPResult(success=True))

    def delete_key_pair(self, region, auth, key_pair_name):
        self.deleted.append(key_pair_name)


def month_prefix(user="alice"):
    now = datetime.datetime.now()
    return f"velmora_eu-west-1_{user}_{now.year}_{now.month}"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def key_dir(tmp_path):
    folder = tmp_path / "key_pairs"
    folder.mkdir()
    return folder


@pytest.fixture
def manager(key_dir, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)  # no deploy key in the working folder
    kpm = KeyPairManager(str(key_dir))
    kpm.cloud_manager = FakeCloud()
    return kpm


def logged(log, level=None):
    return "\n".join(log.messages(level))


def test_fields_and_names(key_dir):
    kpm = KeyPairManager(str(key_dir))
    assert list(vars(kpm)) == ["logger", "cloud_manager", "key_pairs_dir"]
    assert type(kpm.cloud_manager).__name__ == "CloudManager"
    assert kpm.cloud_manager is not KeyPairManager(str(key_dir)).cloud_manager
    make = KeyPairManager._get_key_pair_name_prefix_for
    assert make(REGION, "alice", 2024, 3, False) == "velmora_eu-west-1_alice_2024_3"
    assert make(REGION, "alice", 2024, 12, False) == "velmora_eu-west-1_alice_2024_12"
    assert make(REGION, None, 2024, 3, False) == "velmora_eu-west-1_None_2024_3"
    temp, temp2 = make(REGION, "alice", 2024, 3, True), make(REGION, "alice", 2024, 3, True)
    assert re.fullmatch(r"temp_velmora_eu-west-1_alice_2024_3_[0-9a-f-]{36}", temp) and temp != temp2
    assert len(temp) == len("velmora_eu-west-1_alice_2024_3") + 42
    assert kpm._get_latest_key_pair_name_prefix(REGION, "alice", False) == month_prefix()
    tries = [KeyPairManager._create_key_pair_name_with_try_count("p", n) for n in (1, 2, 10)]
    assert tries == ["p", "p_2", "p_10"]
    assert kpm._get_key_pair_full_path("a.pem") == os.path.join(str(key_dir), "a.pem.pem")
    assert [KeyPairManager.is_key_pair_temp(n) for n in (temp, "velmora_x", "deploy_mgr2", temp.upper())] == [
        True, False, False, False]
    with pytest.raises(TypeError):
        KeyPairManager.is_key_pair_temp(None)


@pytest.mark.parametrize("name", ["../x", "/etc/passwd", "a/b", "a\\b", "..", ".", "", "c:x"])
def test_names_leaving_the_folder_are_refused(manager, key_dir, tmp_path, name):
    (tmp_path / "x.pem").write_text("keep")
    with pytest.raises(ValueError, match="key pairs folder"):
        manager._get_key_pair_full_path(name)
    with pytest.raises(ValueError, match="key pairs folder"):
        manager.delete_key_pair(REGION, None, name)
    assert manager.cloud_manager.deleted == [] and (tmp_path / "x.pem").read_text() == "keep"
    with pytest.raises(ValueError, match="key pairs folder"):
        manager.get_latest_key_pair_name_and_path(REGION, None, "../" + name)  # the user name is in the file name
    assert manager.cloud_manager.created == []


def test_existing_key_file_of_the_month(manager, key_dir, core_debug_log):
    prefix = month_prefix()
    for junk in (prefix + ".pem.old", prefix + "0.pem", prefix + "_02.pem", prefix + "_x.pem", prefix + "_2.pemx"):
        (key_dir / junk).write_text("no")
    (key_dir / (prefix + "_3.pem")).mkdir()  # a folder is never a key file
    search = KeyPairManager._KeyPairManager__get_file_which_starts_with
    assert search(str(key_dir), prefix) is None
    assert manager.get_latest_key_pair_name_and_path(REGION, None, "alice")[0] == prefix  # made anew
    (key_dir / (prefix + "_2.pem")).write_text("two")
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, None, "alice")
    assert name in (prefix, prefix + "_2") and path == os.path.join(str(key_dir), name + ".pem")
    assert result.success and len(manager.cloud_manager.created) == 1
    assert "Using key_pair from full_path : " + path in logged(core_debug_log, "DEBUG")
    with pytest.raises(FileNotFoundError):
        search(str(key_dir / "missing"), prefix)


def test_creation_writes_an_owner_only_key_file(manager, key_dir, core_debug_log):
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, "auth", "alice")
    assert (name, result.success) == (month_prefix(), True)
    assert open(path).read() == KEY_TEXT + name and mode(path) == 0o400
    assert os.listdir(key_dir) == [name + ".pem"]  # nothing left beside it
    assert manager.cloud_manager.created == [(REGION, "auth", name, "alice")]
    assert "Created key_pair and saved to full_path : " + path in logged(core_debug_log)
    temp = manager.get_latest_key_pair_name_and_path(REGION, "auth", "alice", is_temp=True)[0]
    assert KeyPairManager.is_key_pair_temp(temp) and len(manager.cloud_manager.created) == 2


def refused(code):
    result = OPResult(error=True, msg="no")
    result.error_code = code
    return None, result


@pytest.mark.parametrize("answers, calls, outcome", [
    ([refused(None), refused(OPResultErrorCode.OPT_IN_REQUIRED), (None, OPResult(success=True))], 4, "_4"),
    ([refused(OPResultErrorCode.UNAUTHORIZED_OPERATION)], 1, "refused"),
    ([refused(None)] * 10, 10, SystemError),
])
def test_creation_tries(manager, key_dir, answers, calls, outcome):
    manager.cloud_manager.answers = list(answers)
    prefix = month_prefix()
    if outcome is SystemError:
        with pytest.raises(SystemError, match="^Could not create a new key_pair. You already have 10 key_pairs being used$"):
            manager.get_latest_key_pair_name_and_path(REGION, None, "alice")
    else:
        got = manager.get_latest_key_pair_name_and_path(REGION, None, "alice")
        if outcome == "refused":
            assert got[:2] == (None, None) and got[2] is answers[0][1]
        else:
            assert got[0] == prefix + outcome
    names = [c[2] for c in manager.cloud_manager.created]
    assert names == [KeyPairManager._create_key_pair_name_with_try_count(prefix, n) for n in range(1, calls + 1)]
    assert len(os.listdir(key_dir)) == (1 if outcome == "_4" else 0)


def test_unwritable_key_file_takes_the_cloud_key_pair_back(manager, key_dir, core_log):
    # A folder in the way of the key file's final move stands for a write that fails (also as root).
    (key_dir / (month_prefix() + ".pem")).mkdir()
    (key_dir / (month_prefix() + ".pem") / "x").write_text("")
    with pytest.raises(OSError):
        manager.get_latest_key_pair_name_and_path(REGION, None, "alice")
    assert manager.cloud_manager.deleted == [month_prefix()]
    assert sorted(os.listdir(key_dir)) == [month_prefix() + ".pem"]  # no temporary file left
    assert "Could not save the private key of key_pair: " + month_prefix() in logged(core_log)


def test_deploy_key_in_the_working_folder(manager, tmp_path, core_log):
    (tmp_path / "deploy_mgr2.pem").write_text("deploy")
    for temp in (False, True):
        name, path, result = manager.get_latest_key_pair_name_and_path(REGION, None, None, is_temp=temp)
        assert (name, path, result.success) == ("deploy_mgr2", "/home/ubuntu/.velmora/deploy_mgr2.pem", True)
    assert manager.cloud_manager.created == [] and "deploy key_pair deploy_mgr2" in logged(core_log)


def test_delete(manager, key_dir, tmp_path, core_debug_log, monkeypatch):
    (tmp_path / "deploy_mgr2.pem").write_text("deploy")
    for name in ("deploy_mgr2", "velmora_x"):
        key = key_dir / (name + ".pem")
        key.write_text("k")
        key.chmod(0o400)
        manager.delete_key_pair(REGION, None, name)
        assert not key.exists()
        assert "Deleted keypair from local path : " + str(key) in logged(core_debug_log, "WARNING")
    assert (tmp_path / "deploy_mgr2.pem").exists()
    manager.delete_key_pair(REGION, None, "nothing_here")
    assert manager.cloud_manager.deleted == ["deploy_mgr2", "velmora_x", "nothing_here"]
    assert "Deleted keypair from cloud : nothing_here" in logged(core_debug_log)

    import velmoracore.util as util
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(os, "chmod", lambda *a: (_ for _ in ()).throw(OSError("no chmod")))
    (key_dir / "w.pem").write_text("k")
    manager.delete_key_pair(REGION, None, "w")
    assert not (key_dir / "w.pem").exists() and "Could not chmod " + str(key_dir / "w.pem") in logged(core_debug_log)


def test_cloud_deletion_error_touches_nothing(manager, key_dir):
    (key_dir / "k.pem").write_text("k")

    def refuse(*args):
        raise AssertionError("Deleting key pair is only supported for Cloud regions")
    manager.cloud_manager.delete_key_pair = refuse
    with pytest.raises(AssertionError, match="only supported for Cloud regions"):
        manager.delete_key_pair(REGION, None, "k")
    assert (key_dir / "k.pem").exists()
