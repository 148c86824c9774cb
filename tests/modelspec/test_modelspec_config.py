import json
import os
import textwrap

import configparser
import pytest

from velmoracore.modelspec import Modelspec

from config_files import CONFIG_TEXT_LIMIT, refusal, unfit_config_file

FULL = """
[model]
name = "churn"
Desc = 'Churn model, accuracy 95%'
features = "age", 'income',  city
features_help = years, "yearly income", 'home city'
predicted_label_name = churned
model_file = model.pkl
conda_python_version = 3.9
conda_requirements = req.txt
"""

MISSING_ALL = ("'name' key (model name) is missing.\n'desc' key (model description) is missing.\n"
               "'features' key with a list of features separated by comma (,) is missing.\n"
               "'predicted_label_name' key is missing.\n'model_file' key needs to be defined.\n")
MISSING_CONDA = "'conda_python_version' key is missing\n'conda_requirements' key is missing\n"


def write(folder, text, name="model.conf"):
    path = folder / name
    path.write_text(textwrap.dedent(text))
    return str(path)


@pytest.mark.parametrize("text, fields, model_msgs, conda_msgs", [
    (FULL, {"name": "churn", "desc": "Churn model, accuracy 95%", "features_list": ["age", "income", "city"],
            "features_help_list": ["years", "yearly income", "home city"], "model_file": "model.pkl",
            "contact": None}, "", ""),
    ("[other]\nname = x\n", {"name": None, "desc": None, "features_list": [], "features_help_list": [],
                             "model_artifacts": None, "conda_no_reuse": None}, MISSING_ALL, MISSING_CONDA),
    ('[model]\nname = " spaced "\nfeatures = a,,b\n', {"name": " spaced ", "features_list": ["a", "", "b"]},
     None, None),
    ("[model]\nfeatures = a,\n  b\nfeatures_help = x,\n\ty\n", {"features_list": ["a", "\nb"],
                                                               "features_help_list": ["x", "y"]}, None, None),
    ("[model]\ndesc = 100%% sure %(name)s\n", {"desc": "100%% sure %(name)s"}, None, None),
    ("[DEFAULT]\ncontact = me@x\n[model]\nmodel_file = m # not a comment\n",
     {"contact": "me@x", "model_file": "m # not a comment"}, None, None),
])
def test_text_to_fields_and_checks(tmp_path, text, fields, model_msgs, conda_msgs):
    spec = Modelspec(write(tmp_path, text))
    for name, value in fields.items():
        assert getattr(spec, name) == value, name
    if model_msgs is not None:
        assert spec.verify_model_conf() == model_msgs
        assert spec.verify_conda_conf() == conda_msgs


def test_field_order_and_content(tmp_path):
    path = write(tmp_path, FULL)
    spec = Modelspec(path)
    assert list(vars(spec)) == [
        "config", "model_conf_content", "model_conf_path", "model_root_dir", "name", "desc", "features_list",
        "predicted_label_name", "contact", "features_help_list", "model_artifacts",
        "model_artifacts_include_sub_dirs", "model_file", "conda_startup_script", "conda_shutdown_script",
        "conda_env_name", "conda_python_version", "conda_requirements", "conda_forced", "conda_no_reuse"]
    assert spec.model_conf_content == textwrap.dedent(FULL)
    assert spec.model_root_dir == str(tmp_path) == spec.get_model_root_path()
    assert isinstance(spec.config, configparser.ConfigParser)
    assert spec._read("model", "NAME") == "churn" and spec._read("nope", "name", "d") == "d"


def test_given_content_is_used_and_empty_content_reads_file(tmp_path):
    path = write(tmp_path, "[model]\nname = file\n")
    assert Modelspec(path, "[model]\nname = given\n").name == "given"
    assert Modelspec(path, "").name == "file"


@pytest.mark.parametrize("features, help_text, counts", [("a, b", "x, y, z", (3, 2)), (None, "x", (1, 0))])
def test_help_count_mismatch_is_reported(tmp_path, capsys, features, help_text, counts):
    text = "[model]\n" + (f"features = {features}\n" if features else "") + f"features_help = {help_text}\n"
    spec = Modelspec(write(tmp_path, text))
    assert spec.features_help_list == []
    assert capsys.readouterr().err == (
        "Error reading 'features_help' key in model .conf file. Number of help info (%d) does not match number "
        "of items in 'features' (%d). Feature help will be ignored\n" % counts)


def test_try_conda(tmp_path):
    cases = [("conda_python_version = 3.8\nconda_requirements = r\n", "3.8"), ("conda_requirements = r\n", "r"),
             ("conda_forced = false\n", "false"), ("", None)]
    for body, expected in cases:
        assert Modelspec(write(tmp_path, "[model]\n" + body)).try_conda() == expected


def test_bare_file_name_in_working_folder(tmp_path, monkeypatch):
    write(tmp_path, "[model]\nmodel_file = m.pkl\n")
    (tmp_path / "m.pkl").write_text("x")
    monkeypatch.chdir(tmp_path)
    spec = Modelspec("model.conf")
    assert spec.model_root_dir == os.getcwd()
    assert spec.get_model_artifact_list() == ["model.conf", os.path.join(os.getcwd(), "m.pkl")]


@pytest.mark.parametrize("make", [
    lambda tmp: str(tmp / "absent.conf"),
    lambda tmp: "s3://bucket/absent/model.conf",
    lambda tmp: None,
])
def test_refused_paths(tmp_path, make):
    with pytest.raises(AssertionError):
        Modelspec(make(tmp_path), "[model]\n")


def test_s3_path_with_local_folder_and_content(tmp_path, monkeypatch):
    (tmp_path / "S3dir").mkdir()
    monkeypatch.chdir(tmp_path)
    assert Modelspec("S3dir/model.conf", "[model]\nname = n\n").name == "n"
    with pytest.raises(FileNotFoundError):
        Modelspec("S3dir/model.conf")


def test_empty_file(tmp_path):
    with pytest.raises(AssertionError, match="A local path with model conf or model conf content needs to passed"):
        Modelspec(write(tmp_path, ""))


@pytest.mark.parametrize("text, error", [
    ("name = x\n", configparser.MissingSectionHeaderError),
    ("[model]\nname = a\nname = b\n", configparser.DuplicateOptionError),
    ("[model]\n[model]\n", configparser.DuplicateSectionError),
])
def test_bad_text(tmp_path, text, error):
    path = write(tmp_path, "[model]\n")
    with pytest.raises(error):
        Modelspec(path, text)


def test_argument_types(tmp_path):
    with pytest.raises(TypeError, match="Argument 'model_conf_content' has incorrect type"):
        Modelspec(write(tmp_path, "[model]\n"), b"[model]")


READ_SPEC = """
import json, os
from velmoracore.modelspec import Modelspec
try:
    Modelspec(os.environ["VMR_T_PATH"])
    print(json.dumps("returned"))
except Exception as e:
    print(json.dumps(type(e).__name__ + ": " + str(e)))
"""


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "/dev/urandom", "large"])
def test_model_specification_is_a_regular_file_of_bounded_size(tmp_path, python_run, kind):
    path = unfit_config_file(tmp_path, kind, "model.conf", "[model]\nname = x\ndesc = " + "y" * CONFIG_TEXT_LIMIT + "\n")
    done = python_run(READ_SPEC, env={"VMR_T_PATH": path}, timeout=30)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == refusal(path, kind)
