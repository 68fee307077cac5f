#!/usr/bin/env python3
"""A small HTTP/1.1 server for tests: it logs every connection and request and answers as
the test chose.

Usage: fake_http_server.py --answers FILE --log FILE [--bind ADDR] [--tls CERT KEY]

Prints the port it listens on as one line once it accepts connections. FILE holds a JSON
list of answers, used one per request in order (the last one repeats). An answer is an
object with these optional members:
  status, reason       the status line (200 "OK")
  headers              [[name, value], ...] sent after the Content-Length header
  body                 text of the body (UTF-8)
  body_hex             the body's bytes in hexadecimal
  fill                 {"prefix": s, "byte": c, "size": n, "suffix": s}: a body of n bytes
  content_length       false to send no Content-Length and close after the body
  read                 "all" (default) or "none": never read the request
  stall                seconds to wait before doing anything else with the connection
  delay_head           seconds to wait after reading the request, before answering
  delay_body           seconds to wait between the head and the body
  close                true: close after reading the request, without an answer
  raw                  text sent verbatim in place of an answer
The log gets one JSON line per accepted connection ({"event": "connection"}) and one per
request ({"event": "request", "method", "target", "version", "headers", "body"}).
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
answers = []
answer_index = 0
log_path = ""


def log(entry):
    with lock:
        with open(log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


def next_answer():
    global answer_index
    with lock:
        answer = answers[min(answer_index, len(answers) - 1)]
        answer_index += 1
        return answer


def read_request(stream):
    request_line = stream.readline()
    if not request_line:
        return None
    method, target, version = request_line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    headers = []
    while True:
        line = stream.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append([name, value.strip()])
    length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
    body = stream.read(length) if length else b""
    return {"event": "request", "method": method, "target": target, "version": version,
            "headers": headers, "body": body.decode("utf-8", "replace")}


def answer_body(answer):
    if "fill" in answer:
        fill = answer["fill"]
        prefix = fill.get("prefix", "").encode()
        suffix = fill.get("suffix", "").encode()
        middle = fill["size"] - len(prefix) - len(suffix)
        return prefix + fill.get("byte", "x").encode() * middle + suffix
    if "body_hex" in answer:
        return bytes.fromhex(answer["body_hex"])
    return answer.get("body", "").encode("utf-8")


def send_answer(conn, answer):
    if "raw" in answer:
        conn.sendall(answer["raw"].encode("latin-1"))
        return
    body = answer_body(answer)
    head = "HTTP/1.1 %d %s\r\n" % (answer.get("status", 200), answer.get("reason", "OK"))
    if answer.get("content_length", True):
        head += "Content-Length: %d\r\n" % len(body)
    else:
        head += "Connection: close\r\n"
    for name, value in answer.get("headers", []):
        head += "%s: %s\r\n" % (name, value)
    conn.sendall((head + "\r\n").encode("latin-1"))
    time.sleep(answer.get("delay_body", 0))
    conn.sendall(body)


def serve_connection(conn, context):
    log({"event": "connection"})
    answer = next_answer()
    try:
        time.sleep(answer.get("stall", 0))
        if answer.get("read", "all") == "none":
            return
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        stream = conn.makefile("rb")
        request = read_request(stream)
        if request is None:
            return
        log(request)
        if answer.get("close"):
            return
        time.sleep(answer.get("delay_head", 0))
        send_answer(conn, answer)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def main():
    global answers, log_path
    parser = argparse.ArgumentParser()
    parser.add_argument("--answers", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    with open(args.answers, encoding="utf-8") as source:
        answers = json.load(source)
    log_path = args.log
    open(log_path, "w").close()

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
