"""`catalog discover` and `catalog connect` up to the point where they would reach another device:
the profile text, the trust file's rules, the channel options and a stop during discovery. Every
failure of `discover` is its JSON error line on standard output; `connect` keeps standard output
for MCP and reports on standard error."""

import json
import os
import signal
import socket
import subprocess
import uuid

from mailbox_fixture import MIVAK_BIN, MailboxCase, allowance

NEXT_ACTION = ("Correct what the error code names and run the command again. mivak catalog --help lists the "
               "commands.")
INTERRUPTED_ACTION = "The command was interrupted. Run it again."


def write_private(path, text, mode=0o600):
    if os.path.lexists(path):
        os.unlink(path)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "w") as f:
        f.write(text)
    os.chmod(path, mode)


class TrustCase(MailboxCase):
    def setUp(self):
        super().setUp()
        self.keys = os.path.join(self.dir, "keys")
        os.mkdir(self.keys, 0o700)
        self.identity = os.path.join(self.keys, "id_ed25519")
        self.known_hosts = os.path.join(self.keys, "known_hosts")
        write_private(self.identity, "not a key\n")
        write_private(self.known_hosts, "")
        self.trust = os.path.join(self.dir, "trust.json")
        # Relative paths in a trust file would name files here.
        self.run_options = {"cwd": self.dir}

    def device(self, **changes):
        entry = {"device_id": str(uuid.uuid4()), "mailbox_id": str(uuid.uuid4()), "generation": str(uuid.uuid4()),
                 "sender": "hub", "ssh_user": "build", "ssh_port": 22, "identity_file": self.identity,
                 "known_hosts_file": self.known_hosts, "ssh_address": "127.0.0.1"}
        entry.update(changes)
        return {key: value for key, value in entry.items() if value is not None}

    def write_trust(self, devices, schema_version=1, mode=0o600):
        write_private(self.trust, json.dumps({"schema_version": schema_version, "devices": devices}), mode)

    def discover_words(self, *extra):
        return ["catalog", "discover", "--trust", self.trust, "--via", "ssh", *extra]

    def connect_words(self, profile, *extra):
        return ["catalog", "connect", profile, "--trust", self.trust, "--via", "ssh", *extra]

    def failure(self, subcommand, *extra, profile="review", db=False):
        """Runs discover or connect expecting exit status 2; returns the error code it reported."""
        words = self.discover_words(*extra) if subcommand == "discover" else self.connect_words(profile, *extra)
        status, out, err = self.run_mivak(*words, db=db)
        self.assertEqual(status, 2, f"{subcommand} {extra}: {out}{err}")
        if subcommand == "discover":
            self.assertEqual(err, "")
            document = json.loads(out)
            self.assertEqual(out, json.dumps(document, separators=(",", ":")) + "\n")
            self.assertEqual(document["next_action"], NEXT_ACTION)
            self.assertEqual(document["state"], "error")
            return document["error"]
        self.assertEqual(out, "", "connect wrote to standard output")
        self.assertTrue(err.startswith("mivak catalog: ") and err.endswith("\n") and err.count("\n") == 1, err)
        return err[len("mivak catalog: "):-1]


class ProfileTextTest(TrustCase):
    def test_the_profile_text_is_checked_before_the_trust_file_is_read(self):
        # No trust file exists: a text that passes goes on to read it and fails there.
        cases = [("x" * 129, "catalog_invalid_text"), ("re\tview", "catalog_invalid_text"),
                 ("review\u0085", "catalog_invalid_text"), ("review\u007f", "catalog_invalid_text"),
                 ("x" * 128, "file_not_found"), ("é" * 64, "file_not_found"), ("Code review", "file_not_found")]
        for profile, code in cases:
            with self.subTest(profile=profile):
                self.assertEqual(self.failure("connect", profile=profile), code)


