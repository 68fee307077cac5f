"""`mivak receive`: a remote watch stream forwarded into one Codex session, at most once per
message, with its saved state, locks, reconnections, signals, status and rebind."""

import json
import os
import signal
import unittest

from codex_fakes import FAKES
from mailbox_fixture import MIVAK_BIN, allowance, wait_until
from receive_fixture import SESSION, AppServer, ReceiveCase, processes_mentioning

OTHER_ID = "0b9e6679-7425-40de-944b-e07fc1f90ae7"


class ForwardingThroughTheQueue(ReceiveCase):

    def test_a_message_reaches_the_session_once_across_restarts(self):
        sent = self.send("alice", "bob", "Please check this.")
        receiver = self.start_receiver()
        self.assertEqual(receiver.next_event(),
                         {"event": "ready", "peer": "bob", "session": SESSION, "mailbox_check": False})
        notification = receiver.next_event()
        self.assertEqual(notification["event"], "notification")
        self.assertEqual(notification["id"], sent["id"])
        self.assertEqual(notification["submission"], "submitted")
        self.assertTrue(notification["detail"].startswith("codex_cli_queued:"), notification)
        texts = self.queued_messages()
        self.assertEqual(len(texts), 1)
        self.assertTrue(texts[0].startswith(f"[mivakorum remote notification; message {sent['id']}]\n"))
        self.assertTrue(texts[0].endswith("before repeating work."))

        # While it runs: its state directory and its session are taken, and status says so.
        code, _, err = self.run_receive(*self.receive_words()[2:])
        self.assertEqual((code, err), (2, "mivak receive: Another receiver holds this state directory\n"))
        code, _, err = self.run_receive(*self.receive_words(state=os.path.join(self.dir, "other"))[2:])
        self.assertEqual((code, err), (2, "mivak receive: Another receiver owns this Codex session; reuse its saved "
                                          "state after it stops\n"))
        status = self.status_document()
        self.assertEqual(list(status), ["peer", "session", "workspace", "state_lock_held", "pending",
                                        "pending_status", "receipt_count", "codex_socket", "target"])
        self.assertEqual((status["state_lock_held"], status["pending"], status["receipt_count"]), (True, None, 1))
        self.assertEqual(status["target"]["transport"], "codex_cli_queue")

        connector_pids = processes_mentioning(self.db)
        self.assertTrue(connector_pids, "the watch connector should run")
        self.assertEqual(receiver.stop(), (0, ""))
        self.assertEqual(receiver.rest(), [])
        self.assertEqual(processes_mentioning(self.db), [], "the connector's group must be gone")

        saved = self.saved_state()
        self.assertEqual(saved["pending"], None)
        self.assertEqual(list(saved["receipts"]), [sent["id"]])
        self.assertEqual(saved["binding"]["session"], SESSION)
        self.assertEqual(oct(os.stat(self.state_dir).st_mode & 0o777), "0o700")
        self.assertEqual(oct(os.stat(os.path.join(self.state_dir, "state.json")).st_mode & 0o777), "0o600")

        # A restart is offered the same message again and stays silent about it.
        second = self.send("alice", "bob", "And this.")
        receiver = self.start_receiver()
        events = receiver.wait_for("notification")
        self.assertEqual([event["event"] for event in events], ["ready", "notification"])
        self.assertEqual(events[1]["id"], second["id"])
        self.assertEqual(receiver.stop(signal.SIGINT), (0, ""))
        self.assertEqual(len(self.queued_messages()), 2)
        self.assertEqual(self.status_document()["state_lock_held"], False)

    def test_a_signal_during_a_submission_lets_it_finish_and_be_saved(self):
        sent = self.send("alice", "bob", "Held queue.")
        release = os.path.join(self.dir, "release-queue")
        receiver = self.start_receiver(env={"FAKE_CODEX_QUEUE": "wait", "FAKE_CODEX_RELEASE": release})
        self.assertEqual(receiver.next_event()["event"], "ready")
        wait_until(lambda: os.path.exists(self.queue_log), allowance(10), "the queue did not start")
        self.assertEqual(self.saved_state()["pending"], sent["id"])
        # The queue run is held until the signal has been sent: it lands inside the submission.
        receiver.process.send_signal(signal.SIGTERM)
        open(release, "w", encoding="utf-8").close()
        self.assertEqual(receiver.finish(), (0, ""))
        events = receiver.rest()
        self.assertEqual([(event["event"], event["submission"]) for event in events], [("notification", "submitted")])
        saved = self.saved_state()
        self.assertEqual((saved["pending"], list(saved["receipts"])), (None, [sent["id"]]))

    def test_a_signal_during_an_unconfirmed_submission_still_reports_it(self):
        sent = self.send("alice", "bob", "Slow failing queue.")
        fakes = os.path.join(self.dir, "failing-codex")
        os.mkdir(fakes)
        started = os.path.join(self.dir, "queue-started")
        release = os.path.join(self.dir, "release-queue")
        with open(os.path.join(fakes, "codex"), "w", encoding="utf-8") as script:
            script.write(f"#!/bin/sh\ntouch '{started}'\nwhile [ ! -e '{release}' ]; do sleep 0.01; done\nexit 3\n")
        os.chmod(os.path.join(fakes, "codex"), 0o700)
        receiver = self.start_receiver(env={"PATH": fakes + os.pathsep + self.env["PATH"]})
        self.assertEqual(receiver.next_event()["event"], "ready")
        wait_until(lambda: os.path.exists(started), allowance(10), "the queue did not start")
        receiver.process.send_signal(signal.SIGTERM)
        open(release, "w", encoding="utf-8").close()
        self.assertEqual(receiver.finish(), (2, "mivak receive: Native notification not confirmed; inspect state "
                                                "before restarting receiver\n"))
        self.assertEqual([(event["event"], event["submission"]) for event in receiver.rest()],
                         [("notification", "submission_unknown")])
        self.assertEqual(self.saved_state()["pending"], sent["id"])

    def test_an_unconfirmed_submission_blocks_the_state_directory(self):
        sent = self.send("alice", "bob", "Queue fails.")
        receiver = self.start_receiver(env={"FAKE_CODEX_QUEUE": "fail"})
        status, error = receiver.finish()
        self.assertEqual(status, 2)
        self.assertEqual(error, "mivak receive: Native notification not confirmed; inspect state before restarting "
                                "receiver\n")
        notification = receiver.rest()[-1]
        self.assertEqual((notification["event"], notification["submission"]), ("notification", "submission_unknown"))
        self.assertEqual(self.saved_state()["pending"], sent["id"])

        code, _, err = self.run_receive(*self.receive_words()[2:])
        self.assertEqual(code, 2)
        self.assertEqual(err, f"mivak receive: Notification outcome unknown for {sent['id']}. Inspect the saved "
                              "session and queue before recovery; this receiver will not submit it again.\n")
        status = self.status_document()
        self.assertEqual((status["pending"], status["pending_status"]), (sent["id"], "unknown"))
        self.assertEqual(len(self.queued_messages()), 1)

    def test_a_failed_save_after_the_submission_ends_the_watch_without_a_line(self):
        sent = self.send("alice", "bob", "Saved or not said.")
        # The queue run plants a directory where the receiver writes its next state file.
        fakes = os.path.join(self.dir, "planting-codex")
        os.mkdir(fakes)
        with open(os.path.join(fakes, "codex"), "w", encoding="utf-8") as script:
            script.write(f"#!/bin/sh\nmkdir '{os.path.join(self.state_dir, 'state.tmp')}'\n"
                         f"exec '{os.path.abspath(os.path.join(FAKES, 'codex'))}' \"$@\"\n")
        os.chmod(os.path.join(fakes, "codex"), 0o700)
        receiver = self.start_receiver(env={"PATH": fakes + os.pathsep + self.env["PATH"]})
        self.assertEqual(receiver.finish(), (2, "mivak receive: Is a directory (os error 21)\n"))
        receiver.rest()
        self.assertEqual([event["event"] for event in receiver.seen], ["ready"])
        self.assertEqual(len(self.queued_messages()), 1)
        saved = self.saved_state()
        self.assertEqual((saved["pending"], saved["receipts"]), (sent["id"], {}))

    def test_a_store_that_is_not_state_5_is_never_contacted(self):
        os.rename(self.codex_db, os.path.join(self.codex_home, "threads.sqlite"))
        os.symlink("threads.sqlite", self.codex_db)
        sent = self.send("alice", "bob", "Linked store.")
        receiver = self.start_receiver()
        status, error = receiver.finish()
        self.assertEqual(status, 2, error)
        self.assertIn("Native notification not confirmed", error)
        self.assertEqual(receiver.rest()[-1], {"event": "notification", "id": sent["id"],
                                                "submission": "not_submitted",
                                                "detail": "codex_store_name_unsupported"})
        saved = self.saved_state()
        self.assertEqual((saved["pending"], saved["receipts"]), (None, {}))
        self.assertEqual(self.queued_messages(), [])
        # The session lock lives beside the file the link names.
        self.assertTrue(os.path.exists(os.path.join(self.codex_home, "mivak-receivers", SESSION + ".lock")))


