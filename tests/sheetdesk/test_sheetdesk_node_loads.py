import pandas as pd
import pytest

from velmoracore.bedrock import OPResult
from velmoracore.msgbase import S3ConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ActivityState
from velmoracore.steps import StepParam, StepType


def ok(msg=None, worker_uuid=None):
    result = OPResult(success=True, msg=msg)
    result.worker_uuid = worker_uuid
    return result


def failed(msg):
    return OPResult(error=True, msg=msg)


class Client:
    ping_last_result_sec = -1.0

    def __init__(self, name, alive=True):
        self.name, self.alive = name, alive


class Hub:
    """Stands in for the node operations object: scripted workers and replies, every call recorded."""

    def __init__(self, replies, workers=None):
        self.replies = list(replies)
        self.workers = list(workers or [])
        self.calls = []

    def create_worker(self, node, auto_ping=False, pool=True):
        self.calls.append(("create_worker", pool))
        if not self.workers:
            return None, None, failed("node refused")
        client = self.workers.pop(0)
        return client, 7, ok()

    def get_df(self, request, sockline=None):
        self.calls.append(("get_df", sockline.name, type(request).__name__))
        if not sockline.alive:
            return None, failed("Could not run Load API to receive df. Error: gone")
        return self.replies.pop(0)

    def get_op_result(self, request, sockline=None):
        self.calls.append(("ping", sockline.name))
        return ok() if sockline.alive else failed("no answer")


@pytest.fixture
def manager(fresh_home):
    m = WorksheetManager(node="node-record")
    return m


SOURCE = S3ConnConf(s3_bucket="b", aws_region="r")


def test_node_loads_keep_the_tab_worker(manager):
    df = pd.DataFrame({"a": [1]})
    manager.callhub = hub = Hub([(df, ok(worker_uuid="w-1")), (None, ok())], [Client("first")])
    result = manager.load(SOURCE, node_eng_conf="eng", pool=False)
    assert result.success and manager.sheetmodel.df is df and manager.worker_uuid == "w-1"
    assert manager.sockline.name == "first"
    assert manager.load(SOURCE).success and manager.worker_uuid == "w-1"
    assert manager.sheetmodel.df is df  # a reply without a body leaves the data as it is
    assert hub.calls == [("create_worker", False), ("get_df", "first", "LoadRequest"), ("get_df", "first", "LoadRequest")]
    assert [s.step_type for s in manager.sheetmodel.step_list] == [StepType.LOAD, StepType.LOAD]
    assert manager.sheetmodel.step_list[0].step_params[StepParam.NODE_ENG_CONF] == "eng"


def test_error_reply_replaces_no_data(manager, core_debug_log):
    before = manager.sheetmodel.df
    manager.callhub = Hub([(pd.DataFrame({"bad": [1]}), failed("no such bucket"))], [Client("w")])
    result = manager.load(SOURCE)
    assert result.status == "error" and result.msg == "LoadRequest had an issue. Message: no such bucket"
    assert manager.sheetmodel.df is before and manager.sheetmodel.step_list == []
    assert "LoadRequest had an issue. Message: no such bucket" in core_debug_log.messages("DEBUG")
    entry = manager.sheetmodel.activity_log_list[-1]
    assert entry.activity_state == ActivityState.ERROR and entry.activity_text.endswith(". " + result.msg)


def test_refused_worker_and_dead_worker(manager):
    manager.callhub = hub = Hub([])
    result = manager.load(SOURCE)
    assert result.msg == "Couldn't get new worker from node. Message :  node refused" and manager.sockline is None
    # A worker that died since the last load is noticed by a ping and replaced once.
    dead = Client("old", alive=False)
    df = pd.DataFrame({"a": [2]})
    manager.sockline = dead
    manager.callhub = hub = Hub([(df, ok())], [Client("new")])
    assert manager.load(SOURCE).success and manager.sockline.name == "new" and manager.sheetmodel.df is df
    assert hub.calls == [("get_df", "old", "LoadRequest"), ("ping", "old"), ("create_worker", True),
                         ("get_df", "new", "LoadRequest")]
    # A live worker whose node answers with an error is kept: the error was the node's answer.
    manager.callhub = hub = Hub([(None, failed("refused"))])
    assert manager.load(SOURCE).status == "error" and manager.sockline.name == "new"
    assert hub.calls == [("get_df", "new", "LoadRequest"), ("ping", "new")]


def test_raised_failures_become_results(manager, monkeypatch, core_log):
    class Broken(Hub):
        def create_worker(self, node, auto_ping=False, pool=True):
            raise SystemError("Could not create Node worker")

    manager.callhub = Broken([])
    result = manager.load(SOURCE)
    assert result.msg.startswith("Error while loading from Worker Node.\n\nSystemError occurred: Could not create Node worker")
    assert core_log.messages("ERROR") == []
