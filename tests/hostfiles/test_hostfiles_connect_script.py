import os
import subprocess
import sys
import textwrap

import pytest

import velmoracore.hostfiles as hostfiles
from velmoracore.hostfiles import InstanceFilesManager


class Settings:
    """The few settings the connect script reads, as the configuration object gives them."""

    def __init__(self, proxy=None, engine="docker"):
        self.proxy = proxy
        self.cnt_eng = engine
        self.asked = 0

    @property
    def proxy_enabled(self):
        return self.proxy is not None

    def get_proxy_conf_for_ssh(self):
        self.asked += 1
        return self.proxy or None

    def get_instances_dir(self):
        return self.instances


@pytest.fixture
def manager(fresh_home):
    m = InstanceFilesManager()
    real = m.basecfg
    m.basecfg = Settings()
    m.basecfg.instances = real.get_instances_dir()
    return m


def script(manager, *args, **kwargs):
    path = manager.save_ssh_connection_file(*args, **kwargs)
    with open(path, newline="") as f:
        return path, f.read()


PROXY = "-o \"ProxyCommand=nc -X connect -x 'proxy.local:3128' -P 'bob' %h %p\""


@pytest.mark.parametrize("strict, proxy, tail", [
    (True, None, "ssh  -i \"{key}\" ubuntu@1.2.3.4 "),
    (False, None, "ssh -oStrictHostKeyChecking=accept-new -i \"{key}\" ubuntu@1.2.3.4 "),
    (True, PROXY, "ssh  -i \"{key}\" ubuntu@1.2.3.4 -o 'ProxyCommand=nc -X connect -x '\"'\"'proxy.local:3128'\"'\"' "
                  "-P '\"'\"'bob'\"'\"' %h %p'"),
    (True, "", "ssh  -i \"{key}\" ubuntu@1.2.3.4 "),  # a proxy whose option cannot be made
])
def test_cloud_node_script(manager, strict, proxy, tail):
    manager.basecfg.proxy = proxy
    path, text = script(manager, "n1", "1.2.3.4", strict_host_checking=strict)
    key = manager._get_key_pair_pem_instance_full_path("n1")
    assert path.endswith("ssh_connect.command") and text == "#!/bin/bash\n" + tail.format(key=key)
    assert subprocess.run(["bash", "-n", path]).returncode == 0


def test_local_container_script_and_rewrite(manager):
    manager.basecfg.proxy = PROXY
    path, text = script(manager, "local", "ignored", is_local_container=True)
    assert text == "#!/bin/bash\ndocker exec -it velmora /bin/bash" and manager.basecfg.asked == 1
    manager.basecfg.cnt_eng = "sudo podman"
    path, text = script(manager, "local", "ignored", is_local_container=True)
    assert text == "#!/bin/bash\nsudo podman exec -it velmora /bin/bash"
    assert os.listdir(os.path.dirname(path)) == ["ssh_connect.command"]


def test_windows_script(manager, monkeypatch):
    monkeypatch.setattr(hostfiles.OSHelper, "is_windows", staticmethod(lambda: True))
    path, text = script(manager, "w", "node.example", strict_host_checking=True)
    key = manager._get_key_pair_pem_instance_full_path("w")
    assert path.endswith("ssh_connect.cmd") and text == f"ssh  -i \"{key}\" ubuntu@node.example "
    manager.basecfg.proxy = PROXY
    _, text = script(manager, "w", "node.example", strict_host_checking=True)
    assert text.endswith(" -o \"ProxyCommand=nc -X connect -x 'proxy.local:3128' -P 'bob' %%h %%p\"")


