"""Claude Code peers end to end with a fake `claude`, session files and a recording socket:
delivery and its failure families, presence, discovery, session recognition and interruption."""

import json
import os
import signal
import subprocess
import time
import unittest

from claude_fakes import (MessagingSocket, fake_claude_runs, install_fake_claude, run_in_claude_session,
                          start_live_process, write_session_file)
from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance

SESSION = "0b9c7a52-4c1e-4f4e-9a55-2f8b7b9d1e10"
OTHER_SESSION = "7d3f5e20-8a61-4c2b-b1e9-3f0c2d4a5b6c"
NOTICE_KEYS = ["type", "session_id", "uuid", "msg_id", "from", "priority", "message"]


class ClaudeCase(MailboxCase):
    """A mailbox with pull peer alice and Claude Code peer bob, whose session is live: listed by
    the fake `claude`, described by its session file and listening on a recording socket."""

    def setUp(self):
        super().setUp()
        self.bin_dir = os.path.join(self.dir, "bin")
        self.home = self.env["HOME"]
        os.makedirs(self.home)
        self.workspace = os.path.join(self.dir, "ws")
        os.mkdir(self.workspace)
        self.add_pull_peer("alice")
        self.json_of("peer", "add", "bob", "--harness", "claude", "--session", SESSION, "--workspace",
                     self.workspace)
        self.live = start_live_process()
        self.addCleanup(self.live.wait)
        self.addCleanup(self.live.kill)
        self.socket_path = os.path.join(self.dir, "bob.sock")
        self.socket = MessagingSocket(self.socket_path)
        self.addCleanup(self.socket.close)
        self.restore_live_session()

    def restore_live_session(self):
        # The listed cwd is compared after normalisation, so a trailing "/" still matches.
        self.list_agents([self.live_record(cwd=self.workspace + "/")])
        write_session_file(self.home, self.live.pid, SESSION, self.workspace, self.socket_path)

    def live_record(self, **changes):
        record = {"sessionId": SESSION, "cwd": self.workspace, "pid": self.live.pid}
        record.update(changes)
        return record

    def list_agents(self, records, **kwargs):
        install_fake_claude(self.bin_dir, stdout=json.dumps(records), **kwargs)

    def send_to_bob(self, status):
        return self.send("alice", "bob", "The secret body text", status=status)


