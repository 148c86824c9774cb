"""The organisation configuration text: INI rules and the addresses of a type."""
import configparser
import textwrap

import pytest

from velmoracore.envkinds import ConfType, VMREnvironment
from velmoracore.teamsetup import Teamsetup

APP_ENV, NODE_ENV = VMREnvironment.APP, VMREnvironment.NODE

BOTH = textwrap.dedent("""\
    [DEFAULT]
    basecfg_shared = s3://b/shared
    [app]
    APP_Conf_2 = s3://b/app2
    app_conf_1 = s3://b/app1 # a remark
    basecfg_1 : s3://b/core-app
    other = s3://b/ignored
    node_conf_1 = s3://b/not-here
    [node]
    node_conf_1 = s3://b/n1
    basecfg_1 = s3://b/core-node
""")


@pytest.mark.parametrize(
    "env, conf_type, expected",
    [
        (APP_ENV, ConfType.APP, ["s3://b/app2", "s3://b/app1 # a remark"]),  # key order, not numbers; case folded
        (APP_ENV, ConfType.CORE, ["s3://b/core-app", "s3://b/shared"]),       # own keys, then the default section's
        (APP_ENV, ConfType.NODE, ["s3://b/not-here"]),
        (NODE_ENV, ConfType.NODE, ["s3://b/n1"]),
        (NODE_ENV, ConfType.CORE, ["s3://b/core-node", "s3://b/shared"]),
        (NODE_ENV, ConfType.APP, []),
    ],
)
def test_addresses_by_prefix_in_key_order(env, conf_type, expected):
    assert Teamsetup(env, BOTH).get_uri_list(conf_type) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[App]\napp_conf_1 = s3://b/1\n", None),  # section names keep their case
        ("[node]\nnode_conf_1 = s3://b/1\n", None),
        ("", None),
        (None, None),
        ("[app]\nbasecfg_1 = x\n", []),
        ("[app]\napp_conf_1 = s3://b/%%(x)s\n", ["s3://b/%(x)s"]),
        ("[app]\nname = k\napp_conf_1 = s3://b/%(name)s\n", ["s3://b/k"]),
        ("[app]\napp_conf_1 = s3://b/first\n  continued\n", ["s3://b/first\ncontinued"]),
        ("; remark\n[DEFAULT]\n[DEFAULT]\n[app]\n# remark\n\napp_conf_1=\n", [""]),
    ],
)
def test_text_forms(text, expected):
    t = Teamsetup(APP_ENV, text)
    assert t.teamsetup_text is text
    assert t.get_uri_list(ConfType.APP) == expected


@pytest.mark.parametrize(
    "text, error, line",
    [
        ("app_conf_1 = x\n[app]\n", configparser.MissingSectionHeaderError, "line: 1"),
        ("[app]\n[node]\n[app]\n", configparser.DuplicateSectionError, "[line  3]"),
        ("[app]\nA = 1\na = 2\n", configparser.DuplicateOptionError, "[line  3]"),
        ("[app]\nno separator here\n", configparser.ParsingError, "[line  2]"),
    ],
)
def test_rejected_texts_name_the_line(text, error, line):
    with pytest.raises(error) as failure:
        Teamsetup(APP_ENV, text)
    assert line in str(failure.value) and "org.conf" in str(failure.value)


def test_bad_substitution_and_types():
    t = Teamsetup(APP_ENV, "[app]\napp_conf_1 = 100%\n")
    with pytest.raises(configparser.InterpolationSyntaxError):
        t.get_uri_list(ConfType.APP)
    with pytest.raises(configparser.InterpolationMissingOptionError):
        Teamsetup(APP_ENV, "[app]\napp_conf_1 = %(nothing)s\n").get_uri_list(ConfType.APP)
    with pytest.raises(OSError, match="^ConfType : VMREnvironment.APP not supported for organisation config$"):
        Teamsetup(APP_ENV, "[app]\nx = 1\n").get_uri_list(VMREnvironment.APP)
    assert Teamsetup(APP_ENV, "[app]\n").get_uri_list("anything") == []
    with pytest.raises(TypeError):
        Teamsetup(APP_ENV, b"[app]\n")
    assert list(vars(Teamsetup(APP_ENV, "")).keys()) == ["_environment", "teamsetup_text", "_config"]
    assert Teamsetup._Teamsetup__get_key_prefix(ConfType.CORE) == "basecfg_"
