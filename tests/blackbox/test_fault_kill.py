"""Writers killed with SIGKILL at random moments: the mailbox stays whole and a retry neither
loses nor doubles anything.

Every kill falls at a random point of the command's life, measured from undisturbed runs of the
same command, so that kills land in start-up, in the write transaction and at exit. The runs are
shared out among a few mailboxes worked on at once. The random seed is printed; MIVAK_FAULT_SEED
replays a run.
"""

import os
import random
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing

from mailbox_fixture import MIVAK_BIN, MailboxCase, copy_as_left

SEED = int(os.environ.get("MIVAK_FAULT_SEED", "20261217"))
KILLED_RUNS = 200
TIMING_RUNS = 5
MAILBOXES = max(2, min(4, os.cpu_count() or 1))
# A sanitized build spends half of a short process's life on the leak check at exit; these
# runs are about kills, and the rest of the suite checks the same commands for leaks.
RUN_ENV = {"ASAN_OPTIONS": "detect_leaks=0"}
COLUMNS = ("seq, id, sender, recipient, in_reply_to, body, created_at, ack_at, submission, "
           "notification_started_at, notification_finished_at, notification_detail, wait_returned_at")
ID, SENDER, RECIPIENT, IN_REPLY_TO, BODY, ACK_AT, SUBMISSION, DETAIL = 1, 2, 3, 4, 5, 7, 8, 11


class LifeSpan:
    """Durations of undisturbed runs of one command; a kill delay is a random share of them."""

    REACH = 1.25  # beyond the typical end, so that some kills find the process gone

    def __init__(self):
        self.samples = []

    def add(self, seconds):
        self.samples.append(seconds)

    def delay(self, share):
        return share * self.REACH * statistics.median(self.samples[-15:])


