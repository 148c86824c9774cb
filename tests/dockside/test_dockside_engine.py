import os
import threading

import pytest

import velmoracore.dockside as dockside
from child_programs import all_gone_within, noted_children
from velmoracore.dockside import Dockside
from velmoracore.skyspec import LocalTestFleet, NodeState

HEADER = "CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES\n"


def row(image, name, ports="0.0.0.0:9000->9000/tcp"):
    return f"a1b2c3d4e5f6   {image}   \"/start.sh\"   2 hours ago   Up 2 hours   {ports}   {name}\n"


IMAGE = "ghcr.io/velmoraai/velmora:22.11.0"


@pytest.fixture
def debug_log(core_debug_log):
    # Through setLevel: a level assigned directly leaves the logger's cached "debug is off" answer
    # of an earlier test in place.
    return core_debug_log


def test_output_text_is_the_printable_form():
    cases = [(b"", "b''"), (b"a\tb\xe2\\", "b'a\\tb\\xe2\\\\'"), (b"it's\n", 'b"it\'s\\n"'),
             (b"l1\nl2\n", "b'l1\\nl2\\n'")]
    import sys
    for raw, text in cases:
        got = Dockside._run_command([sys.executable, "-c", f"import sys; sys.stdout.buffer.write({raw!r})"])
        assert got == text
    assert "b'l1\\nl2\\n'".split("\\n") == ["b'l1", "l2", "'"]


def test_runner_failures_name_the_command(engine, monkeypatch):
    import subprocess
    engine.answer("boom", stdout="engine said no", code=3)
    cmd = engine_words = None
    with pytest.raises(subprocess.CalledProcessError) as info:
        Dockside._run_command(Dockside().basecfg.cnt_eng.split() + ["boom"])
    assert info.value.returncode == 3 and info.value.output == b"engine said no" and "boom" in str(info.value)
    engine.answer("slow", sleep=30)
    monkeypatch.setitem(dockside.__engine_timeouts_secs__, "command", 1)
    with pytest.raises(subprocess.TimeoutExpired, match="slow"):
        Dockside._run_command(Dockside().basecfg.cnt_eng.split() + ["slow"])
    with pytest.raises(ValueError):
        Dockside._run_command([])


@pytest.mark.parametrize("call, words, text", [
    (lambda d: d.start_velmora_container(), ["start", "velmora"], "Started/Restarted velmora container."),
    (lambda d: d.start_velmora_container(reboot=True), ["restart", "velmora"], "Started/Restarted velmora container."),
    (lambda d: d.stop_velmora_container(), ["stop", "velmora"], "Stopped velmora container."),
])
def test_lifecycle_reports_its_outcome(engine, core_log, call, words, text):
    result = call(Dockside())
    assert result.success and result.msg == text
    assert engine.calls()[-1]["argv"] == words and core_log.messages("INFO")[-1] == text
    engine.answer(words[0], stdout="Error: no such container", code=1)
    result = call(Dockside())
    assert result.error and "no such container" in result.details and result.msg.startswith("Error occurred while")
    assert text not in core_log.messages("INFO")[1:]


@pytest.mark.parametrize("linger", [False, True])  # True: a process the engine started holds its output
def test_lifecycle_time_out_stops_the_child(engine, monkeypatch, linger):
    """At the time-out the engine program is ended together with what it started."""
    engine.answer("stop", sleep=30, linger=linger)
    monkeypatch.setitem(dockside.__engine_timeouts_secs__, "lifecycle", 1)
    result = Dockside().stop_velmora_container()
    assert result.error and "timed out" in result.details and "stop" in result.details
    started = noted_children(engine.folder / "lingering.pids")
    assert len(started) == int(linger) and all_gone_within(started, 3)


@pytest.mark.parametrize("code, success", [(0, True), (1, False)])
def test_lifecycle_ends_with_the_engine_program(engine, monkeypatch, code, success):
    """The engine program ends at once but leaves a process of its own holding its output: the
    command's outcome is the program's exit, known well before the time-out."""
    import time

    engine.answer("start", stdout="velmora", code=code, linger=True)
    monkeypatch.setitem(dockside.__engine_timeouts_secs__, "lifecycle", 10)
    started = time.monotonic()
    result = Dockside().start_velmora_container()
    assert time.monotonic() - started < 8
    assert bool(result.success) is success
    if not success:
        assert "exit status 1" in result.details and "velmora" in result.details


