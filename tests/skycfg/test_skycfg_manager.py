"""SkycfgManager over core.conf in a temporary home, secrets in an in-memory keyring."""
import datetime
import logging
import os
import textwrap

import pytest

import velmoracore.basecfg as basecfg
from velmoracore.bedrock import SdkInteraction
from velmoracore.skycfg import Skycfg, SkycfgManager
from velmoracore.skyspec import AWSCloudAuth
from velmoracore.stsauth import Stsauth

QUESTION = "You need to login to use SSO.\n Would you like to open browser and login with SSO?"
KEYED = {"cloud": "AWS", "cloud_region": "eu-west-1", "account_id": "111", "user_name": "alice",
         "access_key": "AKIAALICE", "secret_key": "alice-secret"}


@pytest.fixture
def cfg(fresh_home, memory_keyring, monkeypatch):
    """The process-wide configuration replaced by one in the test's own home."""
    g = basecfg.Basecfg()
    monkeypatch.setattr(basecfg, "basecfg_glbl", g)
    return g


def conf_text(home):
    return (home / ".velmora" / "core.conf").read_text()


def stored(keyring):
    return {name: value for (_, name), value in keyring.items.items()}


class Asking(SdkInteraction):
    """Records every question and gives the answer it was made with."""

    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def yes_no_question(self, msg, default_yes=True):
        self.asked.append((msg, default_yes))
        return self.answer


