"""The main road of the mailbox commands for pull peers, run against a real mailbox file."""

import json
import os
import sqlite3
import stat
import unittest

from mailbox_fixture import MailboxCase

MESSAGE_KEYS = ["seq", "id", "sender", "recipient", "in_reply_to", "body", "created_at", "ack_at",
                "submission", "notification_detail", "reply", "state"]


class ProgramEntryTest(MailboxCase):
    def test_version_prints_exactly_the_version(self):
        self.assertEqual(self.run_mivak("--version", db=False), (0, "0.13.0\n", ""))

    def test_help_goes_to_standard_output_and_exits_0(self):
        code, out, _ = self.run_mivak("--help", db=False)
        self.assertEqual(code, 0)
        self.assertIn("durable local messages", out)

    def test_parse_error_prints_nothing_on_standard_output(self):
        code, out, err = self.run_mivak("inbox", "--no-such-option")
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err)
        self.assertFalse(os.path.exists(self.db))

    def test_refusals_before_mcp_and_receive_start(self):
        cases = [
            (["--db", self.db, "mcp", "--connect", "--", "true"],
             "mcp --connect uses the remote endpoint's fixed database and peer; omit --db and --as\n", {}),
            (["--as", "alice", "receive", "status", "--state", "/tmp/x"],
             "receive uses the remote watch binding; omit --db and --as\n", {}),
            (["mcp"], "mivak mcp requires --as NAME or MIVAK_PEER: peer_required_use_as_or_MIVAK_PEER\n", {}),
            (["--as", "", "mcp"], "mivak mcp requires --as NAME or MIVAK_PEER: peer_required_use_as_or_MIVAK_PEER\n",
             {}),
            (["--as", "Alice", "mcp"], "mivak mcp requires --as NAME or MIVAK_PEER: invalid_peer_name\n", {}),
            (["--as", "a" * 65, "mcp"], "mivak mcp requires --as NAME or MIVAK_PEER: invalid_peer_name\n", {}),
            (["mcp"], "mivak mcp requires --as NAME or MIVAK_PEER: invalid_peer_name\n", {"MIVAK_PEER": "x y"}),
        ]
        for args, line, env in cases:
            with self.subTest(args=args[:3]):
                code, out, err = self.run_mivak(*args, db=False, env=env)
                self.assertEqual((code, out, err), (2, "", line))

    def test_default_database_path_follows_the_environment(self):
        data = os.path.join(self.dir, "data")
        cases = [
            ({"MIVAK_DB": os.path.join(self.dir, "env.sqlite3")}, os.path.join(self.dir, "env.sqlite3")),
            ({"MIVAK_DB": "", "XDG_DATA_HOME": data}, os.path.join(data, "mivakorum", "mail.sqlite3")),
            ({"XDG_DATA_HOME": ""},
             os.path.join(self.env["HOME"], ".local", "share", "mivakorum", "mail.sqlite3")),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                document = self.json_of("migrate", db=False, env=env, status=2)
                self.assertEqual(document["error"], "database_not_found")
                self.assertEqual(document["resolved_path"], expected)


class MainRoadTest(MailboxCase):
    def setUp(self):
        super().setUp()
        self.alice = self.add_pull_peer("alice")
        self.add_pull_peer("bob", harness="robot")

    def test_peer_add_creates_a_private_mailbox(self):
        self.assertEqual(self.alice, {"name": "alice", "harness": "shell", "session_id": None, "workspace": None,
                                      "socket": None, "url": None, "retired_at": None, "delivery": "pull"})
        self.assertEqual(stat.S_IMODE(os.stat(self.db).st_mode), 0o600)
        self.assertEqual(self.add_pull_peer("alice"), self.alice, "registering again returns the same peer")

    def test_request_answer_round_trip(self):
        request = self.send("alice", "bob", "Please check this.")
        self.assertEqual(list(request), MESSAGE_KEYS + ["created", "actor_source"])
        self.assertEqual((request["sender"], request["recipient"], request["body"]),
                         ("alice", "bob", "Please check this."))
        self.assertEqual((request["submission"], request["notification_detail"], request["state"]),
                         ("not_submitted", "pull_only", "saved"))
        self.assertEqual((request["created"], request["actor_source"]), (True, "option"))
        rid = request["id"]

        inbox = self.json_of("--as", "bob", "inbox")
        self.assertEqual(list(inbox), ["messages", "total", "omitted", "actor_source"])
        self.assertEqual([m["id"] for m in inbox["messages"]], [rid])
        self.assertEqual((inbox["total"], inbox["omitted"]), (1, 0))

        shown = self.json_of("--as", "bob", "show", rid)
        self.assertEqual(list(shown), MESSAGE_KEYS + ["actor_source"])
        self.assertIsNone(shown["ack_at"])

        acked = self.json_of("--as", "bob", "ack", rid)
        self.assertIsInstance(acked["ack_at"], float)
        self.assertEqual(acked["notification_cleanup"], {"status": "skipped", "detail": "pull_only"})
        self.assertEqual(len(self.json_of("--as", "bob", "inbox")["messages"]), 1,
                         "an acknowledged question stays open until answered")

        answer = self.json_of("--as", "bob", "reply", rid, "--message", "Checked.")
        self.assertEqual((answer["in_reply_to"], answer["recipient"], answer["created"]), (rid, "alice", True))
        self.assertEqual(self.json_of("--as", "bob", "inbox")["messages"], [])

        waited = self.json_of("--as", "alice", "wait", rid, "--seconds", "1")
        self.assertEqual(waited["state"], "reply_received")
        self.assertEqual(waited["reply"]["id"], answer["id"])
        self.assertEqual(list(waited["reply"]), MESSAGE_KEYS[:10])

        self.json_of("--as", "alice", "ack", answer["id"])
        sent = self.json_of("--as", "alice", "sent")
        self.assertEqual(sent["total"], 1)
        listed = sent["messages"][0]
        self.assertNotIn("body", listed)
        self.assertEqual((listed["body_bytes"], listed["body_preview"]), (18, "Please check this."))
        self.assertEqual(listed["reply"]["body_preview"], "Checked.")
        with_bodies = self.json_of("--as", "alice", "sent", "--bodies")
        self.assertEqual(with_bodies["messages"][0]["body"], "Please check this.")

    def test_wait_that_runs_out_reports_timeout(self):
        rid = self.send("alice", "bob", "anyone?")["id"]
        waited = self.json_of("--as", "alice", "wait", rid, "--seconds", "0.2")
        self.assertEqual((waited["state"], waited["wait_ended"]), ("saved", "timeout"))
        sent = self.send("alice", "bob", "and now?", "--wait", "0.2")
        self.assertEqual(list(sent)[-3:], ["wait_ended", "created", "actor_source"])

    def test_identical_retry_returns_the_saved_message(self):
        uid = "8E1C6D53-0B7A-4D7C-9B65-2F3C1E4A5B6D"
        first = self.send("alice", "bob", "once", "--id", uid)
        again = self.send("alice", "bob", "once", "--id", uid)
        self.assertEqual(first["id"], uid.lower())
        self.assertEqual((first["created"], again["created"]), (True, False))
        self.assertEqual({k: v for k, v in first.items() if k != "created"},
                         {k: v for k, v in again.items() if k != "created"})
        conflict = self.send("alice", "bob", "twice", "--id", uid, status=2)
        self.assertEqual(conflict["error"], "message_id_conflict")
        self.assertEqual(conflict["message_id"], uid.lower())
        self.assertEqual(list(conflict["recovery"]), ["peers", "sent", "show"])
        self.assertTrue(conflict["next_action"].startswith("The existing message was preserved."))
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM messages").fetchone()[0], 1)

    def test_actor_from_environment_is_written_into_recovery_lines(self):
        for i in range(3):
            self.send("alice", "bob", f"item {i}")
        page = self.json_of("inbox", "--limit", "2", env={"MIVAK_PEER": "bob"})
        self.assertEqual(page["actor_source"], "MIVAK_PEER")
        self.assertEqual((page["total"], page["omitted"]), (3, 1))
        self.assertIn(" --as bob inbox --limit 2 --after-seq ", page["next_page"])
        code, out = self.shell(page["next_page"])
        self.assertEqual(code, 0)
        rest = json.loads(out)
        self.assertEqual([m["body"] for m in rest["messages"]], ["item 2"])
        self.assertNotIn("next_page", rest)

    def test_sent_pages_newest_first_keep_bodies_flag(self):
        for i in range(3):
            self.send("alice", "bob", f"item {i}")
        page = self.json_of("--as", "alice", "sent", "--limit", "+2", "--bodies")
        self.assertEqual([m["body"] for m in page["messages"]], ["item 2", "item 1"])
        self.assertTrue(page["next_page"].endswith(" sent --limit 2 --before-seq %d --bodies"
                                                   % page["messages"][-1]["seq"]))
        code, out = self.shell(page["next_page"])
        self.assertEqual([m["body"] for m in json.loads(out)["messages"]], ["item 0"])

    def test_retire_restore_and_listing(self):
        retired = self.json_of("peer", "retire", "bob")
        self.assertIsInstance(retired["retired_at"], float)
        self.assertEqual(self.json_of("peer", "retire", "bob")["retired_at"], retired["retired_at"])
        listing = self.json_of("peer", "list")
        self.assertEqual(([p["name"] for p in listing["peers"]], listing["retired_hidden"]), (["alice"], 1))
        everyone = self.json_of("peer", "list", "--all")
        self.assertEqual(list(everyone), ["peers"])
        self.assertEqual([p["name"] for p in everyone["peers"]], ["alice", "bob"])

        again = self.json_of("peer", "add", "bob", "--harness", "robot", "--delivery", "pull")
        self.assertEqual(list(again)[-2:], ["recovery", "next_action"])
        self.assertTrue(again["recovery"]["restore"].endswith(" peer restore bob"))
        self.assertEqual(again["next_action"], "Peer bob is retired, and peer add does not change that. If this "
                         "session should get new requests again, use recovery.restore.")

        refused = self.send("alice", "bob", "hello?", status=2)
        self.assertEqual((refused["error"], refused["retired_peers"]), ("peer_retired", ["bob"]))
        code, out = self.shell(again["recovery"]["restore"])
        self.assertEqual((code, json.loads(out)["retired_at"]), (0, None))
        self.send("alice", "bob", "hello again")

    def test_peer_check_of_a_pull_peer(self):
        checked = self.json_of("peer", "check", "bob")
        self.assertEqual(checked, {"name": "bob", "harness": "robot", "delivery": "pull", "status": "pull_only",
                                   "detail": "No native presence check; recipient must poll inbox.",
                                   "retired_at": None})

    def test_migrate_reports_the_absolute_path(self):
        document = self.json_of("migrate")
        self.assertEqual(document, {"status": "ready", "schema_version": 3, "resolved_path": self.db})


class QuotedPathTest(MailboxCase):
    """Recovery lines and notices must survive a mailbox path that needs quoting."""

    def setUp(self):
        super().setUp()
        odd = os.path.join(self.dir, "it's a \"box\" $HOME")
        os.mkdir(odd)
        self.db = os.path.join(odd, "mail box.sqlite3")
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")

    def test_next_page_and_recovery_lines_round_trip_through_sh(self):
        for i in range(2):
            self.send("alice", "bob", f"item {i}")
        page = self.json_of("--as", "bob", "inbox", "--limit", "1")
        self.assertIn("'", page["next_page"])
        code, out = self.shell(page["next_page"])
        self.assertEqual((code, json.loads(out)["messages"][0]["body"]), (0, "item 1"))

        missing = self.json_of("--as", "bob", "show", "00000000-0000-4000-8000-000000000000", status=2)
        self.assertEqual(missing["error"], "unknown_message")
        self.assertEqual(list(missing["recovery"]), ["peers", "sent", "inbox"])
        for name, line in missing["recovery"].items():
            with self.subTest(entry=name):
                code, out = self.shell(line)
                self.assertEqual(code, 0)
                self.assertNotIn("error", json.loads(out))


if __name__ == "__main__":
    unittest.main()
