"""Step validation: required and optional keys and their number, per kind, with the exact messages."""
import pytest

from velmoracore.steps import Step, StepParam as P, StepType as T


def params(*keys):
    return {key: f"value of {key}" for key in keys}


def check(kind, keys, message):
    if message is None:
        Step(kind, params(*keys)).validate_step()
        return
    with pytest.raises(AssertionError) as caught:
        Step(kind, params(*keys))
    assert str(caught.value) == message


CONN = "Must have step parameter CONN_CONF or CONN_CONF_FILE"


@pytest.mark.parametrize("keys, message", [
    ([P.CONN_CONF], None),
    ([P.CONN_CONF_FILE], None),
    ([P.CONN_CONF, P.NODE_ENG_CONF], None),
    ([P.CONN_CONF_FILE, P.NODE_ENG_CONF], None),
    ([], CONN),
    ([P.NODE_ENG_CONF], CONN),
    ([P.CONN_CONF, P.CONN_CONF_FILE], "Optional second load parameter can only be NODE_ENG_CONF"),
    ([P.CONN_CONF, P.NODE_ENG_CONF, P.COLUMN_NAME], "LOAD step expects 1 or 2 parameters, got 3"),
])
def test_load(keys, message):
    check(T.LOAD, keys, message)


@pytest.mark.parametrize("keys, message", [
    ([P.MODEL_CONF], None),
    ([P.MODEL_CONF_FILE], None),
    ([], "Must have step parameter MODEL_CONF or MODEL_CONF_FILE"),
    ([P.MODEL_CONF, P.MODEL_CONF_FILE], "NODE_MODEL_BUILD step expects 1 parameter(s), got 2"),
])
def test_node_model_build(keys, message):
    check(T.NODE_MODEL_BUILD, keys, message)


@pytest.mark.parametrize("keys, message", [
    ([P.CONN_CONF], None),
    ([P.CONN_CONF_FILE], None),
    ([], CONN),
    ([P.CONN_CONF, P.CONN_CONF_FILE], "SAVE step expects 1 parameter(s), got 2"),
    ([P.CONN_CONF, P.NODE_ENG_CONF], "SAVE step expects 1 parameter(s), got 2"),
])
def test_save(keys, message):
    check(T.SAVE, keys, message)


JOIN_REST = [P.LEFT_KEY_COLUMN_NAME, P.RIGHT_KEY_COLUMN_NAME, P.JOIN_TECHNIQUE, P.JOIN_SUFFIX_FOR_OVERLAP,
             P.JOIN_SUMMARY_COLUMN]
JOIN_OPTIONAL = "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_SHEETMODEL_UUID or RIGHT_SHEETMODEL_NAME"


@pytest.mark.parametrize("keys, message", [
    ([P.CONN_CONF] + JOIN_REST, None),
    ([P.CONN_CONF_FILE] + JOIN_REST + [P.RIGHT_SHEETMODEL_NAME], None),
    ([P.CONN_CONF] + JOIN_REST + [P.RIGHT_SHEETMODEL_NAME, P.COLUMN_NAME], None),
    ([P.CONN_CONF] + JOIN_REST + [P.NODE_ENG_CONF, P.RIGHT_SHEETMODEL_UUID, P.RIGHT_SHEETMODEL_NAME], None),
    ([P.CONN_CONF] + JOIN_REST + [P.COLUMN_NAME], JOIN_OPTIONAL),
    ([P.CONN_CONF, P.CONN_CONF_FILE] + JOIN_REST, JOIN_OPTIONAL),
    (JOIN_REST, CONN),
    ([P.CONN_CONF] + JOIN_REST[1:], "Step parameter LEFT_KEY_COLUMN_NAME is missing"),
    ([P.CONN_CONF, P.LEFT_KEY_COLUMN_NAME], "Step parameter RIGHT_KEY_COLUMN_NAME is missing"),
    ([P.CONN_CONF] + JOIN_REST[:2], "Step parameter JOIN_TECHNIQUE is missing"),
    ([P.CONN_CONF] + JOIN_REST[:3], "Step parameter JOIN_SUFFIX_FOR_OVERLAP is missing"),
    ([P.CONN_CONF] + JOIN_REST[:4], "Step parameter JOIN_SUMMARY_COLUMN is missing"),
    ([P.CONN_CONF] + JOIN_REST + [P.COLUMN_NAME, P.COLUMN_LIST, P.COLUMN_TYPE, P.TABLE_NAME],
     "JOIN step expects 6 to 9 parameters, got 10"),
])
def test_join(keys, message):
    check(T.JOIN, keys, message)


