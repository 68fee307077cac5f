#!/usr/bin/env python3
"""Measures mivak side by side with its baselines and prints one Markdown table.

Started by bench/run, which builds the release binary and the baseline program first. Every figure
comes from whole-process runs taken in alternation within this one run, so that the load of a shared
machine weighs on both sides of a ratio alike.
"""

import argparse
import dataclasses
import datetime
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import typing
import uuid
from concurrent.futures import ThreadPoolExecutor

MIN_RUNS = 30
PEERS = 100
SIZES = (1_000, 10_000, 100_000)
SENDERS, PER_SENDER = 16, 50
MEMORY_RUNS = 10
CATALOG_PEERS = 100
STEPS = ("send", "listings", "growth", "concurrency", "mcp", "codex", "receive", "catalog-mcp",
         "catalog-export", "catalog-ssh", "catalog-lan", "start-up", "memory")
SSH_DEVICES = 8  # devices of the `discover --via ssh` row, one of them stalled
DISCOVER_RUNS = 3  # each run waits out the stalled device's fetch ceiling of 5 seconds
DISCOVERY_BUDGET = 15
APP_SERVERS = 20  # live Codex app-server sockets that `peer discover` is measured on
DISCOVERED_COUNTS = (1, 10, APP_SERVERS)
READER, WRITER = "p000", "p001"  # the peer whose inbox and sent listing are measured, and its partner
ANCHORED = 100  # messages each way between READER and WRITER, so that pages are full at every size
SEND_BODY = ("Please check the retry path in the write turn: a busy first attempt must wait for the turn "
             "lock and save the message exactly once. Reply with what you find.")

INSERT_COLUMNS = "(id, sender, recipient, in_reply_to, body, created_at, submission, notification_detail)"
INSERT_SQL = f"INSERT INTO messages {INSERT_COLUMNS} VALUES (?, ?, ?, ?, ?, ?, 'not_submitted', 'pull_only')"
PEER_QUERY = "SELECT p.*, r.retired_at FROM peers p LEFT JOIN retired_peers r ON r.name = p.name WHERE p.name={}"
INBOX_CLAUSE = ("m.recipient={} AND\n"
                "            ((m.in_reply_to IS NULL AND NOT EXISTS (SELECT 1 FROM messages r WHERE r.in_reply_to=m.id)) OR\n"
                "             (m.in_reply_to IS NOT NULL AND m.ack_at IS NULL))")


class BenchError(Exception):
    pass


class Sample(typing.NamedTuple):
    """One timed run: wall-clock seconds, and the CPU seconds of the process (None where not known)."""
    wall: float
    cpu: float | None


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


# ---------------------------------------------------------------------------------------------------
# Whole-process runs

