"""Discovery over one link: `catalog advertise` and a real sshd in one network namespace,
`catalog discover` and `catalog connect` with `--via lan` or `--via bluetooth` in another, as the
lab's test user. The Bluetooth cases rename the browsing end of the link to bnep0 and answer as
NetworkManager through a fake nmcli."""

import json
import queue
import signal
import subprocess
import threading
import time
import unittest
import uuid

from catalog_devices import DeviceLabCase
from lan_fixture import BROWSER, PUBLISHER, PUBLISHER_ADDRESS, FakeNmcli, LanLink, overlay_missing, pan_connection
from mailbox_fixture import allowance
from mcp_client import McpProcess
from mdns_wire import (TYPE_PTR, MdnsSocket, a_record, aaaa_record, build_response, ptr_record, srv_record,
                       txt_record)

REFUSED_CALL = ("The selected channel binding is unavailable or changed; no mailbox command was sent. "
                "Discover the profile again.")
LAN_SCOPE = ("Snapshot of advertised devices on the selected interface. Unavailable sources do not prove "
             "absence; channel reachability is not agent liveness.")
BROWSE_SECONDS = 2
# The fetch phase of one discovery may take 15 seconds, after the browse window.
DISCOVERY_BOUND = BROWSE_SECONDS + 15
SERVICE = "_mivak._tcp.local."