class KilledRuns:
    """One mailbox with the pull peers alice and bob, and the kills and retries run on it."""

    def __init__(self, case, name, runs):
        self.case = case
        self.db = os.path.join(case.dir, name, "mail.sqlite3")
        self.rng = random.Random(f"{SEED}:{name}")
        self.runs = runs
        self.outcomes = {}
        case.json_of("peer", "add", "alice", "--harness", "shell", "--delivery", "pull", db=self.db)
        case.json_of("peer", "add", "bob", "--harness", "shell", "--delivery", "pull", db=self.db)
        self.rows = self.checked_rows()

    def new_id(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def new_body(self, index):
        words = ["check", "the", "build", "résumé", "naïve", "日本", "\ttab", "line\nbreak", "'quote'", "$HOME"]
        return f"{index}: " + " ".join(self.rng.choice(words) for _ in range(self.rng.randint(1, 40)))

    def checked_rows(self, db_path=None):
        """Every message row by ID, after checking the file's integrity."""
        with closing(sqlite3.connect(db_path or self.db, timeout=30)) as db:
            self.case.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            return {row[ID]: row for row in db.execute(f"SELECT {COLUMNS} FROM messages ORDER BY seq")}

    def run(self, words, life):
        began = time.monotonic()
        document = self.case.json_of(*words, db=self.db, env=RUN_ENV)
        life.add(time.monotonic() - began)
        return document

    def run_killed(self, words, life):
        """Starts the command and kills it with SIGKILL after a random share of its life."""
        delay = life.delay(self.rng.random())
        process = subprocess.Popen([MIVAK_BIN, "--db", self.db, *words], env={**self.case.env, **RUN_ENV},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        process.kill()  # sends nothing once the process has been reaped
        return process.wait(timeout=60) == -9

    def phase(self, command, word_lists, check):
        """Runs the first word lists undisturbed to time the command; kills each later one at a
        random point and retries it. `check(words, before, after_kill, document, after)` checks one
        round and returns whether the killed run had saved its write."""
        life = LifeSpan()
        outcomes = self.outcomes.setdefault(command, {"killed_before_saving": 0, "killed_after_saving": 0,
                                                      "finished_before_kill": 0, "journal_left_behind": 0})
        for words in word_lists[:TIMING_RUNS]:
            self.run(words, life)
        self.rows = self.checked_rows()
        for index, words in enumerate(word_lists[TIMING_RUNS:]):
            killed = self.run_killed(words, life)
            # A journal left behind shows that the kill fell inside a write transaction.
            outcomes["journal_left_behind"] += os.path.exists(self.db + "-journal")
            try:
                # The file is read through a copy, so that the retry is the first to open it.
                after_kill = self.checked_rows(copy_as_left(self.db, self.db + ".as-left"))
                document = self.run(words, life)
                after = self.checked_rows()
                saved = check(words, self.rows, after_kill, document, after)
            except AssertionError as failure:
                raise AssertionError(f"{self.db}, {command} run {index} {words}: {failure}") from failure
            outcomes["finished_before_kill" if not killed else
                     "killed_after_saving" if saved else "killed_before_saving"] += 1
            self.rows = after
        outcomes["within_ms"] = round(1000 * LifeSpan.REACH * statistics.median(life.samples))

    def assert_only_changed(self, before, after, message_id):
        """Every row but `message_id` is exactly as it was."""
        self.case.assertEqual({k: v for k, v in after.items() if k != message_id},
                              {k: v for k, v in before.items() if k != message_id})

    def sends(self):
        """Requests from alice to bob; returns their IDs."""
        ids = [self.new_id() for _ in range(TIMING_RUNS + self.runs)]
        bodies = {message_id: self.new_body(index) for index, message_id in enumerate(ids)}

        def check(words, before, after_kill, document, after):
            message_id = words[words.index("--id") + 1]
            saved = message_id in after_kill
            self.assert_only_changed(before, after_kill, message_id)
            self.case.assertEqual(document["created"], not saved)
            self.case.assertEqual((document["id"], document["sender"], document["recipient"], document["body"]),
                                  (message_id, "alice", "bob", bodies[message_id]))
            row = after[message_id]
            self.case.assertEqual(row[SENDER:BODY + 1], ("alice", "bob", None, bodies[message_id]))
            self.case.assertEqual((row[SUBMISSION], row[DETAIL]), ("not_submitted", "pull_only"))
            if saved:
                self.case.assertEqual(after, after_kill)
            self.assert_only_changed(before, after, message_id)
            return saved

        self.phase("send", [["--as", "alice", "send", "bob", "--id", i, "--message", bodies[i]] for i in ids], check)
        return ids

    def replies(self, requests):
        """bob's answers to the requests; returns their IDs in the requests' order."""
        bodies = {request: self.new_body(index) for index, request in enumerate(requests)}

        def answer_to(rows, request):
            answers = [row for row in rows.values() if row[IN_REPLY_TO] == request]
            self.case.assertLessEqual(len(answers), 1)
            return answers[0] if answers else None

        def check(words, before, after_kill, document, after):
            request = words[3]
            answer = answer_to(after, request)
            saved = answer_to(after_kill, request) is not None
            self.case.assertEqual(answer[SENDER:BODY + 1], ("bob", "alice", request, bodies[request]))
            if saved:
                self.case.assertEqual(answer, answer_to(after_kill, request))
                self.case.assertEqual(after, after_kill)
            self.assert_only_changed(before, after_kill, answer[ID])
            self.assert_only_changed(before, after, answer[ID])
            self.case.assertEqual(document["created"], not saved)
            self.case.assertEqual((document["id"], document["in_reply_to"], document["body"]),
                                  (answer[ID], request, bodies[request]))
            return saved

        self.phase("reply", [["--as", "bob", "reply", r, "--message", bodies[r]] for r in requests], check)
        return [answer_to(self.rows, request)[ID] for request in requests]

    def acks(self, answers):
        """alice acknowledges the answers."""

        def check(words, before, after_kill, document, after):
            message_id = words[3]
            saved = after_kill[message_id][ACK_AT] is not None
            self.assert_only_changed(before, after_kill, message_id)
            self.assert_only_changed(before, after, message_id)
            ack_at = after[message_id][ACK_AT]
            self.case.assertIsNotNone(ack_at)
            if saved:
                self.case.assertEqual(after, after_kill)
            # Only the acknowledgement time moved.
            without_ack = lambda row: row[:ACK_AT] + row[ACK_AT + 1:]
            self.case.assertEqual(without_ack(after[message_id]), without_ack(before[message_id]))
            self.case.assertEqual((document["id"], document["ack_at"]), (message_id, ack_at))
            self.case.assertEqual(document["notification_cleanup"]["status"], "skipped")
            return saved

        self.phase("ack", [["--as", "alice", "ack", answer] for answer in answers], check)

    def send_reply_and_ack(self):
        requests = self.sends()
        self.acks(self.replies(requests))
        with closing(sqlite3.connect(self.db)) as db:
            count = len(requests)
            self.case.assertEqual(
                db.execute("SELECT count(*), count(DISTINCT id), count(in_reply_to), count(DISTINCT in_reply_to),"
                           " count(ack_at) FROM messages").fetchone(),
                (2 * count, 2 * count, count, count, count))
        return self.outcomes


class KilledWritesTest(MailboxCase):
    def test_killed_send_reply_and_ack_neither_lose_nor_double(self):
        print(f"\n{self.id()}: seed {SEED} (set MIVAK_FAULT_SEED to replay), {MAILBOXES} mailboxes",
              file=sys.stderr)
        shares = [KILLED_RUNS // MAILBOXES + (n < KILLED_RUNS % MAILBOXES) for n in range(MAILBOXES)]
        with ThreadPoolExecutor(max_workers=MAILBOXES) as pool:
            mailboxes = list(pool.map(lambda n: KilledRuns(self, f"mailbox-{n}", shares[n]), range(MAILBOXES)))
            reports = list(pool.map(KilledRuns.send_reply_and_ack, mailboxes))
        for command in ("send", "reply", "ack"):
            totals = {key: sum(report[command][key] for report in reports) for key in reports[0][command]
                      if key != "within_ms"}
            spans = [report[command]["within_ms"] for report in reports]
            print(f"{command}: {KILLED_RUNS} runs killed within {min(spans)}-{max(spans)} ms: {totals}",
                  file=sys.stderr)
            # Both sides of the write were hit, or the delays did not cover the command's life.
            self.assertGreater(totals["killed_before_saving"], 0, (command, totals))
            self.assertGreater(totals["killed_after_saving"] + totals["finished_before_kill"], 0, (command, totals))
