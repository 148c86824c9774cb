"""Tunnels connected from several threads at once, then the interpreter ends."""
import os
import textwrap
from pathlib import Path

from tunnel_support import write_script


def test_tunnels_connected_from_four_threads_then_exit(tmp_path, python_run):
    # Each ssh runs until the exit hook ends it, so the tunnels' threads wait inside the package then.
    write_script(tmp_path / "ssh", "#!/bin/sh\nexec sleep 600\n")
    code = """
        import sys, threading
        sys.setswitchinterval(1e-6)
        from velmoracore.portbridge import Portbridge

        def work(n):
            for i in range(25):
                Portbridge("mlflow", "i-1", "h", "/k/key.pem", 5000, 20000 + 100 * n + i, keep_alive=False).connect()

        workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        """
    for _ in range(6):
        done = python_run(code, env={"PATH": f"{tmp_path}{os.pathsep}{os.environ['PATH']}"})
        assert done.returncode == 0, done.stderr[-2000:]


def test_memory_error_in_a_disconnect_is_not_swallowed():
    import pytest

    from velmoracore.portbridge import Portbridge

    class Exhausted:
        def set(self):
            raise MemoryError

    t = Portbridge("mlflow", "i-1", "h", "/k/key.pem", 5000, 5500, keep_alive=False)
    t._wake = Exhausted()
    with pytest.raises(MemoryError):
        t.disconnect()


def test_a_forked_child_leaves_the_parents_tunnels_running(tmp_path, python_run):
    write_script(tmp_path / "ssh", f"#!/bin/sh\necho $$ >> {tmp_path / 'ssh.pids'}\nexec sleep 600\n")
    code = f"""
        import os, sys, time
        from velmoracore.portbridge import Portbridge
        Portbridge("mlflow", "i-1", "h", "/k/key.pem", 5000, 20700, keep_alive=False).connect()
        pids = {str(tmp_path / 'ssh.pids')!r}
        while not os.path.exists(pids) or not open(pids).read().strip():
            time.sleep(0.02)
        ssh = int(open(pids).read().split()[0])
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # runs the exit hooks the parent registered
        os.waitpid(pid, 0)
        time.sleep(0.5)
        print("running" if pid_gone(ssh) is False else "ended")
        """
    done = python_run("from child_programs import pid_gone\n" + textwrap.dedent(code),
                      env={"PATH": f"{tmp_path}{os.pathsep}{os.environ['PATH']}",
                           "PYTHONPATH": str(Path(__file__).parents[1] / "helpers")})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "running"
