"""The settings of core.conf as Basecfg properties: fallbacks, validation, setters, debug switch."""
import configparser
import os

import pytest

from velmoracore.basecfg import Basecfg

LOG_SECTIONS = ["handler_consoleHandler", "handler_rotatingFileHandler", "logger_root", "logger_velmora",
                "logger_velmoraAudit"]


@pytest.fixture
def make(fresh_home):
    def make(user=None):
        if user is not None:
            (fresh_home / ".velmora").mkdir(exist_ok=True)
            (fresh_home / ".velmora" / "core.conf").write_text(user)
        return Basecfg()

    return make


def on_disk(home, section, key):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(home / ".velmora" / "core.conf", encoding="utf-8")
    return parser[section].get(key) if parser.has_section(section) else None


@pytest.mark.parametrize("prop, key, stored, expected, message", [
    ("cloud__upload_chunk_mb", "upload_chunk_mb", "1000", 1000, None),
    ("cloud__upload_chunk_mb", "upload_chunk_mb", "0", 50, "Must be > 0"),
    ("cloud__upload_chunk_mb", "upload_chunk_mb", "1001", 50, "Must be <= 1000"),
    ("cloud__download_chunk_mb", "download_chunk_mb", "-3", 50, "Must be > 0"),
    ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "16", 16, None),
    ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "15", 100, "Must be >= 16"),
    ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "100001", 100, "Must be <= 100000"),
    ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "40", 40, None),
    ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "39", 200, "Must be >= 40"),
])
def test_sizes_are_validated(make, fresh_home, core_log, prop, key, stored, expected, message):
    cfg = make("[cloud]\n%s = %s\n" % (key, stored))
    assert getattr(cfg, prop) == expected
    if message:
        assert core_log.messages("WARNING") == ["[cloud] %s value %s is not valid. %s" % (key, stored, message)]
        assert on_disk(fresh_home, "cloud", key) == str(expected)
    else:
        assert core_log.messages() == []


# Property, user copy, expected value; the default copy has no [mlflow], no aws_custom_*, no last
# check date or hash, so those fall back.
@pytest.mark.parametrize("prop, user, expected", [
    ("network__disable_ssl_check", "[cloud]\n", False),
    ("network__disable_ssl_check", "[network]\ndisable_ssl_check =  TRUE \n", True),
    ("network__disable_ssl_check", "[network]\ndisable_ssl_check = yes\n", False),
    ("network__aws_custom_vpc", "[network]\n", None),
    ("network__aws_custom_vpc", "[network]\naws_custom_vpc = vpc-1\n", "vpc-1"),
    ("network__aws_custom_subnet", "[network]\n", None),
    ("org_config__refresh_interval_in_minutes", "[cloud]\n", 1440),
    ("org_config__refresh_interval_in_minutes", "[org_config]\nrefresh_interval = 1.5\n", 1440),
    ("org_config__refresh_interval_in_minutes", "[org_config]\nrefresh_interval = -5\n", -5),
    ("org_config__last_check_date", "[cloud]\n", None),
    ("org_config__last_check_date", "[org_config]\nlast_check_date = 1702345678.25\n", 1702345678.25),
    ("org_config__hash_value", "[cloud]\n", None),
    ("cloud__always_wait_until_cloud_vendor_ready", "[cloud]\nalways_wait_until_cloud_vendor_ready =  True \n", True),
    ("cloud__never_wait_until_cloud_vendor_ready", "[cloud]\nnever_wait_until_cloud_vendor_ready = yes\n", False),
    ("container__engine", "[cloud]\n", "docker"),
    ("cnt_eng", "[container]\nengine = podman\n", "podman"),
    ("mlflow__db_conn_str", "[cloud]\n", None),
    ("mlflow__db_conn_str", "[mlflow]\ndb_conn_str =\n", ""),
    ("mlflow__artifacts_uri", "[mlflow]\nartifacts_uri = s3://b/a\n", "s3://b/a"),
    ("development_settings__use_development_ami", "[cloud]\n", False),
    ("development_settings__use_development_ami", "[development_settings]\nuse_development_ami = TRUE\n", True),
    ("development_settings__use_development_ami", "[development_settings]\nuse_development_ami = 1\n", False),
    ("development_settings__profiler_node_second", "[development_settings]\nprofiler_node_second = 30\n", 30),
    ("development_settings__profiler_node_second", "[development_settings]\nprofiler_node_second = 30.5\n", 0),
    ("development_settings__log_websocket_traffic_kb", "[development_settings]\nlog_websocket_traffic_kb = 0.5\n", 0.5),
    ("development_settings__log_websocket_traffic_kb", "[cloud]\n", 0.0),
    ("debug_mode", "[logger_velmora]\nlevel = dEbUg\n", True),
    ("debug_mode", "[logger_velmora]\nlevel = 10\n", False),
])
def test_reads_and_fallbacks(make, prop, user, expected):
    value = getattr(make(user), prop)
    assert value == expected and type(value) is type(expected)


