"""A stand-in worker node with worker processes, and a cloud manager whose node list follows a script.

``WorkerNode`` extends the sockline stand-in node: one TLS port serves every worker, told apart by
the path "/w<id>" the client connects to. Worker 0 (the main service) creates workers, kills
listed ones, and answers the node-wide requests (logs, restart, replication); each created worker
answers pings and its own kill until it is killed. ``silent`` workers exist but never answer a
ping (a worker that does not come up).

``ScriptedCloudManager`` stands in for the cloud manager: each node-list refresh applies the next
entry of ``states`` (a state per listed node, ``None`` takes the node off the list), every call is
recorded in ``calls``, and the pool of ready clients is a plain list.
"""

from __future__ import annotations

import base64
import threading
import uuid
from typing import Any, Callable, Dict, List, Optional

from node_standin import Reply, StandinNode, response_json
from tunnel_support import wait_for  # noqa: F401  (bounded polling, for the tests here)

from velmoracore.bedrock import OPResult


def worker_of(msg) -> int:
    return int(msg.path.lstrip("/w") or 0)


class WorkerNode(StandinNode):
    def __init__(self, **kwargs: Any):
        super().__init__(**kwargs)
        self.live = {0}
        self.silent: set = set()
        self.next_id = 1
        self.create_reply: Optional[Callable] = None  # replaces the normal CreateWorker answer
        self.service_log = "service log\n"
        self.audit_log = "audit log\n"
        self._lock = threading.Lock()
        self.operations.update({
            "CreateWorker": self._create_worker,
            "Ping": self._ping,
            "KillWorker": self._kill_worker,
            "KillWorkers": self._kill_workers,
            "ViewLogs": lambda node, msg: [Reply(response_json(
                "ViewLogs", velmora_log=base64.b64encode(self.service_log.encode()).decode(),
                velmora_audit_log=base64.b64encode(self.audit_log.encode()).decode()))],
            "CloneLogs": lambda node, msg: [Reply()],
            "RestartNodeSvc": lambda node, msg: [Reply()],
            "ReplicateNode": lambda node, msg: [Reply()],
        })

    def _create_worker(self, node, msg) -> list:
        if self.create_reply is not None:
            return self.create_reply(node, msg)
        with self._lock:
            new_id = self.next_id
            self.next_id += 1
            self.live.add(new_id)
        return [Reply(response_json("CreateWorker", worker_id=new_id))]

    def _ping(self, node, msg) -> list:
        worker = worker_of(msg)
        if worker in self.live and worker not in self.silent:
            return [Reply(msg="pong from the node")]
        return [Reply(status="error", msg=f"worker {worker} does not answer")]

    def _kill_worker(self, node, msg) -> list:
        worker = worker_of(msg)
        with self._lock:
            if worker not in self.live or worker == 0:
                return [Reply(status="error", msg=f"worker {worker} is not running", details="no such worker")]
            self.live.discard(worker)
        return [Reply()]

    def _kill_workers(self, node, msg) -> list:
        with self._lock:
            for worker in msg.request.get("worker_id_list") or []:
                if worker != 0:
                    self.live.discard(worker)
        return [Reply()]

    def stop(self) -> None:
        """Stops serving; a second call (a test stopped it, then the fixture) does nothing."""
        if not getattr(self, "_stopped", False):
            self._stopped = True
            super().stop()

    # ---- what it was asked ------------------------------------------------------------------------
    def asked(self, meta_name: str) -> List[Any]:
        """The requests of one kind, in arrival order."""
        return [r for r in self.requests() if r.meta_name == meta_name]


