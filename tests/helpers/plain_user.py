"""Running work as an unprivileged user of the machine, for tests that run as root."""
import os
import shutil
import tempfile

OTHER_USER = 65534  # nobody


def as_plain_user(*command):
    """`command` run as the plain user (its group, no others), by util-linux's setpriv."""
    ids = str(OTHER_USER)
    return ["setpriv", "--reuid", ids, "--regid", ids, "--clear-groups", *command]


def as_user(uid, action):
    """Runs `action` in a forked child under `uid` (its group too); fails when the child fails."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            action()
            os._exit(0)
        except BaseException:
            os._exit(1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def plain_user_folder():
    """A new folder below /tmp owned by the plain user (the caller removes it)."""
    folder = tempfile.mkdtemp(prefix="vmr-user-")
    os.chown(folder, OTHER_USER, OTHER_USER)
    return folder


HAS_SETPRIV = shutil.which("setpriv") is not None