BIG = "99999999999999999999999"


@pytest.mark.parametrize("prop, section, key, stored, expected, warned", [
    ("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", BIG, 1440, True),
    ("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", "-" + BIG, 1440, True),
    ("org_config__last_check_date", "org_config", "last_check_date", "nan", None, False),
    ("org_config__last_check_date", "org_config", "last_check_date", "-inf", None, False),
    ("development_settings__profiler_node_second", "development_settings", "profiler_node_second", BIG, 0, False),
    ("development_settings__log_websocket_traffic_kb", "development_settings", "log_websocket_traffic_kb", "inf", 0.0,
     False),
    ("development_settings__log_websocket_traffic_kb", "development_settings", "log_websocket_traffic_kb", "nan", 0.0,
     False),
    ("development_settings__log_websocket_traffic_kb", "development_settings", "log_websocket_traffic_kb", "1e300",
     0.0, False),
    ("cloud__upload_chunk_mb", "cloud", "upload_chunk_mb", BIG, 50, True),
])
def test_numbers_out_of_range_take_the_fallback(make, core_log, prop, section, key, stored, expected, warned):
    cfg = make("[%s]\n%s = %s\n" % (section, key, stored))
    assert getattr(cfg, prop) == expected
    named = [m for m in core_log.messages("WARNING") if m.startswith("[%s] %s value " % (section, key))]
    assert len(named) == warned


@pytest.mark.parametrize("prop, section, key, stored", [
    ("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", str(2 ** 63 - 1)),
    ("org_config__last_check_date", "org_config", "last_check_date", "1.5e300"),
    ("development_settings__profiler_node_second", "development_settings", "profiler_node_second", "-30"),
    ("development_settings__log_websocket_traffic_kb", "development_settings", "log_websocket_traffic_kb", "1048576"),
])
def test_numbers_in_range_are_kept(make, prop, section, key, stored):
    cfg = make("[%s]\n%s = %s\n" % (section, key, stored))
    assert getattr(cfg, prop) == type(getattr(cfg, prop))(stored)


def test_development_reads_never_write(make, fresh_home):
    cfg = make("[cloud]\n")
    before = (fresh_home / ".velmora" / "core.conf").read_bytes()
    assert cfg.development_settings__profiler_node_second == 0
    assert not cfg.config.has_section("development_settings")
    assert (fresh_home / ".velmora" / "core.conf").read_bytes() == before


@pytest.mark.parametrize("prop, value, section, key, text", [
    ("network__disable_ssl_check", True, "network", "disable_ssl_check", "True"),
    ("network__aws_custom_vpc", "", "network", "aws_custom_vpc", ""),
    ("org_config__refresh_interval_in_minutes", 0, "org_config", "refresh_interval", "0"),
    ("org_config__last_check_date", 1702345678, "org_config", "last_check_date", "1702345678.0"),
    ("org_config__last_check_date", 1702345678.123457, "org_config", "last_check_date", "1702345678.123457"),
    ("org_config__hash_value", "abc%def", "org_config", "hash_value", "abc%def"),
    ("mlflow__db_conn_str", "postgresql://u:p%40ss@h/db", "mlflow", "db_conn_str", "postgresql://u:@h/db"),
    ("development_settings__use_development_ami", False, "development_settings", "use_development_ami", "False"),
    ("cnt_eng", "podman", "container", "engine", "podman"),
])
def test_setters_write_the_file(make, fresh_home, prop, value, section, key, text):
    cfg = make("[cloud]\n")
    setattr(cfg, prop, value)
    assert on_disk(fresh_home, section, key) == text
    read_back = getattr(cfg, prop)
    assert read_back == value
    if key == "last_check_date":
        assert repr(read_back) == text


