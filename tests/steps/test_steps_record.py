"""The kinds, the parameter keys and the step record with its dictionary form."""
import collections
import inspect
import json
import pathlib

import pytest

import velmoracore.steps as steps_module
from velmoracore.msgbase import S3ConnConf
from velmoracore.steps import Step, StepParam, StepType

KINDS = ["LOAD", "SAVE", "JOIN", "DELETE_COLUMNS", "RENAME_COLUMN", "CHANGE_COLUMN_TYPE", "RUN_FILTER",
         "RUN_FORMULA", "ONE_HOT", "CATEGORICAL_MAP", "SPLIT_COLUMN", "HANDLE_MISSING", "UPDATE_VALUES", "RUN_CODE",
         "SORT", "GROUP_BY", "NODE_HANDLE_MISSING_INFER", "NODE_PREDICT", "NODE_MODEL_BUILD", "NODE_RUN_SQL"]
KEYS = ["CONN_CONF", "CONN_CONF_FILE", "NODE_ENG_CONF", "COLUMN_NAME", "NEW_COLUMN_NAME", "COLUMN_LIST",
        "FROM_COLUMN_NAME", "TO_COLUMN_NAME", "COLUMN_TYPE", "FILTER_EXPRESSION", "FORMULA_EXPRESSION",
        "FORMULA_RETURN_TYPE", "UDF_DEF_CODE_LIST", "COLUMN_PREFIX", "COLUMN_SUFFIX", "SPLIT_USING",
        "NUMBER_OF_SPLITS", "HANDLE_MISSING_TECHNIQUE", "HANDLE_MISSING_CUSTOM_VALUE", "OLD_VALUE", "NEW_VALUE",
        "CODE_BLOCK", "TABLE_NAME", "CODE_BLOCK_IS_ENCODED", "ASCENDING_LIST", "GROUP_BY_AGG_DICT",
        "LEFT_KEY_COLUMN_NAME", "RIGHT_SHEETMODEL_UUID", "RIGHT_SHEETMODEL_NAME", "RIGHT_KEY_COLUMN_NAME",
        "JOIN_TECHNIQUE", "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN", "NODE_MODEL_CONF_PATH",
        "NODE_MODEL_MLFLOW_TRACKING_URI", "NODE_MODEL_MLFLOW_MODEL_URI", "MODEL_CONF", "MODEL_CONF_FILE"]


def test_module_defines_three_classes_in_order():
    classes = [name for name, value in vars(steps_module).items()
               if isinstance(value, type) and value.__module__ == "velmoracore.steps"]
    assert classes == ["StepType", "StepParam", "Step"]
    for name in ("base64", "os", "Enum", "Optional", "ConnConf", "ConnConfFactory", "ModelConfFactory",
                 "ModelConfig", "VmrDeserializer"):
        assert hasattr(steps_module, name)


@pytest.mark.parametrize("enum, names", [(StepType, KINDS), (StepParam, KEYS)])
def test_members_in_order_as_texts(enum, names):
    assert [m.value for m in enum] == names == [m.name for m in enum]
    assert enum.__mro__[1:3] == (str, steps_module.Enum)
    for member in enum:
        assert member == member.value and hash(member) == hash(member.value)
        assert str(member) == member.value and type(str(member)) is str
        assert f"{member}" == member.value
    assert enum.__doc__ and enum.from_value.__doc__


def test_only_the_last_four_kinds_are_node_only():
    assert [m.value.startswith("NODE_") for m in StepType] == [False] * 16 + [True] * 4


@pytest.mark.parametrize("enum, value, expected", [
    (StepType, "NODE_PREDICT", StepType.NODE_PREDICT),
    (StepType, StepType.SORT, StepType.SORT),
    (StepParam, "TABLE_NAME", StepParam.TABLE_NAME),
])
def test_from_value(enum, value, expected):
    assert enum.from_value(value) is expected


@pytest.mark.parametrize("enum, value, message", [
    (StepType, "load", "load is not a valid step"),
    (StepType, None, "None is not a valid step"),
    (StepParam, "TABLE", "TABLE is not a valid step"),
])
def test_from_value_refuses(enum, value, message):
    with pytest.raises(ValueError) as caught:
        enum.from_value(value)
    assert str(caught.value) == message


@pytest.mark.parametrize("value, expected", [
    ("LOAD", True), (StepType.LOAD, True), ("Load", False), (StepType.SAVE, False), (None, False), (7, False)])
def test_is_load_step(value, expected):
    assert StepType.is_load_step(value) is expected


def test_dictionaries_answer_by_member_and_by_text():
    assert {StepParam.COLUMN_NAME: 1}["COLUMN_NAME"] == 1
    assert {"COLUMN_NAME": 1}[StepParam.COLUMN_NAME] == 1


def test_empty_record():
    step = Step()
    assert vars(step) == {"step_type": None, "step_params": None, "run_on_node": None}
    assert list(vars(step)) == ["step_type", "step_params", "run_on_node"]


def test_extra_arguments_are_ignored():
    step = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["a"]}, True, "extra", anything=1)
    assert list(vars(step)) == ["step_type", "step_params", "run_on_node"]
    assert step.run_on_node is True


def test_record_holds_the_given_dictionary():
    params = {StepParam.COLUMN_LIST: ["a"]}
    step = Step(step_type=StepType.SORT, step_params=params)
    assert step.step_params is params and vars(step)["step_params"] is params


@pytest.mark.parametrize("kind", [StepType.SORT, StepType.NODE_RUN_SQL, "NOPE"])
def test_kind_without_parameters_fails(kind):
    with pytest.raises(AttributeError):
        Step(kind)