class Runner:
    """Spawns commands with standard output discarded and times each one to its reaping."""

    def __init__(self, workdir, peak_rss):
        self.peak_rss = peak_rss
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(workdir, "home"), "LANG": "C.UTF-8"}
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.stderr_path = os.path.join(workdir, "stderr")

    def run(self, words, accepted=(0,)):
        """Times one run; a run that ends with another exit status stops the benchmark."""
        with open(f"{self.stderr_path}-{threading.get_ident()}", "w+b") as stderr:
            actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                       (os.POSIX_SPAWN_DUP2, stderr.fileno(), 2)]
            started = time.perf_counter()
            pid = os.posix_spawn(words[0], words, self.env, file_actions=actions)
            _, status, usage = os.wait4(pid, 0)
            elapsed = time.perf_counter() - started
            code = os.waitstatus_to_exitcode(status)
            if code not in accepted:
                stderr.seek(0)
                raise BenchError(f"exit status {code} of {words[:6]}...: {stderr.read().decode(errors='replace')}")
        return Sample(elapsed, usage.ru_utime + usage.ru_stime)

    def peak_kib(self, words):
        """The peak resident set size of one run, measured by the small launcher."""
        return int(self.output([self.peak_rss] + words))

    def output(self, words):
        done = subprocess.run(words, env=self.env, capture_output=True, check=False)
        if done.returncode != 0:
            raise BenchError(f"exit status {done.returncode} of {words}: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode()


def side_by_side(runner, commands, runs, accepted=None):
    """Runs each named command `runs` times, the order rotating round by round.

    `commands` maps a name to a function of the round number that gives the words to run;
    `accepted` maps a name to the exit statuses its runs may end with (0 otherwise). Returns per
    name the list of samples. One untimed warm-up run of each comes first."""
    names = list(commands)
    accepted = accepted or {}

    def run(name, round_number):
        return runner.run(commands[name](round_number), accepted.get(name, (0,)))

    for name in names:
        run(name, -1)
    times = {name: [] for name in names}
    for round_number in range(runs):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(run(name, round_number))
    return times


def median_ms(samples, field="wall"):
    return statistics.median(getattr(sample, field) for sample in samples) * 1000


# ---------------------------------------------------------------------------------------------------
# Fixtures: made by mivak itself, then filled with rows as `send`, `reply` and `ack` store them

def add_pull_peer(runner, mivak, db, name):
    runner.output([mivak, "--db", db, "peer", "add", name, "--harness", "shell", "--delivery", "pull"])


def stored_shape(connection, message_id):
    """What distinguishes how a row was stored: every column's type and the fixed bookkeeping values."""
    row = connection.execute(
        "SELECT typeof(seq), typeof(id), typeof(sender), typeof(recipient), typeof(in_reply_to), typeof(body),"
        " typeof(created_at), typeof(ack_at), submission, typeof(notification_started_at),"
        " typeof(notification_finished_at), notification_detail, typeof(wait_returned_at)"
        " FROM messages WHERE id=?", (message_id,)).fetchone()
    if row is None:
        raise BenchError(f"message {message_id} is not in the mailbox")
    return row


def check_same_shape(connection, reference_id, other_ids, what):
    expected = stored_shape(connection, reference_id)
    for other in other_ids:
        if stored_shape(connection, other) != expected:
            raise BenchError(f"{what} stores rows unlike mivak send: {stored_shape(connection, other)} != {expected}")


@dataclasses.dataclass
class GeneratedMessage:
    id: str
    sender: str
    recipient: str
    in_reply_to: str | None
    body: str
    created_at: float
    ack_at: float | None = None

    def insert_values(self):
        return (self.id, self.sender, self.recipient, self.in_reply_to, self.body, self.created_at)


def generated_messages(count, rng, started_at):
    """`count` messages among PEERS pull peers: the anchored requests between READER and WRITER first,
    then requests, answers to open requests, and acknowledgements, at random."""
    peers = [f"p{n:03d}" for n in range(PEERS)]
    words = ("the write turn retries once after a busy attempt and the listing counts open items while "
             "answers arrive; check the mailbox path, the peer names and the saved IDs").split()
    messages = []
    open_requests = []

    def add(sender, recipient, in_reply_to, body):
        message = GeneratedMessage(str(uuid.UUID(int=rng.getrandbits(128), version=4)), sender, recipient,
                                   in_reply_to, body, started_at + len(messages) * 0.5 + rng.random() * 0.4)
        messages.append(message)
        return message

    for n in range(ANCHORED):
        add(WRITER, READER, None, f"anchored request {n} to {READER}")
        add(READER, WRITER, None, f"anchored request {n} from {READER}")
    while len(messages) < count:
        body = " ".join(rng.choice(words) for _ in range(rng.randint(5, 60)))
        if open_requests and rng.random() < 0.3:
            request = open_requests.pop(rng.randrange(len(open_requests)))
            answer = add(request.recipient, request.sender, request.id, body)
            if rng.random() < 0.5:
                answer.ack_at = answer.created_at + 30  # the asker acknowledged the answer
        else:
            request = add(*rng.sample(peers, 2), None, body)
            open_requests.append(request)
            if rng.random() < 0.3:
                request.ack_at = request.created_at + 10  # the recipient acknowledged the request
    return messages


def build_listing_fixture(runner, mivak, path, count, seed):
    """A mailbox of `count` messages among PEERS pull peers; returns the ID of a request to READER."""
    for name in (READER, WRITER):
        add_pull_peer(runner, mivak, path, name)
    reference_id = str(uuid.uuid4())
    runner.output([mivak, "--db", path, "--as", WRITER, "send", READER, "--message", "reference",
                   "--id", reference_id])
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        connection.execute("PRAGMA foreign_keys=ON")
        connection.execute("BEGIN IMMEDIATE")
        connection.executemany("INSERT INTO peers (name, harness, delivery) VALUES (?, 'shell', 'pull')",
                               [(f"p{n:03d}",) for n in range(2, PEERS)])
        messages = generated_messages(count - 1, random.Random(seed), time.time() - count)
        connection.executemany(INSERT_SQL, [message.insert_values() for message in messages])
        connection.executemany("UPDATE messages SET ack_at=? WHERE id=?",
                               [(message.ack_at, message.id) for message in messages if message.ack_at])
        connection.execute("COMMIT")
        plain = next(message.id for message in messages if message.in_reply_to is None and message.ack_at is None)
        check_same_shape(connection, reference_id, [plain], "the fixture")
        if connection.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise BenchError(f"fixture {path} fails its integrity check")
    finally:
        connection.close()
    return messages[0].id


def inbox_sql(connection, limit):
    """The statements `inbox --limit N` runs on the mailbox, with its page's IDs written in."""
    reader = sql_text(READER)
    clause = INBOX_CLAUSE.format(reader)
    page = [row[0] for row in connection.execute(
        f"SELECT id, seq FROM messages m WHERE {INBOX_CLAUSE.format('?')} AND m.seq > 0 ORDER BY m.seq ASC LIMIT ?",
        (READER, limit))]
    last_seq = connection.execute("SELECT seq FROM messages WHERE id=?", (page[-1],)).fetchone()[0]
    statements = [PEER_QUERY.format(reader), "BEGIN DEFERRED",
                  f"SELECT COUNT(*) FROM messages m WHERE {clause}",
                  f"SELECT * FROM messages m WHERE {clause} AND m.seq > 0 ORDER BY m.seq ASC LIMIT {limit}",
                  f"SELECT COUNT(*) FROM messages m WHERE {clause} AND m.seq > {last_seq}"]
    statements += [f"SELECT * FROM messages WHERE in_reply_to={sql_text(message_id)}" for message_id in page]
    statements.append("ROLLBACK")
    return ";\n".join(statements) + ";"


def show_sql(message_id):
    """The statements `show ID` runs: the actor's peer, the message and its answer."""
    return ";\n".join([PEER_QUERY.format(sql_text(READER)),
                       f"SELECT * FROM messages WHERE id={sql_text(message_id)}",
                       f"SELECT * FROM messages WHERE in_reply_to={sql_text(message_id)}"]) + ";"


# ---------------------------------------------------------------------------------------------------
# The rows of the table

class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, against, mivak, baseline, figure, target, result):
        self.rows.append((what, against, mivak, baseline, figure, target, result))

    def markdown(self):
        lines = ["| what | measured against | mivak | baseline | figure | target | result |",
                 "|---|---|---|---|---|---|---|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def ms(value):
    return f"{value:.2f} ms"


def ratio_row(table, what, against, times, name, baseline, limit):
    mine, theirs = median_ms(times[name]), median_ms(times[baseline])
    ratio = mine / theirs
    figure = f"{ratio:.2f}x"
    if all(sample.cpu is not None for sample in times[name] + times[baseline]):
        figure += f" (CPU time {median_ms(times[name], 'cpu') / median_ms(times[baseline], 'cpu'):.2f}x)"
    table.add(what, against, ms(mine), ms(theirs), figure, f"at most {limit}x", "met" if ratio <= limit else "missed")


def measure_send(runner, mivak, insert_row, sqlite3_cli, workdir, runs, table):
    db = os.path.join(workdir, "send.sqlite3")
    for name in ("alice", "bob"):
        add_pull_peer(runner, mivak, db, name)
    ids = {name: [] for name in ("mivak", "c", "cli")}

    def fresh(name):
        message_id = str(uuid.uuid4())
        ids[name].append(message_id)
        return message_id

    insert = ("BEGIN IMMEDIATE; " + INSERT_SQL.replace("?", "{}", 6) + "; COMMIT;")
    commands = {
        "mivak": lambda _: [mivak, "--db", db, "--as", "alice", "send", "bob", "--message", SEND_BODY,
                            "--id", fresh("mivak")],
        "c": lambda _: [insert_row, db, fresh("c"), "alice", "bob", SEND_BODY],
        "cli": lambda _: [sqlite3_cli, "-batch", "-init", "/dev/null", db, insert.format(
            sql_text(fresh("cli")), sql_text("alice"), sql_text("bob"), "NULL", sql_text(SEND_BODY),
            "(julianday('now') - 2440587.5) * 86400.0")],
    }
    times = side_by_side(runner, commands, runs)
    connection = sqlite3.connect(db)
    try:
        for name, saved in ids.items():
            found = connection.execute(
                f"SELECT COUNT(*) FROM messages WHERE id IN ({','.join('?' * len(saved))})", saved).fetchone()[0]
            if found != len(saved):
                raise BenchError(f"{name}: {len(saved)} inserts, {found} rows")
        check_same_shape(connection, ids["mivak"][0], [ids["c"][0], ids["cli"][0]], "a baseline")
    finally:
        connection.close()
    ratio_row(table, "`send` to a pull peer", "minimal C program: open, `BEGIN IMMEDIATE`, insert, commit",
              times, "mivak", "c", 1.5)
    ratio_row(table, "the same `send`", "`sqlite3` CLI running the same insert transaction",
              times, "mivak", "cli", 1.0)


def measure_listings(runner, mivak, sqlite3_cli, fixtures, runs, table):
    db = fixtures[SIZES[-1]]
    connection = sqlite3.connect(db)
    try:
        inbox_script = inbox_sql(connection, 50)
    finally:
        connection.close()
    shown = fixtures["shown"]
    sqlite_words = [sqlite3_cli, "-batch", "-init", "/dev/null", db]
    commands = {
        "inbox": lambda _: [mivak, "--db", db, "--as", READER, "inbox", "--limit", "50"],
        "inbox_sql": lambda _: sqlite_words + [inbox_script],
        "show": lambda _: [mivak, "--db", db, "--as", READER, "show", shown],
        "show_sql": lambda _: sqlite_words + [show_sql(shown)],
    }
    times = side_by_side(runner, commands, runs)
    count = f"{SIZES[-1]:,}"
    ratio_row(table, f"`inbox --limit 50`, {count} messages among {PEERS} peers",
              "`sqlite3` running the same `SELECT`s (peer, counts, page, answers)", times, "inbox", "inbox_sql", 1.0)
    ratio_row(table, f"`show`, {count} messages among {PEERS} peers",
              "`sqlite3` running the same `SELECT`s (peer, message, answer)", times, "show", "show_sql", 1.0)


def growth_phrase(medians):
    first, middle, last = medians
    per_thousand = (last - first) / ((SIZES[-1] - SIZES[0]) / 1000)
    return (f"x{middle / first:.2f} for 10x rows, x{last / middle:.2f} for the next 10x; "
            f"{per_thousand * 1000:.0f} us per 1,000 rows")


def measure_growth(runner, mivak, fixtures, runs, table):
    commands = {}
    for size in SIZES:
        db = fixtures[size]
        commands[("inbox", size)] = lambda _, db=db: [mivak, "--db", db, "--as", READER, "inbox", "--limit", "50"]
        commands[("sent", size)] = lambda _, db=db: [mivak, "--db", db, "--as", READER, "sent"]
    times = side_by_side(runner, commands, runs)
    for command, what in (("inbox", "`inbox --limit 50`"), ("sent", "`sent`")):
        medians = [median_ms(times[(command, size)]) for size in SIZES]
        table.add(f"{what} at 1,000 / 10,000 / 100,000 messages", "itself",
                  " / ".join(ms(value) for value in medians), "", growth_phrase(medians),
                  "report the growth", "reported")


@dataclasses.dataclass
class Trial:
    seconds: float
    errors: list
    lost: int
    doubled: int


def concurrency_trial(runner, mivak, template, workdir, trial, concurrent):
    """Sends SENDERS x PER_SENDER messages on a fresh copy of `template`, from one thread per sender at
    once or one after another, then checks the mailbox with SQL."""
    db = os.path.join(workdir, f"senders-{trial}-{'concurrent' if concurrent else 'sequential'}.sqlite3")
    shutil.copyfile(template, db)
    work = [[(f"s{sender:02d}", f"trial {trial} sender {sender} message {n}") for n in range(PER_SENDER)]
            for sender in range(SENDERS)]
    errors = []

    def send_all(messages):
        for sender, body in messages:
            try:
                runner.run([mivak, "--db", db, "--as", sender, "send", "sink", "--message", body])
            except BenchError as error:
                errors.append(str(error))

    started = time.perf_counter()
    if concurrent:
        threads = [threading.Thread(target=send_all, args=(messages,)) for messages in work]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    else:
        send_all([message for messages in work for message in messages])
    elapsed = time.perf_counter() - started
    connection = sqlite3.connect(db)
    try:
        if connection.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise BenchError(f"{db} fails its integrity check")
        saved = dict(connection.execute("SELECT body, COUNT(*) FROM messages GROUP BY body"))
    finally:
        connection.close()
    os.remove(db)
    expected = {body for messages in work for _, body in messages}
    lost = len(expected - saved.keys())
    doubled = sum(count - 1 for count in saved.values()) + sum(
        count for body, count in saved.items() if body not in expected)
    return Trial(elapsed, errors, lost, doubled)


def measure_concurrency(runner, mivak, workdir, trials, table):
    template = os.path.join(workdir, "senders.sqlite3")
    for name in ["sink"] + [f"s{n:02d}" for n in range(SENDERS)]:
        add_pull_peer(runner, mivak, template, name)
    results = {True: [], False: []}
    for trial in range(trials):
        for concurrent in ((False, True) if trial % 2 == 0 else (True, False)):
            results[concurrent].append(concurrency_trial(runner, mivak, template, workdir, trial, concurrent))
    every = results[True] + results[False]
    errors = sum(len(result.errors) for result in every)
    lost = sum(result.lost for result in every)
    doubled = sum(result.doubled for result in every)
    for message in (message for result in every for message in result.errors[:3]):
        print(f"send failed: {message}", file=sys.stderr)
    sequential = statistics.median(result.seconds for result in results[False])
    concurrent = statistics.median(result.seconds for result in results[True])
    total = SENDERS * PER_SENDER
    ratio = sequential / concurrent
    met = ratio >= 0.8 and errors == 0 and lost == 0 and doubled == 0
    table.add(f"{SENDERS} concurrent senders, {PER_SENDER} messages each ({trials} trials)",
              f"one sender sending the same {total} in sequence",
              f"{total / concurrent:.0f} msg/s", f"{total / sequential:.0f} msg/s",
              f"{ratio:.2f}x throughput; {errors} errors, {lost} lost, {doubled} doubled",
              "at least 0.8x; 0 errors, lost, doubled", "met" if met else "missed")


class McpSession:
    """One `mivak mcp` process spoken to line by line."""

    def __init__(self, words, env):
        self.process = subprocess.Popen(words, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.next_id = 0

    def request(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) + "\n"
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline()
            if not answer:
                raise BenchError("mivak mcp closed its output")
            message = json.loads(answer)
            if message.get("id") == self.next_id:
                return message

    def notify(self, method):
        self.process.stdin.write((json.dumps({"jsonrpc": "2.0", "method": method}) + "\n").encode())
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(30)
        if status != 0:
            raise BenchError(f"mivak mcp ended with status {status}")


def started_session(words, env):
    """An MCP session through its handshake."""
    session = McpSession(words, env)
    session.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                   "clientInfo": {"name": "bench", "version": "1"}})
    session.notify("notifications/initialized")
    return session