def test_a_settings_file_kept_elsewhere_behind_a_link_is_written_through_it(make, fresh_home, tmp_path):
    kept = tmp_path / "dotfiles" / "core.conf"
    kept.parent.mkdir()
    kept.write_text("[cloud]\n")
    os.chown(kept, 65534, 65534)  # root changing another user's settings
    kept.chmod(0o600)
    (fresh_home / ".velmora").mkdir(exist_ok=True)
    link = fresh_home / ".velmora" / "core.conf"
    link.symlink_to(kept)
    victim = tmp_path / "victim"
    victim.write_text("not to be touched")
    (kept.parent / "core.conf.tmp").symlink_to(victim)
    cfg = Basecfg()
    cfg.cnt_eng = "podman"
    assert link.is_symlink() and on_disk(fresh_home, "container", "engine") == "podman"
    st = kept.stat()
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (65534, 65534, oct(0o600))
    assert victim.read_text() == "not to be touched"
    assert sorted(os.listdir(kept.parent)) == ["core.conf", "core.conf.tmp"]


def test_a_link_planted_at_the_settings_lock_is_not_followed(make, fresh_home, tmp_path):
    cfg = make("[cloud]\n")
    lock = fresh_home / ".velmora" / "core.conf.lock"
    if lock.exists():
        lock.unlink()
    lock.symlink_to(tmp_path / "made-elsewhere")
    with pytest.raises(OSError):
        cfg.cnt_eng = "podman"
    assert not (tmp_path / "made-elsewhere").exists() and lock.is_symlink()


@pytest.mark.parametrize("prop, value", [
    ("network__aws_custom_vpc", 5),
    ("network__aws_custom_vpc", None),
    ("org_config__hash_value", 12),
    ("org_config__last_check_date", "yesterday"),
    ("org_config__last_check_date", None),
    ("mlflow__artifacts_uri", 3),
    ("container__engine", 1),
])
def test_setters_refuse_wrong_types(make, fresh_home, prop, value):
    cfg = make("[cloud]\n")
    before = (fresh_home / ".velmora" / "core.conf").read_bytes()
    with pytest.raises(TypeError):
        setattr(cfg, prop, value)
    assert (fresh_home / ".velmora" / "core.conf").read_bytes() == before


def test_switched_off_verification_is_warned_on_every_read(make, core_log):
    cfg = make("[network]\ndisable_ssl_check = False\n")
    assert cfg.network__disable_ssl_check is False
    assert core_log.messages() == []
    cfg.network__disable_ssl_check = True
    cfg.network__disable_ssl_check
    cfg.network__disable_ssl_check
    assert len([m for m in core_log.messages("WARNING") if "verification is switched off" in m]) == 2


def test_debug_switch_writes_all_five_sections(make, fresh_home):
    cfg = make()
    cfg.debug_mode = True
    assert [on_disk(fresh_home, s, "level") for s in LOG_SECTIONS] == ["DEBUG"] * 5
    assert cfg.debug_mode is True
    cfg.debug_mode = ""
    assert [on_disk(fresh_home, s, "level") for s in LOG_SECTIONS] == ["INFO"] * 5


def test_debug_switch_is_all_or_nothing(make, fresh_home):
    cfg = make()
    cfg.config.remove_section("logger_root")
    with pytest.raises(KeyError, match="logger_root"):
        cfg.debug_mode = True
    assert [cfg.config[s]["level"] for s in LOG_SECTIONS if s != "logger_root"] == ["INFO"] * 4


def test_log_path_and_user_name(make, fresh_home, monkeypatch):
    cfg = make()
    assert cfg.log_path == str(fresh_home / ".velmora" / "logs" / "velmora.log")
    monkeypatch.setenv("LOGNAME", "alpha")
    assert cfg.current_username == "alpha"


def test_cnt_eng_is_a_second_name(make, fresh_home):
    cfg = make("[cloud]\n")
    cfg.cnt_eng = "nerdctl"
    assert cfg.container__engine == "nerdctl" and on_disk(fresh_home, "container", "engine") == "nerdctl"
