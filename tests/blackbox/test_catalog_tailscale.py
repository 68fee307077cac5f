"""Discovery over Tailscale with a fake Tailscale client (tests/fakes/tailscale): it answers the
status from files the test writes and relays `nc` to the devices' real sshd. The devices listen on
100.64.0.0/10 addresses of the loopback interface of a network namespace the test made, and the
client runs there too, so nothing can leave the machine."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from catalog_devices import DeviceLabCase
from mailbox_fixture import allowance, wait_until

IP = "/usr/sbin/ip"
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fakes", "tailscale")
SCOPE = ("Snapshot from the explicitly selected Tailscale daemon. Only locally pinned peer IDs are fetched. "
         "Reachability is not agent liveness.")
SELF_ID = "nSelf1CNTRL"
ROUTE_CHANGED = ("The selected channel binding is unavailable or changed; no mailbox command was sent. "
                 "Discover the profile again.")
NOBODY = 65534


def peer(peer_id, address=None, online=True):
    """A member of the status's "Peer" object, with keys the system does not read."""
    addresses = ([address] if address else []) + ["fd7a:115c:a1e0::" + peer_id[-2:].lower().encode().hex()]
    return {"ID": peer_id, "PublicKey": "nodekey:" + peer_id, "HostName": peer_id.lower(),
            "DNSName": peer_id.lower() + ".tail.ts.net.", "OS": "linux", "TailscaleIPs": addresses,
            "Online": online, "Active": online}


class Namespace:
    """A network namespace with only its loopback interface, named uniquely for the run."""

    def __init__(self):
        self.name = "mivak-ts-" + uuid.uuid4().hex[:10]
        subprocess.run([IP, "netns", "add", self.name], check=True, capture_output=True)
        self.run(IP, "link", "set", "lo", "up")

    def run(self, *words):
        subprocess.run([IP, "netns", "exec", self.name] + list(words), check=True, capture_output=True)

    def add_address(self, address):
        self.run(IP, "address", "add", address + "/32", "dev", "lo")

    def delete(self):
        subprocess.run([IP, "netns", "delete", self.name], capture_output=True)