def timed_tool_calls(session, call, samples):
    """A function that times one tools/call on the session into `samples`."""
    def tool_call():
        started = time.perf_counter()
        answer = session.request("tools/call", call)
        samples.append(Sample(time.perf_counter() - started, None))
        if answer.get("result", {}).get("isError") is not False:
            raise BenchError(f"tools/call {call['arguments']['args']} failed: {answer}")
    return tool_call


def alternate(runs, first, second):
    """Runs each step once unmeasured, then `runs` rounds of both in alternating order."""
    for step in (first, second):
        step()
    for round_number in range(runs):
        for step in ((first, second) if round_number % 2 == 0 else (second, first)):
            step()


def measure_mcp(runner, mivak, fixtures, runs, table):
    db = fixtures[SIZES[0]]
    session = started_session([mivak, "--db", db, "--as", READER, "mcp"], runner.env)
    try:
        call = {"name": "mivak", "arguments": {"args": ["inbox"]}}
        direct_words = [mivak, "--db", db, "--as", READER, "inbox"]
        direct, tool = [], []
        alternate(runs, timed_tool_calls(session, call, tool), lambda: direct.append(runner.run(direct_words)))
        del tool[0], direct[0]  # the warm-up of both sides
    finally:
        session.close()
    ratio_row(table, "`tools/call inbox` over one `mcp` session (1,000 messages)",
              "a direct `mivak inbox` run", {"tool": tool, "direct": direct}, "tool", "direct", 1.3)


