"""Cloud account and Kubernetes configurations, their secrets in the credential store."""
import collections
import dataclasses
import json
import logging
import logging.handlers
import os
import stat
import traceback

import pytest

from velmoracore.basecfg import (Basecfg, K8sConfig, data_class_list_from_dict_list, data_class_list_to_dict_list,
                                 data_class_to_dict)

ACCOUNT_A = {"cloud": "AWS", "cloud_region": "eu-west-1", "user_name": "a", "access_key": "AKIA-A",
             "secret_key": "secret-A"}
ACCOUNT_B = {"cloud": "AWS", "cloud_region": "us-east-1", "user_name": "b", "access_key": "AKIA-B",
             "secret_key": "secret-B"}
ACCOUNT_C = {"cloud": "AWS", "user_name": "c", "access_key": "AKIA-C", "secret_key": "secret-C"}
SECRETS = ["AKIA-A", "secret-A", "AKIA-B", "secret-B", "AKIA-C", "secret-C", "k8s-pw", "k8s-token"]


@pytest.fixture(params=["keyring", "file"])
def store(request, fresh_home):
    """Each test runs against the in-memory keyring and against the owner-only fallback file."""
    if request.param == "keyring":
        backend = request.getfixturevalue("memory_keyring")
        return lambda: dict((name, value) for (_, name), value in backend.items.items())
    request.getfixturevalue("no_keyring")

    def fallback_items():
        path = fresh_home / ".velmora" / "credentials"
        if not path.exists():
            return {}
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        return next(iter(json.loads(path.read_text()).values()), {})

    return fallback_items


def make(home, user=None):
    if user is not None:
        (home / ".velmora").mkdir(exist_ok=True)
        (home / ".velmora" / "core.conf").write_text(user)
    return Basecfg()


def assert_no_secret_in_files(home):
    text = (home / ".velmora" / "core.conf").read_text()
    for secret in SECRETS:
        assert secret not in text
    for handler in logging.getLogger("velmora").handlers:
        if isinstance(handler, logging.handlers.RotatingFileHandler):
            handler.flush()
            log_text = open(handler.baseFilename, encoding="utf-8").read()
            assert not any(secret in log_text for secret in SECRETS)


def test_accounts_round_trip_with_secrets_in_the_store(fresh_home, store):
    cfg = make(fresh_home)
    assert cfg.cloud_config_list == [] and cfg.cloud_default_config is None and cfg.cloud_config_region is None
    cfg.add_cloud_config(ACCOUNT_A)
    cfg.add_cloud_config_as_default(ACCOUNT_B)
    assert cfg.cloud__default_config_index == 1
    assert cfg.cloud_config_list == [ACCOUNT_A, ACCOUNT_B]
    assert cfg.cloud_default_config == ACCOUNT_B
    assert store() == {"cloud_config_0/access_key": "AKIA-A", "cloud_config_0/secret_key": "secret-A",
                       "cloud_config_1/access_key": "AKIA-B", "cloud_config_1/secret_key": "secret-B"}
    assert_no_secret_in_files(fresh_home)
    assert Basecfg().cloud_default_config == ACCOUNT_B
    cfg.cloud_config_region = "ap-south-1"
    cfg.set_default_cloud_config_instance_profile_name("profile-x")
    assert cfg.cloud_config_region == "ap-south-1"
    assert cfg.cloud_default_config["instance_profile_name"] == "profile-x"
    cfg.cloud_config_list = [ACCOUNT_C]
    assert store() == {"cloud_config_0/access_key": "AKIA-C", "cloud_config_0/secret_key": "secret-C"}
    cfg.cloud_config_list = []
    assert store() == {} and cfg.config["cloud"]["default_config"] == "1"


def test_renumbering_keeps_the_default_on_the_same_account(fresh_home, store):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 2\n[cloud_config_0]\ncloud = AWS\nuser_name = a\n"
                           "[cloud_config_2]\ncloud = AWS\nuser_name = b\n")
    assert cfg.cloud_default_config == {"cloud": "AWS", "user_name": "b"}
    cfg.add_cloud_config(ACCOUNT_C)
    assert cfg.config.sections()[-3:] == ["cloud_config_0", "cloud_config_1", "cloud_config_2"]
    assert cfg.cloud__default_config_index == 1
    assert cfg.cloud_default_config == {"cloud": "AWS", "user_name": "b"}