class DeliveryTest(ClaudeCase):
    def test_send_writes_one_notice_line_without_the_body(self):
        sent = self.send_to_bob(status=0)
        self.assertEqual(sent["submission"], "submitted")
        self.assertEqual(sent["notification_detail"], "claude_socket_bytes_written")
        self.assertNotIn("next_action", sent)
        received = self.socket.wait_for(1)
        self.assertEqual(len(received), 1)
        raw = received[0]
        self.assertTrue(raw.endswith(b"\n") and raw.count(b"\n") == 1, raw)
        self.assertNotIn(b"secret body", raw)
        notice = json.loads(raw)
        self.assertEqual(list(notice), NOTICE_KEYS)
        self.assertEqual(raw, json.dumps(notice, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")
        message_id = sent["id"]
        self.assertEqual(notice["type"], "user")
        self.assertEqual(notice["session_id"], SESSION)
        self.assertEqual(notice["uuid"], message_id)
        self.assertEqual(notice["msg_id"], message_id)
        self.assertEqual(notice["from"], "mivak:alice")
        self.assertEqual(notice["priority"], "next")
        self.assertEqual(list(notice["message"]), ["role", "content"])
        self.assertEqual(notice["message"]["role"], "user")
        text = notice["message"]["content"]
        self.assertTrue(text.startswith(f"[mivakorum peer notification; message {message_id}]\n"), text)
        self.assertIn(f"mivak --db {self.db} --as bob show {message_id}\n", text)
        self.assertTrue(text.endswith("Reply and ack through mivak when appropriate."))
        self.assertEqual([run["argv"] for run in fake_claude_runs(self.bin_dir)], [["agents", "--json"]])

    def test_repeated_send_notifies_once(self):
        first = self.json_of("--as", "alice", "send", "bob", "--id", SESSION, "--message", "hi")
        again = self.json_of("--as", "alice", "send", "bob", "--id", SESSION, "--message", "hi")
        self.assertFalse(again["created"])
        self.assertEqual(again["submission"], "submitted")
        self.assertEqual(len(self.socket.wait_for(2, timeout=1)), 1)
        self.assertEqual(first["id"], again["id"])

    def test_no_notify_contacts_nothing(self):
        sent = self.json_of("--as", "alice", "send", "bob", "--message", "hi", "--no-notify")
        self.assertEqual(sent["submission"], "not_submitted")
        self.assertEqual(fake_claude_runs(self.bin_dir), [])

    def test_failures_are_outcomes_with_their_codes(self):
        other_socket = os.path.join(self.dir, "plain-file")
        with open(other_socket, "w"):
            pass
        cases = [
            ("no live record", lambda: self.list_agents([]), "recipient_unavailable"),
            ("two live records", lambda: self.list_agents([self.live_record()] * 2), "recipient_unavailable"),
            ("pid not an integer", lambda: self.list_agents([self.live_record(pid=float(self.live.pid))]),
             "recipient_unavailable"),
            ("listing exits with a failure", lambda: self.list_agents([self.live_record()], exit_code=1),
             "command_failed"),
            ("listing not json", lambda: install_fake_claude(self.bin_dir, stdout="nope"), "invalid_json"),
            ("listing not array", lambda: install_fake_claude(self.bin_dir, stdout="{}"),
             "invalid_claude_agents_response"),
            ("record not object", lambda: self.list_agents(["x"]), "invalid_claude_agents_response"),
            ("session file for another session", lambda: write_session_file(
                self.home, self.live.pid, OTHER_SESSION, self.workspace, self.socket_path),
             "recipient_identity_changed"),
            ("no socket path", lambda: write_session_file(self.home, self.live.pid, SESSION, self.workspace),
             "invalid_client_data"),
            ("socket path is a file", lambda: write_session_file(
                self.home, self.live.pid, SESSION, self.workspace, other_socket), "recipient_socket_unavailable"),
            ("session file missing", lambda: os.remove(
                os.path.join(self.home, ".claude", "sessions", f"{self.live.pid}.json")), "file_not_found"),
        ]
        for name, arrange, code in cases:
            with self.subTest(name):
                self.restore_live_session()
                arrange()
                sent = self.send_to_bob(status=2)
                self.assertEqual((sent["submission"], sent["notification_detail"]), ("not_submitted", code))
                self.assertIn("next_action", sent)
        self.assertEqual(self.socket.wait_for(1, timeout=0.2), [])

    def test_acknowledged_while_the_session_is_looked_up_is_not_sent(self):
        ack_latest = ["sh", "-c", f'mivak --db "$0" --as bob ack "$(sqlite3 "$0" "SELECT id FROM messages")"',
                      self.db]
        self.list_agents([self.live_record()], run_before=[ack_latest])
        sent = self.send_to_bob(status=0)
        self.assertEqual((sent["submission"], sent["notification_detail"]),
                         ("not_submitted", "acknowledged_before_notification"))
        self.assertIsNotNone(sent["ack_at"])
        self.assertEqual(sent["notification_cleanup"]["status"], "unsupported")
        # The state check comes after the connection is made, so the session sees a connection
        # on which nothing is written.
        self.assertEqual(b"".join(self.socket.wait_for(1)), b"")

    @unittest.skipUnless(os.geteuid() == 0, "needs to give the socket to another user")
    def test_socket_of_another_user_is_not_used(self):
        os.chown(self.socket_path, 65534, 65534)
        sent = self.send_to_bob(status=2)
        self.assertEqual(sent["notification_detail"], "recipient_socket_unavailable")
        self.assertEqual(self.socket.wait_for(1, timeout=0.2), [])

    def test_missing_claude_command(self):
        os.remove(os.path.join(self.bin_dir, "claude"))
        sent = self.send_to_bob(status=2)
        self.assertEqual(sent["notification_detail"], "file_not_found")
        self.assertEqual(sent["submission"], "not_submitted")

    def test_nobody_listening_is_connection_refused(self):
        self.socket.close()
        sent = self.send_to_bob(status=2)
        self.assertEqual((sent["submission"], sent["notification_detail"]), ("not_submitted", "connection_refused"))

    def test_hung_listing_is_bounded_by_its_deadline(self):
        self.list_agents([], sleep=60)
        started = time.monotonic()
        sent = self.send_to_bob(status=2)
        # The listing gives up after 15 seconds; the rest is the process starting and ending.
        self.assertLess(time.monotonic() - started, 15 + allowance(10))
        self.assertEqual(sent["notification_detail"], "command_timed_out")


class InterruptTest(ClaudeCase):
    def test_sigint_during_delivery_saves_the_message_and_leaves_no_child(self):
        self.list_agents([], sleep=60, grandchild=True)
        process = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "alice", "send", "bob", "--message", "hi"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        runs = []
        deadline = time.monotonic() + 10
        grandchild_file = os.path.join(self.bin_dir, "claude-grandchild.pid")
        while time.monotonic() < deadline and not (runs and os.path.exists(grandchild_file)):
            time.sleep(0.05)
            runs = fake_claude_runs(self.bin_dir)
        self.assertTrue(runs, "the fake claude never ran")
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=20)
        self.assertEqual(process.returncode, 130)
        document = json.loads(out)
        self.assertEqual(document["state"], "interrupted")
        self.assertEqual(document["persistence"], "saved")
        group = runs[0]["pgid"]
        self.assertEqual(group, runs[0]["pid"])
        with open(grandchild_file) as f:
            grandchild = int(f.read())
        self.assertFalse(self.group_members(group), "the fake claude's process group is still there")
        self.assertFalse(self.is_running(grandchild))

    @staticmethod
    def is_running(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                line = f.read()
        except OSError:
            return False
        return line[line.rindex(")") + 2:].split()[0] != "Z"

    def group_members(self, group):
        """The processes of the group that still run (zombies left to an absent reaper do not count)."""
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    line = f.read()
            except OSError:
                continue
            fields = line[line.rindex(")") + 2:].split()
            if int(fields[2]) == group and fields[0] != "Z":
                members.append(int(entry))
        return members


class PresenceTest(ClaudeCase):
    def test_check_reports_the_live_socket(self):
        checked = self.json_of("peer", "check", "bob")
        self.assertEqual(checked, {"harness": "claude", "session_id": SESSION, "workspace": self.workspace,
                                   "socket": self.socket_path, "retired_at": None})
        self.assertEqual(list(checked), ["harness", "session_id", "workspace", "socket", "retired_at"])
        self.assertEqual(self.socket.wait_for(1, timeout=0.2), [])

    def test_check_without_live_session_is_an_error(self):
        self.list_agents([])
        failed = self.json_of("peer", "check", "bob", status=2)
        self.assertEqual(failed["error"], "recipient_unavailable")

    def test_pull_peer_check_contacts_nothing(self):
        checked = self.json_of("peer", "check", "alice")
        self.assertEqual(list(checked), ["name", "harness", "delivery", "status", "detail", "retired_at"])
        self.assertEqual(checked["status"], "pull_only")
        self.assertEqual(fake_claude_runs(self.bin_dir), [])

    def test_ack_reports_that_claude_notices_cannot_be_withdrawn(self):
        sent = self.send_to_bob(status=0)
        acked = self.json_of("--as", "bob", "ack", sent["id"])
        self.assertEqual(acked["notification_cleanup"],
                         {"status": "unsupported", "detail": "client_has_no_notification_removal"})

    def test_registration_refuses_socket_and_url(self):
        refused = self.json_of("peer", "add", "carol", "--harness", "claude", "--session", OTHER_SESSION,
                               "--workspace", self.workspace, "--socket", self.socket_path, status=2)
        self.assertEqual(refused["error"], "claude_socket_is_discovered_from_live_identity")
        refused = self.json_of("peer", "add", "carol", "--harness", "claude", "--session", OTHER_SESSION,
                               "--workspace", "/does/not/exist", "--url", "http://127.0.0.1:4096", status=2)
        self.assertEqual(refused["error"], "url_is_only_for_opencode")


class DiscoveryTest(ClaudeCase):
    def discover(self, status=0):
        return self.json_of("peer", "discover", "--harness", "claude", status=status, db=os.path.join(self.dir, "none"))

    def test_live_sessions_are_listed(self):
        self.list_agents([self.live_record(sessionId=SESSION.upper())])
        report = self.discover()
        self.assertEqual(report["sessions"], [{"harness": "claude", "session_id": SESSION,
                                               "workspace": self.workspace, "runtime_status": "running",
                                               "source": "claude_agents", "pid": self.live.pid}])
        self.assertEqual(report["sources"], [{"harness": "claude", "source": "claude_agents", "status": "ok"}])
        self.assertEqual(list(report), ["sessions", "sources", "scope"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "none")))

    def test_unverifiable_records_make_the_source_partial(self):
        self.list_agents([self.live_record(), self.live_record(sessionId=OTHER_SESSION, pid=999999999)])
        report = self.discover()
        self.assertEqual(len(report["sessions"]), 1)
        self.assertEqual(report["sources"][0]["status"], "partial")
        self.assertEqual(report["sources"][0]["rejected"], 1)

    def test_workspace_filter_and_all_harnesses(self):
        self.list_agents([self.live_record()])
        self.assertEqual(self.discover()["sessions"][0]["session_id"], SESSION)
        filtered = self.json_of("peer", "discover", "--harness", "claude", "--workspace", self.dir)
        self.assertEqual(filtered["sessions"], [])
        normalised = self.json_of("peer", "discover", "--harness", "claude", "--workspace", self.workspace + "/./")
        self.assertEqual(len(normalised["sessions"]), 1)
        everything = self.json_of("peer", "discover")
        self.assertEqual([(source["harness"], source.get("source")) for source in everything["sources"]],
                         [("claude", "claude_agents"), ("codex", "codex_app_server"),
                          ("codex", "codex_writer_locks"), ("opencode", "opencode_server"),
                          ("opencode", "opencode_saved")])

    def test_unavailable_listing_exits_2(self):
        os.remove(os.path.join(self.bin_dir, "claude"))
        report = self.discover(status=2)
        self.assertEqual(report["sessions"], [])
        self.assertEqual(report["sources"], [{"harness": "claude", "source": "claude_agents",
                                              "status": "unavailable", "detail": "file_not_found"}])


class RecognitionTest(ClaudeCase):
    def in_session(self, *args, session=SESSION, env_session="", env_pid="", extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        code, out, err = run_in_claude_session([MIVAK_BIN, "--db", self.db, *args], env, self.home, session,
                                               self.workspace, env_session, env_pid)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out + err)
        return code, json.loads(out)

    def test_recognised_session_acts_as_its_peer(self):
        self.send("alice", "bob", "hello")
        code, inbox = self.in_session("inbox")
        self.assertEqual(code, 0, inbox)
        self.assertEqual(inbox["actor_source"], "native_session")
        self.assertEqual(len(inbox["messages"]), 1)

    def test_recognised_session_without_a_peer(self):
        code, failed = self.in_session("inbox", session=OTHER_SESSION)
        self.assertEqual(code, 2)
        self.assertEqual(failed["error"], "peer_required_use_as_or_MIVAK_PEER")
        self.assertEqual(failed["native_session"], {"harness": "claude", "status": "recognized",
                                                    "session_id": OTHER_SESSION, "workspace": self.workspace})

    def test_unrecognised_sessions_name_their_reason(self):
        cases = [
            ({}, "claude_session_variables_absent"),
            ({"CLAUDE_CODE_SESSION_ID": SESSION.upper(), "CLAUDE_PID": "1"}, "claude_session_variables_invalid"),
            ({"CLAUDE_CODE_SESSION_ID": SESSION, "CLAUDE_PID": "1", "CODEX_THREAD_ID": "t"},
             "codex_thread_id_present"),
            ({"CLAUDE_CODE_SESSION_ID": SESSION, "CLAUDE_PID": str(self.live.pid)}, "claude_pid_not_an_ancestor"),
        ]
        for env, reason in cases:
            with self.subTest(reason):
                failed = self.json_of("inbox", status=2, env=env)
                self.assertEqual(failed["error"], "peer_required_use_as_or_MIVAK_PEER")
                self.assertEqual(failed["native_session"], {"harness": "claude", "status": "unrecognized",
                                                            "reason": reason})

    def test_session_variables_that_disagree_with_the_session_file(self):
        code, failed = self.in_session("inbox", env_session=OTHER_SESSION)
        self.assertEqual(code, 2)
        self.assertEqual(failed["native_session"]["reason"], "claude_session_metadata_mismatch")

    def test_named_claude_peer_must_match_the_running_session(self):
        self.json_of("peer", "add", "carol", "--harness", "claude", "--session", OTHER_SESSION, "--workspace",
                     self.workspace)
        code, failed = self.in_session("--as", "carol", "inbox")
        self.assertEqual(code, 2)
        self.assertEqual(failed["error"], "actor_conflicts_with_CLAUDE_CODE_SESSION_ID")
        code, inbox = self.in_session("--as", "bob", "inbox")
        self.assertEqual((code, inbox["actor_source"]), (0, "option"))
        code, inbox = self.in_session("--as", "alice", "inbox")
        self.assertEqual(code, 0)
