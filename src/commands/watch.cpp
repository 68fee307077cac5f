/*
 * Streams the acting peer's open inbox as JSON lines: first a ready event, then one message event
 * per listed message. It polls the store in pages of kWatchPage and moves a seq cursor past each
 * message it writes. The loop ends only by returning an error: an interrupt, a closed standard
 * output, a store error other than busy, bad listing JSON or a failed write.
 */
#include "commands/watch.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "clock.hpp"
#include "commands/notification_text.hpp"
#include "commands/output_line.hpp"
#include "interrupt_flag.hpp"
#include "store/record_json.hpp"
#include "store/listings.hpp"

namespace mivak {

namespace {

constexpr int64_t kWatchPage = 100;
constexpr auto kIdlePause = std::chrono::seconds(1);

bool standard_output_gone() {
    // A zero timeout makes poll a non-blocking check. Only the error, hang-up or
    // invalid-descriptor flags count as gone.
    pollfd descriptor{STDOUT_FILENO, 0, 0};
    if (::poll(&descriptor, 1, 0) <= 0) return false;
    return (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool is_busy(const CodedError& error) {
    // The low byte of an extended SQLite result code is its primary code, so extended busy
    // variants count as busy too.
    return error.kind() == CodedError::Kind::Db && error.db_error().sqlite_code &&
           (*error.db_error().sqlite_code & 0xff) == 5;
}

Json message_event(const Actor& actor, const Message& message) {
    Json event = Json::object();
    event["event"] = "message";
    event["id"] = message.row.id;
    event["seq"] = message.row.seq;
    event["notification"] = notification_text(actor.peer, message.row.id, actor.db_path);
    return event;
}

}  // namespace

CodedError watch_inbox(const Actor& actor) {
    Json ready = Json::object();
    ready["event"] = "ready";
    ready["peer"] = actor.peer.name;
    if (auto written = write_output_line(ready); !written.ok()) return written.error();

    std::optional<int64_t> cursor;
    while (true) {
        // This is checked once per pass, and the sleep ignores signals, so an interrupt may take
        // up to one idle pause to end the stream.
        if (interrupted_now()) return CodedError::interrupted();
        if (standard_output_gone()) return CodedError::io(EPIPE);
        auto page = list_messages(actor.store, actor.peer.name, kInboxSelection,
                                  PageRequest{false, kWatchPage, cursor});
        if (!page.ok()) {
            // A busy database is retried after a pause instead of ending the stream.
            if (!is_busy(page.error())) return page.error();
            sleep_monotonic(kIdlePause);
            continue;
        }
        for (const Json& listed : page->messages) {
            auto message = message_from_json(listed);
            if (!message.ok()) return CodedError::code("invalid_json");
            if (auto written = write_output_line(message_event(actor, *message)); !written.ok())
                return written.error();
            // The cursor moves only after its event is written, so the next page starts after the
            // last message delivered.
            cursor = message->row.seq;
        }
        // A page that left messages out is followed at once; otherwise the loop pauses for
        // kIdlePause before polling again.
        if (page->omitted == 0) sleep_monotonic(kIdlePause);
    }
}

}  // namespace mivak