def test_delete(engine, core_log):
    Dockside().delete_velmora_container()
    assert engine.calls()[-1]["argv"] == ["rm", "-f", "velmora"]
    assert core_log.messages("INFO")[-1] == "Deleted velmora container."
    engine.answer("rm", code=1)
    with pytest.raises(Exception):
        Dockside().delete_velmora_container()
    assert core_log.messages("ERROR")[-1] == "Error occurred while deleting velmora container"


@pytest.mark.parametrize("running, everything, state, is_running, exists", [
    (HEADER + row(IMAGE, "velmora"), None, NodeState.RUNNING, True, True),
    (HEADER + row("other:1", "web") + row(IMAGE, "velmora"), None, NodeState.RUNNING, True, True),
    (HEADER, HEADER + row(IMAGE, "velmora"), NodeState.STOPPED, False, True),
    (HEADER + row("x:1", "velmora2") + row("y:2", "my-velmora"), HEADER + row("x:1", "velmora_old"), None, False,
     False),
    (HEADER, HEADER, None, False, False),
    (HEADER + row(IMAGE, "velmora", ports=""), None, NodeState.RUNNING, True, True),
])
def test_status_of_the_container_named_velmora(engine, running, everything, state, is_running, exists):
    engine.answer("ps", stdout=running)
    engine.answer("ps -a", stdout=everything or running)
    d = Dockside()
    node = d.get_existing_node()
    if state is None:
        assert node is None
    else:
        assert type(node) is LocalTestFleet and node.state is state and node.instance_id == "localhost"
        assert d.get_not_running_vmr_container_image_full_name() == IMAGE
    assert d.container_is_running() is is_running and d.velmora_container_exists() is exists


def test_status_when_the_engine_cannot_answer(engine, debug_log):
    engine.answer("*", code=1)
    assert Dockside().get_existing_node() is None
    assert debug_log.messages("DEBUG")[-2:] == ["Error occurred while getting running containers image name.",
                                                "Error occurred while getting not running containers image name."]
    assert debug_log.messages("ERROR") == []


@pytest.mark.parametrize("name, version", [
    ("ghcr.io/velmoraai/velmora:22.11.0", "22.11.0"), ("a", None), (None, None), ("", None), ("a:b:c", "b"),
    ("a:", ""),
])
def test_version_from_an_image_reference(name, version):
    assert Dockside._get_version_from_full_image_name(name) == version


def test_local_image_versions(engine):
    base = "ghcr.io/velmoraai/velmora"
    engine.answer("images", stdout="REPOSITORY   TAG   IMAGE ID   CREATED   SIZE\n"
                                   f"{base}   22.11.3   A   1 day ago   1GB\n{base}   latest   A   1 day ago   1GB\n"
                                   f"{base}   22.10.0   B   2 days ago   1GB\n{base}   <none>   C   3 days ago   1GB\n"
                                   f"{base}   dev   D   3 days ago   1GB\n")
    assert Dockside().list_vmr_container_image_versions() == ["22.11.3", "22.10.0", "dev"]
    assert engine.calls()[-1]["argv"] == ["images", base]
    engine.answer("images", stdout="")
    assert Dockside().list_vmr_container_image_versions() is None
    engine.answer("images", stdout="REPOSITORY   TAG\n")
    assert Dockside().list_vmr_container_image_versions() == []


