"""scripts/system-tools: finds the compiler, Python 3.11, Java 17, OpenSSH and ccache, installs
what is missing through apt-get, and says clearly what cannot be had. apt-get, apt-cache and sudo are
stand-ins on a shadow PATH here; the machine's own packages are never touched."""
import os
import pathlib
import re
import shutil
import subprocess
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "system-tools"
REAL_JVMS = pathlib.Path("/usr/lib/jvm")
STAND_INS = ("apt-get", "apt-cache", "sudo", "getent", "dpkg-query")


def write_tool(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return path


def shadow_path(folder, hidden):
    """A PATH of one folder linking every program of the current PATH except `hidden`."""
    folder.mkdir()
    for entry in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(entry):
            continue
        for name in os.listdir(entry):
            target = os.path.join(entry, name)
            link = folder / name
            if name in hidden or link.exists() or link.is_symlink() or not os.access(target, os.X_OK):
                continue
            link.symlink_to(target)
    return folder


def fake_jvm(root, version):
    """A Java runtime folder whose launcher reports `version` the way OpenJDK does."""
    bin_dir = root / f"java-{version}-fake" / "bin"
    bin_dir.mkdir(parents=True)
    write_tool(bin_dir, "java", f'echo \'openjdk version "{version}" 2025-01-01\' >&2\n')
    return bin_dir.parent


@pytest.fixture
def machine(tmp_path):
    """Runs system-tools with a PATH lacking `hidden`, stand-in apt tools that record their calls,
    and `jvm_root` as the folder of installed Java runtimes."""
    calls = tmp_path / "apt-calls"
    dpkg = tmp_path / "dpkg-installed"  # the packages the stand-in dpkg holds as installed

    def run(hidden=(), candidates=("g++", "ccache", "openjdk-17-jre-headless"), jvm_root=None,
            apt=True, install_jvm=None, extra_tools=None, fresh=False, python=None, name_resolves=True, args=()):
        jvm_root = jvm_root or tmp_path / "jvm"
        jvm_root.mkdir(exist_ok=True)
        bin_dir = shadow_path(tmp_path / "bin", set(hidden) | set(STAND_INS))
        if apt:
            install = ":"
            if install_jvm:  # an install that happens: the runtime appears and dpkg holds its package
                install = (f'mkdir -p "{install_jvm}/bin" && cp "{fake_jvm(tmp_path / "jvm-pkg", "17.0.15") / "bin" / "java"}"'
                           f' "{install_jvm}/bin/" && echo openjdk-17-jre-headless >>"{dpkg}"')
            write_tool(bin_dir, "apt-get", f"""\
                echo "apt-get $*" >>"{calls}"
                case "$*" in *install*) {install}; echo "Need to get 42.5 MB of archives." ;; esac
                """)
            policy = "\n".join(f'  {p}) echo "  Candidate: 1.0" ;;' for p in candidates)
            write_tool(bin_dir, "apt-cache", f'case "$2" in\n{policy}\n  *) echo "  Candidate: (none)" ;;\nesac\n')
            write_tool(bin_dir, "sudo", '[ "$1" = -n ] && shift\nexec "$@"\n')
            write_tool(bin_dir, "dpkg-query", f"""\
                for p; do :; done
                grep -qx "$p" "{dpkg}" 2>/dev/null && printf 'install ok installed' && exit 0
                exit 1
                """)
        java_home = os.environ.get("JAVA_HOME")
        if "java" not in hidden and not (bin_dir / "java").exists() and java_home:
            (bin_dir / "java").symlink_to(pathlib.Path(java_home) / "bin" / "java")  # set-up found it off PATH
        write_tool(bin_dir, "getent", "exit 0\n" if name_resolves else "exit 2\n")
        for name, body in (extra_tools or {}).items():
            write_tool(bin_dir, name, body)
        env = {k: v for k, v in os.environ.items() if k not in ("JAVA_HOME", "PYTHON", "CXX")}
        env.update(PATH=str(bin_dir), VMR_JVM_ROOT=str(jvm_root), TMPDIR=str(tmp_path))
        if python:
            env["PYTHON"] = str(python)
        script = SCRIPT
        if fresh:  # a checkout without .venv
            script = tmp_path / "checkout" / "scripts" / SCRIPT.name
            script.parent.mkdir(parents=True)
            script.write_bytes(SCRIPT.read_bytes())
        done = subprocess.run(["bash", str(script), *args], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=120)
        done.apt_calls = calls.read_text().splitlines() if calls.exists() else []
        done.values = dict(line.split("=", 1) for line in done.stdout.splitlines() if re.match(r"[A-Z_]+=", line))
        return done

    return run


def test_everything_present_needs_no_apt(machine):
    done = machine()
    assert done.returncode == 0, done.stderr
    assert done.apt_calls == [] and done.stderr == "" and done.values == {}


@pytest.mark.skipif(not any(REAL_JVMS.glob("*/bin/java")), reason="no Java runtime installed under /usr/lib/jvm")
def test_java_off_path_is_found_among_installed_runtimes(machine):
    done = machine(hidden={"java"}, jvm_root=REAL_JVMS)
    assert done.returncode == 0, done.stderr
    assert done.apt_calls == []
    java_home = pathlib.Path(done.values["JAVA_HOME"])
    assert (java_home / "bin" / "java").exists()


def test_missing_java_is_installed_with_apt(machine, tmp_path):
    jvm_root = tmp_path / "jvm"
    done = machine(hidden={"java"}, jvm_root=jvm_root, install_jvm=jvm_root / "java-17-openjdk-amd64")
    assert done.returncode == 0, done.stderr
    assert done.apt_calls[0].startswith("apt-get update")
    assert done.apt_calls[1].startswith("apt-get install") and done.apt_calls[1].endswith("openjdk-17-jre-headless")
    assert "installing openjdk-17-jre-headless with apt-get" in done.stderr
    assert "installed openjdk-17-jre-headless (42.5 MB downloaded)" in done.stderr
    assert done.values == {"JAVA_HOME": str(jvm_root / "java-17-openjdk-amd64")}


@pytest.mark.parametrize("case, options, reason", [
    ("apt lacks the package", {"candidates": ()}, "apt has no package openjdk-17-jre-headless here"),
    ("no apt", {"apt": False}, "apt-get is not available on this machine"),
    ("apt installs nothing usable", {}, None),
])
def test_java_that_cannot_be_had_is_named(machine, case, options, reason):
    done = machine(hidden={"java"}, **options)
    assert done.returncode == 1
    assert "setup: missing: a Java 17 runtime (pandas on Spark runs on it)" in done.stderr
    assert "openjdk-17-jre-headless" in done.stderr
    if reason:
        assert f"cannot install them: {reason}" in done.stderr
    assert "installed openjdk" not in done.stderr  # nothing was installed, so nothing is reported so


def test_java_older_than_17_counts_as_missing(machine, tmp_path):
    old = 'echo \'openjdk version "11.0.2" 2019-01-15\' >&2\n'
    done = machine(hidden={"java"}, candidates=(), extra_tools={"java": old})
    assert done.returncode == 1
    assert "missing: a Java 17 runtime" in done.stderr


def test_missing_compiler_is_installed_with_apt(machine):
    done = machine(hidden={"g++", "c++"})
    # The stand-in apt installs no compiler, so it stays missing and is named.
    assert done.apt_calls[1].startswith("apt-get install") and " g++" in done.apt_calls[1]
    assert done.returncode == 1
    assert "setup: missing: a C++ compiler (g++)" in done.stderr


def test_ccache_is_optional(machine):
    done = machine(hidden={"ccache"}, candidates=())
    assert done.returncode == 0, done.stderr
    assert "missing: ccache" in done.stderr and "building without ccache" in done.stderr


def test_missing_openssh_is_asked_of_apt(machine, monkeypatch):
    monkeypatch.setenv("VMR_SSHD", "/nonexistent/sshd")
    done = machine(hidden={"ssh", "sshd"}, candidates=("openssh-client", "openssh-server"))
    assert done.apt_calls[1].endswith("--no-upgrade openssh-client openssh-server")
    assert done.returncode == 1  # the stand-in apt installs nothing
    assert "setup: missing: the OpenSSH server (/usr/sbin/sshd, for the tunnel tests)" in done.stderr


def test_fresh_checkout_names_the_interpreter_for_venv(machine):
    done = machine(fresh=True)
    assert done.returncode == 0, done.stderr
    assert done.apt_calls == []
    assert done.stderr == "setup: system tools: C++ compiler, Python 3.11, Java 17, OpenSSH and ccache are present\n"
    version = subprocess.run([done.values["PYTHON"], "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout
    assert version.strip() == "(3, 11)"


@pytest.mark.parametrize("case, said", [
    ("absent", "does not exist"),
    ("another version", "is Python 3.12.1, not Python 3.11"),
    ("does not run", "is an interpreter that does not run, not Python 3.11"),
    ("exits 0 saying nothing", "is not a Python interpreter (it printed no Python version)"),
    ("says 3.11 but runs no Python", "says it is Python 3.11.9 but is not a Python interpreter: it did not run a "
                                     "Python program given to it"),
    ("not executable", "is not executable"),
    ("a folder", "is a folder, not an interpreter"),
])
def test_python_named_by_PYTHON_that_cannot_serve_is_named(machine, tmp_path, case, said):
    # The interpreter PYTHON names is the one to use: apt's python3.11 would not be taken instead.
    python = {"absent": tmp_path / "no" / "python3.12",
              "another version": write_tool(tmp_path, "python3.12", 'case "$1" in -c) echo Python 3.12.1 ;; *) echo not-3.11 ;; esac\n'),
              "does not run": write_tool(tmp_path, "python3.11", "exit 1\n"),
              "exits 0 saying nothing": write_tool(tmp_path, "true", "exit 0\n"),
              "says 3.11 but runs no Python": write_tool(tmp_path, "python3", "echo Python 3.11.9\n"),
              "not executable": tmp_path / "passwd",
              "a folder": tmp_path}[case]
    if case == "not executable":
        python.write_text("root:x:0:0:root:/root:/bin/bash\n")
    done = machine(fresh=True, python=python, candidates=("python3.11", "python3.11-venv", "python3.11-dev"))
    assert done.returncode == 1
    assert done.apt_calls == []
    assert f"setup: missing: Python 3.11: PYTHON={python} {said}" in done.stderr
    assert "installed" not in done.stderr
    # Only PYTHON is wrong: the hint names it, not every system package.
    assert done.stderr.splitlines()[-1] == "setup: set PYTHON as said above, then run again"


def test_hint_names_the_packages_of_what_is_missing_only(machine):
    done = machine(hidden={"java"}, candidates=())
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == ("setup: install the missing tools (Debian and Ubuntu packages:"
                                            " openjdk-17-jre-headless) or point JAVA_HOME at them, then run again")


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_system_tools_help_prints_its_usage_and_checks_nothing(machine, option):
    done = machine(hidden={"java", "g++", "c++"}, args=(option,))
    assert done.returncode == 0 and done.stderr == "" and done.apt_calls == []
    assert done.stdout.startswith("usage: scripts/system-tools") and "VMR_JVM_ROOT" in done.stdout


def test_system_tools_refuses_an_unknown_argument(machine):
    done = machine(args=("--frobnicate",))
    assert done.returncode == 2 and done.apt_calls == []
    assert done.stderr.startswith("usage: scripts/system-tools")


def test_installed_java_17_is_preferred_to_a_newer_one(machine, tmp_path):
    jvm_root = tmp_path / "jvm"
    jvm_root.mkdir()
    fake_jvm(jvm_root, "25.0.1")
    seventeen = fake_jvm(jvm_root, "17.0.9")
    fake_jvm(jvm_root, "11.0.2")
    done = machine(hidden={"java"}, jvm_root=jvm_root)
    assert done.returncode == 0, done.stderr
    assert done.values == {"JAVA_HOME": str(seventeen)} and done.apt_calls == []


def test_machine_name_that_does_not_resolve_is_told(machine):
    done = machine(name_resolves=False)
    assert done.returncode == 0
    host = os.uname().nodename
    assert done.stderr == (f'setup: warning: this machine\'s name "{host}" does not resolve, so pandas on Spark cannot'
                           f' start; add a line "127.0.1.1 {host}" to /etc/hosts\n')


def test_setup_help_prints_its_usage_and_does_nothing(tmp_path):
    # A copy of the scripts alone: a set-up that ran would look for tools and create .venv there.
    (tmp_path / "scripts").mkdir()
    for name in ("setup", "system-tools"):
        (tmp_path / "scripts" / name).write_bytes((ROOT / "scripts" / name).read_bytes())
    done = subprocess.run(["bash", str(tmp_path / "scripts" / "setup"), "--help"], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: scripts/setup")
    for setting in ("PYTHON=", "CXX=", "JAVA_HOME=", "VMR_JVM_ROOT=", "VMR_SSHD=", "CMAKE_BUILD_PARALLEL_LEVEL="):
        assert f"\n  {setting}" in done.stdout, setting
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scripts"]


@pytest.mark.parametrize("args", [("--help",), ("-h",), ("tests/wrangle", "-k", "join", "--help")])
def test_run_tests_answers_help_before_any_set_up(tmp_path, args):
    # A fresh checkout: no .venv, and a set-up that would say so if it ran.
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "run-tests").write_bytes((ROOT / "scripts" / "run-tests").read_bytes())
    write_tool(tmp_path / "scripts", "setup", "echo set-up ran >&2\nexit 3\n")
    done = subprocess.run(["bash", str(tmp_path / "scripts" / "run-tests"), *args], capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: bash scripts/run-tests [PYTEST_ARGUMENT...]")
    assert "-n 0 runs the tests one after the other" in done.stdout


def test_setup_stops_by_name_when_the_interpreter_makes_no_venv(tmp_path):
    # A program that answers the check as Python 3.11 would, yet creates nothing.
    (tmp_path / "scripts").mkdir()
    for name in ("setup", "system-tools"):
        shutil.copy(ROOT / "scripts" / name, tmp_path / "scripts" / name)
    fake = write_tool(tmp_path, "fake-python", 'case "$1" in -) echo "python-check: " ;; -c) echo 3.11.0 ;; esac\n')
    env = {**os.environ, "PYTHON": str(fake)}
    done = subprocess.run(["bash", str(tmp_path / "scripts" / "setup")], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 1
    assert f"setup: python: {fake} did not create .venv/bin/python" in done.stderr
    assert "No such file" not in done.stderr


@pytest.mark.parametrize("log, said", [
    ("", "configuring"),
    ("  [9/218] Building CXX object a.o\n", "9 of 218 build steps done"),
    ("  [217/218] Linking x.so\n  [218/218] Linking y.so\nInstalling\n",
     "all 218 build steps done; now: installing the built package"),
    ("[ 40%] Building\n", "40% of the build steps done"),
    ("[100%] Built target x\n", "all build steps done; now: installing the built package"),
])
def test_build_progress_says_what_the_build_is_doing(tmp_path, log, said):
    # The reader of the build log, taken from the set-up script and run on a log of each stage.
    (tmp_path / "build.log").write_text(log)
    script = (ROOT / "scripts" / "setup").read_text()
    reader = re.search(r"^build_activity\(\) \{.*?^\}$", script, re.S | re.M).group(0)
    done = subprocess.run(["bash", "-c", f'{reader}\nbuild_activity "$1"', "bash", str(tmp_path / "build.log")],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0 and done.stdout == said
