"""Every writer of the package (the three exports, the worksheet save, the SAVE step) against what
another user may have put in its way: a link planted in a shared folder."""
import os
import shutil
import tempfile

import numpy as np
import pandas as pd
import pytest

from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

OTHER_USER = 65534  # an unprivileged user of the machine (nobody)


def outcome(result):
    """The writers that answer with an OPResult: an error one raises, with its text and details."""
    if not result.success:
        raise OSError(result.msg + "\n" + str(result.details))


def save_step(frame, path):
    WrangleC().run_step(frame, Step(StepType.SAVE, {StepParam.CONN_CONF: DiskioConnConf(file_path=path)}))


WRITERS = {
    "csv export": lambda m, p: outcome(m.export_to_csv(p)),
    "json export": lambda m, p: outcome(m.export_to_json(p)),
    "excel export": lambda m, p: outcome(m.export_to_xl(p)),
    "worksheet save": lambda m, p: outcome(m.save_sheetmodel(DiskioConnConf(file_path=p))),
    "save step": lambda m, p: save_step(m.sheetmodel.df, p),
    "save step on dask": lambda m, p: save_step(__import__("dask.dataframe").dataframe.from_pandas(
        m.sheetmodel.df, npartitions=2), p),
}


@pytest.fixture
def manager(fresh_home):
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=pd.DataFrame({"n": [1, 2, 3], "x": [0.5, np.nan, 1.5]})))
    return m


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


@pytest.fixture
def shared_folder():
    """A folder of root's that every user may write into, sticky, as /tmp is: reachable by all."""
    folder = tempfile.mkdtemp(prefix="vmr-shared-")
    os.chmod(folder, 0o1777)
    yield folder
    shutil.rmtree(folder)


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "secret"
    path.write_text("root only")
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("writer", WRITERS)
def test_no_writer_follows_a_link_another_user_planted_in_a_shared_folder(manager, shared_folder, secret, writer):
    target = os.path.join(shared_folder, "out.data")
    as_user(OTHER_USER, lambda: os.symlink(secret, target))
    with pytest.raises(OSError, match=f"Permission denied: '{target}'"):
        WRITERS[writer](manager, target)
    assert secret.read_text() == "root only"
    assert os.listdir(shared_folder) == ["out.data"] and os.path.islink(target)


@pytest.mark.parametrize("planted_by, folder_owner, folder_mode, planted", [
    (0, 0, 0o1777, "out.csv"),  # the writer's own link
    (OTHER_USER, OTHER_USER, 0o1777, "out.csv"),  # the folder's owner's link
    (OTHER_USER, 0, 0o777, "out.csv"),  # a folder that is not sticky
    (OTHER_USER, 0, 0o1777, "folder"),  # a planted link to a folder on the way is refused as well
])
def test_links_the_kernel_follows_are_followed(manager, shared_folder, secret, planted_by, folder_owner, folder_mode,
                                               planted):
    os.chown(shared_folder, folder_owner, -1)
    os.chmod(shared_folder, folder_mode)
    link = os.path.join(shared_folder, planted)
    leads_to = secret if planted == "out.csv" else secret.parent
    as_user(planted_by, lambda: os.symlink(leads_to, link)) if planted_by else os.symlink(leads_to, link)
    target = os.path.join(shared_folder, "out.csv") if planted == "out.csv" else os.path.join(link, "secret")
    refused = planted_by not in (0, folder_owner) and folder_mode & 0o1002 == 0o1002
    result = manager.export_to_csv(target)
    if refused:
        assert not result.success and f"Permission denied: '{target}'" in str(result.details)
        assert secret.read_text() == "root only"
    else:
        assert result.success and pd.read_csv(secret)["n"].tolist() == [1, 2, 3]
        assert oct(secret.stat().st_mode & 0o777) == oct(0o600)
