"""Stand-ins for a Claude Code installation: a `claude` command answering `agents --json`,
per-process session files under HOME, live "Claude Code" processes and a messaging socket
that records every byte it receives."""

import json
import os
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

FAKE_CLAUDE = textwrap.dedent("""\
    #!/usr/bin/env python3
    # A stand-in for the `claude` command: answers as its state file says and logs each run.
    import json, os, subprocess, sys, time
    base = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(base, "claude-runs.log"), "a") as log:
        log.write(json.dumps({"argv": sys.argv[1:], "pid": os.getpid(), "pgid": os.getpgid(0)}) + "\\n")
    with open(os.path.join(base, "claude-state.json")) as f:
        state = json.load(f)
    for command in state.get("run_before", []):
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if state.get("grandchild"):
        child = subprocess.Popen(["sleep", "600"])
        with open(os.path.join(base, "claude-grandchild.pid"), "w") as f:
            f.write(str(child.pid))
    time.sleep(state.get("sleep", 0))
    sys.stdout.write(state.get("stdout", "[]"))
    sys.stdout.flush()
    sys.exit(state.get("exit", 0))
""")


def install_fake_claude(bin_dir, stdout="[]", exit_code=0, sleep=0, grandchild=False, run_before=()):
    """Writes (or rewrites) the fake `claude` in bin_dir and what it answers next; the commands
    of run_before run each time before it answers."""
    path = os.path.join(bin_dir, "claude")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(FAKE_CLAUDE)
        os.chmod(path, 0o755)
    with open(os.path.join(bin_dir, "claude-state.json"), "w") as f:
        json.dump({"stdout": stdout, "exit": exit_code, "sleep": sleep, "grandchild": grandchild,
                   "run_before": list(run_before)}, f)


def fake_claude_runs(bin_dir):
    path = os.path.join(bin_dir, "claude-runs.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


def proc_start(pid):
    """Field 22 of /proc/PID/stat: the start time in clock ticks after boot, as text."""
    with open(f"/proc/{pid}/stat") as f:
        line = f.read()
    return line[line.rindex(")") + 2:].split()[19]


def write_session_file(home, pid, session_id, cwd, socket_path=None, **extra):
    directory = os.path.join(home, ".claude", "sessions")
    os.makedirs(directory, exist_ok=True)
    record = {"sessionId": session_id, "pid": pid, "procStart": proc_start(pid), "cwd": cwd}
    if socket_path is not None:
        record["messagingSocketPath"] = socket_path
    record.update(extra)
    with open(os.path.join(directory, f"{pid}.json"), "w") as f:
        json.dump(record, f)


def start_live_process():
    """A running process standing in for a Claude Code process; stopped by the caller."""
    return subprocess.Popen(["sleep", "600"])


class MessagingSocket:
    """An AF_UNIX listener that accepts connections and keeps every byte received."""

    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.received = []
        self.connections = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            conn.close()
            with self.lock:
                self.received.append(data)

    def wait_for(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.received) >= count:
                    return list(self.received)
            time.sleep(0.01)
        with self.lock:
            return list(self.received)

    def close(self):
        """Stops listening; the socket file stays, so a later connect is refused."""
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=5)


# Runs a command the way Claude Code runs one: it is the "Claude Code process" itself, writes its
# own session file, exports the session variables and starts the command through a shell.
CLAUDE_HOST = textwrap.dedent("""\
    import json, os, subprocess, sys
    home, session_id, cwd, env_session, env_pid = sys.argv[1:6]
    command = sys.argv[6:]
    with open("/proc/self/stat") as f:
        line = f.read()
    start = line[line.rindex(")") + 2:].split()[19]
    directory = os.path.join(home, ".claude", "sessions")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, f"{os.getpid()}.json"), "w") as f:
        json.dump({"sessionId": session_id, "pid": os.getpid(), "procStart": start, "cwd": cwd}, f)
    os.environ["CLAUDE_CODE_SESSION_ID"] = env_session or session_id
    os.environ["CLAUDE_PID"] = env_pid or str(os.getpid())
    done = subprocess.run(["sh", "-c", '"$@"', "sh"] + command)
    sys.exit(done.returncode)
""")


def run_in_claude_session(command, env, home, session_id, cwd, env_session="", env_pid="", timeout=60):
    """Runs command inside a stand-in Claude Code session; returns (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-c", CLAUDE_HOST, home, session_id, cwd, env_session, env_pid] +
                          list(command), env=env, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()
