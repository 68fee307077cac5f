"""`migrate` of a large version-2 mailbox killed with SIGKILL at random points of its backup copy
and its transaction: the file is either the untouched version 2 or a complete version 3, its
backups follow their rules, and a later `migrate` finishes.

Each kill waits for the mark of the stage it aims at: most rounds kill the upgrade while its
transaction is open (its rollback journal exists), the others while the backup copy is being
written (a pending copy exists). The kill points are spread over the CPU time that stage takes in
an undisturbed upgrade of the same file, and the rounds check that their kills landed inside
their stages. The random seed is printed; MIVAK_FAULT_SEED replays a run.
"""

import ctypes
import json
import os
import random
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import time
import uuid
from contextlib import closing

from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance, copy_as_left

SEED = int(os.environ.get("MIVAK_FAULT_SEED", "20261217"))
KILL_POINTS = 20
COPY_ROUNDS = 5  # of the KILL_POINTS; the others kill inside the upgrade's transaction
# Kills land within this share of the CPU time a stage takes in an undisturbed upgrade. CPU time,
# unlike the clock, does not stretch with the machine's load.
STAGE_SHARE = 0.6
MISSES = 2  # of the KILL_POINTS, kills that may miss their stage (see the end of the test)
POLL = 0.0005  # seconds between looks at the upgrading process
LIBC = ctypes.CDLL(None)
PEERS = 5000  # enough that rebuilding the peers table takes a while of its own
MESSAGES = 15000

# The schema of a version-2 mailbox: peers without url and delivery, messages without
# wait_returned_at, a waits table and no retired_peers table.
VERSION_2_SCHEMA = """
CREATE TABLE peers (
    name TEXT PRIMARY KEY, harness TEXT NOT NULL,
    session_id TEXT, workspace TEXT, socket TEXT,
    UNIQUE(harness, session_id));
CREATE TABLE messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL,
    sender TEXT NOT NULL REFERENCES peers(name),
    recipient TEXT NOT NULL REFERENCES peers(name),
    in_reply_to TEXT UNIQUE REFERENCES messages(id),
    body TEXT NOT NULL, created_at REAL NOT NULL, ack_at REAL,
    submission TEXT NOT NULL CHECK(submission IN ('not_submitted', 'submission_unknown', 'submitted')),
    notification_started_at REAL, notification_finished_at REAL, notification_detail TEXT);
CREATE TABLE waits (
    token TEXT PRIMARY KEY, message_id TEXT NOT NULL REFERENCES messages(id),
    actor TEXT NOT NULL, until REAL NOT NULL);
PRAGMA user_version=2;
"""

# The columns of a version-2 file, which both versions hold, each table's key first.
OLD_COLUMNS = {
    "peers": ("name", "harness", "session_id", "workspace", "socket"),
    "messages": ("seq", "id", "sender", "recipient", "in_reply_to", "body", "created_at", "ack_at", "submission",
                 "notification_started_at", "notification_finished_at", "notification_detail"),
    "waits": ("token", "message_id", "actor", "until"),
}

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
PENDING = re.compile(rf"\.pending-{UUID}(-journal)?")
FINISHED = re.compile(rf"schema-2-before-3-{UUID}\.sqlite3")


def connect(path, read_only=False):
    return closing(sqlite3.connect(f"file:{path}{'?mode=ro' if read_only else ''}", uri=True, timeout=30))


def same_content(db, original):
    """Whether the database holds exactly the original's rows in the columns of a version-2 file."""
    db.execute("ATTACH DATABASE ? AS original", (f"file:{original}?mode=ro",))
    try:
        for table, (key, *rest) in OLD_COLUMNS.items():
            equal = " AND ".join(f"m.{name} IS o.{name}" for name in rest)
            counts = db.execute(f"SELECT (SELECT count(*) FROM main.{table}), (SELECT count(*) FROM original.{table}),"
                                f" (SELECT count(*) FROM main.{table} m JOIN original.{table} o USING ({key})"
                                f" WHERE {equal})").fetchone()
            if len(set(counts)) != 1:
                return False
        return True
    finally:
        db.execute("DETACH DATABASE original")


def cpu_time(pid):
    """Seconds of CPU time that the process has used, or None once it is gone."""
    clock = ctypes.c_int()
    if LIBC.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        return None
    try:
        return time.clock_gettime(clock.value)
    except OSError:
        return None


def columns(db, table):
    return {row[1] for row in db.execute(f"SELECT * FROM pragma_table_info('{table}')")}


