import inspect
import json

import pytest

from velmoracore.bedrock import OPResult, OPResultErrorCode


@pytest.mark.parametrize(
    "kwargs, status",
    [
        ({}, "unknown"),
        ({"success": True}, "success"),
        ({"success": False}, "error"),
        ({"success": 0}, "error"),
        ({"success": ""}, "error"),
        ({"success": False, "error": False}, "unknown"),
        ({"success": False, "warning": False}, "unknown"),
        ({"warning": True}, "warning"),
        ({"error": True}, "error"),
        ({"still_working": True}, "still_working"),
        ({"unknown": True, "success": True}, "success"),
        ({"status": "warning", "success": True}, "warning"),
        ({"status": "", "success": True}, "success"),
        ({"status": "still_working", "error": True, "warning": True}, "still_working"),
    ],
)
def test_status_rules(kwargs, status):
    r = OPResult(**kwargs)
    assert r.status == status
    assert (r.success, r.warning, r.error, r.still_working) == tuple(
        status == s for s in ("success", "warning", "error", "still_working")
    )


def test_attributes_in_creation_order_and_json_round_trip():
    r = OPResult(success=True, msg="done", details="all rows", error_code=OPResultErrorCode.ACCESS_DENIED,
                 worker_uuid="w-1")
    assert list(vars(r)) == ["worker_uuid", "status", "msg", "details", "error_code"]
    text = r.to_json()
    assert text == ('{"worker_uuid": "w-1", "status": "success", "msg": "done", "details": "all rows", '
                    '"error_code": "ACCESS_DENIED"}')
    back = OPResult.from_json(text)
    assert vars(back) == vars(r)
    assert back.error_code == OPResultErrorCode.ACCESS_DENIED and type(back.error_code) is str
    # Non-ASCII is escaped and a later attribute follows the five.
    r.extra = "é"
    assert r.to_json().endswith('"extra": "\\u00e9"}')


def test_exc_info_absorbs_the_handled_exception():
    try:
        {}["col"]
    except KeyError:
        r = OPResult(exc_info=True, msg="Load failed", details="step 3")
    assert r.status == "error"
    assert r.msg == "Load failed\n\nKeyError occurred: 'col'"
    assert r.details.startswith("step 3\n\nTraceback (most recent call last):")
    assert r.details.endswith("KeyError: 'col'\n")
    try:
        raise ValueError("bad")
    except ValueError:
        bare = OPResult(exc_info=True)
    assert bare.msg == "ValueError occurred: bad" and bare.details.startswith("Traceback")


def test_explicit_status_ignores_exc_info():
    try:
        raise ValueError("x")
    except ValueError:
        r = OPResult(status="error", exc_info=True, msg="kept")
    assert (r.status, r.msg, r.details) == ("error", "kept", None)


def test_exc_info_outside_a_handler_is_an_error_with_given_texts():
    r = OPResult(exc_info=True, msg="m", details="d")
    assert (r.status, r.msg, r.details) == ("error", "m", "d")


@pytest.mark.parametrize(
    "kwargs",
    [{"status": "done"}, {"success": True, "error": True}, {"warning": True, "still_working": True},
     {"success": True, "exc_info": True}],
)
def test_conflicts_are_assertions(kwargs):
    with pytest.raises(AssertionError) as info:
        try:
            raise RuntimeError("handled")
        except RuntimeError:
            OPResult(**kwargs)
    assert info.value.args == ()


def test_without_assertions_the_last_flag_wins(python_run):
    proc = python_run(
        """
        from velmoracore.bedrock import OPResult
        print(OPResult(success=True, warning=True, error=True).status, OPResult(status="done").status)
        """,
        "-O",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["error", "done"]


@pytest.mark.parametrize(
    "start, prop, value, status",
    [
        ("error", "warning", False, "error"),  # clearing a warning never turns an error into a success
        ("warning", "warning", False, "success"),
        ("success", "warning", True, "warning"),
        ("warning", "success", False, "error"),
        ("error", "success", True, "success"),
        ("warning", "error", False, "success"),
        ("success", "error", True, "error"),
    ],
)
def test_setters(start, prop, value, status):
    r = OPResult(status=start, msg="m", details="d", error_code="SSO_ERROR", worker_uuid="w")
    setattr(r, prop, value)
    assert vars(r) == {"worker_uuid": "w", "status": status, "msg": "m", "details": "d", "error_code": "SSO_ERROR"}


def test_still_working_and_msgs_are_read_only():
    r = OPResult(still_working=True)
    with pytest.raises(AttributeError):
        r.still_working = False
    with pytest.raises(AttributeError):
        r.msgs = "x"


@pytest.mark.parametrize(
    "msg, details, msgs",
    [("m", "", "m"), ("m", None, "m"), (None, None, None), (None, "trace", "None\nDetails: trace"),
     ("m", "trace", "m\nDetails: trace")],
)
def test_msgs(msg, details, msgs):
    assert OPResult(error=True, msg=msg, details=details).msgs == msgs


@pytest.mark.parametrize(
    "text, exc, match",
    [
        ("null", TypeError, "argument after \\*\\* must be a mapping, not NoneType"),
        ("[1]", TypeError, "must be a mapping, not list"),
        ('{"state": "error"}', TypeError, "unexpected keyword argument 'state'"),
        ("not json", ValueError, None),
        ('{"status": "done"}', AssertionError, None),
        (5, TypeError, "Argument 'json_str' has incorrect type \\(expected str, got int\\)"),
        (None, TypeError, None),
    ],
)
def test_from_json_rejects(text, exc, match):
    with pytest.raises(exc, match=match):
        OPResult.from_json(text)


def test_from_json_accepts_any_subset_of_parameters():
    r = OPResult.from_json('{"msg": "hi", "success": true}')
    assert (r.status, r.msg) == ("success", "hi")


def test_constructor_argument_errors_and_signature():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 12 positional arguments \(13 given\)$"):
        OPResult(*range(12))
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'state'$"):
        OPResult(state="x")
    with pytest.raises(TypeError, match=r"got multiple values for keyword argument 'unknown'"):
        OPResult(None, unknown=True)
    params = list(inspect.signature(OPResult).parameters)
    assert params == ["unknown", "success", "warning", "error", "still_working", "status", "msg", "details",
                      "exc_info", "error_code", "worker_uuid"]
    assert OPResult.__init__.__qualname__ == "OPResult.__init__"
    assert OPResult.__module__ == OPResult.to_json.__module__ == "velmoracore.bedrock"
    assert OPResult.__bases__ == (object,)


def test_error_code_enumeration():
    assert [m.value for m in OPResultErrorCode] == ["OPT_IN_REQUIRED", "DRY_RUN_OPERATION",
                                                    "UNAUTHORIZED_OPERATION", "ACCESS_DENIED", "SSO_ERROR"]
    assert OPResultErrorCode.ACCESS_DENIED == "ACCESS_DENIED"
    assert json.dumps(OPResultErrorCode.SSO_ERROR) == '"SSO_ERROR"'
    assert f"{OPResultErrorCode.SSO_ERROR}" == "SSO_ERROR"
