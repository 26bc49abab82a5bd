#!/usr/bin/env python3
"""Publisher stand-in: an HTTPS server on 127.0.0.1 that plays the publisher's
site for the launcher's tests, benchmarks and demo.

It serves the catalogue and news under "/halvet", game builds and images, the
large benchmark build, and the launcher's update manifests with a
minisign-signed package under "/halvet/manifest.json" and
"/backup/tovrel-halvet/manifest.json". Faults (status, wrong length, slow or
cut-off bodies, bad signatures, other bodies, redirects) are switched per path
at run time, from Python or through POST "/__control".

As a program:  standin.py --dir WORK [--port N] [--demo] ...
From Python:   with StandIn(work_dir) as site: ... site.base, site.fault(...)
"""

import argparse
import base64
import fcntl
import fnmatch
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, fields
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

import standin_content as content  # noqa: E402
import standin_keys as material  # noqa: E402

CATALOGUE_PATH = "/halvet/projects.json"
NEWS_PATH = "/halvet/news.json"
MANIFEST_PATHS = {"/halvet/manifest.json": "/halvet", "/backup/tovrel-halvet/manifest.json": "/backup/tovrel-halvet"}
CONTROL_PATH = "/__control"
UPDATE_RE = re.compile(r"^(/halvet|/backup/tovrel-halvet)/updates/([^/]+)/([^/]+)$")
DEMO_PORT = 8443
DEFAULT_UPDATE_VERSION = "2.1.0"
LAUNCHER_VERSION = "2.0.2"  # the version the launcher is built as
DEFAULT_PUB_DATE = "2025-06-01T12:00:00Z"
SIGNATURE_MODES = ("good", "wrong-key", "tampered", "garbled", "empty")
CHUNK = 256 * 1024
IDLE_TIMEOUT = 30  # seconds a connection may sit idle or stall a write
LOG_LIMIT = 10000  # requests kept in the log
CONTROL_LIMIT = 16 << 20

_TYPES = {".json": "application/json", ".png": "image/png", ".zip": "application/zip"}


def _content_type(path: str) -> str:
    return _TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream")


# ---------------------------------------------------------------- faults


@dataclass
class Fault:
    """How one path misbehaves. Unset members leave that part normal."""

    status: int | None = None  # answer with this status (a short text body unless `body` is given)
    body: bytes | None = None  # answer with these bytes instead (malformed JSON, empty body, ...)
    content_type: str | None = None
    headers: dict | None = None  # extra or replaced response headers
    length_delta: int = 0  # Content-Length claims this many bytes more (or fewer) than are sent
    omit_length: bool = False  # no Content-Length: the body ends when the connection closes
    chunked: bool = False  # chunked transfer coding, no Content-Length
    cut_after: int | None = None  # close the connection after this many body bytes
    rate: int | None = None  # body bytes per second
    delay: float = 0.0  # seconds before the status line
    redirect: str | None = None  # answer with a redirect to this address (a path or any URL)
    redirect_status: int = 302

    @classmethod
    def from_options(cls, options: dict) -> "Fault":
        names = {f.name for f in fields(cls)}
        unknown = set(options) - names
        if unknown:
            raise ValueError(f"unknown fault options: {', '.join(sorted(unknown))}")
        fault = cls(**options)
        if isinstance(fault.body, str):
            fault.body = fault.body.encode()
        for name in ("status", "cut_after", "rate", "length_delta", "redirect_status"):
            value = getattr(fault, name)
            if value is not None and (not isinstance(value, int) or isinstance(value, bool)):
                raise ValueError(f"fault option {name} must be an integer")
        if fault.rate is not None and fault.rate <= 0:
            raise ValueError("fault option rate must be positive")
        if fault.cut_after is not None and fault.cut_after < 0:
            raise ValueError("fault option cut_after must not be negative")
        if fault.delay < 0:
            raise ValueError("fault option delay must not be negative")
        return fault


