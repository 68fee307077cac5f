"""One link between two network namespaces the test makes, and a stand-in for NetworkManager's nmcli.

`LanLink` makes a publishing namespace and a browsing namespace, names unique to the run, joined by
a veth pair with addresses from 192.0.2.0/24 (a range reserved for documentation): the publisher is
192.0.2.1, the browser 192.0.2.2. Programs run inside one with `ip netns exec`, which also shows
that namespace's interfaces under /sys/class/net. Nothing leaves the pair.

`FakeNmcli` stands a small script over /usr/bin/nmcli for the programs started through its
`words`: they run in a private mount namespace with an overlay on /usr/bin whose top layer holds
the script. It logs every argument list and answers from a JSON file the test rewrites at will."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

IP = "/usr/sbin/ip"
PUBLISHER_ADDRESS = "192.0.2.1"
BROWSER_ADDRESS = "192.0.2.2"
PREFIX_LENGTH = 24


def namespaces_missing():
    """Why network namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not os.access(IP, os.X_OK):
        return "iproute2 is not installed"
    probe = "mvprobe-" + uuid.uuid4().hex[:8]
    done = subprocess.run([IP, "netns", "add", probe], capture_output=True, text=True)
    if done.returncode != 0:
        return "cannot make a network namespace: " + done.stderr.strip()
    subprocess.run([IP, "netns", "del", probe], capture_output=True)
    return None


def ip(*args):
    done = subprocess.run([IP] + list(args), capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"ip {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


class LanLink:
    """The two namespaces and their veth pair; `close` removes them."""

    def __init__(self):
        suffix = uuid.uuid4().hex[:8]
        self.publisher = "mvpub-" + suffix
        self.browser = "mvbro-" + suffix
        # Interface names hold at most 15 bytes.
        self.publisher_interface = "mvp" + suffix
        self.browser_interface = "mvb" + suffix
        self.made = []
        try:
            for namespace in (self.publisher, self.browser):
                ip("netns", "add", namespace)
                self.made.append(namespace)
                ip("-n", namespace, "link", "set", "lo", "up")
            ip("link", "add", self.publisher_interface, "netns", self.publisher, "type", "veth", "peer", "name",
               self.browser_interface, "netns", self.browser)
            for namespace, interface, address in ((self.publisher, self.publisher_interface, PUBLISHER_ADDRESS),
                                                  (self.browser, self.browser_interface, BROWSER_ADDRESS)):
                ip("-n", namespace, "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", interface)
                ip("-n", namespace, "link", "set", interface, "up")
        except BaseException:
            self.close()
            raise

    def publisher_prefix(self):
        return [IP, "netns", "exec", self.publisher]

    def browser_prefix(self):
        return [IP, "netns", "exec", self.browser]

    def add_publisher_address(self, address):
        """One more address on the publishing side of the link."""
        ip("-n", self.publisher, "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", self.publisher_interface)

    def rename_browser_interface(self, name):
        """Gives the browsing side of the pair another name (inside its namespace alone)."""
        ip("-n", self.browser, "link", "set", self.browser_interface, "down")
        ip("-n", self.browser, "link", "set", self.browser_interface, "name", name)
        ip("-n", self.browser, "link", "set", name, "up")
        self.browser_interface = name

    def close(self):
        # Removing a namespace removes the veth end inside it, and with it the pair.
        for namespace in self.made:
            subprocess.run([IP, "netns", "del", namespace], capture_output=True)
        self.made = []


FAKE_NMCLI = """#!/usr/bin/python3
import json, sys

args = sys.argv[1:]
with open({log!r}, "a") as log:
    log.write(json.dumps(args) + "\\n")
with open({state!r}) as f:
    connections = json.load(f)
FIELDS = ["GENERAL.IP-IFACE", "GENERAL.STATE", "bluetooth.bdaddr", "bluetooth.type"]
if args == ["-g", "UUID,TYPE", "connection", "show", "--active"]:
    for connection in connections:
        print(connection["uuid"] + ":" + connection["type"])
elif args[:7] == ["--escape", "no", "-t", "-f", ",".join(FIELDS), "connection", "show"] and len(args) == 8:
    found = [c for c in connections if c["uuid"] == args[7]]
    if not found:
        print("Error: " + args[7] + " - no such connection profile.", file=sys.stderr)
        sys.exit(10)
    for field in FIELDS:
        print(field + ":" + found[0]["fields"].get(field, ""))
else:
    print("Error: unexpected arguments", file=sys.stderr)
    sys.exit(2)
"""


def pan_connection(interface, bdaddr="5C:F3:70:8B:12:01", bluetooth_type="panu", state="activated",
                   connection_uuid=None):
    """One active Bluetooth connection as the fake answers it."""
    return {"uuid": connection_uuid or str(uuid.uuid4()), "type": "bluetooth",
            "fields": {"GENERAL.IP-IFACE": interface, "GENERAL.STATE": state, "bluetooth.bdaddr": bdaddr,
                       "bluetooth.type": bluetooth_type}}


class FakeNmcli:
    """The script, its answers (`answer`) and its log (`calls`); `close` removes them."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="mivak-nmcli-")
        os.chmod(self.dir, 0o755)
        self.layer = os.path.join(self.dir, "bin")
        os.mkdir(self.layer, 0o755)
        self.state = os.path.join(self.dir, "connections.json")
        self.log = os.path.join(self.dir, "calls.log")
        with open(os.path.join(self.layer, "nmcli"), "w") as f:
            f.write(FAKE_NMCLI.format(log=self.log, state=self.state))
        os.chmod(os.path.join(self.layer, "nmcli"), 0o755)
        with open(self.log, "w"):
            pass
        # The client runs as a test user of its own.
        os.chmod(self.log, 0o666)
        self.answer([])

    def answer(self, connections):
        """From now on nmcli lists these active connections (see `pan_connection`)."""
        temporary = self.state + ".tmp"
        with open(temporary, "w") as f:
            json.dump(connections, f)
        os.chmod(temporary, 0o644)
        os.rename(temporary, self.state)

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def words(self, command):
        """`command` run where /usr/bin/nmcli is this fake (and nowhere else)."""
        mount = 'mount -t overlay overlay -o lowerdir="$0":/usr/bin /usr/bin && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", mount, self.layer] + list(command)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def overlay_missing():
    """Why a fake cannot be stood over /usr/bin here, or None."""
    if not shutil.which("unshare"):
        return "unshare is not installed"
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read():
            return "the kernel has no overlay file system"
    return None


def skip_unless_link_possible():
    reason = namespaces_missing()
    if reason:
        raise unittest.SkipTest(reason)
