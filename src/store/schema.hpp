// The statements that create a version-3 mailbox.
#pragma once

#include <cstdint>

namespace mivak {

// The mailbox version the statements below produce.
inline constexpr std::int64_t kSchemaVersion = 3;

// The CHECK ties delivery to the columns. A native peer must have session_id and workspace; a pull
// peer must have none of session_id, workspace, socket or url. SQLite treats NULLs as distinct in
// UNIQUE, so many pull peers may share a harness.
inline constexpr const char* kCreatePeersTable =
    "CREATE TABLE peers (\n"
    "    name TEXT PRIMARY KEY, harness TEXT NOT NULL,\n"
    "    session_id TEXT, workspace TEXT, socket TEXT, url TEXT,\n"
    "    delivery TEXT NOT NULL DEFAULT 'native' CHECK(delivery IN ('native', 'pull')),\n"
    "    UNIQUE(harness, session_id),\n"
    "    CHECK ((delivery='native' AND session_id IS NOT NULL AND workspace IS NOT NULL)\n"
    "        OR (delivery='pull' AND session_id IS NULL AND workspace IS NULL\n"
    "            AND socket IS NULL AND url IS NULL)))";

// AUTOINCREMENT keeps seq from being reused after deletes. in_reply_to is UNIQUE, so a message has
// at most one reply, while many messages may hold NULL there.
inline constexpr const char* kCreateMessagesTable =
    "CREATE TABLE messages (\n"
    "            seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL,\n"
    "            sender TEXT NOT NULL REFERENCES peers(name),\n"
    "            recipient TEXT NOT NULL REFERENCES peers(name),\n"
    "            in_reply_to TEXT UNIQUE REFERENCES messages(id),\n"
    "            body TEXT NOT NULL, created_at REAL NOT NULL, ack_at REAL,\n"
    "            submission TEXT NOT NULL CHECK(submission IN\n"
    "                ('not_submitted', 'submission_unknown', 'submitted')),\n"
    "            notification_started_at REAL, notification_finished_at REAL,\n"
    "            notification_detail TEXT, wait_returned_at REAL)";

// Two statements: the waits and the retired_peers tables, each only if missing.
inline constexpr const char* kCreateWaitsAndRetiredPeersTables =
    "CREATE TABLE IF NOT EXISTS waits (\n"
    "        token TEXT PRIMARY KEY, message_id TEXT NOT NULL REFERENCES messages(id),\n"
    "        actor TEXT NOT NULL, until REAL NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS retired_peers (\n"
    "        name TEXT PRIMARY KEY REFERENCES peers(name), retired_at REAL NOT NULL)";

}  // namespace mivak
