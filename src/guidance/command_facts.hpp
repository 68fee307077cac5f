// What the error and interrupted documents need to know of the command that ran.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error.hpp"

namespace mivak {

struct Peer;

enum class CommandName {
    peer_add, peer_list, peer_discover, peer_check, peer_retire, peer_restore,
    migrate, send, reply, wait, show, ack, inbox, watch, sent,
};

struct CommandFacts {
    CommandName name = CommandName::peer_list;
    // send: its --id; reply, wait, show, ack: their message ID argument as typed.
    std::optional<std::string> message_id;
    // send: its recipient.
    std::optional<std::string> recipient;
    // peer add, check, retire, restore: NAME.
    std::optional<std::string> peer_name;
    // peer add: validates its arguments again into the new peer record.
    std::function<Result<Peer>()> new_peer;
};

}  // namespace mivak
