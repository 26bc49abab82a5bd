"""Key material made at run time, never committed: a test CA with a server
certificate for "localhost" and 127.0.0.1 (openssl command line), and minisign
key pairs for update signatures (the `minisign` tool, keys without password).
Each piece is made once into the work directory and reused while it is valid."""

import base64
import os
import secrets
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

TOOL_TIMEOUT = 60  # seconds; every external tool call is bounded


class MaterialError(RuntimeError):
    pass


def _run(cmd, cwd=None):
    try:
        done = subprocess.run(
            cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT
        )
    except FileNotFoundError as e:
        raise MaterialError(f"{cmd[0]} is not installed (Debian package {cmd[0]})") from e
    if done.returncode != 0:
        raise MaterialError(
            f"{' '.join(map(str, cmd))} failed ({done.returncode}): {done.stderr.decode(errors='replace').strip()}"
        )
    return done


@dataclass(frozen=True)
class TlsFiles:
    ca: Path  # the CA certificate clients trust
    cert: Path  # the server certificate
    key: Path  # the server's private key


_CA_CONFIG = """\
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = Tovrel Halvet stand-in test CA
[ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""

_CSR_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
"""

_SERVER_EXT = """\
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _valid_for_a_day(cert: Path) -> bool:
    if not cert.is_file():
        return False
    done = subprocess.run(
        ["openssl", "x509", "-checkend", "86400", "-noout", "-in", str(cert)],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT,
    )
    return done.returncode == 0


def _publish(tmp: Path, names, dest: Path):
    # Rename into place one by one; the last name is the one the cache check
    # looks at, so a half-published set is made again next time.
    for name in names:
        os.replace(tmp / name, dest / name)


def make_tls(directory: Path) -> TlsFiles:
    directory.mkdir(parents=True, exist_ok=True)
    files = TlsFiles(directory / "ca.pem", directory / "server.pem", directory / "server.key")
    ca_key = directory / "ca.key"
    with tempfile.TemporaryDirectory(dir=directory) as tmpname:
        tmp = Path(tmpname)
        made_ca = False
        if not (ca_key.is_file() and _valid_for_a_day(files.ca)):
            (tmp / "ca.cnf").write_text(_CA_CONFIG)
            _run(["openssl", "req", "-x509", "-config", "ca.cnf", *_EC_KEY, "-keyout", "ca.key",
                  "-out", "ca.pem", "-days", "3650"], cwd=tmp)
            os.chmod(tmp / "ca.key", 0o600)
            _publish(tmp, ["ca.key", "ca.pem"], directory)
            made_ca = True
        if made_ca or not (files.key.is_file() and _valid_for_a_day(files.cert)):
            (tmp / "csr.cnf").write_text(_CSR_CONFIG)
            (tmp / "ext.cnf").write_text(_SERVER_EXT)
            _run(["openssl", "req", "-new", "-config", "csr.cnf", *_EC_KEY, "-keyout", "server.key",
                  "-out", "server.csr"], cwd=tmp)
            _run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", str(files.ca), "-CAkey", str(ca_key),
                  "-set_serial", str(secrets.randbits(62) + 1), "-days", "825", "-extfile", "ext.cnf",
                  "-extensions", "ext", "-out", "server.pem"], cwd=tmp)
            os.chmod(tmp / "server.key", 0o600)
            _publish(tmp, ["server.key", "server.pem"], directory)
    return files


@dataclass(frozen=True)
class SigningKey:
    public: Path  # the two-line public key file
    secret: Path  # the secret key file, no password

    def public_base64(self) -> str:
        """The public key file as one base64 text, the form the launcher's
        manifest carries (152 characters for a standard minisign key)."""
        return base64.b64encode(self.public.read_bytes()).decode("ascii")


def make_signing_key(directory: Path, name: str) -> SigningKey:
    directory.mkdir(parents=True, exist_ok=True)
    key = SigningKey(directory / f"{name}.pub", directory / f"{name}.key")
    if key.public.is_file() and key.secret.is_file():
        return key
    with tempfile.TemporaryDirectory(dir=directory) as tmpname:
        tmp = Path(tmpname)
        _run(["minisign", "-G", "-W", "-p", str(tmp / key.public.name), "-s", str(tmp / key.secret.name)])
        _publish(tmp, [key.secret.name, key.public.name], directory)
    return key


def sign_file(key: SigningKey, path: Path, trusted_comment: str) -> str:
    """The minisign signature file's text for the file at path."""
    with tempfile.TemporaryDirectory() as tmpname:
        sig = Path(tmpname) / "file.minisig"
        _run(["minisign", "-S", "-s", str(key.secret), "-m", str(path), "-x", str(sig), "-t", trusted_comment])
        return sig.read_text()


def sign_bytes(key: SigningKey, data: bytes, trusted_comment: str) -> str:
    with tempfile.TemporaryDirectory() as tmpname:
        path = Path(tmpname) / "data"
        path.write_bytes(data)
        return sign_file(key, path, trusted_comment)


def tools_missing():
    """Names of the command-line tools this module needs and cannot find."""
    return [tool for tool in ("openssl", "minisign") if shutil.which(tool) is None]
