"""Codex peers end to end with a fake `codex` command, a scripted app-server on a Unix socket, a
temporary Codex home with its state database and writer locks held with flock: registration,
delivery through `codex queue` and through the app-server, withdrawal after ack, presence,
discovery and interruption."""

import json
import os
import signal
import subprocess
import time
import unittest

from codex_fakes import FAKES, AppServer, HeldLock, read_lines, write_threads
from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance, wait_until

THREAD = "5a0f3c2e-9b1d-4e6f-8a7c-2d3e4f5a6b7c"
OTHER_THREAD = "c4d5e6f7-1a2b-4c3d-9e8f-0a1b2c3d4e5f"
APP_THREAD = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b"
HELPER_THREAD = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a"
QUEUE_ID = "0b9c1c6e-52f4-4f7e-9a52-4d7a3e1f2a10"
APP_QUEUED_ID = "q-17"


class CodexCase(MailboxCase):
    """A mailbox with pull peer alice and Codex peer bob, whose thread is an unarchived CLI thread
    of Codex's state database; the fake `codex` comes first on PATH after mivak."""

    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.dir, "ws")
        os.mkdir(self.workspace)
        self.codex_home = os.path.join(self.dir, "codex")
        os.mkdir(self.codex_home)
        self.state_db = os.path.join(self.codex_home, "state_5.sqlite")
        write_threads(self.state_db, [(THREAD, self.workspace, 0, "cli")])
        self.argv_log = os.path.join(self.dir, "codex-argv.jsonl")
        bin_dir, rest = self.env["PATH"].split(os.pathsep, 1)
        self.env.update({
            "PATH": os.pathsep.join([bin_dir, os.path.abspath(FAKES), rest]),
            "CODEX_HOME": self.codex_home,
            "FAKE_CODEX_ARGV_LOG": self.argv_log,
        })
        self.add_pull_peer("alice")
        self.bob = self.json_of("peer", "add", "bob", "--harness", "codex", "--session", THREAD.upper(),
                                "--workspace", self.workspace, "--socket", "")

    def codex_runs(self):
        return read_lines(self.argv_log)

    def send_to(self, recipient, status=0, env=None):
        return self.json_of("--as", "alice", "send", recipient, "--message", "The body stays here", status=status,
                            env=env)

    def start_app_server(self, script=None):
        socket_path = os.path.join(self.dir, "app.sock")
        server = AppServer(socket_path, script or self.live_script(), self.dir)
        self.addCleanup(server.close)
        return server

    def live_script(self, status="idle"):
        return {"threads": {APP_THREAD: {"cwd": self.workspace, "status": status}}, "queued_id": APP_QUEUED_ID}


class RegistrationTest(CodexCase):
    def test_address_is_checked_and_saved_in_normal_form(self):
        self.assertEqual(self.bob["session_id"], THREAD)
        self.assertEqual(self.bob["workspace"], self.workspace)
        self.assertIsNone(self.bob["socket"])  # an empty socket is no socket
        self.assertIsNone(self.bob["url"])
        os.makedirs(self.env["HOME"])
        carol = self.json_of("peer", "add", "carol", "--harness", "codex", "--session", APP_THREAD, "--workspace",
                             self.workspace + "/.", "--socket", "~/run/../codex.sock")
        self.assertEqual(carol["socket"], os.path.join(self.env["HOME"], "codex.sock"))  # need not exist
        self.assertEqual(carol["workspace"], self.workspace)
        refusals = [
            (["--session", "not-a-uuid", "--url", "http://127.0.0.1:1"], "invalid_uuid"),
            (["--session", THREAD, "--url", "http://127.0.0.1:1"], "url_is_only_for_opencode"),
        ]
        for options, code in refusals:
            document = self.json_of("peer", "add", "dave", "--harness", "codex", "--workspace", self.workspace,
                                    *options, status=2)
            self.assertEqual(document["error"], code, options)
        self.assertEqual(self.codex_runs(), [])


