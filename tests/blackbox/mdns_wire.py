"""Multicast DNS on the wire for the black-box suites: encoding and decoding of messages, and a
socket joined to the mDNS group on one interface of a network namespace, to watch what a device
announces and to play the hosts of a link (standard library only)."""

import ctypes
import dataclasses
import ipaddress
import os
import select
import socket
import struct
import threading
import time

MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353

TYPE_A = 1
TYPE_PTR = 12
TYPE_HINFO = 13
TYPE_TXT = 16
TYPE_AAAA = 28
TYPE_SRV = 33
TYPE_NSEC = 47
TYPE_ANY = 255
CLASS_IN = 1

_CACHE_FLUSH = 0x8000
_UNICAST_RESPONSE = 0x8000
_CLONE_NEWNET = 0x40000000


@dataclasses.dataclass
class Record:
    """One resource record. `value` is the decoded data: a name for PTR, (priority, weight, port,
    target) for SRV, a list of bytes entries for TXT, an address text for A and AAAA, else the
    raw data."""
    name: str
    rtype: int
    ttl: int
    value: object
    cache_flush: bool = False
    rclass: int = CLASS_IN


@dataclasses.dataclass
class Message:
    id: int
    flags: int
    questions: list  # (name, type, unicast response wanted)
    answers: list
    authorities: list
    additionals: list

    @property
    def is_response(self):
        return bool(self.flags & 0x8000)

    @property
    def records(self):
        return self.answers + self.authorities + self.additionals


def _label_text(label):
    text = label.decode("utf-8", errors="backslashreplace")
    return text.replace("\\", "\\\\").replace(".", "\\.") if b"\\" in label or b"." in label else text


def _split_name(name):
    """The labels of a name text ("a\\.b.local." has two), as bytes."""
    labels, current, escaped = [], "", False
    for c in name:
        if escaped:
            current += c
            escaped = False
        elif c == "\\":
            escaped = True
        elif c == ".":
            labels.append(current.encode())
            current = ""
        else:
            current += c
    if current:
        labels.append(current.encode())
    return labels


def encode_name(name):
    """A name text, or a list of raw byte labels, in wire form (no compression)."""
    labels = _split_name(name) if isinstance(name, str) else list(name)
    out = b""
    for label in labels:
        if not 0 < len(label) < 64:
            raise ValueError(f"label of {len(label)} bytes")
        out += bytes([len(label)]) + label
    return out + b"\0"


def decode_name(data, offset):
    """(name text ending in ".", offset after the name); follows compression pointers."""
    labels, end, jumps = [], None, 0
    while True:
        if offset >= len(data):
            raise ValueError("name runs past the message")
        length = data[offset]
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(data):
                raise ValueError("cut compression pointer")
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | data[offset + 1]
            jumps += 1
            if jumps > 64:
                raise ValueError("compression loop")
            continue
        if length & 0xC0:
            raise ValueError("unknown label type")
        offset += 1
        if length == 0:
            break
        if offset + length > len(data):
            raise ValueError("label runs past the message")
        labels.append(_label_text(data[offset:offset + length]))
        offset += length
    return ".".join(labels) + ".", end if end is not None else offset


def _decode_value(data, rtype, start, length):
    rdata = data[start:start + length]
    if rtype == TYPE_PTR:
        return decode_name(data, start)[0]
    if rtype == TYPE_SRV:
        priority, weight, port = struct.unpack("!HHH", rdata[:6])
        return priority, weight, port, decode_name(data, start + 6)[0]
    if rtype == TYPE_TXT:
        entries, i = [], 0
        while i < len(rdata):
            size = rdata[i]
            entries.append(bytes(rdata[i + 1:i + 1 + size]))
            i += 1 + size
        return entries
    if rtype == TYPE_A and length == 4:
        return str(ipaddress.IPv4Address(rdata))
    if rtype == TYPE_AAAA and length == 16:
        return str(ipaddress.IPv6Address(rdata))
    return bytes(rdata)


def parse_message(data):
    """The message in `data`; ValueError when it is malformed."""
    if len(data) < 12:
        raise ValueError("short header")
    ident, flags, qd, an, ns, ar = struct.unpack("!6H", data[:12])
    offset, questions = 12, []
    for _ in range(qd):
        name, offset = decode_name(data, offset)
        qtype, qclass = struct.unpack("!HH", data[offset:offset + 4])
        offset += 4
        questions.append((name, qtype, bool(qclass & _UNICAST_RESPONSE)))
    sections = []
    for count in (an, ns, ar):
        records = []
        for _ in range(count):
            name, offset = decode_name(data, offset)
            if offset + 10 > len(data):
                raise ValueError("record header runs past the message")
            rtype, rclass, ttl, length = struct.unpack("!HHIH", data[offset:offset + 10])
            offset += 10
            if offset + length > len(data):
                raise ValueError("record data runs past the message")
            records.append(Record(name, rtype, ttl, _decode_value(data, rtype, offset, length),
                                  bool(rclass & _CACHE_FLUSH), rclass & ~_CACHE_FLUSH))
            offset += length
        sections.append(records)
    return Message(ident, flags, questions, *sections)


