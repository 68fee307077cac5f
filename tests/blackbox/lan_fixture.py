"""A link for the LAN and Bluetooth suites, and a stand-in for NetworkManager's nmcli.

`LanLink` is the two-namespace link of netns_link.py with addresses from 192.0.2.0/24 (a range
reserved for documentation): side 0 publishes from 192.0.2.1, side 1 browses from 192.0.2.2.

`FakeNmcli` stands a small script over /usr/bin/nmcli for the programs started through its
`words`: they run in a private mount namespace with an overlay on /usr/bin whose top layer holds
the script. It logs every argument list and answers from a JSON file the test rewrites at will."""

import json
import os
import shutil
import subprocess
import tempfile
import uuid

from netns_link import NamespaceLink

PUBLISHER, BROWSER = 0, 1
PUBLISHER_ADDRESS = "192.0.2.1"


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


class LanLink(NamespaceLink):
    def __init__(self):
        super().__init__("192.0.2.")

    @property
    def publisher_interface(self):
        return self.interfaces[PUBLISHER]

    @property
    def browser_interface(self):
        return self.interfaces[BROWSER]

    def publisher_prefix(self):
        return self.command(PUBLISHER)

    def browser_prefix(self):
        return self.command(BROWSER)

    def add_publisher_address(self, address):
        """One more address on the publishing end."""
        self.add_address(PUBLISHER, address)

    def rename_browser_interface(self, name):
        """Gives the browsing end another name, inside its namespace alone."""
        namespace = self.namespaces[BROWSER]
        _ip("-n", namespace, "link", "set", self.browser_interface, "down")
        _ip("-n", namespace, "link", "set", self.browser_interface, "name", name)
        _ip("-n", namespace, "link", "set", name, "up")
        self.interfaces = (self.publisher_interface, name)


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