PREDICT = {StepParam.NODE_MODEL_CONF_PATH: "m.conf", StepParam.NEW_COLUMN_NAME: "p", StepParam.COLUMN_LIST: ["a"]}


@pytest.mark.parametrize("kind, params, run_on_node, expected", [
    (StepType.NODE_PREDICT, PREDICT, None, True),
    (StepType.NODE_PREDICT, PREDICT, False, True),
    ("NODE_RUN_SQL", {"CODE_BLOCK": "eA==", "TABLE_NAME": "t"}, None, True),
    (StepType.SORT, {StepParam.COLUMN_LIST: ["a"]}, None, None),
    (StepType.SORT, {StepParam.COLUMN_LIST: ["a"]}, True, True),
    (StepType.SORT, {StepParam.COLUMN_LIST: ["a"]}, False, False),
])
def test_will_run_on_node(kind, params, run_on_node, expected):
    step = Step(kind, dict(params), run_on_node)
    assert step.will_run_on_node is expected
    assert vars(step)["run_on_node"] is expected
    with pytest.raises(AttributeError):
        step.will_run_on_node = False


def test_restored_record_shares_the_parameter_dictionary():
    original = Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: ["city"], StepParam.GROUP_BY_AGG_DICT: {"price": "mean"}},
                    run_on_node=False)
    form = vars(original)
    restored = Step.create_from_dict(dict(form, anything_else=1))
    assert restored.step_type is StepType.GROUP_BY
    assert restored.step_params is original.step_params
    assert restored.run_on_node is False
    assert list(vars(restored)) == ["step_type", "step_params", "run_on_node"]
    restored.step_params[StepParam.COLUMN_LIST] = ["town"]
    assert original.step_params[StepParam.COLUMN_LIST] == ["town"]


def test_json_round_trip_keys_as_texts():
    params = {StepParam.COLUMN_LIST: ["a", "b"], StepParam.ASCENDING_LIST: [True, False]}
    text = json.dumps(vars(Step(StepType.SORT, params)))
    assert json.loads(text) == {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a", "b"],
                                                                     "ASCENDING_LIST": [True, False]},
                                "run_on_node": None}
    restored = Step.create_from_dict(json.loads(text))
    assert restored.step_type is StepType.SORT
    assert restored.step_params[StepParam.ASCENDING_LIST] == [True, False]
    assert restored.get_friendly_name() == "Sort a Ascending, b Descending"


def test_round_trip_of_a_connection_in_its_stored_form():
    conf = S3ConnConf("eu-west-1", "AKIAEXAMPLE", "top-secret", "bucket", "data.csv")
    stored = json.loads(json.dumps(vars(Step(StepType.LOAD, {StepParam.CONN_CONF: vars(conf)}))))
    restored = Step.create_from_dict(stored).get_conn_conf()
    assert type(restored) is S3ConnConf and vars(restored) == vars(conf)


@pytest.mark.parametrize("kind, shown", [("NOPE", "NOPE"), (7, "7"), (None, "None")])
def test_restoring_an_unknown_kind_reports_then_fails_naming_it_and_the_kinds(capsys, kind, shown):
    import velmoracore.basecfg  # noqa: F401  (the log manager, which the report goes through, makes the log)
    log = pathlib.Path.home() / ".velmora" / "logs" / "velmora.log"
    before = log.stat().st_size
    with pytest.raises(AttributeError) as caught:
        Step.create_from_dict({"step_type": kind, "step_params": {"COLUMN_LIST": ["a"]}, "run_on_node": None})
    assert str(caught.value) == (f"Unknown step type {shown} (the kinds are: "
                                 + ", ".join(t.value for t in StepType) + ")")
    # the report goes to the log file; the console, where the refusal says it, shows nothing more
    assert capsys.readouterr().err == ""
    if kind is not None:
        with open(log, encoding="utf-8") as f:
            f.seek(before)
            assert "Deserialization failed for property step_type" in f.read()


@pytest.mark.parametrize("form", [{"step_type": "SORT", "run_on_node": None},
                                  {"step_type": "SORT", "step_params": None}, None])
def test_restoring_without_parameters_fails(form):
    with pytest.raises(AttributeError):
        Step.create_from_dict(form)


@pytest.mark.parametrize("form", [collections.OrderedDict(step_type="SORT"), [("step_type", "SORT")], "SORT"])
def test_restoring_refuses_anything_but_a_plain_dictionary(form):
    with pytest.raises(TypeError, match="Argument 'step_dict' has incorrect type"):
        Step.create_from_dict(form)


def test_methods_are_documented_with_signatures():
    members = ["__init__", "create_from_dict", "will_run_on_node", "validate_step", "is_valid_method_name",
               "remove_code_comments", "get_method_name_in_code", "get_conn_conf", "get_model_conf",
               "get_friendly_name", "get_developer_friendly_type", "rename_col_for_spark"]
    assert [name for name in vars(Step) if not name.startswith("__") or name == "__init__"] == members
    assert Step.__doc__
    for name in members:
        member = vars(Step)[name]
        function = member.fget if isinstance(member, property) else getattr(Step, name)
        assert function.__doc__, name
    assert str(inspect.signature(Step.__init__)) == (
        "(self, step_type: Optional[velmoracore.steps.StepType] = None, step_params: Optional[dict] = None, "
        "run_on_node: Optional[bool] = None, *args, **kwargs)")
    assert Step.get_method_name_in_code.__qualname__ == "Step.get_method_name_in_code"
