"""Stand-in for the message and configuration base module of the worker-node platform.

Connection configurations (``ConnConf`` and one subclass per connection kind), engine
configurations (``EngConf``, one subclass per engine), their factories, and the base classes of
node requests and responses.

A configuration's stored form is its attribute dictionary (what a worksheet file or a node
message carries as JSON); the factories turn that form, or its JSON text, back into an object.
Kinds are found through registries keyed by their type text, so a new kind only has to subclass
the base and name its ``CONN_TYPE`` or ``ENG_TYPE``.

Text forms (``friendly_desc``, ``friendly_long_desc``, ``repr``) never show a secret: fields
named in ``SECRET_FIELDS`` (and any field whose name holds "secret", "password" or "token") are
masked.
"""

from __future__ import annotations

import copy
import json
from typing import Any, ClassVar, Dict, Optional, Type

from velmoracore.bedrock import VMRConn, VMRConnNames, VMREng

MASK = "********"
_SECRET_NAME_PARTS = ("secret", "password", "token")


def mask_secret(value: Any) -> Any:
    """The shown form of a secret: the mask for a set value, the value itself when unset."""
    return MASK if value else value


def _is_secret_field(cls: type, name: str) -> bool:
    lowered = name.lower()
    return name in getattr(cls, "SECRET_FIELDS", ()) or any(part in lowered for part in _SECRET_NAME_PARTS)


def _loads_mapping(value: Any, what: str) -> Dict[str, Any]:
    """A stored form given as a dictionary or as its JSON text, as a dictionary."""
    if isinstance(value, (str, bytes, bytearray)):
        value = json.loads(value)
    if not isinstance(value, dict):
        raise TypeError(f"Cannot make a {what} from {type(value).__name__}")
    return value


class ConnConf:
    """A data-connection configuration. Subclasses name their kind in ``CONN_TYPE``."""

    CONN_TYPE: ClassVar[Optional[str]] = None
    KIND_TEXT: ClassVar[str] = ""  # what the kind connects to, for messages
    SECRET_FIELDS: ClassVar[tuple] = ()
    _kinds: ClassVar[Dict[str, Type["ConnConf"]]] = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.CONN_TYPE is not None:
            ConnConf._kinds[cls.CONN_TYPE] = cls

    def __init__(self, conn_type: Optional[str] = None):
        self.conn_type = VMRConn.from_value(conn_type or self.CONN_TYPE)

    @classmethod
    def kind_for(cls, conn_type: Any) -> Type["ConnConf"]:
        """The registered class of a connection kind; ValueError for an unknown one."""
        try:
            return ConnConf._kinds[str(VMRConn.from_value(conn_type))]
        except (KeyError, ValueError):
            kinds = [f"{name} ({kind.KIND_TEXT})" for name, kind in sorted(ConnConf._kinds.items())]
            listed = ", ".join(kinds[:-1]) + " and " + kinds[-1] if len(kinds) > 1 else "".join(kinds)
            raise ValueError(f"{conn_type} is not a known connection configuration kind; the kinds are {listed}") from None

    @classmethod
    def from_dict(cls, stored: Dict[str, Any]) -> "ConnConf":
        """Rebuilds a configuration from its stored form; unknown keys are ignored."""
        conf = cls.kind_for(stored.get("conn_type"))()
        for name in vars(conf):
            if name != "conn_type" and name in stored:
                setattr(conf, name, stored[name])
        return conf

    def copy_secure(self) -> "ConnConf":
        """A copy of the same kind without its secrets, for storing in files."""
        secured = copy.copy(self)
        for name in vars(secured):
            if _is_secret_field(type(self), name):
                setattr(secured, name, None)
        return secured

    def _shown_fields(self) -> Dict[str, Any]:
        return {name: (mask_secret(value) if _is_secret_field(type(self), name) else value)
                for name, value in vars(self).items() if name != "conn_type"}

    @property
    def _kind_name(self) -> str:
        return VMRConnNames.get_name(self.conn_type)

    @property
    def friendly_desc(self) -> str:
        """A short text for messages and activity entries."""
        return self._kind_name

    @property
    def friendly_long_desc(self) -> str:
        """The text shown inside step descriptions."""
        return self.friendly_desc

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={value!r}" for name, value in self._shown_fields().items())
        return f"{type(self).__name__}({fields})"