class CliQueueTest(CodexCase):
    def test_send_queues_through_codex_queue_and_ack_withdraws_it(self):
        sent = self.send_to("bob")
        self.assertEqual(sent["submission"], "submitted")
        self.assertEqual(sent["notification_detail"], f"codex_cli_queued:{QUEUE_ID}")
        runs = self.codex_runs()
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0][:4], ["queue", "--thread", THREAD, "--message"])
        self.assertEqual(len(runs[0]), 5)
        self.assertIn(sent["id"], runs[0][4])
        self.assertNotIn("The body stays here", runs[0][4])

        log = os.path.join(self.dir, "stdio-log.jsonl")
        acked = self.json_of("--as", "bob", "ack", sent["id"], env={"FAKE_CODEX_APP_SERVER_LOG": log})
        self.assertEqual(acked["notification_cleanup"], {"status": "removed", "queue_id": QUEUE_ID})
        self.assertEqual(self.codex_runs()[1], ["app-server", "--stdio"])
        requests = [entry["message"] for entry in read_lines(log) if entry.get("event") == "request"]
        self.assertEqual([request["method"] for request in requests],
                         ["initialize", "initialized", "thread/queue/delete"])
        self.assertEqual(requests[2]["params"], {"threadId": THREAD, "queuedSubmissionId": QUEUE_ID})

    def test_unconfirmed_and_refused_runs_are_outcomes(self):
        cases = [
            ({"FAKE_CODEX_QUEUE": "junk"}, "submission_unknown", "codex_cli_unconfirmed_receipt"),
            ({"FAKE_CODEX_QUEUE": "other_thread"}, "submission_unknown", "codex_cli_unconfirmed_receipt"),
            ({"FAKE_CODEX_QUEUE": "huge"}, "submission_unknown", "codex_cli_unconfirmed_receipt"),
            ({"PATH": self.env["PATH"].split(os.pathsep)[0]}, "not_submitted", "file_not_found"),
        ]
        for env, submission, detail in cases:
            sent = self.send_to("bob", status=2, env=env)
            self.assertEqual((sent["submission"], sent["notification_detail"]), (submission, detail), env)
            self.assertNotIn("send", " ".join(str(line) for line in sent.get("recovery", {}).values()))
        self.assertEqual(len(self.codex_runs()), 3)
        # Not sent again by anything that reads it later.
        shown = self.json_of("--as", "alice", "show", sent["id"])
        self.assertEqual(shown["submission"], "not_submitted")
        self.assertEqual(len(self.codex_runs()), 3)

    def test_thread_not_usable_in_the_state_database_is_not_run(self):
        write_threads(self.state_db, [(THREAD, self.workspace, 1, "cli")])
        sent = self.send_to("bob", status=2)
        self.assertEqual((sent["submission"], sent["notification_detail"]),
                         ("not_submitted", "recipient_is_not_an_unarchived_codex_cli_session"))
        write_threads(self.state_db, [(THREAD, self.dir, 0, "cli")])
        self.assertEqual(self.send_to("bob", status=2)["notification_detail"], "recipient_identity_changed")
        self.assertEqual(self.codex_runs(), [])
        failed = self.json_of("peer", "check", "bob", status=2)
        self.assertEqual(failed["error"], "recipient_identity_changed")

    def test_check_reports_the_state_database_evidence(self):
        checked = self.json_of("peer", "check", "bob")
        evidence = {key: checked[key] for key in ("harness", "session_id", "workspace", "metadata_source",
                                                   "transport", "runtime_status")}
        self.assertEqual(evidence, {"harness": "codex", "session_id": THREAD, "workspace": self.workspace,
                                    "metadata_source": self.state_db, "transport": "codex_cli_queue",
                                    "runtime_status": "unknown"})

    def test_sigint_ends_the_run_and_its_process_group(self):
        env = dict(self.env, FAKE_CODEX_QUEUE="sleep")
        process = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "alice", "send", "bob", "--message", "x"],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_until(lambda: len(self.codex_runs()) == 1, allowance(10), "codex queue was not started")
        time.sleep(0.2)
        started = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=allowance(10))
        self.assertEqual(process.returncode, 130)
        self.assertLess(time.monotonic() - started, allowance(4))
        self.assertEqual(json.loads(out)["state"], "interrupted")
        # Saved, and never taken for submitted.
        self.assertEqual(self.json_of("--as", "alice", "sent")["messages"][0]["submission"], "submission_unknown")