def write_version_2_file(path, rng):
    with connect(path) as db:
        db.executescript(VERSION_2_SCHEMA)
        names = [f"peer-{n:04}" for n in range(PEERS)]
        db.executemany("INSERT INTO peers VALUES (?, 'codex', ?, '/work/space', NULL)",
                       [(name, str(uuid.UUID(int=rng.getrandbits(128), version=4))) for name in names])
        text = "".join(rng.choice("abcdef \n") for _ in range(4096))
        rows = []
        for seq in range(1, MESSAGES + 1):
            sender, recipient = rng.sample(names, 2)
            # Every third message answers the one before it, going back the other way.
            answer = seq % 3 == 0
            if answer:
                sender, recipient = rows[-1][3], rows[-1][2]
            rows.append((seq, f"m-{seq:06}", sender, recipient, f"m-{seq - 1:06}" if answer else None,
                         f"message {seq} " + text[rng.randint(0, 2048):][:rng.randint(20, 300)],
                         1.7e9 + seq / 7, 1.7e9 + seq if seq % 5 == 0 else None,
                         rng.choice(["not_submitted", "submission_unknown", "submitted"]),
                         None, None, rng.choice([None, "submitted", "pull_only"])))
        db.executemany("INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        db.executemany("INSERT INTO waits VALUES (?, ?, ?, ?)",
                       [(f"token-{n}", f"m-{n:06}", rows[n - 1][2], 1.8e9) for n in range(1, 50)])
        db.commit()


