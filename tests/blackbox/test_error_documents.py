"""The error documents users hit, with their codes, facts, recovery lines and statuses."""

import os
import sqlite3
import unittest

from mailbox_fixture import MailboxCase

NOT_FOUND_ACTION = ("No database file exists at resolved_path. Check --db and MIVAK_DB; every participant must use "
                    "the same file. Only peer add creates a database: see mivak peer add --help.")
SHORT_ACTION = "Check the error and inspect registered addresses with recovery.peers."
ACTOR_ACTION = ("Inspect saved messages with recovery.sent or recovery.inbox. Check registered addresses with "
                "recovery.peers. Never repeat an uncertain notification.")


class ErrorDocumentCase(MailboxCase):
    def line(self, *words, actor=None, db=None):
        """A recovery command line on this case's mailbox (or on `db`)."""
        return " ".join(["mivak", "--db", db or self.db, *(["--as", actor] if actor else []), *words])

    def without_actor(self, code, next_action=SHORT_ACTION, **resolved):
        """The document of a failure before an acting peer was loaded; `actor_source` when the
        command had resolved where its actor came from."""
        document = {"state": "error", "error": code, "recovery": {"peers": self.line("peer", "list")},
                    "next_action": next_action}
        document.update(resolved)
        return document

    def with_actor(self, code, actor, db=None):
        """The document of a failure after the acting peer named by --as was loaded."""
        return {"state": "error", "error": code,
                "recovery": {"peers": self.line("peer", "list", db=db), "sent": self.line("sent", actor=actor, db=db),
                             "inbox": self.line("inbox", actor=actor, db=db)},
                "next_action": ACTOR_ACTION, "actor_source": "option"}


class MissingMailboxTest(ErrorDocumentCase):
    def test_commands_on_a_missing_file_report_it_and_create_nothing(self):
        for args in (["--as", "alice", "send", "bob", "--message", "hi"], ["migrate"], ["peer", "list"],
                     ["--as", "alice", "inbox"], ["--as", "alice", "watch"]):
            with self.subTest(args=args):
                document = self.json_of(*args, status=2)
                self.assertEqual(document, {"state": "error", "error": "database_not_found",
                                            "resolved_path": self.db, "next_action": NOT_FOUND_ACTION})
        self.assertFalse(os.path.exists(self.db))

    def test_relative_and_tilde_paths_are_reported_absolute(self):
        document = self.json_of("migrate", db="~/sub/../m.sqlite3", status=2)
        self.assertEqual(document, {"state": "error", "error": "database_not_found",
                                    "resolved_path": os.path.join(self.env["HOME"], "m.sqlite3"),
                                    "next_action": NOT_FOUND_ACTION})


class LinkedMailboxTest(ErrorDocumentCase):
    def test_a_path_through_a_link_is_reported_and_locked_as_the_physical_path(self):
        real = os.path.join(self.dir, "real")
        os.mkdir(real)
        os.symlink(real, os.path.join(self.dir, "link"))
        self.db = os.path.join(self.dir, "link", "mail.sqlite3")
        self.add_pull_peer("alice")
        document = self.json_of("migrate")
        self.assertEqual(document["resolved_path"], os.path.join(real, "mail.sqlite3"))
        shown = self.json_of("--as", "alice", "show", "missing", status=2)
        self.assertEqual(shown, self.with_actor("unknown_message", "alice", db=os.path.join(real, "mail.sqlite3")))


