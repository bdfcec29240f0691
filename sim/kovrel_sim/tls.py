"""A self-signed certificate for the stand-ins' HTTPS endpoints.

It is made once per process, with the ``openssl`` command or else the ``cryptography`` package,
and kept in a temporary folder that is removed at exit; every stand-in shares one server context,
so starting many of them costs nothing after the first.
"""
from __future__ import annotations

import atexit
import datetime
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
from typing import Optional, Tuple

COMMON_NAME = "kovrel stand-in"

_lock = threading.Lock()
_files: Optional[Tuple[str, str]] = None
_context: Optional[ssl.SSLContext] = None


def certificate_files() -> Tuple[str, str]:
    """(certificate path, private key path) of this process's self-signed certificate, in PEM."""
    global _files
    with _lock:
        if _files is None:
            folder = tempfile.mkdtemp(prefix="kovrel-sim-tls-")
            atexit.register(shutil.rmtree, folder, True)
            cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
            _make_certificate(cert, key)
            _files = (cert, key)
        return _files


def server_context() -> ssl.SSLContext:
    """A server-side TLS context holding the certificate, shared by every stand-in."""
    global _context
    cert, key = certificate_files()
    with _lock:
        if _context is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            _context = context
        return _context


def _make_certificate(cert: str, key: str) -> None:
    problems = []
    openssl = shutil.which("openssl")
    if openssl is not None:
        # An EC key: generating it takes milliseconds where RSA takes a noticeable pause.
        run = subprocess.run(
            [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "3650", "-subj", "/CN=" + COMMON_NAME],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if run.returncode == 0:
            return
        problems.append("openssl failed: " + run.stderr.decode("utf-8", "replace").strip())
    else:
        problems.append("no openssl command on PATH")
    try:
        _make_with_cryptography(cert, key)
        return
    except ImportError:
        problems.append("the cryptography package is not installed")
    raise RuntimeError("cannot make the stand-ins' TLS certificate: " + "; ".join(problems))


def _make_with_cryptography(cert: str, key: str) -> None:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    private = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, COMMON_NAME)])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder()
                   .subject_name(name).issuer_name(name)
                   .public_key(private.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .sign(private, hashes.SHA256()))
    with open(key, "wb") as out:
        out.write(private.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.TraditionalOpenSSL,
                                        serialization.NoEncryption()))
    with open(cert, "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