def test_clear_secrets_of_an_older_file_move_into_the_store(fresh_home, store):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 0\n[cloud_config_0]\ncloud = AWS\naccess_key = AKIA-A\n"
                           "secret_key = secret-A\n")
    assert cfg.cloud_default_config == {"cloud": "AWS", "access_key": "AKIA-A", "secret_key": "secret-A"}
    cfg.add_cloud_config(ACCOUNT_B)
    assert_no_secret_in_files(fresh_home)
    assert cfg.cloud_config_list[0]["secret_key"] == "secret-A"
    assert store()["cloud_config_0/secret_key"] == "secret-A"


def test_refused_put_raises_and_changes_nothing(fresh_home, memory_keyring):
    cfg = make(fresh_home)
    cfg.add_cloud_config(ACCOUNT_A)
    before = (fresh_home / ".velmora" / "core.conf").read_bytes()
    memory_keyring.refuse = True
    with pytest.raises(RuntimeError) as err:
        cfg.add_cloud_config(ACCOUNT_B)
    shown = "".join(traceback.format_exception(err.value))
    assert "refused" in shown and "secret-B" not in shown and "AKIA" not in shown
    with pytest.raises(RuntimeError):
        cfg.network__proxy_pwd = "new-password"
    assert (fresh_home / ".velmora" / "core.conf").read_bytes() == before
    assert cfg.cloud_config_list == [ACCOUNT_A]
    assert dict((n, v) for (_, n), v in memory_keyring.items.items()) == {
        "cloud_config_0/access_key": "AKIA-A", "cloud_config_0/secret_key": "secret-A"}


