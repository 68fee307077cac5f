"""`catalog publish`, `unpublish`, `export` and `serve` answering "catalog", run against real
mailboxes: the catalogue file's identity, private-file rules, writer lock and binding states."""

import fcntl
import json
import os
import sqlite3
import stat
import subprocess
import time
import unittest
import uuid

from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance, wait_until
from test_fault_disk import VERSION_2

OTHER_USER = 65534
NEXT_ACTION = ("Correct what the error code names and run the command again. mivak catalog --help lists the "
               "commands.")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_private(path, data):
    if os.path.lexists(path):
        os.unlink(path)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(data)


class CatalogCase(MailboxCase):
    """A mailbox with the pull peers hub (the sender), bob and carol and the Claude Code peer dave;
    the catalogue lives in "cfg" beside it."""

    def setUp(self):
        super().setUp()
        self.built_once(self.build_mailbox)
        self.config = os.path.join(self.dir, "cfg", "catalog.json")

    def build_mailbox(self):
        for name in ("hub", "bob", "carol"):
            self.add_pull_peer(name)
        self.json_of("peer", "add", "dave", "--harness", "claude", "--session", str(uuid.uuid4()),
                     "--workspace", self.dir)

    def catalog(self, *args, status=0, db=False, **kwargs):
        """Runs one catalog subcommand (without --db unless given); returns its JSON line."""
        return self.json_of(*(["catalog"] + list(args)), status=status, db=db, **kwargs)

    def publish(self, peer, *extra, name="Bob", role="Reviews things", status=0, config=None, first=False, **kwargs):
        words = ["publish", "--config", config or self.config, peer, "--name", name, "--role", role, *extra]
        if first:
            return self.json_of("--as", "hub", "catalog", *words, status=status, **kwargs)
        return self.catalog(*words, status=status, **kwargs)

    def export(self, status=0, config=None, **kwargs):
        return self.catalog("export", "--config", config or self.config, status=status, **kwargs)

    def assert_error(self, document, code):
        self.assertEqual(document, {"state": "error", "error": code, "next_action": NEXT_ACTION})

    def stored(self):
        with open(self.config) as f:
            return json.load(f)


