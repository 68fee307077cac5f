// The records every subsystem passes: peers, message rows, reported messages, cleanups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_types.hpp"

namespace mivak {

enum class Delivery { native, pull };
enum class Submission { not_submitted, submission_unknown, submitted };
enum class CleanupStatus { skipped, unsupported, pending, removed, absent, unknown, unavailable };
enum class MessageState { saved, reply_received };
// Why a due notification is not sent; stored as the message's notification_detail.
enum class SkipReason {
    pull_only,
    acknowledged_before_notification,
    returned_by_recipient_wait,
    recipient_retired,
};

// The text that stands for each variant in JSON and in the mailbox.
std::string_view delivery_text(Delivery delivery);
std::string_view submission_text(Submission submission);
std::string_view cleanup_status_text(CleanupStatus status);
std::string_view message_state_text(MessageState state);
std::string_view skip_reason_text(SkipReason reason);

// The reason whose text equals `detail` byte for byte, or nothing.
std::optional<SkipReason> skip_reason_from_detail(std::string_view detail);

// A registered participant.
struct Peer {
    std::string name;
    std::string harness;
    std::optional<std::string> session_id;
    std::optional<std::string> workspace;
    std::optional<std::string> socket;
    std::optional<std::string> url;
    std::optional<double> retired_at;
    Delivery delivery = Delivery::native;

    bool operator==(const Peer&) const = default;
};

// One row of the messages table.
struct Row {
    std::int64_t seq = 0;
    std::string id;
    std::string sender;
    std::string recipient;
    std::optional<std::string> in_reply_to;
    std::string body;
    double created_at = 0.0;
    std::optional<double> ack_at;
    Submission submission = Submission::not_submitted;
    std::optional<double> notification_started_at;
    std::optional<double> notification_finished_at;
    std::optional<std::string> notification_detail;
    std::optional<double> wait_returned_at;

    bool operator==(const Row&) const = default;
};

// The outcome of withdrawing a queued notice.
struct Cleanup {
    CleanupStatus status = CleanupStatus::unknown;
    std::optional<std::string> detail;
    std::optional<std::string> queue_id;

    bool operator==(const Cleanup&) const = default;
};

// A message as reported: its row, its answer and its reported state.
struct Message {
    Row row;
    std::optional<Row> reply;
    MessageState state = MessageState::saved;
    std::optional<Cleanup> notification_cleanup;
    std::optional<std::string> wait_ended;

    bool operator==(const Message&) const = default;
};

// A Message built from a row and its answer; `state` follows the answer.
Message message_with_reply(Row row, std::optional<Row> reply);

// One page of a listing. Its special members are defined where the JSON type is complete, so
// that code without the full JSON header can hold and pass pages.
struct MessagePage {
    std::vector<Json> messages;
    std::int64_t total = 0;
    std::int64_t omitted = 0;

    MessagePage();
    MessagePage(std::vector<Json> messages, std::int64_t total, std::int64_t omitted);
    MessagePage(const MessagePage&);
    MessagePage(MessagePage&&) noexcept;
    MessagePage& operator=(const MessagePage&);
    MessagePage& operator=(MessagePage&&) noexcept;
    ~MessagePage();
};

// The result of one delivery attempt: a snake_case detail and how far the notice got.
struct NotificationOutcome {
    std::string detail;
    Submission submission = Submission::not_submitted;

    bool operator==(const NotificationOutcome&) const = default;
};

NotificationOutcome outcome_not_submitted(std::string detail);
NotificationOutcome outcome_submission_unknown(std::string detail);
NotificationOutcome outcome_submitted(std::string detail);

}  // namespace mivak
