"""A small MCP client for the black-box suites: speaks JSON-RPC lines to a mivak mcp process."""

import json
import queue
import subprocess
import threading


class McpProcess:
    """Starts `words` with piped standard streams and reads its output lines on a thread."""

    def __init__(self, words, env, stdin=subprocess.PIPE):
        self.process = subprocess.Popen(words, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def send_raw(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def start(self, method, params=None):
        """Sends a request and returns its id without waiting."""
        request_id = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return request_id

    def answer(self, request_id, timeout=30):
        """The next answer with this id (other messages read meanwhile are kept in order)."""
        kept = []
        try:
            while True:
                message = self.lines.get(timeout=timeout)
                if message is None:
                    raise AssertionError("the server closed its output")
                if message.get("id") == request_id:
                    return message
                kept.append(message)
        finally:
            for message in kept:
                self.lines.put(message)

    def request(self, method, params=None, timeout=30):
        return self.answer(self.start(method, params), timeout)

    def initialize(self, version="2025-06-18"):
        answer = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                             "clientInfo": {"name": "tests", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def call(self, *args, timeout=60, **arguments):
        return self.request("tools/call", {"name": "mivak", "arguments": {"args": list(args), **arguments}},
                            timeout)["result"]

    def dispose(self):
        """Kills the process if it still runs and closes every pipe."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass

    def close(self, timeout=30):
        """Closes standard input; returns (status, standard error text)."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        status = self.process.wait(timeout)
        return status, self.process.stderr.read().decode()
