"""Set-up of the receiver suites: a "remote" mailbox whose watch is the connector, a Codex home
with the bound session in its state database, the fake `codex` first on PATH, the fake
app-server, and a receiver process whose event lines are collected as they come."""

import json
import os
import queue
import signal
import subprocess
import threading
import time

import codex_fakes
from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance, wait_until

SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7"


def processes_mentioning(text):
    """Pids of this user's processes whose command line contains `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if text.encode() in cmdline.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def has_exited(pid):
    """True once the process is gone or a zombie: by then it holds no file and no lock."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def kill_leftovers(text):
    """Kills this user's processes whose command line contains `text` and waits until they have
    exited: a child killed before its exec still holds its parent's lock files while it dies."""
    killed = []
    for pid in processes_mentioning(text):
        try:
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
        except OSError:
            pass
    wait_until(lambda: all(has_exited(pid) for pid in killed), allowance(10), "killed processes did not exit")


class AppServer(codex_fakes.AppServer):
    """The fake app-server, with what the receiver's tests read of it."""

    def queued_ids(self):
        """The clientUserMessageId of every thread/queue/add received, in order."""
        return [params.get("clientUserMessageId") for method, params in self.requests()
                if method == "thread/queue/add"]

    def replace_listener(self):
        """Listens on a new socket file at the same path, as a restarted app-server would."""
        def identity():
            status = os.stat(self.socket_path)
            return status.st_ino, status.st_ctime_ns

        before = identity()
        self.process.send_signal(signal.SIGHUP)
        wait_until(lambda: os.path.exists(self.socket_path) and identity() != before, 5,
                   "the fake app-server did not replace its socket")


class Receiver:
    """A running `mivak receive`; its standard output lines are read on a thread of their own."""

    def __init__(self, words, env):
        self.process = subprocess.Popen(words, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next_event(self, timeout=None):
        """The next event line as an object; None at the end of the output."""
        line = self.lines.get(timeout=timeout or allowance(10))
        if line is None:
            return None
        text = line.decode()
        assert text.endswith("\n"), text
        event = json.loads(text)
        self.seen.append(event)
        return event

    def wait_for(self, event_name, timeout=None):
        """Events up to and including the first with that name."""
        events = []
        deadline = time.monotonic() + (timeout or allowance(10))
        while True:
            event = self.next_event(max(0.01, deadline - time.monotonic()))
            if event is None:
                raise AssertionError(f"output ended before {event_name}: {events}")
            events.append(event)
            if event["event"] == event_name:
                return events

    def stop(self, sig=signal.SIGTERM, timeout=None):
        """Signals the receiver and waits: (status, stderr text)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=None):
        status = self.process.wait(timeout=timeout or allowance(15))
        self.reader.join(timeout=5)
        error = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        return status, error

    def rest(self):
        """Every event line left after the process ended."""
        events = []
        while True:
            event = self.next_event(5)
            if event is None:
                return events
            events.append(event)


class ReceiveCase(MailboxCase):
    """A remote mailbox with the pull peers alice and bob, a Codex home whose state database
    holds SESSION in `workspace`, and the fakes of Codex first on PATH."""

    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.dir, "workspace")
        os.mkdir(self.workspace)
        self.codex_home = os.path.join(self.dir, "codex-home")
        os.mkdir(self.codex_home)
        self.codex_db = os.path.join(self.codex_home, "state_5.sqlite")
        codex_fakes.write_threads(self.codex_db, [(SESSION, self.workspace, 0, "cli")])
        self.state_dir = os.path.join(self.dir, "state")
        self.queue_log = os.path.join(self.dir, "codex-queue.jsonl")
        self.env["PATH"] = os.path.abspath(codex_fakes.FAKES) + os.pathsep + self.env["PATH"]
        self.env["CODEX_HOME"] = self.codex_home
        self.env["FAKE_CODEX_ARGV_LOG"] = self.queue_log
        self.receivers = []
        self.addCleanup(self.stop_receivers)
        self.addCleanup(kill_leftovers, self.dir)
        self.built = self.built_once(self.build_mailbox)

    def build_mailbox(self):
        self.add_pull_peer("alice")
        self.add_pull_peer("bob")

    def watch_connector(self, peer="bob"):
        return [MIVAK_BIN, "--db", self.db, "--as", peer, "watch"]

    def mcp_wrapper(self, peer="bob"):
        """An executable that serves the remote mailbox's MCP tool, as an MCP command must."""
        path = os.path.join(self.dir, "remote-mcp")
        with open(path, "w", encoding="utf-8") as script:
            script.write(f"#!/bin/sh\nexec '{MIVAK_BIN}' --db '{self.db}' --as {peer} mcp\n")
        os.chmod(path, 0o700)
        return path

    def receive_words(self, connector=None, peer="bob", state=None, extra=()):
        return [MIVAK_BIN, "receive", "--peer", peer, "--session", SESSION, "--workspace", self.workspace,
                "--state", state or self.state_dir, *extra, "--", *(connector or self.watch_connector())]

    def start_receiver(self, connector=None, env=None, **kwargs):
        merged = dict(self.env)
        merged.update(env or {})
        receiver = Receiver(self.receive_words(connector, **kwargs), merged)
        self.receivers.append(receiver)
        return receiver

    def run_receive(self, *args, env=None):
        """Runs `mivak receive ...` to its end: (status, stdout, stderr)."""
        return self.run_mivak("receive", *args, db=False, env=env)

    def stop_receivers(self):
        for receiver in self.receivers:
            if receiver.process.poll() is None:
                receiver.process.kill()
                receiver.process.wait()

    def queued_messages(self):
        """The --message texts of every `codex queue` run, in order."""
        texts = []
        for argv in codex_fakes.read_lines(self.queue_log):
            if argv[:1] == ["queue"]:
                texts.append(argv[argv.index("--message") + 1])
        return texts

    def saved_state(self, state=None):
        with open(os.path.join(state or self.state_dir, "state.json"), encoding="utf-8") as saved:
            return json.load(saved)

    def status_document(self, state=None):
        code, out, err = self.run_receive("status", "--state", state or self.state_dir)
        self.assertEqual(code, 0, err)
        return json.loads(out)
