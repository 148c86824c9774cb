"""The stand-in worker node's S3 side and node-side copies, for the transfer tests.

``add_storage(node)`` teaches a ``StandinNode`` (with a folder) the requests a node answers for
transfers that involve S3 or stay on the node: listings of a bucket prefix as a tree of folders,
upload streams into a bucket (chunks named by ``CLOUD_PATH``), copies inside its folder and
uploads of its files to a bucket. The node reaches S3 with the credentials of each request's
connection configuration, through whatever the test has set up (moto, in-process).
"""
import os
import shutil
from datetime import datetime, timezone

import boto3

from node_standin import Reply, response_json
from velmoracore.sockwire import APIFooter


def s3_of(conf: dict):
    return boto3.client("s3", region_name=conf.get("aws_region"), aws_access_key_id=conf.get("aws_access_key_id"),
                        aws_secret_access_key=conf.get("aws_secret_access_key"))


def tree(keys: list, prefix: str) -> list:
    """The objects under a prefix as the node lists them: folders (with children) and files."""
    root: dict = {}
    for obj in keys:
        rest = obj["Key"][len(prefix.rsplit("/", 1)[0]) + 1 if "/" in prefix else 0:]
        parts = rest.split("/")
        level = root
        for part in parts[:-1]:
            level = level.setdefault(part + "/", {})
        level[parts[-1]] = obj

    def entries(level: dict, at: str) -> list:
        out = []
        for name, value in level.items():
            if name.endswith("/") and isinstance(value, dict) and "Key" not in value:
                out.append({"key": at + name, "name": name, "is_folder": True, "children": entries(value, at + name)})
            else:
                out.append({"key": value["Key"], "name": name, "is_folder": False, "size": value["Size"],
                            "last_modified": value["LastModified"].astimezone(timezone.utc).isoformat()})
        return out

    base = prefix.rsplit("/", 1)[0] + "/" if "/" in prefix else ""
    return entries(root, base)


def add_storage(node) -> None:
    ops = node.operations
    node.s3_streams = {}  # id of the stream's connection conf -> bucket conf

    def listing(node_, msg):
        conf, prefix = msg.request["conn_conf"], msg.request["prefix"]
        found = s3_of(conf).list_objects_v2(Bucket=conf["s3_bucket"], Prefix=prefix).get("Contents", [])
        return [Reply(response_json("GetObjectStorageMeta", meta_list=tree(found, prefix)))]

    def upload_to_cloud(node_, msg):
        node_.s3_stream = msg.request["conn_conf"]
        return [Reply()]

    def node_path_below(source: str, folder: str, cut) -> str:
        rest = source.replace(cut, "", 1) if cut else source
        return folder.rstrip("/") + "/" + rest.lstrip("/")

    def copy_files(node_, msg):
        req = msg.request
        for source in req["source_path_list"]:
            for path, local in node_._walk(source, True):
                if local is None:
                    return [Reply(status="error", msg="File not found: " + path)]
                target = node_.local(node_path_below(path, req["target_dir_path"], req["source_path_to_cut"]))
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(local, target)
        return [Reply()]

    def upload_node_files(node_, msg):
        req = msg.request
        conf = req["conn_conf"]
        client = s3_of(conf)
        for source in req["source_path_list"]:
            for path, local in node_._walk(source, True):
                if local is None:
                    return [Reply(status="error", msg="File not found: " + path)]
                key = node_path_below(path, req["target_dir_path"], req["source_path_to_cut"]).lstrip("/")
                client.upload_file(str(local), conf["s3_bucket"], key)
        return [Reply()]

    ops["GetObjectStorageMeta"] = listing
    ops["UploadFilesToCloud"] = upload_to_cloud
    ops["CopyFiles"] = copy_files
    ops["UploadNodeFilesToCloud"] = upload_node_files

    store_node_part = node._store_part

    def store_part(msg):
        footer = msg.footer or {}
        if APIFooter.CLOUD_PATH not in footer:
            return store_node_part(msg)
        conf = node.s3_stream
        client, key = s3_of(conf), footer[APIFooter.CLOUD_PATH]
        before = b""
        if footer.get(APIFooter.FILE_CHUNK) is True:
            before = client.get_object(Bucket=conf["s3_bucket"], Key=key)["Body"].read()
        client.put_object(Bucket=conf["s3_bucket"], Key=key, Body=before + msg.body)

    node._store_part = store_part


def make_bucket(name, region="us-east-1", key_id="AKIDSOURCE", secret="source-secret"):
    import boto3

    from velmoracore.msgbase import S3ConnConf

    boto3.client("s3", region_name=region, aws_access_key_id=key_id,
                 aws_secret_access_key=secret).create_bucket(
        Bucket=name, **({} if region == "us-east-1" else {"CreateBucketConfiguration": {"LocationConstraint": region}}))
    return S3ConnConf(aws_region=region, aws_access_key_id=key_id, aws_secret_access_key=secret, s3_bucket=name)


def utc(seconds: float) -> datetime:
    return datetime.fromtimestamp(seconds, tz=timezone.utc)


def node_time(path) -> float:
    return os.stat(path).st_mtime