def exact(kind, required, expected_text):
    """The cases of a kind that needs exactly its required keys."""
    cases = [(required, None)]
    for i, key in enumerate(required):
        cases.append((required[:i], f"Step parameter {key.value} is missing"))
    cases.append((required + [P.TABLE_NAME if P.TABLE_NAME not in required else P.COLUMN_NAME],
                  f"{kind.value}{expected_text}{len(required) + 1}"))
    return [(kind, keys, message) for keys, message in cases]


@pytest.mark.parametrize("kind, keys, message",
                         exact(T.DELETE_COLUMNS, [P.COLUMN_LIST], " step expects 1 parameter(s), got ")
                         + exact(T.RENAME_COLUMN, [P.FROM_COLUMN_NAME, P.TO_COLUMN_NAME], " step expects 2 parameters, got ")
                         + exact(T.CHANGE_COLUMN_TYPE, [P.COLUMN_NAME, P.COLUMN_TYPE], " step expects 2 parameters, got ")
                         + exact(T.RUN_FILTER, [P.FILTER_EXPRESSION], " step expects 1 parameter, got ")
                         + exact(T.ONE_HOT, [P.COLUMN_NAME, P.COLUMN_PREFIX], " step expects 2 parameters, got ")
                         + exact(T.CATEGORICAL_MAP, [P.COLUMN_NAME, P.COLUMN_SUFFIX], " step expects 2 parameters, got ")
                         + exact(T.UPDATE_VALUES, [P.COLUMN_NAME, P.OLD_VALUE, P.NEW_VALUE],
                                 " step expects 3 parameters, got ")
                         + exact(T.RUN_CODE, [P.CODE_BLOCK, P.CODE_BLOCK_IS_ENCODED],
                                 " step expects 2 or less parameters, got ")
                         + exact(T.NODE_RUN_SQL, [P.CODE_BLOCK, P.TABLE_NAME], " step expects 2 parameters, got ")
                         + exact(T.GROUP_BY, [P.COLUMN_LIST, P.GROUP_BY_AGG_DICT], " step expects 2 parameters, got "))
def test_kinds_of_exact_keys(kind, keys, message):
    check(kind, keys, message)


def test_rename_column_empty_and_update_values_key_before_count():
    check(T.RENAME_COLUMN, [], "Step parameter FROM_COLUMN_NAME is missing")
    check(T.UPDATE_VALUES, [P.COLUMN_NAME, P.OLD_VALUE], "Step parameter NEW_VALUE is missing")


FORMULA_OPTIONAL = "2nd or 3rd parameters need to be UDF_DEF_CODE_LIST or FORMULA_RETURN_TYPE"


@pytest.mark.parametrize("keys, message", [
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION], None),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.FORMULA_RETURN_TYPE], None),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.UDF_DEF_CODE_LIST], None),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.UDF_DEF_CODE_LIST, P.FORMULA_RETURN_TYPE], None),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.UDF_DEF_CODE_LIST, P.COLUMN_NAME], None),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.COLUMN_NAME], FORMULA_OPTIONAL),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.COLUMN_NAME, P.COLUMN_LIST], FORMULA_OPTIONAL),
    ([P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.UDF_DEF_CODE_LIST, P.FORMULA_RETURN_TYPE, P.COLUMN_NAME],
     "RUN_FORMULA step expects 4 or less parameters, got 5"),
    ([P.FORMULA_EXPRESSION], "Step parameter NEW_COLUMN_NAME is missing"),
    ([P.NEW_COLUMN_NAME], "Step parameter FORMULA_EXPRESSION is missing"),
])
def test_run_formula(keys, message):
    check(T.RUN_FORMULA, keys, message)


