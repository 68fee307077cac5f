"""`catalog advertise` on one end of a veth pair between two network namespaces, watched from the
other end by a raw mDNS socket: the announcement's records on the wire, its withdrawal at the end
of its time and on SIGINT or SIGTERM, a stop before it is confirmed, an interface that has no
address yet, and the checks that come before any announcement."""

import json
import random
import select
import signal
import struct
import subprocess
import threading
import time
import unittest

from catalog_fixture import CatalogCase
from mailbox_fixture import MIVAK_BIN, allowance, compact_form, wait_until
from mdns_wire import (TYPE_A, TYPE_AAAA, TYPE_HINFO, TYPE_PTR, TYPE_SRV, TYPE_TXT, MdnsSocket, a_record,
                       encode_name, srv_record)
from netns_link import NamespaceLink

SERVICE_TYPE = "_mivak._tcp.local."
SSH_PORT = 2222
NEXT_ACTION = ("Correct what the error code names and run the command again. mivak catalog --help lists the "
               "commands.")
INTERRUPTED_ACTION = "The command was interrupted. Run it again."


def error_line(code, next_action=NEXT_ACTION):
    return json.dumps({"state": "error", "error": code, "next_action": next_action}, separators=(",", ":")) + "\n"


class AdvertiseCase(CatalogCase):
    """A published catalogue whose device advertises in namespace 0 of a link; `watch` listens on
    the interface of namespace 1."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = NamespaceLink.unavailable_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.link = NamespaceLink()
        cls.link.make()

    @classmethod
    def tearDownClass(cls):
        cls.link.remove()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.write_catalog(ssh_port=SSH_PORT)
        self.device_id = self.identity["device_id"]
        self.instance = f"mivak-{self.device_id}.{SERVICE_TYPE}"
        self.host = f"mivak-{self.device_id}.local."
        self.interface = self.link.interfaces[0]
        self.advertiser = self.link.addresses[0]
        self.watch = MdnsSocket(self.link.interfaces[1], self.link.namespaces[1])
        self.addCleanup(self.watch.close)

    def advertise(self, *extra, interface=None):
        """Starts `catalog advertise` in namespace 0."""
        words = self.link.command(0, MIVAK_BIN, "catalog", "advertise", "--config", self.config, "--interface",
                                  self.interface if interface is None else interface, *extra)
        process = subprocess.Popen(words, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.end, process)
        # When it ended, whatever the test was doing then.
        process.ended_at = None

        def note_the_end():
            process.wait()
            process.ended_at = time.monotonic()

        threading.Thread(target=note_the_end, daemon=True).start()
        return process

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def advertising_line(self, process):
        """Waits for the first line; checks that it is the `advertising` line and returns the time."""
        ready, _, _ = select.select([process.stdout], [], [], allowance(10))
        self.assertTrue(ready, "no line within the time")
        line = process.stdout.readline().decode()
        self.assertEqual(compact_form(line) + "\n", line)
        self.assertEqual(json.loads(line),
                         {"state": "advertising", "device_id": self.device_id, "interface": self.interface})
        return time.monotonic()

    def wait_for_probe(self):
        """Waits until the device probes for its names, as it does before it announces them."""
        probe = self.watch.wait_for(
            lambda message, sender: sender[0] == self.advertiser and not message.is_response and message.authorities,
            allowance(10))
        self.assertIsNotNone(probe, "the device did not probe")

    def finish(self, process):
        """Waits for the exit; returns (status, the rest of standard output, standard error)."""
        out, err = process.communicate(timeout=allowance(10))
        wait_until(lambda: process.ended_at is not None, 5, "the end of the process was not noted")
        return process.returncode, out.decode(), err.decode()

    def records_from_advertiser(self, since=0.0):
        """Every record of the advertiser's messages received at or after `since`."""
        return [record for at, sender, message, _ in self.watch.received
                if message is not None and sender[0] == self.advertiser and at >= since
                for record in message.records]

    def assert_goodbyes(self, since):
        """The pointer, SRV, TXT and address records were each sent again with lifetime 0."""
        self.watch.receive(0.3)
        withdrawn = {(r.name, r.rtype) for r in self.records_from_advertiser(since) if r.ttl == 0}
        for key in ((SERVICE_TYPE, TYPE_PTR), (self.instance, TYPE_SRV), (self.instance, TYPE_TXT),
                    (self.host, TYPE_A)):
            self.assertIn(key, withdrawn)