NO_FAULT = Fault()


# ---------------------------------------------------------------- bodies


class _BytesBody:
    def __init__(self, data: bytes, content_type: str):
        self.data, self.size, self.content_type = data, len(data), content_type

    @contextmanager
    def open(self):
        yield self

    def read(self, offset, n):
        return self.data[offset: offset + n]


class _FileBody:
    def __init__(self, path: Path, content_type: str):
        self.path, self.size, self.content_type = path, path.stat().st_size, content_type

    @contextmanager
    def open(self):
        fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            yield _FileReader(fd)
        finally:
            os.close(fd)


class _FileReader:
    def __init__(self, fd):
        self.fd = fd

    def read(self, offset, n):
        return os.pread(self.fd, n, offset)


class _LargeBody:
    def __init__(self, large: content.LargeZip):
        self.large, self.size, self.content_type = large, large.size, "application/zip"

    @contextmanager
    def open(self):
        yield self.large


def _parse_range(header: str, size: int):
    """(start, end) of a single "bytes=" range, end exclusive; None when the
    header is not one satisfiable range."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header or "")
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        return (max(0, size - n), size) if n > 0 and size > 0 else None
    start = int(m.group(1))
    end = size if m.group(2) == "" else min(size, int(m.group(2)) + 1)
    return (start, end) if start < size and start < end else None


# ---------------------------------------------------------------- server


class _Server(ThreadingHTTPServer):
    daemon_threads = False  # server_close joins the handler threads
    block_on_close = True

    def __init__(self, address, owner):
        self.owner = owner
        super().__init__(address, _Handler)

    def server_bind(self):
        # The base class looks the host name up, which can stall; the name is
        # never used.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
            return  # a client went away or failed its handshake
        super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "halvet-standin"
    sys_version = ""
    timeout = IDLE_TIMEOUT

    # -- connection

    def setup(self):
        owner = self.server.owner
        raw = self.request
        raw.settimeout(10)
        tls = owner._tls.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        owner._track(tls, True)
        self.request = tls
        try:
            tls.do_handshake()
        except BaseException:
            owner._track(tls, False)
            tls.close()
            raise
        super().setup()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        finally:
            self.server.owner._track(self.request, False)
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.request.close()

    def log_message(self, format, *args):
        if self.server.owner.verbose:
            sys.stderr.write("standin: %s\n" % (format % args))

    # -- methods

    def do_GET(self):
        self._serve(head=False)

    def do_HEAD(self):
        self._serve(head=True)

    def do_POST(self):
        path = unquote(urlsplit(self.path).path)
        self.server.owner._log(self, path)
        if path != CONTROL_PATH:
            self._simple(405, b"only GET and HEAD here\n", "text/plain")
            return
        length = int(self.headers.get("Content-Length") or 0)
        if length > CONTROL_LIMIT:
            self._simple(413, b"too large\n", "text/plain")
            return
        try:
            reply = self.server.owner._control(json.loads(self.rfile.read(length) or b"{}"))
            self._simple(200, json.dumps(reply).encode(), "application/json")
        except (ValueError, TypeError, KeyError) as e:
            self._simple(400, f"{e}\n".encode(), "text/plain")

    # -- answers

    def _simple(self, status, body, content_type, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _serve(self, head):
        owner = self.server.owner
        path = unquote(urlsplit(self.path).path)
        owner._log(self, path)
        fault = owner._fault_for(path)
        if fault.delay and owner._stopping.wait(fault.delay):
            self.close_connection = True
            return
        if fault.redirect is not None:
            self._simple(fault.redirect_status, b"", "text/plain", {"Location": fault.redirect})
            return

        status, ranged = 200, None
        if fault.body is not None:
            body = _BytesBody(fault.body, fault.content_type or _content_type(path))
            status = fault.status or 200
        else:
            body = owner._resolve(path)
            if body is None:
                status = 404
            if fault.status is not None:
                status = fault.status
            if body is None or not 200 <= status < 300:
                body = _BytesBody(f"HTTP {status} from the publisher stand-in\n".encode(), "text/plain")
            elif status == 200 and self.headers.get("Range"):
                ranged = _parse_range(self.headers["Range"], body.size)
                if ranged is None:
                    self._simple(416, b"", "text/plain", {"Content-Range": f"bytes */{body.size}"})
                    return
                status = 206
        bodiless = status in (204, 205, 304) or 100 <= status < 200

        start, end = ranged or (0, body.size)
        length = end - start
        self.send_response(status)
        headers = {"Content-Type": fault.content_type or body.content_type}
        if not bodiless:
            if fault.chunked:
                headers["Transfer-Encoding"] = "chunked"
            elif not fault.omit_length:
                headers["Content-Length"] = str(max(0, length + fault.length_delta))
            if ranged:
                headers["Content-Range"] = f"bytes {start}-{end - 1}/{body.size}"
            headers["Accept-Ranges"] = "bytes"
        if fault.omit_length or fault.length_delta or fault.cut_after is not None:
            self.close_connection = True
            headers["Connection"] = "close"
        headers.update(fault.headers or {})
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if head or bodiless:
            return
        try:
            complete = self._send_body(body, start, length, fault)
        except (OSError, ssl.SSLError):
            self.close_connection = True
            return
        if not complete:
            self.close_connection = True  # cut: no TLS close_notify, the client sees a broken stream
        elif fault.omit_length and not fault.chunked:
            self._close_tls()  # the clean end of a body delimited by the connection's end

    def _send_body(self, body, start, length, fault) -> bool:
        owner = self.server.owner
        limit = length if fault.cut_after is None else min(length, fault.cut_after)
        chunk = CHUNK if fault.rate is None else max(1, min(CHUNK, fault.rate // 10))
        sent, began = 0, time.monotonic()
        with body.open() as reader:
            while sent < limit:
                if owner._stopping.is_set():
                    return False
                data = reader.read(start + sent, min(chunk, limit - sent))
                if not data:
                    return False
                if fault.chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    self.wfile.write(data)
                sent += len(data)
                if fault.rate is not None:
                    due = sent / fault.rate - (time.monotonic() - began)
                    if due > 0 and owner._stopping.wait(due):
                        return False
        if sent < length:
            return False
        if fault.chunked:
            self.wfile.write(b"0\r\n\r\n")
        return True

    def _close_tls(self):
        self.close_connection = True
        try:
            self.request.settimeout(1)
            self.request.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass


# ---------------------------------------------------------------- the stand-in


class StandIn:
    """The publisher stand-in. Start it, point the launcher (or a client) at
    `base`, trusting `ca_file`, and stop it; it is also a context manager."""

    def __init__(self, work_dir, port=0, large_size=1 << 30, list_large=False, launcher_package=None,
                 update_version=DEFAULT_UPDATE_VERSION, verbose=False):
        self.work = Path(work_dir).resolve()
        self.site_dir = self.work / "site"
        self.requested_port = port
        self.large = content.LargeZip(large_size)
        self.list_large = list_large
        self.verbose = verbose
        self._default_update = {
            "version": update_version,
            "notes": None,
            "pub_date": DEFAULT_PUB_DATE,
            "signature": "good",
            "package": Path(launcher_package).resolve() if launcher_package else None,
        }
        self._lock = threading.Lock()
        self._sign_lock = threading.Lock()
        self._signatures = {}
        self._conns = set()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self._reset_state()

    # -- life

    def start(self):
        if self._server is not None:
            return self
        missing = material.tools_missing()
        if missing:
            raise material.MaterialError("missing tools: " + ", ".join(missing))
        self.work.mkdir(parents=True, exist_ok=True)
        with self._work_lock():
            self.tls = material.make_tls(self.work / "tls")
            self.update_key = material.make_signing_key(self.work / "keys", "update")
            self.other_key = material.make_signing_key(self.work / "keys", "other")
            content.prepare_site(self.site_dir, self.work / "tmp")
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(self.tls.cert, self.tls.key)
        self._tls.set_alpn_protocols(["http/1.1"])
        self._stopping.clear()
        self._server = _Server(("127.0.0.1", self.requested_port), self)
        self.port = self._server.server_address[1]
        self.base = f"https://localhost:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="standin", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        server, self._server = self._server, None
        if server is None:
            return
        self._stopping.set()
        server.shutdown()
        with self._lock:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        server.server_close()  # joins every handler thread
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @contextmanager
    def _work_lock(self):
        # Two stand-ins on one work directory make its files one at a time.
        with open(self.work / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            yield

    def _track(self, conn, add):
        with self._lock:
            (self._conns.add if add else self._conns.discard)(conn)

    # -- what callers read

    @property
    def ca_file(self) -> Path:
        return self.tls.ca

    @property
    def cert_file(self) -> Path:
        return self.tls.cert

    @property
    def pubkey(self) -> str:
        """Base64 of the update public key file, as the launcher's build takes it."""
        return self.update_key.public_base64()

    @property
    def pubkey_file(self) -> Path:
        return self.update_key.public

    def url(self, path: str) -> str:
        return self.base + path

    def ssl_context(self) -> ssl.SSLContext:
        """A client context that trusts the stand-in's CA only."""
        return ssl.create_default_context(cafile=str(self.ca_file))

    def catalogue(self) -> dict:
        """The default `projects.json` document (a fresh copy to edit and `put`)."""
        return content.catalogue(self.base, self.site_dir, self.large if self.list_large else None)

    def news(self) -> dict:
        return content.news(self.base)

    def requests(self) -> list:
        """Requests seen since the last reset: method, path, query, range, headers."""
        with self._lock:
            return list(self._requests)

    def update_package(self) -> Path:
        """The launcher package file the manifests currently offer."""
        with self._lock:
            update = dict(self._update)
        return self._package_file(update)

    def manifest(self, path="/halvet/manifest.json") -> dict:
        return self._manifest(MANIFEST_PATHS[path])

    # -- switches

    def fault(self, path: str, **options):
        """Make `path` (exact, or a pattern with "*") misbehave; see `Fault`."""
        fault = Fault.from_options(options)
        with self._lock:
            self._faults[path] = fault

    def clear(self, path: str):
        with self._lock:
            self._faults.pop(path, None)

    def put(self, path: str, data, content_type=None):
        """Serve these bytes (or this JSON-able value) at path, over anything else there."""
        if not isinstance(data, (bytes, str)):
            data = json.dumps(data, ensure_ascii=False).encode()
        elif isinstance(data, str):
            data = data.encode()
        with self._lock:
            self._puts[path] = _BytesBody(data, content_type or _content_type(path))

    def set_update(self, version=None, notes=None, pub_date=None, signature=None, package=None):
        """Change what the update manifests offer. signature: one of
        "good", "wrong-key" (signed by another key), "tampered" (right key,
        other content), "garbled" (not a signature), "empty"."""
        if signature is not None and signature not in SIGNATURE_MODES:
            raise ValueError(f"signature must be one of {', '.join(SIGNATURE_MODES)}")
        if version is not None and (not version or "/" in version):
            raise ValueError("bad version text")
        with self._lock:
            for key, value in (("version", version), ("notes", notes), ("pub_date", pub_date),
                               ("signature", signature)):
                if value is not None:
                    self._update[key] = value
            if package is not None:
                self._update["package"] = Path(package).resolve()

    def reset(self):
        """Back to the defaults: no faults, no replaced files, the default update, an empty log."""
        self._reset_state()

    def _reset_state(self):
        with self._lock:
            self._faults = {}
            self._puts = {}
            self._update = dict(self._default_update)
            self._requests = []

    # -- request side

    def _log(self, handler, path):
        entry = {
            "method": handler.command,
            "path": path,
            "query": urlsplit(handler.path).query,
            "range": handler.headers.get("Range"),
            "headers": {k.lower(): v for k, v in handler.headers.items()},
        }
        with self._lock:
            if len(self._requests) < LOG_LIMIT:
                self._requests.append(entry)

    def _fault_for(self, path) -> Fault:
        with self._lock:
            fault = self._faults.get(path)
            if fault is not None:
                return fault
            for pattern, fault in self._faults.items():
                if "*" in pattern and fnmatch.fnmatchcase(path, pattern):
                    return fault
        return NO_FAULT

    def _resolve(self, path):
        with self._lock:
            put = self._puts.get(path)
            update = dict(self._update)
        if put is not None:
            return put
        if path == CATALOGUE_PATH:
            return _BytesBody(self._json(self.catalogue()), "application/json")
        if path == NEWS_PATH:
            return _BytesBody(self._json(self.news()), "application/json")
        if path in MANIFEST_PATHS:
            return _BytesBody(self._json(self._manifest(MANIFEST_PATHS[path])), "application/json")
        if path == content.LARGE_PATH:
            return _LargeBody(self.large)
        m = UPDATE_RE.match(path)
        if m:
            if m.group(2) == update["version"] and m.group(3) == self._package_name(update):
                return _FileBody(self._package_file(update), "application/octet-stream")
            return None
        if path.startswith((content.BUILDS + "/", content.IMAGES + "/")):
            parts = path.lstrip("/").split("/")
            if any(p in ("", ".", "..") for p in parts):
                return None
            file = self.site_dir.joinpath(*parts)
            if file.is_file():
                return _FileBody(file, _content_type(path))
        return None

    @staticmethod
    def _json(value) -> bytes:
        return json.dumps(value, ensure_ascii=False, indent=2).encode()

    # -- updates

    @staticmethod
    def _package_name(update) -> str:
        package = update["package"]
        return package.name if package else f"tovrel-halvet-{update['version']}"

    def _package_file(self, update) -> Path:
        if update["package"]:
            return update["package"]
        file = self.work / "updates" / update["version"] / self._package_name(update)
        if not file.is_file():
            content.write_atomic(file, content.standin_package(update["version"]), 0o755)
        return file

    def _signature(self, update) -> str:
        """Base64 of the minisign signature file's text for the package, as the
        chosen signature mode makes it."""
        mode = update["signature"]
        if mode == "empty":
            return ""
        if mode == "garbled":
            return base64.b64encode(b"untrusted comment: not a signature\nZ2FyYmxlZA==\n").decode()
        package = self._package_file(update)
        st = package.stat()
        cache_key = (mode, str(package), st.st_mtime_ns, st.st_size, update["version"])
        with self._sign_lock:
            text = self._signatures.get(cache_key)
            if text is None:
                comment = f"tovrel-halvet {update['version']} {self._package_name(update)}"
                if mode == "good":
                    text = material.sign_file(self.update_key, package, comment)
                elif mode == "wrong-key":
                    text = material.sign_file(self.other_key, package, comment)
                else:  # tampered: the right key over other bytes
                    text = material.sign_bytes(self.update_key, package.read_bytes() + b"\0tampered", comment)
                self._signatures[cache_key] = text
        return base64.b64encode(text.encode()).decode()

    def _manifest(self, prefix) -> dict:
        """The update manifest: the offered version, its notes and date, and per
        platform key the package address and its signature. Only this machine's
        Linux key names a package that is served; the other keys name addresses
        that answer 404, so picking the wrong entry fails loudly."""
        with self._lock:
            update = dict(self._update)
        version = update["version"]
        folder = f"{self.base}{prefix}/updates/{version}"
        return {
            "version": version,
            "notes": update["notes"] if update["notes"] is not None else f"Tovrel Halvet {version}: stand-in release.",
            "pub_date": update["pub_date"],
            "platforms": {
                content.LINUX: {"signature": self._signature(update), "url": f"{folder}/{self._package_name(update)}"},
                "windows-x86_64": {"signature": "", "url": f"{folder}/tovrel-halvet-{version}-setup.exe"},
                "darwin-aarch64": {"signature": "", "url": f"{folder}/tovrel-halvet-{version}.app.tar.gz"},
            },
        }

    # -- remote control

    def _control(self, request: dict) -> dict:
        action = request.get("action")
        if action == "reset":
            self.reset()
        elif action == "fault":
            options = {k: v for k, v in request.items() if k not in ("action", "path", "body_base64")}
            if "body_base64" in request:
                options["body"] = base64.b64decode(request["body_base64"])
            self.fault(request["path"], **options)
        elif action == "clear":
            self.clear(request["path"])
        elif action == "put":
            data = base64.b64decode(request["body_base64"]) if "body_base64" in request else request["body"]
            self.put(request["path"], data, request.get("content_type"))
        elif action == "update":
            self.set_update(**{k: v for k, v in request.items() if k in ("version", "notes", "pub_date", "signature")})
        elif action == "requests":
            return {"ok": True, "requests": self.requests()}
        else:
            raise ValueError(f"unknown action {action!r}")
        return {"ok": True}


