"""Import-time behaviour of velmoracore.basecfg, each scenario in a fresh interpreter with its own home."""
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from plain_user import HAS_SETPRIV, OTHER_USER, as_plain_user, plain_user_folder


def run(python_run, home, code, *flags):
    result = python_run(code, *flags, env={"HOME": str(home)})
    assert result.returncode == 0, result.stderr
    return result


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_fresh_home_gets_owner_only_folders_and_a_copy_of_the_defaults(python_run, tmp_path):
    out = run(python_run, tmp_path, """
        import json, os
        import velmoracore.basecfg as b
        g = b.basecfg_glbl
        before = sorted(os.listdir(os.path.join(os.environ["HOME"], ".velmora")))
        made = [g.get_instances_dir(), g.get_key_pairs_dir()]
        print(json.dumps({"before": before, "made": made, "default": g.get_default_config_file_path(),
                          "file": g.get_config_file_path(), "log": g.log_path,
                          "names": [n for n in vars(b) if n in ("Bedrock", "OSHelper", "BASECFG", "data_class_to_dict",
                                    "data_class_list_to_dict_list", "data_class_list_from_dict_list", "K8sConfig",
                                    "LogManager", "log_manager_glbl", "CloudInstanceSettings", "ConfBase", "Basecfg",
                                    "basecfg_glbl")]}))
    """)
    info = json.loads(out.stdout)
    conf_dir = tmp_path / ".velmora"
    assert info["before"] == ["core.conf", "logs"]
    assert info["made"] == [str(conf_dir / "instances"), str(conf_dir / "key_pairs")]
    assert info["file"] == str(conf_dir / "core.conf")
    assert info["log"] == str(conf_dir / "logs" / "velmora.log")
    assert (conf_dir / "core.conf").read_bytes() == open(info["default"], "rb").read()
    for folder in ("", "logs", "instances", "key_pairs"):
        assert mode(conf_dir / folder) == 0o700
    assert mode(conf_dir / "core.conf") == 0o600
    assert mode(conf_dir / "logs" / "velmora.log") == 0o600
    assert info["names"] == ["Bedrock", "OSHelper", "BASECFG", "data_class_to_dict", "data_class_list_to_dict_list",
                             "data_class_list_from_dict_list", "K8sConfig", "LogManager", "log_manager_glbl",
                             "CloudInstanceSettings", "ConfBase", "Basecfg", "basecfg_glbl"]


def test_module_shape(python_run, tmp_path):
    run(python_run, tmp_path, """
        import abc, dataclasses, importlib, inspect
        import velmoracore.basecfg as b
        assert importlib.import_module("velmoracore.basecfg").basecfg_glbl is b.basecfg_glbl
        assert isinstance(b.log_manager_glbl, b.LogManager)
        assert isinstance(b.basecfg_glbl, b.Basecfg) and isinstance(b.basecfg_glbl, b.ConfBase)
        assert type(b.ConfBase) is abc.ABCMeta
        try:
            b.ConfBase()
        except TypeError as e:
            assert "abstract" in str(e)
        else:
            raise AssertionError("ConfBase made")
        assert (b.Basecfg.CONFIG_DIR, b.basecfg_glbl.LOG_DIR, b.Basecfg.INSTANCES_DIR, b.Basecfg.KEY_PAIRS_DIR) == (
            ".velmora", "logs", "instances", "key_pairs")
        assert list(vars(b.basecfg_glbl)) == ["default_config", "config", "logger", "raise_validation_error",
                                              "validation_error"]
        assert [f.name for f in dataclasses.fields(b.K8sConfig)] == ["username", "password", "refresh_token",
                                                                     "access_token"]
        assert b.K8sConfig() == b.K8sConfig(None, None, None, None)
        assert dataclasses.asdict(b.K8sConfig(username="u")) == {"username": "u", "password": None,
                                                                 "refresh_token": None, "access_token": None}
        assert b.CloudInstanceSettings().instance_profile_name is None
        assert str(inspect.signature(b.ConfBase._get)) == "(self, section: str, key: str, key_type: type = <class 'str'>, *validation_tuples)"
        assert b.ConfBase._convert_key_value("7", int) == 7
        for name in ("log_path", "proxy_enabled"):
            try:
                setattr(b.basecfg_glbl, name, "x")
            except AttributeError:
                pass
            else:
                raise AssertionError(name)
        assert b.Basecfg.__doc__ and b.ConfBase._get.__doc__ and b.Basecfg.debug_mode.__doc__
        assert list(b.log_manager_glbl.extras) == ["user_name", "node_instance_id", "node_region",
                                                  "node_instance_type", "node_address", "client_ip"]
    """)


