"""The function objects every module is built with: names, signatures, binding, argument errors."""
import inspect

import pytest

from velmoracore.bedrock import Err, OPResult, ResourceAddress, VMRConnNames, VMREng, VmrDeserializer


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Err.get_err_traceback(1), "get_err_traceback() takes no arguments (1 given)"),
        (lambda: Err.get_err_traceback(x=1), "get_err_traceback() takes no keyword arguments"),
        (lambda: VMREng.full_class_name(), "full_class_name() takes exactly one argument (0 given)"),
        (lambda: VMREng.full_class_name(1, 2), "full_class_name() takes exactly one argument (2 given)"),
        (lambda: VMREng.full_class_name(o=1), "full_class_name() takes no keyword arguments"),
        (lambda: VMRConnNames.get_name(), "get_name() takes exactly one argument (0 given)"),
        (lambda: OPResult().to_json(1), "to_json() takes no arguments (1 given)"),
        (lambda: Err.print_err(), "print_err() takes at least 1 positional argument (0 given)"),
        (lambda: Err.print_err(1, 2, 3), "print_err() takes at most 2 positional arguments (3 given)"),
        (lambda: Err.print_err(1, x=2), "print_err() got an unexpected keyword argument 'x'"),
        (lambda: Err.print_err(1, m=2), "print_err() got multiple values for keyword argument 'm'"),
        (lambda: ResourceAddress("AWS"), "__init__() takes exactly 4 positional arguments (2 given)"),
        (lambda: ResourceAddress("AWS", "b", bucket="c", key="k"),
         "__init__() got multiple values for keyword argument 'bucket'"),
        (lambda: VmrDeserializer.report_error(), "report_error() takes at least 1 positional argument (0 given)"),
        (lambda: VmrDeserializer.report_error(msg=2.5),
         "Argument 'msg' has incorrect type (expected str, got float)"),
        (lambda: VmrDeserializer.report_error(VMREng.PANDAS),  # a subclass of str is no plain text
         "Argument 'msg' has incorrect type (expected str, got VMREng)"),
    ],
)
def test_argument_errors_use_the_host_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_names_and_modules():
    f = VmrDeserializer.deserialize
    assert (f.__name__, f.__qualname__, f.__module__) == ("deserialize", "VmrDeserializer.deserialize",
                                                          "velmoracore.bedrock")
    assert repr(f).startswith("<function VmrDeserializer.deserialize at 0x")
    assert f.__defaults__ == (None, False, None, False) and f.__kwdefaults__ is None
    assert f.__annotations__ == {"serialized_dict": inspect.signature(f).parameters["serialized_dict"].annotation,
                                 "property_name": str}
    f.note = "free attribute"
    assert f.__dict__ == {"note": "free attribute"}


def test_signatures():
    assert str(inspect.signature(VmrDeserializer.deserialize)) == (
        "(new_instance, serialized_dict: Optional[dict], property_name: str, child_class=None, is_list=False, "
        "enum_class=None, is_date=False, *args, **kwargs)")
    assert str(inspect.signature(VMREng.full_class_name)) == "(o, /) -> str"
    assert str(inspect.signature(VMREng.from_value)) == "(value, /)"
    assert str(inspect.signature(OPResult.to_json)) == "(self, /) -> str"
    assert str(inspect.signature(OPResult().to_json)) == "() -> str"
    assert list(inspect.signature(ResourceAddress).parameters) == ["cloud", "bucket", "key"]


def test_binding_kinds():
    ns = vars(VmrDeserializer)
    assert isinstance(ns["deserialize"], staticmethod)
    assert isinstance(vars(VMREng)["from_value"], classmethod)
    assert isinstance(vars(OPResult)["success"], property)
    r = OPResult()
    assert r.to_json.__self__ is r and r.to_json.__func__ is OPResult.to_json
    assert VMREng.from_value.__self__ is VMREng
    # Subclasses see their own class in class methods.
    assert VMRConnNames.get_name.__self__ is VMRConnNames
