"""Small stateless helpers used across velmoracore.

Every operation is a static method, so callers use the classes directly,
e.g. ``ObjectMetaTextUtil.get_extension("data/report.xlsx")``.
"""

from __future__ import annotations

import hashlib
import math
import os
import re
import subprocess
import sys
import time
from datetime import date, datetime
from decimal import ROUND_HALF_UP, Decimal
from typing import Optional, Tuple, Union

_PATH_SEPARATORS = re.compile(r"[\\/]")


def _last_path_component(path: str) -> str:
    """Return the file name in ``path``: the text after its last "/" or "\\"."""
    return _PATH_SEPARATORS.split(os.fspath(path))[-1]


class ObjectMetaTextUtil:
    """Text helpers for object keys, file names, ARNs and S3 URIs."""

    @staticmethod
    def split_to_prefix_and_name(key: Optional[str]) -> Tuple[Optional[str], Optional[str]]:
        """Split an object key into ``(prefix, name)``.

        The prefix keeps its trailing "/": ``"a/b/c.csv"`` gives
        ``("a/b/", "c.csv")``. A key without a folder has the prefix ``""``,
        a key ending in "/" has the name ``""``, ``""`` gives ``("", "")``
        and ``None`` gives ``(None, None)``.
        """
        if key is None:
            return None, None
        cut = key.rfind("/") + 1
        return key[:cut], key[cut:]

    @staticmethod
    def get_extension(path: str) -> Union[str, bool]:
        """Return the extension of the file name in ``path``, dot included.

        Only the last extension counts (``"x.csv.part"`` gives ``".part"``)
        and its case is kept. A name without one, a dot file such as
        ``".env"`` and a name ending in "." give ``False``.
        """
        if not path:
            return False
        extension = os.path.splitext(_last_path_component(path))[1]
        return extension if len(extension) > 1 else False

    @staticmethod
    def get_profile_name_from_arn(arn: str) -> Optional[str]:
        """Return the name in an IAM instance-profile ARN.

        ``"arn:aws:iam::123456789012:instance-profile/path/Name"`` gives
        ``"Name"``. Text that is not an instance-profile ARN gives ``None``.
        """
        if not isinstance(arn, str):
            return None
        parts = arn.split(":", 5)
        if len(parts) != 6 or parts[0] != "arn" or parts[2] != "iam":
            return None
        resource = parts[5]
        if not resource.startswith("instance-profile/"):
            return None
        name = resource.rsplit("/", 1)[1]
        return name or None

    @staticmethod
    def convert_s3_arn_to_s3_uri(arn: str) -> Optional[str]:
        """Turn ``"arn:aws:s3:::bucket/key"`` into ``"s3://bucket/key"``.

        Any AWS partition is accepted (``aws``, ``aws-cn``, ...). A bucket
        ARN without a key gives ``"s3://bucket"``. Text that is not an S3
        resource ARN gives ``None``.
        """
        if not isinstance(arn, str):
            return None
        match = re.fullmatch(r"arn:[a-z0-9-]+:s3:::([^/]+)(/.*)?", arn, re.DOTALL)
        if match is None:
            return None
        return "s3://" + match.group(1) + (match.group(2) or "")

    @staticmethod
    def parse_s3_uri(uri: str) -> Tuple[str, str]:
        """Split ``"s3://bucket/some/key"`` into ``("bucket", "some/key")``.

        A URI naming only the bucket gives the key ``""``. Raises
        ``ValueError`` when ``uri`` is not an S3 URI with a bucket.
        """
        if not isinstance(uri, str) or uri[:5].lower() != "s3://":
            raise ValueError(f"not an S3 URI: {uri!r}")
        bucket, _, key = uri[5:].partition("/")
        if not bucket:
            raise ValueError(f"S3 URI has no bucket: {uri!r}")
        return bucket, key


class DateUtil:
    """Conversion of stored date values."""

    @staticmethod
    def parse(value) -> Optional[datetime]:
        """Convert a stored date value to a ``datetime``.

        - an int or float is a POSIX timestamp and becomes a naive local
          time, as ``datetime.fromtimestamp`` gives it;
        - a text is read as ISO 8601 (a trailing "Z" is allowed); one with
          a UTC offset is converted to naive local time;
        - a ``datetime`` is returned as it is, a ``date`` becomes midnight.

        Anything else, including ``None``, bools and values out of range,
        gives ``None`` instead of raising.
        """
        try:
            if isinstance(value, datetime):
                return value
            if isinstance(value, date):
                return datetime(value.year, value.month, value.day)
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                return datetime.fromtimestamp(value)
            if isinstance(value, str):
                text = value.strip()
                if text[-1:] in ("Z", "z"):
                    text = text[:-1] + "+00:00"
                parsed = datetime.fromisoformat(text)
                if parsed.tzinfo is not None:
                    parsed = parsed.astimezone().replace(tzinfo=None)
                return parsed
        except (OverflowError, OSError, ValueError):
            return None
        return None