class InMemoryConnConf(ConnConf):
    """A data frame handed over in memory."""

    CONN_TYPE = "IN_MEMORY"
    KIND_TEXT = "a data frame handed over in memory"

    def __init__(self, df: Any = None):
        super().__init__()
        self.df = df

    def _shown_fields(self) -> Dict[str, Any]:
        return {}

    @property
    def friendly_long_desc(self) -> str:
        rows = "" if self.df is None else f" ({len(self.df)} rows)"
        return f"in-memory data{rows}"


class _FileConnConf(ConnConf):
    """A file, or a folder of CSV part files, read with a sampling method and size."""

    def __init__(self, file_path: Optional[str] = None, sampling_method: Optional[str] = None,
                 sample_size: Optional[int] = None):
        super().__init__()
        self.file_path = file_path
        self.sampling_method = sampling_method
        self.sample_size = sample_size

    @property
    def friendly_desc(self) -> str:
        return f"{self._kind_name}: {self.file_path}"


class DiskioConnConf(_FileConnConf):
    """A file, or a folder of CSV part files, on the application's machine."""

    CONN_TYPE = "DISKIO"
    KIND_TEXT = "a local file or folder"

    @property
    def friendly_long_desc(self) -> str:
        sampling = ""
        if self.sampling_method:
            sampling = f" (sampling: {self.sampling_method}, sample size: {self.sample_size})"
        return f"local file {self.file_path}{sampling}"


class NodeFileConnConf(_FileConnConf):
    """A file, or a folder of part files, on a worker node."""

    CONN_TYPE = "NODE_FILE"
    KIND_TEXT = "a file on the worker node"

    @property
    def friendly_long_desc(self) -> str:
        return f"worker node file {self.file_path}"


class S3ConnConf(ConnConf):
    """An object, or a prefix of objects, in an S3 bucket, with the credentials to reach it."""

    CONN_TYPE = "S3"
    KIND_TEXT = "an object in S3"
    SECRET_FIELDS = ("aws_secret_access_key",)

    def __init__(self, aws_region: Optional[str] = None, aws_access_key_id: Optional[str] = None,
                 aws_secret_access_key: Optional[str] = None, s3_bucket: Optional[str] = None,
                 s3_key: Optional[str] = None):
        super().__init__()
        self.aws_region = aws_region
        self.aws_access_key_id = aws_access_key_id
        self.aws_secret_access_key = aws_secret_access_key
        self.s3_bucket = s3_bucket
        self.s3_key = s3_key

    @property
    def _location(self) -> str:
        return f"s3://{self.s3_bucket}/{self.s3_key or ''}"

    @property
    def friendly_desc(self) -> str:
        return f"{self._kind_name}: {self._location}"

    @property
    def friendly_long_desc(self) -> str:
        return f"{self._location} (region: {self.aws_region})"


class ConnConfFactory:
    """Turns the stored forms of connection configurations into objects."""

    @staticmethod
    def create_or_get(conn_conf: Any) -> ConnConf:
        """A ``ConnConf`` comes back as itself; its stored form (a dictionary or the JSON text of
        a configuration file) gives a new object of its kind."""
        if isinstance(conn_conf, ConnConf):
            return conn_conf
        return ConnConf.from_dict(_loads_mapping(conn_conf, "connection configuration"))


class EngConf:
    """A processing-engine configuration. Subclasses name their engine in ``ENG_TYPE``."""

    ENG_TYPE: ClassVar[Optional[str]] = None
    _kinds: ClassVar[Dict[str, Type["EngConf"]]] = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.ENG_TYPE is not None:
            EngConf._kinds[cls.ENG_TYPE] = cls

    def __init__(self):
        self.eng_type = VMREng.from_value(self.ENG_TYPE)

    # A copy without secrets for worksheet files; engine kinds that carry credentials name them
    # in SECRET_FIELDS, as connection kinds do.
    SECRET_FIELDS: ClassVar[tuple] = ()
    copy_secure = ConnConf.copy_secure

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class AutoEngConf(EngConf):
    """Processing with the engine of the data frame at hand."""

    ENG_TYPE = "AUTO"


