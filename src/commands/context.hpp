// The state of one mailbox command, shared by the dispatcher, the acting-peer
// resolution, the write turn and the error and interrupted documents built after it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json_types.hpp"
#include "store/records.hpp"
#include "store/mailbox.hpp"

namespace mivak {

// What recognising the Claude Code session running the command found.
struct NativeSessionRecognition {
    bool recognized = false;
    std::string session_id;                // when recognised
    std::optional<std::string> workspace;  // when recognised
    std::string reason;                    // the failed check, when not recognised
};

struct CommandContext {
    std::optional<Peer> peer;
    // The database path exactly as chosen: --db, else the default path.
    std::string db_path;
    std::optional<std::string> actor_name;
    std::optional<Store> store;
    // The ID of the message this command saved.
    std::optional<std::string> message_id;
    // Absent while recognition was not tried.
    std::optional<NativeSessionRecognition> claude_session;
    std::optional<std::string> actor_source;
};

// What a mailbox command returns on success: its document and exit status.
struct CommandOutput {
    Json document;
    int status = 0;
};

}  // namespace mivak
