"""Concurrent writers, a held database, SIGINT and a closed output, with real processes."""

import json
import os
import signal
import sqlite3
import subprocess
import threading
import time
import unittest

from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance, wait_until


class ContentionTest(MailboxCase):
    def setUp(self):
        super().setUp()
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")

    def start(self, *args, **kwargs):
        return subprocess.Popen([MIVAK_BIN, "--db", self.db, *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **kwargs)

    def hold_write_lock(self, seconds=None):
        """Holds a write transaction on the mailbox, on a thread, for the given time or until the
        returned function is called; that function also waits for the transaction's end."""
        ready, release = threading.Event(), threading.Event()

        def hold():
            db = sqlite3.connect(self.db, isolation_level=None)
            db.execute("BEGIN IMMEDIATE")
            ready.set()
            release.wait(seconds)
            db.execute("ROLLBACK")
            db.close()

        thread = threading.Thread(target=hold)
        thread.start()
        ready.wait()

        def released():
            release.set()
            thread.join()

        self.addCleanup(released)
        return released

    def wait_for_open_file(self, proc, path):
        """Waits until the process holds the file or directory at path open."""
        def holds_it():
            fds = f"/proc/{proc.pid}/fd"
            try:
                return any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds))
            except OSError:
                return False
        wait_until(holds_it, allowance(10), f"the process never opened {path}")

    def wait_for_wait_row(self):
        wait_until(lambda: self.count("waits") == 1, allowance(10), "no wait was registered")

    def count(self, table="messages"):
        with sqlite3.connect(self.db) as db:
            return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]

    def test_twenty_parallel_senders_all_succeed_once(self):
        procs = [self.start("--as", "alice", "send", "bob", "--message", f"parallel {i}") for i in range(20)]
        bodies = []
        for proc in procs:
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, out + err)
            bodies.append(json.loads(out)["body"])
        self.assertEqual(sorted(bodies), sorted(f"parallel {i}" for i in range(20)))
        self.assertEqual(self.count(), 20)

    def test_held_database_delays_a_send_instead_of_failing_it(self):
        self.hold_write_lock(2.0)
        began = time.monotonic()
        procs = [self.start("--as", "alice", "send", "bob", "--message", f"held {i}") for i in range(3)]
        for proc in procs:
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, out + err)
            self.assertTrue(json.loads(out)["created"])
        self.assertGreater(time.monotonic() - began, 1.5)
        self.assertEqual(self.count(), 3)
        self.assertTrue(os.path.isdir(self.db + "-mivak-turn"))

    def test_a_link_in_place_of_the_turn_directory_is_not_followed(self):
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        os.symlink(elsewhere, self.db + "-mivak-turn")
        self.hold_write_lock(1.0)
        proc = self.start("--as", "alice", "send", "bob", "--message", "still saved")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertTrue(os.path.islink(self.db + "-mivak-turn"))
        self.assertEqual(self.count(), 1)

    def test_sigint_during_a_contended_send_saves_nothing(self):
        import fcntl
        uid = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"
        # Interrupted in the retry's busy wait (actor resolved again), or while queued for the turn lock.
        for queued, recovery, tail in ((False, ["peers", "sent", "inbox", "show"], ["actor_source"]),
                                       (True, ["peers"], [])):
            with self.subTest(queued_for_turn_lock=queued):
                turn = None
                if queued:
                    os.makedirs(self.db + "-mivak-turn", exist_ok=True)
                    turn = os.open(self.db + "-mivak-turn", os.O_RDONLY)
                    fcntl.flock(turn, fcntl.LOCK_EX)
                release = self.hold_write_lock()
                proc = self.start("--as", "alice", "send", "bob", "--message", "never", "--id", uid)
                # The retry opens the turn directory first, then waits for its lock or for the mailbox.
                self.wait_for_open_file(proc, self.db + "-mivak-turn")
                time.sleep(allowance(0.5))
                proc.send_signal(signal.SIGINT)
                began = time.monotonic()
                out, _ = proc.communicate(timeout=30)
                self.assertLess(time.monotonic() - began, allowance(3.0), "SIGINT must end the wait promptly")
                self.assertEqual(proc.returncode, 130)
                document = json.loads(out)
                self.assertEqual(list(document),
                                 ["state", "message_id", "recovery", "persistence", "next_action"] + tail)
                self.assertEqual((document["state"], document["persistence"]), ("interrupted", "unknown"))
                self.assertEqual(document["message_id"], uid.lower())
                self.assertEqual(list(document["recovery"]), recovery)
                release()
                if turn is not None:
                    os.close(turn)
        self.assertEqual(self.count(), 0)

    def test_sigint_while_a_sent_request_waits_reports_it_saved(self):
        proc = self.start("--as", "alice", "send", "bob", "--message", "keep me", "--wait", "30")
        self.wait_for_wait_row()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130)
        document = json.loads(out)
        with sqlite3.connect(self.db) as db:
            saved = db.execute("SELECT id FROM messages WHERE body='keep me'").fetchall()
        self.assertEqual(len(saved), 1)
        self.assertEqual((document["persistence"], document["message_id"]), ("saved", saved[0][0]))
        self.assertEqual(list(document["recovery"]), ["peers", "sent", "inbox", "show"])
        self.assertEqual(self.count("waits"), 0)

    def test_sigint_during_wait_leaves_no_wait_row(self):
        rid = self.send("alice", "bob", "waiting")["id"]
        proc = self.start("--as", "alice", "wait", rid, "--seconds", "30")
        self.wait_for_wait_row()
        proc.send_signal(signal.SIGINT)
        began = time.monotonic()
        out, _ = proc.communicate(timeout=30)
        self.assertLess(time.monotonic() - began, allowance(1.0))
        self.assertEqual(proc.returncode, 130)
        document = json.loads(out)
        self.assertEqual((document["state"], document["message_id"], document["persistence"]),
                         ("interrupted", rid, "unknown"))
        self.assertEqual(list(document["recovery"]), ["peers", "sent", "inbox", "show"])
        self.assertEqual(document["actor_source"], "option")
        self.assertEqual(self.count("waits"), 0)


