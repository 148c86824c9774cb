"""Tests of the plain-Python stand-ins for velmoracore.util and velmoracore.tlssessions."""

import hashlib
import platform
import socket
import ssl
import threading
import time
from datetime import date, datetime, timezone

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID

from velmoracore import tlssessions, util

T = util.ObjectMetaTextUtil


@pytest.mark.parametrize(
    "key, expected",
    [
        ("a/b/c.csv", ("a/b/", "c.csv")),
        ("c.csv", ("", "c.csv")),
        ("a/b/", ("a/b/", "")),
        ("/c.csv", ("/", "c.csv")),
        ("", ("", "")),
        (None, (None, None)),
    ],
)
def test_split_to_prefix_and_name(key, expected):
    result = T.split_to_prefix_and_name(key)
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize(
    "path, expected",
    [
        ("flows/x.vmr", ".vmr"),
        ("Report.XLSX", ".XLSX"),
        ("a/b/c.csv", ".csv"),
        ("upload/c.csv.part", ".part"),
        ("C:\\data\\sheet.xlsx", ".xlsx"),
        ("folder.d/README", False),
        ("a/.env", False),
        ("name.", False),
        ("", False),
    ],
)
def test_get_extension_and_has_extension(path, expected):
    assert T.get_extension(path) == expected
    assert util.FilePathUtil.has_extension(path) is (expected is not False)


@pytest.mark.parametrize(
    "arn, expected",
    [
        ("arn:aws:iam::123456789012:instance-profile/path/Name", "Name"),
        ("arn:aws:iam::123456789012:instance-profile/Name", "Name"),
        ("arn:aws-cn:iam::123456789012:instance-profile/a/b/Other-1", "Other-1"),
        ("arn:aws:iam::123456789012:role/Name", None),
        ("arn:aws:s3:::bucket/instance-profile/Name", None),
        ("Name", None),
        (None, None),
    ],
)
def test_get_profile_name_from_arn(arn, expected):
    assert T.get_profile_name_from_arn(arn) == expected


@pytest.mark.parametrize(
    "arn, expected",
    [
        ("arn:aws:s3:::bucket/key", "s3://bucket/key"),
        ("arn:aws:s3:::bucket/a/b/c.csv", "s3://bucket/a/b/c.csv"),
        ("arn:aws-us-gov:s3:::bucket/k", "s3://bucket/k"),
        ("arn:aws:s3:::bucket", "s3://bucket"),
        ("arn:aws:s3:::", None),
        ("arn:aws:iam::123456789012:instance-profile/Name", None),
        ("s3://bucket/key", None),
        (None, None),
    ],
)
def test_convert_s3_arn_to_s3_uri(arn, expected):
    assert T.convert_s3_arn_to_s3_uri(arn) == expected


@pytest.mark.parametrize(
    "uri, expected",
    [
        ("s3://bucket/some/key", ("bucket", "some/key")),
        ("s3://bucket/key.csv", ("bucket", "key.csv")),
        ("s3://bucket/", ("bucket", "")),
        ("s3://bucket", ("bucket", "")),
    ],
)
def test_parse_s3_uri(uri, expected):
    assert T.parse_s3_uri(uri) == expected


@pytest.mark.parametrize("uri", ["https://bucket/key", "s3://", "s3:///key", "bucket/key", None])
def test_parse_s3_uri_rejects_other_texts(uri):
    with pytest.raises(ValueError):
        T.parse_s3_uri(uri)


_NOW = datetime(2024, 3, 5, 12, 30, 15)


@pytest.mark.parametrize(
    "value, expected",
    [
        (1700000000, datetime.fromtimestamp(1700000000)),
        (1700000000.5, datetime.fromtimestamp(1700000000.5)),
        ("2024-03-05T12:30:15", _NOW),
        ("2024-03-05", datetime(2024, 3, 5)),
        (
            "2024-03-05T12:30:15Z",
            datetime(2024, 3, 5, 12, 30, 15, tzinfo=timezone.utc).astimezone().replace(tzinfo=None),
        ),
        (_NOW, _NOW),
        (date(2024, 3, 5), datetime(2024, 3, 5)),
        (None, None),
        (True, None),
        ("", None),
        ("not a date", None),
        (float("nan"), None),
        (1e300, None),
        ([1700000000], None),
    ],
)
def test_date_parse(value, expected):
    result = util.DateUtil.parse(value)
    assert result == expected
    if result is not None:
        assert result.tzinfo is None