class PublishTest(CatalogCase):

    def test_first_publish_fixes_the_identity_and_later_ones_keep_it(self):
        refused = self.publish("bob", status=2, db=self.db)
        self.assert_error(refused, "catalog_publish_requires_db_and_as")
        self.assertFalse(os.path.exists(self.config))

        first = self.publish("bob", "--device-name", "Desk", "--ssh-port", "2222", first=True, db=self.db)
        self.assertEqual(list(first), ["state", "profile_id", "device_id", "mailbox_id", "generation", "sender"])
        self.assertEqual(first["state"], "published")
        self.assertEqual(first["sender"], "hub")
        self.assertEqual(mode_of(self.config), 0o600)
        self.assertEqual(mode_of(os.path.join(self.dir, "cfg", "catalog.lock")), 0o600)
        text = read_bytes(self.config).decode()
        self.assertTrue(text.startswith('{\n  "schema_version": 1,\n  "device_id": ') and text.endswith("\n}"))
        stored = self.stored()
        self.assertEqual((stored["device_name"], stored["ssh_port"], stored["database"]),
                         ("Desk", 2222, os.path.realpath(self.db)))

        # Later runs may omit --db and --as, or name the same mailbox another way; the identity,
        # the device name and the port stay.
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        os.symlink(self.dir, os.path.join(home, "box"))
        for db in (None, "~/box/mail.sqlite3", os.path.join(self.dir, "cfg", "..", "mail.sqlite3")):
            again = self.publish("carol", "--device-name", "Other", "--ssh-port", "2200", db=db or False)
            self.assertEqual([again[k] for k in ("device_id", "mailbox_id", "generation")],
                             [first[k] for k in ("device_id", "mailbox_id", "generation")])
        self.assertEqual((self.stored()["device_name"], self.stored()["ssh_port"]), ("Desk", 2222))

        other = os.path.join(self.dir, "other.sqlite3")
        self.json_of("peer", "add", "hub", "--harness", "shell", "--delivery", "pull", db=other)
        self.assert_error(self.publish("bob", status=2, db=other), "catalog_endpoint_binding_mismatch")
        self.assert_error(self.json_of("--as", "bob", "catalog", "publish", "--config", self.config, "bob",
                                       "--name", "B", "--role", "r", status=2, db=False),
                          "catalog_endpoint_binding_mismatch")
        self.assertEqual(len(self.stored()["profiles"]), 4)

    def test_profiles_are_added_replaced_and_withdrawn_in_order(self):
        one = self.publish("bob", first=True, db=self.db)["profile_id"]
        two = self.publish("bob")["profile_id"]
        self.assertNotEqual(one, two)
        before = {p["profile_id"]: p for p in self.export()["profiles"]}
        again = self.publish("carol", "--profile-id", one, name="Carol")
        self.assertEqual(again["profile_id"], one)
        profiles = self.export()["profiles"]
        self.assertEqual([p["profile_id"] for p in profiles], [two, one])
        self.assertEqual((profiles[1]["display_name"], profiles[1]["peer_name"]), ("Carol", "carol"))
        self.assertNotEqual(profiles[1]["binding_id"], before[one]["binding_id"])
        self.assertEqual(profiles[0], before[two])

        for profile_id, code in (("7C9E6679-7425-40DE-944B-E07FC1F90AE7", "catalog_requires_canonical_uuid"),
                                 ("{7c9e6679-7425-40de-944b-e07fc1f90ae7}", "catalog_requires_canonical_uuid"),
                                 ("nope", "invalid_uuid")):
            self.assert_error(self.publish("bob", "--profile-id", profile_id, status=2), code)
        unchanged = read_bytes(self.config)
        self.assert_error(self.publish("bob", name="x" * 129, status=2), "catalog_invalid_text")
        self.assert_error(self.publish("bob", role="line\x85break", status=2), "catalog_invalid_text")
        self.assertEqual(read_bytes(self.config), unchanged)

        self.assertEqual(self.catalog("unpublish", "--config", self.config, one),
                         {"state": "unpublished", "profile_id": one})
        self.assertEqual(self.catalog("unpublish", "--config", self.config, two)["state"], "unpublished")
        self.assertEqual(self.export()["profiles"], [])
        self.assertEqual(self.stored()["profiles"], [])
        self.assert_error(self.catalog("unpublish", "--config", self.config, two, status=2),
                          "catalog_unknown_profile")
        self.assert_error(self.catalog("unpublish", "--config", self.config, two.upper(), status=2),
                          "catalog_requires_canonical_uuid")

    def test_a_full_catalogue_takes_only_replacements(self):
        first = self.publish("bob", first=True, db=self.db)["profile_id"]
        stored = self.stored()
        template = stored["profiles"][0]
        for _ in range(63):
            stored["profiles"].append(dict(template, profile_id=str(uuid.uuid4())))
        write_private(self.config, json.dumps(stored, indent=2).encode())
        full = read_bytes(self.config)
        self.assert_error(self.publish("carol", status=2), "catalog_too_many_profiles")
        self.assertEqual(read_bytes(self.config), full)
        self.publish("carol", "--profile-id", first)
        self.assertEqual(len(self.export()["profiles"]), 64)

    def test_binding_states_follow_the_mailbox(self):
        bob = self.publish("bob", first=True, db=self.db)["profile_id"]
        self.publish("bob", name="Bob again")
        self.publish("carol", name="Carol")
        self.publish("dave", name="Dave")
        exported = self.export()
        self.assertEqual(list(exported), ["schema_version", "device_id", "device_name", "mailbox_id", "generation",
                                          "sender", "profiles"])
        self.assertEqual(list(exported["profiles"][0]),
                         ["profile_id", "display_name", "role", "binding_id", "peer_name", "harness", "delivery",
                          "binding_state", "runtime_status"])
        self.assertEqual([(p["profile_id"] == bob, p["binding_state"], p["delivery"], p["runtime_status"])
                          for p in exported["profiles"]],
                         [(True, "current", "pull", "unknown"), (False, "current", "pull", "unknown"),
                          (False, "current", "pull", "unknown"), (False, "current", "native", "unknown")])

        self.json_of("peer", "retire", "bob")
        self.assertEqual([p["binding_state"] for p in self.export()["profiles"]],
                         ["retired", "retired", "current", "current"])
        self.assert_error(self.publish("bob", status=2), "peer_retired")
        self.json_of("peer", "restore", "bob")
        self.assertEqual([p["binding_state"] for p in self.export()["profiles"]], ["current"] * 4)

        # A changed row turns the profile "changed"; it keeps the harness and delivery it was
        # published with.
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE peers SET harness='other' WHERE name='carol'")
            db.execute("UPDATE peers SET delivery='pull', session_id=NULL, workspace=NULL WHERE name='dave'")
        db.close()
        changed = self.export()["profiles"][2:]
        self.assertEqual([(p["binding_state"], p["harness"], p["delivery"]) for p in changed],
                         [("changed", "shell", "pull"), ("changed", "claude", "native")])

        # The serve endpoint answers "catalog" with exactly the export line.
        code, out, err = self.run_mivak("catalog", "serve", "--config", self.config, db=False,
                                        env={"SSH_ORIGINAL_COMMAND": "catalog"})
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out), self.export())

        with sqlite3.connect(self.db) as db:
            db.execute("DELETE FROM peers WHERE name='carol'")
        db.close()
        self.assert_error(self.export(status=2), "unknown_peer")
        self.catalog("unpublish", "--config", self.config, self.stored()["profiles"][2]["profile_id"])
        self.assertEqual(len(self.export()["profiles"]), 3)
        self.json_of("peer", "retire", "hub")
        self.assert_error(self.export(status=2), "catalog_sender_binding_changed")
        self.assert_error(self.publish("bob", status=2), "catalog_sender_binding_changed")

    def test_a_mailbox_not_at_version_3_is_neither_served_nor_changed(self):
        old = os.path.join(self.dir, "old.sqlite3")
        with sqlite3.connect(old) as db:
            db.executescript(VERSION_2)
        db.close()
        os.chmod(old, 0o600)
        before = read_bytes(old)
        self.assert_error(self.json_of("--as", "alice", "catalog", "publish", "--config", self.config, "bob",
                                       "--name", "B", "--role", "r", status=2, db=old),
                          "catalog_requires_schema3")
        self.assertEqual(read_bytes(old), before)
        self.assertFalse(os.path.exists(self.config))
        missing = os.path.join(self.dir, "missing.sqlite3")
        self.assert_error(self.json_of("--as", "hub", "catalog", "publish", "--config", self.config, "bob",
                                       "--name", "B", "--role", "r", status=2, db=missing),
                          "database_unavailable")
        self.assertFalse(os.path.exists(missing))

    def test_a_bare_file_name_lives_in_the_working_directory_under_umask_002(self):
        def umask_002():
            os.umask(0o002)
        self.run_options = {"cwd": self.dir, "preexec_fn": umask_002}
        self.publish("bob", config="catalog.json", first=True, db=self.db)
        self.assertEqual(mode_of(os.path.join(self.dir, "catalog.json")), 0o600)
        nested = os.path.join(self.dir, "new", "deeper", "catalog.json")
        self.publish("bob", config=nested, first=True, db=self.db)
        self.assertEqual([mode_of(os.path.join(self.dir, "new")), mode_of(os.path.dirname(nested)),
                          mode_of(nested), mode_of(nested[:-len("json")] + "lock")], [0o700, 0o700, 0o600, 0o600])
        self.assertEqual(len(self.export(config="catalog.json")["profiles"]), 1)

    def test_the_global_options_are_refused_everywhere_but_publish(self):
        self.publish("bob", first=True, db=self.db)
        self.assert_error(self.export(status=2, db=self.db), "catalog_binding_fixed_omit_db_and_as")
        code, out, err = self.run_mivak("--as", "hub", "catalog", "serve", "--config", self.config, db=False,
                                        env={"SSH_ORIGINAL_COMMAND": "catalog"})
        self.assertEqual((code, out, err), (2, "", "mivak catalog: catalog_binding_fixed_omit_db_and_as\n"))
        self.assert_error(self.json_of("--as", "hub", "catalog", "advertise", "--config", self.config,
                                       "--interface", "lo", status=2, db=False),
                          "catalog_binding_fixed_omit_db_and_as")
        for command in (None, "catalog ", "mcp ", "MCP", "catalog x", "", "export"):
            env = {} if command is None else {"SSH_ORIGINAL_COMMAND": command}
            code, out, err = self.run_mivak("catalog", "serve", "--config", self.config, db=False, env=env)
            self.assertEqual((code, out, err), (2, "", "mivak catalog: catalog_remote_command_refused\n"), command)