class ActorErrorTest(ErrorDocumentCase):
    def setUp(self):
        super().setUp()
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")

    def test_unknown_actor(self):
        document = self.json_of("--as", "carol", "inbox", status=2)
        self.assertEqual(document, self.without_actor("unknown_peer", actor_source="option"))

    def test_no_actor_at_all(self):
        expected = {
            "state": "error", "error": "peer_required_use_as_or_MIVAK_PEER",
            "recovery": {"peers": self.line("peer", "list")},
            "native_session": {"harness": "claude", "status": "unrecognized",
                               "reason": "claude_session_variables_absent"},
            "next_action": "Use --as NAME or set MIVAK_PEER to your registered peer name. Only a recognized Claude "
                           "Code session can omit both; native_session.reason names the check that failed. Inspect "
                           "registered addresses with recovery.peers."}
        self.assertEqual(self.json_of("inbox", status=2), expected)
        self.assertEqual(self.json_of("--as", "", "inbox", env={"MIVAK_PEER": ""}, status=2), expected)

    def test_codex_thread_conflict_spares_pull_peers(self):
        listing = self.json_of("--as", "alice", "inbox", env={"CODEX_THREAD_ID": "0b4c1f7e-9d0f-4c33-8a8e-6f1b2e3d4c5a"})
        self.assertEqual(listing, {"messages": [], "total": 0, "omitted": 0, "actor_source": "option"})

    def test_unknown_message_after_the_actor_was_resolved(self):
        document = self.json_of("--as", "bob", "show", "no-such-id", status=2)
        self.assertEqual(document, self.with_actor("unknown_message", "bob"))
        self.assertEqual(list(document), ["state", "error", "recovery", "next_action", "actor_source"])

    def test_listing_arguments_are_checked_in_order(self):
        cases = [
            (["--limit", "+7"], None), (["--limit", "0"], "limit_must_be_between_1_and_500"),
            (["--limit", "501"], "limit_must_be_between_1_and_500"),
            (["--limit", "-3"], "limit_must_be_between_1_and_500"),
            (["--limit", "5", "--after-seq", "0"], "seq_cursor_must_be_a_positive_integer"),
            (["--limit", "0", "--after-seq", "-1"], "limit_must_be_between_1_and_500"),
            (["--limit", "99999999999999999999"], "limit_must_be_between_1_and_500"),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                document = self.json_of("--as", "bob", "inbox", *args, status=2 if code else 0)
                if code:
                    self.assertEqual(document, self.with_actor(code, "bob"))
                else:
                    self.assertEqual(document, {"messages": [], "total": 0, "omitted": 0, "actor_source": "option"})
        unknown_first = self.json_of("--as", "carol", "inbox", "--limit", "0", status=2)
        self.assertEqual(unknown_first, self.without_actor("unknown_peer", actor_source="option"))

    def test_wait_seconds_are_checked_before_the_mailbox(self):
        # No actor was looked up, so the document has no actor_source.
        expected = self.without_actor("wait_seconds_must_be_between_0_and_45")
        for seconds in ("45.5", "-1", "NaN", "inf"):
            with self.subTest(seconds=seconds):
                document = self.json_of("--as", "nobody", "wait", "x", "--seconds", seconds, status=2)
                self.assertEqual(document, expected)
                document = self.json_of("--as", "nobody", "send", "bob", "--message", "x", "--wait", seconds,
                                        status=2)
                self.assertEqual(document, expected)

    def test_reply_by_an_outsider_is_refused(self):
        self.add_pull_peer("carol")
        rid = self.send("alice", "bob", "private")["id"]
        document = self.json_of("--as", "carol", "reply", rid, "--message", "me too", status=2)
        self.assertEqual(document, self.with_actor("message_not_addressed_to_peer", "carol"))
        self.assertFalse(os.path.exists(self.db + "-mivak-turn"), "no turn lock without contention")

    def test_id_used_between_other_peers_is_not_shown(self):
        self.add_pull_peer("carol")
        uid = "5f0c2a9e-4c1b-4e0e-9a57-3b1f6d2c8e11"
        self.send("bob", "carol", "theirs", "--id", uid)
        document = self.send("alice", "bob", "mine", "--id", uid.upper(), status=2)
        self.assertEqual(document, {
            "state": "error", "error": "message_id_conflict",
            "recovery": {"peers": self.line("peer", "list"), "sent": self.line("sent", actor="alice")},
            "message_id": uid,
            "next_action": "This ID is already in use and is not readable by this peer. Recover your own outgoing "
                           "IDs with recovery.sent. Do not resend.",
            "actor_source": "option"})

    def test_retired_sender_is_named(self):
        self.json_of("peer", "retire", "alice")
        document = self.json_of("--as", "alice", "send", "bob", "--message", "hi", status=2)
        self.assertEqual(document, {
            "state": "error", "error": "peer_retired", "recovery": {"peers": self.line("peer", "list")},
            "retired_peers": ["alice"],
            "next_action": "Nothing was saved: new requests to or from a retired peer are refused. Choose an active "
                           "peer with recovery.peers. Replies to saved requests still work. Restoring a peer is a "
                           "registry decision, not a way to deliver this message.",
            "actor_source": "option"})


class PeerAddErrorTest(ErrorDocumentCase):
    def test_refusals_before_the_mailbox_is_touched(self):
        cases = [
            (["peer", "add", "bob", "--delivery", "pull", "--harness", "x", "--session", "s"],
             "pull_peer_has_no_native_address", SHORT_ACTION),
            (["peer", "add", "Bob", "--delivery", "pull", "--harness", "x"], "invalid_peer_name", SHORT_ACTION),
            (["peer", "add", "bob", "--delivery", "pull", "--harness", "X!"], "invalid_harness_id", SHORT_ACTION),
            (["peer", "add", "bob", "--harness", "vim", "--session", "s", "--workspace", "/"], "unsupported_harness",
             "Native notification adapters are codex, claude and opencode. For another harness, register with "
             "--delivery pull and poll inbox."),
        ]
        for args, code, next_action in cases:
            with self.subTest(code=code):
                self.assertEqual(self.json_of(*args, status=2), self.without_actor(code, next_action))
        self.assertFalse(os.path.exists(self.db))

    def test_taken_name_names_the_holder(self):
        self.add_pull_peer("bob", harness="one")
        self.json_of("peer", "retire", "bob")
        document = self.json_of("peer", "add", "bob", "--harness", "two", "--delivery", "pull", status=2)
        self.assertEqual(document["error"], "peer_already_has_a_different_address")
        self.assertEqual(list(document), ["state", "error", "recovery", "registered_peer", "registered_session_id",
                                          "next_action", "retired_at"])
        self.assertEqual((document["registered_peer"], document["registered_session_id"]), ("bob", None))
        self.assertIsInstance(document["retired_at"], float)
        self.assertEqual(document["recovery"]["peers"], f"mivak --db {self.db} peer list --all")
        self.assertEqual(document["next_action"],
                         "Peer bob is already bound to one session (pull). Inspect recovery.peers. Keep that address "
                         "for the existing session; a separate session needs a different peer name. Peer bob is "
                         "retired, so recovery.peers includes retired peers.")


class MessageFileTest(ErrorDocumentCase):
    def setUp(self):
        super().setUp()
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_file_bodies(self):
        saved = self.json_of("--as", "alice", "send", "bob", "--message-file",
                             self.write("crlf.txt", b"one\r\ntwo\rthree\n"))
        self.assertEqual(saved["body"], "one\ntwo\nthree\n")
        exact = self.json_of("--as", "alice", "send", "bob", "--message-file", self.write("max", b"x" * 32000))
        self.assertEqual(len(exact["body"]), 32000)
        # The limit holds for the saved body: CR LF line ends count as one byte each.
        crlf = self.json_of("--as", "alice", "send", "bob", "--message-file",
                            self.write("crlf-max", b"x\r\n" * 16000))
        self.assertEqual(crlf["body"], "x\n" * 16000)

    def test_file_refusals(self):
        cases = [
            (os.path.join(self.dir, "missing.txt"), "No such file or directory (os error 2)"),
            ("/dev/zero", "message_must_be_1_to_32000_bytes"),
            (self.write("big", b"x" * 32001), "message_must_be_1_to_32000_bytes"),
            (self.write("latin1", b"caf\xe9"), "stream did not contain valid UTF-8"),
            (self.write("blank", b" \n\t"), "message_must_be_1_to_32000_bytes"),
        ]
        for path, error in cases:
            with self.subTest(path=os.path.basename(path)):
                document = self.json_of("--as", "alice", "send", "bob", "--message-file", path, status=2,
                                        timeout=20)
                self.assertEqual(document, self.with_actor(error, "alice"))
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM messages").fetchone()[0], 0)


class ClosedOutputTest(ErrorDocumentCase):
    def test_closed_standard_output_gives_status_2(self):
        import subprocess
        for args in (["--version"], ["--db", self.db, "migrate"]):
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                done = subprocess.run([os.environ["MIVAK_BIN"], *args], stdout=write_end, env=self.env,
                                      stderr=subprocess.PIPE, timeout=30)
                os.close(write_end)
                self.assertEqual((done.returncode, done.stderr), (2, b""))


if __name__ == "__main__":
    unittest.main()
