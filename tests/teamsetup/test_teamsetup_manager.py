"""TeamsetupManager end to end: IAM and S3 in moto, the cache and core.conf in the test's own home."""
import configparser
import hashlib
import time

import boto3
import pytest
from aws_faults import refusing_session
from botocore.exceptions import ClientError, EndpointConnectionError

import velmoracore.teamsetup as teamsetup
from velmoracore.envkinds import ConfType, VMREnvironment
from velmoracore.skyspec import AWSCloudAuth
from velmoracore.teamsetup import OrgConfigDownloadError, TeamsetupManager, TeamsetupReader

APP, CORE, NODE = ConfType.APP, ConfType.CORE, ConfType.NODE
ORG_KEY = "org/org.conf"


def org_text(s3, app=(), core=(), node=()):
    lines = ["[app]"] + [f"app_conf_{i} = {s3.uri(k)}" for i, k in enumerate(app, 1)]
    lines += [f"basecfg_{i} = {s3.uri(k)}" for i, k in enumerate(core, 1)]
    lines += ["[node]"] + [f"node_conf_{i} = {s3.uri(k)}" for i, k in enumerate(node, 1)]
    lines += [f"basecfg_{i} = {s3.uri(k)}" for i, k in enumerate(core, 1)]
    return "\n".join(lines) + "\n"


def publish(s3, texts, core=("core/c1.conf",)):
    """Puts the texts (key -> text) and an org.conf listing the app keys in order, plus the core keys."""
    for key, text in texts.items():
        s3.put(key, text)
    app = [k for k in texts if k.startswith("app/")]
    s3.put(ORG_KEY, org_text(s3, app=app, core=[k for k in core if k in texts]))


@pytest.fixture
def setup(cfg, member, s3, accounts, faults):
    """A manager factory for the APP environment with the IAM member as default account."""

    def make(env=VMREnvironment.APP, auth=member):
        return TeamsetupManager(env, cfg, accounts(auth))

    return make


def cache(fresh_home):
    return fresh_home / ".velmora"


def test_first_download_fills_cache_and_stamps(setup, s3, cfg, fresh_home, ts_log):
    publish(s3, {"app/a1.conf": "[ui]\ntheme = dark\n", "app/a2.conf": "x = ünï\r\n", "core/c1.conf": "[cloud]\n"})
    m = setup()
    assert not m.has_org_config and not m.configured
    m.configure()
    assert m.configured and m.has_org_config and m.refresh_error is None
    assert m.get_config_text_list(APP) == ["[ui]\ntheme = dark\n", "x = ünï\n"]
    assert m.get_config_text_list(CORE) == ["[cloud]\n"]
    assert m.get_config_text_list(NODE) is None
    files = cache(fresh_home) / "teamsetup_files" / "app"
    assert sorted(p.name for p in files.iterdir()) == ["app_1.conf", "app_2.conf", "core_1.conf"]
    assert (files / "app_2.conf").read_bytes() == "x = ünï\r\n".encode("utf-8")
    assert (cache(fresh_home) / "org.conf").read_text(encoding="utf-8") == org_text(s3, ["app/a1.conf", "app/a2.conf"], ["core/c1.conf"])
    last = cfg.org_config__last_check_date
    assert abs(time.time() - last) < 60
    expected = repr(last) + org_text(s3, ["app/a1.conf", "app/a2.conf"], ["core/c1.conf"]) + "[ui]\ntheme = dark\n" + "x = ünï\n" + "[cloud]\n"
    assert cfg.org_config__hash_value == hashlib.sha256(expected.encode("utf-8")).hexdigest()
    msgs = [r.getMessage() for r in ts_log.records if r.name == "Teamsetup"]
    assert "Started configuring OrganizationConfig " in msgs and msgs[-1] == "Finished configuring OrganizationConfig"
    assert not [n for n in files.iterdir() if n.name.endswith(".tmp")]


