"""A published catalogue for the black-box suites, written as its file format stands, so that a
test can change a publication or the catalogue's identity directly."""

import json
import os
import uuid

from mailbox_fixture import MIVAK_BIN, MailboxCase
from mcp_client import McpProcess


def pull_peer(name, harness="shell"):
    """A pull peer's record as the catalogue keeps it."""
    return {"name": name, "harness": harness, "session_id": None, "workspace": None, "socket": None,
            "url": None, "retired_at": None, "delivery": "pull"}


class CatalogCase(MailboxCase):
    """A mailbox with the pull peers hub (the sender), alice, bob and carol; alice and bob are
    published, carol is not."""

    published = ("alice", "bob")

    def setUp(self):
        super().setUp()
        self.built_once(lambda: [self.add_pull_peer(name) for name in ("hub", "alice", "bob", "carol")])
        self.config_dir = os.path.join(self.dir, "catalog")
        os.mkdir(self.config_dir, 0o700)
        self.config = os.path.join(self.config_dir, "catalog.json")
        self.identity = {"device_id": str(uuid.uuid4()), "mailbox_id": str(uuid.uuid4()),
                         "generation": str(uuid.uuid4())}
        self.profiles = [self.profile(name) for name in self.published]
        self.write_catalog()

    @staticmethod
    def profile(peer_name):
        return {"profile_id": str(uuid.uuid4()), "display_name": peer_name.title(), "role": "Reviews changes.",
                "binding_id": str(uuid.uuid4()), "peer": pull_peer(peer_name)}

    def write_catalog(self, **changes):
        stamp = os.lstat(self.db)
        catalog = {"schema_version": 1, "device_id": self.identity["device_id"], "device_name": "test device",
                   "ssh_port": 22, "mailbox_id": self.identity["mailbox_id"],
                   "generation": self.identity["generation"], "database": self.db,
                   "database_stamp": {"device": stamp.st_dev, "inode": stamp.st_ino},
                   "sender": pull_peer("hub"), "profiles": self.profiles}
        catalog.update(changes)
        temporary = self.config + ".tmp"
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(catalog, f, indent=2)
        os.rename(temporary, self.config)

    def binding(self, profiles=None):
        """The binding the endpoint shows for these profiles (all published ones by default)."""
        chosen = self.profiles if profiles is None else profiles
        return {"schema_version": 1, "device_id": self.identity["device_id"],
                "mailbox_id": self.identity["mailbox_id"], "generation": self.identity["generation"],
                "sender": "hub",
                "profiles": [{"profile_id": p["profile_id"], "binding_id": p["binding_id"],
                              "peer_name": p["peer"]["name"]} for p in chosen]}

    def serve_endpoint(self, remote_command="mcp", env=None):
        """`catalog serve` as the SSH server runs it."""
        merged = dict(self.env)
        if remote_command is not None:
            merged["SSH_ORIGINAL_COMMAND"] = remote_command
        merged.update(env or {})
        server = McpProcess([MIVAK_BIN, "catalog", "serve", "--config", self.config], merged)
        self.addCleanup(server.dispose)
        return server
