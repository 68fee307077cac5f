#!/usr/bin/env python3
"""A stand-in Codex app-server for tests: JSON-RPC-style objects over a WebSocket on a Unix
socket, or one JSON object per line on standard input and output.

Usage:
  fake_codex_app_server.py --socket PATH [--script FILE] [--log FILE]
  fake_codex_app_server.py --stdio [--script FILE] [--log FILE]
  (also as a fake `codex`: fake_codex_app_server.py app-server --stdio [...])

--script and --log default to the environment variables FAKE_CODEX_APP_SERVER_SCRIPT and
FAKE_CODEX_APP_SERVER_LOG. In socket mode the server prints "ready" on a line of its own once it
listens; SIGHUP makes it listen on a new socket file at the same path (a new inode), SIGTERM ends
it and removes the socket. The script is read again for every connection.

The script is a JSON object; every member is optional:
  "threads": {ID: THREAD}  what "thread/read" answers. THREAD: {"cwd": text, "status": text
           (the status type, default "idle"), "id": text (default ID), "canAcceptDirectInput":
           bool, "ephemeral": any value (a helper thread of Codex's own when true), "raw":
           object (the whole "thread" member, used as given)}. An unknown id is
           answered with an error of code -32600.
  "loaded": [PAGE, ...]  the pages of "thread/loaded/list": PAGE {"cursor": the cursor that
           asks for it (null for the first), "data": [...], "nextCursor": ...}; an unknown
           cursor is answered with an error.
  "queued_id": text   the id that "thread/queue/add" gives the queued item (default a fixed
           UUID); the echo repeats the request's clientUserMessageId.
  "deleted": value    the "deleted" member of "thread/queue/delete" (default true).
  "answers": {METHOD: [ACTION, ...]}  scripted answers to a method, used one per request in
           order, the last one repeating. ACTION members:
             "result": V / "error": V   the answer carries that member (both when both given)
             "id": V            the answer's id in place of the request's (e.g. "1" or 1.0)
             "raw": text        sent verbatim in place of the answer
             "before": [ITEM]   sent first; ITEM {"json": V}, {"text": s}, {"binary": s},
                                {"binary_hex": h}, {"ping": s}, {"pong": s}
                                (socket mode; "json" and "text" as lines in stdio mode)
             "delay": seconds   wait before answering
             "then": "close"    send a Close frame (socket) or exit (stdio) in place of the answer;
                     "drop"     end the connection without a Close frame; "none" never answer
             "oversized": n     send the head of a text frame of n bytes and some of its payload
           Without an action: "initialize" answers {"userAgent": "fake"}, the thread methods as
           above, any other method an error of code -32601. Notifications get no answer.
  "handshake": "ok" (default), "wrong_accept", "status:N" (a status other than 101), "silent"
           (read the request, never answer), "close" (close without answering), "oversized"
           (a head of 20 KiB with no end)
  "ignore_close": true  never answer the client's Close frame (socket mode)
  "stdio": {"ignore_eof": bool (keep running after the end of input), "ignore_sigterm": bool,
            "grandchild": bool (start a process in the same group that sleeps for a minute),
            "exit_at_start": bool}

The log gets one JSON line per event: {"event": "connection"}, {"event": "handshake",
"request_line", "headers"}, {"event": "frame", "fin", "opcode", "masked", "length"},
{"event": "request", "message": OBJECT} for every object received (requests and notifications),
{"event": "text", "text": s} for a text that is not JSON, {"event": "close", "payload_hex"},
{"event": "pong", "payload_hex"}, {"event": "end"} when a connection ends,
{"event": "start", "pid": N}, {"event": "grandchild", "pid": N} and {"event": "eof"} (stdio).
"""

import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEFAULT_QUEUED_ID = "7f0e7a52-9a4f-4c8e-a8c3-2f1f9b0d4e61"

log_lock = threading.Lock()
log_path = None
counters = {}
counters_lock = threading.Lock()


