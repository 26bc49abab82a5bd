"""Tests of the publisher stand-in: what it serves, its TLS and signatures,
its fault switches, and that it leaves nothing running."""

import base64
import http.client
import io
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path
from urllib.parse import urlsplit

TOOL = Path(__file__).resolve().parents[2] / "tools" / "standin"
sys.path.insert(0, str(TOOL))

import standin  # noqa: E402
import standin_content  # noqa: E402

LINUX = standin_content.linux_key()


class Reply:
    def __init__(self, status, headers, body, error):
        self.status, self.headers, self.body, self.error = status, headers, body, error

    def json(self):
        return json.loads(self.body)


def request(site, path, method="GET", headers=None, body=None, host="localhost", context=None, timeout=20):
    """One request on a fresh connection; a broken body comes back as `error`
    with the bytes read so far."""
    conn = http.client.HTTPSConnection(host, site.port, context=context or site.ssl_context(), timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        error = None
        try:
            data = resp.read()
        except http.client.IncompleteRead as e:
            data, error = e.partial, e
        except (ssl.SSLError, OSError) as e:
            data, error = b"", e
        return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data, error)
    finally:
        conn.close()


def read_to_close(site, path):
    """The raw answer to one GET, read until the server closes, and whether the
    TLS stream ended without the close notice (a broken transfer to clients
    that check for it)."""
    context = site.ssl_context()
    context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    with socket.create_connection(("127.0.0.1", site.port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False) as tls:
            tls.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
            data = b""
            try:
                while chunk := tls.recv(65536):
                    data += chunk
            except ssl.SSLError as e:
                if isinstance(e, ssl.SSLEOFError) or e.reason == "UNEXPECTED_EOF_WHILE_READING":
                    return data, True
                raise
            return data, False


def path_of(url):
    return urlsplit(url).path


def port_open(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


WORK = None  # one work directory for the module: keys, certificates and builds are made once


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="standin-test-")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class StandInCase(unittest.TestCase):
    """One stand-in for the class; every test starts from the defaults."""

    list_large = False
    large_size = 3 << 20

    @classmethod
    def setUpClass(cls):
        cls.site = standin.StandIn(WORK, large_size=cls.large_size, list_large=cls.list_large).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def setUp(self):
        self.site.reset()


class ServesTest(StandInCase):
    list_large = True

    def test_documents_and_files_have_their_types(self):
        catalogue = self.site.catalogue()
        build = catalogue["games"][0]["versions"][0]["platforms"][0]
        cases = [
            ("/halvet/projects.json", "application/json", lambda b: json.loads(b)["games"]),
            ("/halvet/news.json", "application/json", lambda b: json.loads(b)["news"]),
            ("/halvet/manifest.json", "application/json", lambda b: json.loads(b)["platforms"][LINUX]["url"]),
            ("/backup/tovrel-halvet/manifest.json", "application/json", lambda b: json.loads(b)["version"]),
            (path_of(build["url"]), "application/zip", lambda b: zipfile.ZipFile(io.BytesIO(b)).namelist()),
            ("/halvet/images/ember-trail-icon.png", "image/png", lambda b: b.startswith(b"\x89PNG\r\n\x1a\n")),
        ]
        for path, content_type, check in cases:
            with self.subTest(path=path):
                reply = request(self.site, path)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers["content-type"], content_type)
                self.assertEqual(int(reply.headers["content-length"]), len(reply.body))
                self.assertTrue(check(reply.body))

    def test_catalogue_uses_the_documented_shapes(self):
        games = {g["id"]: g for g in request(self.site, "/halvet/projects.json").json()["games"]}
        versions = [v for g in games.values() for v in g["versions"]]
        builds = [b for v in versions for b in v["platforms"]]
        for game in games.values():
            self.assertTrue({"id", "name", "description", "current_version", "versions"} <= set(game))
        for build in builds:
            self.assertEqual({"system", "url", "size", "executable"}, set(build) - {"archive"})
            self.assertTrue(build["url"].startswith(self.site.base + "/halvet/"))
        # The sample data reaches the catalogue's normalisation paths.
        self.assertTrue(any(isinstance(g["name"], str) for g in games.values()), "a plain-string name")
        self.assertTrue(any("lineup" not in g for g in games.values()), "a game without lineup")
        self.assertTrue(any("channel" not in v for v in versions), "a version without channel")
        self.assertTrue(any(v.get("channel") == "" for v in versions), "an empty channel")
        self.assertTrue(any(v.get("channel") not in (None, "", "stable") for v in versions), "another channel")
        self.assertTrue(any(b.get("archive") == "none" for b in builds), "a single-file build")
        self.assertTrue(any(b["system"] != LINUX for b in builds), "builds for other platforms")
        self.assertTrue(any(all(b["system"] != LINUX for v in g["versions"] for b in v["platforms"])
                            for g in games.values()), "a game without a build for this machine")
        self.assertTrue(any("icon" not in g for g in games.values()), "a game without icon")
        lineups = [g["lineup"] for g in games.values() if "lineup" in g]
        self.assertTrue(any(isinstance(x, str) for x in lineups), "a plain-string lineup")
        self.assertGreaterEqual(len({x if isinstance(x, str) else x["ru"] for x in lineups}), 3, "several lineups")
        self.assertIn("heavy-anvil", games)
        news = request(self.site, "/halvet/news.json").json()["news"]
        self.assertTrue(any("image" in n for n in news) and any("image" not in n for n in news),
                        "news with and without a picture")

    def test_every_build_is_served_with_its_listed_size(self):
        for game in request(self.site, "/halvet/projects.json").json()["games"]:
            for version in game["versions"]:
                for build in version["platforms"]:
                    with self.subTest(url=build["url"]):
                        reply = request(self.site, path_of(build["url"]), method="HEAD")
                        self.assertEqual(reply.status, 200)
                        self.assertEqual(int(reply.headers["content-length"]), build["size"])

    def test_linux_builds_hold_programs_that_run_from_their_unpacked_tree(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp, "games.log")
            env = dict(os.environ, HALVET_GAME_LOG=str(log))
            env.pop("HALVET_GAME_WINDOW", None)
            expected_log = []
            for game in request(self.site, "/halvet/projects.json").json()["games"]:
                for version in game["versions"]:
                    for build in (b for b in version["platforms"] if b["system"] == LINUX):
                        with self.subTest(game=game["id"], version=version["version"]):
                            tree = Path(tmp, game["id"], version["version"])
                            tree.mkdir(parents=True)
                            data = request(self.site, path_of(build["url"])).body
                            if build.get("archive") == "none":
                                (tree / build["executable"]).write_bytes(data)
                                (tree / build["executable"]).chmod(0o755)
                            else:
                                self.unpack(data, tree)
                            program = tree / build["executable"]
                            run = subprocess.run([program], env=env, capture_output=True, timeout=30)
                            self.assertEqual(run.returncode, 0, run.stderr)
                            expected_log.append(f"{game['id']} {version['version']}")
                            if (tree / "data").is_dir():
                                shutil.rmtree(tree / "data")
                                broken = subprocess.run([program], env=env, capture_output=True, timeout=30)
                                self.assertEqual(broken.returncode, 3, "a game without its data must fail")
            self.assertEqual(log.read_text().splitlines(), expected_log)

    @staticmethod
    def unpack(data, tree):
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for info in z.infolist():
                z.extract(info, tree)
                mode = info.external_attr >> 16 & 0o777
                if mode and not info.is_dir():
                    (tree / info.filename).chmod(mode)

    def test_ranges(self):
        path = "/halvet/images/glass-harbor-shot-1.png"
        whole = request(self.site, path).body
        size = len(whole)
        cases = [("bytes=0-9", whole[:10]), ("bytes=10-", whole[10:]), ("bytes=-7", whole[-7:]),
                 (f"bytes=5-{size + 100}", whole[5:])]
        for header, expected in cases:
            with self.subTest(range=header):
                reply = request(self.site, path, headers={"Range": header})
                self.assertEqual(reply.status, 206)
                self.assertEqual(reply.body, expected)
                self.assertTrue(reply.headers["content-range"].endswith(f"/{size}"))
        self.assertEqual(request(self.site, path, headers={"Range": f"bytes={size}-"}).status, 416)

    def test_large_build_is_a_valid_zip_that_ranges_agree_with(self):
        build = next(g for g in self.site.catalogue()["games"] if g["id"] == "heavy-anvil")["versions"][0]["platforms"][0]
        whole = request(self.site, path_of(build["url"])).body
        self.assertEqual(len(whole), build["size"])
        with zipfile.ZipFile(io.BytesIO(whole)) as z:
            self.assertIsNone(z.testzip())
            self.assertIn(build["executable"], z.namelist())
            self.assertEqual(sum(i.file_size for i in z.infolist() if i.filename.startswith("data/")), self.large_size)
        middle = len(whole) // 2
        reply = request(self.site, path_of(build["url"]), headers={"Range": f"bytes={middle - 5000}-{middle + 5000}"})
        self.assertEqual(reply.body, whole[middle - 5000: middle + 5001])

    def test_large_zip_layout_across_many_entries(self):
        large = standin_content.LargeZip(5 * 1_000_000 + 1, entry_size=1_000_000)
        whole = b"".join(large.read(at, 333_333) for at in range(0, large.size, 333_333))
        self.assertEqual(len(whole), large.size)
        with zipfile.ZipFile(io.BytesIO(whole)) as z:
            self.assertIsNone(z.testzip())
            sizes = [i.file_size for i in z.infolist() if i.filename.startswith("data/")]
        self.assertEqual(sizes, [1_000_000] * 5 + [1])

    def test_nothing_outside_the_site_is_served(self):
        for path in ["/nothing.json", "/halvet/builds/../../keys/update.key", "/halvet/builds/%2e%2e/%2e%2e/keys/update.key",
                     "/halvet/images/", "/halvet/updates/9.9.9/tovrel-halvet-9.9.9"]:
            with self.subTest(path=path):
                self.assertEqual(request(self.site, path).status, 404)


