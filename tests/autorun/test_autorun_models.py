"""Model search, prediction, building and registration through the stand-in data node."""

import base64
import json
import types
from datetime import datetime, timedelta

import pytest

from node_standin import Reply, response_json

from velmoracore.bedrock import OPResult
from velmoracore.msgdefs import CreateModelResponse, ModelConfig, ModelSearchResults
from velmoracore.steps import StepType

FAIL = Reply(status="error", msg="node busy", details="try later")
CONF = {"model_name": "churn", "target": "sales"}


class ModelService:
    """The model side of the stand-in node. Each CreateModel request takes the next entry of
    `builds`: FAIL, or the changes the node makes to the model configuration it was sent
    ("Completed" alone for a state). Registrations answer `register`, searches `search`; a
    prediction step adds the row sums of its columns as the new column."""

    def __init__(self, node):
        self.node = node
        self.builds = []
        self.register = [Reply()]
        self.search = [Reply(response_json("SearchModels", model_search_results={"models": [{"name": "churn"}]}))]
        self._run_steps = node.operations["RunSteps"]
        node.operations.update({"CreateModel": self._create, "RegisterModel": lambda n, m: self.register,
                                "SearchModels": lambda n, m: self.search, "RunSteps": self._steps})

    def _create(self, node, msg):
        answer = self.builds.pop(0)
        if isinstance(answer, Reply):
            return [answer]
        if isinstance(answer, str):
            answer = {"state": answer}
        config = {**msg.request["model_config"], **answer}
        return [Reply(response_json("CreateModel", model_config=config))]

    def _steps(self, node, msg):
        steps = msg.request["step_dict_list"]
        if [s["step_type"] for s in steps] != ["NODE_PREDICT"]:
            return self._run_steps(node, msg)
        params = steps[0]["step_params"]
        tab = node._tab(msg)
        columns = params["COLUMN_LIST"]
        tab["df"][params["NEW_COLUMN_NAME"]] = tab["df"][[columns] if isinstance(columns, str) else columns].sum(axis=1)
        tab["steps"].append(steps[0])
        return [Reply()]

    def asked(self, name):
        return [r.request for r in self.node.asked(name)]


class Clock:
    """The facade's sleep and clock: each pause moves the clock on by `step` seconds (the pause
    asked for when None)."""

    def __init__(self):
        self.now = datetime(2026, 3, 1, 9, 0)
        self.slept = []
        self.step = None

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += timedelta(seconds=seconds if self.step is None else self.step)


@pytest.fixture
def clock(monkeypatch):
    import velmoracore.autorun as autorun

    c = Clock()
    monkeypatch.setattr(autorun, "sleep", c.sleep)
    monkeypatch.setattr(autorun, "datetime", types.SimpleNamespace(now=lambda: c.now))
    return c


@pytest.fixture
def settings(fresh_home, monkeypatch):
    """The facade's configuration, one of the test's own home (nothing configured yet)."""
    import velmoracore.autorun as autorun
    from velmoracore.basecfg import Basecfg

    cfg = Basecfg()
    monkeypatch.setattr(autorun, "basecfg_glbl", cfg)
    return cfg


@pytest.fixture
def models(data_node):
    return ModelService(data_node)


@pytest.fixture
def loaded(node_pipeline, models, frame, tmp_path):
    source = tmp_path / "sales.csv"
    frame.to_csv(source, index=False)
    node_pipeline.load(conn_conf_json=json.dumps({"conn_type": "NODE_FILE", "file_path": str(source)}))
    return node_pipeline


def build(dp, *answers, models, **kwargs):
    models.builds = list(answers)
    kwargs.setdefault("model_conf_json", json.dumps(CONF))
    return dp.build_model(**kwargs)


# ---- search ---------------------------------------------------------------------------------------

