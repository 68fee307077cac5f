"""Hostile input on the command line: control characters, invalid UTF-8, bodies at and over the
size limit, the largest words the system passes, and ten thousand arguments. Each gets a clear
result (its document or a usage error, and its status), nothing crashes or hangs, and nothing is
written when the input is refused."""

import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import time
import unittest

from mailbox_fixture import MIVAK_BIN, MailboxCase
from mcp_client import McpProcess

TOO_LONG_BODY = "message_must_be_1_to_32000_bytes"
# The longest single argument Linux passes to a program (MAX_ARG_STRLEN less the final NUL).
LONGEST_WORD = 32 * 4096 - 1
MEGABYTE = 1 << 20

class HostileCase(MailboxCase):
    def setUp(self):
        super().setUp()
        self.request = self.built_once(self.build_mailbox)

    def build_mailbox(self):
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")
        return self.send("alice", "bob", "first")["id"]

    def mailbox_digest(self):
        with open(self.db, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def message_count(self):
        with sqlite3.connect(self.db) as db:
            count = db.execute("SELECT COUNT(*) FROM messages").fetchone()[0]
        db.close()
        return count

    def run_words(self, words, db=True, timeout=60):
        """Runs mivak with the given words (texts or bytes), after --db unless db is false; returns
        (status, stdout, stderr) as bytes."""
        database = ["--db", self.db] if db else []
        done = subprocess.run([MIVAK_BIN, *database, *words], env=self.env, capture_output=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def refused_by_the_parser(self, words, reason):
        code, out, err = self.run_words(words)
        self.assertEqual((code, out), (2, b""), err[:300])
        self.assertTrue(err.startswith(b"error: " + reason), err[:300])

    def tool_server(self, peer="alice"):
        """An initialised MCP server acting as `peer` on the mailbox."""
        server = McpProcess([MIVAK_BIN, "--db", self.db, "--as", peer, "mcp"], self.env)
        self.addCleanup(server.dispose)
        server.initialize()
        return server

    def failing_document(self, args, error, **kwargs):
        """Runs a command that must fail; checks its error text and returns its document."""
        document = self.json_of(*args, status=2, **kwargs)
        self.assertEqual((document["state"], document["error"]), ("error", error))
        self.assertIn("next_action", document)
        return document


class ControlCharacterTest(HostileCase):
    # Each body with the preview a summarised listing gives of it: the first line (split at every
    # line break) that is not blank, trimmed of blanks, cut after 120 characters.
    BODIES = {
        "C0 and DEL": ("".join(chr(c) for c in range(1, 32)) + "\x7f", "\x01\x02\x03\x04\x05\x06\x07\x08"),
        "C1": ("".join(chr(c) for c in range(0x80, 0xa0)), "\x80\x81\x82\x83\x84"),
        "terminal escapes": ("\x1b[2J\x1b]0;title\x07\x9b31mred\x1b[0m\r\nnext",
                             "\x1b[2J\x1b]0;title\x07\x9b31mred\x1b[0m"),
        "separators first": ("\x1c\x1d\x1e\u2028  \x0b\x0c\x85\tpreview \x01 text\x1f \nrest", "preview \x01 text"),
        "long line of two-byte characters": ("\x01\x9b" * 65 + "\n", "\x01\x9b" * 60),
    }

    def test_every_control_character_comes_back_intact(self):
        saved = {}
        for name, (body, preview) in self.BODIES.items():
            with self.subTest(body=name):
                document = self.send("alice", "bob", body)
                self.assertEqual(document["body"], body)
                self.assertEqual(self.json_of("--as", "bob", "show", document["id"])["body"], body)
                saved[document["id"]] = name, body, preview
        inbox = self.json_of("--as", "bob", "inbox", "--limit", "500")["messages"]
        full = self.json_of("--as", "alice", "sent", "--limit", "500", "--bodies")["messages"]
        summaries = self.json_of("--as", "alice", "sent", "--limit", "500")["messages"]
        inbox, full, summaries = ({m["id"]: m for m in listing} for listing in (inbox, full, summaries))
        for message_id, (name, body, preview) in saved.items():
            with self.subTest(listed=name):
                self.assertEqual(inbox[message_id]["body"], body)
                self.assertEqual(full[message_id]["body"], body)
                summary = summaries[message_id]
                self.assertNotIn("body", summary)
                self.assertEqual(summary["body_bytes"], len(body.encode()))
                self.assertEqual(summary["body_preview"], preview)

    def test_bodies_of_blanks_alone_are_refused(self):
        count = self.message_count()
        for body in (" \t\n\x0b\x0c\r", "\x1c\x1d\x1e\x1f", "\x85\xa0\u1680\u2007\u2028\u2029\u202f\u3000"):
            with self.subTest(body=body):
                self.failing_document(["--as", "alice", "send", "bob", "--message", body], TOO_LONG_BODY)
        self.assertEqual(self.message_count(), count)

    def test_control_characters_in_names_and_ids(self):
        digest = self.mailbox_digest()
        cases = [
            (["--as", "al\x1bice", "inbox"], "unknown_peer"),
            (["--as", "alice", "send", "b\x07ob", "--message", "hi"], "unknown_peer"),
            (["--as", "alice", "send", "bob", "--message", "hi", "--id", "\x1b[2J"], "invalid_uuid"),
            (["--as", "bob", "show", "\x1b[2J"], "unknown_message"),
            (["--as", "bob", "reply", self.request + "\x7f", "--message", "hi"], "unknown_message"),
            (["peer", "add", "\x1b[31mx", "--harness", "shell", "--delivery", "pull"], "invalid_peer_name"),
            (["peer", "add", "carol", "--harness", "she\x08ll", "--delivery", "pull"], "invalid_harness_id"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                document = self.failing_document(args, error)
                # Command lines in the document never carry the hostile word.
                self.assertNotIn("\x1b", json.dumps(document["recovery"], ensure_ascii=False))
        self.assertEqual(self.mailbox_digest(), digest)


class MessageFileTest(HostileCase):
    def test_file_bodies_keep_nul_and_turn_carriage_returns_into_line_feeds(self):
        path = os.path.join(self.dir, "body")
        with open(path, "wb") as f:
            f.write(bytes(range(0, 32)) + b"\x7f\r\n\r" + "\u0085".encode())
        expected = "".join(chr(c) for c in range(0, 32)).replace("\r", "\n") + "\x7f\n\n\u0085"
        saved = self.json_of("--as", "alice", "send", "bob", "--message-file", path)
        self.assertEqual(saved["body"], expected)
        self.assertEqual(self.json_of("--as", "bob", "show", saved["id"])["body"], expected)
        summary = self.json_of("--as", "alice", "sent", "--limit", "1")["messages"][0]
        self.assertEqual(summary["body_preview"], "\x00\x01\x02\x03\x04\x05\x06\x07\x08")

    def test_a_message_file_nobody_writes_gives_way_to_sigint(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        count = self.message_count()
        for writer in (None, b"written late\n"):
            with self.subTest(writer=writer):
                proc = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "alice", "send", "bob",
                                         "--message-file", fifo], env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.addCleanup(proc.kill)
                if writer is None:
                    self.wait_for_sigint_handler(proc.pid)
                    proc.send_signal(signal.SIGINT)
                else:
                    with open(fifo, "wb") as f:
                        f.write(writer)
                out, err = proc.communicate(timeout=20)
                document = json.loads(out)
                if writer is None:
                    self.assertEqual((proc.returncode, document["state"]), (130, "interrupted"), err)
                    self.assertEqual(self.message_count(), count)
                else:
                    self.assertEqual((proc.returncode, document["body"]), (0, "written late\n"), err)

    def wait_for_sigint_handler(self, pid):
        """Waits until the process catches SIGINT, so that the signal reaches its handler."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{pid}/status") as f:
                caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
            if caught & (1 << (signal.SIGINT - 1)):
                return
            time.sleep(0.01)
        self.fail("mivak never caught SIGINT")



class InvalidUtf8Test(HostileCase):
    SEQUENCES = [b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82"]

    def test_every_word_that_is_not_utf8_is_a_usage_error(self):
        digest = self.mailbox_digest()
        request = self.request.encode()

        def places(bad):
            return {
                "--as": [b"--as", b"al" + bad, b"inbox"],
                "recipient": [b"--as", b"alice", b"send", bad, b"--message", b"hi"],
                "--message": [b"--as", b"alice", b"send", b"bob", b"--message", b"hi " + bad],
                "--id": [b"--as", b"alice", b"send", b"bob", b"--message", b"hi", b"--id", request[:-1] + bad],
                "show": [b"--as", b"bob", b"show", request + bad],
                "reply": [b"--as", b"bob", b"reply", bad, b"--message", b"hi"],
                "--message-file": [b"--as", b"alice", b"send", b"bob", b"--message-file", b"/tmp/" + bad],
                "--limit": [b"--as", b"bob", b"inbox", b"--limit", b"5" + bad],
                "--wait": [b"--as", b"alice", b"wait", request, b"--seconds", bad],
                "peer name": [b"peer", b"add", bad, b"--harness", b"shell", b"--delivery", b"pull"],
                "--harness": [b"peer", b"add", b"carol", b"--harness", bad, b"--delivery", b"pull"],
                "unknown option": [b"--as", b"bob", b"inbox", b"--" + bad],
                "command": [bad],
            }

        for place, words in places(b"\xff").items():
            with self.subTest(place=place):
                self.refused_by_the_parser(words, b"invalid UTF-8")
        for bad in self.SEQUENCES:
            with self.subTest(sequence=bad):
                self.refused_by_the_parser(places(bad)["--message"], b"invalid UTF-8")
        # --db is refused the same way, before any file is looked at.
        code, out, err = self.run_words([b"--db", self.db.encode() + b"\xff", b"migrate"], db=False)
        self.assertEqual((code, out), (2, b""))
        self.assertIn(b"invalid UTF-8", err)
        self.assertEqual(self.mailbox_digest(), digest)

    def test_tool_calls_that_are_not_utf8_are_parse_errors(self):
        digest = self.mailbox_digest()
        server = self.tool_server()
        call = {"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                "params": {"name": "mivak", "arguments": {"args": ["send", "bob", "--message", "a\udc80b"]}}}
        lone_surrogate = json.dumps(call).encode()
        raw_byte = lone_surrogate.replace(b"\\udc80", b"\xff")
        for line in (lone_surrogate, raw_byte):
            with self.subTest(line=line):
                server.process.stdin.write(line + b"\n")
                server.process.stdin.flush()
                answer = server.lines.get(timeout=30)
                self.assertEqual((answer["id"], answer["error"]["code"]), (None, -32700))
        # The server goes on serving.
        self.assertFalse(server.call("show", self.request)["isError"])
        self.assertEqual(server.close(), (0, ""))
        self.assertEqual(self.mailbox_digest(), digest)

    def test_a_peer_variable_that_is_not_utf8_counts_as_unset(self):
        document = self.failing_document(["inbox"], "peer_required_use_as_or_MIVAK_PEER",
                                         env={"MIVAK_PEER": os.fsdecode(b"bob\xff")})
        self.assertNotIn("actor_source", document)

    def test_a_mailbox_path_that_is_not_utf8_works_and_is_reported_lossily(self):
        directory = os.path.join(self.dir, "d\udcff")
        env = {"MIVAK_DB": os.path.join(directory, "mail.sqlite3")}
        shown = os.path.join(self.dir, "d\ufffd", "mail.sqlite3")
        missing = self.json_of("--as", "alice", "inbox", db=False, env=env, status=2)
        self.assertEqual((missing["error"], missing["resolved_path"]), ("database_not_found", shown))
        self.json_of("peer", "add", "alice", "--harness", "shell", "--delivery", "pull", db=False, env=env)
        self.json_of("peer", "add", "bob", "--harness", "shell", "--delivery", "pull", db=False, env=env)
        self.assertEqual(os.listdir(directory), ["mail.sqlite3"])
        saved = self.json_of("--as", "alice", "send", "bob", "--message", "hi", db=False, env=env)
        self.assertEqual(saved["body"], "hi")
        refused = self.json_of("--as", "alice", "show", "x", db=False, env=env, status=2)
        self.assertEqual(refused["recovery"]["peers"], f"mivak --db '{shown}' peer list")
        self.assertEqual(self.json_of("migrate", db=False, env=env)["resolved_path"], shown)


class ShellSyntaxTest(MailboxCase):
    def test_recovery_lines_for_a_path_full_of_shell_syntax_name_that_path_and_run_nothing_else(self):
        self.db = os.path.join(self.dir, "it's $(touch pwned) `touch pwned` \"$HOME\"\n;|&<>*?", "mail.sqlite3")
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")
        saved = self.send("alice", "bob", "hi")
        recovery = self.json_of("--as", "alice", "show", "missing", status=2)["recovery"]
        for name, line in recovery.items():
            with self.subTest(recovery=name):
                done = subprocess.run(["sh", "-c", line], cwd=self.dir, env=self.env, capture_output=True, timeout=60)
                # Each line reads the same mailbox: none of them finds it missing.
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertNotIn("state", json.loads(done.stdout))
                if name == "sent":
                    self.assertEqual(json.loads(done.stdout)["messages"][0]["id"], saved["id"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))


class SizeTest(HostileCase):
    def test_the_body_limit_counts_bytes(self):
        cases = [
            ("x" * 32000, True), ("x" * 32001, False),
            ("\u00e9" * 16000, True), ("x" * 31999 + "\u00e9", False),
            ("\U0001f600" * 8000, True), ("\U0001f600" * 8000 + "x", False),
            (" " * 31999 + "x", True), ("\x01" * 32000, True),
        ]
        for body, accepted in cases:
            with self.subTest(length=len(body), first=body[0], accepted=accepted):
                count = self.message_count()
                if accepted:
                    saved = self.send("alice", "bob", body)
                    self.assertEqual(self.json_of("--as", "bob", "show", saved["id"])["body"], body)
                    self.assertEqual(self.message_count(), count + 1)
                else:
                    self.failing_document(["--as", "alice", "send", "bob", "--message", body], TOO_LONG_BODY)
                    self.failing_document(["--as", "bob", "reply", self.request, "--message", body], TOO_LONG_BODY)
                    self.assertEqual(self.message_count(), count)

    def test_the_longest_words_get_their_own_errors(self):
        digest = self.mailbox_digest()
        word = "a" * LONGEST_WORD
        digits = "1" * LONGEST_WORD
        cases = [
            (["--as", word, "inbox"], "unknown_peer"),
            (["--as", "alice", "send", word, "--message", "hi"], "unknown_peer"),
            (["--as", "alice", "send", "bob", "--message", word], TOO_LONG_BODY),
            (["--as", "alice", "send", "bob", "--message", "hi", "--id", word], "invalid_uuid"),
            (["--as", "bob", "show", word], "unknown_message"),
            (["--as", "bob", "ack", word], "only_recipient_can_ack"),
            (["--as", "bob", "inbox", "--limit", digits], "limit_must_be_between_1_and_500"),
            (["--as", "alice", "sent", "--before-seq", digits], "seq_cursor_must_be_a_positive_integer"),
            (["peer", "add", word, "--harness", "shell", "--delivery", "pull"], "invalid_peer_name"),
        ]
        for args, error in cases:
            with self.subTest(args=[a[:20] for a in args]):
                self.failing_document(args, error)
        long_path = os.path.join(self.dir, "d" * (LONGEST_WORD - len(self.dir) - 1))
        document = self.failing_document(["--as", "bob", "inbox"], "File name too long (os error 36)", db=long_path)
        self.assertEqual(document["recovery"]["peers"], f"mivak --db {long_path} peer list")
        code, out, err = self.run_words(["--as", "bob", "inbox", "--" + word[2:]])
        self.assertEqual((code, out), (2, b""))
        self.assertTrue(err.startswith(b"error: unexpected argument"))
        self.assertEqual(self.mailbox_digest(), digest)

    def test_megabyte_words_through_the_tool_and_a_megabyte_file(self):
        digest = self.mailbox_digest()
        server = self.tool_server()
        new_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
        for args in (["send", "bob", "--id", new_id, "--message", "x" * MEGABYTE],
                     ["send", "b" * MEGABYTE, "--id", new_id, "--message", "hi"],
                     ["show", "x" * MEGABYTE]):
            with self.subTest(command=args[0], at=[len(a) for a in args].index(MEGABYTE)):
                result = server.call(*args)
                self.assertTrue(result["isError"])
                self.assertEqual(result["content"],
                                 [{"type": "text", "text": "Could not run mivak: Argument list too long (os error 7)"}])
        self.assertEqual(server.close(), (0, ""))
        path = os.path.join(self.dir, "megabyte")
        with open(path, "wb") as f:
            f.write(b"x" * MEGABYTE)
        self.failing_document(["--as", "alice", "send", "bob", "--message-file", path], TOO_LONG_BODY)
        self.assertEqual(self.mailbox_digest(), digest)

    def test_bodies_that_grow_sixfold_as_json_meet_the_tool_output_cap(self):
        # Each control character is written as a six-byte escape: 25 such bodies exceed 4 MiB.
        with sqlite3.connect(self.db) as db:
            db.executemany("INSERT INTO messages (id, sender, recipient, body, created_at, submission, "
                           "notification_detail) VALUES (?, 'alice', 'bob', ?, 1.0, 'not_submitted', 'pull_only')",
                           [(f"00000000-0000-4000-8000-{n:012d}", "\x01" * 32000) for n in range(25)])
        db.close()
        server = self.tool_server("bob")
        refused = server.call("inbox", "--limit", "26")
        self.assertTrue(refused["isError"])
        self.assertTrue(refused["content"][0]["text"].startswith("mivak output exceeded 4 MiB; use a smaller --limit."))
        listed = server.call("inbox", "--limit", "20")
        self.assertFalse(listed["isError"])
        self.assertEqual(listed["structuredContent"]["result"]["omitted"], 6)
        self.assertEqual(server.close(), (0, ""))


class ManyArgumentsTest(HostileCase):
    def test_ten_thousand_arguments(self):
        digest = self.mailbox_digest()
        send = ["--as", "alice", "send", "bob", "--message", "hi"]
        self.refused_by_the_parser(send + ["extra"] * 10000, b"unexpected argument 'extra'")
        self.refused_by_the_parser(send + ["--no-notify"] * 10000, b"the argument '--no-notify' cannot be used")
        self.refused_by_the_parser(["--as", "bob"] * 5000 + ["inbox"], b"the argument '--as <NAME>' cannot be used")
        self.refused_by_the_parser(["--as", "bob", "inbox"] + ["--limit", "5"] * 5000,
                                   b"the argument '--limit <N>' cannot be used")
        # A repeatable option takes every one of its values.
        sockets = [word for i in range(5000) for word in ("--codex-socket", f"/nonexistent/{i}")]
        document = self.json_of("peer", "discover", "--harness", "codex", *sockets, status=2)
        self.assertTrue(document["sources"])
        self.assertEqual({source["status"] for source in document["sources"]}, {"unavailable"})
        self.assertEqual(self.mailbox_digest(), digest)

    def test_ten_thousand_arguments_through_the_tool(self):
        digest = self.mailbox_digest()
        server = self.tool_server()
        result = server.call("send", "bob", "--message", "hi", "--id", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                             *(["extra"] * 10000))
        self.assertTrue(result["isError"])
        self.assertTrue(result["content"][0]["text"].startswith("error: unexpected argument 'extra'"))
        self.assertEqual(server.close(), (0, ""))
        self.assertEqual(self.mailbox_digest(), digest)


if __name__ == "__main__":
    unittest.main()
