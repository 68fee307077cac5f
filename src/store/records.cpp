/*
 * Maps the record enums to the texts used in JSON and in the mailbox, finds a skip reason from its
 * stored text, builds Message values from a row and its reply, and defines MessagePage's special
 * members in this source file. Most enums map through a switch; skip reasons map through one table
 * that is used in both directions.
 */
#include "store/records.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace mivak {

namespace {

// skip_reason_text indexes this table by the enum value, and skip_reason_from_detail casts the
// found index back to the enum. Its order must therefore match SkipReason's declaration.
constexpr std::array<std::string_view, 4> kSkipReasonTexts = {
    "pull_only", "acknowledged_before_notification", "returned_by_recipient_wait", "recipient_retired"};

}  // namespace

std::string_view delivery_text(Delivery delivery) {
    return delivery == Delivery::pull ? "pull" : "native";
}

std::string_view submission_text(Submission submission) {
    switch (submission) {
        case Submission::not_submitted: return "not_submitted";
        case Submission::submission_unknown: return "submission_unknown";
        case Submission::submitted: return "submitted";
    }
    // A value outside the listed enumerators falls back to "not_submitted".
    return "not_submitted";
}

std::string_view cleanup_status_text(CleanupStatus status) {
    switch (status) {
        case CleanupStatus::skipped: return "skipped";
        case CleanupStatus::unsupported: return "unsupported";
        case CleanupStatus::pending: return "pending";
        case CleanupStatus::removed: return "removed";
        case CleanupStatus::absent: return "absent";
        case CleanupStatus::unknown: return "unknown";
        case CleanupStatus::unavailable: return "unavailable";
    }
    // A value outside the listed enumerators falls back to "unknown".
    return "unknown";
}

std::string_view message_state_text(MessageState state) {
    return state == MessageState::reply_received ? "reply_received" : "saved";
}

std::string_view skip_reason_text(SkipReason reason) {
    // The enum's numeric value picks the entry; recipient_retired is 3 and gives
    // "recipient_retired".
    return kSkipReasonTexts[static_cast<std::size_t>(reason)];
}

// The comparison is exact, so "Pull_only" or a detail with trailing space gives nothing.
std::optional<SkipReason> skip_reason_from_detail(std::string_view detail) {
    for (std::size_t i = 0; i < kSkipReasonTexts.size(); ++i)
        if (kSkipReasonTexts[i] == detail) return static_cast<SkipReason>(i);
    return std::nullopt;
}

Message message_with_reply(Row row, std::optional<Row> reply) {
    Message message;
    message.row = std::move(row);
    // State is decided from the reply before the reply is moved into the message.
    message.state = reply ? MessageState::reply_received : MessageState::saved;
    message.reply = std::move(reply);
    return message;
}

// Defaulted here because the Json element type must be complete to build, copy and destroy the
// vector.
MessagePage::MessagePage() = default;
MessagePage::MessagePage(std::vector<Json> messages, std::int64_t total, std::int64_t omitted)
    : messages(std::move(messages)), total(total), omitted(omitted) {}
MessagePage::MessagePage(const MessagePage&) = default;
MessagePage::MessagePage(MessagePage&&) noexcept = default;
MessagePage& MessagePage::operator=(const MessagePage&) = default;
MessagePage& MessagePage::operator=(MessagePage&&) noexcept = default;
MessagePage::~MessagePage() = default;

// These helpers pair a detail text with how far the notice got.
NotificationOutcome outcome_not_submitted(std::string detail) {
    return {std::move(detail), Submission::not_submitted};
}
NotificationOutcome outcome_submission_unknown(std::string detail) {
    return {std::move(detail), Submission::submission_unknown};
}
NotificationOutcome outcome_submitted(std::string detail) {
    return {std::move(detail), Submission::submitted};
}

}  // namespace mivak