class ScriptedCloudManager:
    def __init__(self, node_list: Optional[list] = None):
        self.node_list: list = list(node_list or [])
        self._known: list = list(self.node_list)
        self.states: List[Dict[str, Any]] = []  # per refresh: instance id -> state (None: not listed)
        self.calls: List[tuple] = []
        self.sockline_pool: list = []
        self.sockline_pool_lock = threading.Lock()
        self.templates: list = []
        self.launch_result: tuple = (None, OPResult(error=True, msg="not scripted"))
        self.probe_result = OPResult(success=True)
        self.refresh_error: Optional[BaseException] = None
        self.transition_results: Dict[str, Any] = {}  # start_node / stop_node -> what it gives back

    # ---- node list ----------------------------------------------------------------------------------
    def refresh_node_list(self, region, auth=None, username=None) -> None:
        self.calls.append(("refresh_node_list", region, auth, username))
        if self.refresh_error is not None:
            raise self.refresh_error
        if self.states:
            step = self.states.pop(0)
            listed = []
            for node in self._known:
                state = step.get(node.instance_id, node.state)
                if state is None:
                    continue
                node.state = state
                listed.append(node)
            self.node_list = listed

    def find_node_by_instance_id(self, instance_id):
        self.calls.append(("find_node_by_instance_id", instance_id))
        return next((n for n in self.node_list if n.instance_id == instance_id), None)

    def add_node(self, node) -> None:
        self._known.append(node)
        self.node_list.append(node)

    # ---- pool ---------------------------------------------------------------------------------------
    def get_from_sockline_pool(self, node_uuid):
        with self.sockline_pool_lock:
            self.calls.append(("get_from_sockline_pool", node_uuid))
            mine = [c for c in self.sockline_pool if c.node.uuid == node_uuid]
            if not mine:
                return None
            self.sockline_pool.remove(mine[-1])
            return mine[-1]

    def add_to_sockline_pool(self, sockline) -> None:
        with self.sockline_pool_lock:
            self.sockline_pool.append(sockline)

    # ---- lifecycle ----------------------------------------------------------------------------------
    def list_current_instance_templates(self, region, auth, is_public=True):
        self.calls.append(("list_current_instance_templates", region, auth, is_public))
        return list(self.templates)

    def launch_node(self, **kwargs):
        self.calls.append(("launch_node", kwargs))
        node, result = self.launch_result
        if node is not None and result.success and node not in self._known:
            self.add_node(node)
        return node, result

    def try_launching_node(self, **kwargs):
        self.calls.append(("try_launching_node", kwargs))
        return self.probe_result

    def start_node(self, **kwargs):
        self.calls.append(("start_node", kwargs))
        return self.transition_results.get("start_node")

    def stop_node(self, **kwargs):
        self.calls.append(("stop_node", kwargs))
        return self.transition_results.get("stop_node")

    def terminate_node(self, **kwargs):
        self.calls.append(("terminate_node", kwargs))

    def names(self) -> List[str]:
        return [c[0] for c in self.calls]


def node_record(port: int, material: Optional[dict] = None, folder=None, instance_id: str = "i-0001",
                dns_address: str = "localhost"):
    """A running node record at `port`; with `material`, its TLS files are saved through hostfiles."""
    from node_fixtures import tls_fleet

    from velmoracore.skyspec import LocalTestFleet, NodeState

    record = LocalTestFleet()
    record.uuid = str(uuid.uuid4())
    record.instance_id = instance_id
    record.name = f"node-{instance_id}"
    record.port = port
    record.dns_address = dns_address
    record.state = NodeState.RUNNING
    if material is not None:
        tls_fleet(port, material, folder, fleet=record)
    return record


class DataWorkerNode(WorkerNode):
    """A worker node whose workers hold a data tab each: a load reads a CSV file (the node's disk is
    this machine's), run-steps applies the steps with the local engine (``reset_steps`` first goes
    back to the loaded data), the state request answers ``busy`` from ``busy_answers`` (then free)
    with the tab's steps, the data request and the export write the tab's frame as CSV. A step the
    engine refuses is answered with an error result carrying the engine's message."""

    def __init__(self, **kwargs: Any):
        super().__init__(**kwargs)
        self.tabs: Dict[int, dict] = {}
        self.busy_answers: List[bool] = []
        self.operations.update({
            "Load": self._load,
            "RunSteps": self._run_steps,
            "GetSheetmodelState": self._state,
            "GetDF": self._get_df,
            "ExportData": self._export,
        })

    def _tab(self, msg) -> dict:
        return self.tabs.setdefault(worker_of(msg), {"df": None, "loaded": None, "steps": [], "load_steps": []})

    def _load(self, node, msg) -> list:
        import pandas as pd

        conn = msg.request["conn_conf"]
        tab = self._tab(msg)
        try:
            df = pd.read_csv(conn["file_path"])
        except Exception as error:  # the node reports what went wrong
            return [Reply(status="error", msg="Could not load", details=str(error))]
        load = {"step_type": "LOAD", "step_params": {"CONN_CONF": conn}, "run_on_node": None}
        tab.update(df=df, loaded=df.copy(), steps=[load], load_steps=[load])
        return [Reply(df.to_csv(index=False))]

    def _run_steps(self, node, msg) -> list:
        from velmoracore.steps import Step
        from velmoracore.wrangle import WrangleC

        tab = self._tab(msg)
        if msg.request.get("reset_steps"):
            tab["df"], tab["steps"] = tab["loaded"].copy(), list(tab["load_steps"])
        engine = WrangleC()
        for step_dict in msg.request["step_dict_list"]:
            try:
                tab["df"] = engine.run_step(tab["df"], Step.create_from_dict(step_dict))
            except Exception as error:
                return [Reply(status="error", msg=f"Step failed: {error}", details="")]
            tab["steps"].append(step_dict)
        return [Reply()]

    def _state(self, node, msg) -> list:
        busy = self.busy_answers.pop(0) if self.busy_answers else False
        return [Reply(response_json("GetSheetmodelState", busy=busy, step_dict_list=self._tab(msg)["steps"]))]

    def _get_df(self, node, msg) -> list:
        return [Reply(self._tab(msg)["df"].to_csv(index=False))]

    def _export(self, node, msg) -> list:
        path = msg.request["conn_conf"]["file_path"]
        try:
            self._tab(msg)["df"].to_csv(path, index=False)
        except OSError as error:
            return [Reply(status="error", msg="Could not export", details=str(error))]
        return [Reply()]
