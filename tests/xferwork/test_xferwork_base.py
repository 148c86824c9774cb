"""The handler family, the base's fields and progress report, and the path mappings."""
import inspect

import pytest

import velmoracore.xferwork as xw
from velmoracore.xferwork import (CloudToCloudXferwork, LocalToLocalXferwork, NodeToCloudXferwork,
                                  NodeToSameNodeXferwork, UploadXferwork, Xferwork)

CLASSES = ["FileStatusLoader", "DiskioStatusLoader", "NodeFileStatusLoader", "CloudFileStatusLoader", "Xferwork",
           "UploadXferwork", "NodeToLocalXferwork", "LocalToLocalXferwork", "LocalToNodeXferwork",
           "LocalToCloudXferwork", "CloudToCloudXferwork", "CloudToLocalXferwork", "NodeToSameNodeXferwork",
           "NodeToCloudXferwork"]


def test_module_defines_the_fourteen_classes_in_order_and_the_abstract_ones_refuse_instances():
    assert [n for n in vars(xw) if n in CLASSES] == CLASSES
    for name in ("FileStatusLoader", "Xferwork", "UploadXferwork"):
        with pytest.raises(TypeError):
            getattr(xw, name)(*([None] * 3))
    assert issubclass(xw.LocalToCloudXferwork, UploadXferwork) and issubclass(UploadXferwork, Xferwork)
    params = list(inspect.signature(xw.CloudToLocalXferwork.__init__).parameters)
    assert params == ["self", "sockline", "source_conn_conf", "target_conn_conf", "source_path_list",
                      "target_dir_path", "on_file_package_transferred", "source_path_to_cut", "skip_unmodified_files"]


def test_construction_keeps_the_list_and_sets_the_fields_in_order(tmp_path):
    sources = [str(tmp_path / "a")]
    handler = LocalToLocalXferwork(sources, str(tmp_path / "t"))
    assert list(vars(handler)) == ["logger", "basecfg", "source_path_list", "target_dir_path",
                                   "on_file_package_transferred", "source_path_to_cut", "skip_unmodified_files",
                                   "source_file_status_list", "target_file_status_list", "target_path_list"]
    assert handler.source_path_list is sources
    assert (handler.on_file_package_transferred, handler.source_path_to_cut, handler.skip_unmodified_files) == \
        (None, None, True)
    assert handler.source_file_status_list is None and handler.target_file_status_list is None
    assert handler.target_path_list == [str(tmp_path / "t" / tmp_path.relative_to("/") / "a")]
    from velmoracore.basecfg import basecfg_glbl

    assert handler.basecfg is basecfg_glbl


def test_a_target_folder_that_is_no_text_is_refused_before_anything():
    with pytest.raises(TypeError, match="target_dir_path"):
        LocalToLocalXferwork(["/a"], 5)
    with pytest.raises(TypeError, match="target_dir_path"):
        NodeToCloudXferwork(None, None, ["/a"], 5)


def test_progress_report_calls_the_callback_with_the_two_values():
    calls = []
    handler = LocalToLocalXferwork([], "/t", lambda p, n: calls.append((p, n)))
    handler._send_file_transfer_info("/a", 3)
    handler._send_file_transfer_info(None, 4)
    assert calls == [("/a", 3), (None, 4)]
    with pytest.raises(TypeError, match="file_path"):
        handler._send_file_transfer_info(7, 1)
    assert len(calls) == 2
    LocalToLocalXferwork([], "/t")._send_file_transfer_info("/a", 1)  # no callback: nothing

    def boom(p, n):
        raise KeyError("callback")

    with pytest.raises(KeyError):
        LocalToLocalXferwork([], "/t", boom)._send_file_transfer_info("/a", 1)


@pytest.mark.parametrize("node_path, cut, client, result", [
    ("/home/ubuntu/data/a.csv", "/home/ubuntu/", "/home/me/dl", "/home/me/dl/data/a.csv"),
    ("/home/ubuntu/data/a.csv", "/home/ubuntu", "/home/me/dl", "/home/me/dl/data/a.csv"),
    ("/home/ubuntu/data/a.csv", None, "/home/me/dl", "/home/me/dl/home/ubuntu/data/a.csv"),
    ("reports/q1/jan.csv", "reports/", "/home/me/dl/", "/home/me/dl/q1/jan.csv"),
    ("data/x/data/y.csv", "data/", "/home/me/dl", "/home/me/dl/x/data/y.csv"),
    ("/home/ubuntu/data", "/home/ubuntu/data", "/home/me/dl", "/home/me/dl/"),
    ("a.csv", None, "", "a.csv"),
    ("data/sub/../a.csv", None, "/home/me/dl", "/home/me/dl/data/sub/../a.csv"),
    ("//etc/x", None, "/home/me/dl", ValueError),
    ("data/../../x.csv", None, "/home/me/dl", ValueError),
    ("../x.csv", None, "", ValueError),
])
def test_local_mapping(node_path, cut, client, result):
    if result is ValueError:
        with pytest.raises(ValueError):
            Xferwork._generate_path_for_local(node_path, client, cut)
    else:
        assert Xferwork._generate_path_for_local(node_path, client, node_path_to_cut=cut) == result


