"""A mailbox on a small filesystem that runs full, or is made read-only: writes fail with a clear
error, nothing saved is harmed, and writing works again once space is freed or writing allowed.

The filesystem is a tmpfs the test mounts. Where this process may not mount (a container without
the right), the test runs again inside a user and mount namespace of its own; where that is not
possible either, it is skipped with the reason."""

import errno
import json
import os
import sqlite3
import subprocess
import sys
import unittest
import uuid

from mailbox_fixture import MIVAK_BIN, MailboxCase

DISK_BYTES = 4 * 1024 * 1024
PAGE = 4096
BODY = "x" * 32000
DISK_FULL = "database or disk is full"
READ_ONLY = "attempt to write a readonly database"
READ_ONLY_FILESYSTEM = "Read-only file system (os error 30)"
IN_NAMESPACE = "MIVAK_TEST_IN_MOUNT_NAMESPACE"
BACKUP_FAILED = ("The backup could not be saved and verified; the mailbox was not migrated. Check free space, write "
                 "access to backup_directory and SQLite integrity before retrying the same command. Existing backups "
                 "are retained.")
MIGRATE_FAILED = ("Migration did not report success. Inspect the error, schema version and database integrity on a "
                  "copy before retrying. Do not change user_version manually.")
# A mailbox of schema version 2, as older releases wrote it.
VERSION_2 = """
CREATE TABLE peers (name TEXT PRIMARY KEY, harness TEXT NOT NULL, session_id TEXT, workspace TEXT, socket TEXT,
    UNIQUE(harness, session_id));
CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL,
    sender TEXT NOT NULL REFERENCES peers(name), recipient TEXT NOT NULL REFERENCES peers(name),
    in_reply_to TEXT UNIQUE REFERENCES messages(id), body TEXT NOT NULL, created_at REAL NOT NULL, ack_at REAL,
    submission TEXT NOT NULL, notification_started_at REAL, notification_finished_at REAL, notification_detail TEXT);
INSERT INTO peers VALUES ('alice', 'codex', 's-1', '/w', NULL), ('bob', 'claude', 's-2', '/w', NULL);
PRAGMA user_version=2;
"""


def mount_tmpfs(path, size):
    """Mounts a tmpfs of `size` bytes at `path`; returns None, or why it could not."""
    if os.geteuid() != 0:
        return "not running as root"
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", path],
                              capture_output=True, timeout=30)
    except OSError as error:
        return str(error)
    return None if done.returncode == 0 else done.stderr.decode().strip() or f"mount exited {done.returncode}"


def unmount(path):
    if subprocess.run(["umount", path], capture_output=True, timeout=30).returncode != 0:
        subprocess.run(["umount", "--lazy", path], capture_output=True, timeout=30)


def user_namespace_refusal():
    """None when an unprivileged user and mount namespace can be made here, else why not."""
    try:
        done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                              capture_output=True, timeout=30)
    except OSError as error:
        return str(error)
    return None if done.returncode == 0 else done.stderr.decode().strip() or "unshare failed"


class Filler:
    """A file that takes up the free space of a filesystem, a page at a time."""

    def __init__(self, path):
        self.path = path

    def fill(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * PAGE)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def leave_free(self, pages):
        """Fills the filesystem, then gives back exactly `pages` pages."""
        self.fill()
        size = os.path.getsize(self.path)
        os.truncate(self.path, max(0, size - pages * PAGE))

    def remove(self):
        os.unlink(self.path)