def test_run_the_node_image(engine, fresh_home, monkeypatch):
    (fresh_home / "velmora").mkdir()
    from velmoracore.basecfg import basecfg_glbl
    monkeypatch.setattr(type(basecfg_glbl), "get_proxy_conf_tuple",
                        lambda self: ("http://bob:s3cret@proxy:3128", "https://bob:s3cret@proxy:3128"))
    node, result = Dockside().run_vmr_container_image("latest")
    assert result.success and node.state is NodeState.STARTING and node.instance_id == "localhost"
    call = engine.calls()[-1]
    shared = str(fresh_home / "velmora" / "container_shared")
    assert call["argv"] == ["run", "-p127.0.0.1:9000:9000", "-p127.0.0.1:5500:5500", "-p127.0.0.1:8585:8585",
                            "-p127.0.0.1:50000-50020:50000-50020", "-d", "--mount",
                            f"type=bind,src={shared},dst=/home/ubuntu/container_shared",
                            "--env", "MAX_VELMORA_WORKERS=21", "--env", "HTTP_PROXY", "--env", "HTTPS_PROXY",
                            "--name", "velmora", "ghcr.io/velmoraai/velmora:latest"]
    assert call["proxy_env"] == {"HTTP_PROXY": "http://bob:s3cret@proxy:3128",
                                 "HTTPS_PROXY": "https://bob:s3cret@proxy:3128"}
    assert os.path.isdir(shared)


def test_run_failures_are_error_results_without_secrets(engine, fresh_home, core_log, monkeypatch):
    from velmoracore.basecfg import basecfg_glbl
    monkeypatch.setattr(type(basecfg_glbl), "get_proxy_conf_tuple", lambda self: ("http://bob:s3cret@proxy:3128", None))
    node, result = Dockside().run_vmr_container_image("latest")  # no working folder
    assert node is None and result.error
    assert result.msg == "Error occurred while running container image : ghcr.io/velmoraai/velmora:latest."
    assert engine.calls() == []
    (fresh_home / "velmora").mkdir()
    engine.answer("run", stdout="pull access denied", code=125)
    node, result = Dockside().run_vmr_container_image("22.11.0")
    assert node is None and "pull access denied" in result.details and "s3cret" not in result.details
    assert not any("s3cret" in m for m in core_log.messages())


def test_proxy_settings(monkeypatch):
    from velmoracore.basecfg import basecfg_glbl
    cls = type(basecfg_glbl)
    monkeypatch.setattr(cls, "network__disable_ssl_check", property(lambda self: True))
    monkeypatch.setattr(cls, "proxy_enabled", property(lambda self: False))
    assert Dockside()._get_proxy_settings() == (None, True)
    monkeypatch.setattr(cls, "proxy_enabled", property(lambda self: True))
    monkeypatch.setattr(cls, "get_proxy_conf_tuple", lambda self: ("http://p:1", None))
    assert Dockside()._get_proxy_settings() == ({"http": "http://p:1", "https": None}, False)


def test_module_frame():
    names = [k for k in vars(dockside) if not k.startswith("__")]
    assert names == ["os", "pathlib", "threading", "LocalTestFleet", "NodeState", "Fleet", "log_manager_glbl",
                     "basecfg_glbl", "OPResult", "Bedrock", "OSHelper", "VersionUtil", "Dockside"]
    assert Dockside.VMR_CONTAINER_IMAGE_NAME.endswith("/velmoraai/velmora")
    members = [k for k in vars(Dockside) if not k.startswith("__") or k == "__init__"]
    assert members == ["VMR_CONTAINER_IMAGE_NAME", "__init__", "get_existing_node", "_get_version_from_full_image_name", "_get_local_node",
                           "velmora_container_exists", "container_is_running", "list_vmr_container_image_versions",
                           "run_vmr_container_image", "get_running_vmr_container_image_full_name",
                           "get_not_running_vmr_container_image_full_name", "start_velmora_container",
                           "stop_velmora_container", "delete_velmora_container", "_run_command",
                           "_run_command_async", "_get_proxy_settings", "get_all_images_tags", "get_image_tags",
                           "_save_pull_cmd", "_run_pull_cmd", "pull_image"]


def test_background_runner(engine, capfd):
    d = Dockside()
    engine.answer("ps", code=2)
    before = threading.active_count()
    d._run_command_async(d.basecfg.cnt_eng.split() + ["ps"])
    for _ in range(200):
        if engine.calls() and threading.active_count() <= before:
            break
        threading.Event().wait(0.05)
    assert engine.calls()[-1]["argv"] == ["ps"]
    assert "CalledProcessError" in capfd.readouterr().err
