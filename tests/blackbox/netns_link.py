"""Two network namespaces joined by a veth pair, for the suites that speak multicast DNS: names
unique to the run, an IPv4 address on each end, removed again by `remove`."""

import os
import secrets
import shutil
import subprocess
import time


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


class NamespaceLink:
    """Namespace `namespaces[i]` holds interface `interfaces[i]` with address `addresses[i]`."""

    def __init__(self, prefix="10.251.0."):
        suffix = secrets.token_hex(3)
        self.namespaces = (f"mivak-a-{suffix}", f"mivak-b-{suffix}")
        self.interfaces = (f"mva{suffix}", f"mvb{suffix}")
        self.addresses = (prefix + "1", prefix + "2")
        self._made = []

    @staticmethod
    def unavailable_reason():
        """Why namespaces cannot be made here, or None."""
        if os.geteuid() != 0:
            return "network namespaces need root"
        if not shutil.which("ip"):
            return "the ip program is missing"
        return None

    def make(self):
        try:
            for namespace in self.namespaces:
                _ip("netns", "add", namespace)
                self._made.append(namespace)
            _ip("link", "add", self.interfaces[0], "netns", self.namespaces[0], "type", "veth",
                "peer", "name", self.interfaces[1], "netns", self.namespaces[1])
            for side, (namespace, interface) in enumerate(zip(self.namespaces, self.interfaces)):
                self.add_address(side)
                _ip("-n", namespace, "link", "set", "lo", "up")
                _ip("-n", namespace, "link", "set", interface, "up")
            self._wait_until_carrying()
        except (subprocess.CalledProcessError, OSError) as error:
            self.remove()
            detail = getattr(error, "stderr", b"") or b""
            raise RuntimeError(f"cannot make the namespaces: {error} {detail.decode(errors='replace')}")

    def _wait_until_carrying(self, seconds=10):
        """The kernel drops what an interface sends until it has activated the link, which it may
        put off for a while when many links change at once: wait until both ends are up and
        have their queue."""
        deadline = time.monotonic() + seconds
        while True:
            shown = [subprocess.run(["ip", "-n", namespace, "link", "show", interface], capture_output=True,
                                    text=True, timeout=30).stdout
                     for namespace, interface in zip(self.namespaces, self.interfaces)]
            if all("state UP" in text and "qdisc noop" not in text for text in shown):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"the link did not come up: {shown}")
            time.sleep(0.05)

    def add_address(self, side, address=None):
        """Puts an address (by default the side's own) on the interface of `side`."""
        _ip("-n", self.namespaces[side], "addr", "add", (address or self.addresses[side]) + "/24", "dev",
            self.interfaces[side])

    def remove_address(self, side):
        """Takes the side's own address off its interface, which stays up and multicast-capable."""
        _ip("-n", self.namespaces[side], "addr", "del", self.addresses[side] + "/24", "dev", self.interfaces[side])

    def remove(self):
        """Deleting a namespace deletes its end of the pair, and so the pair."""
        for namespace in self._made:
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)
        self._made = []

    def command(self, side, *words):
        """The words that run a command in namespace `side` (0 or 1), with /sys showing its interfaces."""
        return ["ip", "netns", "exec", self.namespaces[side], *words]