def test_records_carry_the_extras_and_reach_the_log_file(python_run, tmp_path):
    run(python_run, tmp_path, """
        import logging
        early = logging.getLogger("someone.else")
        import velmoracore.basecfg as b
        assert not early.disabled
        one, two = b.log_manager_glbl.get_logger(), b.log_manager_glbl.get_logger()
        assert one is not two and one.logger is two.logger and one.logger.name == "velmora"
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record)
        one.logger.addHandler(Keep())
        b.log_manager_glbl.extras["client_ip"] = "10.0.0.9"
        two.warning("first record")
        assert seen[0].client_ip == "10.0.0.9" and seen[0].user_name is None
        audit = b.log_manager_glbl.get_audit_logger()
        assert audit.logger.name == "velmoraAudit" and b.log_manager_glbl.logger is audit
        audit.info("audit record")
    """)
    text = (tmp_path / ".velmora" / "logs" / "velmora.log").read_text()
    assert "first record" in text and "audit record" in text


def test_a_bedrock_report_reaches_the_core_log(python_run, tmp_path):
    run(python_run, tmp_path, """
        from velmoracore.bedrock import VmrDeserializer
        VmrDeserializer.report_warning("deserializer warning for the log")
    """)
    assert "deserializer warning for the log" in (tmp_path / ".velmora" / "logs" / "velmora.log").read_text()


@pytest.mark.parametrize("damage, problem", [
    ("[cloud]\nupload_chunk_mb = 5\nupload_chunk_mb = 6\n", "DuplicateOptionError"),
    ("just text, no section\nproxy_pwd = s3cret-value\n", "MissingSectionHeaderError"),
    (b"[cloud]\nname = \xff\xfe\n", "UnicodeDecodeError"),
])
def test_damaged_user_copy_does_not_stop_the_import(python_run, tmp_path, damage, problem):
    conf_dir = tmp_path / ".velmora"
    (conf_dir / "logs").mkdir(parents=True)
    user_copy = conf_dir / "core.conf"
    if isinstance(damage, bytes):
        user_copy.write_bytes(damage)
    else:
        user_copy.write_text(damage)
    out = run(python_run, tmp_path, """
        import velmoracore.basecfg as b
        print(b.basecfg_glbl.cloud__upload_chunk_mb)
    """)
    assert out.stdout.strip() == "50"
    log_text = (conf_dir / "logs" / "velmora.log").read_text()
    assert problem in log_text and "default" in log_text
    assert "s3cret-value" not in log_text and "s3cret-value" not in out.stderr
    kept = conf_dir / "core.conf.damaged"
    assert kept.read_bytes() == (damage if isinstance(damage, bytes) else damage.encode())


@pytest.mark.parametrize("in_the_way", ["a folder", "an earlier damaged copy", "both"])
def test_a_damaged_user_copy_is_set_aside_under_a_name_nothing_has(python_run, tmp_path, in_the_way):
    conf_dir = tmp_path / ".velmora"
    (conf_dir / "logs").mkdir(parents=True)
    damage = "just text, no section\n"
    (conf_dir / "core.conf").write_text(damage)
    if in_the_way in ("a folder", "both"):
        (conf_dir / "core.conf.damaged").mkdir()
        (conf_dir / "core.conf.damaged" / "inside").write_text("the user's")
    if in_the_way in ("an earlier damaged copy", "both"):
        (conf_dir / ("core.conf.damaged.2" if in_the_way == "both" else "core.conf.damaged")).write_text("earlier")
    for _ in range(2):  # the settings work again at the next start
        out = run(python_run, tmp_path, """
            import velmoracore.basecfg as b
            print(b.basecfg_glbl.cloud__upload_chunk_mb, b.Basecfg().cloud__upload_chunk_mb)
        """)
        assert out.stdout.split() == ["50", "50"]
    kept = {"a folder": "core.conf.damaged.2", "an earlier damaged copy": "core.conf.damaged.2",
            "both": "core.conf.damaged.3"}[in_the_way]
    assert (conf_dir / kept).read_text() == damage
    if in_the_way != "an earlier damaged copy":
        assert (conf_dir / "core.conf.damaged" / "inside").read_text() == "the user's"
    if in_the_way != "a folder":
        assert (conf_dir / ("core.conf.damaged.2" if in_the_way == "both" else "core.conf.damaged")).read_text() == "earlier"
    assert f"it was kept as {conf_dir / kept}" in (conf_dir / "logs" / "velmora.log").read_text()


