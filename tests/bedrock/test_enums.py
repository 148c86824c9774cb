import enum

import pandas as pd
import dask.dataframe as dd
import pytest

from velmoracore.bedrock import VMRConn, VMRConnIcons, VMRConnNames, VMRCoreType, VMREng, VMRFileType


def test_members_are_texts_equal_to_their_names():
    for cls, members in [
        (VMREng, ["AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"]),
        (VMRConn, ["DISKIO", "NODE_FILE", "S3", "REDSHIFT", "ATHENA", "SNOWFLAKE", "HIVE_HADOOP", "POSTGRESQL",
                   "MYSQL", "SQLITE", "MSSQL", "ORACLE", "ELASTIC_SEARCH", "AWS_ELASTIC_SEARCH", "CUSTOM_DB",
                   "IN_MEMORY"]),
        (VMRFileType, ["CSV", "PART", "PARQUET"]),
    ]:
        assert cls.__bases__ == (str, enum.Enum)
        assert [m.name for m in cls] == members and [m.value for m in cls] == members
        assert all(m == m.name and isinstance(m, str) for m in cls)
        assert cls.__module__ == "velmoracore.bedrock"


def test_text_forms():
    assert str(VMREng.RAPIDS_DASK) == "RAPIDS_DASK" and type(str(VMREng.RAPIDS_DASK)) is str
    assert str(VMRConn.IN_MEMORY) == "IN_MEMORY"
    assert str(VMRFileType.CSV) == "VMRFileType.CSV"  # no text form of its own
    assert f"{VMRFileType.CSV}|{VMREng.DASK:>6}" == "CSV|  DASK"


@pytest.mark.parametrize(
    "cls, value, expected",
    [(VMREng, "PANDAS", VMREng.PANDAS), (VMREng, VMREng.PANDAS, VMREng.PANDAS),
     (VMRConn, "IN_MEMORY", VMRConn.IN_MEMORY)],
)
def test_from_value(cls, value, expected):
    assert cls.from_value(value) is expected


@pytest.mark.parametrize(
    "cls, value, message",
    [(VMREng, "pandas", "pandas is not a valid EngConf"), (VMREng, None, "None is not a valid EngConf"),
     (VMREng, 3, "3 is not a valid EngConf"), (VMRConn, "FTP", "FTP is not a valid Connection"),
     (VMREng, VMRConn.S3, "S3 is not a valid EngConf")],
)
def test_from_value_rejects(cls, value, message):
    with pytest.raises(ValueError) as info:
        cls.from_value(value)
    assert str(info.value) == message


def fake_frame(module):
    return type("DataFrame", (), {"__module__": module})()


@pytest.mark.parametrize(
    "frame, engine",
    [
        (pd.DataFrame({"a": [1]}), VMREng.PANDAS),
        (dd.from_pandas(pd.DataFrame({"a": [1, 2]}), npartitions=1), VMREng.DASK),
        (fake_frame("dask_cudf.core"), VMREng.RAPIDS_DASK),
        (fake_frame("cudf.core.dataframe"), VMREng.RAPIDS),
        (fake_frame("pyspark.pandas.frame"), VMREng.SPARK),
        (fake_frame("pandas_ext"), VMREng.PANDAS),
    ],
)
def test_get_eng(frame, engine):
    assert VMREng.get_eng(frame) is engine


# (pandas names its classes' module as its release does: pandas.core.series up to 2.x, pandas from 3)
@pytest.mark.parametrize("obj, name", [(pd.Series([1]), f"{pd.Series.__module__}.Series"), ([1], "list")])
def test_get_eng_rejects(obj, name):
    with pytest.raises(AttributeError) as info:
        VMREng.get_eng(obj)
    assert str(info.value) == (
        f"DataFrame type {name} unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK (dask_cudf) or Spark "
        "(Pandas compatible) DataFrames"
    )


def test_full_class_name():
    assert VMREng.full_class_name(pd.DataFrame()) == f"{pd.DataFrame.__module__}.DataFrame"
    assert pd.DataFrame.__module__ in ("pandas", "pandas.core.frame")
    assert VMREng.full_class_name(1) == "int"


def test_connection_tables():
    assert len(VMRConnNames.name_list) == len(VMRConnIcons.icon_path) == 16
    assert [m for m, _ in VMRConnNames.name_list][:4] == ["DISKIO", "NODE_FILE", "S3", "SQLITE"]
    assert VMRConnNames.get_name(VMRConn.S3) == VMRConnNames.get_name("S3") == "Amazon S3"
    assert VMRConnNames.get_name("HIVE_HADOOP") == "Hive (Hadoop)"
    assert VMRConnIcons.get_icon_path(VMRConn.IN_MEMORY) == VMRConnIcons.get_icon_path("DISKIO") == \
        ":/rc/img/explorer_types/laptop.png"
    for bad in ["", None]:
        with pytest.raises(AssertionError):
            VMRConnNames.get_name(bad)
    with pytest.raises(ValueError, match="^FTP is not a valid connection type$"):
        VMRConnIcons.get_icon_path("FTP")


@pytest.mark.parametrize(
    "path, expected",
    [("a/b.csv", VMRFileType.CSV), ("x.part", VMRFileType.PART), ("x.parquet", VMRFileType.PARQUET),
     ("x.CSV", None), ("x.csv.gz", None), ("", None)],
)
def test_file_type_from_path(path, expected):
    assert VMRFileType.from_path(path) is expected


def test_file_type_from_path_rejects():
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        VMRFileType.from_path(5)
    with pytest.raises(AttributeError):
        VMRFileType.from_path(None)


@pytest.mark.parametrize(
    "name, expected",
    [(" Int ", "Integer"), ("str", "Text"), ("FLOAT", "Decimal"), ("bool", "Boolean"), ("DateTime", "DateTime"),
     ("list", "Any"), ("", "Any")],
)
def test_python_to_vmr_type(name, expected):
    assert VMRCoreType.python_to_vmr_type(name) == expected


def test_python_to_vmr_type_needs_text():
    with pytest.raises(TypeError, match="Argument 'python_type' has incorrect type"):
        VMRCoreType.python_to_vmr_type(int)
    with pytest.raises(TypeError):
        VMRCoreType.python_to_vmr_type(None)


def test_get_eng_on_pandas_on_spark(spark_pandas):
    assert VMREng.get_eng(spark_pandas.DataFrame({"a": [1, 2]})) is VMREng.SPARK