def test_within_interval_the_cache_is_used_without_s3(setup, s3, cfg, faults, ts_log):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    stamps = (cfg.org_config__last_check_date, cfg.org_config__hash_value)
    publish(s3, {"app/a1.conf": "changed"})
    faults.reads.clear()
    m = setup()
    m.configure()
    assert m.get_config_text_list(APP) == ["one"] and faults.reads == []
    assert (cfg.org_config__last_check_date, cfg.org_config__hash_value) == stamps
    assert "Offline Config is valid. Hash matched." in ts_log.messages


@pytest.mark.parametrize(
    "minutes_later, interval, refreshed",
    [
        (1440, None, False),      # exactly the default interval: still valid
        (1441, None, True),       # past it
        (-1, None, True),         # the clock went back
        (0.5, 0, True),           # an interval of 0 refreshes whenever time has passed
        (10, 20, False),
    ],
)
def test_refresh_due_or_not(setup, s3, cfg, monkeypatch, minutes_later, interval, refreshed, ts_log):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    if interval is not None:
        cfg.org_config__refresh_interval_in_minutes = interval
    publish(s3, {"app/a1.conf": "two"})
    clock = cfg.org_config__last_check_date + minutes_later * 60
    monkeypatch.setattr(time, "time", lambda: clock)
    m = setup()
    m.configure()
    monkeypatch.undo()
    assert m.get_config_text_list(APP) == (["two"] if refreshed else ["one"])
    assert (cfg.org_config__last_check_date == clock) == refreshed


@pytest.mark.parametrize("edit", ["cached text", "check date"])
def test_edited_cache_or_stamp_refreshes(setup, s3, cfg, fresh_home, edit, ts_log):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    if edit == "cached text":
        (cache(fresh_home) / "teamsetup_files" / "app" / "app_1.conf").write_text("tampered")
    else:
        cfg.org_config__last_check_date = cfg.org_config__last_check_date - 1
    m = setup()
    m.configure()
    assert "Offline Config hashes does not match." in ts_log.messages
    assert m.get_config_text_list(APP) == ["one"]


def expire(cfg):
    cfg.org_config__refresh_interval_in_minutes = 0
    cfg.org_config__last_check_date = cfg.org_config__last_check_date  # unchanged; the hash still matches
    time.sleep(0.01)


NETWORK = EndpointConnectionError(endpoint_url="https://org-bucket.s3.amazonaws.com")
THROTTLED = ClientError({"Error": {"Code": "SlowDown", "Message": "Please reduce your request rate."}}, "GetObject")
REFUSED = ClientError({"Error": {"Code": "AccessDenied", "Message": "Access Denied"}}, "GetObject")


@pytest.mark.parametrize(
    "failing_key, failure",
    [(ORG_KEY, NETWORK), (ORG_KEY, REFUSED), ("app/a2.conf", THROTTLED), ("app/a2.conf", REFUSED)],
    ids=["org.conf-network", "org.conf-refused", "text-throttled", "text-refused"],
)
def test_failed_download_keeps_cache_and_stamps(setup, s3, cfg, fresh_home, faults, failure, failing_key, ts_log):
    publish(s3, {"app/a1.conf": "one", "app/a2.conf": "two"})
    setup().configure()
    expire(cfg)
    stamps = (cfg.org_config__last_check_date, cfg.org_config__hash_value)
    publish(s3, {"app/a1.conf": "new one", "app/a2.conf": "new two"})
    faults.failing[failing_key] = failure
    m = setup()
    m.configure()
    assert m.configured and m.has_org_config
    assert m.get_config_text_list(APP) == ["one", "two"]
    assert isinstance(m.refresh_error, OrgConfigDownloadError) and m.refresh_error.__cause__ is failure
    assert (cfg.org_config__last_check_date, cfg.org_config__hash_value) == stamps
    assert (cache(fresh_home) / "teamsetup_files" / "app" / "app_2.conf").read_text() == "two"
    assert any("Could not read from uri : " + s3.uri(failing_key) == r.getMessage() for r in ts_log.records)
    # The next call tries again and succeeds.
    faults.failing.clear()
    again = setup()
    again.configure()
    assert again.get_config_text_list(APP) == ["new one", "new two"] and again.refresh_error is None
    assert cfg.org_config__last_check_date > stamps[0]


