// The notice that a message is waiting: the same text for native delivery and
// for every message event of the watch stream. It never carries the body.
#pragma once

#include <string>

namespace mivak {

struct Peer;

// The notice of message `message_id` for `recipient`, in the mailbox that the
// running command chose as `db_path`.
std::string notification_text(const Peer& recipient, const std::string& message_id, const std::string& db_path);

}  // namespace mivak
