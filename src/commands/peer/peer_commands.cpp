/*
 * Runs the peer registry subcommands by visiting the command variant. Each handler opens the
 * mailbox into the context first, except discover, which never opens it; only add creates a
 * missing mailbox. Add validates its arguments before opening, so bad input never creates a
 * database. Pull peers are built here, while other deliveries go through new_peer with a
 * recognised harness. peer_command_facts maps the same variant to CommandFacts and keeps add's
 * validation in a closure for later.
 */
#include "commands/peer/peer_commands.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "adapters/delivery.hpp"
#include "commands/overloaded.hpp"
#include "discovery/local_discovery.hpp"
#include "guidance/recovery.hpp"
#include "store/mailbox.hpp"
#include "store/peers.hpp"
#include "store/record_json.hpp"

namespace mivak {

namespace {

Json retired_at_value(const Peer& peer) {
    // A missing or non-finite retirement time becomes JSON null, which keeps NaN and infinity out
    // of the document.
    return peer.retired_at && std::isfinite(*peer.retired_at) ? Json(*peer.retired_at) : Json(nullptr);
}

Status open_for_peer_command(CommandContext& context, bool create) {
    MIVAK_TRY(Store store, open_mailbox(context.db_path, create));
    context.store = std::move(store);
    return {};
}

Result<CommandOutput> run_add(const cli::PeerAdd& add, CommandContext& context) {
    MIVAK_TRY(Peer candidate, validate_peer_add(add));
    MIVAK_TRY_STATUS(open_for_peer_command(context, true));
    MIVAK_TRY(Peer registered, add_peer(*context.store, candidate));
    Json document = peer_json(registered);
    // When the registered peer comes back retired, add leaves it retired, and the document gains a
    // restore command and next_action text.
    if (registered.retired_at) {
        Json recovery = Json::object();
        recovery["restore"] = recovery_command(context.db_path, std::nullopt, {"peer", "restore", add.name});
        document["recovery"] = std::move(recovery);
        document["next_action"] = "Peer " + add.name +
                                  " is retired, and peer add does not change that. If this session should get new "
                                  "requests again, use recovery.restore.";
    }
    return CommandOutput{std::move(document), 0};
}

Result<CommandOutput> run_list(const cli::List& list, CommandContext& context) {
    MIVAK_TRY_STATUS(open_for_peer_command(context, false));
    MIVAK_TRY(std::vector<Peer> peers, list_peers(*context.store));
    Json listed = Json::array();
    // Counts the retired peers left out. The count is reported as retired_hidden only without
    // --all, since with --all nothing is hidden.
    int64_t hidden = 0;
    for (const Peer& peer : peers) {
        if (peer.retired_at && !list.all) {
            ++hidden;
            continue;
        }
        listed.push_back(peer_json(peer));
    }
    Json document = Json::object();
    document["peers"] = std::move(listed);
    if (!list.all) document["retired_hidden"] = hidden;
    return CommandOutput{std::move(document), 0};
}

Result<CommandOutput> run_discover(const cli::Discover& discover, CommandContext&) {
    std::optional<HarnessKind> harness;
    // An unknown harness fails before the option checks. Without a harness, neither the socket
    // option nor the URL option is restricted.
    if (discover.harness) {
        harness = harness_kind(*discover.harness);
        if (!harness) return CodedError::code("unsupported_harness");
    }
    // For example, an opencode harness with a Codex socket fails, while a Codex socket with no
    // harness passes straight to discovery.
    if (discover.codex_socket && harness && *harness != HarnessKind::codex)
        return CodedError::code("codex_socket_requires_codex_discovery");
    if (discover.opencode_url && harness && *harness != HarnessKind::opencode)
        return CodedError::code("opencode_url_requires_opencode_discovery");
    DiscoveryOptions options;
    if (discover.workspace) options.workspace = discovery_workspace_filter(*discover.workspace);
    options.codex_sockets = discover.codex_socket.value_or(std::vector<std::string>{});
    options.opencode_urls = discover.opencode_url.value_or(std::vector<std::string>{});
    Json report = discover_local_sessions(harness, options);
    // The exit status is taken from the report, so a successful run can still return a non-zero
    // status.
    int status = discovery_exit_status(report);
    return CommandOutput{std::move(report), status};
}

Result<CommandOutput> run_check(const cli::Check& check, CommandContext& context) {
    MIVAK_TRY_STATUS(open_for_peer_command(context, false));
    Peer peer;
    {
        MIVAK_TRY(auto connection, open_connection(*context.store));
        MIVAK_TRY(Peer loaded, load_peer(connection, check.name));
        peer = std::move(loaded);
    }
    MIVAK_TRY(Json document, check_peer_presence(peer));
    document["retired_at"] = retired_at_value(peer);
    return CommandOutput{std::move(document), 0};
}

Result<CommandOutput> run_retire(const std::string& name, bool retire, CommandContext& context) {
    MIVAK_TRY_STATUS(open_for_peer_command(context, false));
    // One handler serves both retire and restore; the flag picks retire_peer or restore_peer.
    MIVAK_TRY(Peer peer, retire ? retire_peer(*context.store, name) : restore_peer(*context.store, name));
    return CommandOutput{peer_json(peer), 0};
}

}  // namespace

Peer new_pull_peer(const std::string& name, const std::string& harness) {
    Peer peer;
    peer.name = name;
    peer.harness = harness;
    peer.delivery = Delivery::pull;
    return peer;
}

Result<Peer> validate_peer_add(const cli::PeerAdd& add) {
    // Pull delivery is checked first and accepts any harness ID that passes the peer-name rule.
    // Every other delivery value needs a harness that harness_kind recognises.
    if (add.delivery == "pull") {
        // A pull peer with any native address option is refused before its names are checked.
        if (add.session || add.workspace || add.socket || add.url)
            return CodedError::code("pull_peer_has_no_native_address");
        if (!is_valid_peer_name(add.name)) return CodedError::code("invalid_peer_name");
        if (!is_valid_peer_name(add.harness)) return CodedError::code("invalid_harness_id");
        return new_pull_peer(add.name, add.harness);
    }
    auto kind = harness_kind(add.harness);
    if (!kind) return CodedError::code("unsupported_harness");
    // A missing session or workspace becomes an empty string; socket and URL are passed as given.
    return new_peer(add.name, *kind, add.session.value_or(""), add.workspace.value_or(""), add.socket, add.url);
}

Result<CommandOutput> run_peer_command(const cli::PeerCommand& command, CommandContext& context) {
    return std::visit(Overloaded{
                          [&](const cli::PeerAdd& add) { return run_add(add, context); },
                          [&](const cli::List& list) { return run_list(list, context); },
                          [&](const cli::Discover& discover) { return run_discover(discover, context); },
                          [&](const cli::Check& check) { return run_check(check, context); },
                          [&](const cli::Retire& retire) { return run_retire(retire.name, true, context); },
                          [&](const cli::Restore& restore) { return run_retire(restore.name, false, context); },
                      },
                      command);
}

CommandFacts peer_command_facts(const cli::PeerCommand& command) {
    CommandFacts facts;
    std::visit(Overloaded{
                   [&](const cli::PeerAdd& add) {
                       facts.name = CommandName::peer_add;
                       facts.peer_name = add.name;
                       // The closure holds its own copy of add, so the candidate peer can be
                       // rebuilt later without the parsed command still alive.
                       facts.new_peer = [add] { return validate_peer_add(add); };
                   },
                   [&](const cli::List&) { facts.name = CommandName::peer_list; },
                   [&](const cli::Discover&) { facts.name = CommandName::peer_discover; },
                   [&](const cli::Check& check) {
                       facts.name = CommandName::peer_check;
                       facts.peer_name = check.name;
                   },
                   [&](const cli::Retire& retire) {
                       facts.name = CommandName::peer_retire;
                       facts.peer_name = retire.name;
                   },
                   [&](const cli::Restore& restore) {
                       facts.name = CommandName::peer_restore;
                       facts.peer_name = restore.name;
                   },
               },
               command);
    return facts;
}

}  // namespace mivak