def test_find_model_sends_the_filter_encoded_and_returns_the_results(loaded, models, settings, fresh_home):
    found = loaded.find_model("name = 'Zürich'")
    assert isinstance(found, ModelSearchResults) and found.models == [{"name": "churn"}]
    settings.mlflow__db_conn_str = "postgresql://mlflow:pw@db/mlflow"
    assert "db_conn_str" in (fresh_home / ".velmora" / "core.conf").read_text()
    loaded.find_model(model_text="")
    sent = models.asked("SearchModels")
    assert [{k: r[k] for k in ("mlflow_tracking_uri", "filter_string_b64", "max_results")} for r in sent] == [
        {"mlflow_tracking_uri": None, "filter_string_b64": base64.b64encode("name = 'Zürich'".encode()).decode(),
         "max_results": 100},
        {"mlflow_tracking_uri": "postgresql://mlflow:pw@db/mlflow", "filter_string_b64": "", "max_results": 100}]
    assert sent[0]["filter_string_b64"].isascii()


def test_find_model_failure_is_an_error_and_no_results_are_none(loaded, models):
    models.search = [FAIL]
    with pytest.raises(SystemError) as caught:
        loaded.find_model("x")
    assert str(caught.value) == "Could not search models.\nnode busy\nDetails: try later"
    models.search = [Reply(response_json("SearchModels"))]
    assert loaded.find_model("x") is None


@pytest.mark.parametrize("call, text", [
    (lambda dp: dp.find_model(3), "Argument 'model_text' has incorrect type (expected str, got int)"),
    (lambda dp: dp.find_model(), "find_model() takes exactly 2 positional arguments (1 given)"),
    (lambda dp: dp.find_model(None), None),  # passes the type test, then cannot be encoded
    (lambda dp: dp.predict("m", 5, ["a"]), "Argument 'new_column_name' has incorrect type (expected str, got int)"),
    (lambda dp: dp.predict(1, 5, ["a"]), "Argument 'mlflow_model_uri' has incorrect type (expected str, got int)"),
    (lambda dp: dp.predict("m", "p"), "predict() takes exactly 4 positional arguments (3 given)"),
])
def test_argument_errors_send_nothing(loaded, data_node, call, text):
    before = len(data_node.requests())
    with pytest.raises(TypeError) as caught:
        call(loaded)
    assert text is None or str(caught.value) == text
    assert len(data_node.requests()) == before


# ---- prediction -----------------------------------------------------------------------------------

def test_predict_runs_a_recorded_step_on_the_node(loaded, models, settings):
    loaded.predict("models:/churn/1", "pred", ["sales"])
    settings.mlflow__db_conn_str = "sqlite:///mlflow.db"
    loaded.predict(mlflow_model_uri="models:/churn/2", new_column_name="again", column_names="sales")
    sent = [r["step_dict_list"][0]["step_params"] for r in models.asked("RunSteps")]
    assert [list(p.items()) for p in sent] == [
        [("NODE_MODEL_MLFLOW_TRACKING_URI", None), ("NODE_MODEL_MLFLOW_MODEL_URI", "models:/churn/1"),
         ("NEW_COLUMN_NAME", "pred"), ("COLUMN_LIST", ["sales"])],
        [("NODE_MODEL_MLFLOW_TRACKING_URI", "sqlite:///mlflow.db"), ("NODE_MODEL_MLFLOW_MODEL_URI", "models:/churn/2"),
         ("NEW_COLUMN_NAME", "again"), ("COLUMN_LIST", "sales")]]
    recorded = loaded.sheetdesk.sheetmodel.step_list
    assert [s.step_type for s in recorded] == [StepType.LOAD, StepType.NODE_PREDICT, StepType.NODE_PREDICT]
    assert loaded.get_df_copy()["pred"].tolist() == [3, 1, 2, 5]


