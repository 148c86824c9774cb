"""User-defined functions: validation, registration code, the registered code list, the description
read from a UDF file and the UDF files of the working folder (in the session's temporary home)."""
import os
import shutil
import textwrap

import pytest

from velmoracore.bedrock import Bedrock, VMRFunction
from velmoracore.wrangle import WrangleC

ONE = "UDFs can should have one function defined. {} was found\n"
OUTSIDE = "UDFs cannot have code or comments outside of function definition\n"
NAME = "UDFs need to start with the name udf_\n"


@pytest.mark.parametrize("code, messages", [
    ("def udf_scale(x):\n    return x * 2\n", ""),
    ("def udf_a(x):\n    return x\ndef udf_b(x):\n    return x\n", ONE.format(2)),
    ("", ONE.format(0) + NAME),
    ("# note\ndef udf_a(x):\n    return x\n", OUTSIDE),
    (" # note\ndef udf_a(x):\n\t# tab\n    return x\n\n   \n", ""),
    ("@decorate\ndef udf_a(x):\n    return x\n", OUTSIDE),
    ("def add(x):\n    return x\n", NAME),
    ("def Udf_add(x):\n    return x\n", NAME),
    ("x = 1\ndef fx(x):\n    def udf_in(y):\n        return y\n    return x\ndef gx():\n    pass\n",
     ONE.format(2) + OUTSIDE + NAME),
    ("def udf_a(x):\r    return x\x0bx = 1\n", OUTSIDE),
])
def test_validate_udf(code, messages):
    assert WrangleC.validate_udf(code) == messages


def test_registration_code():
    a = "def udf_a(x):\n    return x\n"
    stamped = "def udf_now():\n    return datetime.now()\n"
    assert WrangleC._get_udf_registration_code([]) == ""
    assert WrangleC._get_udf_registration_code([a]) == a + "\n\n__udf_dict['udf_a'] = udf_a\n"
    both = WrangleC._get_udf_registration_code([a, stamped])
    assert both == ("from datetime import datetime\n" + a + "\n\n" + stamped + "\n\n"
                    "__udf_dict['udf_a'] = udf_a\n__udf_dict['udf_now'] = udf_now\n")
    table = {}
    exec(both, {"__udf_dict": table})
    assert table["udf_a"](5) == 5 and table["udf_now"]().year > 2000
    # Formulas call a UDF by its name in lower case: that is the key, whatever case the definition uses.
    assert WrangleC._get_udf_registration_code(["def udf_Sum(x):\n    return x\n"]).endswith(
        "__udf_dict['udf_sum'] = udf_Sum\n")


def sample_udf(value):
    return value + 1


def test_registered_code_list():
    engine = WrangleC()
    held = engine.get_registered_udf_code_list()
    with pytest.raises(AttributeError, match="The passed parameter is not a function"):
        engine.register_udf_code("def udf_x(): pass")
    engine.register_udf_code(sample_udf)
    engine.register_udf_code(sample_udf)
    assert held == [textwrap.dedent(
        """\
        def sample_udf(value):
            return value + 1
        """)] * 2
    engine.reset_registered_udf_code_list()
    assert engine.get_registered_udf_code_list() == [] and len(held) == 2


ADD = '''def udf_add(a: int, b: int = 2) -> int:
    """
    Adds two numbers.
    :param a: first number
    :param b: second number
    :return: the sum
    """
    return a + b
'''


