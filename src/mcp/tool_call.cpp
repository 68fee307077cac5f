/*
 * Checks the command line given to the tool and passes allowed mailbox commands on to the
 * endpoint. run_tool_call parses the words with the program's grammar and answers help and parse
 * errors itself. It then asks refuse for a reason to turn the line away. Only a line with no
 * refusal becomes an AcceptedCommand for endpoint->call, together with the original arguments and
 * the request's cancel token.
 */
#include "mcp/tool_call.hpp"

#include <algorithm>
#include <array>

#include "cli/program_line.hpp"

namespace mivak::mcp {

namespace {

// The commands the tool runs, in the order its texts list them.
constexpr std::array<std::string_view, 9> allowed_commands = {"peer list", "peer check", "send", "reply", "wait",
                                                              "show",      "ack",        "inbox", "sent"};

// The list is rebuilt on each call from allowed_commands, so the text names exactly the commands
// refuse lets through.
std::string refusal(std::string_view item) {
    std::string list;
    for (auto command : allowed_commands) {
        if (!list.empty()) list += ", ";
        list += command;
    }
    return std::string(item) + " is not available through this tool. It runs " + list +
           ". Identity, database, registration, files and receivers are configured outside this tool. For a "
           "command from a result, omit mivak --db PATH --as NAME and pass only the command and its arguments.";
}

constexpr std::string_view missing_id_text =
    "send requires --id YOUR_NEW_UUID. Keep it and reuse the same ID/body after cancellation or disconnect; "
    "inspect sent/show before repeating work.";

// The refusal text of a parsed line, or nothing when the tool runs it.
std::optional<std::string> refuse(const cli::ParsedLine& line) {
    // Checks run in order and the first hit wins: global --db, then --as, then non-mailbox
    // commands, then mailbox commands outside the list, then the send and reply checks. Example:
    // ["--as","bob","inbox"] is refused as "--as".
    if (line.cli.db) return refusal("--db");
    if (line.cli.actor) return refusal("--as");
    const auto* mailbox = std::get_if<cli::MailboxCommand>(&line.cli.command);
    if (!mailbox) return refusal("mcp, receive or catalog");
    if (std::find(allowed_commands.begin(), allowed_commands.end(), line.command_path) == allowed_commands.end())
        return refusal(line.command_path);
    if (const auto* send = std::get_if<cli::Send>(mailbox)) {
        if (send->source.message_file) return refusal("--message-file");
        // Only send needs an ID; reply is accepted without one.
        if (!send->id) return std::string(missing_id_text);
    }
    if (const auto* reply = std::get_if<cli::Reply>(mailbox)) {
        if (reply->source.message_file) return refusal("--message-file");
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<CallAnswer> run_tool_call(const ServerContext& context, Arguments arguments, CancelToken request) {
    auto parsed = cli::parse_tool_call(arguments.args);
    // Help output returns as a normal result; only an error outcome sets isError.
    if (const auto* outcome = std::get_if<cli::LineOutcome>(&parsed))
        co_return text_result(outcome->text, outcome->kind == cli::LineOutcome::Kind::error);
    auto& line = std::get<cli::ParsedLine>(parsed);
    if (auto text = refuse(line)) co_return failure_text(std::move(*text));
    // command_path is copied into the first member before the command variant is moved out of the
    // parsed line.
    AcceptedCommand command{line.command_path, std::get<cli::MailboxCommand>(std::move(line.cli.command))};
    co_return co_await context.endpoint->call(context, command, std::move(arguments), std::move(request));
}

}  // namespace mivak::mcp