def test_predict_in_local_mode_is_refused_by_the_engine(frame):
    from velmoracore.autorun import DataPipelineInternal

    dp = DataPipelineInternal(frame)
    with pytest.raises(SystemError, match=r"^Error occurred while running step: Predicting using AI/ML model "):
        dp.predict("models:/churn/1", "pred", ["sales"])
    assert dp.sheetdesk.sheetmodel.step_list == [] and "pred" not in dp.get_df_copy()


# ---- building -------------------------------------------------------------------------------------

@pytest.mark.parametrize("answers, polls", [
    ([{"state": "Completed", "model_dir": "/m/1"}], 0),
    ([{"state": "Training", "model_dir": "/m/1"}, "Training", "Completed"], 2),
    ([{"state": "Training", "model_dir": "/m/1"}, FAIL, FAIL, FAIL, "Training", FAIL, FAIL, FAIL, "Completed"], 8),
])
def test_build_waits_until_completed(loaded, models, clock, answers, polls):
    config = build(loaded, *answers, models=models)
    assert isinstance(config, ModelConfig) and config.state == "Completed" and config.model_dir == "/m/1"
    assert loaded.create_model_response.model_config is config
    sent = models.asked("CreateModel")
    assert sent[0]["status_check"] is False and sent[0]["model_config"]["model_name"] == "churn"
    # every poll asks for the build the start reply named, in the same request
    assert [r["status_check"] for r in sent[1:]] == [True] * polls
    assert all(r["model_config"] == {**sent[0]["model_config"], "state": "Training", "model_dir": "/m/1"}
               for r in sent[1:])
    assert clock.slept == [20] * polls


def test_fourth_failed_poll_in_a_row_stops_the_build(loaded, models, clock):
    with pytest.raises(SystemError) as caught:
        build(loaded, "Training", FAIL, FAIL, FAIL, Reply(status="error", msg="gone"), models=models)
    assert str(caught.value) == "Could not build model.\ngone"
    assert len(models.asked("CreateModel")) == 5 and clock.slept == [20] * 4
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build was not successful$"):
        loaded.register_model()


def test_failed_start_is_an_error(loaded, models, clock):
    with pytest.raises(SystemError) as caught:
        build(loaded, FAIL, models=models)
    assert str(caught.value) == "Could not build model.\nnode busy\nDetails: try later"
    assert not loaded.create_model_response.op_result.success and clock.slept == []


@pytest.mark.parametrize("kwargs, step, polls, minutes", [
    ({"timeout_min": 0}, None, 3, 1),
    ({"timeout_min": 2}, None, 9, 3),
    ({}, 301 * 60, 1, 301),
])
def test_build_times_out_naming_the_elapsed_minutes(loaded, models, clock, kwargs, step, polls, minutes):
    clock.step = step
    with pytest.raises(TimeoutError) as caught:
        build(loaded, *["Training"] * (polls + 1), models=models, **kwargs)
    assert str(caught.value) == (
        f"AI Model building did not finish in {minutes} minutes. Please do one or more of the following:\n"
        "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
        "- Check model log files on Worker Node under ~/models/model_name/date/logs/*.log\n"
        "- Check model configuration and limit algorithms for complex problems to speed up training\n"
        "- Check training data to make sure it contains relevant and sufficient data\n")
    assert len(models.asked("CreateModel")) == polls + 1
    # the unfinished model is not registered
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build did not complete$"):
        loaded.register_model()
    assert models.asked("RegisterModel") == []


@pytest.mark.parametrize("result, out, err", [
    ({"errors": "bad column", "excel_errors": "too wide", "score": 0, "excel_score": 0.75},
     "Model score:  0\nExcel model score:  0.75\n",
     "Error occurred while building full-fledged model:\nbad column\n"
     "Error occurred while building Excel model:\ntoo wide\n"),
    ({"errors": "", "excel_errors": None, "score": None, "excel_score": None}, "", ""),
])
def test_build_reports_errors_and_scores(loaded, models, clock, capsys, result, out, err):
    capsys.readouterr()
    config = build(loaded, {"state": "Completed", **result}, models=models)
    assert config.errors == result["errors"]
    got = capsys.readouterr()
    assert got.out == "Starting to build AI model\nAI model build completed\n" + out
    assert got.err == err


