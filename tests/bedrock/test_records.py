import inspect

import pytest

from velmoracore.bedrock import AWSResourceAddress, Bedrock, CurrentNodeDeployUtil, ResourceAddress, \
    SdkInteraction, VMRFunction


def test_resource_address():
    a = ResourceAddress("AWS", "data", "raw/2024/sales.csv")
    assert vars(a) == {"cloud": "AWS", "bucket": "data", "key": "raw/2024/sales.csv", "prefix": "raw/2024/"}
    assert str(a) == "ResourceAddress - cloud: AWS bucket: data key = raw/2024/sales.csv"
    b = AWSResourceAddress(None, "k")
    assert isinstance(b, ResourceAddress) and str(b) == "ResourceAddress - cloud: AWS bucket: None key = k"
    assert ResourceAddress("AWS", "data", "raw/2024/sales.csv") != a
    with pytest.raises(TypeError, match="^Argument 'bucket' has incorrect type \\(expected str, got int\\)$"):
        AWSResourceAddress(5, "k")


def test_resource_address_needs_a_pair_from_the_split(monkeypatch):
    from velmoracore.util import ObjectMetaTextUtil

    monkeypatch.setattr(ObjectMetaTextUtil, "split_to_prefix_and_name", staticmethod(lambda key: (1, 2, 3)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        ResourceAddress("AWS", "b", "k")


def test_sdk_interaction_is_abstract():
    with pytest.raises(TypeError):
        SdkInteraction()

    class Incomplete(SdkInteraction):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Asker(SdkInteraction):
        def yes_no_question(self, msg, default_yes=True):
            return super().yes_no_question(msg, default_yes)

    assert Asker().yes_no_question("Open a browser?") is None
    assert str(inspect.signature(SdkInteraction.yes_no_question)) == "(self, msg: str, default_yes=True) -> bool"
    with pytest.raises(TypeError, match="Argument 'msg'"):
        Asker().yes_no_question(1)
    with pytest.raises(TypeError, match="Argument 'msg'"):
        SdkInteraction.yes_no_question(Asker(), 1)


ABS = ["MATH", "ABS", "Returns the absolute value.", "", "", "", [["!Number", "Integer, Decimal", "Any number"]],
       "Integer, Decimal"]


def test_function_metadata_keeps_the_entry_items():
    f = VMRFunction(ABS)
    assert list(vars(f)) == ["category", "name", "description", "example", "help_url", "keywords", "arr_param",
                             "return_type"]
    assert all(getattr(f, k) is v for k, v in zip(vars(f), ABS))
    assert VMRFunction(tuple(ABS) + ("ignored",)).name == "ABS"


@pytest.mark.parametrize(
    "params, error",
    [
        ([], None),
        ([["!Value", "", ""]], None),
        ([["!Value 1", "", ""], ["*Value 2", "", ""]], None),
        ([["value", "", ""], ["Value", "", ""]], None),
        ([["!Value", "", ""], ["Value*", "", ""]], NameError),
        ([["A", "", ""], ["B", "", ""], ["!B!", "", ""]], NameError),
        ([["A", "", ""], [5, "", ""]], AttributeError),
    ],
)
def test_function_metadata_duplicate_check(params, error):
    entry = ["MATH", "F", "", "", "", "", params, ""]
    if error is None:
        assert VMRFunction(entry).arr_param is params
    else:
        with pytest.raises(error) as info:
            VMRFunction(entry)
        if error is NameError:
            assert str(info.value) == "Function F has two parameters with the same name"


def test_function_metadata_needs_eight_items():
    with pytest.raises(IndexError):
        VMRFunction(ABS[:7])
    with pytest.raises(TypeError):
        VMRFunction()


@pytest.fixture
def developer_mode(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("VELMORA_DEV_SOURCE_FOLDER", "src")
    monkeypatch.setattr(Bedrock, "DEBUG", True)
    return tmp_path / "src" / "pyroot" / "dply" / "shell_scripts" / "velmoranode_instance.txt"


def test_deploy_aid_is_silent_outside_developer_mode(capsys):
    assert Bedrock.DEBUG is False
    CurrentNodeDeployUtil.update_current_node("", None)
    assert capsys.readouterr() == ("", "")


def test_deploy_aid_needs_an_existing_file(developer_mode, capsys):
    CurrentNodeDeployUtil.update_current_node("eu-west-1", "i-0abc")
    assert capsys.readouterr().out == "" and not developer_mode.exists()


def test_deploy_aid_replaces_the_file(developer_mode, capsys):
    developer_mode.parent.mkdir(parents=True)
    developer_mode.write_text("old-region:i-old and more")
    CurrentNodeDeployUtil.update_current_node("eu-west-1", "i-0abc")
    assert developer_mode.read_text() == "eu-west-1:i-0abc"
    assert capsys.readouterr().out == "Developer mode- Current Node instance updated.  eu-west-1:i-0abc\n"


@pytest.mark.parametrize(
    "region, instance, out",
    [("", None, "region_name is None or blank\n"), ("eu-west-1", "", "instance_id is None or blank\n")],
)
def test_deploy_aid_blank_arguments(developer_mode, capsys, region, instance, out):
    CurrentNodeDeployUtil.update_current_node(region, instance)
    assert capsys.readouterr().out == out


def test_deploy_aid_reports_file_errors(developer_mode, capsys):
    developer_mode.mkdir(parents=True)  # a folder where the file should be
    CurrentNodeDeployUtil.update_current_node("eu-west-1", "i-0abc")
    out = capsys.readouterr().out
    assert out.startswith("Exception occurred while updating current Worker Node instance_id. [Errno 21]")
    with pytest.raises(TypeError, match="Argument 'region_name'"):
        CurrentNodeDeployUtil.update_current_node(1, "i")