def _encode_value(record):
    if record.rtype == TYPE_PTR:
        return encode_name(record.value)
    if record.rtype == TYPE_SRV:
        priority, weight, port, target = record.value
        return struct.pack("!HHH", priority, weight, port) + encode_name(target)
    if record.rtype == TYPE_TXT:
        return b"".join(bytes([len(entry)]) + entry for entry in record.value) or b"\0"
    if record.rtype == TYPE_A:
        return ipaddress.IPv4Address(record.value).packed
    if record.rtype == TYPE_AAAA:
        return ipaddress.IPv6Address(record.value).packed
    return bytes(record.value)


def encode_record(record):
    rclass = record.rclass | (_CACHE_FLUSH if record.cache_flush else 0)
    value = _encode_value(record)
    return encode_name(record.name) + struct.pack("!HHIH", record.rtype, rclass, record.ttl, len(value)) + value


def build_query(questions, unicast_response=False):
    """A query for (name, type) pairs."""
    out = struct.pack("!6H", 0, 0, len(questions), 0, 0, 0)
    for name, qtype in questions:
        out += encode_name(name) + struct.pack("!HH", qtype, CLASS_IN | (_UNICAST_RESPONSE if unicast_response else 0))
    return out


def build_response(answers, additionals=()):
    """An unsolicited authoritative response (an announcement) carrying the records."""
    out = struct.pack("!6H", 0, 0x8400, 0, len(answers), 0, len(additionals))
    return out + b"".join(encode_record(record) for record in list(answers) + list(additionals))


def ptr_record(name, target, ttl=4500):
    return Record(name, TYPE_PTR, ttl, target)


def srv_record(name, port, target, ttl=4500, priority=0, weight=0):
    return Record(name, TYPE_SRV, ttl, (priority, weight, port, target), cache_flush=True)


def txt_record(name, entries, ttl=4500):
    """`entries`: bytes or text, each put on the wire as it is."""
    return Record(name, TYPE_TXT, ttl, [e if isinstance(e, bytes) else e.encode() for e in entries], cache_flush=True)


def a_record(name, address, ttl=120):
    return Record(name, TYPE_A, ttl, address, cache_flush=True)


def aaaa_record(name, address, ttl=120):
    return Record(name, TYPE_AAAA, ttl, address, cache_flush=True)


def in_namespace(namespace, function):
    """Runs function() on a thread that joined the named network namespace (made by `ip netns add`)
    and returns what it returned. Sockets it opens stay in that namespace."""
    outcome = {}

    def run():
        try:
            if namespace is not None:
                libc = ctypes.CDLL(None, use_errno=True)
                fd = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
                try:
                    if libc.setns(fd, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
            outcome["value"] = function()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class MdnsSocket:
    """A socket on UDP port 5353 of one interface, joined to the mDNS group; it keeps every
    message it receives, with the sender's address and the arrival time."""

    def __init__(self, interface, namespace=None):
        self.interface = interface
        self.received = []  # (monotonic time, sender address, Message or None when malformed, raw bytes)
        self.sock = in_namespace(namespace, self._open)

    def _open(self):
        index = socket.if_nametoindex(self.interface)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self.interface.encode())
            sock.bind(("", MDNS_PORT))
            group = socket.inet_aton(MDNS_GROUP)
            mreqn = group + socket.inet_aton("0.0.0.0") + struct.pack("@i", index)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreqn)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        except BaseException:
            sock.close()
            raise
        return sock

    def close(self):
        self.sock.close()

    def send(self, data, address=(MDNS_GROUP, MDNS_PORT)):
        self.sock.sendto(data, address)

    def query(self, questions, unicast_response=False):
        self.send(build_query(questions, unicast_response))

    def announce(self, answers, additionals=()):
        self.send(build_response(answers, additionals))

    def receive(self, seconds):
        """Keeps receiving for up to `seconds`; returns what came in that time."""
        start = len(self.received)
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                self._take()
        return self.received[start:]

    def wait_for(self, condition, seconds):
        """Receives until condition(message, sender) holds for a received message; returns that
        message, or None after `seconds`."""
        for _, sender, message, _ in self.received:
            if message is not None and condition(message, sender):
                return message
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                sender, message = self._take()
                if message is not None and condition(message, sender):
                    return message

    def _take(self):
        data, sender = self.sock.recvfrom(65535)
        try:
            message = parse_message(data)
        except (ValueError, struct.error):
            message = None
        self.received.append((time.monotonic(), sender, message, data))
        return sender, message

    def messages_from(self, address):
        return [message for _, sender, message, _ in self.received if message is not None and sender[0] == address]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