class Advertiser:
    """A running `catalog advertise`: its first line read, the rest kept for `stop`."""

    def __init__(self, words, env):
        self.process = subprocess.Popen(words, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stopped = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def first_line(self, timeout):
        deadline = time.monotonic() + timeout
        while self.lines.empty() and self.reader.is_alive() and time.monotonic() < deadline:
            self.reader.join(0.05)
        if self.lines.empty():
            raise AssertionError("advertise printed no line; standard error: " + self.error_text())
        return json.loads(self.lines.get())

    def error_text(self):
        """What an ended advertisement wrote to standard error."""
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read()

    def stop(self):
        """SIGTERM; returns (status, what it printed after its first line). Stops once."""
        if self.stopped is not None:
            return self.stopped
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(allowance(10))
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(allowance(5))
        rest = []
        while not self.lines.empty():
            rest.append(self.lines.get())
        self.process.stdout.close()
        self.process.stderr.close()
        self.stopped = (status, "".join(rest))
        return self.stopped


class ThreadResult:
    """Runs a function on a thread; `result` waits for its value or raises its exception."""

    def __init__(self, function):
        self.outcome = queue.Queue()

        def run():
            try:
                self.outcome.put((True, function()))
            except BaseException as error:
                self.outcome.put((False, error))

        threading.Thread(target=run, daemon=True).start()

    def result(self, timeout=None):
        ok, value = self.outcome.get(timeout=timeout or allowance(DISCOVERY_BOUND + 30))
        if not ok:
            raise value
        return value


class LinkCase(DeviceLabCase):
    """A lab whose sshd servers live in the publishing namespace of a fresh link."""

    def setUp(self):
        reason = LanLink.unavailable_reason()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.link = LanLink()
        self.link.make()
        self.addCleanup(self.link.remove)
        # The lab starts its servers (and only those) behind this prefix.
        self.lab.prefix = self.link.publisher_prefix()

    def browser_words(self, command):
        """`command` run on the browsing side of the link."""
        return self.link.browser_prefix() + command

    def publisher_watch(self):
        """A socket that receives what reaches the publishing end of the link."""
        watch = MdnsSocket(self.link.publisher_interface, self.link.namespaces[PUBLISHER])
        self.addCleanup(watch.close)
        return watch

    def wait_for_browse_query(self, watch):
        """Waits until the browsing end asks the link for the service."""
        asked = watch.wait_for(lambda message, sender: self.is_browse_query(message, sender), allowance(15))
        self.assertIsNotNone(asked, "the browse did not ask for the service")

    def is_browse_query(self, message, sender):
        return (sender[0] == self.link.addresses[BROWSER] and not message.is_response
                and any(question[:2] == (SERVICE, TYPE_PTR) for question in message.questions))

    def wait_until_browser_knows_the_device(self, watch):
        """Waits until the browsing end has heard the device's pointer record: a response that
        came after its question, or the record listed in a question as already known."""
        asked = []

        def heard(message, sender):
            if self.is_browse_query(message, sender):
                asked.append(message)
                return any(r.name == SERVICE and r.rtype == TYPE_PTR for r in message.answers)
            return (bool(asked) and sender[0] == PUBLISHER_ADDRESS and message.is_response
                    and any(r.name == SERVICE and r.rtype == TYPE_PTR and r.ttl > 0 for r in message.answers))

        self.assertIsNotNone(watch.wait_for(heard, allowance(15)), "the browse did not hear the device")

    def add_device(self, **options):
        options.setdefault("address", PUBLISHER_ADDRESS)
        return self.lab.add_device(**options)

    def advertise(self, device):
        words = self.link.publisher_prefix() + self.lab.user.words(
            [self.lab.program, "catalog", "advertise", "--config", device.config, "--interface",
             self.link.publisher_interface])
        advertiser = Advertiser(words, self.lab.user.environment())
        self.addCleanup(advertiser.stop)
        line = advertiser.first_line(allowance(15))
        self.assertEqual(line, {"state": "advertising", "device_id": device.identity["device_id"],
                                "interface": self.link.publisher_interface})
        return advertiser

    def client(self, *args, timeout=None):
        """Runs mivak as the lab's user on the browsing side; returns (status, stdout, stderr)."""
        words = self.browser_words(self.lab.user.words([self.lab.program] + list(args)))
        done = subprocess.run(words, env=self.lab.user.environment(), capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout or allowance(DISCOVERY_BOUND + 30))
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def discover(self, via, status=0, interface=None, seconds=BROWSE_SECONDS):
        """One discovery; returns (its JSON line, seconds it took)."""
        started = time.monotonic()
        code, out, err = self.client("catalog", "discover", "--via", via, "--interface",
                                     interface or self.link.browser_interface, "--trust", self.lab.trust_file,
                                     "--seconds", str(seconds))
        took = time.monotonic() - started
        self.assertEqual(code, status, out + err)
        self.assertEqual(out.count("\n"), 1, out + err)
        return json.loads(out), took

    def connect(self, via, profile):
        words = self.browser_words(self.lab.user.words(
            [self.lab.program, "catalog", "connect", profile, "--via", via, "--interface",
             self.link.browser_interface, "--trust", self.lab.trust_file, "--seconds", str(BROWSE_SECONDS)]))
        session = McpProcess(words, self.lab.user.environment())
        self.addCleanup(session.dispose)
        session.initialize()
        return session

    def assert_source(self, document, via, status="ok", rejected=0, truncated=False):
        self.assertEqual(document["sources"], [{"source": "mdns", "interface": self.link.browser_interface,
                                                "via": via, "status": status, "rejected": rejected,
                                                "truncated": truncated}])
        self.assertEqual(document["scope"], LAN_SCOPE)

    def send(self, session, peer, text):
        """A send through `connect`; returns (tool result, message id)."""
        message_id = str(uuid.uuid4())
        result = session.call("send", peer, "--id", message_id, "--message", text, timeout=allowance(60))
        return result, message_id


class LanTest(LinkCase):
    def test_advertised_device_is_fetched_reached_through_connect_and_withdrawn(self):
        device = self.add_device()
        self.lab.write_trust()
        advertiser = self.advertise(device)

        document, took = self.discover("lan")
        self.assertEqual(len(document["devices"]), 1, document)
        reached = document["devices"][0]
        self.assertEqual(list(reached), ["device_id", "trust", "directory_state", "catalog"])
        self.assertEqual((reached["device_id"], reached["trust"], reached["directory_state"]),
                         (device.identity["device_id"], "known", "reachable"))
        self.assertEqual(reached["catalog"], device.export())
        self.assert_source(document, "lan")
        self.assertLess(took, allowance(DISCOVERY_BOUND))

        session = self.connect("lan", device.profiles["alice"])
        result, message_id = self.send(session, "alice", "over the link")
        self.assertFalse(result["isError"], result)
        self.assertEqual(device.inbox("alice"), [message_id])
        status, _ = session.close(timeout=allowance(30))
        self.assertEqual(status, 0)

        # Withdrawn while a discovery browses, once it has heard of the device: its goodbye removes
        # the instance before evaluation.
        watch = self.publisher_watch()
        browsing = ThreadResult(lambda: self.discover("lan", seconds=4))
        self.wait_until_browser_knows_the_device(watch)
        self.assertEqual(advertiser.stop(), (0, ""))
        document, _ = browsing.result()
        self.assertEqual(document["devices"], [])
        self.assert_source(document, "lan")

    def test_a_browse_asks_and_announces_nothing(self):
        self.lab.write_trust([])
        watch = self.publisher_watch()
        self.discover("lan", seconds=1)
        watch.receive(0.3)
        sent = watch.messages_from(self.link.addresses[BROWSER])
        self.assertTrue(sent, "the browse asked nothing")
        self.assertEqual([m for m in sent if m.is_response or m.authorities], [])

    def test_unusable_interfaces_fail_the_channel_and_a_stop_ends_the_browse(self):
        self.lab.write_trust([])
        for interface, code in (("mv-none-" + uuid.uuid4().hex[:6], "catalog_interface_not_found"),
                                ("bad name", "catalog_interface_not_found"),
                                ("lo", "catalog_interface_unavailable")):
            with self.subTest(interface=interface):
                document, _ = self.discover("lan", status=2, interface=interface)
                self.assertEqual(document["error"], code)

        words = self.browser_words(self.lab.user.words(
            [self.lab.program, "catalog", "discover", "--via", "lan", "--interface", self.link.browser_interface,
             "--trust", self.lab.trust_file, "--seconds", "30"]))
        watch = self.publisher_watch()
        browsing = subprocess.Popen(words, env=self.lab.user.environment(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(browsing.kill)
        self.wait_for_browse_query(watch)
        browsing.send_signal(signal.SIGINT)
        out, err = browsing.communicate(timeout=allowance(5))
        self.assertEqual(browsing.returncode, 130, err)
        self.assertEqual(json.loads(out), {"state": "error", "error": "interrupted",
                                           "next_action": "The command was interrupted. Run it again."})


class Announcer:
    """Plays other hosts of the link from the publishing side: sends its announcements (one
    message per instance) again every quarter second until closed."""

    def __init__(self, link, instances):
        self.messages = [build_response(records) for records in instances]
        self.socket = MdnsSocket(link.publisher_interface, link.namespaces[PUBLISHER])
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()

    def _play(self):
        while not self.stopped.is_set():
            for message in self.messages:
                self.socket.send(message)
            self.stopped.wait(0.25)

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.socket.close()


def instance(label, port, txt, host, addresses):
    """The records of one announced instance: PTR, SRV, TXT and the host's address records."""
    full_name = f"{label}.{SERVICE}"
    records = [ptr_record(SERVICE, full_name), srv_record(full_name, port, host), txt_record(full_name, txt)]
    for address in addresses:
        records.append(aaaa_record(host, address) if ":" in address else a_record(host, address))
    return records


class HostileLinkTest(LinkCase):
    """Announcements are hints: what other hosts on the link claim is refused, counted or checked
    over SSH, and never costs more than the browse window and the fetch budget."""

    def announce(self, instances):
        announcer = Announcer(self.link, instances)
        self.addCleanup(announcer.close)

    def test_bad_and_false_announcements_are_refused_or_fail_their_fetch(self):
        port = 2200 + int(uuid.uuid4().hex[:3], 16) % 1000
        device = self.add_device(port=port)
        # Another catalogue device, with its own host key, on a second address of the link.
        self.link.add_publisher_address("192.0.2.3")
        other = self.add_device(address="192.0.2.3", port=port)
        self.lab.write_trust()
        device_id, other_id = device.identity["device_id"], other.identity["device_id"]
        stranger, first, padded = (str(uuid.uuid4()) for _ in range(3))
        self.announce([
            # A trusted device's ID from another host: its fetch fails the pinned host key.
            instance("a-false-claim", port, ["v=1", "device=" + device_id], "claimer.local.", ["192.0.2.3"]),
            # A trusted device whose only addresses are loopback and IPv6.
            instance("b-loopback", port, ["v=1", "device=" + other_id], "loop.local.", ["127.0.0.1", "fe80::1"]),
            instance("c-port-zero", 0, ["v=1", "device=" + str(uuid.uuid4())], "zero.local.", ["192.0.2.4"]),
            instance("d-no-device", port, ["v=1", b"\xff\xfe", "=", "device"], "junk.local.", ["192.0.2.4"]),
            instance("e-braced", port, ["v=1", "device={" + str(uuid.uuid4()) + "}"], "brace.local.", ["192.0.2.4"]),
            instance("f-stranger", port, ["V=1", "Device=" + stranger], "stranger.local.", ["192.0.2.4"]),
            # The first of two device entries counts, in the order they came on the wire.
            instance("g-first", port, ["v=1", "device=" + first, "device=bad"], "first.local.", ["192.0.2.4"]),
            # A TXT record of some 7 KB whose device entry comes last.
            instance("h-padded", port, ["v=1"] + [f"pad{n}=" + "x" * 40 for n in range(150)] + ["device=" + padded],
                     "padded.local.", ["192.0.2.4"]),
        ])

        document, took = self.discover("lan")
        self.assertEqual(document["devices"], [
            {"device_id": device_id, "trust": "known", "directory_state": "unavailable",
             "error": "catalog_unreachable"},
            {"device_id": other_id, "trust": "known", "directory_state": "unavailable",
             "error": "catalog_ipv4_unavailable"},
            {"device_id": stranger, "trust": "unknown", "directory_state": "not_checked"},
            {"device_id": first, "trust": "unknown", "directory_state": "not_checked"},
            {"device_id": padded, "trust": "unknown", "directory_state": "not_checked"},
        ])
        self.assert_source(document, "lan", status="partial", rejected=3)
        self.assertLess(took, allowance(DISCOVERY_BOUND))
        # Nobody was let in: the false claim met the other device's server and was refused there.
        self.assertEqual((device.sshd.accepted(), other.sshd.accepted()), (0, 0))

    def test_a_flood_of_instances_is_cut_at_64(self):
        self.lab.write_trust([])
        self.announce([instance(f"flood-{n:03d}", 22, ["v=1", "device=" + str(uuid.uuid4())], f"flood-{n:03d}.local.",
                                [f"192.0.2.{10 + n}"]) for n in range(80)])
        document, took = self.discover("lan")
        self.assertEqual(len(document["devices"]), 64)
        self.assertTrue(all(entry["directory_state"] == "not_checked" for entry in document["devices"]))
        self.assert_source(document, "lan", status="partial", truncated=True)
        self.assertLess(took, allowance(BROWSE_SECONDS + 5))

    def test_more_instances_than_the_browse_can_follow_make_the_snapshot_truncated(self):
        # Pointers to 300 instances that never resolve, twenty to a message.
        self.lab.write_trust([])
        names = [f"ghost-{n:03d}.{SERVICE}" for n in range(300)]
        self.announce([[ptr_record(SERVICE, name) for name in names[i:i + 20]] for i in range(0, len(names), 20)])
        document, _ = self.discover("lan")
        self.assertEqual(document["devices"], [])
        self.assert_source(document, "lan", status="partial", truncated=True)


class BluetoothTest(LinkCase):
    def setUp(self):
        reason = overlay_missing()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.link.rename_browser_interface("bnep0")
        self.nmcli = FakeNmcli()
        self.addCleanup(self.nmcli.close)

    def browser_words(self, command):
        return self.link.browser_prefix() + self.nmcli.words(command)

    def test_pan_binding_is_read_before_browsing_and_rechecked_before_each_call(self):
        device = self.add_device()
        self.lab.write_trust()
        self.advertise(device)

        # No active PAN connection: the channel fails before any mDNS work.
        document, took = self.discover("bluetooth", status=2)
        self.assertEqual(document["error"], "catalog_pan_unavailable")
        self.assertLess(took, allowance(BROWSE_SECONDS))
        self.assertEqual(self.nmcli.calls(), [["-g", "UUID,TYPE", "connection", "show", "--active"]])

        connection = pan_connection("bnep0")
        self.nmcli.answer([pan_connection("wlan0", bdaddr="5C:F3:70:8B:12:09"), connection])
        document, _ = self.discover("bluetooth")
        self.assertEqual([(e["device_id"], e["directory_state"]) for e in document["devices"]],
                         [(device.identity["device_id"], "reachable")])
        self.assert_source(document, "bluetooth")

        session = self.connect("bluetooth", device.profiles["alice"])
        result, first = self.send(session, "alice", "over the PAN")
        self.assertFalse(result["isError"], result)
        # Another Bluetooth address on the same connection: the route check refuses the call.
        changed = dict(connection, fields=dict(connection["fields"], **{"bluetooth.bdaddr": "5C:F3:70:8B:12:02"}))
        self.nmcli.answer([changed])
        result, _ = self.send(session, "alice", "after the change")
        self.assertTrue(result["isError"], result)
        self.assertEqual(result["content"][0]["text"], REFUSED_CALL)
        self.assertEqual(device.inbox("alice"), [first])
        fields = ["--escape", "no", "-t", "-f", "GENERAL.IP-IFACE,GENERAL.STATE,bluetooth.bdaddr,bluetooth.type",
                  "connection", "show", connection["uuid"]]
        self.assertIn(fields, self.nmcli.calls())


if __name__ == "__main__":
    unittest.main()
