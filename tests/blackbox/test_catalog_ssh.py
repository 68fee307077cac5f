"""The catalogue endpoint behind a real OpenSSH server: a forced command with `restrict` in
`authorized_keys` for a user the test creates, reached with the real ssh client."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import time
import unittest
import uuid

from catalog_fixture import CatalogCase
from mailbox_fixture import MIVAK_BIN, allowance
from mcp_client import McpProcess

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ForcedCommand(CatalogCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("creating the test user needs root")
        if not (os.path.exists(SSHD) and shutil.which("ssh") and shutil.which("ssh-keygen")):
            self.skipTest("OpenSSH server or client is not installed")
        super().setUp()
        self.user = "mivak-ssh-" + uuid.uuid4().hex[:8]
        # A password of "*" is no password, but unlike useradd's default "!" it does not lock the
        # account, which sshd would refuse.
        subprocess.run(["useradd", "-M", "-p", "*", "-d", self.dir, "-s", "/bin/sh", self.user], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", self.user], capture_output=True)
        entry = pwd.getpwnam(self.user)
        # The endpoint runs as that user on its own mailbox and catalogue.
        program = os.path.join(self.dir, "mivak")
        shutil.copy(MIVAK_BIN, program)
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, entry.pw_uid, entry.pw_gid)
        self.run_options = {"user": entry.pw_uid, "group": entry.pw_gid}
        self.port = free_port()
        self.start_sshd(program)

    def keygen(self, path):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        with open(path + ".pub") as f:
            return f.read().strip()

    def start_sshd(self, program):
        keys = os.path.join(self.dir, "keys")
        os.mkdir(keys, 0o700)
        host_key = self.keygen(os.path.join(keys, "host"))
        self.client_key = os.path.join(keys, "client")
        client_public = self.keygen(self.client_key)
        self.known_hosts = os.path.join(keys, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {host_key}\n")
        authorized = os.path.join(self.dir, "authorized_keys")
        with open(authorized, "w") as f:
            f.write(f'command="{program} catalog serve --config {self.config}",restrict {client_public}\n')
        os.chmod(authorized, 0o644)
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {keys}/host\nPidFile none\n"
                    f"UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    f"PubkeyAuthentication yes\nAuthorizedKeysFile {authorized}\nAllowUsers {self.user}\n"
                    "PrintMotd no\nPrintLastLog no\nLogLevel ERROR\n")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.addCleanup(self.stop_sshd)
        deadline = time.monotonic() + allowance(10)
        while True:
            if self.sshd.poll() is not None:
                self.skipTest("sshd cannot start: " + self.sshd.stderr.read().decode().strip())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.skipTest("sshd does not accept connections")
                time.sleep(0.05)

    def stop_sshd(self):
        self.sshd.terminate()
        self.sshd.wait(10)
        self.sshd.stderr.close()

    def ssh_words(self, remote_command):
        return ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.client_key, "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                "UserKnownHostsFile=" + self.known_hosts, "-o", "ConnectTimeout=10",
                f"{self.user}@127.0.0.1", remote_command]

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