@pytest.mark.parametrize("keys, message", [
    ([P.COLUMN_NAME, P.SPLIT_USING], None),
    ([P.COLUMN_NAME, P.SPLIT_USING, P.NUMBER_OF_SPLITS], None),
    ([P.COLUMN_NAME, P.SPLIT_USING, P.COLUMN_LIST], "3rd step parameter can be NUMBER_OF_SPLITS"),
    ([P.COLUMN_NAME, P.SPLIT_USING, P.NUMBER_OF_SPLITS, P.COLUMN_LIST],
     "SPLIT_COLUMN step expects 3 or less parameters, got 4"),
    ([P.SPLIT_USING], "Step parameter COLUMN_NAME is missing"),
    ([P.COLUMN_NAME], "Step parameter SPLIT_USING is missing"),
])
def test_split_column(keys, message):
    check(T.SPLIT_COLUMN, keys, message)


MISSING_OPTIONAL = "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE"


@pytest.mark.parametrize("keys, message", [
    ([P.HANDLE_MISSING_TECHNIQUE], None),
    ([P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST], None),
    ([P.HANDLE_MISSING_TECHNIQUE, P.HANDLE_MISSING_CUSTOM_VALUE], None),
    ([P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST, P.HANDLE_MISSING_CUSTOM_VALUE], None),
    ([P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST, P.TABLE_NAME], None),
    ([P.HANDLE_MISSING_TECHNIQUE, P.TABLE_NAME], MISSING_OPTIONAL),
    ([P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST, P.HANDLE_MISSING_CUSTOM_VALUE, P.TABLE_NAME],
     "HANDLE_MISSING step expects 3 or less parameters, got 4"),
    ([P.COLUMN_LIST], "Step parameter HANDLE_MISSING_TECHNIQUE is missing"),
])
def test_handle_missing(keys, message):
    check(T.HANDLE_MISSING, keys, message)


@pytest.mark.parametrize("keys, message", [
    ([], None),
    ([P.COLUMN_LIST], None),
    ([P.TABLE_NAME], None),
    ([P.COLUMN_LIST, P.TABLE_NAME], None),
    ([P.TABLE_NAME, P.COLUMN_NAME],
     "2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all columns"),
    ([P.COLUMN_LIST, P.TABLE_NAME, P.COLUMN_NAME], "NODE_HANDLE_MISSING_INFER step expects 2 or less parameters, got 3"),
])
def test_node_handle_missing_infer(keys, message):
    check(T.NODE_HANDLE_MISSING_INFER, keys, message)


NO_MODEL = ("Must have step parameter NODE_MODEL_CONF_PATH or both NODE_MODEL_MLFLOW_TRACKING_URI and "
            "NODE_MODEL_MLFLOW_MODEL_URI")


@pytest.mark.parametrize("keys, message", [
    ([P.NODE_MODEL_CONF_PATH, P.NEW_COLUMN_NAME, P.COLUMN_LIST], None),
    ([P.NODE_MODEL_CONF_PATH, P.NEW_COLUMN_NAME, P.COLUMN_LIST, P.TABLE_NAME], None),
    ([P.NODE_MODEL_MLFLOW_TRACKING_URI, P.NODE_MODEL_MLFLOW_MODEL_URI, P.NEW_COLUMN_NAME, P.COLUMN_LIST], None),
    ([P.NODE_MODEL_MLFLOW_TRACKING_URI, P.NEW_COLUMN_NAME, P.COLUMN_LIST], NO_MODEL),
    ([P.NODE_MODEL_MLFLOW_TRACKING_URI, P.NEW_COLUMN_NAME, P.COLUMN_LIST, P.TABLE_NAME, P.COLUMN_NAME], NO_MODEL),
    ([P.NODE_MODEL_CONF_PATH, P.COLUMN_LIST], "Step parameter NEW_COLUMN_NAME is missing"),
    ([P.NODE_MODEL_CONF_PATH, P.NEW_COLUMN_NAME], "Step parameter COLUMN_LIST is missing"),
    ([P.NODE_MODEL_CONF_PATH, P.NODE_MODEL_MLFLOW_TRACKING_URI, P.NODE_MODEL_MLFLOW_MODEL_URI, P.NEW_COLUMN_NAME,
      P.COLUMN_LIST], "NODE_PREDICT step expects 3 or 4 parameters"),
])
def test_node_predict(keys, message):
    check(T.NODE_PREDICT, keys, message)


