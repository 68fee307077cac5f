"""Devices that publish catalogues behind real OpenSSH servers, and a trusting client.

A `DeviceLab` makes one test user, a name unique to the run, who owns everything: each device's
mailbox and catalogue (made with `catalog publish`), the client's identity key, its known-hosts file
and its trust file. Each device gets its own host key and its own `sshd -D` on an address of its own
(127.A.B.1, 127.A.B.2, ... in a block of the loopback range that is the lab's own) whose
`authorized_keys` gives the client's key the forced command `catalog serve` with `restrict`. The client side runs as the test user with the real ssh client.

A device can be made bad: a known-hosts line with another key ("wrong_host_key"), a forced command
that prints junk ("junk") or that answers nothing until the client gives up ("stall"); and changed
later: a profile republished (new binding), a new generation, a new host key.

Everything that starts a server or the client can run behind a command prefix such as
`ip netns exec NAME`, so that the servers live in a network namespace a test made."""

import json
import os
import pwd
import queue
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from mailbox_fixture import MIVAK_BIN, allowance, program_for_others
from mcp_client import McpProcess

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"
CLIENT_PATH = "/usr/bin:/bin"


def openssh_missing():
    """Why the real-OpenSSH tests cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "creating the test user and starting sshd need root"
    if not all(os.access(p, os.X_OK) for p in (SSHD, SSH, SSH_KEYGEN)):
        return "the OpenSSH server or client is not installed"
    if not os.access(SETPRIV, os.X_OK):
        return "setpriv is not installed"
    return None


def own_loopback_block():
    """A block "127.A.B." of the loopback range, A and B drawn at random, where no other test binds
    anything (they bind 127.0.0.1, and clients connect from there). A port found free on one of its
    addresses therefore stays free until the server given it binds it, however many tests run at
    once."""
    draw = random.SystemRandom()
    return f"127.{draw.randint(1, 254)}.{draw.randint(0, 255)}."


def free_port(address):
    with socket.socket() as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


def keygen(path):
    """Makes an ed25519 key pair at path; returns the public line ("ssh-ed25519 KEY COMMENT")."""
    subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path], check=True)
    with open(path + ".pub") as f:
        return f.read().strip()


def public_key(line):
    """The "TYPE KEY" part of a public key line."""
    return " ".join(line.split()[:2])


class TestUser:
    """A system user with a name unique to the run and no password (unlike useradd's default "!",
    the "*" does not lock the account, which sshd would refuse). `remove` ends what still runs as
    the user and deletes it."""

    def __init__(self, home):
        self.name = "mivak-t-" + uuid.uuid4().hex[:10]
        subprocess.run(["useradd", "-M", "-p", "*", "-d", home, "-s", "/bin/sh", self.name], check=True,
                       capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, home

    def own(self, *paths):
        """Hands these paths, and everything below a directory among them, to the user."""
        for top in paths:
            os.lchown(top, self.uid, self.gid)
            if os.path.isdir(top) and not os.path.islink(top):
                for root, dirs, files in os.walk(top):
                    for name in dirs + files:
                        os.lchown(os.path.join(root, name), self.uid, self.gid)

    def words(self, command):
        """`command` run as the user, with the user's own groups only."""
        return [SETPRIV, f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", "--"] + list(command)

    def environment(self):
        return {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "PATH": CLIENT_PATH,
                "LANG": "C.UTF-8", "SHELL": "/bin/sh"}

    def processes(self):
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.stat(f"/proc/{entry}").st_uid == self.uid:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def command_lines(self):
        """The argument lists of the user's running processes."""
        lines = []
        for pid in self.processes():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            lines.append([w.decode(errors="replace") for w in words])
        return lines

    def remove(self):
        # What runs as this user was started by the test, through sshd or the client; end it by
        # process id so that userdel can go on.
        deadline = time.monotonic() + 5
        while self.processes() and time.monotonic() < deadline:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        subprocess.run(["userdel", self.name], capture_output=True)


class Sshd:
    """One `sshd -D` for one device, logging to a list of lines (`log`)."""

    def __init__(self, config, address, port, prefix=()):
        self.config, self.address, self.port, self.prefix = config, address, port, list(prefix)
        self.log = []
        self.process = None

    def start(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.process = subprocess.Popen(self.prefix + [SSHD, "-D", "-e", "-f", self.config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True, errors="replace")
        lines = queue.Queue()

        def read():
            stream = self.process.stderr
            for line in stream:
                self.log.append(line.rstrip("\n"))
                lines.put(line)
            stream.close()
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        deadline = time.monotonic() + allowance(10)
        while True:
            try:
                line = lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is not None and "Server listening on" in line:
                return
            if line is None:
                self.stop()
                raise RuntimeError("sshd cannot start: " + " | ".join(self.log))

    def accepted(self):
        """How many connections this server has authenticated so far."""
        return sum("Accepted publickey" in line for line in list(self.log))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


STALL_SCRIPT = """#!/bin/sh
# Answers nothing; ends once the connection is gone (writing to it then fails).
while printf . >&2; do sleep 0.2; done
"""

JUNK_SCRIPT = """#!/bin/sh
echo 'this is not a directory'
"""


class Device:
    """One publishing device: a mailbox with the pull peers hub (the sender), alice, bob and carol,
    a catalogue publishing some of them, and its own sshd. `identity` holds the catalogue's
    device_id, mailbox_id, generation and sender; `profiles` maps each published peer name to its
    profile_id."""

    def __init__(self, lab, index, name, address, port, behaviour):
        self.lab, self.index, self.name = lab, index, name
        self.address, self.port = address, port
        self.dir = os.path.join(lab.dir, name)
        os.mkdir(self.dir, 0o700)
        self.db = os.path.join(self.dir, "mail.sqlite3")
        self.config = os.path.join(self.dir, "catalog", "catalog.json")
        self.sshd_dir = os.path.join(lab.server_dir, name)
        os.mkdir(self.sshd_dir, 0o755)
        self.authorized_keys = os.path.join(self.sshd_dir, "authorized_keys")
        self.identity = None
        self.profiles = {}
        self.host_key = None
        self.sshd = None
        self.behaviour = behaviour

    # The remote side ---------------------------------------------------------------------------

    def publish(self, peer, display_name=None, profile_id=None):
        """Publishes (or, with profile_id, republishes under a new binding) one peer."""
        words = ["catalog", "publish", "--config", self.config, peer, "--name",
                 display_name or f"{peer.title()} at {self.name}", "--role", f"Works on {self.name}."]
        if profile_id:
            words += ["--profile-id", profile_id]
        if self.identity is None:
            words = ["--db", self.db, "--as", "hub"] + words + ["--device-name", self.name,
                                                                "--ssh-port", str(self.port)]
        document = self.lab.mivak(*words)
        self.identity = {key: document[key] for key in ("device_id", "mailbox_id", "generation", "sender")}
        self.profiles[peer] = document["profile_id"]
        return document["profile_id"]

    def republish(self, peer):
        """Publishes the peer again under its profile_id: a new binding_id."""
        return self.publish(peer, self.export_profile(peer)["display_name"], self.profiles[peer])

    def export(self):
        return self.lab.mivak("catalog", "export", "--config", self.config)

    def export_profile(self, peer):
        return next(p for p in self.export()["profiles"] if p["peer_name"] == peer)

    def change_generation(self):
        """Gives the catalogue a new generation, as if it had been made anew for the same mailbox."""
        with open(self.config) as f:
            catalog = json.load(f)
        catalog["generation"] = str(uuid.uuid4())
        temporary = self.config + ".tmp"
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(catalog, f, indent=2)
        os.chown(temporary, self.lab.user.uid, self.lab.user.gid)
        os.rename(temporary, self.config)
        self.identity["generation"] = catalog["generation"]

    def inbox(self, peer):
        """The ids of the messages in peer's inbox, read from the device's own mailbox."""
        return [m["id"] for m in self.lab.mivak("--db", self.db, "--as", peer, "inbox")["messages"]]

    # Its SSH server ----------------------------------------------------------------------------

    def behave(self, behaviour):
        """Rewrites the forced command: "serve" (the catalogue endpoint), "junk" or "stall".
        sshd reads authorized_keys on every connection, so this takes effect at once."""
        self.behaviour = behaviour
        if behaviour == "junk":
            command = self.script("junk", JUNK_SCRIPT)
        elif behaviour == "stall":
            command = self.script("stall", STALL_SCRIPT)
        else:
            command = f"{self.lab.program} catalog serve --config {self.config}"
        with open(self.authorized_keys, "w") as f:
            f.write(f'command="{command}",restrict {self.lab.client_public}\n')
        os.chmod(self.authorized_keys, 0o644)

    def script(self, name, text):
        path = os.path.join(self.sshd_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def start_sshd(self):
        key = os.path.join(self.sshd_dir, "host")
        for stale in (key, key + ".pub"):
            if os.path.exists(stale):
                os.unlink(stale)
        self.host_key = public_key(keygen(key))
        config = os.path.join(self.sshd_dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress {self.address}\nHostKey {key}\nPidFile none\n"
                    "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    f"PubkeyAuthentication yes\nAuthorizedKeysFile {self.authorized_keys}\n"
                    f"AllowUsers {self.lab.user.name}\nPrintMotd no\nPrintLastLog no\nLogLevel INFO\n")
        self.sshd = Sshd(config, self.address, self.port, self.lab.prefix)
        self.sshd.start()

    def change_host_key(self):
        """Restarts this device's sshd on the same address and port with a new host key."""
        self.sshd.stop()
        self.start_sshd()


class DeviceLab:
    """The test user, the devices and the client's files. Close it when done (DeviceLabCase does)."""

    def __init__(self, prefix=(), program=None):
        self.prefix = list(prefix)
        self.loopback_block = own_loopback_block()
        self.dir = tempfile.mkdtemp(prefix="mivak-lab-")
        self.server_dir = os.path.join(self.dir, "servers")
        self.devices = []
        self.user = None
        self.template = None
        try:
            self.home = os.path.join(self.dir, "home")
            os.mkdir(self.home, 0o700)
            os.mkdir(self.server_dir, 0o700)
            self.user = TestUser(self.home)
            self.program = program_for_others(program or MIVAK_BIN)
            self.client_dir = os.path.join(self.home, "client")
            os.mkdir(self.client_dir, 0o700)
            self.identity_file = os.path.join(self.client_dir, "id_ed25519")
            self.client_public = keygen(self.identity_file)
            self.known_hosts = os.path.join(self.client_dir, "known_hosts")
            self.trust_file = os.path.join(self.client_dir, "trust.json")
            self.user.own(self.dir)
            # Host keys stay root's; sshd reads authorized_keys as the user, so the folders stay open.
            os.chown(self.server_dir, 0, 0)
            os.chmod(self.server_dir, 0o755)
        except BaseException:
            self.close()
            raise

    def add_device(self, published=("alice", "bob"), behaviour="serve", address=None, port=None):
        """A device publishing these peers, its sshd started; behaviour as for `Device.behave`.
        Without an address it gets the next one of the lab's loopback block; without a port a free one."""
        index = len(self.devices) + 1
        address = address or f"{self.loopback_block}{index}"
        if port is None:
            port = free_port(address) if not self.prefix else random.randrange(20000, 60000)
        device = Device(self, index, f"device{index}", address, port, behaviour)
        self.devices.append(device)
        self.copy_template_mailbox(device.db)
        self.user.own(device.dir)
        for peer in published:
            device.publish(peer)
        device.behave(behaviour)
        device.start_sshd()
        return device

    def copy_template_mailbox(self, db):
        """A fresh copy of one mailbox with the pull peers hub, alice, bob and carol, made once."""
        if self.template is None:
            self.template = os.path.join(self.dir, "template.sqlite3")
            for peer in ("hub", "alice", "bob", "carol"):
                self.mivak("--db", self.template, "peer", "add", peer, "--harness", "shell", "--delivery", "pull")
        shutil.copyfile(self.template, db)
        os.chmod(db, 0o600)

    def mivak(self, *args):
        """Runs mivak as the test user outside the prefix (the devices' own local commands);
        checks that it succeeded and returns its JSON line."""
        done = subprocess.run(self.user.words([self.program] + list(args)), env=self.user.environment(),
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=allowance(60))
        if done.returncode != 0:
            raise AssertionError(f"mivak {args} failed: {done.stdout!r} {done.stderr!r}")
        return json.loads(done.stdout)

    # The client side ---------------------------------------------------------------------------

    def trust_entry(self, device, **changes):
        """The trust file's entry for a device; a change to None leaves the key out."""
        entry = {"device_id": device.identity["device_id"], "mailbox_id": device.identity["mailbox_id"],
                 "generation": device.identity["generation"], "sender": device.identity["sender"],
                 "ssh_user": self.user.name, "ssh_port": device.port, "identity_file": self.identity_file,
                 "known_hosts_file": self.known_hosts, "ssh_address": device.address}
        entry.update(changes)
        return {key: value for key, value in entry.items() if value is not None}

    def write_trust(self, entries=None):
        """Writes the trust file (entries default to every device as it stands) and the known-hosts
        file with each device's host key under its alias; a device whose behaviour is
        "wrong_host_key" gets the key of no server."""
        if entries is None:
            entries = [self.trust_entry(device) for device in self.devices]
        with open(self.known_hosts + ".tmp", "w") as f:
            for device in self.devices:
                key = device.host_key
                if device.behaviour == "wrong_host_key":
                    key = self.stranger_key()
                f.write(f"mivak-{device.identity['device_id']} {key}\n")
        self.install(self.known_hosts, 0o644)
        with open(self.trust_file + ".tmp", "w") as f:
            json.dump({"schema_version": 1, "devices": entries}, f, indent=2)
        self.install(self.trust_file, 0o600)
        return self.trust_file

    def stranger_key(self):
        path = os.path.join(self.server_dir, "stranger-" + uuid.uuid4().hex[:8])
        return public_key(keygen(path))

    def install(self, path, mode):
        os.chmod(path + ".tmp", mode)
        os.chown(path + ".tmp", self.user.uid, self.user.gid)
        os.rename(path + ".tmp", path)

    def client_words(self, *args):
        """mivak with these arguments, run as the test user behind the lab's prefix."""
        return self.prefix + self.user.words([self.program] + list(args))

    def run_client(self, *args, timeout=None, **environment):
        """Runs mivak as the client, its environment changed by `environment`; returns (status,
        stdout text, stderr text)."""
        done = subprocess.run(self.client_words(*args), env=dict(self.user.environment(), **environment),
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout or allowance(60))
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def start_client(self, *args, **environment):
        """Starts mivak as the client with piped standard streams, as an MCP session."""
        return McpProcess(self.client_words(*args), dict(self.user.environment(), **environment))

    def discover_words(self, trust=None):
        return ["catalog", "discover", "--via", "ssh", "--trust", trust or self.trust_file]

    def connect_words(self, profile, trust=None):
        return ["catalog", "connect", profile, "--via", "ssh", "--trust", trust or self.trust_file]

    def ssh_words(self, device, remote_command):
        """The client's ssh command line to a device pinned by address, as the catalogue builds it."""
        options = ["IdentitiesOnly=yes", "IdentityAgent=none", "BatchMode=yes", "StrictHostKeyChecking=yes",
                   "GlobalKnownHostsFile=/dev/null", "ForwardAgent=no", "ForwardX11=no", "ClearAllForwardings=yes",
                   "ControlMaster=no", "ControlPath=none", "ControlPersist=no", "ConnectTimeout=3",
                   "ConnectionAttempts=1", "ServerAliveInterval=2", "ServerAliveCountMax=1",
                   "UserKnownHostsFile=" + self.known_hosts, "HostKeyAlias=mivak-" + device.identity["device_id"]]
        words = [SSH, "-F", "/dev/null", "-T", "-p", str(device.port), "-i", self.identity_file, "-l", self.user.name]
        for option in options:
            words += ["-o", option]
        return words + [device.address, remote_command]

    def close(self):
        for device in self.devices:
            if device.sshd:
                device.sshd.stop()
        if self.user:
            self.user.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


class DeviceLabCase(unittest.TestCase):
    """Each test gets a fresh `self.lab` (no devices yet); skipped where it cannot run."""

    lab_prefix = ()

    def setUp(self):
        if not MIVAK_BIN:
            self.skipTest("MIVAK_BIN is not set")
        reason = openssh_missing()
        if reason:
            self.skipTest(reason)
        self.lab = DeviceLab(self.lab_prefix)
        self.addCleanup(self.lab.close)

    def client_json(self, *args, status=0, timeout=None):
        """Runs the client, checks its status and that it printed one JSON line; returns it."""
        code, out, err = self.lab.run_client(*args, timeout=timeout)
        self.assertEqual(code, status, f"{args}: {out}{err}")
        self.assertEqual(out.count("\n"), 1, f"one line expected: {out!r} {err!r}")
        return json.loads(out)