class FakeTailscale:
    """The fake client in a root-owned folder nobody else may write, with its answers beside it,
    and a daemon socket (bound, never answering) in a root-owned folder of its own."""

    def __init__(self, user):
        self.user = user
        self.dir = tempfile.mkdtemp(prefix="mivak-tailscale-")
        os.chmod(self.dir, 0o755)
        self.binary = self.install_client(self.dir)
        self.log = os.path.join(self.dir, "calls.log")
        self.socket_dir = os.path.join(self.dir, "run")
        os.mkdir(self.socket_dir, 0o755)
        self.daemons = []
        self.socket = self.bind_socket(self.socket_dir)
        self.reset()

    @staticmethod
    def install_client(folder, name="tailscale", mode=0o755):
        path = os.path.join(folder, name)
        shutil.copyfile(FAKE, path)
        os.chmod(path, mode)
        return path

    def bind_socket(self, folder, name="tailscaled.sock"):
        path = os.path.join(folder, name)
        daemon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        daemon.bind(path)
        self.daemons.append(daemon)
        return path

    def reset(self):
        """Forgets the calls and every answer."""
        for name in os.listdir(self.dir):
            if name.startswith("status") or name in ("mode", "calls.log"):
                os.unlink(os.path.join(self.dir, name))
        # The client runs as the test user and logs its calls here.
        open(self.log, "w").close()
        os.chown(self.log, self.user.uid, self.user.gid)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def write_status(self, peers, number=None, self_id=SELF_ID, online=True, **top):
        """The status answered to every status run, or only to the run `number` (1 for the first)."""
        status = {"Version": "1.102.1-t0123456789-gabcdef012", "TUN": True, "BackendState": "Running",
                  "TailscaleIPs": ["100.64.0.100"],
                  "Self": {"ID": self_id, "HostName": "client", "Online": online, "TailscaleIPs": ["100.64.0.100"]},
                  "Peer": {"nodekey:" + p["ID"]: p for p in peers}, "MagicDNSSuffix": "tail.ts.net"}
        status.update(top)
        self.write("status.json" if number is None else f"status-{number}.json", json.dumps(status, indent=2))

    def set_mode(self, mode):
        self.write("mode", mode)

    def calls(self):
        """The arguments of each run after --socket: ["status", "--json"] or ["nc", ADDR, PORT]."""
        with open(self.log) as f:
            runs = [json.loads(line) for line in f]
        for run in runs:
            assert run[0] == "--socket=" + self.socket, run
        return [run[1:] for run in runs]

    def close(self):
        for daemon in self.daemons:
            daemon.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class TailscaleCase(DeviceLabCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        if not os.access(IP, os.X_OK):
            self.skipTest("iproute2 is not installed")
        self.namespace = Namespace()
        self.addCleanup(self.namespace.delete)
        self.lab_prefix = [IP, "netns", "exec", self.namespace.name]
        super().setUp()
        self.tailscale = FakeTailscale(self.lab.user)
        self.addCleanup(self.tailscale.close)

    def add_device(self, **options):
        """A device whose sshd listens on the next address 100.64.0.N of the namespace."""
        address = f"100.64.0.{len(self.lab.devices) + 1}"
        self.namespace.add_address(address)
        return self.lab.add_device(address=address, **options)

    def trust(self, *pinned):
        """Writes the trust file: (device, peer id or None) pairs, in this order, with no ssh_address."""
        self.lab.write_trust([self.lab.trust_entry(device, ssh_address=None, tailscale_peer_id=peer_id)
                              for device, peer_id in pinned])

    def channel_words(self, binary=None, socket_path=None):
        return ["--via", "tailscale", "--trust", self.lab.trust_file, "--tailscale-binary",
                binary or self.tailscale.binary, "--tailscale-socket", socket_path or self.tailscale.socket]

    def discover_words(self, **paths):
        return ["catalog", "discover"] + self.channel_words(**paths)

    def discover(self, status=0, timeout=None, **paths):
        return self.client_json(*self.discover_words(**paths), status=status, timeout=timeout)

    @staticmethod
    def entry(device, state, **rest):
        return {"device_id": device.identity["device_id"], "trust": "known", "directory_state": state,
                "via": "tailscale", **rest}

    def unavailable(self, device, code):
        return self.entry(device, "unavailable", error=code)

    @staticmethod
    def source(status, unknown_peer_count):
        return [{"source": "tailscale", "via": "tailscale", "status": status,
                 "unknown_peer_count": unknown_peer_count}]

    def error_line(self, code):
        return {"state": "error", "error": code,
                "next_action": "Correct what the error code names and run the command again. "
                               "mivak catalog --help lists the commands."}


class TailscaleDiscovery(TailscaleCase):
    def test_only_pinned_online_peers_are_fetched_through_the_client(self):
        reachable, offline, unbound = self.add_device(), self.add_device(), self.add_device()
        self.tailscale.write_status([peer("nPeer1CNTRL", reachable.address),
                                     peer("nPeer2CNTRL", offline.address, online=False),
                                     peer("nStranger1", "100.100.7.9"),
                                     peer("nStranger2")])
        self.trust((reachable, "nPeer1CNTRL"), (offline, "nPeer2CNTRL"), (unbound, None))
        document = self.discover()
        self.assertEqual(list(document), ["devices", "sources", "scope"])
        self.assertEqual(document["devices"], [
            self.entry(reachable, "reachable", catalog=reachable.export()),
            self.unavailable(offline, "catalog_tailscale_peer_unavailable"),
            self.unavailable(unbound, "catalog_tailscale_not_bound"),
        ])
        self.assertEqual(list(document["devices"][0]), ["device_id", "trust", "directory_state", "via", "catalog"])
        self.assertEqual(document["sources"], self.source("partial", 2))
        self.assertEqual(document["scope"], SCOPE)
        # The status once for discovery and once more for the route check before the fetch; the SSH
        # connection went through the client's nc to the peer's Tailscale address.
        self.assertEqual(self.tailscale.calls(), [["status", "--json"], ["status", "--json"],
                                                  ["nc", reachable.address, str(reachable.port)]])
        wait_until(lambda: reachable.sshd.accepted() == 1, allowance(5), "sshd logged no connection")
        self.assertEqual([offline.sshd.accepted(), unbound.sshd.accepted()], [0, 0])

    def test_an_empty_trust_list_only_counts_the_peers(self):
        self.tailscale.write_status([peer("nA1"), peer("nB2", "100.64.9.9"), peer("nC3", "100.127.0.1", online=False)])
        self.trust()
        document = self.discover()
        self.assertEqual(document, {"devices": [], "sources": self.source("ok", 3), "scope": SCOPE})
        self.assertEqual(self.tailscale.calls(), [["status", "--json"]])

    def test_the_route_is_rechecked_before_each_fetch(self):
        device = self.add_device()
        self.trust((device, "nPeer1CNTRL"))
        found = peer("nPeer1CNTRL", device.address)
        moved = peer("nPeer1CNTRL", "100.64.0.77")
        gone = peer("nPeer1CNTRL", device.address, online=False)
        # What the route check sees after discovery read the status with the peer at its address.
        cases = [
            ({"peers": [moved]}, "catalog_tailscale_binding_changed"),
            ({"peers": [gone]}, "catalog_tailscale_binding_changed"),
            ({"peers": []}, "catalog_tailscale_binding_changed"),
            ({"peers": [found], "self_id": "nOtherLogin"}, "catalog_tailscale_binding_changed"),
            ({"peers": [found], "BackendState": "Stopped"}, "catalog_tailscale_unavailable"),
        ]
        for second_status, code in cases:
            with self.subTest(code=code, status=second_status):
                self.tailscale.reset()
                self.tailscale.write_status([found])
                self.tailscale.write_status(number=2, **second_status)
                document = self.discover()
                self.assertEqual(document["devices"], [self.unavailable(device, code)])
                self.assertEqual(self.tailscale.calls(), [["status", "--json"]] * 2)
        self.assertEqual(device.sshd.accepted(), 0)

        self.tailscale.reset()
        self.tailscale.write_status([found])
        self.assertEqual(self.discover()["devices"], [self.entry(device, "reachable", catalog=device.export())])

    def test_a_fetch_failure_or_a_foreign_directory_is_the_device_entry(self):
        junk, republished = self.add_device(behaviour="junk"), self.add_device()
        self.tailscale.write_status([peer("nJunk1", junk.address), peer("nRepub1", republished.address)])
        self.trust((junk, "nJunk1"), (republished, "nRepub1"))
        republished.change_generation()
        document = self.discover()
        self.assertEqual(document["devices"], [self.unavailable(junk, "invalid_json"),
                                               self.unavailable(republished, "catalog_endpoint_binding_mismatch")])
        self.assertEqual(document["sources"], self.source("partial", 0))

    def test_devices_after_the_budget_is_spent_are_listed_without_a_route_check(self):
        stalled = [self.add_device(behaviour="stall") for _ in range(3)]
        last = self.add_device()
        devices = stalled + [last]
        self.tailscale.write_status([peer(f"nPeer{i}", d.address) for i, d in enumerate(devices)])
        self.trust(*[(d, f"nPeer{i}") for i, d in enumerate(devices)])
        started = time.monotonic()
        document = self.discover(timeout=allowance(60))
        elapsed = time.monotonic() - started
        self.assertEqual(document["devices"], [self.unavailable(d, "catalog_unreachable") for d in stalled] +
                         [self.unavailable(last, "catalog_discovery_budget_exhausted")])
        # Three fetches of at most 5 seconds each spend the 15-second budget; the last device
        # has less than one second left, so neither the status nor ssh is run for it.
        self.assertEqual([c[0] for c in self.tailscale.calls()], ["status"] + ["status", "nc"] * 3)
        self.assertEqual(last.sshd.accepted(), 0)
        self.assertGreater(elapsed, 14.5)
        self.assertLess(elapsed, 15 + allowance(5))

    def test_a_stop_during_a_fetch_prints_no_snapshot(self):
        stalled = self.add_device(behaviour="stall")
        self.tailscale.write_status([peer("nPeer1", stalled.address)])
        self.trust((stalled, "nPeer1"))
        client = subprocess.Popen(self.lab.client_words(*self.discover_words()), env=self.lab.user.environment(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        wait_until(lambda: ["nc", stalled.address, str(stalled.port)] in self.tailscale.calls(), allowance(10),
                   "the fetch did not start")
        started = time.monotonic()
        client.send_signal(signal.SIGINT)
        out, err = client.communicate(timeout=allowance(10))
        self.assertLess(time.monotonic() - started, allowance(2))
        self.assertEqual(client.returncode, 130, err)
        self.assertEqual(json.loads(out), {"state": "error", "error": "interrupted",
                                           "next_action": "The command was interrupted. Run it again."})
        self.assertEqual(out.count(b"\n"), 1)


class TailscaleDaemonRefused(TailscaleCase):
    """Failures of the whole channel: an error line, exit status 2, and no device is contacted."""

    def setUp(self):
        super().setUp()
        self.tailscale.write_status([peer("nPeer1", "100.64.0.1")])
        self.trust()

    def test_client_and_socket_paths_that_others_could_substitute(self):
        folder = self.tailscale.dir
        link = os.path.join(folder, "link")
        os.symlink(self.tailscale.binary, link)
        group_writable = FakeTailscale.install_client(folder, "group-writable", 0o775)
        not_executable = FakeTailscale.install_client(folder, "not-executable", 0o644)
        foreign = FakeTailscale.install_client(folder, "foreign")
        os.chown(foreign, NOBODY, NOBODY)
        open_folder = os.path.join(folder, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o1777)
        in_open_folder = FakeTailscale.install_client(open_folder)

        socket_link = os.path.join(self.tailscale.socket_dir, "link.sock")
        os.symlink(self.tailscale.socket, socket_link)
        plain_file = os.path.join(self.tailscale.socket_dir, "plain")
        open(plain_file, "w").close()
        foreign_socket = self.tailscale.bind_socket(self.tailscale.socket_dir, "foreign.sock")
        os.chown(foreign_socket, NOBODY, NOBODY)
        open_socket = self.tailscale.bind_socket(open_folder)
        foreign_folder = os.path.join(folder, "foreign-folder")
        os.mkdir(foreign_folder, 0o755)
        foreign_folder_socket = self.tailscale.bind_socket(foreign_folder)
        os.chown(foreign_folder, NOBODY, NOBODY)

        cases = [
            ({"binary": os.path.join(folder, "missing")}, "catalog_tailscale_invalid_binary"),
            ({"binary": "tailscale"}, "catalog_tailscale_invalid_binary"),
            ({"binary": link}, "catalog_tailscale_invalid_binary"),
            ({"binary": group_writable}, "catalog_tailscale_invalid_binary"),
            ({"binary": not_executable}, "catalog_tailscale_invalid_binary"),
            ({"binary": foreign}, "catalog_tailscale_invalid_binary"),
            ({"binary": in_open_folder}, "catalog_tailscale_invalid_binary"),
            ({"socket_path": os.path.join(self.tailscale.socket_dir, "missing.sock")},
             "catalog_tailscale_invalid_socket"),
            ({"socket_path": "run/tailscaled.sock"}, "catalog_tailscale_invalid_socket"),
            ({"socket_path": socket_link}, "catalog_tailscale_invalid_socket"),
            ({"socket_path": plain_file}, "catalog_tailscale_invalid_socket"),
            ({"socket_path": foreign_socket}, "catalog_tailscale_invalid_socket"),
            ({"socket_path": open_socket}, "catalog_tailscale_invalid_socket"),
            ({"socket_path": foreign_folder_socket}, "catalog_tailscale_invalid_socket"),
        ]
        for paths, code in cases:
            with self.subTest(paths=paths):
                self.assertEqual(self.discover(status=2, **paths), self.error_line(code))
        self.assertEqual(self.tailscale.calls(), [])

        # A client of the user's own, in a folder of the user's own, is as good as root's.
        own_folder = os.path.join(folder, "own")
        os.mkdir(own_folder, 0o755)
        own = FakeTailscale.install_client(own_folder)
        shutil.copyfile(os.path.join(folder, "status.json"), os.path.join(own_folder, "status.json"))
        self.lab.user.own(own_folder)
        self.assertEqual(self.discover(binary=own)["sources"], self.source("ok", 1))

    def test_a_client_that_fails_stalls_or_answers_junk(self):
        cases = [
            ("fail", None, "catalog_tailscale_unavailable"),
            ("junk", None, "catalog_tailscale_invalid_status"),
            ("ok", {"Version": "1.101.4"}, "catalog_tailscale_unsupported_version"),
            ("ok", {"BackendState": "NeedsLogin"}, "catalog_tailscale_unavailable"),
            ("ok", {"Peer": {"nodekey:x": peer("nPeer1", "192.168.1.5")}}, "catalog_tailscale_invalid_status"),
            ("stall", None, "catalog_tailscale_unavailable"),
        ]
        for mode, change, code in cases:
            with self.subTest(mode=mode, change=change):
                self.tailscale.reset()
                self.tailscale.set_mode(mode)
                self.tailscale.write_status([peer("nPeer1", "100.64.0.1")], **(change or {}))
                started = time.monotonic()
                self.assertEqual(self.discover(status=2), self.error_line(code))
                self.assertLess(time.monotonic() - started, 3 + allowance(3))
                self.assertEqual(self.tailscale.calls(), [["status", "--json"]])

        # The status is read strictly: a repeated key is refused.
        self.tailscale.reset()
        self.tailscale.write_status([])
        with open(os.path.join(self.tailscale.dir, "status.json")) as f:
            text = f.read()
        self.tailscale.write("status.json", text.replace('"BackendState"', '"BackendState": "Stopped", "BackendState"'))
        self.assertEqual(self.discover(status=2), self.error_line("catalog_tailscale_invalid_status"))


class TailscaleConnect(TailscaleCase):
    def send(self, session, recipient):
        message_id = str(uuid.uuid4())
        return message_id, session.call("send", recipient, "--id", message_id, "--message", "over tailscale",
                                        timeout=allowance(60))

    def test_calls_go_through_the_client_while_the_peer_keeps_its_address(self):
        device = self.add_device()
        self.tailscale.write_status([peer("nPeer1CNTRL", device.address)])
        self.trust((device, "nPeer1CNTRL"))
        session = self.lab.start_client("catalog", "connect", "Alice at device1", *self.channel_words())
        self.addCleanup(session.dispose)
        session.initialize()
        delivered, result = self.send(session, "alice")
        self.assertFalse(result["isError"], result)
        self.assertEqual(device.inbox("alice"), [delivered])
        # Every SSH connection, the directory fetch's and the call's, went through the client's nc
        # after a fresh look at the status.
        calls = self.tailscale.calls()
        self.assertEqual(calls[-2:], [["status", "--json"], ["nc", device.address, str(device.port)]])
        connections = calls.count(["nc", device.address, str(device.port)])
        wait_until(lambda: device.sshd.accepted() == connections, allowance(5), "not every nc reached sshd")

        # The peer comes back at another address: the next call is refused before ssh runs.
        self.tailscale.write_status([peer("nPeer1CNTRL", "100.64.0.77")])
        contacts = device.sshd.accepted()
        _, result = self.send(session, "alice")
        self.assertEqual((result["isError"], result["content"][0]["text"]), (True, ROUTE_CHANGED))
        self.assertEqual(device.sshd.accepted(), contacts)
        self.assertEqual(self.tailscale.calls()[-1], ["status", "--json"])
        self.assertEqual(device.inbox("alice"), [delivered])
        self.assertEqual(session.close(timeout=allowance(30))[0], 0)


if __name__ == "__main__":
    unittest.main()