class SmallDiskTest(MailboxCase):
    def setUp(self):
        super().setUp()
        self.disk = os.path.join(self.dir, "disk")
        os.mkdir(self.disk)

    def on_small_disk(self):
        """Mounts the test's tmpfs and returns True; or runs this test again in a namespace of its
        own, where it may mount, and returns False."""
        reason = mount_tmpfs(self.disk, DISK_BYTES)
        if reason is None:
            self.addCleanup(unmount, self.disk)
            self.db = os.path.join(self.disk, "mail.sqlite3")
            self.filler = Filler(os.path.join(self.disk, "filler"))
            return True
        refusal = None if not os.environ.get(IN_NAMESPACE) else "already inside a namespace"
        refusal = refusal or user_namespace_refusal()
        if refusal:
            self.skipTest(f"cannot mount a tmpfs ({reason}) nor make a mount namespace ({refusal})")
        env = dict(os.environ, **{IN_NAMESPACE: "1", "MIVAK_BIN": MIVAK_BIN})
        done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", sys.executable, "-m", "unittest",
                               "-v", self.id()], cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                              capture_output=True, timeout=300)
        report = done.stderr.decode()
        self.assertEqual(done.returncode, 0, report)
        if "skipped" in report.splitlines()[-1]:
            self.skipTest("skipped inside the namespace: " + report)
        return False

    def assert_intact(self, saved, absent=()):
        """The mailbox passes its integrity check, holds every saved message with its exact body
        once, holds none of `absent`, and no journal was left behind."""
        self.assertEqual(set(os.listdir(self.disk)) - {"filler", "mail.sqlite3"}, set())
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            rows = dict(db.execute("SELECT id, body FROM messages").fetchall())
        db.close()
        for message_id, body in saved.items():
            self.assertEqual(rows.get(message_id), body, f"message {message_id}")
        self.assertEqual(len(rows), len(saved))
        for message_id in absent:
            self.assertNotIn(message_id, rows)

    def assert_disk_full(self, document, actor):
        self.assertEqual(document["error"], DISK_FULL)
        self.assertEqual(document["state"], "error")
        self.assertEqual(document["recovery"], {
            "peers": f"mivak --db {self.db} peer list",
            "sent": f"mivak --db {self.db} --as {actor} sent",
            "inbox": f"mivak --db {self.db} --as {actor} inbox"})
        self.assertIn("next_action", document)

    def assert_empty_mailbox(self):
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            self.assertEqual(db.execute("PRAGMA user_version").fetchone(), (3,))
            self.assertEqual(db.execute("SELECT COUNT(*) FROM peers").fetchone(), (0,))
        db.close()

    def send_full_size(self, message_id):
        """Sends a body of the largest size from alice to bob; returns the status and the document
        (the body is left out of failure messages, which would drown in it)."""
        code, out, err = self.run_mivak("--as", "alice", "send", "bob", "--message", BODY, "--id", message_id)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, f"one line expected, status {code}: {err}")
        return code, json.loads(out)

    def test_writes_fail_cleanly_on_a_full_disk_and_work_again_once_space_is_freed(self):
        if not self.on_small_disk():
            return
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")
        saved = {}
        request = self.send("alice", "bob", "first request")
        saved[request["id"]] = "first request"
        answered = self.send("bob", "alice", "second request")
        saved[answered["id"]] = "second request"
        answer = self.json_of("--as", "alice", "reply", answered["id"], "--message", "an answer")
        saved[answer["id"]] = "an answer"

        # Nothing at all is free: every write is refused, every read still answers.
        self.filler.leave_free(0)
        self.assert_disk_full(self.send("alice", "bob", "no room", status=2), "alice")
        self.assert_disk_full(self.json_of("--as", "bob", "reply", request["id"], "--message", "no room",
                                           status=2), "bob")
        self.assert_disk_full(self.json_of("--as", "bob", "ack", request["id"], status=2), "bob")
        # A wait that must register itself cannot; one whose answer is there hands it over.
        self.assert_disk_full(self.json_of("--as", "alice", "wait", request["id"], "--seconds", "1", status=2),
                              "alice")
        handed = self.json_of("--as", "bob", "wait", answered["id"], "--seconds", "1")
        self.assertEqual((handed["state"], handed["reply"]["body"]), ("reply_received", "an answer"))
        self.assertEqual(self.json_of("--as", "bob", "show", request["id"])["ack_at"], None)
        inbox = self.json_of("--as", "bob", "inbox")
        self.assertEqual([m["body"] for m in inbox["messages"]], ["first request", "an answer"])
        self.assert_intact(saved)

        # With more and more room, a full-size send either saves its message or fails without a trace.
        failed = []
        for pages in range(24):
            with self.subTest(free_pages=pages):
                self.filler.leave_free(pages)
                message_id = str(uuid.uuid4())
                code, document = self.send_full_size(message_id)
                if code == 0:
                    self.assertTrue(document["created"])
                    saved[message_id] = BODY
                    self.assert_intact(saved)
                else:
                    self.assertEqual(code, 2)
                    self.assert_disk_full(document, "alice")
                    failed.append(message_id)
                    self.assert_intact(saved, absent=failed)
        self.assertTrue(failed, "the disk never ran full")
        self.assertGreater(len(saved), 2, "no send fitted into the space given")

        # Once space is freed, the refused writes go through, each exactly once.
        self.filler.remove()
        for message_id in failed:
            for created in (True, False):
                code, document = self.send_full_size(message_id)
                self.assertEqual((code, document.get("created")), (0, created), document.get("error"))
            saved[message_id] = BODY
        reply = self.json_of("--as", "bob", "reply", request["id"], "--message", "room again")
        saved[reply["id"]] = "room again"
        self.assertIsNotNone(self.json_of("--as", "bob", "ack", request["id"])["ack_at"])
        self.assert_intact(saved)

    def test_a_mailbox_is_created_whole_or_not_at_all_on_a_full_disk(self):
        if not self.on_small_disk():
            return
        created, refused = False, 0
        for pages in range(16):
            with self.subTest(free_pages=pages):
                self.filler.leave_free(pages)
                code, out, _ = self.run_mivak("peer", "add", "alice", "--harness", "shell", "--delivery", "pull")
                if code == 0:
                    created = True
                    break
                self.assertEqual((code, json.loads(out)["error"]), (2, DISK_FULL))
                refused += 1
                # Either the empty file stays, as creation leaves it, or the schema was saved whole
                # and only the peer did not fit.
                self.assertEqual(sorted(os.listdir(self.disk)), ["filler", "mail.sqlite3"])
                if os.path.getsize(self.db):
                    self.assert_empty_mailbox()
        self.assertTrue(refused, "the disk never ran full")
        self.assertTrue(created, "the mailbox never fitted into the space given")
        self.filler.remove()
        self.add_pull_peer("bob")
        self.assert_intact({self.send("alice", "bob", "hello")["id"]: "hello"})
        self.assertEqual([p["name"] for p in self.json_of("peer", "list")["peers"]], ["alice", "bob"])

    def test_a_read_only_filesystem(self):
        if not self.on_small_disk():
            return
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")
        request = self.send("alice", "bob", "before")
        saved = {request["id"]: "before"}
        self.remount("ro")
        self.assertEqual(self.send("alice", "bob", "refused", status=2)["error"], READ_ONLY)
        self.assertEqual(self.json_of("--as", "bob", "ack", request["id"], status=2)["error"], READ_ONLY)
        self.assertEqual(self.json_of("peer", "add", "carol", "--harness", "shell", "--delivery", "pull",
                                      status=2)["error"], READ_ONLY_FILESYSTEM)
        self.assertEqual(self.json_of("--as", "bob", "show", request["id"])["body"], "before")
        self.remount("rw")
        saved[self.send("alice", "bob", "after")["id"]] = "after"
        self.assert_intact(saved)

    def remount(self, mode):
        # A bind remount changes only this mount's flag, which a user namespace may do too.
        done = subprocess.run(["mount", "-o", f"remount,bind,{mode}", self.disk], capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_migration_on_a_full_disk_leaves_the_old_mailbox_as_it_was(self):
        if not self.on_small_disk():
            return
        with sqlite3.connect(self.db) as db:
            db.executescript(VERSION_2)
            db.executemany("INSERT INTO messages (id, sender, recipient, body, created_at, submission) "
                           "VALUES (?, 'alice', 'bob', ?, 1.5, 'not_submitted')",
                           [(str(uuid.uuid4()), f"{n} " + "m" * 2000) for n in range(100)])
        db.close()
        with open(self.db, "rb") as f:
            original = f.read()
        backups = self.db + ".backups"

        # With more and more room, the migration either fails and leaves the file as it was, or
        # completes; a backup that could not be finished leaves nothing behind. The space runs out
        # first while the backup is written, then inside the upgrade's transaction.
        migrated, refusals = False, set()
        for pages in range(0, 2 * len(original) // PAGE, 4):
            with self.subTest(free_pages=pages):
                self.filler.leave_free(pages)
                code, out, _ = self.run_mivak("migrate")
                document = json.loads(out)
                leftovers = [n for n in os.listdir(backups) if n.startswith(".pending-")] \
                    if os.path.isdir(backups) else []
                self.assertEqual(leftovers, [])
                if code == 0:
                    self.assertEqual(document, {"status": "ready", "schema_version": 3, "resolved_path": self.db})
                    migrated = True
                    break
                self.assertEqual(code, 2)
                refusals.add(document["error"])
                if document["error"] == "database_backup_failed":
                    self.assertEqual(document["next_action"], BACKUP_FAILED)
                else:
                    self.assertEqual((document["error"], document["next_action"]), (DISK_FULL, MIGRATE_FAILED))
                with open(self.db, "rb") as f:
                    self.assertEqual(f.read(), original, "a failed migration changed the mailbox")
        self.assertEqual(refusals, {"database_backup_failed", DISK_FULL}, "the disk did not run full at both steps")
        self.assertTrue(migrated, "the migration never fitted into the space given")
        self.filler.remove()
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            self.assertEqual(db.execute("PRAGMA user_version").fetchone(), (3,))
            self.assertEqual(db.execute("SELECT COUNT(*) FROM messages").fetchone(), (100,))
        db.close()
        # Every finished copy is the old mailbox, whole.
        copies = os.listdir(backups)
        self.assertTrue(copies)
        for name in copies:
            with sqlite3.connect(os.path.join(backups, name)) as copy:
                self.assertEqual(copy.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                self.assertEqual(copy.execute("PRAGMA user_version").fetchone(), (2,))
                self.assertEqual(copy.execute("SELECT COUNT(*) FROM messages").fetchone(), (100,))
            copy.close()


if __name__ == "__main__":
    unittest.main()
