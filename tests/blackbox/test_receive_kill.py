"""A receiver killed with SIGKILL at a random point while messages flow, then restarted on the
same state directory, never submits a message twice."""

import json
import queue
import os
import random
import shutil
import signal
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from mailbox_fixture import MIVAK_BIN, TIME_SCALE, allowance
from receive_fixture import SESSION, AppServer, ReceiveCase, Receiver, kill_leftovers

MESSAGES = 5
# The sanitized build runs fewer trials: each of its processes starts several times slower.
TRIALS = 100 if TIME_SCALE <= 1 else 30
WORKERS = 4


class KilledReceiver(ReceiveCase):

    def build_mailbox(self):
        super().build_mailbox()
        return [self.send("alice", "bob", f"Message {n}.")["id"] for n in range(MESSAGES)]

    def setUp(self):
        super().setUp()
        self.ids = self.built
        with open(self.db, "rb") as mailbox:
            self.mailbox_bytes = mailbox.read()
        with open(self.codex_db, "rb") as store:
            self.store_bytes = store.read()

    def make_trial(self, number):
        """A fresh mailbox, Codex home, state directory and fake app-server."""
        trial = os.path.join(self.dir, f"trial-{number}")
        os.makedirs(os.path.join(trial, "codex-home"), mode=0o700)
        db = os.path.join(trial, "mail.sqlite3")
        for path, data in ((db, self.mailbox_bytes),
                           (os.path.join(trial, "codex-home", "state_5.sqlite"), self.store_bytes)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
                out.write(data)
        socket_path = os.path.join(trial, "codex.sock")
        server = AppServer(socket_path, {"threads": {SESSION: {"cwd": self.workspace}}}, trial)
        env = dict(self.env)
        env["CODEX_HOME"] = os.path.join(trial, "codex-home")
        words = [MIVAK_BIN, "receive", "--peer", "bob", "--session", SESSION, "--workspace", self.workspace,
                 "--state", os.path.join(trial, "state"), "--codex-socket", socket_path, "--",
                 MIVAK_BIN, "--db", db, "--as", "bob", "watch"]
        return trial, db, server, env, words

    def receipts(self, trial):
        try:
            with open(os.path.join(trial, "state", "state.json"), encoding="utf-8") as saved:
                return json.load(saved)
        except FileNotFoundError:
            return None

    def run_trial(self, number):
        trial, db, server, env, words = self.make_trial(number)
        second = None
        try:
            first = subprocess.Popen(words, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0.02, allowance(0.3)))
            first.kill()
            first.wait()
            kill_leftovers(db)  # the watch connector of the killed receiver

            second = Receiver(words, env)
            deadline = time.monotonic() + allowance(15)
            ready = False
            refused = None
            while True:
                self.assertLess(time.monotonic(), deadline, f"trial {number}: the restarted receiver did not finish")
                if second.process.poll() is not None:
                    status, refused = second.finish()
                    self.assertEqual(status, 2, refused)
                    break
                try:
                    event = second.next_event(0.01)
                    ready = ready or (event is not None and event["event"] == "ready")
                except queue.Empty:
                    pass
                saved = self.receipts(trial)
                if ready and saved and len(saved["receipts"]) == MESSAGES:
                    self.assertEqual(second.stop(), (0, ""))
                    break
            return self.judge(number, trial, server.queued_ids(), refused)
        finally:
            if second and second.process.poll() is None:
                second.process.kill()
                second.finish()
            server.close()
            kill_leftovers(db)
            shutil.rmtree(trial, ignore_errors=True)

    def judge(self, number, trial, queued, refused):
        """Checks one trial's submissions against its saved state; returns how it ended."""
        counts = {message_id: queued.count(message_id) for message_id in self.ids}
        self.assertEqual(len(queued), sum(counts.values()), f"trial {number}: unknown ids {queued}")
        self.assertTrue(all(count <= 1 for count in counts.values()), f"trial {number}: submitted twice {queued}")
        saved = self.receipts(trial)
        if refused is None:
            self.assertEqual(set(saved["receipts"]), set(self.ids))
            self.assertEqual(list(counts.values()), [1] * MESSAGES, f"trial {number}: {queued}")
            return "completed"
        if saved is None:
            # Killed before the first state was saved: a leftover temporary file blocks the directory.
            self.assertIn("Use a new state directory", refused)
            self.assertEqual(queued, [], f"trial {number}")
            return "unsaved"
        pending = saved["pending"]
        self.assertIsNotNone(pending, f"trial {number}: refused without pending: {refused}")
        self.assertEqual(refused, f"mivak receive: Notification outcome unknown for {pending}. Inspect the saved "
                                  "session and queue before recovery; this receiver will not submit it again.\n")
        for message_id, count in counts.items():
            expected = 1 if message_id in saved["receipts"] else 0
            if message_id == pending:
                self.assertLessEqual(count, 1)
            else:
                self.assertEqual(count, expected, f"trial {number}: {message_id} {queued} {saved}")
        return "pending"

    def test_no_message_is_submitted_twice(self):
        with ThreadPoolExecutor(WORKERS) as pool:
            endings = list(pool.map(self.run_trial, range(TRIALS)))
        self.assertEqual(len(endings), TRIALS)
        # Kills land in different phases; a run that never finished a restart tests nothing.
        self.assertIn("completed", endings)


if __name__ == "__main__":
    unittest.main()
