import json
import os

import pytest

SETUP = """
import json, os, pathlib
from velmoracore.userprefs import userprefs_glbl as prefs, Userprefs
import velmoracore.userprefs as module
user = pathlib.Path(os.environ["HOME"]) / ".velmora" / "user_node.conf"
out = {}
"""


def run(python_run, tmp_path, body, **env):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    proc = python_run(SETUP + body + "\nprint(json.dumps(out))", env={"HOME": str(home), **env})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1]), home / ".velmora" / "user_node.conf"


def test_files_and_the_typed_setting(python_run, tmp_path):
    out, user = run(python_run, tmp_path, """
out["name"] = prefs.get_conf_file_name()
out["dir_is_module_dir"] = prefs.get_default_config_dir() == os.path.dirname(os.path.abspath(module.__file__))
out["default"] = prefs.user_settings__auto_shut_down_minutes
prefs.user_settings__auto_shut_down_minutes = 30
out["after"] = prefs.user_settings__auto_shut_down_minutes
out["text"] = prefs.get_conf_text()
out["fields"] = list(vars(prefs))
out["mode"] = oct(user.stat().st_mode & 0o777)
""")
    assert out["name"] == "user_node.conf" and out["dir_is_module_dir"]
    assert out["default"] == 60 and out["after"] == 30
    assert "auto_shut_down_minutes = 30" in out["text"] and out["text"] == user.read_text(encoding="utf-8")
    assert out["fields"][:5] == ["default_config", "config", "logger", "raise_validation_error", "validation_error"]


@pytest.mark.parametrize("value", ["30", 2.5, None])
def test_only_integers_are_written(python_run, tmp_path, value):
    out, user = run(python_run, tmp_path, f"""
before = user.read_text(encoding="utf-8")
try:
    prefs.user_settings__auto_shut_down_minutes = {value!r}
    out["raised"] = None
except AssertionError as e:
    out["raised"] = str(e)
out["unchanged"] = user.read_text(encoding="utf-8") == before
""")
    assert out == {"raised": "", "unchanged": True}


def test_outside_edits_and_a_deleted_copy(python_run, tmp_path):
    out, _ = run(python_run, tmp_path, """
user.write_text("[user_settings]\\nauto_shut_down_minutes = 7\\n# edited\\n", encoding="utf-8")
out["text"] = prefs.get_conf_text()
out["property"] = prefs.user_settings__auto_shut_down_minutes
user.unlink()
out["recreated"] = prefs.get_conf_text()
default = pathlib.Path(prefs.get_default_config_dir(), "user_node.conf").read_text(encoding="utf-8")
out["is_default"] = out["recreated"] == default
""")
    assert out["text"].endswith("# edited\n") and out["property"] == 60
    assert out["is_default"]


def test_missing_section_is_a_key_error(python_run, tmp_path):
    out, user = run(python_run, tmp_path, """
prefs.config.remove_section("user_settings")
before = user.read_text(encoding="utf-8")
try:
    prefs.user_settings__auto_shut_down_minutes = 5
except KeyError as e:
    out["key"] = e.args[0]
out["unchanged"] = user.read_text(encoding="utf-8") == before
""")
    assert out == {"key": "user_settings", "unchanged": True}


def test_non_ascii_and_percent_round_trip_under_an_ascii_locale(python_run, tmp_path):
    out, user = run(python_run, tmp_path, """
import locale
out["locale"] = locale.getpreferredencoding(False)
owner = "Zo\\u00eb \\u00c5ngstr\\u00f6m 100%"
prefs.config["user_settings"]["owner"] = owner
prefs.user_settings__auto_shut_down_minutes = 45
out["text_has"] = owner in prefs.get_conf_text()
again = Userprefs()
out["read_back"] = again.config["user_settings"]["owner"]
""", LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    assert out["locale"].lower() not in ("utf-8", "utf8")
    assert out["text_has"] and out["read_back"] == "Zoë Ångström 100%"
    assert "Zoë" in user.read_text(encoding="utf-8")


def test_a_fifo_put_in_place_of_the_file_is_refused(python_run, tmp_path):
    out, user = run(python_run, tmp_path, """
user.unlink(missing_ok=True)
os.mkfifo(user)  # after the import: only the reading meets it
try:
    out["text"] = prefs.get_conf_text()
except ValueError as e:
    out["error"] = str(e)
""")
    assert out == {"error": f"{str(user)!r} is not a regular file"}