class TrustFileTest(TrustCase):
    def test_trust_file_faults_stop_both_subcommands_before_any_program_runs(self):
        relative = os.path.relpath(self.identity, self.dir)
        with open(os.path.join(self.keys, "key%h"), "w"):
            pass
        os.chmod(os.path.join(self.keys, "key%h"), 0o600)
        cases = [
            ("missing file", None, "file_not_found"),
            ("readable by others", lambda: self.write_trust([self.device()], mode=0o644),
             "catalog_config_must_be_private_owned_file"),
            ("not JSON", lambda: write_private(self.trust, "{"), "invalid_json"),
            ("unknown key", lambda: self.write_trust([self.device(port=22)]), "invalid_json"),
            ("schema 2", lambda: self.write_trust([self.device()], schema_version=2), "catalog_invalid_trust"),
            ("17 devices", lambda: self.write_trust([self.device() for _ in range(17)]), "catalog_invalid_trust"),
            ("upper-case device id", lambda: self.write_trust([self.device(device_id=str(uuid.uuid4()).upper())]),
             "catalog_requires_canonical_uuid"),
            ("bad address", lambda: self.write_trust([self.device(ssh_address="192.168.001.20")]),
             "catalog_invalid_ssh_address"),
            ("relative key", lambda: self.write_trust([self.device(identity_file=relative)]),
             "catalog_invalid_ssh_file"),
            ("key path ssh would expand",
             lambda: self.write_trust([self.device(identity_file=os.path.join(self.keys, "key%h"))]),
             "catalog_invalid_ssh_file"),
            ("missing known hosts",
             lambda: self.write_trust([self.device(known_hosts_file=os.path.join(self.keys, "absent"))]),
             "file_not_found"),
        ]
        for what, prepare, code in cases:
            with self.subTest(what):
                if os.path.exists(self.trust):
                    os.unlink(self.trust)
                if prepare:
                    prepare()
                self.assertEqual(self.failure("discover"), code)
                self.assertEqual(self.failure("connect"), code)

    def test_channel_options_are_judged_after_the_trust_file(self):
        self.write_trust([self.device()])
        self.assertEqual(self.failure("discover", "--interface", "eth0"), "catalog_ssh_omit_interface")
        self.assertEqual(self.failure("connect", "--interface", "eth0"), "catalog_ssh_omit_interface")
        self.write_trust([self.device(ssh_port=0)])
        self.assertEqual(self.failure("discover", "--interface", "eth0"), "catalog_invalid_trust")
        self.assertEqual(self.failure("discover", db=self.db), "catalog_binding_fixed_omit_db_and_as")
        self.assertEqual(self.failure("connect", db=self.db), "catalog_binding_fixed_omit_db_and_as")


class WithoutNetworkTest(TrustCase):
    def test_discover_prints_one_line_even_when_devices_are_unavailable(self):
        unbound = self.device(ssh_address=None)
        self.write_trust([unbound])
        document = self.json_of(*self.discover_words(), db=False)
        self.assertEqual(document["devices"], [{"device_id": unbound["device_id"], "trust": "known",
                                                "directory_state": "unavailable", "via": "ssh",
                                                "error": "catalog_ssh_not_bound"}])
        self.assertEqual(document["sources"], [{"source": "ssh", "via": "ssh", "status": "partial"}])
        self.write_trust([])
        document = self.json_of(*self.discover_words(), db=False)
        self.assertEqual((document["devices"], document["sources"][0]["status"]), ([], "ok"))

    def test_connect_without_a_reachable_profile_serves_nothing(self):
        self.write_trust([self.device(ssh_address=None)])
        status, out, err = self.run_mivak(*self.connect_words("review"), db=False, stdin=b"")
        self.assertEqual((status, out, err), (2, "", "mivak catalog: catalog_profile_unavailable\n"))

    def test_a_stop_during_discovery_ends_with_the_interrupted_error(self):
        # A listener that accepts and never answers holds the fetch's ssh in its banner wait.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            port = listener.getsockname()[1]
            self.write_trust([self.device(ssh_port=port)])
            for subcommand, words in (("discover", self.discover_words()), ("connect", self.connect_words("review"))):
                with self.subTest(subcommand):
                    process = subprocess.Popen([MIVAK_BIN, *words], env=self.env, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                    listener.settimeout(allowance(20))
                    held, _ = listener.accept()
                    process.send_signal(signal.SIGINT)
                    out, err = process.communicate(timeout=allowance(20))
                    held.close()
                    self.assertEqual(process.returncode, 130, err)
                    if subcommand == "discover":
                        self.assertEqual(json.loads(out), {"state": "error", "error": "interrupted",
                                                           "next_action": INTERRUPTED_ACTION})
                        self.assertEqual(err.decode(), "")
                    else:
                        self.assertEqual((out.decode(), err.decode()), ("", "mivak catalog: interrupted\n"))
