#include "write_turn/write_turn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "adapters/delivery.hpp"
#include "commands/actor.hpp"
#include "guidance/message_result.hpp"
#include "interrupt_flag.hpp"
#include "store/record_json.hpp"
#include "store/mailbox.hpp"
#include "store/messages.hpp"
#include "store/notification.hpp"
#include "store/waits.hpp"
#include "text.hpp"
#include "write_turn/turn_lock.hpp"

namespace mivak {

namespace {

// What survives from the first attempt to the retry.
struct TurnState {
    std::optional<std::string> body;
    std::optional<UniqueFd> lock;
};

struct SavedFields {
    std::string recipient;
    std::optional<std::string> id;
    std::optional<std::string> in_reply_to;
};

bool valid_wait_seconds(double seconds) { return std::isfinite(seconds) && seconds >= 0.0 && seconds <= 45.0; }

// The most bytes a message file may hold: CR LF pairs shrink to one byte each, so a
// file of up to twice the body limit can still give a body within it.
constexpr size_t kMaxMessageFileBytes = 2 * kMaxBodyBytes;

// How long one wait for a message file's next bytes lasts before SIGINT is looked for.
constexpr int kMessageFileWaitMilliseconds = 25;

// Waits until the message file has bytes, or its end, to read. A FIFO without a writer
// waits for one, and SIGINT ends the wait.
Status await_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    while (true) {
        if (interrupted_now()) return CodedError::interrupted();
        int ready = ::poll(&entry, 1, kMessageFileWaitMilliseconds);
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return CodedError::last_io();
    }
}

// Reads at most one byte more than a message file may hold, so that a huge or endless
// file is refused without being read whole; the body's own size is the store's check.
// The file is opened without blocking, so that a FIFO cannot hold the command past SIGINT.
Result<std::string> read_message_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return CodedError::last_io();
    std::string bytes(kMaxMessageFileBytes + 1, '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        MIVAK_TRY_STATUS(await_readable(fd.get()));
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return CodedError::last_io();
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled > kMaxMessageFileBytes) return CodedError::code("message_must_be_1_to_32000_bytes");
    bytes.resize(filled);
    if (!is_valid_utf8(bytes)) return CodedError::io_message("stream did not contain valid UTF-8");
    std::string body;
    body.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            body.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            body.push_back(bytes[i]);
        }
    }
    return body;
}

Result<std::string> message_body(const cli::MessageSource& source) {
    if (source.message_file) return read_message_file(*source.message_file);
    if (source.message) return *source.message;
    return std::string();
}

Result<SavedFields> saved_fields(const WriteTarget& target, const Actor& actor) {
    if (const auto* request = std::get_if<RequestTarget>(&target))
        return SavedFields{request->recipient, request->id, std::nullopt};
    const auto& reply = std::get<ReplyTarget>(target);
    MIVAK_TRY(auto connection, open_connection(actor.store));
    MIVAK_TRY(Message request, load_message(connection, reply.request_id, actor.name));
    return SavedFields{request.row.sender, std::nullopt, reply.request_id};
}

bool present(const Json& document, const char* key) {
    auto it = document.find(key);
    return it != document.end() && !it->is_null();
}

// After an attempted notification the command exits 2 unless the document shows
// an answer, a confirmed submission, an acknowledgement or a deliberate skip.
int notified_status(const Json& document) {
    if (present(document, "reply") || present(document, "ack_at")) return 0;
    auto submission = document.find("submission");
    if (submission != document.end() && *submission == "submitted") return 0;
    auto detail = document.find("notification_detail");
    if (detail != document.end() && detail->is_string() &&
        skip_reason_from_detail(detail->get<std::string>()).has_value())
        return 0;
    return 2;
}

Result<CommandOutput> write_message(CommandContext& context, const WriteTarget& target, const cli::MessageSource& source,
                                    bool no_notify, double wait_seconds, TurnState& state) {
    if (!valid_wait_seconds(wait_seconds)) return CodedError::code("wait_seconds_must_be_between_0_and_45");
    MIVAK_TRY(Actor actor, resolve_actor(context));
    if (!state.body) {
        MIVAK_TRY(std::string body, message_body(source));
        state.body = std::move(body);
    }
    MIVAK_TRY(SavedFields fields, saved_fields(target, actor));
    MIVAK_TRY(auto saved,
              insert_message(actor.store, actor.name, fields.recipient, *state.body, fields.id, fields.in_reply_to));
    set_busy_mode(BusyMode::patient);
    state.lock.reset();
    Message message = std::move(saved.message);
    context.message_id = message.row.id;
    if (interrupted_now()) return CodedError::interrupted();

    bool notification_attempted = saved.created && !no_notify;
    if (notification_attempted) {
        std::string db_path = actor.store.path.native();
        auto notify = [db_path](const Peer& recipient, const Message& claimed) {
            return notify_recipient(recipient, claimed, db_path);
        };
        MIVAK_TRY(Message notified,
                  begin_native_notification(actor.store, message.row.id, notify, remove_notification_callback));
        message = std::move(notified);
    }
    if (interrupted_now()) return CodedError::interrupted();
    if (wait_seconds != 0.0) {
        MIVAK_TRY(Message answered, wait_for_answer(actor.store, message.row.id, actor.name, wait_seconds));
        message = std::move(answered);
    }

    Json document;
    try {
        document = message_row_json(message);
    } catch (const nlohmann::json::exception&) {
        return CodedError::code("invalid_json");
    }
    document["created"] = saved.created;
    document = message_result(actor, std::move(document));
    int status = notification_attempted ? notified_status(document) : 0;
    return CommandOutput{std::move(document), status};
}

bool is_busy(const Result<CommandOutput>& attempt) {
    if (attempt.ok()) return false;
    const CodedError& error = attempt.error();
    return error.kind() == CodedError::Kind::Db && error.db_error().sqlite_code &&
           (*error.db_error().sqlite_code & 0xff) == 5;
}

void reset_for_retry(CommandContext& context, const std::optional<std::string>& actor_name) {
    std::string db_path = std::move(context.db_path);
    context = CommandContext{};
    context.db_path = std::move(db_path);
    context.actor_name = actor_name;
}

Result<CommandOutput> retry_in_turn(CommandContext& context, const WriteTarget& target, const cli::MessageSource& source,
                                    bool no_notify, double wait_seconds, TurnState& state) {
    MIVAK_TRY(auto lock, acquire_turn_lock(context.db_path));
    state.lock = std::move(lock);
    set_busy_mode(state.lock ? BusyMode::interruptible : BusyMode::patient);
    if (interrupted_now()) return CodedError::interrupted();
    return write_message(context, target, source, no_notify, wait_seconds, state);
}

}  // namespace

Result<CommandOutput> write_turn(CommandContext& context, const WriteTarget& target, const cli::MessageSource& source,
                                 bool no_notify, double wait_seconds) {
    std::optional<std::string> actor_name = context.actor_name;
    BusyMode previous = busy_mode();
    set_busy_mode(BusyMode::fail_fast);
    TurnState state;
    auto first = write_message(context, target, source, no_notify, wait_seconds, state);
    if (!is_busy(first) || busy_mode() != BusyMode::fail_fast || interrupted_now()) {
        set_busy_mode(previous);
        return first;
    }
    reset_for_retry(context, actor_name);
    auto result = retry_in_turn(context, target, source, no_notify, wait_seconds, state);
    set_busy_mode(previous);
    state.body.reset();
    state.lock.reset();
    return result;
}

Cleanup remove_notification_callback(const Peer& recipient, const Message& message) {
    return remove_notification(recipient, message);
}

}  // namespace mivak
