/*
 * Finds the single active Bluetooth PAN connection on an interface by running nmcli: one listing
 * of active connections, then one detail query per Bluetooth connection, within an overall limit.
 * Output is parsed as lines split at the first colon. Each candidate must be activated, of type
 * nap or panu, on the named interface, and carry a well-formed bdaddr. A malformed UUID or bdaddr
 * on a candidate ends the whole read, and anything other than exactly one match is refused.
 */
#include "catalog/discover/pan/pan_binding.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/bounded_command.hpp"
#include "catalog/discover/pan/pan_binding_detail.hpp"
#include "catalog/text_rules.hpp"
#include "text.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kOverallLimit{5};
constexpr std::chrono::seconds kCommandLimit{2};
constexpr std::size_t kMaxActiveConnections = 64;
constexpr std::size_t kBdaddrLength = 17;
constexpr std::size_t kBdaddrParts = 6;

using NmcliFields = std::map<std::string, std::string, std::less<>>;

CodedError pan_unavailable() { return CodedError::code("catalog_pan_unavailable"); }

// The next line of `rest` without its "\n" (and a "\r" before it), consuming it; a last line
// without "\n" counts. Nothing once `rest` is empty.
std::optional<std::string_view> next_line(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a newline the whole rest is consumed; "a\r\nb" yields "a" then "b", and "a\n" yields
    // only "a", with no empty last line. Empty lines in the middle come back as empty views.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The next "key:value" line of nmcli's terse output, split at its first ":", skipping lines
// without one; nothing at the end.
std::optional<std::pair<std::string_view, std::string_view>> next_nmcli_field(std::string_view& rest) {
    while (auto line = next_line(rest)) {
        std::size_t colon = line->find(':');
        // Only the first colon splits, so the value keeps any further colons.
        if (colon != std::string_view::npos) return std::pair{line->substr(0, colon), line->substr(colon + 1)};
    }
    return std::nullopt;
}

std::optional<std::string> find_bdaddr_entry(const NmcliFields& fields) {
    auto entry = fields.find("bluetooth.bdaddr");
    if (entry == fields.end()) return std::nullopt;
    return entry->second;
}

// For "AA:BB:CC:DD:EE:FF", five colons give six parts.
std::size_t count_bdaddr_parts(std::string_view text) { return std::ranges::count(text, ':') + 1; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool any_bad_bdaddr_part(std::string_view text) {
    for (;;) {
        std::size_t colon = text.find(':');
        std::string_view part = text.substr(0, colon);
        // An empty part, as in "AA::BB", fails the size test, so doubled or trailing colons are
        // caught.
        if (part.size() != 2 || !is_hex_digit(part[0]) || !is_hex_digit(part[1])) return true;
        if (colon == std::string_view::npos) return false;
        text.remove_prefix(colon + 1);
    }
}

// The UUID of each line of the active-connection listing whose type is "bluetooth", in order.
Result<std::vector<std::string_view>> bluetooth_connections(std::string_view listing) {
    if (!is_valid_utf8(listing)) return pan_unavailable();
    std::vector<std::string_view> lines;
    std::string_view rest = listing;
    while (auto line = next_line(rest)) lines.push_back(*line);
    // Every line counts toward the limit of 64, including empty lines and lines of other types.
    if (lines.size() > kMaxActiveConnections) return pan_unavailable();
    std::vector<std::string_view> uuids;
    for (std::string_view line : lines) {
        std::size_t colon = line.find(':');
        // The type must equal "bluetooth" exactly; lines without a colon are skipped.
        if (colon == std::string_view::npos || line.substr(colon + 1) != "bluetooth") continue;
        uuids.push_back(line.substr(0, colon));
    }
    return uuids;
}

// The four facts of one connection; a key given twice keeps its last value.
Result<NmcliFields> connection_fields(const std::string& nmcli, std::string_view uuid, Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    // Each detail query gets what remains of the overall limit, capped at 2 seconds; none starts
    // once it is used up.
    if (left <= Clock::duration::zero()) return pan_unavailable();
    std::vector<std::string> argv{nmcli, "--escape", "no", "-t", "-f",
                                  "GENERAL.IP-IFACE,GENERAL.STATE,bluetooth.bdaddr,bluetooth.type",
                                  "connection", "show", std::string(uuid)};
    MIVAK_TRY(std::string output, run_bounded_command(argv, std::min<Clock::duration>(left, kCommandLimit)));
    if (!is_valid_utf8(output)) return pan_unavailable();
    NmcliFields fields;
    std::string_view rest = output;
    while (auto field = next_nmcli_field(rest)) fields.insert_or_assign(std::string(field->first), field->second);
    return fields;
}

bool field_is(const NmcliFields& fields, std::string_view key, std::string_view value) {
    auto entry = fields.find(key);
    return entry != fields.end() && entry->second == value;
}

// An activated PAN connection on `interface`, and nothing more. No interface (the empty name)
// is owned by any connection, even one that nmcli shows without an interface.
bool owns_interface(const NmcliFields& fields, std::string_view interface) {
    // Exactly four distinct keys are required, so output lacking a field or carrying an extra one
    // does not own the interface.
    return fields.size() == 4 && !interface.empty() && field_is(fields, "GENERAL.IP-IFACE", interface) &&
           field_is(fields, "GENERAL.STATE", "activated") &&
           (field_is(fields, "bluetooth.type", "nap") || field_is(fields, "bluetooth.type", "panu"));
}

Result<std::string> checked_bdaddr(const NmcliFields& fields) {
    auto bdaddr = find_bdaddr_entry(fields);
    if (!bdaddr || bdaddr->size() != kBdaddrLength || count_bdaddr_parts(*bdaddr) != kBdaddrParts ||
        any_bad_bdaddr_part(*bdaddr))
        return pan_unavailable();
    return *bdaddr;
}

}  // namespace

Result<PanBinding> read_pan_binding_with(const std::string& nmcli, const std::string& interface) {
    auto deadline = Clock::now() + kOverallLimit;
    // The listing gets the full 2-second command limit; the overall deadline only bounds the
    // detail queries that follow.
    MIVAK_TRY(std::string listing,
              run_bounded_command({nmcli, "-g", "UUID,TYPE", "connection", "show", "--active"}, kCommandLimit));
    MIVAK_TRY(auto uuids, bluetooth_connections(listing));
    std::vector<PanBinding> matches;
    for (std::string_view uuid : uuids) {
        // A listed Bluetooth UUID that is not canonical ends the whole read with that error, not
        // just this candidate.
        MIVAK_TRY_STATUS(require_canonical_uuid(uuid));
        MIVAK_TRY(NmcliFields fields, connection_fields(nmcli, uuid, deadline));
        if (!owns_interface(fields, interface)) continue;
        // A bad bdaddr on an owning connection ends the read rather than skipping the connection.
        MIVAK_TRY(std::string bdaddr, checked_bdaddr(fields));
        // The type entry exists here because owns_interface required it.
        matches.push_back(PanBinding{std::string(uuid), std::move(bdaddr), fields.find("bluetooth.type")->second});
    }
    // Zero matches and two or more matches are both refused.
    if (matches.size() != 1) return pan_unavailable();
    return std::move(matches.front());
}

Result<PanBinding> read_pan_binding(const std::string& interface) {
    return read_pan_binding_with("/usr/bin/nmcli", interface);
}

}  // namespace mivak
