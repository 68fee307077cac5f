/*
 * Turns the tool result of a mailbox check into a verdict on one watched message. A failed call
 * with no structured content yields `unavailable`. A result that is rejected, malformed, about
 * another message or recipient, or carrying an unrelated reply is an error. Otherwise the parsed
 * message is `open` or `completed`.
 */
#include "adapters/codex/receive/mailbox_check.hpp"

#include <nlohmann/json.hpp>

#include "store/record_json.hpp"

namespace mivak {

Result<CheckVerdict> judge_mailbox_check(const mcp::ToolResult& result, const std::string& peer,
                                         const std::string& id, std::int64_t seq) {
    const Json& body = result.body;
    auto structured = body.is_object() ? body.find("structuredContent") : body.end();
    if (!body.is_object() || structured == body.end()) {
        // Only an error result may lack structured content and still give a verdict; a successful
        // call without it is malformed.
        if (result.is_error()) return CheckVerdict::unavailable;
        return CodedError::code("Mailbox check returned no structured result");
    }
    const CodedError rejected = CodedError::code("Mailbox rejected the message check; inspect the fixed endpoint");
    // Once structured content exists, an error flag, a non-object body or an exit code other than
    // integer 0 all count as a rejection.
    if (result.is_error() || !structured->is_object()) return rejected;
    auto exit_code = structured->find("exit_code");
    if (exit_code == structured->end() || !exit_code->is_number_integer() || *exit_code != 0) return rejected;

    auto document = structured->find("result");
    if (document == structured->end() || !document->is_object() || !document->contains("in_reply_to") ||
        !document->contains("ack_at") || !document->contains("reply"))
        return CodedError::code("Mailbox check omitted message state");
    // All three state members must be present, even when null, before the message is parsed, so
    // absence is never read as "not yet".
    MIVAK_TRY(Message message, message_from_json(*document));

    const Row& row = message.row;
    if (row.id != id || row.recipient != peer || row.seq < 0 || row.seq != seq)
        return CodedError::code("Mailbox check differs from the watched message or recipient");
    if (message.reply) {
        const Row& reply = *message.reply;
        if (reply.in_reply_to != id || reply.sender != peer || reply.recipient != row.sender)
            return CodedError::code("Mailbox check returned an unrelated reply");
    }
    // A message that answers another is done once acknowledged; an original is done once it has a
    // reply. For example, in_reply_to set and ack_at empty gives `open`.
    bool completed = row.in_reply_to ? row.ack_at.has_value() : message.reply.has_value();
    return completed ? CheckVerdict::completed : CheckVerdict::open;
}

}  // namespace mivak