class AppServers:
    """Fake Codex app-servers (tests/fakes), each on its own socket with one loaded idle thread."""

    def __init__(self, workdir, count, workspace):
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "fakes",
                              "fake_codex_app_server.py")
        self.threads, self.sockets, self.processes = [], [], []
        try:
            for number in range(count):
                thread = str(uuid.UUID(int=number + 1, version=4))
                script_path = os.path.join(workdir, f"app-server-{number}.json")
                with open(script_path, "w", encoding="utf-8") as out:
                    json.dump({"threads": {thread: {"cwd": workspace, "status": "idle"}},
                               "loaded": [{"cursor": None, "data": [thread], "nextCursor": None}]}, out)
                socket_path = os.path.join(workdir, f"app-server-{number}.sock")
                process = subprocess.Popen([sys.executable, script, "--socket", socket_path, "--script", script_path],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                self.processes.append(process)
                if process.stdout.readline().strip() != b"ready":
                    raise BenchError("a fake Codex app-server did not start")
                self.threads.append(thread)
                self.sockets.append(socket_path)
        except BaseException:
            self.close()
            raise

    def close(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.wait(10)
            process.stdout.close()


def measure_codex(runner, mivak, workdir, runs, table):
    workspace = os.path.join(workdir, "codex-workspace")
    os.makedirs(workspace, exist_ok=True)
    servers = AppServers(workdir, APP_SERVERS, workspace)
    try:
        db = os.path.join(workdir, "codex.sqlite3")
        add_pull_peer(runner, mivak, db, "alice")
        for name, thread, socket_path in (("bob", servers.threads[0], servers.sockets[0]),
                                          ("carol", str(uuid.uuid4()), os.path.join(workdir, "absent.sock"))):
            runner.output([mivak, "--db", db, "peer", "add", name, "--harness", "codex", "--session", thread,
                           "--workspace", workspace, "--socket", socket_path])
        send = lambda recipient: lambda _: [mivak, "--db", db, "--as", "alice", "send", recipient, "--message",
                                            SEND_BODY, "--id", str(uuid.uuid4())]
        times = side_by_side(runner, {"live": send("bob"), "absent": send("carol")}, runs, accepted={"absent": (2,)})
        connection = sqlite3.connect(db)
        try:
            outcomes = connection.execute("SELECT recipient, submission, COUNT(*) FROM messages GROUP BY 1, 2").fetchall()
        finally:
            connection.close()
        if sorted(outcomes) != [("bob", "submitted", runs + 1), ("carol", "not_submitted", runs + 1)]:
            raise BenchError(f"unexpected Codex outcomes: {outcomes}")
        ratio_row(table, "`send` to a Codex peer through its app-server (answering at once)",
                  "the same `send` when the peer's socket does not exist (same claim and outcome updates, no exchange)",
                  times, "live", "absent", 1.2)

        def discover(count):
            sockets = [word for path in servers.sockets[:count] for word in ("--codex-socket", path)]
            return lambda _: [mivak, "peer", "discover", "--harness", "codex", *sockets]

        times = side_by_side(runner, {count: discover(count) for count in DISCOVERED_COUNTS}, runs)
        medians = [median_ms(times[count]) for count in DISCOVERED_COUNTS]
        per_socket = (medians[-1] - medians[0]) / (DISCOVERED_COUNTS[-1] - DISCOVERED_COUNTS[0])
        table.add(f"`peer discover --harness codex` on {' / '.join(map(str, DISCOVERED_COUNTS))} live sockets",
                  "itself", " / ".join(ms(value) for value in medians), "",
                  f"{per_socket:.2f} ms per further socket (one connection, one list and one read each)",
                  "report the growth", "reported")
    finally:
        servers.close()


def measure_catalog_mcp(runner, mivak, workdir, fixtures, runs, table):
    db = fixtures[SIZES[0]]
    config = os.path.join(workdir, "served-catalog", "catalog.json")
    runner.output([mivak, "--db", db, "--as", READER, "catalog", "publish", "--config", config, WRITER,
                   "--name", "Writer", "--role", "Sends the measured messages."])
    endpoint = started_session([mivak, "catalog", "serve", "--config", config],
                               dict(runner.env, SSH_ORIGINAL_COMMAND="mcp"))
    local = started_session([mivak, "--db", db, "--as", READER, "mcp"], runner.env)
    try:
        call = {"name": "mivak", "arguments": {"args": ["inbox"]}}
        served, plain = [], []
        alternate(runs, timed_tool_calls(endpoint, call, served), timed_tool_calls(local, call, plain))
        del served[0], plain[0]
    finally:
        endpoint.close()
        local.close()
    ratio_row(table, "`tools/call inbox` through `catalog serve` (1,000 messages, 1 published peer)",
              "the same call through `mivak mcp`", {"served": served, "plain": plain}, "served", "plain", 1.2)


def measure_catalog_export(runner, mivak, workdir, runs, table):
    """`catalog export` of a full catalogue against `peer list` of the same mailbox."""
    db = os.path.join(workdir, "catalog.sqlite3")
    config = os.path.join(workdir, "catalog", "catalog.json")
    add_pull_peer(runner, mivak, db, "hub")
    for number in range(CATALOG_PEERS):
        add_pull_peer(runner, mivak, db, f"peer-{number:03d}")
    # A catalogue holds at most 64 profiles.
    published = 64
    for number in range(published):
        runner.output([mivak, "--db", db, "--as", "hub", "catalog", "publish", "--config", config,
                       f"peer-{number:03d}", "--name", f"Profile {number}",
                       "--role", "Answers questions about one part of the work."])
    exported = json.loads(runner.output([mivak, "catalog", "export", "--config", config]))
    if [p["binding_state"] for p in exported["profiles"]] != ["current"] * published:
        raise BenchError("the exported directory does not hold every published profile as current")
    commands = {
        "export": lambda _: [mivak, "catalog", "export", "--config", config],
        "list": lambda _: [mivak, "--db", db, "peer", "list"],
    }
    times = side_by_side(runner, commands, runs)
    ratio_row(table, f"`catalog export`, {published} published profiles (the most a catalogue holds)",
              f"`peer list` of the same mailbox ({CATALOG_PEERS + 1} peers)", times, "export", "list", 1.5)


CONNECT_ROW = "`tools/call inbox` through `catalog connect` over SSH (one published peer)"
DISCOVER_ROW = f"`catalog discover --via ssh`, {SSH_DEVICES} devices, one stalled"


def measure_catalog_ssh(mivak, workdir, runs, table):
    """`catalog connect` and `discover --via ssh` against devices behind real OpenSSH servers (the
    device fixture of the black-box suites: a test user, one sshd per device on 127.0.0.N)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "blackbox"))
    from catalog_devices import DeviceLab, openssh_missing
    reason = openssh_missing()
    if reason:
        for what in (CONNECT_ROW, DISCOVER_ROW):
            table.add(what, "", "", "", "", "", f"not measured: {reason}")
        return
    lab = DeviceLab(program=mivak)
    try:
        for number in range(SSH_DEVICES):
            lab.add_device(behaviour="stall" if number == SSH_DEVICES // 2 else "serve")
        lab.write_trust()
        measure_connect_call(lab, workdir, runs, table)
        measure_pinned_discover(lab, table)
    finally:
        lab.close()


def measure_connect_call(lab, workdir, runs, table):
    target = lab.devices[0]
    # The fetch runs as the client user too; setpriv's own exec is its only extra step.
    fetcher = Runner(workdir, None)
    fetcher.env = lab.user.environment()
    fetch_words = lab.user.words(lab.ssh_words(target, "catalog"))
    session = started_session(lab.client_words(*lab.connect_words(target.profiles["alice"])), lab.user.environment())
    try:
        call = {"name": "mivak", "arguments": {"args": ["inbox"]}}
        tool, fetch = [], []
        alternate(runs, timed_tool_calls(session, call, tool), lambda: fetch.append(fetcher.run(fetch_words)))
        del tool[0], fetch[0]
    finally:
        session.close()
    ratio_row(table, CONNECT_ROW, "a directory fetch through the same sshd (`ssh ... catalog`, a whole process)",
              {"connect": tool, "fetch": fetch}, "connect", "fetch", 1.5)


def measure_pinned_discover(lab, table):
    samples = []
    for _ in range(DISCOVER_RUNS):
        started = time.perf_counter()
        done = subprocess.run(lab.client_words(*lab.discover_words()), env=lab.user.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True)
        samples.append(time.perf_counter() - started)
        states = [device["directory_state"] for device in json.loads(done.stdout or b"{}").get("devices", [])]
        if done.returncode != 0 or states.count("reachable") != SSH_DEVICES - 1:
            raise BenchError(f"discover --via ssh: status {done.returncode}, states {states}: {done.stderr!r}")
    worst = max(samples)
    table.add(DISCOVER_ROW, f"the discovery budget of {DISCOVERY_BUDGET} s", ms(statistics.median(samples) * 1000),
              "", f"median of {DISCOVER_RUNS} runs; slowest {worst:.2f} s", f"within {DISCOVERY_BUDGET} s",
              "met" if worst <= DISCOVERY_BUDGET else "missed")


# ---------------------------------------------------------------------------------------------------
# Discovery on one link: two network namespaces joined by a veth pair and a device behind a real
# sshd, made with the black-box suites' own fixtures (tests/blackbox/lan_fixture.py and
# catalog_devices.py)

BLACKBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "blackbox")
LAN_SAMPLES = 10
LAN_WINDOW = 2  # seconds each `discover --via lan` browses
LAN_ALLOWANCE_MS = 500  # what the mDNS part may add beyond the browse window and the pinned fetch


def measure_catalog_lan(mivak, table):
    """From starting `catalog advertise` to a `discover --via lan` on the other side of the link
    listing the device as reachable, against `discover --via ssh` of the same device."""
    what = f"`catalog advertise` started to `discover --via lan` ({LAN_WINDOW} s window) listing the device"
    against = "`discover --via ssh` of the same device (pinned address)"
    target = f"at most the window + {LAN_ALLOWANCE_MS} ms beyond ssh"
    sys.path.insert(0, BLACKBOX)
    import catalog_devices
    import lan_fixture
    reason = catalog_devices.openssh_missing() or lan_fixture.LanLink.unavailable_reason()
    if reason:
        table.add(what, against, "", "", "", target, f"not measured: {reason}")
        return
    link = lan_fixture.LanLink()
    lab = None
    try:
        link.make()
        lab = catalog_devices.DeviceLab(link.publisher_prefix(), program=mivak)
        device = lab.add_device(address=lan_fixture.PUBLISHER_ADDRESS)
        lab.write_trust()
        user = lab.user

        def discover(*via):
            words = link.browser_prefix() + user.words([lab.program, "catalog", "discover", *via,
                                                        "--trust", lab.trust_file])
            done = subprocess.run(words, env=user.environment(), capture_output=True, timeout=60)
            if done.returncode != 0:
                raise BenchError(f"discover {via} failed: {done.stdout!r} {done.stderr!r}")
            return any(entry["directory_state"] == "reachable" for entry in json.loads(done.stdout)["devices"])

        lan_times, ssh_times = [], []

        def lan_round():
            advertise = link.publisher_prefix() + user.words(
                [lab.program, "catalog", "advertise", "--config", device.config, "--interface",
                 link.publisher_interface])
            started = time.perf_counter()
            advertiser = subprocess.Popen(advertise, env=user.environment(), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                while not discover("--via", "lan", "--interface", link.browser_interface,
                                   "--seconds", str(LAN_WINDOW)):
                    if time.perf_counter() - started > 60:
                        raise BenchError("discover --via lan did not find the advertised device in 60 s")
                lan_times.append(Sample(time.perf_counter() - started, None))
            finally:
                advertiser.send_signal(signal.SIGTERM)
                output, _ = advertiser.communicate(timeout=30)
                if advertiser.returncode != 0:
                    raise BenchError(f"catalog advertise ended with status {advertiser.returncode}: {output!r}")

        def ssh_round():
            started = time.perf_counter()
            if not discover("--via", "ssh"):
                raise BenchError("discover --via ssh did not reach the device")
            ssh_times.append(Sample(time.perf_counter() - started, None))

        alternate(LAN_SAMPLES, lan_round, ssh_round)
        del lan_times[0], ssh_times[0]
    finally:
        if lab:
            lab.close()
        link.remove()
    lan, ssh = median_ms(lan_times), median_ms(ssh_times)
    beyond = lan - ssh - LAN_WINDOW * 1000
    table.add(what, against, ms(lan), ms(ssh), f"{beyond:+.0f} ms beyond the window and the pinned fetch", target,
              "met" if beyond <= LAN_ALLOWANCE_MS else "missed")


# ---------------------------------------------------------------------------------------------------
# The receiver: a remote watch forwarded into a Codex session (the stand-in app-server of the tests)

RECEIVE_BURST = 500
FAKE_APP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes",
                               "fake_codex_app_server.py")


class QueueLog:
    """Follows the stand-in app-server's log: the time each message ID's queue request was seen."""

    def __init__(self, path):
        self.path, self.offset, self.partial, self.arrived = path, 0, b"", {}

    def poll(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            data = log.read()
        self.offset += len(data)
        now = time.perf_counter()
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            entry = json.loads(line)
            message = entry.get("message", {})
            if entry.get("event") == "request" and message.get("method") == "thread/queue/add":
                self.arrived.setdefault(message["params"]["clientUserMessageId"], now)

    def wait_for(self, message_ids, limit=60):
        deadline = time.perf_counter() + limit
        while not all(message_id in self.arrived for message_id in message_ids):
            if time.perf_counter() > deadline:
                raise BenchError("the receiver did not queue the messages in time")
            time.sleep(0.001)
            self.poll()
        return max(self.arrived[message_id] for message_id in message_ids)


class LineFollower:
    """A process whose standard output lines are read, with their arrival times, on a thread."""

    def __init__(self, words, env):
        self.process = subprocess.Popen(words, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.lines = []
        self.condition = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.condition:
                self.lines.append((time.perf_counter(), json.loads(line)))
                self.condition.notify_all()

    def wait_for(self, test, limit=60):
        with self.condition:
            if not self.condition.wait_for(lambda: any(test(event) for _, event in self.lines), limit):
                raise BenchError(f"no expected line from {self.process.args[:4]}")
            return next(when for when, event in self.lines if test(event))

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


def percentile_ms(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] * 1000


def latency_text(samples):
    return f"median {statistics.median(samples) * 1000:.0f} ms, p95 {percentile_ms(samples, 0.95):.0f} ms"


def measure_receive(runner, mivak, workdir, runs, table):
    directory = os.path.join(workdir, "receive")
    os.makedirs(os.path.join(directory, "codex-home"))
    workspace = os.path.join(directory, "workspace")
    os.mkdir(workspace)
    db = os.path.join(directory, "remote.sqlite3")
    for name in ("alice", "bob", "carol", "dave"):
        add_pull_peer(runner, mivak, db, name)
    sessions = {"bob": str(uuid.uuid4()), "dave": str(uuid.uuid4())}
    with sqlite3.connect(os.path.join(directory, "codex-home", "state_5.sqlite")) as store:
        store.execute("CREATE TABLE threads (id TEXT PRIMARY KEY, cwd TEXT, archived INTEGER, source TEXT)")
        store.executemany("INSERT INTO threads VALUES (?, ?, 0, 'cli')",
                          [(session, workspace) for session in sessions.values()])
    store.close()
    socket_path = os.path.join(directory, "codex.sock")
    script = os.path.join(directory, "script.json")
    with open(script, "w", encoding="utf-8") as out:
        json.dump({"threads": {session: {"cwd": workspace} for session in sessions.values()}}, out)
    log = QueueLog(os.path.join(directory, "queue.jsonl"))
    server = subprocess.Popen([sys.executable, FAKE_APP_SERVER, "--socket", socket_path, "--script", script,
                               "--log", log.path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    mcp_command = os.path.join(directory, "remote-mcp")
    with open(mcp_command, "w", encoding="utf-8") as out:
        out.write(f"#!/bin/sh\nexec '{mivak}' --db '{db}' --as dave mcp\n")
    os.chmod(mcp_command, 0o700)
    env = dict(runner.env, CODEX_HOME=os.path.join(directory, "codex-home"))
    followers = []
    try:
        if server.stdout.readline().strip() != b"ready":
            raise BenchError("the stand-in app-server did not start")

        def receiver(peer, *extra):
            words = [mivak, "receive", "--peer", peer, "--session", sessions[peer], "--workspace", workspace,
                     "--state", os.path.join(directory, f"state-{peer}"), "--codex-socket", socket_path, *extra,
                     "--", mivak, "--db", db, "--as", peer, "watch"]
            follower = LineFollower(words, env)
            followers.append(follower)
            follower.wait_for(lambda event: event["event"] == "ready")

        receiver("bob")
        receiver("dave", "--mcp-command", mcp_command)
        watch = LineFollower([mivak, "--db", db, "--as", "carol", "watch"], env)
        followers.append(watch)
        watch.wait_for(lambda event: event["event"] == "ready")

        def send(peer):
            started = time.perf_counter()
            sent = json.loads(runner.output([mivak, "--db", db, "--as", "alice", "send", peer, "--message", "Ping."]))
            return started, sent["id"]

        latencies = {"bob": [], "dave": [], "carol": []}
        for round_number in range(runs):
            order = ["bob", "dave", "carol"]
            for peer in order[round_number % 3:] + order[:round_number % 3]:
                started, message_id = send(peer)
                if peer == "carol":
                    arrived = watch.wait_for(lambda event: event.get("id") == message_id)
                else:
                    arrived = log.wait_for([message_id])
                latencies[peer].append(arrived - started)
        for peer, what in (("bob", "`send` to the queue request through `receive` (watch connector)"),
                           ("dave", "the same with `--mcp-command` (one `show` per message)")):
            ratio = statistics.median(latencies[peer]) / statistics.median(latencies["carol"])
            table.add(what, "`mivak watch` alone printing the message", latency_text(latencies[peer]),
                      latency_text(latencies["carol"]), f"{ratio:.2f}x", "at most 1.5x",
                      "met" if ratio <= 1.5 else "missed")

        started = time.perf_counter()
        with ThreadPoolExecutor(8) as pool:
            burst = list(pool.map(lambda _: send("bob")[1], range(RECEIVE_BURST)))
        sent_at = time.perf_counter() - started
        finished = log.wait_for(burst, limit=300)
        rate = RECEIVE_BURST / (finished - started)
        table.add(f"{RECEIVE_BURST} messages sent in a burst, queued through `receive`",
                  f"sending them ({sent_at:.1f} s)", f"{rate:.0f} messages/s",
                  f"{RECEIVE_BURST / sent_at:.0f} sends/s", f"{rate / (RECEIVE_BURST / sent_at):.2f}x", "report", "-")
    finally:
        for follower in followers:
            follower.stop()
        server.terminate()
        server.wait(30)


def measure_start(runner, mivak, runs, table):
    commands = {"version": lambda _: [mivak, "--version"], "true": lambda _: ["/bin/true"]}
    times = side_by_side(runner, commands, runs)
    ratio_row(table, "`mivak --version`", "`/bin/true`", times, "version", "true", 2.0)


def measure_memory(runner, mivak, workdir, fixtures, table):
    """The largest peak RSS of MEMORY_RUNS runs each of `send` and of `inbox` on the largest mailbox."""
    db = os.path.join(workdir, "memory.sqlite3")
    for name in ("alice", "bob"):
        add_pull_peer(runner, mivak, db, name)
    send = max(runner.peak_kib([mivak, "--db", db, "--as", "alice", "send", "bob", "--message", SEND_BODY,
                                "--id", str(uuid.uuid4())]) for _ in range(MEMORY_RUNS))
    inbox = max(runner.peak_kib([mivak, "--db", fixtures[SIZES[-1]], "--as", READER, "inbox", "--limit", "50"])
                for _ in range(MEMORY_RUNS))
    worst = max(send, inbox)
    table.add(f"peak memory of `send` and `inbox` (largest of {MEMORY_RUNS} runs each)", "",
              f"send {send / 1024:.1f} MiB, inbox (100,000) {inbox / 1024:.1f} MiB", "",
              f"{worst / 1024:.1f} MiB", "under 10 MiB", "met" if worst < 10 * 1024 else "missed")


# ---------------------------------------------------------------------------------------------------
# Report

def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def measured_commit(repo):
    def git(*args):
        return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True).stdout.strip()
    commit = git("rev-parse", "--short=12", "HEAD") or "unknown"
    if git("status", "--porcelain", "--", "src", "CMakeLists.txt"):
        commit += " with uncommitted changes in src/"
    return commit


def record(doc, label, text):
    """Puts `text` into `doc` between the markers of `label`, replacing an earlier record of it."""
    begin, end = f"<!-- bench:{label} -->", f"<!-- /bench:{label} -->"
    block = f"{begin}\n## {label.capitalize()}\n\n{text}\n{end}"
    content = open(doc).read() if os.path.exists(doc) else "# Performance\n"
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    if pattern.search(content):
        content = pattern.sub(lambda _: block, content)
    else:
        content = content.rstrip("\n") + "\n\n" + block + "\n"
    with open(doc, "w") as out:
        out.write(content)


def main():
    parser = argparse.ArgumentParser(description="Measure mivak against its baselines (run through bench/run).")
    parser.add_argument("--mivak", required=True)
    parser.add_argument("--baselines", required=True, help="the directory of insert_row and peak_rss")
    parser.add_argument("--runs", type=int, default=40, help=f"runs of each command, at least {MIN_RUNS}")
    parser.add_argument("--commit", help="the commit the measured binary was built from (default: this checkout's)")
    parser.add_argument("--trials", type=int, default=3, help="trials of the 800-message concurrency row")
    parser.add_argument("--record", metavar="LABEL",
                        help="also write the table into docs/performance.md under LABEL (e.g. before, after)")
    parser.add_argument("--only", type=lambda text: text.split(","), metavar="STEP,...",
                        help="measure only these steps: " + ", ".join(STEPS))
    options = parser.parse_args()
    if options.only and set(options.only) - set(STEPS):
        parser.error("--only takes steps among " + ", ".join(STEPS))
    if options.runs < MIN_RUNS:
        parser.error(f"--runs must be at least {MIN_RUNS}")
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    mivak = os.path.abspath(options.mivak)
    sqlite3_cli = shutil.which("sqlite3")
    if not sqlite3_cli:
        raise BenchError("the sqlite3 command-line program is missing")

    load_before = load_average()
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    workdir = tempfile.mkdtemp(prefix="mivak-bench-")
    try:
        runner = Runner(workdir, os.path.join(os.path.abspath(options.baselines), "peak_rss"))
        print(f"building fixtures in {workdir}", file=sys.stderr)
        fixtures = {}
        for size in SIZES:
            fixtures[size] = os.path.join(workdir, f"mail-{size}.sqlite3")
            shown = build_listing_fixture(runner, mivak, fixtures[size], size, seed=size)
            if size == SIZES[-1]:
                fixtures["shown"] = shown
        table = Table()
        steps = [
            ("send", lambda: measure_send(runner, mivak, os.path.join(os.path.abspath(options.baselines), "insert_row"),
                                          sqlite3_cli, workdir, options.runs, table)),
            ("listings", lambda: measure_listings(runner, mivak, sqlite3_cli, fixtures, options.runs, table)),
            ("growth", lambda: measure_growth(runner, mivak, fixtures, options.runs, table)),
            ("concurrency", lambda: measure_concurrency(runner, mivak, workdir, options.trials, table)),
            ("mcp", lambda: measure_mcp(runner, mivak, fixtures, options.runs, table)),
            ("codex", lambda: measure_codex(runner, mivak, workdir, options.runs, table)),
            ("receive", lambda: measure_receive(runner, mivak, workdir, options.runs, table)),
            ("catalog-mcp", lambda: measure_catalog_mcp(runner, mivak, workdir, fixtures, options.runs, table)),
            ("catalog-export", lambda: measure_catalog_export(runner, mivak, workdir, options.runs, table)),
            ("catalog-ssh", lambda: measure_catalog_ssh(mivak, workdir, options.runs, table)),
            ("catalog-lan", lambda: measure_catalog_lan(mivak, table)),
            ("start-up", lambda: measure_start(runner, mivak, options.runs, table)),
            ("memory", lambda: measure_memory(runner, mivak, workdir, fixtures, table)),
        ]
        for name, step in steps:
            if options.only and name not in options.only:
                continue
            print(f"measuring {name}", file=sys.stderr)
            started = time.perf_counter()
            step()
            print(f"  {time.perf_counter() - started:.0f} s", file=sys.stderr)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    header = [f"commit {options.commit or measured_commit(repo)}, {when}; {len(os.sched_getaffinity(0))} cores (nproc); "
              f"load average {load_before} before, {load_average()} after",
              f"medians of {options.runs} runs per command, taken in alternation; "
              f"sqlite3 {sqlite3.sqlite_version}; mivak {runner.output([mivak, '--version']).strip()}"]
    text = "\n".join(line + "  " for line in header).rstrip() + "\n\n" + table.markdown()
    print(text)
    if options.record:
        record(os.path.join(repo, "docs", "performance.md"), options.record, text)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