@pytest.mark.parametrize("node_path, cut, client, result", [
    ("/home/ubuntu/data/a.csv", "/home/ubuntu/", "C:\\Users\\me\\dl", "C:\\Users\\me\\dl\\data\\a.csv"),
    ("my folder/a b.csv", None, "C:\\dl", "C:\\dl\\my folder\\a b.csv"),
    ("C:/Windows/x.txt", None, "D:\\dl", ValueError),
])
def test_local_mapping_on_windows(monkeypatch, node_path, cut, client, result):
    from velmoracore.util import OSHelper

    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
    if result is ValueError:
        with pytest.raises(ValueError):
            Xferwork._generate_path_for_local(node_path, client, cut)
    else:
        assert Xferwork._generate_path_for_local(node_path, client, cut) == result


@pytest.mark.parametrize("target, source, cut, result", [
    ("/home/ubuntu/", "C:\\Users\\me\\data\\a.csv", "C:\\Users\\me\\", "/home/ubuntu/data/a.csv"),
    ("/home/ubuntu/", "C:\\Users\\me\\data\\a.csv", None, "/home/ubuntu/C/Users/me/data/a.csv"),
    ("/home/ubuntu/", "/home/me/my data/a b.csv", "/home/me/", "/home/ubuntu/my_data/a_b.csv"),
    ("/home/ubuntu/my dir/", "/home/me/a.csv", "/home/me/", "/home/ubuntu/my_dir/a.csv"),
    # a folder and a name always get a separator between them
    ("/home/ubuntu", "/home/me/a.csv", "/home/me/", "/home/ubuntu/a.csv"),
    ("reports/", "/home/me/q1.csv", "/home/me/", "reports/q1.csv"),
    ("", "/home/me/q1.csv", None, "/home/me/q1.csv"),
    ("/data//", "/home/me/a.csv", "/home/me", "/data//a.csv"),
    ("/home/ubuntu/", "/home/me/data/x/data/y.csv", "data/", "/home/ubuntu/home/me/x/data/y.csv"),
])
def test_upload_mapping(target, source, cut, result):
    assert UploadXferwork._generate_path_for_target(target, source, cut) == result


@pytest.mark.parametrize("source, cut, target, result", [
    ("/home/me/data/a.csv", "/home/me/", "/backup", "/backup/data/a.csv"),
    ("/home/me/data/a.csv", "/home/me", "/backup", "/backup/data/a.csv"),
    ("/home/me/data/a.csv", None, "/backup", "/backup/home/me/data/a.csv"),
    # every leading separator goes: the copy always lands below the target folder
    ("//home/me/a.csv", None, "/backup", "/backup/home/me/a.csv"),
    ("/home/me/data", "/home/me/data", "/backup", "/backup/"),
])
def test_local_copy_mapping(source, cut, target, result):
    assert LocalToLocalXferwork._generate_path_for_target(source, target, cut) == result


@pytest.mark.parametrize("target, key, cut, result", [
    ("archive/", "raw/q1/a.csv", "raw/", "archive/q1/a.csv"),
    ("archive/", "raw/q1/a.csv", "raw", "archive/q1/a.csv"),
    ("", "raw/a.csv", None, "raw/a.csv"),
    ("archive", "raw/a.csv", "raw/", "archive/a.csv"),
    ("archive/", "data/x/data/y.csv", "data/", "archive/x/data/y.csv"),
])
def test_key_mapping(target, key, cut, result):
    assert CloudToCloudXferwork._generate_path_for_target(target, key, cut) == result


def test_list_mappings_are_where_files_are_written():
    copy = LocalToLocalXferwork(["/home/me/data"], "/backup", None, "/home/me")
    assert copy.target_path_list == ["/backup/data"]
    keys = CloudToCloudXferwork.__new__(CloudToCloudXferwork)
    Xferwork.__init__(keys, ["raw/q1/"], "archive", None, "raw/")
    assert keys.target_path_list == ["archive/q1/"]
    same = NodeToSameNodeXferwork(None, None, ["/home/ubuntu/a.csv"], "/home/ubuntu/backup", None, "/home/ubuntu/")
    assert same.target_path_list == ["/home/ubuntu/backup/a.csv"]
    assert NodeToCloudXferwork(None, None, ["/u/data/x/data/y.csv"], "r", None, "data/").target_path_list == ["r/u/x/y.csv"]


@pytest.mark.parametrize("mapping", [
    lambda: Xferwork._generate_path_for_local(3, "/a"),
    lambda: UploadXferwork._generate_path_for_target("/a", 3),
    lambda: LocalToLocalXferwork._generate_path_for_target(b"/a", "/t"),
    lambda: CloudToCloudXferwork._generate_path_for_target(1.5, "k"),
])
def test_mappings_refuse_paths_that_are_no_text(mapping):
    with pytest.raises(TypeError):
        mapping()
