"""`catalog discover --via ssh` and `catalog connect` against devices behind real OpenSSH servers,
run as a test user with the real ssh client: what each device's fetch yields, the shared time
budget, stop requests, and an MCP session whose calls reach only the selected profile."""

import json
import os
import signal
import subprocess
import time
import unittest
import uuid

from catalog_devices import SSH, DeviceLabCase
from mailbox_fixture import allowance, wait_until

SCOPE = ("Snapshot from explicitly pinned SSH IPv4 addresses. No multicast or Tailscale discovery. Reachability is "
         "not agent liveness.")
INTERRUPTED = {"state": "error", "error": "interrupted", "next_action": "The command was interrupted. Run it again."}
NOT_SENT = ("Remote mailbox connection failed before sending the command. Check the configured endpoint; no mailbox "
            "command was sent.")
BUDGET = 15


def reachable(device):
    return {"device_id": device.identity["device_id"], "trust": "known", "directory_state": "reachable",
            "via": "ssh", "catalog": device.export()}


def unavailable(device, code):
    return {"device_id": device.identity["device_id"], "trust": "known", "directory_state": "unavailable",
            "via": "ssh", "error": code}


def snapshot(entries):
    status = "partial" if any(e["directory_state"] == "unavailable" for e in entries) else "ok"
    return {"devices": entries, "sources": [{"source": "ssh", "via": "ssh", "status": status}], "scope": SCOPE}


