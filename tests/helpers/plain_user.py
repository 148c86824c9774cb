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


class PlantedName:
    """A folder sticky and writable by all below /tmp (as /tmp is), where the plain user plants, at
    the name a.csv, a link to a file of theirs or a copy of it (`planted`: "link" or "file")."""

    def __init__(self, planted):
        self.folder = tempfile.mkdtemp(prefix="vmr-shared-")
        os.chmod(self.folder, 0o1777)
        self.planted = planted
        self.theirs, self.local = os.path.join(self.folder, "theirs"), os.path.join(self.folder, "a.csv")

    def plant(self):
        """Plants the name, as the plain user."""
        as_user(OTHER_USER, self._plant)

    def _plant(self):
        with open(self.theirs, "w") as f:
            f.write("theirs")
        os.chmod(self.theirs, 0o666)
        os.symlink(self.theirs, self.local) if self.planted == "link" else shutil.copy(self.theirs, self.local)

    def assert_untouched(self):
        """Their entries as they made them, and nothing else in the folder."""
        assert sorted(os.listdir(self.folder)) == ["a.csv", "theirs"] and open(self.theirs).read() == "theirs"
        assert os.lstat(self.local).st_uid == os.stat(self.theirs).st_uid == OTHER_USER
        assert os.path.islink(self.local) if self.planted == "link" else open(self.local).read() == "theirs"

    def remove(self):
        shutil.rmtree(self.folder)


HAS_SETPRIV = shutil.which("setpriv") is not None
