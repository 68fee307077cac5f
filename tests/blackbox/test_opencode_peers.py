"""OpenCode peers end to end against a fake OpenCode server and a saved-sessions database:
registration, the requests of one delivery, credentials, every outcome family, presence,
discovery, HTTPS, proxies and interruption."""

import base64
import json
import os
import signal
import socket
import subprocess
import time
import unittest

from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance
from opencode_fakes import FakeOpenCodeServer, make_certificate, write_saved_sessions

SESSION = "ses_7Hq2.k-9"
PASSWORD = "pa55-w0rd-s3cret"
SCOPE = ("Current local client environment and the listed endpoints only. "
         "Unavailable sources do not prove there are no sessions.")


def closed_port():
    """A port of 127.0.0.1 on which nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class OpenCodeCase(MailboxCase):
    """A mailbox with pull peer alice and OpenCode peer bob, whose session is live on a fake
    server; the data directory holds no saved database unless a test writes one."""

    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.dir, "ws")
        os.mkdir(self.workspace)
        self.env["XDG_DATA_HOME"] = os.path.join(self.dir, "data")
        self.server = self.start_server()
        self.server.live_session(SESSION, self.workspace)
        self.server.answer("POST", f"/session/{SESSION}/prompt_async", status=204)
        self.add_pull_peer("alice")
        self.bob = self.json_of("peer", "add", "bob", "--harness", "opencode", "--session", SESSION,
                                "--workspace", self.workspace, "--url", self.server.url() + "/")

    def start_server(self, tls=None):
        server = FakeOpenCodeServer(tls)
        self.addCleanup(server.close)
        return server

    def send_to_bob(self, status, env=None):
        return self.json_of("--as", "alice", "send", "bob", "--message", "The secret body text", status=status,
                            env=env)

    def assert_no_secret(self, *texts):
        encoded = base64.b64encode(f"opencode:{PASSWORD}".encode()).decode()
        for text in texts:
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(encoded, text)


class RegistrationTest(OpenCodeCase):
    def test_address_is_checked_and_saved_in_normal_form(self):
        self.assertEqual(self.bob["harness"], "opencode")
        self.assertEqual(self.bob["session_id"], SESSION)
        self.assertEqual(self.bob["url"], self.server.url())
        default = self.json_of("peer", "add", "carol", "--harness", "opencode", "--session", "ses_c",
                               "--workspace", self.workspace)
        self.assertEqual(default["url"], "http://127.0.0.1:4096")
        refusals = [
            (["--session", "ses", "--url", self.server.url()], "invalid_opencode_session_id"),
            (["--session", "SES_1"], "invalid_opencode_session_id"),
            (["--session", "ses_d", "--socket", "/tmp/s"], "opencode_uses_a_server_url_not_a_socket"),
            (["--session", "ses_d", "--url", "http://10.0.0.1:4096"], "opencode_url_must_be_loopback"),
            (["--session", "ses_d", "--url", "http://[::ffff:127.0.0.1]:4096"], "opencode_url_must_be_loopback"),
            (["--session", "ses_d", "--url", "http://127.0.0.1:4096/?x=1"], "invalid_opencode_url"),
            (["--session", "ses_d", "--url", "http://user@127.0.0.1:4096"], "invalid_opencode_url"),
        ]
        for options, code in refusals:
            document = self.json_of("peer", "add", "dave", "--harness", "opencode", "--workspace", self.workspace,
                                    *options, status=2)
            self.assertEqual(document["error"], code, options)
        names = [peer["name"] for peer in self.json_of("peer", "list")["peers"]]
        self.assertEqual(names, ["alice", "bob", "carol"])
        self.assertEqual(self.server.logged(), [])  # registration contacts no server


class DeliveryTest(OpenCodeCase):
    def test_one_delivery_sends_health_session_status_and_one_prompt(self):
        env = {"OPENCODE_SERVER_PASSWORD": PASSWORD}
        code, out, err = self.run_mivak("--as", "alice", "send", "bob", "--message", "The secret body text", env=env)
        self.assertEqual(code, 0, out + err)
        sent = json.loads(out)
        self.assertEqual(sent["submission"], "submitted")
        self.assertEqual(sent["notification_detail"], "opencode_prompt_async_accepted")
        self.assertNotIn("next_action", sent)
        self.assert_no_secret(out, err)

        requests = self.server.logged()
        directory = self.workspace.replace("/", "%2F")
        self.assertEqual([(r["method"], r["target"]) for r in requests], [
            ("GET", "/global/health"),
            ("GET", f"/session/{SESSION}?directory={directory}"),
            ("GET", f"/session/status?directory={directory}"),
            ("POST", f"/session/{SESSION}/prompt_async?directory={directory}"),
        ])
        authorization = "Basic " + base64.b64encode(f"opencode:{PASSWORD}".encode()).decode()
        host = f"127.0.0.1:{self.server.port}"
        for request in requests[:3]:
            self.assertEqual(request["headers"], [["Host", host], ["Accept-Encoding", "identity"],
                                                  ["Accept", "application/json"], ["Authorization", authorization]])
        post = requests[3]
        self.assertEqual([name for name, _ in post["headers"]],
                         ["Host", "Accept-Encoding", "Accept", "Authorization", "Content-Type", "Content-Length"])
        prompt = json.loads(post["body"])
        self.assertEqual(list(prompt), ["parts"])
        self.assertEqual(list(prompt["parts"][0]), ["type", "text"])
        text = prompt["parts"][0]["text"]
        self.assertIn(sent["id"], text)
        self.assertIn(f"--as bob show {sent['id']}", text)
        self.assertNotIn("secret body", text)

        stored = self.json_of("--as", "bob", "show", sent["id"])
        self.assertEqual(stored["submission"], "submitted")

    def test_user_name_is_taken_from_the_environment(self):
        env = {"OPENCODE_SERVER_PASSWORD": PASSWORD, "OPENCODE_SERVER_USERNAME": "otto"}
        self.send_to_bob(status=0, env=env)
        expected = "Basic " + base64.b64encode(f"otto:{PASSWORD}".encode()).decode()
        for request in self.server.logged():
            self.assertIn(["Authorization", expected], request["headers"])
        self.server.requests.clear()
        self.send_to_bob(status=0, env={"OPENCODE_SERVER_PASSWORD": ""})
        for request in self.server.logged():
            self.assertNotIn("Authorization", [name for name, _ in request["headers"]])

    def test_outcome_families(self):
        prompt = f"/session/{SESSION}/prompt_async"
        cases = [
            # (answers to change, detail, submission, POST sent)
            ({("POST", prompt): {"status": 200, "body": {}}}, "opencode_http_200", "submission_unknown", True),
            ({("POST", prompt): {"status": 409}}, "opencode_http_409", "not_submitted", True),
            ({("POST", prompt): {"status": 401}}, "opencode_unauthorized", "not_submitted", True),
            ({("POST", prompt): {"status": 404}}, "recipient_not_in_opencode_server", "not_submitted", True),
            ({("POST", prompt): {"status": 503}}, "opencode_http_503", "submission_unknown", True),
            ({("POST", prompt): {"close": True}}, "opencode_connection_closed", "submission_unknown", True),
            ({("GET", "/global/health"): {"body": {"healthy": False, "version": "1"}}},
             "opencode_invalid_response", "not_submitted", False),
            ({("GET", f"/session/{SESSION}"): {"body": {"id": SESSION, "directory": "/elsewhere", "time": {}}}},
             "recipient_identity_changed", "not_submitted", False),
            ({("GET", f"/session/{SESSION}"): {"body": {"id": SESSION, "directory": self.workspace,
                                                        "time": {"archived": 0}}}},
             "recipient_session_archived", "not_submitted", False),
            ({("GET", f"/session/{SESSION}"): {"status": 404}}, "recipient_not_in_opencode_server",
             "not_submitted", False),
            ({("GET", "/session/status"): {"body": {SESSION: {"type": "paused"}}}}, "opencode_invalid_response",
             "not_submitted", False),
        ]
        for changes, detail, submission, posted in cases:
            with self.subTest(detail=detail):
                self.server.live_session(SESSION, self.workspace)
                self.server.answer("POST", prompt, status=204)
                for (method, path), answer in changes.items():
                    self.server.answer(method, path, **answer)
                self.server.requests.clear()
                sent = self.send_to_bob(status=2, env={"OPENCODE_SERVER_PASSWORD": PASSWORD})
                self.assertEqual((sent["notification_detail"], sent["submission"]), (detail, submission))
                self.assertIn("next_action", sent)
                self.assert_no_secret(json.dumps(sent))
                methods = [request["method"] for request in self.server.logged()]
                self.assertEqual(methods.count("POST"), 1 if posted else 0)

    def test_unreachable_server_and_slow_prompt(self):
        self.json_of("peer", "add", "gone", "--harness", "opencode", "--session", "ses_gone", "--workspace",
                     self.workspace, "--url", f"http://localhost:{closed_port()}")
        sent = self.json_of("--as", "alice", "send", "gone", "--message", "hi", status=2)
        self.assertEqual((sent["notification_detail"], sent["submission"]), ("opencode_unreachable", "not_submitted"))

        self.server.answer("POST", f"/session/{SESSION}/prompt_async", status=204, delay=8)
        started = time.monotonic()
        sent = self.send_to_bob(status=2)
        elapsed = time.monotonic() - started
        self.assertEqual((sent["notification_detail"], sent["submission"]), ("opencode_timed_out", "submission_unknown"))
        self.assertGreater(elapsed, 4.5)
        # The prompt phase gives up after 5 seconds; the rest is the process starting and ending.
        self.assertLess(elapsed, 5.0 + allowance(2.5))

    def test_acknowledged_message_is_not_posted_and_cannot_be_withdrawn(self):
        sent = self.send_to_bob(status=0)
        acked = self.json_of("--as", "bob", "ack", sent["id"])
        self.assertEqual(acked["notification_cleanup"]["status"], "unsupported")
        self.assertEqual(acked["notification_cleanup"]["detail"], "client_has_no_notification_removal")

    def test_proxy_variables_are_not_followed(self):
        proxy = self.start_server()
        proxy.answer("GET", "/global/health", body={"healthy": True, "version": "proxy"})
        proxy_url = proxy.url()
        env = {name: proxy_url for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy", "ALL_PROXY")}
        env["OPENCODE_SERVER_PASSWORD"] = PASSWORD
        sent = self.send_to_bob(status=0, env=env)
        self.assertEqual(sent["submission"], "submitted")
        checked = self.json_of("peer", "check", "bob", env=env)
        self.assertEqual(checked["server_version"], "1.4.2")
        self.assertEqual(proxy.connections, 0)
        self.assertEqual(len(self.server.logged()), 7)

    def test_sigint_during_a_request_exits_130_without_posting(self):
        self.server.answer("GET", "/global/health", body={"healthy": True, "version": "1"}, delay=1.5)
        process = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "alice", "send", "bob", "--message", "hi"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.server.logged():
            time.sleep(0.02)
        self.assertTrue(self.server.logged(), "no request reached the server")
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=20)
        self.assertEqual(process.returncode, 130, out + err)
        document = json.loads(out)
        self.assertEqual(document["state"], "interrupted")
        self.assertEqual(document["persistence"], "saved")
        self.assertNotIn("POST", [request["method"] for request in self.server.logged()])
        # The message stays saved; the interrupted attempt leaves its outcome unrecorded.
        sent = self.json_of("--as", "alice", "sent")
        self.assertEqual(sent["messages"][0]["submission"], "submission_unknown")


class PresenceTest(OpenCodeCase):
    def test_check_reports_the_session_and_its_server(self):
        self.server.live_session(SESSION, self.workspace + "/./", status={SESSION: {"type": "busy"}})
        code, out, err = self.run_mivak("peer", "check", "bob", env={"OPENCODE_SERVER_PASSWORD": PASSWORD})
        self.assertEqual(code, 0, out + err)
        self.assert_no_secret(out, err)
        self.assertEqual(json.loads(out), {
            "harness": "opencode", "session_id": SESSION, "workspace": self.workspace, "url": self.server.url(),
            "server_version": "1.4.2", "runtime_status": "busy", "transport": "opencode_http_prompt_async",
            "authenticated": True, "retired_at": None,
        })
        self.assertEqual(list(json.loads(out))[-1], "retired_at")
        self.assertEqual(self.json_of("peer", "check", "bob")["authenticated"], False)

    def test_check_failures_are_error_documents(self):
        self.server.answer("GET", "/global/health", status=401)
        failed = self.json_of("peer", "check", "bob", status=2, env={"OPENCODE_SERVER_PASSWORD": PASSWORD})
        self.assertEqual(failed["error"], "opencode_unauthorized")
        self.assert_no_secret(json.dumps(failed))
        self.server.requests.clear()
        # A password that is not UTF-8 ("\udcff" reaches the program as the byte 0xFF).
        garbled = self.json_of("peer", "check", "bob", status=2, env={"OPENCODE_SERVER_PASSWORD": "pw\udcff"})
        self.assertEqual(garbled["error"], "invalid_opencode_credentials")
        self.assertEqual(self.server.logged(), [])
        self.server.close()
        self.assertEqual(self.json_of("peer", "check", "bob", status=2)["error"], "opencode_unreachable")

    def test_https_trusts_only_the_configured_roots(self):
        certificate, context = make_certificate(self.dir)
        server = self.start_server(tls=context)
        server.live_session("ses_tls", self.workspace)
        self.json_of("peer", "add", "tls", "--harness", "opencode", "--session", "ses_tls", "--workspace",
                     self.workspace, "--url", server.url("https", "localhost"))
        trusted = self.json_of("peer", "check", "tls", env={"SSL_CERT_FILE": certificate,
                                                            "SSL_CERT_DIR": os.path.join(self.dir, "none")})
        self.assertEqual(trusted["url"], server.url("https", "localhost"))
        empty_bundle = os.path.join(self.dir, "empty.pem")
        open(empty_bundle, "w").close()
        refused = self.json_of("peer", "check", "tls", status=2, env={"SSL_CERT_FILE": empty_bundle})
        self.assertEqual(refused["error"], "opencode_unreachable")
        self.assertEqual(len(server.logged()), 3)


class DiscoveryTest(OpenCodeCase):
    def discover(self, *args, status=0, env=None):
        return self.json_of("peer", "discover", "--harness", "opencode", *args, status=status, env=env)

    def test_server_and_saved_sessions_are_merged(self):
        other = os.path.join(self.dir, "other")
        self.server.answer("GET", "/session", body=[
            {"id": SESSION, "directory": self.workspace, "time": {"updated": 1999}},
            {"id": "ses_child", "directory": self.workspace, "parentID": SESSION, "time": {}},
            {"id": "ses_gone", "directory": self.workspace, "time": {"archived": 5}},
            {"id": "bad id", "directory": self.workspace, "time": {}},
        ])
        self.server.answer("GET", "/session/status", body={SESSION: {"type": "busy"}})
        write_saved_sessions(self.env["XDG_DATA_HOME"], [
            (SESSION, self.workspace, 1, None, None),
            ("ses_saved", other, 7000, None, None),
            ("ses_saved_child", other, 8000, "ses_saved", None),
        ])
        env = {"OPENCODE_SERVER_PASSWORD": PASSWORD}
        code, out, err = self.run_mivak("peer", "discover", "--harness", "opencode", "--opencode-url",
                                        self.server.url(), env=env)
        self.assertEqual(code, 0, out + err)
        self.assert_no_secret(out, err)
        report = json.loads(out)
        self.assertEqual(list(report), ["sessions", "sources", "scope"])
        self.assertEqual(report["scope"], SCOPE)
        self.assertEqual(report["sessions"], [
            {"harness": "opencode", "session_id": "ses_saved", "workspace": other, "runtime_status": "unknown",
             "runtime_reason": "saved_metadata_only", "source": "opencode_saved", "url": None, "updated_at": 7},
            {"harness": "opencode", "session_id": SESSION, "workspace": self.workspace, "runtime_status": "busy",
             "runtime_reason": "server_status", "source": "opencode_server", "url": self.server.url(),
             "updated_at": 1},
        ])
        self.assertEqual(report["sources"], [
            {"harness": "opencode", "source": "opencode_server", "url": self.server.url(), "status": "partial",
             "version": "1.4.2", "error": None, "detail": "opencode_invalid_session_records", "rejected": 1},
            {"harness": "opencode", "source": "opencode_saved",
             "path": os.path.join(self.env["XDG_DATA_HOME"], "opencode/opencode.db"), "status": "ok",
             "error": None, "detail": None},
        ])
        filtered = self.discover("--opencode-url", self.server.url(), "--workspace", other + "/.")
        self.assertEqual([s["session_id"] for s in filtered["sessions"]], ["ses_saved"])
        self.assertEqual(self.server.logged()[-2]["target"], "/session?directory=" + other.replace("/", "%2F"))

    def test_partial_and_all_unavailable_sources(self):
        # The default server is not running, but the saved database still answers: exit 0.
        self.env["XDG_DATA_HOME"] = os.path.join(self.dir, "data//./x")
        write_saved_sessions(os.path.join(self.dir, "data/x"), [("ses_only", self.workspace, 0, None, None)])
        report = self.discover("--opencode-url", f"http://127.0.0.1:{closed_port()}")
        self.assertEqual([s["session_id"] for s in report["sessions"]], ["ses_only"])
        self.assertEqual(report["sources"][0]["status"], "unavailable")
        self.assertEqual(report["sources"][0]["error"], "opencode_unreachable")
        self.assertEqual(report["sources"][1]["path"], os.path.join(self.dir, "data/x/opencode/opencode.db"))

        self.env["XDG_DATA_HOME"] = os.path.join(self.dir, "empty")
        report = self.discover("--opencode-url", "http://10.1.2.3", "--opencode-url", "http://[::1]:1", status=2)
        self.assertEqual(report["sessions"], [])
        self.assertEqual([(s.get("url"), s["status"], s["error"]) for s in report["sources"]], [
            (None, "unavailable", "opencode_url_must_be_loopback"),
            ("http://[::1]:1", "unavailable", "opencode_unreachable"),
            (None, "unavailable", "opencode_saved_metadata_missing"),
        ])
        self.assertEqual(report["scope"], SCOPE)

    def test_option_combinations_and_no_mailbox(self):
        for harness in ("claude", "codex"):
            refused = self.json_of("peer", "discover", "--harness", harness, "--opencode-url", self.server.url(),
                                   status=2)
            self.assertEqual(refused["error"], "opencode_url_requires_opencode_discovery")
        os.remove(self.db)
        self.server.answer("GET", "/session", body=[])
        self.discover("--opencode-url", self.server.url())
        self.assertFalse(os.path.exists(self.db))


if __name__ == "__main__":
    unittest.main()
