/*
 * Decides each call of the catalogue endpoint. It first rechecks that the catalogue still offers
 * the binding the endpoint started with, and the caller's own binding when one is sent, and then
 * routes the mailbox command. Peer list, show, inbox and sent are answered here from the mailbox,
 * limited to published peers. Send and peer check go through only for a published name, and reply,
 * wait and ack only when the message lies in a published conversation. Every other command is
 * forwarded unchanged, and each refusal is a failure result holding an error code or fixed text.
 */
#include "catalog/endpoint/call_decision.hpp"

#include <nlohmann/json.hpp>

#include "catalog/binding/endpoint_binding.hpp"
#include "catalog/endpoint/direct_answers.hpp"
#include "store/record_json.hpp"

namespace mivak {

namespace {

mcp::ToolResult refusal(std::string_view text) { return mcp::failure_text(std::string(text)); }

// The refusal carries the error's code, not a message.
mcp::ToolResult refusal(const CodedError& error) { return mcp::failure_text(owned_error_code(error)); }

mcp::ToolResult direct_answer(Json document) { return mcp::command_result(Json(0), std::move(document), false); }

CallDecision forward_to(const Binding& binding, const std::string& name) {
    // A name outside the binding's profiles is refused before anything is sent.
    if (!is_published_name(binding, name)) return refusal("catalog_profile_not_published");
    return ForwardCall{};
}

CallDecision within_conversation(const EndpointSettings& settings, const Binding& binding, const std::string& id) {
    // Any failure, from a missing message to an unpublished other party, yields one refusal code,
    // so the caller cannot tell these cases apart.
    auto message = load_published_conversation(settings.database, binding, id);
    if (!message) return refusal(message.error());
    return ForwardCall{};
}

CallDecision show(const EndpointSettings& settings, const Binding& binding, const cli::Show& show) {
    auto message = load_published_conversation(settings.database, binding, show.message_id);
    if (!message) return refusal(message.error());
    // A JSON error while the row is rendered becomes an invalid_json refusal instead of leaving
    // the worker as an exception.
    try {
        return direct_answer(message_row_json(*message));
    } catch (const nlohmann::json::exception&) {
        return refusal("invalid_json");
    }
}

CallDecision listing(const EndpointSettings& settings, const Binding& binding, ListingKind kind,
                     const std::string& limit, const std::optional<std::string>& cursor, bool bodies) {
    // The sent flag selects how limit and cursor are read; a bad limit or cursor is refused with
    // its own code.
    auto page = read_page_request(kind == ListingKind::sent, limit, cursor);
    if (!page) return refusal(page.error());
    auto document = published_listing(settings.database, binding, kind, *page, bodies);
    if (!document) return refusal(document.error());
    return direct_answer(std::move(*document));
}

CallDecision dispatch(const EndpointSettings& settings, const Binding& binding, const cli::MailboxCommand& command) {
    if (const auto* peer = std::get_if<cli::PeerCommand>(&command)) {
        // The peer list is built from the binding alone, with no mailbox read; peer commands other
        // than list and check are forwarded unchecked.
        if (std::holds_alternative<cli::List>(*peer)) return direct_answer(published_peer_list(binding));
        if (const auto* check = std::get_if<cli::Check>(peer)) return forward_to(binding, check->name);
        return ForwardCall{};
    }
    if (const auto* send = std::get_if<cli::Send>(&command)) return forward_to(binding, send->recipient);
    if (const auto* shown = std::get_if<cli::Show>(&command)) return show(settings, binding, *shown);
    if (const auto* reply = std::get_if<cli::Reply>(&command))
        return within_conversation(settings, binding, reply->message_id);
    if (const auto* wait = std::get_if<cli::Wait>(&command))
        return within_conversation(settings, binding, wait->message_id);
    if (const auto* ack = std::get_if<cli::Ack>(&command))
        return within_conversation(settings, binding, ack->message_id);
    if (const auto* inbox = std::get_if<cli::Inbox>(&command))
        return listing(settings, binding, ListingKind::inbox, inbox->limit, inbox->after_seq, false);
    if (const auto* sent = std::get_if<cli::Sent>(&command))
        return listing(settings, binding, ListingKind::sent, sent->limit, sent->before_seq, sent->bodies);
    return ForwardCall{};
}

}  // namespace

CallDecision decide_catalog_call(const EndpointSettings& settings, const mcp::AcceptedCommand& command,
                                 const std::optional<Binding>& caller_binding) {
    // The catalogue is read again on every call, so a failed recheck and a changed binding are
    // refused with the same text.
    auto current = check_endpoint_binding(settings.config, settings.database, settings.peer);
    if (!current) return refusal(binding_changed_text);
    const Json offered = catalog_endpoint_json(*current);
    if (!binding_matches(settings.binding, &offered)) return refusal(binding_changed_text);
    // A caller binding must match what is offered now, just as the start binding must; when
    // present, it decides which names count as published.
    if (caller_binding && !binding_matches(*caller_binding, &offered)) return refusal(binding_changed_text);
    return dispatch(settings, caller_binding ? *caller_binding : settings.binding, command.command);
}

}  // namespace mivak