@pytest.mark.parametrize(
    "bad_text",
    [
        "app_conf_1 = s3://org-bucket/app/a1.conf\n[app]\n",  # entry before any section
        "[app]\napp_conf_1 = s3://x/%(missing)s\n",  # substitution of a missing key
    ],
)
def test_malformed_download_is_refused_and_cache_stays(setup, s3, cfg, fresh_home, bad_text, ts_log):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    cached = (cache(fresh_home) / "org.conf").read_text()
    expire(cfg)
    stamps = (cfg.org_config__last_check_date, cfg.org_config__hash_value)
    s3.put(ORG_KEY, bad_text)
    m = setup()
    m.configure()
    assert isinstance(m.refresh_error, configparser.Error)
    assert m.get_config_text_list(APP) == ["one"] and m.has_org_config
    assert (cache(fresh_home) / "org.conf").read_text() == cached
    assert (cfg.org_config__last_check_date, cfg.org_config__hash_value) == stamps
    errors = [r.getMessage() for r in ts_log.records if r.levelname == "ERROR"]
    assert errors and "not valid and was refused" in errors[0] and "stays in use" in errors[0]


def test_unreadable_cached_org_conf_is_refreshed(setup, s3, cfg, fresh_home, ts_log):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    (cache(fresh_home) / "org.conf").write_text("[app]\n[app]\n")
    m = setup()
    m.configure()
    assert m.get_config_text_list(APP) == ["one"] and m.has_org_config
    assert (cache(fresh_home) / "org.conf").read_text().startswith("[app]\napp_conf_1")


def test_shorter_new_list_leaves_no_stale_file(setup, s3, cfg, fresh_home):
    publish(s3, {"app/a1.conf": "1", "app/a2.conf": "2", "app/a3.conf": "3"})
    setup().configure()
    folder = cache(fresh_home) / "teamsetup_files" / "app"
    assert {p.name for p in folder.iterdir()} == {"app_1.conf", "app_2.conf", "app_3.conf"}
    expire(cfg)
    for k in ("app/a1.conf", "app/a2.conf", "app/a3.conf"):
        s3.delete(k)
    publish(s3, {"app/b.conf": "only"}, core=())
    m = setup()
    m.configure()
    assert m.get_config_text_list(APP) == ["only"] and m.get_config_text_list(CORE) is None
    assert {p.name for p in folder.iterdir()} == {"app_1.conf"}
    expire(cfg)
    s3.put(ORG_KEY, "[app]\n")
    m = setup()
    m.configure()
    assert m.has_org_config and m.get_config_text_list(APP) is None
    assert list(folder.iterdir()) == []


def test_missing_address_is_skipped_without_gap(setup, s3, ts_log):
    s3.put("app/a1.conf", "first")
    s3.put("app/a3.conf", "third")
    s3.put(ORG_KEY, org_text(s3, app=["app/a1.conf", "app/gone.conf", "app/a3.conf"]))
    m = setup()
    m.configure()
    assert m.get_config_text_list(APP) == ["first", "third"]
    assert "Org Config not found in uri: " + s3.uri("app/gone.conf") in ts_log.messages


