/*
 * Turns a server's host into the endpoints a request may use, keeping only loopback addresses.
 * resolve_server_addresses asks getaddrinfo and writes each result as text. request_targets then
 * filters that list by scheme: plain HTTP connects straight to each loopback address, while HTTPS
 * keeps the host name for certificate checks and pins the connection to the resolved addresses.
 */
#include "adapters/opencode/targets.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace mivak {

namespace {

// Any family other than AF_INET is read as IPv6.
std::optional<std::string> address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::string bracketed(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// in6_addr is large enough to receive either form, so one buffer serves both parse attempts.
bool is_ip_literal(const std::string& host) {
    in6_addr ignored{};
    return inet_pton(AF_INET, host.c_str(), &ignored) == 1 || inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
}

}  // namespace

std::optional<std::vector<std::string>> resolve_server_addresses(const OpenCodeServer& server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // On failure no list is returned at all, which callers can tell apart from a resolved but
    // empty list.
    if (getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0)
        return std::nullopt;
    // Frees the resolver's list on every return path after this point.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // An address that cannot be written out is kept as one that is not loopback.
        addresses.push_back(address_text(entry->ai_addr).value_or("?"));
    }
    return addresses;
}

std::vector<RequestTarget> request_targets(const OpenCodeServer& server, const std::vector<std::string>& addresses) {
    std::vector<RequestTarget> targets;
    std::string port = std::to_string(server.port);
    if (!server.https) {
        for (const std::string& address : addresses)
            if (is_loopback_ip(address)) targets.push_back({bracketed(address) + ":" + port, std::nullopt});
        return targets;
    }
    // HTTPS is all or nothing: one non-loopback address among them yields no target.
    if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), is_loopback_ip)) return targets;
    RequestTarget target{opencode_host_header(server), std::nullopt};
    if (!is_ip_literal(server.host)) {
        std::string pinned = server.host + ":" + port + ":";
        for (std::size_t i = 0; i < addresses.size(); ++i) pinned += (i == 0 ? "" : ",") + bracketed(addresses[i]);
        target.pinned_addresses = std::move(pinned);
    }
    targets.push_back(std::move(target));
    return targets;
}

}  // namespace mivak
