import os
import stat

import boto3
import pytest
from moto import mock_aws

from velmoracore.skyspec import AWSCloudAuth, CloudRegionDef
from velmoracore.sshkeys import KeyPairManager

REGION = CloudRegionDef("AWS", "eu-west-1", "EU (Ireland)", "euw1")


@pytest.fixture
def aws(monkeypatch, fresh_home, tmp_path):
    for key in list(os.environ):
        if key.startswith("AWS_"):
            monkeypatch.delenv(key)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(fresh_home / "aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(fresh_home / "aws-credentials"))
    monkeypatch.chdir(tmp_path)
    with mock_aws():
        yield AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")


def key_pairs():
    found = boto3.client("ec2", region_name="eu-west-1").describe_key_pairs()["KeyPairs"]
    return {k["KeyName"]: {t["Key"]: t["Value"] for t in k.get("Tags", [])} for k in found}


def test_key_pairs_in_the_cloud_account(aws, tmp_path):
    folder = tmp_path / "key_pairs"
    folder.mkdir()
    manager = KeyPairManager(str(folder))
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, aws, "alice")
    assert result.success and key_pairs() == {name: {"velmora_username": "alice"}}
    assert open(path).read().startswith("-----BEGIN") and stat.S_IMODE(os.stat(path).st_mode) == 0o400
    again = manager.get_latest_key_pair_name_and_path(REGION, aws, "alice")
    assert again[:2] == (name, path) and len(key_pairs()) == 1  # the month's key file answers
    # Somebody else's key pair of this month's name: the next name is tried.
    os.chmod(path, 0o600)
    os.remove(path)
    second = manager.get_latest_key_pair_name_and_path(REGION, aws, "alice")
    assert second[0] == name + "_2" and set(key_pairs()) == {name, name + "_2"}
    nobody = manager.get_latest_key_pair_name_and_path(REGION, aws, None, is_temp=True)
    assert nobody[2].success and "_None_" in nobody[0] and key_pairs()[nobody[0]] == {}  # no None tag sent
    manager.delete_key_pair(REGION, aws, second[0])
    assert second[0] not in key_pairs() and not os.path.exists(second[1])