class MathUtil:
    """Percentages."""

    @staticmethod
    def to_percentage(part: float, whole: float) -> float:
        """Return ``part`` as a percentage of ``whole`` on the 0-100 scale.

        Raises ``ZeroDivisionError`` when ``whole`` is zero.
        """
        return part * 100.0 / whole

    @staticmethod
    def calculate_with_percentage(whole: float, percentage: float) -> int:
        """Return ``percentage`` (0-100 scale) of ``whole`` as an int.

        The share is rounded to the nearest whole number, halves upwards,
        so 25 % of 10 gives 3.
        """
        return int(math.floor(whole * percentage / 100.0 + 0.5))


class NumberUtil:
    """Numbers for display."""

    @staticmethod
    def round_number_to_readable_number(number: float) -> int:
        """Round ``number`` to an int that reads well.

        The rule: keep two significant digits, rounding halves away from
        zero, so 12345 gives 12000, 987 gives 990 and 995 gives 1000.
        Numbers below 100 in magnitude only lose their fraction
        (5 gives 5, 42.5 gives 43). Raises ``ValueError`` for NaN and
        infinities.
        """
        exact = Decimal(str(number))
        if not exact.is_finite():
            raise ValueError(f"cannot round {number!r}")
        if abs(exact) < 100:
            step = Decimal(1)
        else:
            step = Decimal(1).scaleb(exact.adjusted() - 1)
        return int(exact.quantize(step, rounding=ROUND_HALF_UP))


class OSHelper:
    """Facts about, and small actions on, the running operating system."""

    @staticmethod
    def is_windows() -> bool:
        return sys.platform == "win32"

    @staticmethod
    def is_mac() -> bool:
        return sys.platform == "darwin"

    @staticmethod
    def is_linux() -> bool:
        return sys.platform.startswith("linux")

    @staticmethod
    def make_windows_file_hidden(folder_path) -> None:
        """Give ``folder_path`` the hidden attribute on Windows.

        Runs ``attrib +h`` without a shell, for at most 30 seconds. Hiding
        is cosmetic, so a failure is ignored. On other systems nothing is done.
        """
        if not OSHelper.is_windows():
            return
        try:
            subprocess.run(
                ["attrib", "+h", os.fspath(folder_path)],
                check=False,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            pass


class FilePathUtil:
    """File path checks."""

    @staticmethod
    def has_extension(path: str) -> bool:
        """True when the file name (last path component) has an extension."""
        return ObjectMetaTextUtil.get_extension(path) is not False


class VersionUtil:
    """Release versions and container image tags."""

    _VERSION = re.compile(r"\s*[vV]?([0-9]+)\.([0-9]+)\.([0-9]+)(?:[-+][0-9A-Za-z.+-]*)?\s*")

    @staticmethod
    def parse_version(text: str) -> Tuple[int, int, int]:
        """Return ``(major, minor, patch)`` from a version text or image tag.

        Accepts ``"22.11.0"``, ``"v1.2.3"`` and a pre-release or build
        suffix after "-" or "+" (``"1.2.3-rc1"`` gives ``(1, 2, 3)``).
        Raises ``ValueError`` for any other text.
        """
        match = VersionUtil._VERSION.fullmatch(text) if isinstance(text, str) else None
        if match is None:
            raise ValueError(f"not a version: {text!r}")
        major, minor, patch = (int(group) for group in match.groups())
        return major, minor, patch


class CoreTextUtil:
    """General text helpers."""

    @staticmethod
    def get_last_index_of(text: str, sub: str) -> int:
        """Index of the last occurrence of ``sub`` in ``text``, -1 when absent."""
        return text.rfind(sub)

    @staticmethod
    def get_hashed_text(text: str) -> str:
        """Hex SHA-256 digest of the UTF-8 bytes of ``text``.

        Unlike ``hash()`` it is the same in every process and release.
        """
        return hashlib.sha256(text.encode("utf-8")).hexdigest()


class VMRTimer:
    """A stopwatch that starts when it is made."""

    def __init__(self) -> None:
        self._started = time.perf_counter()

    def start(self) -> None:
        """Restart the stopwatch."""
        self._started = time.perf_counter()

    def seconds_passed(self) -> float:
        """Seconds since the stopwatch was made or last restarted."""
        return time.perf_counter() - self._started
