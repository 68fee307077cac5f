"""What a command loads: only the C and C++ runtimes and SQLite, whatever the command.

Libraries that few commands need (libcurl and libcrypto for the OpenCode client) are loaded when
first used; linking them made every command map and bind some thirty libraries before it began.
"""

import re
import unittest

from mailbox_fixture import MailboxCase

# Sonames every command may load; the sanitizer runtimes come with a sanitized build.
EVERYDAY = ("libc.so.", "libm.so.", "libgcc_s.so.", "libstdc++.so.", "libsqlite3.so.", "libasan.so.",
            "libubsan.so.")
LOADED = re.compile(r"^\s*\d+:\s+file=(\S+) \[\d+\];\s+(?:needed|dynamically loaded) by", re.M)


class LoadedLibraries(MailboxCase):
    def loaded_by(self, *args, db=None):
        status, _, err = self.run_mivak(*args, db=db, env={"LD_DEBUG": "files"})
        self.assertEqual(status, 0, err)
        return sorted(set(LOADED.findall(err)))

    def assert_everyday(self, names):
        self.assertTrue(names, "LD_DEBUG reported no library at all")
        unexpected = [name for name in names if not name.startswith(EVERYDAY)]
        self.assertEqual(unexpected, [], "libraries loaded by a command that does not need them")

    def test_everyday_commands_load_only_the_runtimes_and_sqlite(self):
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")
        self.assert_everyday(self.loaded_by("--version", db=False))
        self.assert_everyday(self.loaded_by("--as", "alice", "send", "bob", "--message", "hello"))
        self.assert_everyday(self.loaded_by("--as", "bob", "inbox"))


if __name__ == "__main__":
    unittest.main()