class PandasEngConf(EngConf):
    """Processing with pandas."""

    ENG_TYPE = "PANDAS"


class DaskEngConf(EngConf):
    """Processing with Dask."""

    ENG_TYPE = "DASK"


class RapidsEngConf(EngConf):
    """Processing with RAPIDS cuDF."""

    ENG_TYPE = "RAPIDS"


class RapidsDaskEngConf(EngConf):
    """Processing with Dask on cuDF."""

    ENG_TYPE = "RAPIDS_DASK"


class SparkEngConf(EngConf):
    """Processing with the pandas interface of Spark."""

    ENG_TYPE = "SPARK"


class EngConfFactory:
    """Makes engine configurations from engine names and stored forms."""

    @staticmethod
    def create(engine: Any) -> EngConf:
        """The configuration of an engine named by its text ("PANDAS") or ``VMREng`` member."""
        try:
            return EngConf._kinds[str(VMREng.from_value(engine))]()
        except (KeyError, ValueError):
            raise ValueError(f"{engine} is not a known engine") from None

    @staticmethod
    def create_or_get(eng_conf: Any) -> EngConf:
        """An ``EngConf`` comes back as itself; its stored form gives a new object."""
        if isinstance(eng_conf, EngConf):
            return eng_conf
        return EngConfFactory.create(_loads_mapping(eng_conf, "engine configuration").get("eng_type"))


def _plain(value: Any) -> Any:
    """JSON form of a field: records go as their attribute dictionaries, data frames as ""."""
    if hasattr(value, "to_dict") and hasattr(value, "columns"):
        return ""
    if hasattr(value, "__dict__"):
        return vars(value)
    return str(value)


class VMRRequest:
    """Base of every node request; its fields are its keyword arguments."""

    def __init__(self, **fields: Any):
        self.__dict__.update(fields)

    @property
    def name(self) -> str:
        """The request's name, used in failure messages."""
        return type(self).__name__

    @property
    def meta_name(self) -> str:
        name = self.name
        return name[: -len("Request")] if name.endswith("Request") else name

    def to_json(self) -> str:
        """The JSON text sent as the websocket message body."""
        return json.dumps({"meta": {"meta_type": "Request", "meta_name": self.meta_name}, **vars(self)},
                          default=_plain)


class VMRResponse:
    """Base of every node response. ``FIELDS`` names the fields a reply of the kind carries (a
    node that reports success answers a request whose reply has fields with a body, never with an
    empty one); ``RECORDS`` names the fields that hold records (a class, or a list of that class)
    rebuilt as objects."""

    FIELDS: ClassVar[tuple] = ()
    RECORDS: ClassVar[Dict[str, type]] = {}

    def __init__(self, op_result: Any = None, **fields: Any):
        self.op_result = op_result
        self.__dict__.update(fields)

    @classmethod
    def from_dict(cls, reply: Dict[str, Any]) -> "VMRResponse":
        """The response of a parsed reply (its "meta" object included)."""
        # The fields stand beside "meta", as the node writes them; an older reply kept them
        # under "data".
        data = {k: v for k, v in reply.items() if k not in ("meta", "data")}
        if isinstance(reply.get("data"), dict):
            data.update(reply["data"])
        for name, record in cls.RECORDS.items():
            value = data.get(name)
            if isinstance(value, list):
                data[name] = [_record(record, item) for item in value]
            elif value is not None:
                data[name] = _record(record, value)
        return cls(**data)


def _record(record: type, value: Any) -> Any:
    if isinstance(value, record):
        return value
    if hasattr(record, "from_dict"):
        return record.from_dict(value)
    return record(**value)


class EmptyResponse(VMRResponse):
    """A response without fields: a reply without body, or a failed exchange."""
