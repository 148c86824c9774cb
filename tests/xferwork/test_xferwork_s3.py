"""S3 downloads and copies through the SDK (moto in process), uploads and listings through the node."""
import os
import shutil
import tempfile

import boto3
import pytest

from velmoracore.msgbase import DiskioConnConf, S3ConnConf
from plain_user import PlantedName
from xfer_node import make_bucket
from velmoracore.xferwork import (CloudFileStatusLoader, CloudToCloudXferwork, CloudToLocalXferwork,
                                  LocalToCloudXferwork, NodeToCloudXferwork)


def s3(conf):
    return boto3.client("s3", region_name=conf.aws_region, aws_access_key_id=conf.aws_access_key_id,
                        aws_secret_access_key=conf.aws_secret_access_key)


def put(conf, key, data):
    s3(conf).put_object(Bucket=conf.s3_bucket, Key=key, Body=data)


def drive(handler):
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.transfer()
    return handler


def test_download_writes_every_listed_object_and_reports_under_its_key(bucket, client, tmp_path):
    src = bucket("src")
    put(src, "raw/q1/a.csv", b"a" * 10)
    put(src, "raw/b.csv", b"bb")
    calls = []
    drive(CloudToLocalXferwork(client, src, DiskioConnConf(), ["raw/"], str(tmp_path / "dl"),
                               lambda p, n: calls.append((p, n)), "raw/"))
    assert (tmp_path / "dl" / "q1" / "a.csv").read_bytes() == b"a" * 10
    assert (tmp_path / "dl" / "b.csv").read_bytes() == b"bb"
    assert sorted(calls) == [("raw/b.csv", 2), ("raw/q1/a.csv", 10)]


def test_download_keys_cannot_lead_outside_the_folder(bucket, client, tmp_path):
    src = bucket("src")
    put(src, "raw/link/x", b"1")
    (tmp_path / "dl").mkdir()
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", tmp_path / "dl" / "link")
    with pytest.raises(PermissionError):
        drive(CloudToLocalXferwork(client, src, DiskioConnConf(), ["raw/"], str(tmp_path / "dl"), None, "raw/"))
    assert list((tmp_path / "elsewhere").iterdir()) == []



@pytest.mark.skipif(os.geteuid() != 0, reason="needs a second user")
@pytest.mark.parametrize("when", ["before", "during"])
@pytest.mark.parametrize("planted", ["file", "link"])
def test_another_users_file_or_link_at_the_name_in_a_shared_folder_gets_no_download(bucket, client, when, planted):
    src = bucket("src")
    put(src, "raw/a.csv", b"root's")
    shared = PlantedName(planted)
    handler = CloudToLocalXferwork(client, src, DiskioConnConf(), ["raw/"], shared.folder, None, "raw/")
    handler.load_source_file_status()
    handler.load_target_file_status()
    if when == "before":
        shared.plant()
    else:
        reported = handler._on_cloud_transfer
        handler._on_cloud_transfer = lambda n: (os.path.lexists(shared.local) or shared.plant(), reported(n))
    try:
        with pytest.raises(PermissionError, match="Permission denied"):
            handler.transfer()
        shared.assert_untouched()  # and nothing of the download left
    finally:
        shared.remove()


def test_a_download_replaces_an_own_file_in_a_shared_folder_keeping_its_mode(bucket, client):
    src = bucket("src")
    put(src, "raw/a.csv", b"new")
    target = tempfile.mkdtemp(prefix="vmr-shared-")
    os.chmod(target, 0o1777)
    local = os.path.join(target, "a.csv")
    try:
        with open(local, "w") as f:
            f.write("old")
        os.chmod(local, 0o640)
        drive(CloudToLocalXferwork(client, src, DiskioConnConf(), ["raw/"], target, None, "raw/"))
        assert open(local).read() == "new" and os.stat(local).st_mode & 0o777 == 0o640
        assert os.listdir(target) == ["a.csv"]
    finally:
        shutil.rmtree(target)

def test_copy_within_one_account_skips_unchanged_objects(bucket, client, core_debug_log):
    src, dst = bucket("src"), bucket("dst")
    put(src, "raw/a.csv", b"123")
    calls = []
    handler = drive(CloudToCloudXferwork(client, src, dst, ["raw/"], "archive", lambda p, n: calls.append((p, n)), "raw/"))
    assert s3(dst).get_object(Bucket="dst", Key="archive/a.csv")["Body"].read() == b"123"
    assert calls == [("raw/a.csv", 3)] and handler.target_s3_client is handler.s3_client
    assert "Saved file archive/a.csv" in core_debug_log.messages("DEBUG")
    # the copy's time differs from its source's: copied again unless the times agree
    handler = CloudToCloudXferwork(client, src, dst, ["raw/"], "archive", None, "raw/")
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.target_file_status_list[0].file_epoch = handler.source_file_status_list[0].file_epoch + 0.00005
    handler.transfer()
    assert "File not changed, will not be copied. raw/a.csv" in core_debug_log.messages("DEBUG")