@pytest.fixture
def udf_folder():
    """The UDF folder of the session's home, empty for the test (and the working folder present)."""
    folder = os.path.join(Bedrock.WORKING_DIR, Bedrock.UDF_PATH)
    os.makedirs(Bedrock.WORKING_DIR, exist_ok=True)
    shutil.rmtree(folder, ignore_errors=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def write(folder, name, code):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(code)
    return path


def test_metadata_of_a_documented_udf(udf_folder, capsys):
    path = write(udf_folder, "udf_add.py", ADD)
    meta, code = WrangleC._get_udf_function_metadata(path)
    assert code == ADD
    assert meta == ["UDF", "UDF_ADD", "Adds two numbers.\nReturns: the sum", "", "", "",
                    [["!a", "Integer", "first number"], ["b", "Integer", "(Default=2) second number"]], "Integer"]
    assert VMRFunction(meta).name == "UDF_ADD"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("code, description, params, returns", [
    ("def udf_x(a, b: float, c=(1, 2)):\n    return a\n", "No description",
     [["!a", "Any", "No description"], ["!b", "Decimal", "No description"], ["c", "Any", "(Default=1) No description"],
      ["!2", "Any", "No description"]], "Any"),
    ('def udf_x():\n    """One sentence only."""\n    return 1\n', "No description", [], "Any"),
    ('def udf_x(a):\n    """:param a: the a\n    """\n    return 1\n', "No description",
     [["!a", "Any", "No description"]], "Any"),
    ('def udf_x(a) -> str:\n    """Text.\n    :param a: last line"""\n    return a\n', "Text.",
     [["!a", "Any", "last line"]], "Text"),
    ('def udf_x(when: datetime = None):\n    """Day.\n    :return: nothing"""\n    return 1\n', "Day.",
     [["when", "Any", "(Default=None) No description"]], "Any"),
])
def test_metadata_edges(udf_folder, code, description, params, returns):
    meta, _ = WrangleC._get_udf_function_metadata(write(udf_folder, "udf_x.py", code))
    assert (meta[2], meta[6], meta[7]) == (description, params, returns)


@pytest.mark.parametrize("code, report", [
    ("def udf_a(x):\n    return x\ndef udf_b(x):\n    return x\n", ONE.format(2) + "\n"),
    ("def udf_a(x):\n    return (x\n", "'(' was never closed"),
    ("def udf_a(x=1/0):\n    return x\n", "division by zero"),
])
def test_refused_files_are_reported(udf_folder, capsys, code, report):
    path = write(udf_folder, "udf_a.py", code)
    assert WrangleC._get_udf_function_metadata(path) == (None, None)
    out = capsys.readouterr().out
    assert out.startswith("UDF not valid " + path + "\n") and report in out


def test_files_round_trip_in_one_case(udf_folder):
    assert WrangleC.get_udf_code("udf_sum") == "" and WrangleC.delete_udf("udf_sum") is False
    assert WrangleC._get_udf_lists() == ([], []) and not os.path.exists(udf_folder)
    WrangleC.save_udf("udf_Sum", "def udf_sum(x):\n    return x * 100\n")
    WrangleC.save_udf("udf_Sum", "def udf_sum(x):\n    return x\n")
    assert os.listdir(udf_folder) == ["udf_sum.py"]
    for name in ("udf_sum", "UDF_SUM", "udf_Sum"):
        assert WrangleC.get_udf_code(name) == "def udf_sum(x):\n    return x\n"
    assert WrangleC.delete_udf("UDF_SUM") is True and WrangleC.delete_udf("udf_sum") is False


@pytest.mark.parametrize("name", ["../evil", "a/b", ".", "..", "", ".hidden", "a\0b"])
def test_names_leading_outside_the_folder_are_refused(udf_folder, name):
    for call in (lambda: WrangleC.save_udf(name, "x"), lambda: WrangleC.get_udf_code(name),
                 lambda: WrangleC.delete_udf(name)):
        with pytest.raises(ValueError):
            call()
    assert not os.path.exists(udf_folder)


def test_save_refuses_non_texts_and_needs_the_working_folder(udf_folder, monkeypatch, tmp_path):
    with pytest.raises(TypeError):
        WrangleC.save_udf("udf_a", None)
    with pytest.raises(TypeError):
        WrangleC.get_udf_code(None)
    monkeypatch.setattr(Bedrock, "WORKING_DIR", str(tmp_path / "missing"), raising=False)
    if Bedrock.WORKING_DIR != str(tmp_path / "missing"):
        pytest.skip("the working folder is fixed when the core definitions load")
    with pytest.raises(FileNotFoundError):
        WrangleC.save_udf("udf_a", "x")


def test_failed_write_leaves_the_former_file_and_no_temporary(udf_folder):
    WrangleC.save_udf("udf_a", "def udf_a(x):\n    return x\n")
    with pytest.raises(UnicodeEncodeError):
        WrangleC.save_udf("udf_a", "def udf_a(x):\n    return '\udc80'\n")
    assert os.listdir(udf_folder) == ["udf_a.py"]
    assert WrangleC.get_udf_code("udf_a") == "def udf_a(x):\n    return x\n"


@pytest.mark.parametrize("umask", [0o022, 0o027, 0o002])
def test_saved_files_get_the_mode_of_a_plain_write(udf_folder, umask):
    path = os.path.join(udf_folder, "udf_a.py")
    former = os.umask(umask)
    try:
        WrangleC.save_udf("udf_a", "def udf_a(x):\n    return x\n")
        assert os.stat(path).st_mode & 0o777 == 0o666 & ~umask
        os.chmod(path, 0o604)  # a file that exists keeps its mode, as it does when written over
        WrangleC.save_udf("udf_a", "def udf_a(x):\n    return 2 * x\n")
        assert os.stat(path).st_mode & 0o777 == 0o604
    finally:
        os.umask(former)
    assert os.listdir(udf_folder) == ["udf_a.py"]


def test_udf_name_from_code():
    assert WrangleC._get_udf_name("def udf_add(a, b):\n    return a\n") == "udf_add"
    assert WrangleC._get_udf_name("    def udf_a(x):") == "def udf_a"
    assert WrangleC._get_udf_name("def udf_a (x):") == "udf_a "
    with pytest.raises(AttributeError, match="Could not parse UDF code:\ndef \\(a\\):"):
        WrangleC._get_udf_name("def (a):")


def test_listing_and_refresh(udf_folder, capsys):
    write(udf_folder, "z.py", "def udf_a(x):\n    return x\n")
    write(udf_folder, "a.py", "def udf_b(x):\n    return x\n")
    write(udf_folder, "notes.txt", "def udf_c(x):\n    return x\n")
    write(udf_folder, "bad.py", "print('outside')\ndef udf_d(x):\n    return x\n")
    write(udf_folder, ".hidden.py", "def udf_e(x=print('ran')):\n    return x\n")
    os.makedirs(os.path.join(udf_folder, "folder.py"))
    engine = WrangleC()
    assert engine.arr_udf == [] and engine.arr_udf_code == []
    held = engine.arr_udf
    engine.populate_arr_udf_related()
    assert [f.name for f in engine.arr_udf] == ["UDF_A", "UDF_B"] and engine.arr_udf is held
    assert sorted(engine.arr_udf_code) == ["def udf_a(x):\n    return x\n", "def udf_b(x):\n    return x\n"]
    codes = engine.arr_udf_code
    engine.populate_arr_udf_related()
    assert engine.arr_udf_code == codes and engine.arr_udf_code is not codes and len(held) == 2
    out = capsys.readouterr().out
    assert "bad.py" in out and "ran" not in out and "hidden" not in out