class PrivateFileTest(CatalogCase):

    def setUp(self):
        super().setUp()
        self.publish("bob", first=True, db=self.db)
        self.text = read_bytes(self.config)

    def test_only_a_small_private_regular_file_of_the_user_is_read(self):
        os.chmod(self.config, 0o400)
        self.assertEqual(len(self.export()["profiles"]), 1)
        for mode in (0o640, 0o604):
            os.chmod(self.config, mode)
            self.assert_error(self.export(status=2), "catalog_config_must_be_private_owned_file")
        os.chmod(self.config, 0o600)
        with self.subTest("owned by another user"):
            if os.geteuid() != 0:
                self.skipTest("needs root to give the file to another user")
            os.chown(self.config, OTHER_USER, OTHER_USER)
            self.assert_error(self.export(status=2), "catalog_config_must_be_private_owned_file")
            os.chown(self.config, 0, 0)

        padded = self.text + b" " * (262144 - len(self.text))
        write_private(self.config, padded)
        self.assertEqual(len(self.export()["profiles"]), 1)
        write_private(self.config, padded + b" ")
        self.assert_error(self.export(status=2), "catalog_config_must_be_private_owned_file")

        real = os.path.join(self.dir, "real.json")
        write_private(real, self.text)
        os.unlink(self.config)
        os.symlink(real, self.config)
        self.assert_error(self.export(status=2), "os_error")
        os.unlink(self.config)
        os.mkfifo(self.config, 0o600)
        self.assert_error(self.export(status=2), "catalog_config_must_be_private_owned_file")
        os.unlink(self.config)
        self.assert_error(self.export(status=2), "file_not_found")

    def test_a_replaced_mailbox_or_a_shared_directory_is_refused(self):
        copy = self.db + ".copy"
        os.rename(self.db, copy)
        write_private(self.db, read_bytes(copy))
        self.assert_error(self.export(status=2), "catalog_mailbox_replaced")
        self.assert_error(self.publish("carol", status=2), "catalog_mailbox_replaced")
        os.unlink(self.db)
        os.symlink(copy, self.db)
        self.assert_error(self.export(status=2), "catalog_mailbox_not_owned_file")

        os.chmod(os.path.dirname(self.config), 0o775)
        self.assert_error(self.publish("carol", status=2), "catalog_directory_not_owned")
        self.assertEqual(read_bytes(self.config), self.text)

    def test_only_a_missing_catalogue_is_created_anew(self):
        # A status that cannot be read for another reason never replaces the catalogue.
        looped = os.path.join(self.dir, "cfg", "loop.json")
        os.symlink("loop.json", looped)
        self.assert_error(self.publish("bob", config=looped, first=True, db=self.db, status=2), "os_error")
        self.assertTrue(os.path.islink(looped))
        # A missing directory along a dangling link's target is a missing catalogue.
        dangling = os.path.join(self.dir, "cfg", "dangling.json")
        os.symlink("nowhere/catalog.json", dangling)
        self.publish("bob", config=dangling, first=True, db=self.db)
        self.assertFalse(os.path.islink(dangling))

    def test_the_peer_name_is_checked_after_the_lock_even_when_the_catalogue_is_unreadable(self):
        os.chmod(self.config, 0o644)
        self.assert_error(self.publish("Bob", status=2), "invalid_peer_name")
        with open(os.path.join(self.dir, "cfg", "catalog.lock"), "r+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.assert_error(self.publish("Bob", status=2), "catalog_writer_active")
            self.assert_error(self.catalog("unpublish", "--config", self.config, str(uuid.uuid4()), status=2),
                              "catalog_writer_active")

    def test_of_two_publish_runs_at_once_exactly_one_proceeds(self):
        # The first run holds the writer lock while the mailbox is locked by another writer.
        blocker = sqlite3.connect(self.db, isolation_level=None)
        blocker.execute("BEGIN EXCLUSIVE")
        words = [MIVAK_BIN, "catalog", "publish", "--config", self.config, "carol", "--name", "C", "--role", "r"]
        first = subprocess.Popen(words, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lock = os.path.join(self.dir, "cfg", "catalog.lock")

        def lock_is_held():
            with open(lock) as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    return True
                fcntl.flock(f, fcntl.LOCK_UN)
                return False

        wait_until(lock_is_held, allowance(5), "the first publish never took the writer lock")
        started = time.monotonic()
        second = self.publish("bob", name="Second", status=2)
        self.assertLess(time.monotonic() - started, allowance(1.5))
        self.assert_error(second, "catalog_writer_active")
        blocker.execute("ROLLBACK")
        blocker.close()
        out, err = first.communicate(timeout=allowance(10))
        self.assertEqual(first.returncode, 0, out + err)
        self.assertEqual(json.loads(out)["state"], "published")
        self.assertEqual([p["display_name"] for p in self.export()["profiles"]], ["Bob", "C"])


if __name__ == "__main__":
    unittest.main()