class TlsTest(StandInCase):
    def test_the_ca_verifies_the_server_by_name_and_address(self):
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                self.assertEqual(request(self.site, "/halvet/news.json", host=host).status, 200)

    def test_a_client_without_the_ca_refuses_the_server(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            request(self.site, "/halvet/news.json", context=ssl.create_default_context())

    def test_the_certificate_names_localhost_only(self):
        context = self.site.ssl_context()
        with socket.create_connection(("127.0.0.1", self.site.port), timeout=10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                context.wrap_socket(raw, server_hostname="example.org")


class SignaturesTest(StandInCase):
    def verify(self, manifest_path="/halvet/manifest.json"):
        """minisign -V of the offered package against the update key; True when it verifies."""
        entry = request(self.site, manifest_path).json()["platforms"][LINUX]
        package = request(self.site, path_of(entry["url"]))
        self.assertEqual(package.status, 200)
        with tempfile.TemporaryDirectory() as tmp:
            Path(tmp, "package").write_bytes(package.body)
            Path(tmp, "package.minisig").write_bytes(base64.b64decode(entry["signature"]))
            run = subprocess.run(["minisign", "-V", "-q", "-p", str(self.site.pubkey_file), "-m", "package",
                                  "-x", "package.minisig"], cwd=tmp, capture_output=True, timeout=30)
            return run.returncode == 0

    def test_public_key_is_the_base64_key_file(self):
        self.assertEqual(len(self.site.pubkey), 152)
        self.assertEqual(base64.b64decode(self.site.pubkey), self.site.pubkey_file.read_bytes())
        self.assertTrue(self.site.pubkey_file.read_text().startswith("untrusted comment: "))

    def test_both_manifests_offer_a_package_that_verifies(self):
        for path, prefix in standin.MANIFEST_PATHS.items():
            with self.subTest(manifest=path):
                manifest = request(self.site, path).json()
                self.assertEqual(manifest["version"], standin.DEFAULT_UPDATE_VERSION)
                self.assertTrue(manifest["platforms"][LINUX]["url"].startswith(self.site.base + prefix + "/updates/"))
                self.assertTrue(self.verify(path))

    def test_bad_signature_switches_make_verification_fail(self):
        for mode in ("wrong-key", "tampered", "garbled", "empty"):
            with self.subTest(signature=mode):
                self.site.set_update(signature=mode)
                self.assertFalse(self.verify())
        self.site.reset()
        self.assertTrue(self.verify())

    def test_offered_version_and_package_can_change(self):
        with tempfile.TemporaryDirectory() as tmp:
            package = Path(tmp, "tovrel-halvet.tar.gz")
            package.write_bytes(b"another package")
            self.site.set_update(version="1.9.0", package=package)
            manifest = request(self.site, "/backup/tovrel-halvet/manifest.json").json()
            self.assertEqual(manifest["version"], "1.9.0")
            self.assertTrue(manifest["platforms"][LINUX]["url"].endswith("/updates/1.9.0/tovrel-halvet.tar.gz"))
            self.assertEqual(request(self.site, path_of(manifest["platforms"][LINUX]["url"])).body, b"another package")
            self.assertTrue(self.verify())
            package.write_bytes(b"changed on disk")  # a rebuilt package is signed again
            self.assertTrue(self.verify())


class FaultsTest(StandInCase):
    PATH = "/halvet/projects.json"

    def normal(self):
        return request(self.site, self.PATH).body

    def test_status_and_body_switches(self):
        cases = [
            (dict(status=404), 404, lambda r: self.assertRaises(ValueError, r.json)),
            (dict(status=500), 500, lambda r: self.assertIn(b"500", r.body)),
            (dict(status=204), 204, lambda r: self.assertEqual(r.body, b"")),
            (dict(body="{not json"), 200, lambda r: self.assertRaises(ValueError, r.json)),
            (dict(body=b""), 200, lambda r: self.assertEqual(r.headers["content-length"], "0")),
            (dict(status=503, body="down"), 503, lambda r: self.assertEqual(r.body, b"down")),
        ]
        for options, status, check in cases:
            with self.subTest(**{k: str(v) for k, v in options.items()}):
                self.site.fault(self.PATH, **options)
                reply = request(self.site, self.PATH)
                self.assertEqual(reply.status, status)
                self.assertIsNone(reply.error)
                check(reply)

    def test_length_switches(self):
        whole = self.normal()
        self.site.fault(self.PATH, cut_after=100)
        reply = request(self.site, self.PATH)
        self.assertEqual(reply.headers["content-length"], str(len(whole)))
        self.assertEqual((reply.body, type(reply.error)), (whole[:100], http.client.IncompleteRead))

        self.site.fault(self.PATH, length_delta=10)
        reply = request(self.site, self.PATH)
        self.assertEqual(int(reply.headers["content-length"]), len(whole) + 10)
        self.assertEqual((reply.body, type(reply.error)), (whole, http.client.IncompleteRead))

        self.site.fault(self.PATH, length_delta=-10)
        reply = request(self.site, self.PATH)
        self.assertEqual((reply.body, reply.error), (whole[:-10], None))

        for options in (dict(omit_length=True), dict(chunked=True)):
            with self.subTest(**options):
                self.site.fault(self.PATH, **options)
                reply = request(self.site, self.PATH)
                self.assertNotIn("content-length", reply.headers)
                self.assertEqual((reply.body, reply.error), (whole, None))

        # A body that ends with the connection ends with the TLS close notice;
        # a cut one does not.
        for options, ragged in ((dict(omit_length=True), False), (dict(cut_after=100), True)):
            with self.subTest(**options):
                self.site.fault(self.PATH, **options)
                answer, was_ragged = read_to_close(self.site, self.PATH)
                self.assertEqual(was_ragged, ragged)
                self.assertTrue(answer.endswith(whole if not ragged else whole[:100]))

    def test_slow_body_arrives_whole_and_not_faster_than_the_rate(self):
        path = "/halvet/images/ember-trail-icon.png"
        whole = request(self.site, path).body
        self.site.fault(path, rate=len(whole) * 2)
        began = time.monotonic()
        reply = request(self.site, path)
        self.assertEqual(reply.body, whole)
        self.assertGreaterEqual(time.monotonic() - began, 0.4)

    def test_redirects(self):
        for target in ("/halvet/news.json", "https://elsewhere.invalid/halvet/projects.json"):
            with self.subTest(target=target):
                self.site.fault(self.PATH, redirect=target, redirect_status=301)
                reply = request(self.site, self.PATH)
                self.assertEqual((reply.status, reply.headers["location"]), (301, target))

    def test_patterns_hit_only_their_paths_and_reset_clears_everything(self):
        self.site.fault("/halvet/builds/*", status=500)
        self.site.put("/halvet/news.json", {"news": []})
        build = self.site.catalogue()["games"][0]["versions"][0]["platforms"][0]
        self.assertEqual(request(self.site, path_of(build["url"])).status, 500)
        self.assertEqual(request(self.site, self.PATH).status, 200)
        self.assertEqual(request(self.site, "/halvet/news.json").json(), {"news": []})
        self.assertEqual([r["path"] for r in self.site.requests()],
                         [path_of(build["url"]), self.PATH, "/halvet/news.json"])
        self.site.reset()
        self.assertEqual(request(self.site, path_of(build["url"])).status, 200)
        self.assertEqual(request(self.site, "/halvet/news.json").json(), self.site.news())
        self.assertEqual(len(self.site.requests()), 2)

    def test_control_endpoint(self):
        def control(**command):
            return request(self.site, standin.CONTROL_PATH, method="POST", body=json.dumps(command).encode(),
                           headers={"Content-Type": "application/json"})

        self.assertEqual(control(action="fault", path=self.PATH, status=500).status, 200)
        self.assertEqual(request(self.site, self.PATH).status, 500)
        self.assertEqual(control(action="fault", path="/x", body_base64=base64.b64encode(b"\0\1").decode()).status, 200)
        self.assertEqual(request(self.site, "/x").body, b"\0\1")
        self.assertEqual(control(action="update", signature="wrong-key").status, 200)
        log = control(action="requests").json()["requests"]
        self.assertIn(self.PATH, [r["path"] for r in log])
        self.assertEqual(control(action="reset").status, 200)
        self.assertEqual(request(self.site, self.PATH).status, 200)
        for bad in (dict(action="explode"), dict(action="fault", path="/y", wobble=1),
                    dict(action="update", signature="nice"), dict(action="fault", path="/y", rate=0)):
            with self.subTest(**bad):
                self.assertEqual(control(**bad).status, 400)


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.work = WORK

    def test_stop_ends_slow_transfers_and_idle_connections_and_closes_the_port(self):
        site = standin.StandIn(self.work, large_size=1 << 20).start()
        idle = http.client.HTTPSConnection("localhost", site.port, context=site.ssl_context(), timeout=60)
        idle.request("GET", "/halvet/news.json")
        idle.getresponse().read()  # the connection stays open, waiting for a next request
        site.fault(standin_content.LARGE_PATH, rate=1000)
        replies = []
        reader = threading.Thread(target=lambda: replies.append(request(site, standin_content.LARGE_PATH)))
        reader.start()
        for _ in range(100):  # until the transfer is under way
            if len(site.requests()) == 2:
                break
            time.sleep(0.05)
        stopper = threading.Thread(target=site.stop)
        stopper.start()
        stopper.join(timeout=15)
        reader.join(timeout=15)
        idle.close()
        self.assertFalse(stopper.is_alive(), "stop waits for a connection")
        self.assertFalse(reader.is_alive())
        self.assertIsNotNone(replies[0].error)
        self.assertFalse(port_open(site.port))
        site.stop()  # a second stop is harmless

    def test_program_prints_its_ready_line_serves_and_ends_on_a_signal(self):
        ready = Path(self.work, "ready")
        proc = subprocess.Popen([sys.executable, str(TOOL / "standin.py"), "--dir", self.work, "--ready-file", str(ready)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            fields = dict(part.split("=", 1) for part in line.split()[1:])
            self.assertEqual(line.split()[0], "standin")
            self.assertEqual(ready.read_text().strip(), line)
            self.assertEqual(len(fields["pubkey"]), 152)
            port = int(fields["base"].rsplit(":", 1)[1])
            context = ssl.create_default_context(cafile=fields["ca"])
            conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=20)
            conn.request("GET", "/halvet/news.json")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=20), 0)
            self.assertFalse(port_open(port))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