def log(entry):
    if not log_path:
        return
    with log_lock:
        with open(log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


def load_script(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as source:
        return json.load(source)


def next_action(script, method):
    actions = script.get("answers", {}).get(method)
    if not actions:
        return {}
    with counters_lock:
        index = counters.get(method, 0)
        counters[method] = index + 1
    return actions[min(index, len(actions) - 1)]


def error(code, message):
    return {"error": {"code": code, "message": message}}


def default_answer(script, method, params):
    """The answer members ({"result": ...} or {"error": ...}) of an unscripted request."""
    params = params if isinstance(params, dict) else {}
    if method == "initialize":
        return {"result": {"userAgent": "fake"}}
    if method == "thread/read":
        thread_id = params.get("threadId")
        spec = script.get("threads", {}).get(thread_id) if isinstance(thread_id, str) else None
        if spec is None:
            return error(-32600, "thread not found")
        if "raw" in spec:
            return {"result": {"thread": spec["raw"]}}
        thread = {"id": spec.get("id", thread_id), "cwd": spec.get("cwd", "/"),
                  "status": {"type": spec.get("status", "idle")}}
        for key in ("canAcceptDirectInput", "ephemeral"):
            if key in spec:
                thread[key] = spec[key]
        return {"result": {"thread": thread}}
    if method == "thread/loaded/list":
        for page in script.get("loaded", [{"cursor": None, "data": [], "nextCursor": None}]):
            if page.get("cursor") == params.get("cursor"):
                return {"result": {"data": page.get("data", []), "nextCursor": page.get("nextCursor")}}
        return error(-32600, "unknown cursor")
    if method == "thread/queue/add":
        return {"result": {"queuedSubmission": {
            "id": script.get("queued_id", DEFAULT_QUEUED_ID),
            "clientUserMessageId": params.get("clientUserMessageId")}}}
    if method == "thread/queue/delete":
        return {"result": {"deleted": script.get("deleted", True)}}
    return error(-32601, "method not found")


def answer_text(script, message, action):
    """The text answering `message` under `action`, or None."""
    if "raw" in action:
        return action["raw"]
    members = {}
    if "result" in action or "error" in action:
        for key in ("error", "result"):
            if key in action:
                members[key] = action[key]
    else:
        members = default_answer(script, message.get("method"), message.get("params"))
    answer = {"id": action.get("id", message.get("id"))}
    answer.update(members)
    return json.dumps(answer)


# ---------------------------------------------------------------- WebSocket over a Unix socket


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([length])
    elif length < 65536:
        head += bytes([126]) + struct.pack("!H", length)
    else:
        head += bytes([127]) + struct.pack("!Q", length)
    return head + payload


class Connection:
    def __init__(self, sock, script):
        self.sock = sock
        self.script = script
        self.buffer = b""

    def recv_exact(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        return lines[0], headers

    def handshake(self):
        request_line, headers = self.read_head()
        log({"event": "handshake", "request_line": request_line, "headers": headers})
        mode = self.script.get("handshake", "ok")
        if mode == "silent":
            time.sleep(3600)
        if mode == "close":
            return False
        if mode == "oversized":
            self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + b"a" * 20480)
            time.sleep(3600)
        key = next((v for n, v in headers if n.lower() == "sec-websocket-key"), "")
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if mode == "wrong_accept":
            accept = base64.b64encode(hashlib.sha1(b"not the key").digest()).decode()
        status = "101 Switching Protocols"
        if mode.startswith("status:"):
            status = mode.split(":", 1)[1] + " Nope"
        self.sock.sendall((f"HTTP/1.1 {status}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        return status.startswith("101")

    def read_message(self):
        """The next text or binary message, or None once the client closed."""
        parts = []
        while True:
            b0, b1 = self.recv_exact(2)
            fin, opcode, masked, length = b0 & 0x80, b0 & 0x0F, b1 & 0x80, b1 & 0x7F
            if length == 126:
                length = struct.unpack("!H", self.recv_exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self.recv_exact(8))[0]
            mask = self.recv_exact(4) if masked else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.recv_exact(length)))
            log({"event": "frame", "fin": bool(fin), "opcode": opcode, "masked": bool(masked),
                 "length": length})
            if opcode == 0x8:
                log({"event": "close", "payload_hex": payload.hex()})
                if self.script.get("ignore_close"):
                    continue
                try:
                    self.sock.sendall(frame(0x8, payload[:2]))
                except OSError:
                    pass
                return None
            if opcode == 0x9:
                self.sock.sendall(frame(0xA, payload))
                continue
            if opcode == 0xA:
                log({"event": "pong", "payload_hex": payload.hex()})
                continue
            parts.append(payload)
            if fin:
                return b"".join(parts)

    def send_item(self, item):
        if "json" in item:
            self.sock.sendall(frame(0x1, json.dumps(item["json"]).encode()))
        elif "text" in item:
            self.sock.sendall(frame(0x1, item["text"].encode()))
        elif "binary" in item:
            self.sock.sendall(frame(0x2, item["binary"].encode()))
        elif "binary_hex" in item:
            self.sock.sendall(frame(0x2, bytes.fromhex(item["binary_hex"])))
        elif "ping" in item:
            self.sock.sendall(frame(0x9, item["ping"].encode()))
        elif "pong" in item:
            self.sock.sendall(frame(0xA, item["pong"].encode()))

    def serve(self):
        if not self.handshake():
            return
        while True:
            data = self.read_message()
            if data is None:
                return
            try:
                message = json.loads(data.decode("utf-8"))
            except ValueError:
                log({"event": "text", "text": data.decode("utf-8", "replace")})
                continue
            log({"event": "request", "message": message})
            if not isinstance(message, dict) or "id" not in message:
                continue
            if not self.answer(message):
                return

    def answer(self, message):
        """Answers one request; False once the connection is to end."""
        action = next_action(self.script, message.get("method"))
        time.sleep(action.get("delay", 0))
        for item in action.get("before", []):
            self.send_item(item)
        then = action.get("then")
        if then == "close":
            self.sock.sendall(frame(0x8, struct.pack("!H", 1000)))
            return True
        if then == "drop":
            return False
        if then == "none":
            return True
        if "oversized" in action:
            size = action["oversized"]
            self.sock.sendall(bytes([0x81, 127]) + struct.pack("!Q", size) + b"x" * 65536)
            return True
        self.sock.sendall(frame(0x1, answer_text(self.script, message, action).encode()))
        return True


def serve_connection(sock, script_path):
    log({"event": "connection"})
    try:
        Connection(sock, load_script(script_path)).serve()
    except (EOFError, OSError):
        pass
    finally:
        log({"event": "end"})
        sock.close()


def listen(path):
    if os.path.lexists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    return server


def run_socket(path, script_path):
    state = {"server": listen(path), "rebind": False}

    def on_hup(_signum, _frame):
        state["rebind"] = True

    def on_term(_signum, _frame):
        if os.path.lexists(path):
            os.unlink(path)
        os._exit(0)

    signal.signal(signal.SIGHUP, on_hup)
    signal.signal(signal.SIGTERM, on_term)
    print("ready", flush=True)
    while True:
        state["server"].settimeout(0.05)
        try:
            sock, _ = state["server"].accept()
        except socket.timeout:
            sock = None
        except InterruptedError:
            sock = None
        if state["rebind"]:
            state["rebind"] = False
            state["server"].close()
            state["server"] = listen(path)
            print("ready", flush=True)
        if sock is not None:
            sock.settimeout(None)
            threading.Thread(target=serve_connection, args=(sock, script_path), daemon=True).start()


# ---------------------------------------------------------------- standard streams


def run_stdio(script_path):
    script = load_script(script_path)
    options = script.get("stdio", {})
    log({"event": "start", "pid": os.getpid()})
    if options.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if options.get("grandchild"):
        pid = os.fork()
        if pid == 0:
            os.close(0)
            os.close(1)
            time.sleep(60)
            os._exit(0)
        log({"event": "grandchild", "pid": pid})
    if options.get("exit_at_start"):
        return
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        try:
            message = json.loads(raw.decode("utf-8"))
        except ValueError:
            log({"event": "text", "text": raw.decode("utf-8", "replace")})
            continue
        log({"event": "request", "message": message})
        if not isinstance(message, dict) or "id" not in message:
            continue
        action = next_action(script, message.get("method"))
        time.sleep(action.get("delay", 0))
        for item in action.get("before", []):
            if "json" in item:
                out.write(json.dumps(item["json"]).encode() + b"\n")
            elif "text" in item:
                out.write(item["text"].encode() + b"\n")
        then = action.get("then")
        if then in ("close", "drop"):
            out.flush()
            os._exit(0)
        if then != "none":
            out.write(answer_text(script, message, action).encode() + b"\n")
        out.flush()
    log({"event": "eof"})
    if options.get("ignore_eof"):
        while True:
            time.sleep(1)


def main():
    global log_path
    parser = argparse.ArgumentParser(description="A stand-in Codex app-server for tests.")
    parser.add_argument("command", nargs="?", choices=["app-server"])
    parser.add_argument("--socket")
    parser.add_argument("--stdio", action="store_true")
    parser.add_argument("--script", default=os.environ.get("FAKE_CODEX_APP_SERVER_SCRIPT"))
    parser.add_argument("--log", default=os.environ.get("FAKE_CODEX_APP_SERVER_LOG"))
    args = parser.parse_args()
    log_path = args.log
    if args.stdio:
        run_stdio(args.script)
    elif args.socket:
        run_socket(args.socket, args.script)
    else:
        parser.error("give --socket PATH or --stdio")


if __name__ == "__main__":
    main()
