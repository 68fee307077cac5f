"""Round trip of tool calls over one mcp session next to direct runs of the same command."""

import statistics
import subprocess
import time
import unittest

from mailbox_fixture import MIVAK_BIN, MailboxCase
from mcp_client import McpProcess

CALLS = 200


class RoundTrip(MailboxCase):
    def test_inbox_through_the_tool_and_directly(self):
        self.add_pull_peer("alice")
        server = McpProcess([MIVAK_BIN, "--db", self.db, "--as", "alice", "mcp"], self.env)
        self.addCleanup(server.dispose)
        server.initialize()
        direct, tool = [], []
        # Interleaved, so that the load of the machine weighs on both alike.
        for _ in range(CALLS):
            started = time.perf_counter()
            done = subprocess.run([MIVAK_BIN, "--db", self.db, "--as", "alice", "inbox"], env=self.env,
                                  capture_output=True)
            direct.append(time.perf_counter() - started)
            self.assertEqual(done.returncode, 0)
            started = time.perf_counter()
            result = server.call("inbox")
            tool.append(time.perf_counter() - started)
            self.assertFalse(result["isError"])
        self.assertEqual(server.close()[0], 0)
        direct_ms, tool_ms = statistics.median(direct) * 1000, statistics.median(tool) * 1000
        print(f"\nmedian of {CALLS}: direct inbox {direct_ms:.2f} ms, tools/call inbox {tool_ms:.2f} ms, "
              f"ratio {tool_ms / direct_ms:.2f}")
        # A guard against gross regressions only; the figures themselves are what the output reports.
        self.assertLess(tool_ms, 3 * direct_ms)


if __name__ == "__main__":
    unittest.main()
