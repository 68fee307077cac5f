"""Shared set-up of the black-box suites: a temporary mailbox and a way to run mivak."""

import atexit
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

MIVAK_BIN = os.environ.get("MIVAK_BIN", "")

# Where mivak starts and ends slowly (the sanitized build sets 3), time bounds that cover the start
# and end of a process grow by this factor; bounds the program itself keeps do not.
TIME_SCALE = float(os.environ.get("MIVAK_TEST_TIME_SCALE") or 1)


def allowance(seconds):
    """A time bound for process start-up and exit, stretched by MIVAK_TEST_TIME_SCALE."""
    return seconds * TIME_SCALE


def wait_until(condition, timeout, message):
    """Polls condition until it holds; fails with message after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.02)


def reachable_by_others(path):
    """Whether a user other than root can run the program at path."""
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    parent = os.path.dirname(path)
    while True:
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            return False
        if parent == "/":
            return True
        parent = os.path.dirname(parent)


# Copies of a program for other users, by the built program's path.
_program_copies = {}


def program_for_others(built):
    """The program at a path that other users can run: the built one, or a copy made once per
    process when the build folder is closed to them."""
    if reachable_by_others(built):
        return os.path.abspath(built)
    if built not in _program_copies:
        folder = tempfile.mkdtemp(prefix="mivak-program-")
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        _program_copies[built] = shutil.copy(built, os.path.join(folder, "mivak"))
    return _program_copies[built]


# Mailboxes built once per test class, as (file bytes, what the builder returned).
_built_mailboxes = {}


def compact_form(text):
    """`text` written again as compact JSON in its own key order, each number spelled as in `text`.

    A double may be written with more digits than the shortest that reads back the same, so
    numbers are compared as spelled rather than as Python would write them."""
    marked = json.loads(text, parse_float=lambda number: "\0" + number + "\0")
    written = json.dumps(marked, separators=(",", ":"), ensure_ascii=False)
    return re.sub(r'"\\u0000([^"\\]*)\\u0000"', r"\1", written)


def copy_as_left(db, directory):
    """Copies a database file as it lies on disk, with its rollback journal when one was left
    behind, into `directory`; returns the copy's path. Opening the copy recovers the copy alone,
    so the original stays for the program to recover."""
    os.makedirs(directory, exist_ok=True)
    copy = os.path.join(directory, os.path.basename(db))
    for suffix in ("", "-journal"):
        if os.path.exists(copy + suffix):
            os.unlink(copy + suffix)
        if os.path.exists(db + suffix):
            shutil.copyfile(db + suffix, copy + suffix)
    return copy


class MailboxCase(unittest.TestCase):
    """Each test gets a fresh directory holding the mailbox and a PATH entry named mivak."""

    def setUp(self):
        if not MIVAK_BIN:
            self.skipTest("MIVAK_BIN is not set")
        self.dir = tempfile.mkdtemp(prefix="mivak-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.db = os.path.join(self.dir, "mail.sqlite3")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(MIVAK_BIN), os.path.join(bin_dir, "mivak"))
        self.env = {
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.dir, "home"),
            "LANG": "C.UTF-8",
        }
        # The program every mivak run starts, and extra options of each run, such as the user it
        # runs as (who may need `program_for_others`).
        self.program = MIVAK_BIN
        self.run_options = {}

    def run_mivak(self, *args, db=None, env=None, stdin=None, timeout=60):
        """Runs mivak with --db first; returns (status, stdout text, stderr text)."""
        words = [self.program]
        if db is not False:
            words += ["--db", db or self.db]
        words += list(args)
        merged = dict(self.env)
        merged.update(env or {})
        done = subprocess.run(words, env=merged, input=stdin, capture_output=True, timeout=timeout,
                              **self.run_options)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def json_of(self, *args, status=0, **kwargs):
        """Runs mivak, checks the status and that stdout is one JSON line, returns the object."""
        code, out, err = self.run_mivak(*args, **kwargs)
        self.assertEqual(code, status, f"status of {args}: {out}{err}")
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, f"one line expected: {out!r}")
        document = json.loads(out)
        self.assertEqual(compact_form(out) + "\n", out, "output is not compact JSON in its own key order")
        return document

    def built_once(self, build):
        """Gives self.db the mailbox that build() made for the first test of this class, as a
        fresh copy; returns what build() returned then. Saves each test the runs that build it."""
        key = type(self)
        if key in _built_mailboxes:
            data, result = _built_mailboxes[key]
            os.makedirs(os.path.dirname(self.db), mode=0o700, exist_ok=True)
            with open(os.open(self.db, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                f.write(data)
            return result
        result = build()
        with open(self.db, "rb") as f:
            _built_mailboxes[key] = (f.read(), result)
        return result

    def add_pull_peer(self, name, harness="shell"):
        return self.json_of("peer", "add", name, "--harness", harness, "--delivery", "pull")

    def send(self, sender, recipient, body, *extra, status=0):
        return self.json_of("--as", sender, "send", recipient, "--message", body, *extra, status=status)

    def shell(self, command_line, env=None):
        """Runs a recovery line as a shell would; returns (status, stdout)."""
        merged = dict(self.env)
        merged.update(env or {})
        done = subprocess.run(["sh", "-c", command_line], env=merged, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode()