def test_build_configuration_from_json_or_file(loaded, models, clock, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "churn.model").write_text(json.dumps({"model_name": "from file"}))
    build(loaded, "Completed", models=models, model_conf_file="missing.model")  # the JSON wins, no lookup
    build(loaded, "Completed", models=models, model_conf_file="churn.model", model_conf_json="")
    build(loaded, "Completed", models=models, model_conf_file="churn.model", model_conf_json=None)
    assert [r["model_config"]["model_name"] for r in models.asked("CreateModel")] == ["churn", "from file", "from file"]
    with pytest.raises(FileNotFoundError, match=r"^load\(conn_conf_file=missing.model could not be located"):
        build(loaded, models=models, model_conf_file="missing.model", model_conf_json="")


@pytest.mark.parametrize("kwargs", [{}, {"model_conf_file": "", "model_conf_json": ""}])
def test_build_needs_a_configuration(loaded, models, capsys, kwargs):
    capsys.readouterr()
    with pytest.raises(AttributeError) as caught:
        loaded.build_model(**kwargs)
    assert str(caught.value) == ("if model_conf_json parameter is not provided, model_conf_file parameter must be "
                                 "provided")
    assert capsys.readouterr().out == "Starting to build AI model\n"
    assert models.asked("CreateModel") == []


def test_model_requests_need_a_node_and_loaded_data(node_pipeline, capsys):
    from velmoracore.autorun import DataPipelineInternal

    unbound = DataPipelineInternal()
    with pytest.raises(ConnectionError, match="^No Worker Node connected. Use connect_to_existing_node"):
        unbound.build_model(model_conf_json=json.dumps(CONF))
    assert unbound.create_model_response is None
    with pytest.raises(AttributeError):
        unbound.find_model("x")
    for call in (lambda: node_pipeline.build_model(model_conf_json=json.dumps(CONF)),
                 lambda: node_pipeline.find_model("x")):
        with pytest.raises(AssertionError, match="If no sockline is provided Worker Node and worker_id"):
            call()


# ---- registration ---------------------------------------------------------------------------------

@pytest.mark.parametrize("success, errors, state, text", [
    (False, "bad", "Training", "The latest AI model build was not successful"),
    (True, "bad", "Training", "The latest AI model build had errors"),
    (True, "", "Training", "The latest AI model build did not complete"),
])
def test_register_refusals_in_order(node_pipeline, data_node, success, errors, state, text):
    with pytest.raises(SystemError, match="^Cannot register model. There is no previously built AI model$"):
        node_pipeline.register_model()
    node_pipeline.create_model_response = CreateModelResponse(
        op_result=OPResult(success=success, error=not success),
        model_config=ModelConfig(model_dir="/m/1", state=state, errors=errors))
    with pytest.raises(SystemError) as caught:
        node_pipeline.register_model()
    assert str(caught.value) == "Cannot register model. " + text
    assert data_node.requests() == []


def test_register_after_a_build_twice(loaded, models, clock, capsys):
    build(loaded, {"state": "Completed", "model_dir": "/m/7", "excel_errors": "too wide"}, models=models)
    capsys.readouterr()
    loaded.register_model()
    models.register = [Reply(status="error", msg="no database", details="refused")]
    loaded.register_model()
    assert [r["model_dir"] for r in models.asked("RegisterModel")] == ["/m/7", "/m/7"]
    got = capsys.readouterr()
    notice = "Registering last built AI model\n(Using mlflow database which was configured during model build)\n"
    assert got.out == notice + "AI model registered successfully\n" + notice
    assert got.err == "Could not register AI model.\nno database\nDetails: refused\n"
