"""The streams of the MCP server and of the tool's client role: against a peer that stops reading
they read nothing more while their unsent output is over its bound, stay small meanwhile, and lose
nothing once the peer reads; the programs they start hold none of the server's streams."""

import json
import os
import subprocess
import sys
import threading
import unittest

from catalog_fixture import CatalogCase
from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance, wait_until
from mcp_client import McpProcess
from stream_flood import Flood

# What a flood may add to the resident size a process had after its handshake: a plain build then
# holds about 7 MiB, so its peak stays under 64 MiB; a sanitized build starts far higher.
GROWTH_LIMIT = 56 * 1024 * 1024
# Each flooding request carries an id this long, which its answer repeats, so that a short flood
# is still twice the output that may wait unsent before reading stops.
ID_BYTES = 16 * 1024
FLOOD_REQUESTS = 512
OUTCOME_UNKNOWN = ("Remote mailbox call outcome is unknown. A write may be saved. Inspect sent/show with the saved "
                   "ID before repeating a write or any task. This call was not retried.")


def resident_bytes(pid, field):
    """VmRSS (now) or VmHWM (the peak so far) of a process."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for {pid}")


def with_small_quarantine(env):
    """`env` for a sanitized build that holds few freed blocks back, so that its resident size
    follows what the program keeps; a plain build ignores it."""
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
    return dict(env, ASAN_OPTIONS=options)


def message_line(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


def long_id(number):
    return f"{number:08}".ljust(ID_BYTES, "x")


def report(what, start, **peaks):
    figures = ", ".join(f"{value / 2**20:.1f} MiB {label.replace('_', ' ')}" for label, value in peaks.items())
    print(f"\n{what}: resident size {start / 2**20:.1f} MiB after the handshake, peak {figures}", file=sys.stderr)


class ServerFlood(CatalogCase):
    """A client sends tools/list requests and reads none of the answers."""

    def servers(self):
        yield ("catalog serve", [MIVAK_BIN, "catalog", "serve", "--config", self.config],
               {"SSH_ORIGINAL_COMMAND": "mcp"})
        yield "mcp", [MIVAK_BIN, "--db", self.db, "--as", "alice", "mcp"], {}

    def test_a_client_that_stops_reading_holds_the_server_back_and_loses_nothing(self):
        for name, words, extra in self.servers():
            with self.subTest(name):
                self.flood_then_read(name, words, with_small_quarantine(dict(self.env, **extra)))

    def flood_then_read(self, name, words, env):
        err_path = os.path.join(self.dir, "stderr")
        with open(err_path, "wb") as err:
            server = subprocess.Popen(words, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        self.addCleanup(server.stdout.close)
        server.stdin.write(message_line({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "tests", "version": "1"}}}))
        server.stdin.write(message_line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
        server.stdin.flush()
        self.assertIn("result", json.loads(server.stdout.readline()))
        start = resident_bytes(server.pid, "VmRSS")

        ids = [long_id(i) for i in range(FLOOD_REQUESTS)]
        flood = Flood(server.stdin.fileno(), b"".join(
            message_line({"jsonrpc": "2.0", "id": i, "method": "tools/list"}) for i in ids))
        held_back = flood.held_back(server.pid)
        unread_peak = resident_bytes(server.pid, "VmHWM")
        self.assertTrue(held_back, "the server read every request although no answer was taken")
        self.assertLess(unread_peak - start, GROWTH_LIMIT)

        # The client reads again: every request is answered once, and a later one too.
        answered = []
        reader = threading.Thread(target=lambda: answered.extend(
            json.loads(line)["id"] for line in server.stdout), daemon=True)
        reader.start()
        flood.thread.join(allowance(60))
        self.assertFalse(flood.thread.is_alive())
        self.assertIsNone(flood.failure)
        server.stdin.write(message_line({"jsonrpc": "2.0", "id": "last", "method": "ping"}))
        server.stdin.flush()
        wait_until(lambda: "last" in answered, allowance(60), "the last request was not answered")
        overall_peak = resident_bytes(server.pid, "VmHWM")
        server.stdin.close()
        self.assertEqual(server.wait(allowance(30)), 0)
        reader.join(allowance(30))
        self.assertEqual(sorted(i for i in answered if i != "last"), ids)
        self.assertEqual(answered.count("last"), 1)
        self.assertLess(overall_peak - start, GROWTH_LIMIT)
        with open(err_path, "rb") as err:
            self.assertEqual(err.read(), b"")
        report(name, start, while_unread=unread_peak, in_all=overall_peak)


# A far end that answers initialize and then, once the tool is called, sends ping requests and
# reads nothing more. When it has sent them all or the caller has stopped taking them, it says
# which in its log and then ends ("end") or waits to be stopped ("stay"), at the latest until the
# caller has gone.
FLOODING_SERVER = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r'''
import json, os, time
from stream_flood import Flood

log, ending, count, id_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
request = json.loads(sys.stdin.readline())
sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": {
    "protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
    "serverInfo": {"name": "mivakorum", "version": "1"}}}) + "\n")
sys.stdout.flush()
while json.loads(sys.stdin.readline()).get("method") != "tools/call":
    pass
flood = Flood(1, b"".join((json.dumps({"jsonrpc": "2.0", "id": f"{i:08}".ljust(id_bytes, "x"),
                                       "method": "ping"}) + "\n").encode() for i in range(count)))
with open(log + ".tmp", "w") as f:
    f.write("held back" if flood.held_back(os.getppid()) else "all sent")
os.rename(log + ".tmp", log)
parent = os.getppid()
while ending == "stay" and os.getppid() == parent:
    time.sleep(0.05)
os._exit(0)
'''


class ClientFlood(MailboxCase):
    def test_a_far_end_that_stops_reading_holds_the_call_back_until_it_ends(self):
        fake = os.path.join(self.dir, "flooding_server.py")
        with open(fake, "w") as f:
            f.write(FLOODING_SERVER)
        # The call ends when the far end goes away, or when the caller cancels it while held back.
        for ending in ["end", "stay"]:
            with self.subTest(ending):
                log = os.path.join(self.dir, ending + ".log")
                server = McpProcess([MIVAK_BIN, "mcp", "--connect", "--", sys.executable, fake, log, ending,
                                     str(FLOOD_REQUESTS), str(ID_BYTES)], with_small_quarantine(self.env))
                self.addCleanup(server.dispose)
                server.initialize()
                start = resident_bytes(server.process.pid, "VmRSS")
                call = server.start("tools/call", {"name": "mivak", "arguments": {"args": ["inbox"]}})
                wait_until(lambda: os.path.exists(log), allowance(60), "the flood neither ended nor stalled")
                with open(log) as f:
                    self.assertEqual(f.read(), "held back")
                if ending == "stay":
                    server.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                 "params": {"requestId": call}})
                result = server.answer(call, timeout=allowance(30))["result"]
                self.assertEqual(result, {"content": [{"type": "text", "text": OUTCOME_UNKNOWN}], "isError": True})
                peak = resident_bytes(server.process.pid, "VmHWM")
                self.assertLess(peak - start, GROWTH_LIMIT)
                self.assertEqual(server.close()[0], 0)
                report("mcp --connect, far end " + ending, start, in_all=peak)


# A far end that notes the files its descriptors refer to, as (device, inode) pairs, and ends.
LISTING_SERVER = r'''
import json, os, sys

held = []
for fd in os.listdir("/proc/self/fd"):
    try:
        status = os.fstat(int(fd))
    except OSError:
        continue  # the listing's own descriptor
    held.append([status.st_dev, status.st_ino])
with open(sys.argv[1], "w") as log:
    json.dump(held, log)
'''


class ChildStreams(MailboxCase):
    def test_a_far_end_holds_none_of_the_server_streams(self):
        fake = os.path.join(self.dir, "listing_server.py")
        log = os.path.join(self.dir, "held.json")
        with open(fake, "w") as f:
            f.write(LISTING_SERVER)
        server = McpProcess([MIVAK_BIN, "mcp", "--connect", "--", sys.executable, fake, log], self.env)
        self.addCleanup(server.dispose)
        server.initialize()
        self.assertTrue(server.call("inbox")["isError"])
        with open(log) as f:
            held = {tuple(pair) for pair in json.load(f)}
        for stream in (server.process.stdin, server.process.stdout):
            status = os.fstat(stream.fileno())
            self.assertNotIn((status.st_dev, status.st_ino), held)
        self.assertEqual(server.close()[0], 0)


if __name__ == "__main__":
    unittest.main()