@pytest.mark.parametrize(
    "part, whole, expected",
    [(1, 4, 25.0), (3, 3, 100.0), (0, 7, 0.0), (1, 3, 100 / 3), (5, 2, 250.0)],
)
def test_to_percentage(part, whole, expected):
    result = util.MathUtil.to_percentage(part, whole)
    assert isinstance(result, float) and result == pytest.approx(expected)


@pytest.mark.parametrize(
    "whole, percentage, expected",
    [(1000, 10, 100), (200, 12.5, 25), (10, 25, 3), (7, 100, 7), (3, 33.3, 1), (1000, 0, 0), (1000, 0.29, 3)],
)
def test_calculate_with_percentage(whole, percentage, expected):
    result = util.MathUtil.calculate_with_percentage(whole, percentage)
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "number, expected",
    [
        (12345, 12000),
        (987, 990),
        (995, 1000),
        (150, 150),
        (155, 160),
        (99, 99),
        (5, 5),
        (42.5, 43),
        (0, 0),
        (-12345, -12000),
        (1234567.89, 1200000),
    ],
)
def test_round_number_to_readable_number(number, expected):
    result = util.NumberUtil.round_number_to_readable_number(number)
    assert type(result) is int and result == expected


def test_os_helper_matches_running_system():
    system = platform.system()
    assert util.OSHelper.is_windows() is (system == "Windows")
    assert util.OSHelper.is_mac() is (system == "Darwin")
    assert util.OSHelper.is_linux() is (system == "Linux")


@pytest.mark.parametrize("on_windows", [True, False])
def test_make_windows_file_hidden(monkeypatch, on_windows):
    calls = []
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: on_windows))
    monkeypatch.setattr(util.subprocess, "run", lambda *args, **kwargs: calls.append((args, kwargs)))
    util.OSHelper.make_windows_file_hidden("C:\\Users\\me\\.velmora")
    if on_windows:
        assert len(calls) == 1
        args, kwargs = calls[0]
        assert args == (["attrib", "+h", "C:\\Users\\me\\.velmora"],)
        assert not kwargs.get("shell")
    else:
        assert calls == []


@pytest.mark.parametrize(
    "text, expected",
    [
        ("22.11.0", (22, 11, 0)),
        ("v1.2.3", (1, 2, 3)),
        ("1.2.3-rc1", (1, 2, 3)),
        ("10.0.25+build.7", (10, 0, 25)),
    ],
)
def test_parse_version(text, expected):
    assert util.VersionUtil.parse_version(text) == expected


@pytest.mark.parametrize("text", ["latest", "1.2", "1.2.3.4", "v1.2.x", "1.2.3rc1", "", "١.٢.٣", None])
def test_parse_version_rejects_other_texts(text):
    with pytest.raises(ValueError):
        util.VersionUtil.parse_version(text)


@pytest.mark.parametrize(
    "text, sub, expected",
    [("a/b/c.csv", "/", 3), ("c.csv", "/", -1), ("/", "/", 0), ("", "/", -1), ("a//b", "//", 1)],
)
def test_get_last_index_of(text, sub, expected):
    assert util.CoreTextUtil.get_last_index_of(text, sub) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
        ("", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        ("grüße", hashlib.sha256("grüße".encode("utf-8")).hexdigest()),
    ],
)
def test_get_hashed_text(text, expected):
    assert util.CoreTextUtil.get_hashed_text(text) == expected


def test_vmr_timer_measures_since_last_start():
    timer = util.VMRTimer()
    time.sleep(0.05)
    first = timer.seconds_passed()
    assert isinstance(first, float) and first >= 0.05
    timer.start()
    assert 0.0 <= timer.seconds_passed() < first


# --- tlssessions -----------------------------------------------------------


@pytest.fixture(scope="module")
def package():
    return tlssessions.SSLSessionManager().get_final_package()


def _eku(cert):
    return list(cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value)