class AppServerTest(CodexCase):
    def setUp(self):
        super().setUp()
        self.server = self.start_app_server()
        self.json_of("peer", "add", "carol", "--harness", "codex", "--session", APP_THREAD, "--workspace",
                     self.workspace, "--socket", self.server.socket_path)

    def test_send_queues_through_the_app_server_and_ack_deletes_it(self):
        sent = self.send_to("carol")
        self.assertEqual((sent["submission"], sent["notification_detail"]), ("submitted", f"codex_queued:{APP_QUEUED_ID}"))
        requests = self.server.requests()
        self.assertEqual([method for method, _ in requests],
                         ["initialize", "initialized", "thread/read", "thread/queue/add"])
        self.assertEqual(requests[2][1], {"threadId": APP_THREAD, "includeTurns": False})
        queued = requests[3][1]
        self.assertEqual(list(queued), ["threadId", "clientUserMessageId", "input"])
        self.assertEqual(queued["clientUserMessageId"], sent["id"])
        self.assertIn(sent["id"], queued["input"][0]["text"])
        self.assertEqual(self.codex_runs(), [])

        acked = self.json_of("--as", "carol", "ack", sent["id"])
        self.assertEqual(acked["notification_cleanup"], {"status": "removed", "queue_id": APP_QUEUED_ID})
        self.assertEqual(self.server.requests()[-1],
                         ("thread/queue/delete", {"threadId": APP_THREAD, "queuedSubmissionId": APP_QUEUED_ID}))

        checked = self.json_of("peer", "check", "carol")
        self.assertEqual({key: checked[key] for key in ("harness", "session_id", "workspace", "status")},
                         {"harness": "codex", "session_id": APP_THREAD, "workspace": self.workspace, "status": "idle"})

    def test_thread_not_loaded_is_not_queued(self):
        self.server.write_script(self.live_script(status="notLoaded"))
        sent = self.send_to("carol", status=2)
        self.assertEqual((sent["submission"], sent["notification_detail"]), ("not_submitted", "recipient_not_loaded"))
        self.assertNotIn("thread/queue/add", [method for method, _ in self.server.requests()])
        self.assertEqual(self.json_of("peer", "check", "carol", status=2)["error"], "recipient_not_loaded")

    def test_missing_socket_is_not_submitted(self):
        self.server.close()
        sent = self.send_to("carol", status=2)
        self.assertEqual((sent["submission"], sent["notification_detail"]), ("not_submitted", "file_not_found"))


class DiscoveryTest(CodexCase):
    def discover(self, *options, status=0):
        return self.json_of("peer", "discover", "--harness", "codex", *options, status=status,
                            db=os.path.join(self.dir, "none"))

    def test_nothing_running_is_unavailable(self):
        report = self.discover(status=2)
        self.assertEqual(report["sessions"], [])
        self.assertEqual([(source["source"], source["status"], source["detail"]) for source in report["sources"]],
                         [("codex_app_server", "unavailable", "file_not_found"),
                          ("codex_writer_locks", "unavailable", "file_not_found")])
        self.assertIn("--codex-socket", report["sources"][0]["next_action"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "none")))

    def test_loaded_threads_of_a_socket(self):
        script = self.live_script()
        script["threads"][OTHER_THREAD] = {"cwd": "relative", "status": "active"}
        # Codex's hidden helper thread beside the window: left out, and not counted as rejected.
        script["threads"][HELPER_THREAD] = {"cwd": self.workspace, "status": "idle", "ephemeral": True}
        script["loaded"] = [{"cursor": None, "data": [APP_THREAD, OTHER_THREAD, APP_THREAD, HELPER_THREAD],
                             "nextCursor": None}]
        server = self.start_app_server(script)
        relative = os.path.relpath(server.socket_path)
        report = self.discover("--codex-socket", server.socket_path, "--codex-socket", relative)
        self.assertEqual(report["sessions"], [{"harness": "codex", "session_id": APP_THREAD,
                                               "workspace": self.workspace, "runtime_status": "idle",
                                               "source": "codex_app_server", "socket": server.socket_path}])
        self.assertEqual(report["sources"], [{"harness": "codex", "source": "codex_app_server",
                                              "socket": server.socket_path, "status": "partial", "rejected": 1,
                                              "detail": "Some loaded records could not be verified."}])
        reads = [params["threadId"] for method, params in server.requests() if method == "thread/read"]
        self.assertEqual(reads, [APP_THREAD, OTHER_THREAD, HELPER_THREAD])

    def test_held_writer_locks_of_cli_threads(self):
        locks = os.path.join(self.codex_home, "thread-writer-locks")
        os.mkdir(locks)
        held = HeldLock(os.path.join(locks, f"{THREAD}.lock"))
        self.addCleanup(held.release)
        if not held.shown_by_the_kernel():
            self.skipTest("/proc/locks does not show the inodes of this file system")
        unsaved = HeldLock(os.path.join(locks, f"{OTHER_THREAD}.lock"))
        self.addCleanup(unsaved.release)
        report = self.discover()
        self.assertEqual(report["sessions"], [{"harness": "codex", "session_id": THREAD,
                                               "workspace": self.workspace, "runtime_status": "writer_active",
                                               "runtime_reason": "kernel_writer_lock",
                                               "source": "codex_writer_locks", "pid": os.getpid(),
                                               "socket": None}])
        writers = report["sources"][1]
        self.assertEqual((writers["status"], writers["detail"]),
                         ("partial", "Some held writers have no saved address yet."))


if __name__ == "__main__":
    unittest.main()