@pytest.mark.skipif(not HAS_SETPRIV, reason="needs setpriv to run a program as a plain user")
def test_a_damaged_user_copy_that_cannot_be_set_aside_leaves_the_defaults_in_use():
    home = plain_user_folder()
    conf_dir = os.path.join(home, ".velmora")
    try:
        os.makedirs(os.path.join(conf_dir, "logs"))
        with open(os.path.join(conf_dir, "core.conf"), "w") as f:
            f.write("just text, no section\n")
        for path in (conf_dir, os.path.join(conf_dir, "logs"), os.path.join(conf_dir, "core.conf")):
            os.chown(path, OTHER_USER, OTHER_USER)
        os.chmod(conf_dir, 0o500)  # a folder its user cannot write to
        out = subprocess.run(as_plain_user(sys.executable, "-c", "import velmoracore.basecfg as b\n"
                                           "print(b.basecfg_glbl.cloud__upload_chunk_mb, b.Basecfg().cnt_eng)"),
                             env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == ["50", "docker"]
        with open(os.path.join(conf_dir, "core.conf")) as f:
            assert f.read() == "just text, no section\n"
        with open(os.path.join(conf_dir, "logs", "velmora.log")) as f:
            assert "could not be set aside" in f.read()
    finally:
        os.chmod(conf_dir, 0o700)
        shutil.rmtree(home)


def test_damaged_logging_section_falls_back_to_the_default_logging(python_run, tmp_path):
    run(python_run, tmp_path, "import velmoracore.basecfg")
    user_copy = tmp_path / ".velmora" / "core.conf"
    user_copy.write_text(user_copy.read_text().replace("class = _StderrHandler", "class = NoSuchHandlerClass"))
    out = run(python_run, tmp_path, """
        import velmoracore.basecfg as b
        b.log_manager_glbl.get_logger().warning("still logging")
        print(b.basecfg_glbl.container__engine)
    """)
    assert out.stdout.strip() == "docker"
    log_text = (tmp_path / ".velmora" / "logs" / "velmora.log").read_text()
    assert "logging settings of" in log_text and "the default logging settings are used" in log_text
    assert "still logging" in log_text


def test_failed_start_up_leaves_no_module_and_a_retry_runs_again(python_run, tmp_path):
    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the home folder should be")
    out = python_run("""
        import os, sys
        try:
            import velmoracore.basecfg
        except OSError as e:
            print("failed", type(e).__name__)
        print("velmoracore.basecfg" in sys.modules)
        os.environ["HOME"] = os.environ["GOOD_HOME"]
        import velmoracore.basecfg as b
        print(b.basecfg_glbl.get_config_dir() == os.path.join(os.environ["GOOD_HOME"], ".velmora"))
    """, env={"HOME": str(blocked), "GOOD_HOME": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["failed", "NotADirectoryError", "False", "True"]


def test_existing_folder_is_left_as_it_is(python_run, tmp_path):
    conf_dir = tmp_path / ".velmora"
    conf_dir.mkdir(mode=0o755)
    os.chmod(conf_dir, 0o755)
    run(python_run, tmp_path, "import velmoracore.basecfg")
    assert sorted(os.listdir(conf_dir)) == ["core.conf", "logs"]
    assert mode(conf_dir) == 0o755


@pytest.mark.parametrize("with_attrib", [True, False])
def test_new_folder_is_hidden_on_windows(python_run, tmp_path, with_attrib):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "attrib-args"
    if with_attrib:
        script = bin_dir / "attrib"
        script.write_text('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % record)
        script.chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()
    out = python_run("""
        from velmoracore.util import OSHelper
        OSHelper.is_windows = staticmethod(lambda: True)
        import velmoracore.basecfg
    """, env={"HOME": str(home), "PATH": str(bin_dir)})
    assert out.returncode == 0, out.stderr
    conf_dir = home / ".velmora"
    assert (conf_dir / "logs").is_dir()
    if with_attrib:
        assert record.read_text().split("\n")[:2] == ["+h", str(conf_dir)]
        assert "Could not hide folder" not in out.stderr
    else:
        assert out.stderr.startswith("Could not hide folder %s\n" % conf_dir)


def test_get_config_dir_hides_a_remade_folder_on_windows(fresh_home, monkeypatch):
    import velmoracore.basecfg as b

    hidden = []

    class FakeOS:
        @staticmethod
        def is_windows():
            return True

        @staticmethod
        def make_windows_file_hidden(path):
            hidden.append(path)

    monkeypatch.setattr(b, "OSHelper", FakeOS)
    cfg = b.Basecfg()
    assert hidden == [str(fresh_home / ".velmora")]
    cfg.get_config_dir()
    assert len(hidden) == 1


def test_reports_fall_back_to_standard_error_when_basecfg_cannot_load(python_run, tmp_path):
    blocked = tmp_path / "blocked"
    blocked.write_text("not a folder")
    out = python_run("""
        from velmoracore.bedrock import VmrDeserializer
        VmrDeserializer.report_warning("report without basecfg")
    """, env={"HOME": str(blocked)})
    assert out.returncode == 0, out.stderr
    assert "report without basecfg" in out.stderr


@pytest.mark.parametrize("kind, problem", [("fifo", "not a regular file"), ("garbage", "larger than 256 KiB")])
def test_a_user_copy_that_is_no_settings_file_is_set_aside(tmp_path, kind, problem):
    import subprocess
    import sys

    conf_dir = tmp_path / ".velmora"
    (conf_dir / "logs").mkdir(parents=True)
    user_copy = conf_dir / "core.conf"
    if kind == "fifo":
        os.mkfifo(user_copy)
    else:
        with open(user_copy, "wb") as f:  # 8 MB of lines the INI reader reports one by one
            f.write(b"[garbage]\n" + b"no key and no value on this line\n" * 250_000)
    out = subprocess.run([sys.executable, "-c", "import velmoracore.basecfg as b; print(b.basecfg_glbl.cnt_eng)"],
                         env=dict(os.environ, HOME=str(tmp_path)), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "docker"
    kept = conf_dir / "core.conf.damaged"
    assert stat.S_ISFIFO(os.stat(kept).st_mode) if kind == "fifo" else kept.stat().st_size > 8_000_000
    assert stat.S_ISREG(os.stat(user_copy).st_mode)
    log_text = (conf_dir / "logs" / "velmora.log").read_text()
    assert problem in log_text and "a new copy of the default settings is used" in log_text


# A failure the returned result (or the raised error) already tells is kept in the log file and
# left off the console; a failure nothing else tells still reaches the console.
def test_failures_the_result_tells_stay_off_the_console_and_in_the_log(python_run, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    done = run(python_run, tmp_path, f"""
        import base64, json, os, zipfile
        import pandas as pd
        from velmoracore.msgbase import DiskioConnConf
        from velmoracore.sheetdesk import WorksheetManager
        from velmoracore.steps import Step, StepParam, StepType
        os.chdir({str(work)!r})
        pd.DataFrame({{"city": ["Oslo", "Rome"], "qty": [3, 1]}}).to_csv("orders.csv", index=False)
        m = WorksheetManager()
        assert m.load(DiskioConnConf(file_path="orders.csv")).success
        m.run_step(Step(StepType.RENAME_COLUMN, {{StepParam.FROM_COLUMN_NAME: "qty", StepParam.TO_COLUMN_NAME: "n"}}))
        for r in (m.export_to_json("missing/x.json"), m.export_to_csv("missing/x.csv"),
                  m.save_sheetmodel(DiskioConnConf(file_path="missing/x.vmr"))):
            assert not r.success and "No such file or directory" in r.msg, r.msg
        try:
            Step.create_from_dict({{"step_type": "NOPE", "step_params": {{}}, "run_on_node": None}})
        except AttributeError as e:
            assert "Unknown step type NOPE" in str(e)
        else:
            raise AssertionError("an unknown kind restored")
        # a worksheet file whose second step is of a kind this version does not know
        assert m.save_sheetmodel(DiskioConnConf(file_path="o.vmr")).success
        with zipfile.ZipFile("o.vmr") as z:
            parts = {{n: z.read(n) for n in z.namelist()}}
        meta = json.loads(base64.b64decode(base64.b64decode(parts["meta_data"])))
        meta["step_list"][1]["step_type"] = "NOPE"
        parts["meta_data"] = base64.b64encode(base64.b64encode(json.dumps(meta).encode()))
        with zipfile.ZipFile("newer.vmr", "w") as z:
            for n, data in parts.items():
                z.writestr(n, data)
        r = WorksheetManager().load(DiskioConnConf(file_path="newer.vmr"))
        assert "step 2 (NOPE) is of a kind this version does not know" in r.msg, r.msg
    """)
    assert done.stderr == ""
    log = (tmp_path / ".velmora" / "logs" / "velmora.log").read_text()
    for told in ("Could not save to json", "Could not save to csv", "Could not save Worksheet",
                 "Deserialization failed for property step_type", "opened without some of its steps"):
        assert told in log, told
    assert log.count("FileNotFoundError") >= 3
    # a failure no result tells: the left-out entry of a step list, and a record of the caller's own
    done = run(python_run, tmp_path, """
        import velmoracore.basecfg as b
        from velmoracore.sheetdesk import WorksheetManager
        assert WorksheetManager().get_steps_from_dict([{"step_type": "NOPE", "step_params": {}}]) == []
        b.log_manager_glbl.get_logger().error("an error of the caller's")
    """)
    assert "ERROR velmora: Could not load step from dict" in done.stderr
    assert "ERROR velmora: an error of the caller's" in done.stderr