def wait_for_ssh(lab, device, remote_command):
    """The argument list and environment of the client's ssh process running this remote command
    on this device, once it runs."""
    found = {}

    def running():
        for pid in lab.user.processes():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = [w.decode() for w in f.read().split(b"\0")[:-1]]
                with open(f"/proc/{pid}/environ", "rb") as f:
                    pairs = [w.decode().partition("=") for w in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            if argv[:1] == [SSH] and argv[-2:] == [device.address, remote_command]:
                found.update(argv=argv, environment={k: v for k, _, v in pairs})
                return True
        return False

    wait_until(running, allowance(10), f"no ssh process to {device.address} for {remote_command}")
    return found


class Discover(DeviceLabCase):
    def test_each_device_is_fetched_and_vetted_in_trust_file_order(self):
        good = self.lab.add_device()
        wrong_key = self.lab.add_device(behaviour="wrong_host_key")
        junk = self.lab.add_device(behaviour="junk")
        new_generation = self.lab.add_device()
        republished = self.lab.add_device()
        unbound = self.lab.add_device()
        silent = self.lab.add_device()
        withdrawn = self.lab.add_device()
        self.lab.write_trust([])
        self.assertEqual(self.client_json(*self.lab.discover_words()), snapshot([]))

        self.lab.write_trust()
        self.assertEqual(self.client_json(*self.lab.discover_words()),
                         snapshot([reachable(good), unavailable(wrong_key, "catalog_unreachable"),
                                   unavailable(junk, "invalid_json"), reachable(new_generation),
                                   reachable(republished), reachable(unbound), reachable(silent),
                                   reachable(withdrawn)]))

        stale_binding = republished.export_profile("alice")["binding_id"]
        republished.republish("alice")
        self.assertNotEqual(republished.export_profile("alice")["binding_id"], stale_binding)
        pinned = self.lab.trust_entry(new_generation)
        new_generation.change_generation()
        silent.sshd.stop()
        # Its endpoint then fails on standard error with status 2.
        os.unlink(withdrawn.config)
        entries = [self.lab.trust_entry(device) for device in (good, wrong_key, junk)]
        entries += [pinned, self.lab.trust_entry(republished), self.lab.trust_entry(unbound, ssh_address=None),
                    self.lab.trust_entry(silent), self.lab.trust_entry(withdrawn)]
        self.lab.write_trust(entries)
        contacts = unbound.sshd.accepted()
        self.assertEqual(self.client_json(*self.lab.discover_words()),
                         snapshot([reachable(good), unavailable(wrong_key, "catalog_unreachable"),
                                   unavailable(junk, "invalid_json"),
                                   unavailable(new_generation, "catalog_endpoint_binding_mismatch"),
                                   reachable(republished), unavailable(unbound, "catalog_ssh_not_bound"),
                                   unavailable(silent, "catalog_unreachable"),
                                   unavailable(withdrawn, "catalog_unreachable")]))
        self.assertEqual(unbound.sshd.accepted(), contacts, "a device without an address was contacted")

    def test_stalled_devices_share_the_budget(self):
        stalled = [self.lab.add_device(behaviour="stall") for _ in range(3)]
        late = self.lab.add_device()
        unbound = self.lab.add_device()
        self.lab.write_trust([self.lab.trust_entry(d) for d in stalled + [late]] +
                             [self.lab.trust_entry(unbound, ssh_address=None)])
        first = stalled[0]
        started = time.monotonic()
        process = self.started(self.lab.discover_words(), SHELL="/bin/bash")
        fetch = wait_for_ssh(self.lab, first, "catalog")
        self.assertEqual(fetch["argv"], self.lab.ssh_words(first, "catalog"))
        self.assertEqual((fetch["environment"].get("LC_ALL"), fetch["environment"].get("SHELL")), ("C", "/bin/sh"))
        out, err = process.communicate(timeout=BUDGET + allowance(30))
        elapsed = time.monotonic() - started
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(json.loads(out),
                         snapshot([unavailable(d, "catalog_unreachable") for d in stalled] +
                                  [unavailable(late, "catalog_discovery_budget_exhausted"),
                                   unavailable(unbound, "catalog_ssh_not_bound")]))
        # Each stalled fetch ends at its own ceiling, so the third one ends with the budget.
        self.assertGreaterEqual(elapsed, BUDGET - 0.5)
        self.assertLess(elapsed, BUDGET + allowance(4))
        self.assertEqual(late.sshd.accepted(), 0, "a device past the budget was contacted")

    def test_a_stop_during_a_fetch_prints_only_the_interrupted_error(self):
        stalled = self.lab.add_device(behaviour="stall")
        good = self.lab.add_device()
        self.lab.write_trust()
        interrupted_line = json.dumps(INTERRUPTED, separators=(",", ":")) + "\n"
        for command, stop, printed in [("discover", signal.SIGINT, (interrupted_line, "")),
                                       ("discover", signal.SIGTERM, (interrupted_line, "")),
                                       ("connect", signal.SIGINT, ("", "mivak catalog: interrupted\n"))]:
            with self.subTest(command=command, stop=stop):
                words = (self.lab.discover_words() if command == "discover" else
                         self.lab.connect_words(good.profiles["alice"]))
                process = self.started(words)
                wait_for_ssh(self.lab, stalled, "catalog")
                stopped = time.monotonic()
                process.send_signal(stop)
                out, err = process.communicate(timeout=allowance(30))
                self.assertLess(time.monotonic() - stopped, allowance(2))
                self.assertEqual((process.returncode, out.decode(), err.decode()), (130, *printed))
                wait_until(lambda: not self.ssh_processes(), allowance(5), "the fetch's ssh outlived the command")
        self.assertEqual(good.sshd.accepted(), 0)

    def started(self, words, **environment):
        process = subprocess.Popen(self.lab.client_words(*words),
                                   env=dict(self.lab.user.environment(), **environment), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def finish():
            if process.poll() is None:
                process.kill()
            process.communicate()

        self.addCleanup(finish)
        return process

    def ssh_processes(self):
        return [words for words in self.lab.user.command_lines() if words and words[0] == SSH]


class Connect(DeviceLabCase):
    def setUp(self):
        super().setUp()
        self.device = self.lab.add_device()
        self.other = self.lab.add_device()
        self.lab.write_trust()

    def connected(self, profile):
        session = self.lab.start_client(*self.lab.connect_words(profile), SHELL="/bin/bash")
        self.addCleanup(session.dispose)
        return session, session.initialize()["result"]

    def expected_binding(self, device, peer):
        profile = device.export_profile(peer)
        return {"schema_version": 1, **device.identity,
                "profiles": [{key: profile[key] for key in ("profile_id", "binding_id", "peer_name")}]}

    def send(self, session, recipient):
        message_id = str(uuid.uuid4())
        return message_id, session.call("send", recipient, "--id", message_id, "--message", "over connect",
                                        timeout=allowance(60))

    def test_calls_reach_only_the_selected_profile_while_its_binding_holds(self):
        session, handshake = self.connected(self.device.profiles["alice"])
        self.assertEqual(handshake["_meta"], {"mivakorum/catalog": self.expected_binding(self.device, "alice")})

        delivered, result = self.send(session, "alice")
        self.assertFalse(result["isError"], result)
        self.assertEqual(result["structuredContent"]["result"]["sender"], "hub")
        self.assertEqual(self.device.inbox("alice"), [delivered])
        _, result = self.send(session, "bob")
        self.assertEqual((result["isError"], result["content"][0]["text"]), (True, "catalog_profile_not_published"))
        self.assertEqual(self.device.inbox("bob"), [])
        self.assertEqual(self.other.inbox("alice"), [])
        contacts = self.device.sshd.accepted()
        own_binding = session.request("tools/call", {"name": "mivak", "arguments": {
            "args": ["send", "alice", "--message", "x"], "_catalog_binding": handshake["_meta"]["mivakorum/catalog"]}})
        self.assertTrue(own_binding["result"]["isError"], own_binding)
        self.assertEqual(self.device.sshd.accepted(), contacts, "a call bringing its own binding was forwarded")

        # SIGINT is not the end of a session; end of input is.
        session.process.send_signal(signal.SIGINT)
        inbox = session.call("inbox", timeout=allowance(60))
        self.assertFalse(inbox["isError"], inbox)

        self.device.republish("alice")
        _, result = self.send(session, "alice")
        self.assertEqual((result["isError"], result["content"][0]["text"]), (True, NOT_SENT))
        self.assertEqual(self.device.inbox("alice"), [delivered])
        status, err = session.close(timeout=allowance(30))
        self.assertEqual((status, err), (0, ""))

    def test_a_new_host_key_refuses_the_next_call(self):
        session, _ = self.connected("Alice at device2")
        delivered, result = self.send(session, "alice")
        self.assertFalse(result["isError"], result)
        waiting = session.start("tools/call", {"name": "mivak", "arguments": {"args": ["wait", delivered,
                                                                                        "--seconds", "2"]}})
        call = wait_for_ssh(self.lab, self.other, "mcp")
        self.assertEqual(call["argv"], self.lab.ssh_words(self.other, "mcp"))
        self.assertEqual(call["environment"].get("SHELL"), "/bin/sh")
        session.answer(waiting, timeout=allowance(60))
        self.other.change_host_key()
        contacts = self.other.sshd.accepted()
        _, result = self.send(session, "alice")
        self.assertEqual((result["isError"], result["content"][0]["text"]), (True, NOT_SENT))
        self.assertEqual(self.other.sshd.accepted(), contacts)
        self.assertEqual(self.other.inbox("alice"), [delivered])
        self.assertEqual(session.close(timeout=allowance(30))[0], 0)

    def test_a_profile_that_cannot_be_selected_starts_no_session(self):
        self.device.publish("carol", "Twin")
        self.other.publish("carol", "Twin")
        for profile, code in [("Alice\tat device1", "catalog_invalid_text"), ("x" * 129, "catalog_invalid_text"),
                              ("alice", "catalog_profile_unavailable"),
                              (self.device.profiles["alice"].upper(), "catalog_profile_unavailable"),
                              ("Twin", "catalog_ambiguous_profile")]:
            with self.subTest(profile=profile):
                status, out, err = self.lab.run_client(*self.lab.connect_words(profile))
                self.assertEqual((status, out, err), (2, "", f"mivak catalog: {code}\n"))


if __name__ == "__main__":
    unittest.main()