class AdvertiseOnTheWireTest(AdvertiseCase):

    def answers_to(self, name, rtype, keys):
        """Asks the link for name/type until the advertiser's responses since the question hold a
        record for each (name, type) of `keys`; returns those records by key. A record multicast
        less than a second ago is not repeated in an answer, and the announcements that follow
        a confirmation carry some of the records without the others."""
        for _ in range(4):
            asked = time.monotonic()
            self.watch.query([(name, rtype)])
            self.watch.receive(1.0)
            answered = {(r.name, r.rtype): r for at, sender, message, _ in self.watch.received
                        if at >= asked and message is not None and message.is_response
                        and sender[0] == self.advertiser
                        for r in message.answers + message.additionals if r.ttl > 0}
            if all(key in answered for key in keys):
                return [answered[key] for key in keys]
        self.fail(f"no answer for {name}")

    def test_the_answer_carries_the_service_and_its_end_comes_with_goodbyes(self):
        process = self.advertise("--seconds", "3")
        printed = self.advertising_line(process)
        pointer, location, text, address = self.answers_to(SERVICE_TYPE, TYPE_PTR, (
            (SERVICE_TYPE, TYPE_PTR), (self.instance, TYPE_SRV), (self.instance, TYPE_TXT), (self.host, TYPE_A)))
        self.assertEqual((pointer.value, pointer.ttl), (self.instance, 4500))
        self.assertEqual((location.value, location.ttl), ((0, 0, SSH_PORT, self.host), 4500))
        self.assertEqual((text.value, text.ttl), ([b"v=1", b"device=" + self.device_id.encode()], 4500))
        self.assertEqual((address.value, address.ttl), (self.advertiser, 120))

        self.assertEqual(self.finish(process), (0, "", ""))
        ended = process.ended_at
        self.assertGreater(ended - printed, 2.8)
        self.assertLess(ended - printed, 3 + allowance(2))
        self.assert_goodbyes(printed + 2.5)
        # IPv4 and the service alone: no IPv6 address, no host information, no other host name.
        published = self.records_from_advertiser()
        self.assertFalse([r for r in published if r.rtype in (TYPE_AAAA, TYPE_HINFO)])
        self.assertEqual({r.name for r in published if r.rtype in (TYPE_A, TYPE_SRV, TYPE_TXT)},
                         {self.host, self.instance})

    def test_a_stop_signal_while_advertising_withdraws_and_ends_well(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop.name):
                process = self.advertise()
                self.advertising_line(process)
                time.sleep(0.3)
                stopped = time.monotonic()
                process.send_signal(stop)
                self.assertEqual(self.finish(process), (0, "", ""))
                self.assert_goodbyes(stopped)

    def test_a_stop_before_the_announcement_is_confirmed_is_interrupted(self):
        process = self.advertise()
        self.wait_for_probe()
        process.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(process), (130, error_line("interrupted", INTERRUPTED_ACTION), ""))

    def test_malformed_and_random_messages_on_the_link_leave_it_advertising(self):
        process = self.advertise("--seconds", "2")
        printed = self.advertising_line(process)
        header = struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0)
        crafted = [
            # a name that points at itself
            struct.pack("!6H", 0, 0, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack("!HH", TYPE_PTR, 1),
            struct.pack("!6H", 0, 0x8400, 0, 0xFFFF, 0xFFFF, 0xFFFF),  # counts with nothing behind them
            header + encode_name(self.instance) + struct.pack("!HHIH", TYPE_TXT, 1, 4500, 3) + b"\x09v=",  # TXT overrun
            header + encode_name(self.instance) + struct.pack("!HHIH", TYPE_SRV, 1, 4500, 2) + b"\x00\x00",  # short SRV
            header + encode_name(self.host) + struct.pack("!HHIH", TYPE_A, 1, 120, 16) + bytes(16),  # A of 16 bytes
        ]
        noise = random.Random(0xD15C0)
        for _ in range(3):
            for data in crafted:
                self.watch.send(data)
            for _ in range(100):
                self.watch.send(bytes(noise.randrange(256) for _ in range(noise.randrange(1, 600))))
            self.watch.query([(SERVICE_TYPE, TYPE_PTR), (self.host, TYPE_A)])
            time.sleep(0.1)
        self.assertEqual(self.finish(process), (0, "", ""))
        self.assert_goodbyes(printed + 1.5)


class AdvertiseCollisionTest(AdvertiseCase):
    """Another host on the link that claims the device's service name."""

    def claim_the_service(self):
        self.watch.announce([srv_record(self.instance, 1, "other.local."),
                             a_record("other.local.", self.link.addresses[1])])

    def test_a_claim_while_advertising_ends_the_advertisement_as_unavailable(self):
        process = self.advertise()
        self.advertising_line(process)
        # The first claim sends the device back to probing; a claim made while it probes takes
        # the name away.
        for _ in range(int(allowance(30))):
            if process.poll() is not None:
                break
            self.claim_the_service()
            time.sleep(0.1)
        self.assertEqual(self.finish(process), (2, error_line("catalog_mdns_unavailable"), ""))

    def test_a_claim_while_probing_leaves_the_announcement_unconfirmed(self):
        process = self.advertise()
        self.wait_for_probe()
        self.claim_the_service()
        self.assertEqual(self.finish(process), (2, error_line("catalog_mdns_announcement_unconfirmed"), ""))


class AdvertiseWithoutAnAddressTest(AdvertiseCase):
    """The advertising end is up and multicast-capable but has no IPv4 address, so nothing it
    announces can reach the link."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.link.remove_address(0)
        except BaseException:
            cls.tearDownClass()  # not called when setUpClass fails
            raise

    def test_nothing_is_claimed_while_the_interface_has_no_address(self):
        started = time.monotonic()
        process = self.advertise()
        self.assertEqual(self.finish(process), (2, error_line("catalog_mdns_announcement_unconfirmed"), ""))
        self.assertGreater(process.ended_at - started, 5)
        self.assertLess(process.ended_at - started, 5 + allowance(2))
        self.watch.receive(0.3)
        self.assertEqual(self.watch.received, [], "something reached the link")

    def test_an_address_that_comes_while_waiting_is_announced(self):
        process = self.advertise("--seconds", "2")
        # Its daemon listens on the interface, and in a second it claims nothing.
        wait_until(lambda: self.listens_for_mdns(process.pid), allowance(10), "the daemon did not start")
        ready, _, _ = select.select([process.stdout], [], [], 1.0)
        self.assertFalse(ready, "a line came before the interface had an address")
        self.link.add_address(0)
        self.addCleanup(self.link.remove_address, 0)

        printed = self.advertising_line(process)
        announcement = self.watch.wait_for(
            lambda message, sender: sender[0] == self.advertiser and message.is_response and any(
                r.name == self.instance and r.rtype == TYPE_SRV and r.ttl > 0 for r in message.answers),
            allowance(2))
        self.assertIsNotNone(announcement, "the announcement did not reach the other end")
        self.assertEqual([r.value for r in announcement.answers if r.rtype == TYPE_SRV],
                         [(0, 0, SSH_PORT, self.host)])
        self.assertEqual(self.finish(process), (0, "", ""))
        self.assert_goodbyes(printed + 1.5)

    @staticmethod
    def listens_for_mdns(pid):
        """Whether a UDP socket on port 5353 is open in the process's network namespace."""
        with open(f"/proc/{pid}/net/udp") as table:
            return any(line.split()[1].endswith(":14E9") for line in list(table)[1:])


class AdvertiseInterfaceTest(AdvertiseCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.down = cls.link.interfaces[0] + "d"
        try:
            subprocess.run(["ip", "-n", cls.link.namespaces[0], "link", "add", cls.down, "type", "veth", "peer",
                            "name", cls.link.interfaces[0] + "e"], check=True, capture_output=True, timeout=30)
        except BaseException:
            cls.tearDownClass()  # not called when setUpClass fails
            raise

    def test_an_interface_must_be_named_plainly_exist_and_be_up_with_multicast(self):
        cases = [
            ("", "catalog_interface_not_found"),
            ("a" * 33, "catalog_interface_not_found"),
            (self.interface + " ", "catalog_interface_not_found"),
            ("../" + self.interface, "catalog_interface_not_found"),
            ("...", "catalog_interface_not_found"),
            ("..", "file_not_found"),  # /sys/class/net/.. exists but has no flags
            (self.link.interfaces[1], "catalog_interface_not_found"),  # on the other side of the link
            (self.down, "catalog_interface_unavailable"),
            ("lo", "catalog_interface_unavailable"),  # up, but without multicast
        ]
        for interface, code in cases:
            with self.subTest(interface=interface):
                process = self.advertise(interface=interface)
                self.assertEqual(self.finish(process), (2, error_line(code), ""))
        self.assertEqual(self.records_from_advertiser(), [])


class AdvertiseBeforeTheInterfaceTest(CatalogCase):
    """What is refused before any interface is looked at: an interface that does not exist
    shows that nothing got that far."""

    def test_a_retired_sender_is_refused_first(self):
        self.json_of("peer", "retire", "hub")
        self.assertEqual(self.run_mivak("catalog", "advertise", "--config", self.config, "--interface", "mvnone0",
                                        db=False), (2, error_line("catalog_sender_binding_changed"), ""))


if __name__ == "__main__":
    unittest.main()
