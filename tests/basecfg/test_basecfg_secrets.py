"""Every secret setting: kept in the credential store, read back from it, never quoted by an error or a log."""
import json
import logging
import traceback

import pytest

from velmoracore.basecfg import Basecfg, K8sConfig

CONN = "postgresql://tracker:db-pw-7781@db.example:5432/mlflow"

# (property, value written through it, value read back): the secret is the part marked "7781".
SETTINGS = [
    ("network__proxy_pwd", "proxy-pw-7781", "proxy-pw-7781"),
    ("container__registry_read_credential", "Basic cmVnaXN0cnk6Nzc4MQ==-7781", "Basic cmVnaXN0cnk6Nzc4MQ==-7781"),
    ("mlflow__db_conn_str", CONN, CONN),
    ("cloud_config_list", [{"cloud": "AWS", "user_name": "u", "access_key": "AKIA-7781", "secret_key": "sk-7781"}],
     [{"cloud": "AWS", "user_name": "u", "access_key": "AKIA-7781", "secret_key": "sk-7781"}]),
    ("k8s_config_list", [K8sConfig("kube", "kpw-7781", "refresh-7781", "access-7781")],
     [K8sConfig("kube", "kpw-7781", "refresh-7781", "access-7781")]),
]
SECRETS = ["proxy-pw-7781", "cmVnaXN0cnk6Nzc4MQ==-7781", "db-pw-7781", "AKIA-7781", "sk-7781", "kpw-7781",
           "refresh-7781", "access-7781"]


@pytest.fixture(params=["keyring", "file"])
def store(request, fresh_home):
    """The in-memory keyring, or no usable store (the owner-only fallback file)."""
    request.getfixturevalue("memory_keyring" if request.param == "keyring" else "no_keyring")
    return request.param


def conf_text(home):
    return (home / ".velmora" / "core.conf").read_text()