def test_copy_between_accounts_reads_with_the_source_keys_and_writes_with_the_target_keys(aws, client):
    src = make_bucket("src", "us-east-1", "AKIDSOURCE", "source-secret")
    dst = make_bucket("dst", "eu-west-1", "AKIDTARGET", "target-secret")
    put(src, "k/a", b"data")
    handler = drive(CloudToCloudXferwork(client, src, dst, ["k/"], "", None, None))
    assert handler.target_s3_client is not handler.s3_client
    assert handler.target_s3_client.meta.region_name == "eu-west-1"
    assert s3(dst).get_object(Bucket="dst", Key="k/a")["Body"].read() == b"data"


@pytest.mark.parametrize("kind", [CloudToCloudXferwork, CloudToLocalXferwork])
def test_a_prefix_with_nothing_under_it_is_an_error_naming_it(bucket, client, tmp_path, kind):
    src = bucket("src")
    target = src if kind is CloudToCloudXferwork else DiskioConnConf()
    with pytest.raises(FileNotFoundError, match="nothing/"):
        drive(kind(client, src, target, ["nothing/"], str(tmp_path), None, None))


def test_a_failed_prefix_listing_names_the_prefix(bucket, client, node):
    from node_standin import Reply

    src = bucket("src")
    put(src, "a/1", b"1")
    put(src, "c/3", b"3")
    node.script += [None, [Reply(status="error", msg="AccessDenied")]]
    node.script[0] = node.operations["GetObjectStorageMeta"]
    with pytest.raises(SystemError, match="'b/'.*AccessDenied"):
        CloudFileStatusLoader(client, src).load(["a/", "b/", "c/"])
    assert [f.file_path for f in CloudFileStatusLoader(client, src).load(["a/", "c/"])] == ["a/1", "c/3"]


def test_upload_through_the_node_into_a_bucket(bucket, client, node, tmp_path):
    dst = bucket("dst")
    (tmp_path / "up").mkdir()
    (tmp_path / "up" / "a b.csv").write_bytes(b"x" * 20000)
    calls = []
    drive(LocalToCloudXferwork(client, dst, [str(tmp_path / "up")], "in", lambda p, n: calls.append(n),
                               str(tmp_path / "up")))
    node.wait_for(lambda: node.stops == 1)
    assert s3(dst).get_object(Bucket="dst", Key="in/a_b.csv")["Body"].read() == b"x" * 20000
    opening = [r for r in node.requests() if r.meta_name == "UploadFilesToCloud"][0]
    assert opening.request["conn_conf"]["s3_bucket"] == "dst" and calls == [20000]


def test_node_upload_to_a_bucket(bucket, client, node):
    dst = bucket("dst")
    (node.folder / "home").mkdir()
    (node.folder / "home" / "a.csv").write_bytes(b"abc")
    calls = []
    drive(NodeToCloudXferwork(client, dst, ["/home"], "reports/", lambda p, n: calls.append((p, n)), "/home"))
    assert s3(dst).get_object(Bucket="dst", Key="reports/a.csv")["Body"].read() == b"abc"
    assert calls == [("/home/a.csv", 3)]


@pytest.fixture
def proxy(monkeypatch):
    from velmoracore.basecfg import Basecfg

    def configure(addresses, disable_ssl_check):
        monkeypatch.setattr(Basecfg, "proxy_enabled", property(lambda self: addresses is not None))
        monkeypatch.setattr(Basecfg, "get_proxy_conf_tuple", lambda self: addresses)
        monkeypatch.setattr(Basecfg, "network__disable_ssl_check", property(lambda self: disable_ssl_check))

    return configure


@pytest.mark.parametrize("addresses, disable, proxies, verify", [
    (None, True, None, True),
    (("http://u:pw@h:3128", "https://u:pw@h:3128"), True,
     {"http": "http://u:pw@h:3128", "https": "https://u:pw@h:3128"}, False),
    ((None, None), False, {"http": None, "https": None}, True),
])
def test_s3_client_settings(aws, proxy, core_log, addresses, disable, proxies, verify):
    proxy(addresses, disable)
    conf = S3ConnConf(aws_region="eu-central-1", aws_access_key_id="AKID", aws_secret_access_key="s3cr3t", s3_bucket="b")
    handler = CloudToLocalXferwork(None, conf, DiskioConnConf(), [], "/tmp")
    client = handler.s3_client
    assert client.meta.region_name == "eu-central-1"
    assert (client.meta.config.proxies if proxies is not None else None) == proxies
    assert client._endpoint.http_session._verify is verify
    warned = core_log.messages("WARNING")
    assert bool(warned) is (not verify)
    assert "pw@" not in "\n".join(core_log.messages()) and "s3cr3t" not in "\n".join(core_log.messages())
    assert "s3cr3t" not in repr(conf)
