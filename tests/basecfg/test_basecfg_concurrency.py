"""Several settings objects, threads and processes writing one core.conf: nobody loses a change."""
import configparser
import signal
import subprocess
import sys
import threading
import time

import pytest

from velmoracore.basecfg import Basecfg


def on_disk(home):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(home / ".velmora" / "core.conf", encoding="utf-8")
    return parser


def test_two_objects_saving_in_turn_keep_each_others_changes(fresh_home, memory_keyring):
    first, second = Basecfg(), Basecfg()
    first.mlflow__db_conn_str = "postgresql://first"
    second.add_cloud_config({"cloud": "AWS", "user_name": "second"})
    first.network__aws_custom_vpc = "vpc-first"
    second.org_config__hash_value = "hash-second"
    for cfg in (first, second, Basecfg()):
        assert cfg.mlflow__db_conn_str == "postgresql://first"
        assert cfg.cloud_config_list == [{"cloud": "AWS", "user_name": "second"}]
        assert cfg.network__aws_custom_vpc == "vpc-first"
        assert cfg.org_config__hash_value == "hash-second"
    disk = on_disk(fresh_home)
    assert disk["mlflow"]["db_conn_str"] == "postgresql://first" and disk["org_config"]["hash_value"] == "hash-second"


def test_changes_another_process_saved_are_merged(fresh_home, python_run):
    cfg = Basecfg()
    cfg.mlflow__db_conn_str = "ours"
    out = python_run("""
        from velmoracore.basecfg import basecfg_glbl as g
        g.network__aws_custom_subnet = "subnet-theirs"
        g.container__engine = "podman"
    """, env={"HOME": str(fresh_home)})
    assert out.returncode == 0, out.stderr
    cfg.org_config__hash_value = "ours-too"
    disk = on_disk(fresh_home)
    assert disk["network"]["aws_custom_subnet"] == "subnet-theirs"
    assert disk["container"]["engine"] == "podman"
    assert disk["mlflow"]["db_conn_str"] == "ours" and disk["org_config"]["hash_value"] == "ours-too"
    assert cfg.cnt_eng == "podman"
    # A key both changed: ours, saved last, stands.
    python_run('from velmoracore.basecfg import basecfg_glbl as g; g.container__engine = "nerdctl"',
               env={"HOME": str(fresh_home)})
    cfg.cnt_eng = "docker"
    assert on_disk(fresh_home)["container"]["engine"] == "docker"


def test_concurrent_saves_from_threads(fresh_home):
    cfgs = [Basecfg() for _ in range(4)]
    errors = []

    def work(n):
        try:
            cfg = cfgs[n % len(cfgs)]
            for i in range(25):
                cfg._save_value("thread_%d" % n, "key_%d" % i, "value %d %%" % i)
                cfg.cloud_latest_node_number
        except Exception as exc:  # collected for the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    disk = on_disk(fresh_home)
    for n in range(8):
        assert dict(disk["thread_%d" % n]) == {"key_%d" % i: "value %d %%" % i for i in range(25)}
    assert not [p.name for p in (fresh_home / ".velmora").iterdir() if ".tmp" in p.name]


def test_concurrent_saves_from_processes(fresh_home):
    import os
    import subprocess
    import sys

    Basecfg()
    code = """
import sys
from velmoracore.basecfg import basecfg_glbl as g
for i in range(20):
    g._save_value("process_" + sys.argv[1], "key_%d" % i, str(i))
"""
    env = dict(os.environ, HOME=str(fresh_home))
    procs = [subprocess.Popen([sys.executable, "-c", code, str(n)], env=env) for n in range(3)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0, 0]
    disk = on_disk(fresh_home)
    for n in range(3):
        assert dict(disk["process_%d" % n]) == {"key_%d" % i: str(i) for i in range(20)}


# --- read-modify-writes of separate processes -------------------------------------------------------

WORKER = r"""
import json, sys
from velmoracore.basecfg import basecfg_glbl as g
print("ready", flush=True)
for line in sys.stdin:
    result = eval(compile(line, "<command>", "eval"))
    print(json.dumps(result), flush=True)
"""


class Worker:
    """Another interpreter holding its own settings object on the same home, run step by step."""

    def __init__(self, home, tmp_path):
        import os
        import subprocess
        import sys

        self.errors = open(tmp_path / ("worker-%d.err" % id(self)), "w+")
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER], env=dict(os.environ, HOME=str(home)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                     bufsize=1)
        self.expect("ready")

    def expect(self, what=None):
        import json

        line = self.proc.stdout.readline()
        if not line:
            self.errors.seek(0)
            raise AssertionError("worker ended: " + self.errors.read())
        return line.strip() if what is not None else json.loads(line)

    def send(self, expression):
        self.proc.stdin.write(expression + "\n")
        self.proc.stdin.flush()

    def __call__(self, expression):
        self.send(expression)
        return self.expect()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
        self.errors.close()


@pytest.fixture
def workers(fresh_home, tmp_path, no_keyring):
    """Start n workers, each after the user copy exists, each having read it."""
    started = []
    Basecfg()

    def start(n):
        started.extend(Worker(fresh_home, tmp_path) for _ in range(n))
        return started[-n:]

    yield start
    for worker in started:
        worker.close()


