"""Stand-ins for Codex in the black-box suites: its home with a state database, the fake `codex`
command of tests/fakes, a scripted app-server on a Unix socket and writer locks held with flock."""

import fcntl
import json
import os
import sqlite3
import subprocess
import sys

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
APP_SERVER = os.path.join(FAKES, "fake_codex_app_server.py")


def write_threads(db_path, rows):
    """Creates Codex's state database (if needed) and adds (id, cwd, archived, source) rows."""
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, cwd TEXT, archived INTEGER, "
                   "source TEXT, title TEXT)")
        db.executemany("INSERT OR REPLACE INTO threads (id, cwd, archived, source) VALUES (?, ?, ?, ?)", rows)
    db.close()


def read_lines(path):
    """The JSON lines of a log file, none when it does not exist."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as log:
        return [json.loads(line) for line in log if line.strip()]


class AppServer:
    """fake_codex_app_server.py listening on `socket_path`, answering as `script` says; its log
    holds every request it received."""

    def __init__(self, socket_path, script, directory):
        self.socket_path = socket_path
        self.script_path = os.path.join(directory, "app-server-script.json")
        self.log_path = os.path.join(directory, "app-server-log.jsonl")
        self.write_script(script)
        self.process = subprocess.Popen([sys.executable, APP_SERVER, "--socket", socket_path, "--script",
                                         self.script_path, "--log", self.log_path],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.process.stdout.readline().strip() != b"ready":
            self.close()
            raise RuntimeError("the fake app-server did not start")

    def write_script(self, script):
        with open(self.script_path, "w", encoding="utf-8") as out:
            json.dump(script, out)

    def requests(self):
        """The objects received, in order, as (method, params) pairs."""
        return [(entry["message"].get("method"), entry["message"].get("params"))
                for entry in read_lines(self.log_path) if entry.get("event") == "request"]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class HeldLock:
    """An exclusive flock on a writer-lock file, as a writing Codex CLI holds it."""

    def __init__(self, path):
        self.file = open(path, "a+b")
        fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def shown_by_the_kernel(self):
        """Whether /proc/locks names the file by the inode stat gives (not on every file system)."""
        inode = os.fstat(self.file.fileno()).st_ino
        with open("/proc/locks", encoding="utf-8") as table:
            return any(line.split()[5].endswith(f":{inode}") for line in table if len(line.split()) >= 6)

    def release(self):
        self.file.close()