class KilledMigrationTest(MailboxCase):
    def setUp(self):
        super().setUp()
        self.rng = random.Random(f"{SEED}:{self.id()}")
        print(f"\n{self.id()}: seed {SEED} (set MIVAK_FAULT_SEED to replay)", file=sys.stderr)
        self.original = os.path.join(self.dir, "version-2.sqlite3")
        write_version_2_file(self.original, self.rng)
        with connect(self.original) as db:
            self.old_schema = db.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY name").fetchall()
        self.checked_copies = set()

    def fresh_copy(self, name):
        path = os.path.join(self.dir, name, "mail.sqlite3")
        os.mkdir(os.path.dirname(path), 0o700)
        shutil.copyfile(self.original, path)
        return path

    def migrate(self, db):
        document = self.json_of("migrate", db=db)
        self.assertEqual(document, {"status": "ready", "schema_version": 3, "resolved_path": db})

    def stage_lives(self):
        """How much CPU time each stage of an undisturbed upgrade takes, the least of three runs:
        "copy" while the pending backup copy exists, "transaction" while the rollback journal does."""
        lives = {}
        for run in range(3):
            db = self.fresh_copy(f"timing-{run}")
            process = subprocess.Popen([MIVAK_BIN, "--db", db, "migrate"], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            seen = {}
            while process.poll() is None:
                used = cpu_time(process.pid)
                for stage in self.stages_present(db):
                    if used is not None:
                        seen.setdefault(stage, [used, used])[1] = used
                time.sleep(POLL)
            self.assertEqual(json.loads(process.stdout.read()),
                             {"status": "ready", "schema_version": 3, "resolved_path": db})
            process.stdout.close()
            self.assertEqual(set(seen), {"copy", "transaction"}, "a stage of the upgrade was never seen")
            for stage, (began, ended) in seen.items():
                lives[stage] = min(lives.get(stage, ended - began), ended - began)
        return lives

    def stages_present(self, db):
        return [stage for stage, present in (("copy", self.pending(db)),
                                             ("transaction", os.path.exists(db + "-journal"))) if present]

    def kill_migrate(self, db, stage, delay):
        """Starts migrate and kills it once it has run for `delay` seconds of CPU time inside the
        stage; returns whether the kill ended it."""
        process = subprocess.Popen([MIVAK_BIN, "--db", db, "migrate"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + allowance(60)
        began = None
        while process.poll() is None and time.monotonic() < deadline:
            used = cpu_time(process.pid)
            if used is None:
                continue
            if began is None and stage in self.stages_present(db):
                began = used
            if began is not None and used - began >= delay:
                break
            time.sleep(POLL)
        process.kill()  # sends nothing once the process has been reaped
        return process.wait(timeout=60) == -9

    def mailbox_version(self, db):
        """Checks that the mailbox is whole at version 2 or 3; returns the version."""
        with connect(db) as handle:
            self.assertEqual(handle.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            version = handle.execute("PRAGMA user_version").fetchone()[0]
            self.assertTrue(same_content(handle, self.original))
            if version == 2:
                self.assertEqual(handle.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY name").fetchall(),
                                 self.old_schema)
                return 2
            self.assertEqual(version, 3)
            self.assertEqual(handle.execute("PRAGMA foreign_key_check").fetchall(), [])
            self.assertLessEqual({"url", "delivery"}, columns(handle, "peers"))
            self.assertIn("wait_returned_at", columns(handle, "messages"))
            self.assertEqual(columns(handle, "retired_peers"), {"name", "retired_at"})
            self.assertEqual(handle.execute("SELECT (SELECT count(url) FROM peers),"
                                            " (SELECT count(wait_returned_at) FROM messages)").fetchone(), (0, 0))
            self.assertEqual(handle.execute("SELECT delivery, count(*) FROM peers GROUP BY delivery").fetchall(),
                             [("native", PEERS)])
            self.assertEqual(handle.execute("SELECT count(*) FROM waits").fetchone()[0], 49)
        return 3

    def finished_copies(self, db):
        """Checks the backup directory; returns the names of the finished copies in it."""
        backups = db + ".backups"
        if not os.path.lexists(backups):
            return set()
        self.assertTrue(stat.S_ISDIR(os.lstat(backups).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(backups).st_mode), 0o700)
        finished = set()
        for name in os.listdir(backups):
            if PENDING.fullmatch(name):
                continue  # a copy in progress when its writer was killed; never taken for a backup
            self.assertRegex(name, FINISHED)
            finished.add(name)
            path = os.path.join(backups, name)
            if path in self.checked_copies:
                continue
            self.checked_copies.add(path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with connect(path, read_only=True) as copy:
                self.assertEqual(copy.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                self.assertEqual(copy.execute("PRAGMA user_version").fetchone()[0], 2)
                self.assertEqual(copy.execute("PRAGMA journal_mode").fetchone()[0], "delete")
                self.assertTrue(same_content(copy, self.original))
        return finished

    def pending(self, db):
        backups = db + ".backups"
        return {name for name in os.listdir(backups) if PENDING.fullmatch(name)} if os.path.isdir(backups) else set()

    def test_killed_migrate_leaves_version_2_or_3_and_a_later_migrate_finishes(self):
        lives = self.stage_lives()
        landed = {"copy": 0, "transaction": 0}
        outcomes = {2: 0, 3: 0, "finished_before_kill": 0, "hot_journal": 0, "copy_finished_at_2": 0}
        plan = [(stage, nth, rounds) for stage, rounds in (("copy", COPY_ROUNDS),
                                                            ("transaction", KILL_POINTS - COPY_ROUNDS))
                for nth in range(rounds)]
        for point, (stage, nth, rounds) in enumerate(plan):
            # One random point in each of the stage's rounds' equal slices of its early CPU time.
            delay = (nth + self.rng.random()) / rounds * STAGE_SHARE * lives[stage]
            with self.subTest(point=point, stage=stage, delay_ms=round(1000 * delay, 1)):
                db = self.fresh_copy(f"killed-{point}")
                killed = self.kill_migrate(db, stage, delay)
                journal = db + "-journal"
                journal_left = os.path.exists(journal)
                outcomes["hot_journal"] += journal_left and os.path.getsize(journal) > 0
                # The file is read through a copy, so that the later migrate is the first to open it.
                version = self.mailbox_version(copy_as_left(db, db + ".as-left"))
                copies = self.finished_copies(db)
                pending = self.pending(db)
                landed[stage] += killed and bool(journal_left if stage == "transaction" else pending)
                outcomes[version if killed else "finished_before_kill"] += 1
                outcomes["copy_finished_at_2"] += bool(copies) and version == 2
                # A kill inside the copy or the transaction leaves the file as it was.
                if pending or journal_left:
                    self.assertEqual(version, 2)
                # Nothing in the file changes before a verified copy of it is saved, and a copy
                # being written is not one.
                self.assertLessEqual(len(copies), 1)
                if version == 3 or journal_left:
                    self.assertEqual(len(copies), 1)
                if pending:
                    self.assertEqual(copies, set())
                self.migrate(db)
                self.assertEqual(self.mailbox_version(db), 3)
                after = self.finished_copies(db)
                self.assertLessEqual(copies, after)
                self.assertEqual(len(after - copies), 1 if version == 2 else 0)
                self.assertEqual(self.pending(db), pending)
        lives_ms = {stage: round(1000 * life) for stage, life in lives.items()}
        print(f"migrate: {KILL_POINTS} kills in stages taking {lives_ms} ms of CPU, {landed} landed in them"
              f" ({outcomes})", file=sys.stderr)
        # A stage's CPU time varies from run to run and the watcher reacts a poll or so late, so a
        # late kill may miss its stage; no more than MISSES do.
        self.assertGreaterEqual(sum(landed.values()), KILL_POINTS - MISSES, landed)