class MailboxCheck(ReceiveCase):

    def test_completed_messages_are_skipped_and_open_ones_submitted(self):
        answered = self.send("alice", "bob", "Answered already.")
        self.json_of("--as", "bob", "reply", answered["id"], "--message", "Done.")
        open_request = self.send("alice", "bob", "Still open.")
        # A watch that offers the answered request as well, as one that listed it just before
        # the reply was saved would.
        stream = os.path.join(self.dir, "stream")
        with open(stream, "w", encoding="utf-8") as lines:
            lines.write(json.dumps({"event": "ready", "peer": "bob"}) + "\n")
            for message in (answered, open_request):
                lines.write(json.dumps({"event": "message", "id": message["id"], "seq": message["seq"]}) + "\n")
        connector = ["/bin/sh", "-c", f"cat '{stream}'; exec sleep 30"]
        receiver = self.start_receiver(connector, extra=("--mcp-command", self.mcp_wrapper()))
        events = receiver.wait_for("notification", allowance(20))
        self.assertEqual(events[0], {"event": "ready", "peer": "bob", "session": SESSION, "mailbox_check": True})
        self.assertIn({"event": "skipped", "id": answered["id"], "reason": "message_completed"}, events)
        self.assertEqual((events[-1]["id"], events[-1]["submission"]), (open_request["id"], "submitted"))
        self.assertEqual(receiver.stop(), (0, ""))
        self.assertEqual(len(self.queued_messages()), 1)
        self.assertEqual(self.saved_state()["binding"]["mcp_command"], os.path.join(self.dir, "remote-mcp"))

        # Dropping the MCP command later is a changed binding.
        code, _, err = self.run_receive(*self.receive_words(connector)[2:])
        self.assertEqual(code, 2)
        self.assertIn("Receiver binding changed", err)

    def test_an_unavailable_check_reconnects_and_checks_again(self):
        sent = self.send("alice", "bob", "Check me.")
        failing = os.path.join(self.dir, "failing-mcp")
        with open(failing, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\nexit 0\n")
        os.chmod(failing, 0o700)
        receiver = self.start_receiver(extra=("--mcp-command", failing))
        events = receiver.wait_for("disconnected")
        self.assertEqual(events[1:], [{"event": "check_unavailable", "id": sent["id"]},
                                      {"event": "disconnected", "retry_in_seconds": 1}])
        events = receiver.wait_for("check_unavailable", allowance(10))
        self.assertEqual([event["event"] for event in events], ["ready", "check_unavailable"])
        self.assertEqual(receiver.stop(), (0, ""))
        self.assertEqual(self.saved_state()["receipts"], {})


class BadStreams(ReceiveCase):
    """Scripted connectors: each prints a fixed stream, then waits."""

    def fresh_state(self):
        return os.path.join(self.dir, f"state-{len(os.listdir(self.dir))}")

    def scripted(self, data, then="exec sleep 30"):
        path = os.path.join(self.dir, f"stream-{len(os.listdir(self.dir))}")
        with open(path, "wb") as stream:
            stream.write(data)
        return ["/bin/sh", "-c", f"cat '{path}'; {then}"]

    def test_refused_streams_end_the_watch(self):
        ready = b'{"event":"ready","peer":"bob"}\n'
        message = '{{"event":"message","id":"{}","seq":1}}\n'
        padded_ready = b'{"event":"ready","peer":"bob","pad":"' + b"x" * (16384 - len(ready) - 9) + b'"}\n'
        self.assertEqual(len(padded_ready), 16384)
        cases = [
            (b'{"event":"ready","peer":"alice"}\n', "Remote watch peer differs from the fixed receiver binding"),
            (message.format(OTHER_ID).encode(), "Remote watch peer differs from the fixed receiver binding"),
            (ready + ready, "Watch message ID missing"),
            (padded_ready + b'{"pad":"' + b"y" * (16385 - 10) + b'"}\n', "Watch event too large"),
            (ready + b'{"event":"message","id":"\xff"}\n', "Watch stream is not valid UTF-8"),
            (ready + message.format(OTHER_ID.upper()).encode(), "Invalid watch message"),
            (ready + message.format("{" + OTHER_ID + "}").encode(), "Invalid watch message"),
            (ready + b'{"event":"message","id":"' + OTHER_ID.encode() + b'","seq":-1}\n', "Invalid watch message"),
            (ready + message.format("not-a-uuid").encode(), "invalid_uuid"),
        ]
        for data, expected in cases:
            with self.subTest(expected=expected, data=data[:60]):
                receiver = self.start_receiver(self.scripted(data), state=self.fresh_state())
                status, error = receiver.finish()
                self.assertEqual((status, error), (2, f"mivak receive: {expected}\n"))
                lines = receiver.rest()
                self.assertNotIn("notification", [line["event"] for line in lines])
        not_json = self.start_receiver(self.scripted(ready + b"{nope\n"), state=self.fresh_state())
        status, error = not_json.finish()
        self.assertEqual(status, 2)
        self.assertIn("parse error", error)
        self.assertEqual(self.queued_messages(), [])
        self.assertEqual(processes_mentioning("sleep 30"), [])

    def test_ends_of_the_stream_are_disconnections_with_a_growing_delay(self):
        receiver = self.start_receiver(self.scripted(b'{"event":"ready","peer":"bob"}\n{"event":"mess', then="exit 0"))
        events = receiver.wait_for("disconnected")
        self.assertEqual(events[-1], {"event": "disconnected", "retry_in_seconds": 1})
        events = receiver.wait_for("disconnected", allowance(5))
        self.assertEqual(events[-1], {"event": "disconnected", "retry_in_seconds": 2})
        self.assertEqual(receiver.stop(), (0, ""))  # during the back-off sleep
        self.assertEqual(receiver.rest(), [])

        immediate = self.start_receiver(["/bin/true"], state=self.fresh_state())
        self.assertEqual(immediate.next_event(), {"event": "disconnected", "retry_in_seconds": 1})
        self.assertEqual(immediate.stop(), (0, ""))

    def test_a_missing_connector_is_an_error(self):
        receiver = self.start_receiver([os.path.join(self.dir, "no-such-connector")])
        status, error = receiver.finish()
        self.assertEqual(status, 2)
        self.assertTrue(error.startswith("mivak receive: No such file or directory"), error)
        self.assertEqual(receiver.rest(), [])


class StateDirectory(ReceiveCase):

    def test_refusals_before_the_watch_starts(self):
        def refusal(*args):
            code, out, err = self.run_receive(*args)
            self.assertEqual((code, out), (2, ""), err)
            return err.removeprefix("mivak receive: ").rstrip("\n")

        words = self.receive_words(["/bin/true"])[2:]
        self.assertEqual(refusal(*[w if w != "bob" else "Bob" for w in words]), "invalid_peer_name")
        self.assertEqual(refusal(*[w if w != SESSION else "nope" for w in words]), "invalid_uuid")
        self.assertEqual(refusal("--mcp-command", "relative", *words), "--mcp-command needs an absolute executable path")
        self.assertEqual(refusal("--codex-socket", "sock", *words), "--codex-socket needs an absolute Unix socket path")
        missing = os.path.join(self.dir, "missing.sock")
        self.assertTrue(refusal("--codex-socket", missing, *words).startswith(
            f"Cannot inspect Codex server socket {missing}: file_not_found. No notification was attempted."))
        code, _, err = self.run_mivak("receive", *words)
        self.assertEqual((code, err), (2, "receive uses the remote watch binding; omit --db and --as\n"))

        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared, 0o750)
        os.chmod(shared, 0o750)
        self.assertEqual(refusal(*self.receive_words(["/bin/true"], state=shared)[2:]),
                         "Receiver state needs a private directory owned by this account")
        leftover = os.path.join(self.dir, "leftover")
        os.mkdir(leftover, 0o700)
        open(os.path.join(leftover, "state.tmp"), "w").close()
        self.assertEqual(refusal(*self.receive_words(["/bin/true"], state=leftover)[2:]),
                         "Use a new state directory; preserve unfinished state for inspection")
        linked_lock = os.path.join(self.dir, "linked-lock")
        os.mkdir(linked_lock, 0o700)
        os.link(os.path.join(leftover, "state.tmp"), os.path.join(linked_lock, "lock"))
        self.assertEqual(refusal(*self.receive_words(["/bin/true"], state=linked_lock)[2:]),
                         "Receiver state lock must be a private owned regular file")

        code, _, err = self.run_receive("status", "--state", os.path.join(self.dir, "absent"))
        self.assertEqual(code, 2)
        self.assertIn("No such file or directory", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "absent")))

    def test_session_locks_need_a_private_directory(self):
        elsewhere = os.path.join(self.dir, "private")
        os.mkdir(elsewhere, 0o700)
        os.symlink(elsewhere, os.path.join(self.codex_home, "mivak-receivers"))
        code, out, err = self.run_receive(*self.receive_words(["/bin/true"])[2:])
        self.assertEqual((code, out, err), (2, "", "mivak receive: Receiver session locks need a private directory "
                                                   "owned by this account\n"))
        self.assertEqual(os.listdir(elsewhere), [])

    def test_a_saved_binding_must_match(self):
        receiver = self.start_receiver(["/bin/true"])
        self.assertEqual(receiver.next_event()["event"], "disconnected")
        self.assertEqual(receiver.stop(), (0, ""))
        changed = "Receiver binding changed; use receive status --state DIR, then receive rebind for an inspected " \
                  "replacement socket"
        other_workspace = os.path.join(self.dir, "elsewhere")
        os.mkdir(other_workspace)
        for words in (self.receive_words(["/bin/false"]),
                      self.receive_words(["/bin/true"], peer="alice"),
                      [w if w != self.workspace else other_workspace for w in self.receive_words(["/bin/true"])]):
            code, _, err = self.run_receive(*words[2:])
            self.assertEqual((code, err), (2, f"mivak receive: {changed}\n"))

        # A first --mcp-command is adopted and saved before the watch runs; dropping it again is a change.
        wrapper = self.mcp_wrapper()
        receiver = self.start_receiver(["/bin/true"], extra=("--mcp-command", wrapper))
        self.assertEqual(receiver.next_event()["event"], "disconnected")
        self.assertEqual(self.saved_state()["binding"]["mcp_command"], wrapper)
        self.assertEqual(receiver.stop(), (0, ""))
        code, _, err = self.run_receive(*self.receive_words(["/bin/true"])[2:])
        self.assertEqual((code, err), (2, f"mivak receive: {changed}\n"))

        saved = self.saved_state()
        saved["version"] = 2
        with open(os.path.join(self.state_dir, "state.json"), "w", encoding="utf-8") as out:
            json.dump(saved, out)
        code, _, err = self.run_receive(*self.receive_words(["/bin/true"])[2:])
        self.assertEqual((code, err), (2, f"mivak receive: {changed}\n"))
        for form in ("status", "rebind"):
            code, _, err = self.run_receive(form, "--state", self.state_dir)
            self.assertEqual((code, err), (2, "mivak receive: Unsupported receiver state version\n"))


