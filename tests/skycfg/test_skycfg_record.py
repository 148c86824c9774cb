"""Skycfg: construction rules, identity, hash and the configuration entry."""
import pytest

from velmoracore.skycfg import Skycfg
from velmoracore.skyspec import AWSCloudAuth, CloudRegions

INVALID = "AWS local profile or VMR profile is not valid"


def test_fields_in_order_from_a_profile_alone():
    cfg = Skycfg(profile="dev")
    assert list(vars(cfg)) == ["cloud", "profile", "account_id", "user_name", "access_key", "secret_key",
                               "instance_profile_name", "mfa_device", "cloud_auth", "cloud_region_name",
                               "cloud_region_def"]
    assert isinstance(cfg.cloud_auth, AWSCloudAuth) and cfg.cloud_auth.aws_profile == "dev"
    assert cfg.cloud_region_def is None and cfg.is_ready is False


@pytest.mark.parametrize("kwargs, auth_profile, auth_key, ready", [
    ({"profile": "dev", "access_key": "AKIA1", "secret_key": "s1"}, "dev", None, False),
    ({"profile": "", "access_key": "AKIA1", "secret_key": "s1"}, None, "AKIA1", True),
    ({"access_key": "", "secret_key": ""}, None, "", True),
])
def test_credentials_from_profile_or_keys(kwargs, auth_profile, auth_key, ready):
    cfg = Skycfg(**kwargs)
    assert cfg.cloud_auth.aws_profile == auth_profile
    assert cfg.cloud_auth._aws_access_key_id == auth_key and cfg.is_ready is ready


@pytest.mark.parametrize("kwargs, error, text", [
    ({"access_key": "AKIA1"}, OSError, INVALID),
    ({"profile": ""}, OSError, INVALID),
    ({}, OSError, INVALID),
    ({"cloud_region_name": "xx-nowhere-1"}, SystemError, "Cold not find AWS xx-nowhere-1"),
    ({"profile": 7}, TypeError, "profile"),
])
def test_construction_failures(kwargs, error, text):
    with pytest.raises(error) as err:
        Skycfg(**kwargs)
    assert text in str(err.value)


def test_region_record_is_an_aws_one_whatever_the_cloud():
    cfg = Skycfg("other", "dev", cloud_region_name="eu-west-1")
    assert cfg.cloud_region_def is CloudRegions.find("AWS", "eu-west-1")
    positional = Skycfg("AWS", "p", "123", "u", "AKIA", "s", "us-east-1", "ip", "mfa")
    assert (positional.cloud_region_name, positional.instance_profile_name, positional.mfa_device) == (
        "us-east-1", "ip", "mfa")


@pytest.mark.parametrize("kwargs, entry", [
    ({"cloud": "AWS", "cloud_region_name": "eu-west-1", "profile": "dev"},
     [("cloud", "AWS"), ("cloud_region", "eu-west-1"), ("profile", "dev")]),
    ({"cloud": "", "profile": "dev", "account_id": "", "user_name": None, "mfa_device": "arn:mfa"},
     [("profile", "dev"), ("mfa_device", "arn:mfa")]),
    ({"mfa_device": "m", "instance_profile_name": "ip", "secret_key": "s", "access_key": "AKIA", "user_name": "u",
      "account_id": "1", "profile": "p", "cloud_region_name": "us-east-1", "cloud": "AWS"},
     [("cloud", "AWS"), ("cloud_region", "us-east-1"), ("profile", "p"), ("account_id", "1"), ("user_name", "u"),
      ("access_key", "AKIA"), ("instance_profile_name", "ip"), ("mfa_device", "m")]),
])
def test_entry_keys_in_order(memory_keyring, kwargs, entry):
    assert list(Skycfg(**kwargs).to_conf_dict().items()) == entry


def test_identity_equality_and_hash():
    a = Skycfg("AWS", None, "1", "u", "AKIA1", "s1", "eu-west-1", "ip1", "m1")
    b = Skycfg("AWS", None, "1", "u", "AKIA2", "s2", "eu-west-1", "ip2", "m2")
    c = Skycfg("AWS", None, "1", "v", "AKIA1", "s1", "eu-west-1")
    assert a == b and hash(a) == hash(b) and a._Skycfg__key() == ("AWS", "eu-west-1", None, "1", "u")
    assert a != c and not (a == c)
    assert len({a, b, c}) == 2


@pytest.mark.parametrize("other", [None, "AWS", 3, ("AWS", "eu-west-1", None, "1", "u")])
def test_foreign_objects_are_never_equal(other):
    cfg = Skycfg("AWS", None, "1", "u", "AKIA1", "s1", "eu-west-1")
    assert (cfg == other) is False and (cfg != other) is True and (other == cfg) is False
    assert cfg in [other, cfg] and [other, cfg].index(cfg) == 1