@pytest.mark.parametrize("prop, value, read_back", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_each_secret_setting_is_read_back_from_the_store(fresh_home, store, python_run, prop, value, read_back):
    cfg = Basecfg()
    setattr(cfg, prop, value)
    text = conf_text(fresh_home)
    assert not [s for s in SECRETS if s in text]
    assert getattr(cfg, prop) == read_back
    assert getattr(Basecfg(), prop) == read_back
    if store == "file":  # another process has only the file and the store
        out = python_run("""
            import dataclasses, json
            from velmoracore.basecfg import basecfg_glbl as g
            value = getattr(g, %r)
            if isinstance(value, list):
                value = [dataclasses.asdict(v) if dataclasses.is_dataclass(v) else v for v in value]
            print(json.dumps(value))
        """ % prop, env={"HOME": str(fresh_home)})
        assert out.returncode == 0, out.stderr
        expected = [vars(v) if isinstance(v, K8sConfig) else v for v in read_back] if isinstance(read_back, list) \
            else read_back
        assert json.loads(out.stdout) == expected


def test_a_cleared_secret_leaves_the_store(fresh_home, memory_keyring):
    cfg = Basecfg()
    cfg.container__registry_read_credential = "cred-7781"
    cfg.mlflow__db_conn_str = CONN
    cfg.container__registry_read_credential = ""
    cfg.mlflow__db_conn_str = "sqlite:///tracking.db"
    assert memory_keyring.items == {}
    assert cfg.container__registry_read_credential is None
    assert cfg.mlflow__db_conn_str == "sqlite:///tracking.db"
    assert "registry_read_credential" not in conf_text(fresh_home)


@pytest.mark.parametrize("text", [
    "postgresql://u:@h/db",             # an empty password stays empty
    "http://tracking.example:5000/x@y",  # a port, not a password
    "postgresql://u@h/db",
    "sqlite:///C:/mlflow@x/db",
    "",
])
def test_connection_texts_without_a_password_are_kept_as_they_are(fresh_home, memory_keyring, text):
    cfg = Basecfg()
    cfg.mlflow__db_conn_str = text
    assert cfg.mlflow__db_conn_str == text and memory_keyring.items == {}


def test_a_clear_password_of_an_older_file_is_read_then_moved(fresh_home, memory_keyring):
    (fresh_home / ".velmora").mkdir()
    (fresh_home / ".velmora" / "core.conf").write_text("[mlflow]\ndb_conn_str = %s\n" % CONN)
    cfg = Basecfg()
    assert cfg.mlflow__db_conn_str == CONN
    cfg.network__aws_custom_vpc = "vpc-1"  # the next save
    assert "db-pw-7781" not in conf_text(fresh_home)
    assert list(memory_keyring.items.values()) == ["db-pw-7781"]
    assert Basecfg().mlflow__db_conn_str == CONN


# --- errors and log records ----------------------------------------------------------------------

LEGACY = """[network]
proxy_pwd = proxy-pw-7781
[container]
registry_read_credential = cmVnaXN0cnk6Nzc4MQ==-7781
[mlflow]
db_conn_str = postgresql://u:db-pw-7781@h/db
[cloud_config_0]
access_key = AKIA-7781
secret_key = sk-7781
[k8s_config_0]
password = kpw-7781
refresh_token = refresh-7781
access_token = access-7781
"""
SECRET_KEYS = [("network", "proxy_pwd"), ("container", "registry_read_credential"), ("mlflow", "db_conn_str"),
               ("cloud_config_0", "access_key"), ("cloud_config_0", "secret_key"), ("k8s_config_0", "password"),
               ("k8s_config_0", "refresh_token"), ("k8s_config_0", "access_token")]


def quoted(exc, seen=None):
    """Every text an exception carries: its message, arguments, attributes, trace and its chain."""
    seen = seen if seen is not None else set()
    if exc is None or id(exc) in seen:
        return ""
    seen.add(id(exc))
    parts = [str(exc), repr(exc.args), repr({k: v for k, v in vars(exc).items() if not k.startswith("__")})]
    parts += traceback.format_exception(type(exc), exc, exc.__traceback__)
    return "\n".join(parts) + quoted(exc.__context__, seen) + quoted(exc.__cause__, seen)


def logged(core_log):
    text = []
    for record in core_log.records:
        text.append(record.getMessage())
        if record.exc_info:
            text.append(quoted(record.exc_info[1]))
    return "\n".join(text)


def raises_value(error):
    def test(value):
        raise error("cannot judge %s" % value)
    return test


@pytest.mark.parametrize("section, key", SECRET_KEYS, ids=["/".join(k) for k in SECRET_KEYS])
@pytest.mark.parametrize("key_type, pairs", [
    (int, ()),
    (float, ()),
    (str, ((raises_value(ValueError), "Must be judged"),)),
    (str, ((raises_value(KeyError), "Must be judged"),)),
    (str, ((lambda v: False, "Must be something else"),)),
], ids=["int", "float", "raising-test", "raising-keyerror", "failing-test"])
def test_no_error_or_record_quotes_a_secret(fresh_home, memory_keyring, core_log, section, key, key_type, pairs):
    (fresh_home / ".velmora").mkdir()
    (fresh_home / ".velmora" / "core.conf").write_text(LEGACY)
    cfg = Basecfg()
    caught = None
    try:
        cfg._get(section, key, key_type, *pairs)
    except Exception as exc:  # what each case raises differs; none of it may quote a secret
        caught = exc
    text = quoted(caught) + logged(core_log)
    assert not [s for s in SECRETS if s in text]


def test_a_damaged_credential_file_is_reported_without_its_content(fresh_home, no_keyring):
    cfg = Basecfg()
    cfg.network__proxy_pwd = "proxy-pw-7781"
    store = fresh_home / ".velmora" / "credentials"
    store.write_text(store.read_text()[:-3])
    with pytest.raises(ValueError, match="is damaged") as err:
        cfg.network__proxy_pwd
    assert "proxy-pw-7781" not in quoted(err.value)
