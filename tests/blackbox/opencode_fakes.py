"""Stand-ins for OpenCode in the black-box suites: a loopback HTTP/1.1 server that logs every
request and answers by method and path as the test chose, a TLS certificate made with openssl,
and OpenCode's saved-sessions database."""

import http.server
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import threading
import time


class FakeOpenCodeServer:
    """Serves on 127.0.0.1 (a random port) from threads of the test process.

    `answers` maps (method, path without query) to an answer: a dict with the optional members
    status (200), body (a JSON value, or bytes sent as they are), delay (seconds before the
    answer) and close (true: close the connection without answering). Requests with no answer
    get 404. Every request is logged as a dict: method, target, headers ([name, value] in
    order) and body (text)."""

    def __init__(self, tls=None):
        self.answers = {}
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                entry = {"method": self.command, "target": self.path,
                         "headers": [[name, value] for name, value in self.headers.items()],
                         "body": body.decode("utf-8", "replace")}
                with fake.lock:
                    fake.requests.append(entry)
                    answer = fake.answers.get((self.command, self.path.split("?")[0]), {"status": 404})
                time.sleep(answer.get("delay", 0))
                if answer.get("close"):
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                status = answer.get("status", 200)
                payload = answer.get("body", b"" if status != 200 else {})
                if not isinstance(payload, bytes):
                    payload = json.dumps(payload).encode()
                self.send_response(status)
                if status != 204:
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if status != 204:
                    self.wfile.write(payload)

            do_GET = do_POST = handle_one

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                conn, address = super().get_request()
                with fake.lock:
                    fake.connections += 1
                if tls is not None:
                    conn = tls.wrap_socket(conn, server_side=True)
                return conn, address

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def url(self, scheme="http", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}"

    def answer(self, method, path, **answer):
        with self.lock:
            self.answers[(method, path)] = answer

    def live_session(self, session_id, directory, version="1.4.2", status=None):
        """Answers the health, session and status requests of one live, idle session."""
        self.answer("GET", "/global/health", body={"healthy": True, "version": version})
        self.answer("GET", "/session/" + session_id,
                    body={"id": session_id, "directory": directory, "time": {"created": 1, "updated": 2}})
        self.answer("GET", "/session/status", body=status or {})

    def logged(self):
        with self.lock:
            return list(self.requests)


def make_certificate(directory):
    """A self-signed certificate for localhost and 127.0.0.1, and its key; returns both paths."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return cert, context


def write_saved_sessions(data_home, rows):
    """OpenCode's saved database under the data directory with the given session rows
    (id, directory, time_updated, parent_id, time_archived)."""
    directory = os.path.join(data_home, "opencode")
    os.makedirs(directory, exist_ok=True)
    with sqlite3.connect(os.path.join(directory, "opencode.db")) as db:
        db.execute("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, "
                   "parent_id TEXT, time_archived INTEGER)")
        db.executemany("INSERT INTO session VALUES (?, ?, ?, ?, ?)", rows)
    db.close()
