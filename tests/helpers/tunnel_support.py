"""Helpers of the tunnel tests: bounded polling, ports, processes and a real OpenSSH server on
loopback started with a temporary host key and authorised key."""
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

from child_programs import pid_gone  # noqa: F401  (the tunnel tests take it from here)


SSHD = "/usr/sbin/sshd"
SSH = shutil.which("ssh")


def wait_for(condition, timeout=20.0, interval=0.02):
    """Polls `condition` until it gives a true value (returned) or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def gone(proc):
    return proc is None or proc.poll() is not None


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)


class SshServer:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.host_key = folder / "host_key"
        self.client_key = folder / "client_key"
        keygen(self.host_key)
        keygen(self.client_key)
        (folder / "authorized_keys").write_text(Path(str(self.client_key) + ".pub").read_text())
        self.config = folder / "sshd_config"
        self.config.write_text("\n".join([
            "ListenAddress 127.0.0.1",
            f"Port {self.port}",
            f"HostKey {self.host_key}",
            f"AuthorizedKeysFile {folder / 'authorized_keys'}",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "StrictModes no",
            "PermitRootLogin prohibit-password",
            "AllowTcpForwarding local",
            f"PidFile {folder / 'sshd.pid'}",
            "",
        ]))
        self.proc = None

    def start(self):
        os.makedirs("/run/sshd", exist_ok=True)  # privilege separation needs it
        self.log = open(self.folder / "sshd.log", "ab")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(self.config)], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_for(lambda: listening(self.port) or self.proc.poll() is not None)
        assert self.proc.poll() is None, (self.folder / "sshd.log").read_text()

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.log.close()

    def new_host_key(self):
        """Restarts the server with another host key."""
        self.stop()
        self.host_key.unlink()
        Path(str(self.host_key) + ".pub").unlink()
        keygen(self.host_key)
        self.start()


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def keep_alive_threads():
    import threading

    return [t for t in threading.enumerate() if t.name.endswith("(_keep_alive_async)")]