class WatchTest(MailboxCase):
    def setUp(self):
        super().setUp()
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")

    def test_stream_of_open_messages_and_interrupt(self):
        first = self.send("alice", "bob", "first")
        answered = self.send("alice", "bob", "answered")
        self.json_of("--as", "bob", "reply", answered["id"], "--message", "done")
        proc = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "bob", "watch"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(json.loads(proc.stdout.readline()), {"event": "ready", "peer": "bob"})
        event = json.loads(proc.stdout.readline())
        self.assertEqual(list(event), ["event", "id", "seq", "notification"])
        self.assertEqual((event["id"], event["seq"]), (first["id"], first["seq"]))
        lines = event["notification"].split("\n")
        self.assertEqual(lines[0], f"[mivakorum peer notification; message {first['id']}]")
        self.assertEqual(lines[2], f"mivak --db {self.db} --as bob show {first['id']}")
        self.assertTrue(lines[3].endswith("Reply and ack through mivak when appropriate."))
        self.assertNotIn("first", event["notification"].replace(first["id"], ""))

        later = self.send("alice", "bob", "later")
        began = time.monotonic()
        event = json.loads(proc.stdout.readline())
        self.assertEqual(event["id"], later["id"])
        self.assertLess(time.monotonic() - began, allowance(3.0))

        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 130)
        self.assertEqual(json.loads(out)["state"], "interrupted")

    def test_backlog_is_drained_in_seq_order(self):
        with sqlite3.connect(self.db) as db:
            now = time.time()
            db.executemany(
                "INSERT INTO messages (id, sender, recipient, body, created_at, submission, notification_detail)"
                " VALUES (?, 'alice', 'bob', 'x', ?, 'not_submitted', 'pull_only')",
                [("00000000-0000-4000-8000-%012d" % i, now) for i in range(250)])
        proc = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "bob", "watch"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.communicate)
        self.addCleanup(proc.kill)
        proc.stdout.readline()
        seqs = [json.loads(proc.stdout.readline())["seq"] for _ in range(250)]
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(set(seqs)), 250)

    def test_a_database_held_busy_pauses_the_stream(self):
        proc = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "bob", "watch"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.communicate)
        self.addCleanup(proc.kill)
        proc.stdout.readline()
        # An exclusive lock longer than the store's busy wait makes the stream's queries fail busy.
        db = sqlite3.connect(self.db, isolation_level=None)
        db.execute("BEGIN EXCLUSIVE")
        time.sleep(6.5)
        db.execute("ROLLBACK")
        db.close()
        self.assertIsNone(proc.poll())
        sent = self.send("alice", "bob", "after the pause")
        self.assertEqual(json.loads(proc.stdout.readline())["id"], sent["id"])

    def test_closed_output_ends_watch_with_status_2(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([MIVAK_BIN, "--db", self.db, "--as", "bob", "watch"], env=self.env,
                                stdout=write_end, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            self.assertIn(b'"ready"', reader.readline())
        began = time.monotonic()
        self.assertEqual(proc.wait(timeout=10), 2)
        self.assertLess(time.monotonic() - began, allowance(3.0))


if __name__ == "__main__":
    unittest.main()