@pytest.fixture
def aws_profiles(fresh_home, monkeypatch):
    """AWS files with a keyed profile and a single sign-on profile without a cached login."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    (fresh_home / "aws_config").write_text(textwrap.dedent("""\
        [profile keyed]
        region = us-east-1
        [profile sso]
        sso_start_url = https://example.invalid/start
        sso_region = us-east-1
        sso_account_id = 123456789012
        sso_role_name = Admin
    """))
    (fresh_home / "aws_credentials").write_text("[keyed]\naws_access_key_id = AKIAKEYED\n"
                                                "aws_secret_access_key = keyedsecret\n")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(fresh_home / "aws_config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(fresh_home / "aws_credentials"))


@pytest.fixture
def logins(monkeypatch):
    """Records the single sign-on logins started instead of running the AWS program."""
    started = []
    monkeypatch.setattr(AWSCloudAuth, "start_sso_login_process", lambda self: started.append(self.aws_profile))
    return started


def test_saved_account_round_trip_keeps_the_secret_in_the_store(cfg, fresh_home, memory_keyring):
    account = Skycfg("AWS", None, "111", "alice", "AKIAALICE", "alice-secret", "eu-west-1", "nodes", "arn:mfa")
    cfg.add_cloud_config_as_default(account.to_conf_dict())
    assert "alice-secret" not in conf_text(fresh_home) and "AKIAALICE" not in conf_text(fresh_home)
    assert stored(memory_keyring) == {"cloud_config_0/access_key": "AKIAALICE",
                                      "cloud_config_0/secret_key": "alice-secret"}
    asking = Asking(True)
    manager = SkycfgManager(asking)
    assert list(vars(manager)) == ["basecfg", "_sdk_interaction", "logger", "_stsauths", "_skycfg_cache"]
    default = manager.get_default_skycfg()
    assert default == account and default is manager.get_default_skycfg()
    assert (default.secret_key, default.mfa_device, default.instance_profile_name) == ("alice-secret", "arn:mfa",
                                                                                      "nodes")
    assert default.is_ready and default.cloud_region_def.name == "eu-west-1" and asking.asked == []
    assert manager.get_cloud_config_list() == [default] and manager.get_cloud_config_list()[0] is default


def test_the_entry_leaves_the_secret_key_to_the_store(cfg, fresh_home, memory_keyring):
    account = Skycfg("AWS", None, "111", "alice", "AKIAALICE", "alice-secret", "eu-west-1")
    entry = account.to_conf_dict()
    assert entry == {"cloud": "AWS", "cloud_region": "eu-west-1", "account_id": "111", "user_name": "alice",
                     "access_key": "AKIAALICE"}
    assert list(memory_keyring.items.values()) == ["alice-secret"]
    assert SkycfgManager._from_conf_dict(entry).secret_key == "alice-secret"
    cfg.add_cloud_config(entry)
    assert "alice-secret" not in conf_text(fresh_home)
    assert stored(memory_keyring) == {"cloud_config_0/access_key": "AKIAALICE",
                                      "cloud_config_0/secret_key": "alice-secret"}
    assert cfg.cloud_config_list == [dict(entry, secret_key="alice-secret")]
    assert SkycfgManager().get_cloud_config_list()[0].secret_key == "alice-secret"
    # Without an access key id there is nothing to keep the secret by.
    assert Skycfg(profile="dev", secret_key="lone-secret").to_conf_dict() == {"profile": "dev"}
    assert "lone-secret" not in memory_keyring.items.values()


def test_a_refused_store_fails_the_save_and_keeps_the_file(cfg, fresh_home, memory_keyring):
    cfg.add_cloud_config(KEYED)
    before = conf_text(fresh_home)
    memory_keyring.refuse = True
    with pytest.raises(RuntimeError, match="refused"):
        cfg.add_cloud_config(Skycfg(access_key="AKIABOB", secret_key="bob-secret", user_name="bob").to_conf_dict())
    assert conf_text(fresh_home) == before
    assert [c.user_name for c in SkycfgManager().get_cloud_config_list()] == ["alice"]


def test_a_lost_secret_is_reported_with_the_entry_name(cfg, memory_keyring, caplog):
    cfg.add_cloud_config({"cloud": "AWS", "user_name": "zed", "access_key": "AKIAZED", "secret_key": "zed-secret"})
    cfg.add_cloud_config_as_default(KEYED)
    del memory_keyring.items[next(k for k in memory_keyring.items if k[1] == "cloud_config_1/secret_key")]
    with pytest.raises(OSError) as err:
        SkycfgManager().get_cloud_config_list()
    assert str(err.value).startswith("AWS local profile or VMR profile is not valid")
    assert "cloud_config_1" in str(err.value) and "AKIA" not in str(err.value)
    with caplog.at_level(logging.WARNING, logger="velmora"):
        assert SkycfgManager().get_default_skycfg() is None
    warning = [r for r in caplog.records if r.getMessage() == "Could not get default cloud conf"][-1]
    assert warning.levelname == "WARNING" and "cloud_config_1" in str(warning.exc_info[1])
    with pytest.raises(OSError, match="user zed in account None"):
        SkycfgManager._from_conf_dict({"user_name": "zed", "access_key": "AKIAZED"})


def test_a_clear_secret_of_an_old_file_is_read_then_moved(cfg, fresh_home, memory_keyring, monkeypatch):
    home_conf = fresh_home / ".velmora" / "core.conf"
    home_conf.write_text(conf_text(fresh_home).replace("[cloud]", "[cloud_config_0]\ncloud = AWS\nuser_name = old\n"
                                                       "access_key = AKIAOLD\nsecret_key = old-secret\n\n[cloud]"))
    old = basecfg.Basecfg()
    monkeypatch.setattr(basecfg, "basecfg_glbl", old)
    assert SkycfgManager().get_cloud_config_list()[0].secret_key == "old-secret"
    old.add_cloud_config(KEYED)  # the next save
    assert "old-secret" not in conf_text(fresh_home)
    assert stored(memory_keyring)["cloud_config_0/secret_key"] == "old-secret"
    assert [c.secret_key for c in SkycfgManager().get_cloud_config_list()] == ["old-secret", "alice-secret"]


def test_shared_objects_follow_every_field(cfg):
    changed = dict(KEYED, access_key="AKIANEW", secret_key="new-secret")
    cfg.cloud_config_list = [KEYED, changed, KEYED]
    manager = SkycfgManager()
    first, second, third = manager.get_cloud_config_list()
    assert first is third and first is not second and first == second
    assert (first.access_key, second.access_key) == ("AKIAALICE", "AKIANEW")
    assert manager.from_conf_dict(dict(KEYED)) is first and manager.from_conf_dict(None) is None
    cfg.cloud_config_list = [dict(KEYED, instance_profile_name="nodes")]
    cfg.cloud__default_config_index = 0
    assert manager.get_default_skycfg().instance_profile_name == "nodes"
    assert SkycfgManager._from_conf_dict(dict(KEYED)) is not first
    with pytest.raises(TypeError, match="config_dict"):
        manager.from_conf_dict([KEYED])


def test_no_default_asks_nothing(cfg, caplog):
    asking = Asking(True)
    with caplog.at_level(logging.DEBUG, logger="velmora"):
        manager = SkycfgManager(asking)
        assert manager.get_default_skycfg() is None and manager.get_cloud_config_list() == []
    assert asking.asked == [] and not [r for r in caplog.records if r.name == "velmora"]


@pytest.mark.parametrize("answer, debug, started", [
    (True, "SSO Login accepted", ["sso"]),
    (False, "SSO Login Cancelled", []),
])
def test_single_sign_on_question(cfg, aws_profiles, logins, caplog, answer, debug, started):
    cfg.add_cloud_config_as_default({"cloud": "AWS", "profile": "sso"})
    asking = Asking(answer)
    with caplog.at_level(logging.DEBUG, logger="velmora"):
        manager = SkycfgManager(asking)
    assert asking.asked == [(QUESTION, True)] and logins == started
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG and r.name == "velmora"] == [debug]
    manager.verify()
    assert len(asking.asked) == 2 and logins == started * 2


def test_without_an_interaction_no_login_starts(cfg, aws_profiles, logins, caplog):
    cfg.add_cloud_config_as_default({"cloud": "AWS", "profile": "sso"})
    with caplog.at_level(logging.DEBUG, logger="velmora"):
        manager = SkycfgManager()
    assert logins == [] and manager._yes_no_question("Go?") is False
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "profile sso needs a single sign-on login" in warnings[0]
    assert not manager.get_default_skycfg().is_ready


def test_profiles_are_made_ready_and_not_shared(cfg, aws_profiles):
    cfg.add_cloud_config_as_default({"cloud": "AWS", "profile": "keyed"})
    manager = SkycfgManager()
    assert manager.get_default_skycfg().is_ready  # filled at start-up
    one, two = manager.from_profile("keyed"), manager.from_profile("keyed")
    assert one is not two and one == two and one.is_ready and two.cloud_auth.aws_access_key_id == "AKIAKEYED"
    assert all(v is not one and v is not two for v in manager._skycfg_cache.values())
    for bad in (None, ""):
        with pytest.raises(OSError, match="AWS local profile or VMR profile is not valid"):
            manager.from_profile(bad)
    from botocore.exceptions import ProfileNotFound
    with pytest.raises(ProfileNotFound):
        manager.from_profile("unknown")


def test_temporary_credentials_and_argument_checks(cfg):
    manager = SkycfgManager()
    first = Stsauth("a", "b", "c", datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc))
    second = Stsauth("d", "e", "f", datetime.datetime(2031, 1, 1, tzinfo=datetime.timezone.utc))
    manager.save_stsauth("arn:mfa", first)
    manager.save_stsauth("arn:mfa", second)
    assert manager._stsauths == {"arn:mfa": second}
    for call, name in [(lambda: manager.save_stsauth(3, first), "mfa_device"),
                       (lambda: manager.save_stsauth("m", "token"), "stsauth"),
                       (lambda: SkycfgManager(sdk_interaction=object()), "sdk_interaction"),
                       (lambda: manager._startup_with(None), "skycfg"),
                       (lambda: manager.from_profile(5), "profile")]:
        with pytest.raises(TypeError, match=name):
            call()
    assert SkycfgManager._start_sso_login_action(None) is None
