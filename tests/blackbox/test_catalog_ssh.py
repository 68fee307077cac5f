"""The catalogue endpoint behind a real OpenSSH server: a forced command with `restrict` in
`authorized_keys` for a user the test creates, reached with the real ssh client."""

import json
import os
import shutil
import subprocess
import unittest
import uuid

from catalog_devices import SSH, Sshd, TestUser, free_port, keygen, openssh_missing, own_loopback_block
from catalog_fixture import CatalogCase
from mailbox_fixture import MIVAK_BIN, allowance
from mcp_client import McpProcess


class ForcedCommand(CatalogCase):
    def setUp(self):
        reason = openssh_missing()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.user = TestUser(self.dir)
        self.addCleanup(self.user.remove)
        # The endpoint runs as that user on its own mailbox and catalogue.
        program = os.path.join(self.dir, "mivak")
        shutil.copy(MIVAK_BIN, program)
        self.user.own(self.dir)
        self.run_options = {"user": self.user.uid, "group": self.user.gid}
        self.address = own_loopback_block() + "1"
        self.port = free_port(self.address)
        self.start_sshd(program)

    def start_sshd(self, program):
        keys = os.path.join(self.dir, "keys")
        os.mkdir(keys, 0o700)
        host_key = keygen(os.path.join(keys, "host"))
        self.client_key = os.path.join(keys, "client")
        client_public = keygen(self.client_key)
        self.known_hosts = os.path.join(keys, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write(f"[{self.address}]:{self.port} {host_key}\n")
        authorized = os.path.join(self.dir, "authorized_keys")
        with open(authorized, "w") as f:
            f.write(f'command="{program} catalog serve --config {self.config}",restrict {client_public}\n')
        os.chmod(authorized, 0o644)
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress {self.address}\nHostKey {keys}/host\nPidFile none\n"
                    f"UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    f"PubkeyAuthentication yes\nAuthorizedKeysFile {authorized}\nAllowUsers {self.user.name}\n"
                    "PrintMotd no\nPrintLastLog no\nLogLevel INFO\n")
        sshd = Sshd(config, self.address, self.port)
        sshd.start()
        self.addCleanup(sshd.stop)

    def ssh_words(self, remote_command):
        return [SSH, "-F", "/dev/null", "-p", str(self.port), "-i", self.client_key, "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                "UserKnownHostsFile=" + self.known_hosts, "-o", "ConnectTimeout=10",
                f"{self.user.name}@{self.address}", remote_command]

    def test_directory_mcp_send_and_refusal(self):
        done = subprocess.run(self.ssh_words("catalog"), capture_output=True, timeout=allowance(30))
        self.assertEqual(done.returncode, 0, done.stderr)
        directory = json.loads(done.stdout)
        self.assertEqual(done.stdout.count(b"\n"), 1)
        self.assertEqual((directory["device_id"], directory["sender"]), (self.identity["device_id"], "hub"))
        self.assertEqual([(p["peer_name"], p["binding_state"]) for p in directory["profiles"]],
                         [("alice", "current"), ("bob", "current")])

        client = McpProcess(self.ssh_words("mcp"), dict(os.environ))
        self.addCleanup(client.dispose)
        handshake = client.initialize()["result"]
        self.assertEqual(handshake["_meta"], {"mivakorum/catalog": self.binding()})
        message_id = str(uuid.uuid4())
        result = client.call("send", "alice", "--id", message_id, "--message", "over ssh",
                             _catalog_binding=self.binding(self.profiles[:1]))
        self.assertFalse(result["isError"], result)
        self.assertEqual(result["structuredContent"]["result"]["sender"], "hub")
        refused = client.call("send", "carol", "--id", str(uuid.uuid4()), "--message", "x")
        self.assertEqual(refused["content"][0]["text"], "catalog_profile_not_published")
        status, _ = client.close(timeout=allowance(30))
        self.assertEqual(status, 0)
        inbox = self.json_of("--as", "alice", "inbox")
        self.assertEqual([m["id"] for m in inbox["messages"]], [message_id])

        for command in ["sh", "catalog --help", "mcp "]:
            done = subprocess.run(self.ssh_words(command), capture_output=True, timeout=allowance(30))
            self.assertEqual(done.returncode, 2, command)
            self.assertEqual(done.stdout, b"")
            self.assertIn(b"mivak catalog: catalog_remote_command_refused\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