class AppServerRoute(ReceiveCase):

    def setUp(self):
        super().setUp()
        self.socket_path = os.path.join(self.dir, "codex.sock")
        self.server = AppServer(self.socket_path, {"threads": {SESSION: {"cwd": self.workspace}}}, self.dir)
        self.addCleanup(self.server.close)

    def test_submits_through_the_bound_socket_and_rebinds_a_replaced_listener(self):
        sent = self.send("alice", "bob", "Through the socket.")
        receiver = self.start_receiver(extra=("--codex-socket", self.socket_path))
        events = receiver.wait_for("notification")
        self.assertEqual((events[-1]["id"], events[-1]["submission"]), (sent["id"], "submitted"))
        self.assertTrue(events[-1]["detail"].startswith("codex_queued:"), events[-1])
        self.assertEqual(self.server.queued_ids(), [sent["id"]])
        self.assertEqual(receiver.stop(), (0, ""))
        self.assertEqual(self.queued_messages(), [])
        self.assertEqual(self.status_document()["codex_socket"], self.socket_path)

        code, out, err = self.run_receive("rebind", "--state", self.state_dir)
        self.assertEqual(code, 0, err)
        unchanged = json.loads(out)
        self.assertEqual(unchanged, {"event": "rebound", "changed": False, "peer": "bob", "session": SESSION,
                                     "workspace": self.workspace, "receipt_count": 1,
                                     "codex_socket": self.socket_path})

        self.server.replace_listener()
        code, _, err = self.run_receive(*self.receive_words(extra=("--codex-socket", self.socket_path))[2:])
        self.assertEqual(code, 2)
        self.assertIn("Receiver binding changed", err)
        self.assertEqual(self.status_document()["target"],
                         {"status": "unavailable", "detail": "codex_server_socket_changed"})
        before = self.saved_state()["binding"]["codex_socket"]
        code, out, err = self.run_receive("rebind", "--state", self.state_dir)
        self.assertEqual(code, 0, err)
        self.assertTrue(json.loads(out)["changed"])
        self.assertNotEqual(self.saved_state()["binding"]["codex_socket"], before)

        receiver = self.start_receiver(extra=("--codex-socket", self.socket_path))
        self.assertEqual(receiver.next_event()["event"], "ready")
        code, _, err = self.run_receive("rebind", "--state", self.state_dir)
        self.assertEqual((code, err), (2, "mivak receive: Stop the receiver before rebinding its state\n"))
        self.assertEqual(receiver.stop(), (0, ""))
        self.assertEqual(self.server.queued_ids(), [sent["id"]])


if __name__ == "__main__":
    unittest.main()