KEYED = {"cloud": "AWS", "cloud_region": "eu-west-1", "user_name": "first", "access_key": "AKIA-FIRST",
         "secret_key": "first-secret"}
PROFILED = {"cloud": "AWS", "profile": "second-profile", "user_name": "second"}


def test_accounts_added_by_two_processes_are_both_kept_whole(workers):
    first, second = workers(2)
    first("g.add_cloud_config(%r)" % KEYED)
    second("g.add_cloud_config_as_default(%r)" % PROFILED)
    reader, = workers(1)
    assert reader("g.cloud_config_list") == [KEYED, PROFILED]
    assert reader("g.cloud_default_config") == PROFILED


def test_counters_raised_by_two_processes_count_both(workers):
    first, second = workers(2)
    first("g.increment_cloud_latest_node_number()")
    second("g.increment_cloud_latest_node_number()")
    reader, = workers(1)
    assert reader("g.cloud_latest_node_number") == 2


def test_counters_raised_at_once_lose_no_step(workers):
    racing = workers(3)
    for worker in racing:
        worker.send("[g.increment_cloud_latest_node_number() for _ in range(15)]")
    for worker in racing:
        worker.expect()
    reader, = workers(1)
    assert reader("g.cloud_latest_node_number") == 45


@pytest.mark.parametrize("older_copy, change, read, value", [
    # A key missing from an older copy, which the other process has saved meanwhile.
    (lambda text: text.replace("engine = docker\n", ""), "g._save_value('container', 'engine', 'podman')",
     "g.cnt_eng", "podman"),
    # An invalid value that the other process has corrected meanwhile.
    (lambda text: text.replace("upload_chunk_mb = 50", "upload_chunk_mb = 0"),
     "g._save_value('cloud', 'upload_chunk_mb', '20')", "g.cloud__upload_chunk_mb", 20),
])
def test_a_repair_keeps_what_another_process_saved(fresh_home, workers, older_copy, change, read, value):
    user_copy = fresh_home / ".velmora" / "core.conf"
    user_copy.write_text(older_copy(user_copy.read_text()))
    first, second = workers(2)
    second(change)
    assert first(read) == value
    reader, = workers(1)
    assert reader(read) == value


def test_ctrl_c_ends_a_wait_for_the_lock_another_process_holds(fresh_home):
    cfg = Basecfg()
    lock = fresh_home / ".velmora" / "core.conf.lock"
    # Holds the lock until told to let go (a line on its input), or for 20 seconds at most.
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, select, sys\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\ntold = select.select([sys.stdin], [], [], 20)[0]\n"
         "print('told' if told else 'timed out', flush=True)", str(lock)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    main = threading.main_thread()
    waiting = threading.Event()

    def interrupt_when_waiting():
        # The main thread sits in flock (system call 73 on x86-64, 32 on arm64) until the holder ends.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                call = open(f"/proc/self/task/{main.native_id}/syscall").read().split()[0]
            except OSError:
                break
            if call in ("73", "32"):
                waiting.set()
                break
            time.sleep(0.01)
        signal.pthread_kill(main.ident, signal.SIGINT)

    try:
        assert holder.stdout.readline() == "held\n"
        threading.Thread(target=interrupt_when_waiting, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            cfg.mlflow__db_conn_str = "while locked"
        assert waiting.is_set()
        # The wait ended while the other process still held the lock.
        holder.stdin.write("let go\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "told\n"
    finally:
        holder.kill()
        holder.wait()


# A child forked while another thread writes the settings (holding their locks) changes them too.
FORK_WHILE_WRITING = """
import configparser, os, signal, threading
from velmoracore.basecfg import Basecfg
held, go = threading.Event(), threading.Event()
class HeldParser(configparser.ConfigParser):
    # Read while the holder's change is under way, with both of its locks taken.
    def defaults(self):
        if threading.current_thread().name == "holder" and not held.is_set():
            held.set()
            go.wait()
        return super().defaults()
cfg = Basecfg()
parser = HeldParser(interpolation=None)
parser.read_dict(cfg.config)
cfg.config = parser
cfg.cnt_eng = "docker"  # the parser's own entry, made here
def hold():
    cfg.cnt_eng = "podman"
threading.Thread(target=hold, name="holder", daemon=True).start()
held.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(15)  # a change that waits for the parent's holder ends the child
    cfg.cnt_eng = "nerdctl"
    os._exit(0)
go.set()
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_while_the_settings_are_written_can_write_them(fresh_home, python_run):
    done = python_run(FORK_WHILE_WRITING, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "0"


def test_processes_starting_at_once_in_a_new_home_all_start(tmp_path):
    # Each import makes the settings folders of a new home; processes started together race to
    # make them, and every one must start. A few homes, each with a crowd of processes.
    failed = []
    for k in range(3):
        home = tmp_path / f"home{k}"
        home.mkdir()
        env = {**__import__("os").environ, "HOME": str(home)}
        children = [subprocess.Popen([sys.executable, "-c", "import velmoracore.basecfg, velmoracore.diskio"],
                                     env=env, stderr=subprocess.PIPE, text=True) for _ in range(12)]
        for c in children:
            _, err = c.communicate(timeout=120)
            if c.returncode != 0:
                failed.append(err.strip().splitlines()[-1])
        assert (home / ".velmora" / "logs").is_dir()
    assert failed == []