def cmd_argv(line):
    """The arguments a program gets from `line` run in a Windows batch file: cmd's own reading first
    (quotes toggle, its operators count only outside them, "%%" is "%"), then the C runtime's
    argument parsing (backslashes before a quote escape it)."""
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif not quoted and c in "&|<>^()\r\n":
            raise AssertionError(f"cmd operator {c!r} outside quotes at {i}: {line!r}")
    assert "%" not in line.replace("%%", ""), f"a lone % would expand: {line!r}"
    line = line.replace("%%", "%")
    args, word, in_word, quoted, i = [], "", False, False, 0
    while i < len(line):
        c = line[i]
        if c == "\\":
            n = len(line[i:]) - len(line[i:].lstrip("\\"))
            if i + n < len(line) and line[i + n] == '"':
                word += "\\" * (n // 2)
                if n % 2:
                    word += '"'
                    i += n + 1
                    in_word = True
                    continue
                i += n
                continue
            word += "\\" * n
            i += n
            in_word = True
            continue
        if c == '"':
            quoted, in_word = not quoted, True
        elif c in " \t" and not quoted:
            if in_word:
                args.append(word)
            word, in_word = "", False
        else:
            word, in_word = word + c, True
        i += 1
    if in_word:
        args.append(word)
    return args


@pytest.fixture
def windows(manager, monkeypatch):
    monkeypatch.setattr(hostfiles.OSHelper, "is_windows", staticmethod(lambda: True))
    return manager


@pytest.mark.parametrize("dns", ["node.example", "a b", "x&y", "a|b<c>d^e(f)", "100%", "50%d%", "a b\\",
                                 "C:\\ x\\\\"])
def test_windows_script_gives_ssh_each_value_whole(windows, tmp_path, monkeypatch, dns):
    monkeypatch.setattr(windows.basecfg, "instances", str(tmp_path / "odd & dir %x% (1)"))
    windows.basecfg.proxy = "-o \"ProxyCommand=nc -X connect -x 'p&q:1' %h %p\""
    _, text = script(windows, "n", dns, strict_host_checking=True)
    key = windows._get_key_pair_pem_instance_full_path("n")
    assert cmd_argv(text) == ["ssh", "-i", key, "ubuntu@" + dns, "-o", "ProxyCommand=nc -X connect -x 'p&q:1' %h %p"]


@pytest.mark.parametrize("dns", ['x" & echo hi & "', 'a"b', "a\nb", "a\rb", "a\x00b"])
def test_windows_script_refuses_what_cmd_cannot_quote(windows, dns):
    path = windows.save_ssh_connection_file("n", "node.example", strict_host_checking=True)
    with pytest.raises(ValueError, match="node address"):
        windows.save_ssh_connection_file("n", dns, strict_host_checking=True)
    assert open(path).read() == f'ssh  -i "{windows._get_key_pair_pem_instance_full_path("n")}" ubuntu@node.example '
    windows.basecfg.proxy = '-o "ProxyCommand=nc -x \'a\\"b\' %h %p"'
    with pytest.raises(ValueError, match="proxy option"):
        windows.save_ssh_connection_file("n", "node.example")


def test_address_paths_make_only_the_folder(manager):
    win = manager._get_ssh_address_full_path_on_windows("a")
    posix = manager._get_ssh_address_full_path_on_non_windows("a")
    assert win.endswith(os.path.join("a", "ssh_address.cmd")) and posix.endswith(os.path.join("a", "ssh_address.sh"))
    assert os.listdir(manager.get_instance_dir("a")) == []


HOSTILE = ["host; touch PWNED", "$(touch PWNED)", "`touch PWNED`", "a b' \"c", "x&&touch PWNED"]


@pytest.mark.parametrize("dns", HOSTILE)
def test_hostile_values_reach_ssh_whole_and_run_nothing(manager, tmp_path, monkeypatch, dns):
    """The script is run for real with a fake ssh first on PATH that prints its arguments."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_ssh = bin_dir / "ssh"
    fake_ssh.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import json, sys
        print(json.dumps(sys.argv[1:]))
    """))
    fake_ssh.chmod(0o755)
    manager.basecfg.proxy = "-o \"ProxyCommand=nc -X connect -x 'p$(touch PWNED):1' %h %p\""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setattr(manager.basecfg, "instances", str(tmp_path / "odd $dir 'q"))
    path = manager.save_ssh_connection_file("n", dns, strict_host_checking=False)
    done = subprocess.run(["bash", path], cwd=work, capture_output=True, text=True,
                          env={**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"})
    assert done.returncode == 0, done.stderr
    import json
    argv = json.loads(done.stdout)
    key = manager._get_key_pair_pem_instance_full_path("n")
    assert argv == ["-oStrictHostKeyChecking=accept-new", "-i", key, "ubuntu@" + dns, "-o",
                    "ProxyCommand=nc -X connect -x 'p$(touch PWNED):1' %h %p"]
    assert not (work / "PWNED").exists()