@pytest.mark.parametrize("absence", ["object deleted", "no longer in the group"])
def test_confirmed_absence_removes_cache(setup, s3, cfg, fresh_home, absence, ts_log):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    (cache(fresh_home) / "teamsetup_files" / "node").mkdir()
    expire(cfg)
    last = cfg.org_config__last_check_date
    if absence == "object deleted":
        s3.delete(ORG_KEY)
    else:
        boto3.client("iam", region_name="us-east-1").remove_user_from_group(UserName="erin", GroupName="velmora-user-group")
    m = setup()
    m.configure()
    assert m.configured and not m.has_org_config and m.refresh_error is None
    assert m.get_config_text_list(APP) is None
    assert not (cache(fresh_home) / "org.conf").exists()
    assert not (cache(fresh_home) / "teamsetup_files" / "app").exists()
    assert (cache(fresh_home) / "teamsetup_files" / "node").exists()  # other environments' folders stay
    assert cfg.org_config__last_check_date > last
    assert "Finished configuring OrganizationConfig. There is no org config" in ts_log.messages
    # Within the interval the empty cache is valid: no S3 read.
    cfg.org_config__refresh_interval_in_minutes = 1440
    again = setup()
    again.configure()
    assert not again.has_org_config and "Offline Config is valid. Hash matched." in ts_log.messages


def test_node_environment_reads_its_own_section(setup, s3, fresh_home):
    s3.put("node/n1.conf", "node text")
    s3.put("core/c1.conf", "core text")
    s3.put(ORG_KEY, org_text(s3, app=["node/n1.conf"], core=["core/c1.conf"], node=["node/n1.conf"]))
    m = setup(VMREnvironment.NODE)
    m.configure()
    assert m.get_config_text_list(NODE) == ["node text"] and m.get_config_text_list(CORE) == ["core text"]
    assert m.get_config_text_list(APP) is None
    assert {p.name for p in (cache(fresh_home) / "teamsetup_files" / "node").iterdir()} == {"node_1.conf", "core_1.conf"}


def test_temporary_credentials_reach_s3(cfg, s3, accounts, faults, monkeypatch):
    s3.put(ORG_KEY, "[app]\n")

    class Desk:
        def get_user_org_config_resource_uri(self, region, auth):
            return s3.uri(ORG_KEY)

        find_user_org_config_resource_uri = get_user_org_config_resource_uri

    monkeypatch.setattr(teamsetup, "Iamdesk", Desk)
    auth = AWSCloudAuth(aws_access_key_id="ASIATEMPORARY", aws_secret_access_key="secret", aws_session_token="the-token")
    m = TeamsetupManager(VMREnvironment.APP, cfg, accounts(auth))
    m.configure()
    assert m.has_org_config
    assert faults.headers and all(h.get("X-Amz-Security-Token") == b"the-token" for h in faults.headers)


def test_without_default_account_nothing_happens(cfg, accounts, fresh_home, ts_log):
    m = TeamsetupManager(environment=VMREnvironment.APP, basecfg=cfg, skycfg_manager=accounts(None))
    m.configure()
    assert "No Cloud Config exist. So no need to configure Org Config." in ts_log.messages
    assert not m.configured and not m.has_org_config
    with pytest.raises(OSError, match="You must configure TeamsetupManager first."):
        m.get_config_text_list(APP)
    assert not (cache(fresh_home) / "org.conf").exists()


@pytest.mark.parametrize(
    "operation",
    ["GetCallerIdentity", "ListGroupsForUser", "GetPolicyVersion"],
)
def test_failed_address_lookup_propagates_and_keeps_cache(setup, s3, cfg, fresh_home, monkeypatch, operation):
    publish(s3, {"app/a1.conf": "one"})
    setup().configure()
    expire(cfg)
    stamps = (cfg.org_config__last_check_date, cfg.org_config__hash_value)
    service = "sts" if operation == "GetCallerIdentity" else "iam"
    throttled = ClientError({"Error": {"Code": "Throttling", "Message": "Rate exceeded"}}, operation)
    monkeypatch.setattr(boto3, "Session", refusing_session(service, operation, throttled))
    m = setup()
    with pytest.raises(OSError, match="Unable to get user org config."):
        m.configure()
    assert not m.configured
    assert (cfg.org_config__last_check_date, cfg.org_config__hash_value) == stamps
    assert (cache(fresh_home) / "org.conf").exists()
    assert (cache(fresh_home) / "teamsetup_files" / "app" / "app_1.conf").read_text() == "one"
