"""Mailbox paths that cannot be used as they are: a read-only or unreadable file, a directory that
cannot be written or searched, symbolic links, a directory or a junk file in the mailbox's place.
Each command gets a clear error and nothing on disk changes.

Root ignores permission bits, so when the tests run as root every mivak run drops to an
unprivileged user that owns the test's files."""

import hashlib
import os
import stat
import unittest

from mailbox_fixture import MIVAK_BIN, MailboxCase, program_for_others

UNPRIVILEGED = 65534
READ_ONLY = "attempt to write a readonly database"
CANNOT_OPEN = "unable to open database file"
NOT_A_DATABASE = "file is not a database"
MALFORMED = "database disk image is malformed"
DISK_IO = "disk I/O error"
PERMISSION_DENIED = "Permission denied (os error 13)"
IS_A_DIRECTORY = "Is a directory (os error 21)"
LINK_LOOP = "Too many levels of symbolic links (os error 40)"
FILE_EXISTS = "File exists (os error 17)"
NOT_A_DIRECTORY = "Not a directory (os error 20)"
MIGRATE_FAILED = ("Migration did not report success. Inspect the error, schema version and database integrity on a "
                  "copy before retrying. Do not change user_version manually.")


def snapshot(root):
    """Every entry below root with its type, mode, owner, size, modification time and content
    (a digest for files, the target for links)."""
    entries = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            entry = [stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid, status.st_size,
                     status.st_mtime_ns]
            if stat.S_ISLNK(status.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as f:
                    entry.append(hashlib.sha256(f.read()).hexdigest())
            entries[os.path.relpath(path, root)] = entry
    return entries


class PathCase(MailboxCase):
    """A mailbox with alice, bob and one open request from alice to bob, in a directory of its
    own, owned by the user the commands run as."""

    def setUp(self):
        super().setUp()
        self.box = os.path.join(self.dir, "box")
        self.db = os.path.join(self.box, "mail.sqlite3")
        if os.geteuid() == 0:
            self.program = program_for_others(MIVAK_BIN)
            self.run_options = {"user": UNPRIVILEGED, "group": UNPRIVILEGED, "extra_groups": []}
            self.give_away(self.dir)
        self.request = self.built_once(self.build_mailbox)
        if self.run_options:
            self.give_away(self.dir)

    def build_mailbox(self):
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")
        return self.send("alice", "bob", "open request")["id"]

    @staticmethod
    def give_away(root):
        """Hands root and everything below it to the unprivileged user."""
        os.lchown(root, UNPRIVILEGED, UNPRIVILEGED)
        for directory, names, files in os.walk(root):
            for name in names + files:
                os.lchown(os.path.join(directory, name), UNPRIVILEGED, UNPRIVILEGED)

    def make(self, path, data=None):
        """A file (or, without data, a directory) owned by the user the commands run as."""
        if data is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        if self.run_options:
            os.lchown(path, UNPRIVILEGED, UNPRIVILEGED)
        return path

    def writes(self):
        return {
            "send": ["--as", "alice", "send", "bob", "--message", "more"],
            "ack": ["--as", "bob", "ack", self.request],
            "peer retire": ["peer", "retire", "bob"],
        }

    def reads(self):
        return {
            "inbox": ["--as", "bob", "inbox"],
            "show": ["--as", "alice", "show", self.request],
        }

    def expect(self, commands, error, db=None):
        """Each command fails with the error text in the document form its command uses."""
        for name, args in commands.items():
            with self.subTest(command=name, db=db):
                document = self.json_of(*args, db=db, status=2)
                self.assertEqual(document["state"], "error")
                self.assertEqual(document["error"], error)
                if name == "migrate":
                    self.assertEqual(document["next_action"], MIGRATE_FAILED)
                else:
                    self.assertIn("peers", document["recovery"])

    def expect_success(self, commands):
        for name, args in commands.items():
            with self.subTest(command=name):
                self.json_of(*args)

    def peer_add(self, name="carol"):
        return ["peer", "add", name, "--harness", "shell", "--delivery", "pull"]


class PermissionTest(PathCase):
    def test_read_only_mailbox_file(self):
        os.chmod(self.db, 0o400)
        before = snapshot(self.dir)
        self.expect(self.writes(), READ_ONLY)
        # peer add opens the file for writing before anything else, so the system refuses it.
        self.expect({"peer add": self.peer_add()}, PERMISSION_DENIED)
        self.expect_success(self.reads())
        self.expect_success({"migrate": ["migrate"]})
        self.assertEqual(snapshot(self.dir), before)

    def test_unwritable_directory(self):
        os.chmod(self.box, 0o500)
        self.addCleanup(os.chmod, self.box, 0o700)
        before = snapshot(self.dir)
        # SQLite cannot create its rollback journal beside the file.
        self.expect({**self.writes(), "peer add": self.peer_add()}, READ_ONLY)
        self.expect_success(self.reads())
        for path in ("new.sqlite3", "sub/new.sqlite3"):
            self.expect({"peer add": self.peer_add()}, PERMISSION_DENIED, db=os.path.join(self.box, path))
        self.assertEqual(snapshot(self.dir), before)

    def test_unreadable_file_and_unsearchable_directory(self):
        everything = {**self.writes(), **self.reads(), "migrate": ["migrate"]}
        cases = [
            ("file", self.db, 0o000, CANNOT_OPEN),
            ("directory", self.box, 0o600, PERMISSION_DENIED),
        ]
        for what, path, mode, error in cases:
            with self.subTest(unreachable=what):
                before = snapshot(self.dir)
                original = stat.S_IMODE(os.stat(path).st_mode)
                os.chmod(path, mode)
                try:
                    self.expect(everything, error)
                    self.expect({"peer add": self.peer_add()}, PERMISSION_DENIED)
                finally:
                    os.chmod(path, original)
                self.assertEqual(snapshot(self.dir), before)


class LinkTest(PathCase):
    def test_a_link_to_the_mailbox_is_followed_and_stays_a_link(self):
        link = os.path.join(self.dir, "link.sqlite3")
        os.symlink(self.db, link)
        self.expect_success({**self.writes(), **self.reads(), "peer add": self.peer_add()})
        self.assertEqual(os.readlink(link), self.db)
        self.assertEqual(sorted(os.listdir(self.dir)), ["bin", "box", "link.sqlite3"])
        self.assertEqual(sorted(os.listdir(self.box)), ["mail.sqlite3"])
        names = [peer["name"] for peer in self.json_of("peer", "list", "--all")["peers"]]
        self.assertEqual(names, ["alice", "bob", "carol"])

    def test_a_link_to_nowhere(self):
        target = os.path.join(self.dir, "elsewhere", "mail.sqlite3")
        link = os.path.join(self.dir, "dangling.sqlite3")
        os.symlink(target, link)
        before = snapshot(self.dir)
        for name, args in {**self.writes(), **self.reads(), "migrate": ["migrate"]}.items():
            with self.subTest(command=name):
                document = self.json_of(*args, db=link, status=2)
                self.assertEqual((document["error"], document["resolved_path"]), ("database_not_found", target))
        self.assertEqual(snapshot(self.dir), before)
        # Only peer add creates a mailbox: where the link points, leaving the link as it is.
        self.json_of(*self.peer_add(), db=link)
        self.assertEqual(os.readlink(link), target)
        self.assertTrue(stat.S_ISREG(os.stat(target).st_mode))

    def test_a_loop_of_links(self):
        first, second = os.path.join(self.dir, "one"), os.path.join(self.dir, "two")
        os.symlink(second, first)
        os.symlink(first, second)
        before = snapshot(self.dir)
        self.expect({**self.writes(), **self.reads(), "peer add": self.peer_add()}, LINK_LOOP, db=first)
        self.assertEqual(snapshot(self.dir), before)


class WrongFileTest(PathCase):
    def everything(self):
        return {**self.writes(), **self.reads(), "peer add": self.peer_add(), "migrate": ["migrate"]}

    def test_a_directory_at_the_mailbox_path(self):
        path = self.make(os.path.join(self.dir, "dir.sqlite3"))
        before = snapshot(self.dir)
        commands = self.everything()
        self.expect({"peer add": commands.pop("peer add")}, IS_A_DIRECTORY, db=path)
        self.expect(commands, CANNOT_OPEN, db=path)
        self.assertEqual(snapshot(self.dir), before)

    def test_a_fifo_at_the_mailbox_path(self):
        path = os.path.join(self.dir, "fifo.sqlite3")
        os.mkfifo(path, 0o600)
        if self.run_options:
            os.lchown(path, UNPRIVILEGED, UNPRIVILEGED)
        before = snapshot(self.dir)
        self.expect(self.everything(), DISK_IO, db=path)
        self.assertEqual(snapshot(self.dir), before)

    def test_something_else_at_the_journal_path(self):
        journal = self.db + "-journal"
        victim = self.make(os.path.join(self.dir, "victim"), b"must stay as it is\n")
        cases = [
            ("a directory", lambda: self.make(journal), os.rmdir, DISK_IO),
            # SQLite opens its journal without following links: nothing is written through one.
            ("a link to another file", lambda: os.symlink(victim, journal), os.unlink, CANNOT_OPEN),
        ]
        for what, place, remove, error in cases:
            with self.subTest(journal=what):
                place()
                before = snapshot(self.dir)
                self.expect({**self.writes(), **self.reads()}, error)
                self.assertEqual(snapshot(self.dir), before)
                remove(journal)

    def test_a_file_in_place_of_a_directory_on_the_path(self):
        file = self.make(os.path.join(self.dir, "file"), b"not a directory\n")
        before = snapshot(self.dir)
        for name, args in {**self.writes(), **self.reads(), "migrate": ["migrate"]}.items():
            with self.subTest(command=name):
                document = self.json_of(*args, db=os.path.join(file, "mail.sqlite3"), status=2)
                self.assertEqual(document["error"], "database_not_found")
        self.expect({"peer add": self.peer_add()}, FILE_EXISTS, db=os.path.join(file, "mail.sqlite3"))
        self.expect({"peer add": self.peer_add()}, NOT_A_DIRECTORY, db=os.path.join(file, "sub", "mail.sqlite3"))
        self.assertEqual(snapshot(self.dir), before)

    def test_junk_in_place_of_the_mailbox(self):
        with open(self.db, "rb") as f:
            mailbox = f.read()
        cases = [
            ("text", b"hello\n", NOT_A_DATABASE),
            ("random bytes", os.urandom(8192), NOT_A_DATABASE),
            ("a mailbox cut in half", mailbox[:len(mailbox) // 2], MALFORMED),
        ]
        for what, data, error in cases:
            with self.subTest(junk=what):
                path = self.make(os.path.join(self.dir, what.replace(" ", "-")), data)
                before = snapshot(self.dir)
                self.expect(self.everything(), error, db=path)
                self.assertEqual(snapshot(self.dir), before)


if __name__ == "__main__":
    unittest.main()