# ---------------------------------------------------------------- program


def _ready_line(site: StandIn) -> str:
    return f"standin base={site.base} ca={site.ca_file} cert={site.cert_file} pubkey={site.pubkey}"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="HTTPS stand-in for the publisher's site, on 127.0.0.1.")
    parser.add_argument("--dir", required=True, help="work directory for keys, certificates and builds (reused)")
    parser.add_argument("--port", type=int, help=f"port (default: free; with --demo {DEMO_PORT}, or free when taken)")
    parser.add_argument("--demo", action="store_true", help="serve the sample site for a person trying the launcher")
    parser.add_argument("--large-size", type=int, default=1 << 30, help="bytes of data in /halvet/builds/large.zip")
    parser.add_argument("--list-large", action="store_true", help="list the large build in the catalogue")
    parser.add_argument("--launcher-package", help="file to offer as the launcher update (default: a stand-in)")
    parser.add_argument("--update-version",
                        help=f"launcher version the manifests offer (default {DEFAULT_UPDATE_VERSION}; with --demo and "
                             f"no --launcher-package {LAUNCHER_VERSION}, so that nothing replaces the demo's launcher)")
    parser.add_argument("--ready-file", help="also write the ready line into this file")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args(argv)

    update_version = args.update_version
    if update_version is None:
        update_version = LAUNCHER_VERSION if args.demo and not args.launcher_package else DEFAULT_UPDATE_VERSION
    options = dict(large_size=args.large_size, list_large=args.list_large, launcher_package=args.launcher_package,
                   update_version=update_version, verbose=args.verbose)
    port = args.port if args.port is not None else (DEMO_PORT if args.demo else 0)
    site = StandIn(args.dir, port=port, **options)
    try:
        site.start()
    except OSError as e:
        if not (args.demo and args.port is None):
            raise
        print(f"standin: port {port} is taken ({e.strerror}); using a free one", file=sys.stderr)
        site = StandIn(args.dir, port=0, **options).start()

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop.set())
    parent = os.getppid()
    try:
        line = _ready_line(site)
        if args.ready_file:
            content.write_atomic(Path(args.ready_file), (line + "\n").encode())
        print(line, flush=True)
        if args.demo:
            print(f"standin: the publisher's demo site is at {site.base}; Ctrl+C stops it", file=sys.stderr)
        # Serve until a signal, or until the process that started us is gone.
        while not stop.wait(1.0):
            if os.getppid() != parent:
                break
    finally:
        site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