@pytest.mark.parametrize("keys, message", [
    ([P.COLUMN_LIST], None),
    ([P.COLUMN_LIST, P.ASCENDING_LIST], None),
    ([P.COLUMN_LIST, P.TABLE_NAME], "Second parameter can only be ASCENDING_LIST"),
    ([P.COLUMN_LIST, P.ASCENDING_LIST, P.TABLE_NAME], "SORT step expects 2 or less parameters, got 3"),
    ([P.ASCENDING_LIST], "Step parameter COLUMN_LIST is missing"),
])
def test_sort(keys, message):
    check(T.SORT, keys, message)


def test_kind_given_as_text_and_keys_as_texts():
    with pytest.raises(AssertionError, match="^LOAD step expects 1 or 2 parameters, got 3$"):
        Step("LOAD", {"CONN_CONF": 1, "NODE_ENG_CONF": 2, "X": 3})
    Step("SORT", {"COLUMN_LIST": ["a"], "ASCENDING_LIST": [True]})


# The refusal names the kinds there are.
KINDS = ("(the kinds are: LOAD, SAVE, JOIN, DELETE_COLUMNS, RENAME_COLUMN, CHANGE_COLUMN_TYPE, RUN_FILTER, "
         "RUN_FORMULA, ONE_HOT, CATEGORICAL_MAP, SPLIT_COLUMN, HANDLE_MISSING, UPDATE_VALUES, RUN_CODE, SORT, GROUP_BY, "
         "NODE_HANDLE_MISSING_INFER, NODE_PREDICT, NODE_MODEL_BUILD, NODE_RUN_SQL)")


@pytest.mark.parametrize("kind, message", [
    ("NOPE", "Unknown step type NOPE " + KINDS),
    ("load", "Unknown step type load " + KINDS),
    (42, "Unknown step type 42 " + KINDS),
])
def test_unknown_kind(kind, message):
    with pytest.raises(AttributeError) as caught:
        Step(kind, {P.CONN_CONF: 1})
    assert str(caught.value) == message
    assert KINDS == "(the kinds are: " + ", ".join(t.value for t in T) + ")"


@pytest.mark.parametrize("step_params", [None, ["COLUMN_LIST"]])
def test_parameters_without_keys_fail_first(step_params):
    for kind in (T.SORT, "NOPE"):
        with pytest.raises(AttributeError, match="has no attribute 'keys'"):
            Step(kind, step_params)


def test_validation_leaves_the_step_unchanged():
    step = Step(T.SORT, {P.COLUMN_LIST: ["a"]}, run_on_node=False)
    before = dict(vars(step)), dict(step.step_params)
    assert step.validate_step() is None
    assert (dict(vars(step)), dict(step.step_params)) == before


def test_validation_runs_with_assertions_disabled(python_run):
    done = python_run("""
        import sys
        assert sys.flags.optimize == 1
        from velmoracore.steps import Step, StepType, StepParam
        for kind, params in [(StepType.SAVE, {}), (StepType.SORT, {"COLUMN_LIST": 1, "X": 2})]:
            try:
                Step(kind, params)
            except AssertionError as e:
                print("refused:", e)
        try:
            Step.create_from_dict({"step_type": "LOAD", "step_params": {}, "run_on_node": None})
        except AssertionError as e:
            print("refused:", e)
        try:
            Step("NOPE", {})
        except AttributeError as e:
            print("unknown:", e)
    """, "-O")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "refused: Must have step parameter CONN_CONF or CONN_CONF_FILE",
        "refused: Second parameter can only be ASCENDING_LIST",
        "refused: Must have step parameter CONN_CONF or CONN_CONF_FILE",
        "unknown: Unknown step type NOPE " + KINDS,
    ]