def test_package_shape_and_chain(package):
    assert type(package) is tuple and len(package) == 5
    assert all(isinstance(item, str) for item in package)
    server_pem, key_pem, client_ca_pem, root_pem, user_pem = package

    server = x509.load_pem_x509_certificate(server_pem.encode())
    client_ca = x509.load_pem_x509_certificate(client_ca_pem.encode())
    root = x509.load_pem_x509_certificate(root_pem.encode())
    user = x509.load_pem_x509_certificate(user_pem.encode())

    assert key_pem.startswith("-----BEGIN PRIVATE KEY-----")
    server_key = serialization.load_pem_private_key(key_pem.encode(), password=None)
    assert server_key.public_key().public_numbers() == server.public_key().public_numbers()

    assert user_pem.index("-----BEGIN CERTIFICATE-----") < user_pem.index("-----BEGIN PRIVATE KEY-----")
    user_key = serialization.load_pem_private_key(
        user_pem[user_pem.index("-----BEGIN PRIVATE KEY-----"):].encode(), password=None
    )
    assert user_key.public_key().public_numbers() == user.public_key().public_numbers()

    for ca in (root, client_ca):
        assert ca.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
        usage = ca.extensions.get_extension_for_class(x509.KeyUsage).value
        assert usage.key_cert_sign and usage.crl_sign
    assert root.subject != client_ca.subject

    server.verify_directly_issued_by(root)
    user.verify_directly_issued_by(client_ca)
    with pytest.raises(Exception):
        user.verify_directly_issued_by(root)
    with pytest.raises(Exception):
        server.verify_directly_issued_by(client_ca)

    assert _eku(server) == [ExtendedKeyUsageOID.SERVER_AUTH]
    assert _eku(user) == [ExtendedKeyUsageOID.CLIENT_AUTH]
    san = server.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert san.get_values_for_type(x509.DNSName) == ["localhost"]
    assert [str(ip) for ip in san.get_values_for_type(x509.IPAddress)] == ["127.0.0.1"]


def test_package_is_cached_per_manager_and_fresh_per_new_manager(package):
    manager = tlssessions.SSLSessionManager()
    first = manager.get_final_package()
    assert manager.get_final_package() == first
    assert all(a != b for a, b in zip(first, package))


def _write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("server_hostname", ["localhost", "127.0.0.1"])
def test_mutual_tls_loopback_handshake(package, tmp_path, server_hostname):
    server_pem, key_pem, client_ca_pem, root_pem, user_pem = package
    strict = getattr(ssl, "VERIFY_X509_STRICT", 0)

    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(_write(tmp_path, "server.pem", server_pem), _write(tmp_path, "server.key", key_pem))
    server_ctx.verify_mode = ssl.CERT_REQUIRED
    server_ctx.verify_flags |= strict
    server_ctx.load_verify_locations(cadata=client_ca_pem)

    client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_ctx.verify_flags |= strict
    client_ctx.load_verify_locations(cadata=root_pem)
    client_ctx.load_cert_chain(_write(tmp_path, "user.pem", user_pem))
    assert client_ctx.check_hostname and client_ctx.verify_mode == ssl.CERT_REQUIRED

    result = {}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]

    def serve():
        try:
            conn, _ = listener.accept()
            conn.settimeout(10)
            with server_ctx.wrap_socket(conn, server_side=True) as tls:
                result["server_peer"] = tls.getpeercert()
                tls.sendall(b"ok")
        except Exception as exc:  # reported by the main thread
            result["server_error"] = exc

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with client_ctx.wrap_socket(raw, server_hostname=server_hostname) as tls:
                client_peer = tls.getpeercert()
                reply = tls.recv(2)
    finally:
        thread.join(timeout=10)
        listener.close()

    assert not thread.is_alive()
    assert "server_error" not in result, result.get("server_error")
    assert reply == b"ok"
    assert dict(item[0] for item in client_peer["subject"])["commonName"] == "localhost"
    assert dict(item[0] for item in result["server_peer"]["subject"])["commonName"] == "velmora-application-user"


@pytest.mark.parametrize("kind", ["LOCAL_FILE", "CUSTOM_DB", None])
def test_unknown_connection_kind_lists_the_kinds(kind):
    from velmoracore.msgbase import ConnConfFactory
    with pytest.raises(ValueError) as e:
        ConnConfFactory.create_or_get({"conn_type": kind, "file_path": "x.csv"})
    assert str(e.value) == (f"{kind} is not a known connection configuration kind; the kinds are DISKIO (a local "
                            "file or folder), IN_MEMORY (a data frame handed over in memory), NODE_FILE (a file on "
                            "the worker node) and S3 (an object in S3)")