def test_fallback_file_warns_once_per_process(python_run, tmp_path):
    out = python_run("""
        import keyring
        from keyring.backends.fail import Keyring
        keyring.set_keyring(Keyring())
        from velmoracore.basecfg import basecfg_glbl as g
        g.network__proxy_pwd = "pw-one"
        g.add_cloud_config({"access_key": "AKIA-A", "secret_key": "secret-A"})
        print(g.network__proxy_pwd, g.cloud_config_list[0]["secret_key"])
    """, env={"HOME": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["pw-one", "secret-A"]
    log_text = (tmp_path / ".velmora" / "logs" / "velmora.log").read_text()
    assert log_text.count("No usable credential store found") == 1
    assert "pw-one" not in log_text and "pw-one" not in (tmp_path / ".velmora" / "core.conf").read_text()


def test_kubernetes_configurations(fresh_home, store):
    cfg = make(fresh_home)
    assert cfg.k8s_config_list == []
    cfg.append_k8s_config(K8sConfig(username="kube", password="k8s-pw"))
    cfg.append_k8s_config(K8sConfig())
    cfg.append_k8s_config(K8sConfig(refresh_token="k8s-token", access_token=""))
    assert cfg.k8s_config_list == [K8sConfig(username="kube", password="k8s-pw"), K8sConfig(),
                                   K8sConfig(refresh_token="k8s-token", access_token="")]
    assert cfg.config.has_section("k8s_config_1") and dict(cfg.config["k8s_config_1"]) == {}
    assert_no_secret_in_files(fresh_home)
    assert "k8s-pw" not in repr(cfg.k8s_config_list) and "kube" in repr(cfg.k8s_config_list)
    cfg.k8s_config_list = []
    assert store() == {}


def test_unknown_kubernetes_key(fresh_home):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 0\n[k8s_config_0]\nusername = u\ncolour = red\n")
    with pytest.raises(TypeError, match="colour"):
        cfg.k8s_config_list
    with pytest.raises(TypeError):
        cfg.append_k8s_config(K8sConfig())
    assert cfg.config.has_option("k8s_config_0", "colour")


def test_negative_default_index_names_no_entry(fresh_home):
    assert make(fresh_home, "[cloud]\ndefault_config = -1\n[cloud_config_-1]\ncloud = AWS\n").cloud_default_config is None


def test_default_index_naming_no_section(fresh_home):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 5\n[cloud_config_0]\ncloud = AWS\n")
    assert cfg.cloud_default_config is None
    before = (fresh_home / ".velmora" / "core.conf").read_bytes()
    cfg.cloud_config_region = "eu-west-1"
    assert (fresh_home / ".velmora" / "core.conf").read_bytes() == before


def test_default_index_setter_repairs_a_non_integer(fresh_home):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 1\n")
    cfg.cloud__default_config_index = "first"
    assert cfg.cloud__default_config_index == 0
    assert "default_config = 0" in (fresh_home / ".velmora" / "core.conf").read_text()


def test_latest_node_number(fresh_home):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 0\n")
    assert cfg.cloud_latest_node_number == 0
    assert "latest_node_number = 0" in (fresh_home / ".velmora" / "core.conf").read_text()
    cfg.increment_cloud_latest_node_number()
    assert cfg.cloud_latest_node_number == 1
    with pytest.raises(AssertionError):
        cfg.cloud_latest_node_number = "2"


BIG = "99999999999999999999999"


@pytest.mark.parametrize("stored", [BIG, "-1", str(2 ** 63)])
def test_a_node_number_out_of_range_is_refused_by_name(fresh_home, stored):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 0\nlatest_node_number = %s\n" % stored)
    before = (fresh_home / ".velmora" / "core.conf").read_bytes()
    for call in (lambda: cfg.cloud_latest_node_number, cfg.increment_cloud_latest_node_number):
        with pytest.raises(ValueError, match=r"^\[cloud\] latest_node_number in core.conf is .* out of range"):
            call()
    assert (fresh_home / ".velmora" / "core.conf").read_bytes() == before
    for value in (-1, 2 ** 63):
        with pytest.raises(ValueError, match=r"^\[cloud\] latest_node_number cannot be set to"):
            cfg.cloud_latest_node_number = value
    cfg.cloud_latest_node_number = 2 ** 63 - 1
    with pytest.raises(ValueError, match="latest_node_number cannot be set to 9223372036854775808"):
        cfg.increment_cloud_latest_node_number()
    assert cfg.cloud_latest_node_number == 2 ** 63 - 1


def test_a_node_number_out_of_range_is_named_once(fresh_home):
    cfg = make(fresh_home, "[cloud]\ndefault_config = 0\nlatest_node_number = -1\n")
    with pytest.raises(ValueError) as stored:
        cfg.cloud_latest_node_number
    with pytest.raises(ValueError) as given:
        cfg.cloud_latest_node_number = 2 ** 63
    assert [str(stored.value), str(given.value)] == [
        "[cloud] latest_node_number in core.conf is -1, out of range (0 to 9223372036854775807)",
        "[cloud] latest_node_number cannot be set to 9223372036854775808, out of range (0 to 9223372036854775807)"]


def test_a_default_index_of_any_size_names_no_section(fresh_home):
    cfg = make(fresh_home, "[cloud]\ndefault_config = %s\n[cloud_config_0]\ncloud = AWS\n" % BIG)
    assert cfg.cloud__default_config_index == int(BIG)
    assert cfg.cloud_default_config is None and cfg.cloud_config_region is None
    cfg.add_cloud_config({"cloud": "AWS", "user_name": "next"})
    assert [c.get("user_name") for c in cfg.cloud_config_list] == [None, "next"]


def test_type_checks(fresh_home):
    cfg = make(fresh_home)
    before = (fresh_home / ".velmora" / "core.conf").read_text()
    for refused in (None, collections.OrderedDict(cloud="AWS", user_name="x"), type("Mapping", (dict,), {})(cloud="AWS")):
        for add in (cfg.add_cloud_config, cfg.add_cloud_config_as_default):
            with pytest.raises(TypeError, match="Argument 'skycfg_dict' has incorrect type"):
                add(refused)
    assert cfg.cloud_config_list == [] and (fresh_home / ".velmora" / "core.conf").read_text() == before
    with pytest.raises(TypeError, match="region_name"):
        cfg.cloud_config_region = None
    with pytest.raises(AssertionError):
        cfg.cloud_config_list = ({"cloud": "AWS"},)


def test_record_helpers():
    @dataclasses.dataclass
    class Inner:
        x: int = None

    @dataclasses.dataclass
    class Outer:
        name: str = None
        inner: Inner = None
        flag: bool = None

    assert data_class_to_dict(K8sConfig(username="u")) == {"username": "u"}
    assert data_class_to_dict(K8sConfig(username="")) == {"username": ""}
    assert data_class_to_dict(Outer("n", Inner(0), False)) == {"name": "n", "inner": {"x": 0}, "flag": False}
    assert data_class_list_to_dict_list([K8sConfig(), K8sConfig(password="p")]) == [{}, {"password": "p"}]
    assert data_class_list_from_dict_list([], K8sConfig) == []
    assert data_class_list_from_dict_list([{"username": "u"}], K8sConfig) == [K8sConfig(username="u")]
    with pytest.raises(TypeError):
        data_class_list_from_dict_list([None], K8sConfig)
    with pytest.raises(TypeError):
        data_class_to_dict({"username": "u"})
