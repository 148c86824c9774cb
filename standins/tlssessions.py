"""TLS material for a node and the application user that talks to it.

``SSLSessionManager().get_final_package()`` makes two separate certificate
authorities, a server certificate for the node signed by one and a client
certificate for the application user signed by the other. Keys stay in
memory and are never logged.
"""

from __future__ import annotations

import datetime
import ipaddress
import threading
from typing import Optional, Tuple

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_CA_DAYS = 3650
_LEAF_DAYS = 825
_ORGANIZATION = "velmora"


def _new_key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP256R1())


def _name(common_name: str) -> x509.Name:
    return x509.Name(
        [
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, _ORGANIZATION),
            x509.NameAttribute(NameOID.COMMON_NAME, common_name),
        ]
    )


def _key_usage(*, signing: bool, ca: bool) -> x509.KeyUsage:
    return x509.KeyUsage(
        digital_signature=signing,
        content_commitment=False,
        key_encipherment=False,
        data_encipherment=False,
        key_agreement=False,
        key_cert_sign=ca,
        crl_sign=ca,
        encipher_only=False,
        decipher_only=False,
    )


def _builder(subject: x509.Name, issuer: x509.Name, public_key, days: int) -> x509.CertificateBuilder:
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=days))
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    )


def _make_ca(common_name: str) -> Tuple[ec.EllipticCurvePrivateKey, x509.Certificate]:
    key = _new_key()
    name = _name(common_name)
    cert = (
        _builder(name, name, key.public_key(), _CA_DAYS)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(_key_usage(signing=False, ca=True), critical=True)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def _make_leaf(
    common_name: str,
    usage: x509.ObjectIdentifier,
    ca_key: ec.EllipticCurvePrivateKey,
    ca_cert: x509.Certificate,
    alt_names: Optional[list] = None,
) -> Tuple[ec.EllipticCurvePrivateKey, x509.Certificate]:
    key = _new_key()
    builder = (
        _builder(_name(common_name), ca_cert.subject, key.public_key(), _LEAF_DAYS)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(_key_usage(signing=True, ca=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    )
    if alt_names:
        builder = builder.add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
    return key, builder.sign(ca_key, hashes.SHA256())


def _cert_pem(cert: x509.Certificate) -> str:
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def _key_pem(key: ec.EllipticCurvePrivateKey) -> str:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    ).decode("ascii")


class SSLSessionManager:
    """Makes, once per manager, the TLS material of one node session."""

    def __init__(self) -> None:
        self._package: Optional[Tuple[str, str, str, str, str]] = None
        self._lock = threading.Lock()

    def get_final_package(self) -> Tuple[str, str, str, str, str]:
        """Return five PEM texts, in this order:

        1. the node's server certificate, signed by the root CA of item 4,
           for DNS "localhost" and IP 127.0.0.1, usable for serverAuth;
        2. the server's private key (unencrypted PKCS8);
        3. the CA certificate that signs the application's client certificates;
        4. the root CA certificate that signs the server certificate;
        5. the application user's client certificate (clientAuth) followed
           by its private key, ready for ``SSLContext.load_cert_chain``.

        The material is made on the first call and reused afterwards.
        """
        with self._lock:
            if self._package is None:
                self._package = self._generate()
            return self._package

    @staticmethod
    def _generate() -> Tuple[str, str, str, str, str]:
        root_key, root_cert = _make_ca("Velmora Node Root CA")
        client_ca_key, client_ca_cert = _make_ca("Velmora Application Client CA")
        server_key, server_cert = _make_leaf(
            "localhost",
            ExtendedKeyUsageOID.SERVER_AUTH,
            root_key,
            root_cert,
            [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))],
        )
        user_key, user_cert = _make_leaf(
            "velmora-application-user",
            ExtendedKeyUsageOID.CLIENT_AUTH,
            client_ca_key,
            client_ca_cert,
        )
        return (
            _cert_pem(server_cert),
            _key_pem(server_key),
            _cert_pem(client_ca_cert),
            _cert_pem(root_cert),
            _cert_pem(user_cert) + _key_pem(user_key),
        )
