/*
 * Wakes a session by writing one compact JSON line to its messaging socket.
 * deliver_to_claude_session keeps a fixed order: find the socket, build the line, connect, set the
 * send timeout, ask state_check, then write with write_all. Every failure before the write returns
 * not_submitted. Only the write itself can leave the outcome unknown.
 */
#include "adapters/claude/notice.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "adapters/claude/live_session.hpp"
#include "os/unix/unix_socket.hpp"

namespace mivak {

namespace {

constexpr std::chrono::seconds kConnectTimeout{3};
constexpr time_t kSendTimeoutSeconds = 3;

Status set_send_timeout(int fd) {
    // SO_SNDTIMEO limits each send call, not the whole write, so a line that takes several sends
    // can take longer than 3 s in total.
    timeval timeout{kSendTimeoutSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return CodedError::last_io();
    return {};
}

// Writes every byte, sending again after EINTR; a send that takes nothing is a failure.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the failure comes back as an
        // errno instead.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return CodedError::last_io();
        }
        // A send that accepts zero bytes makes no progress and would loop forever, so it is
        // treated as a failure.
        if (sent == 0) return CodedError::system("os_error");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace

std::string claude_notice_line(const NativeAddress& address, const Row& message, const std::string& text) {
    Json content = Json::object();
    content["role"] = "user";
    content["content"] = text;
    Json line = Json::object();
    line["type"] = "user";
    line["session_id"] = address.session_id;
    line["uuid"] = message.id;
    line["msg_id"] = message.id;
    line["from"] = "mivak:" + message.sender;
    line["priority"] = "next";
    line["message"] = std::move(content);
    // The replace error handler swaps invalid UTF-8 in the text or the sender for replacement
    // characters instead of throwing. Both uuid and msg_id carry message.id.
    return line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

NotificationOutcome deliver_to_claude_session(const NativeAddress& address, const Row& message,
                                              const std::string& text, const NotificationStateCheck& state_check) {
    auto socket_path = find_live_claude_session(address);
    if (!socket_path.ok()) return outcome_not_submitted(owned_error_code(socket_path.error()));
    std::string line = claude_notice_line(address, message, text);
    auto connection = connect_unix_socket(*socket_path, kConnectTimeout);
    if (!connection.ok()) return outcome_not_submitted(owned_error_code(connection.error()));
    if (auto timeout = set_send_timeout(connection->get()); !timeout.ok())
        return outcome_not_submitted(owned_error_code(timeout.error()));
    // state_check runs only after the connection is ready, so the last check comes just before the
    // write. A skip reason returns its text as not_submitted.
    auto state = state_check();
    if (!state.ok()) return outcome_not_submitted(owned_error_code(state.error()));
    if (*state) return outcome_not_submitted(std::string(skip_reason_text(**state)));
    // Once some bytes may have reached the peer, a failed write cannot tell whether the notice was
    // read, so it returns submission_unknown.
    if (auto written = write_all(connection->get(), line); !written.ok())
        return outcome_submission_unknown(owned_error_code(written.error()));
    return outcome_submitted("claude_socket_bytes_written");
}

}  // namespace mivak
