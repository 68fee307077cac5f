/*
 * Exercises the mDNS helpers one at a time: the textual rule for interface names, parsing of the
 * kernel's flags text into a 32-bit value, the interface check against the host's own network
 * interfaces, scanning the daemon event channel for an error, and the saturating deadline. The
 * interface check test reads the running system, so it expects a loopback named "lo" and no
 * interface named "mivak-none0".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "catalog/discover/mdns/interface_check.hpp"
#include "catalog/discover/mdns/mdns_daemon.hpp"

namespace mivak {
namespace {

// Collapses a Status into "ok" or its error code text, so each expectation compares a single
// string and a failure prints the code.
std::string code_of(const Status& status) { return status.ok() ? "ok" : display(status.error()); }

TEST(MdnsInterfaceName, AllowsOnlyPlainNamesOfOneToThirtyTwoBytes) {
    struct Case {
        std::string name;
        bool allowed;
    };
    // Both bounds are checked, 32 bytes passing and 33 failing; the NUL case is built with an
    // explicit length of 4, since constructing from the literal alone would stop before the NUL
    // and test plain "eth".
    const Case cases[] = {
        {"eth0", true},
        {"bnep0", true},
        {"wlp2s0.100", true},
        {"veth_a:1-b", true},
        {"...", true},  // passes the name rule; the interface lookup refuses it
        {std::string(32, 'a'), true},
        {"", false},
        {std::string(33, 'a'), false},
        {"eth0 ", false},
        {" eth0", false},
        {"../eth0", false},
        {"eth\n0", false},
        {"eth0\xc3\xa9", false},
        {std::string("eth\0", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_mdns_interface_name(c.name), c.allowed) << c.name;
}

TEST(MdnsInterfaceFlags, ParsesTheKernelsHexadecimalText) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> flags;
    };
    // Accepted forms are surrounding whitespace, a lower-case 0x prefix even twice, one leading
    // plus and mixed-case digits. The 16-digit "00000000ffffffff" passes while "0x100000000"
    // fails, so the bound is on the value exceeding 32 bits, not on the number of digits.
    const Case cases[] = {
        {"0x1003\n", 0x1003},
        {"1003", 0x1003},
        {"  0x1003  ", 0x1003},
        {"0x0x1043", 0x1043},
        {"+1003", 0x1003},
        {"0x+abcD", 0xabcd},
        {"0xffffffff", 0xffffffff},
        {"00000000ffffffff", 0xffffffff},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0X1003", std::nullopt},
        {"-1003", std::nullopt},
        {"++1003", std::nullopt},
        {"10 03", std::nullopt},
        {"0x1003g", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_interface_flags(c.text), c.flags) << c.text;
}

TEST(MdnsInterfaceCheck, RefusesAMissingInterfaceAndOneWithoutMulticast) {
    EXPECT_EQ(code_of(check_mdns_interface("mivak-none0")), "catalog_interface_not_found");
    // An empty name gets the same code as an unknown one rather than a separate name error.
    EXPECT_EQ(code_of(check_mdns_interface("")), "catalog_interface_not_found");
    // The loopback interface is up but cannot multicast.
    EXPECT_EQ(code_of(check_mdns_interface("lo")), "catalog_interface_unavailable");
    // /sys/class/net/.. exists, but holds no flags file.
    EXPECT_EQ(code_of(check_mdns_interface("..")), "file_not_found");
}

TEST(MdnsEvents, AnErrorEventIsSeenAndTheEventsBehindItStayQueued) {
    MdnsChannel<MdnsDaemonEvent> events;
    EXPECT_FALSE(mdns_error_event_seen(events));
    events.push({MdnsDaemonEvent::Kind::Other, {}});
    events.push({MdnsDaemonEvent::Kind::Announced, "a._mivak._tcp.local."});
    events.push({MdnsDaemonEvent::Kind::Error, {}});
    events.push({MdnsDaemonEvent::Kind::Announced, "b._mivak._tcp.local."});
    // The scan consumes events up to and including the first Error, which is why the next queued
    // item is the second announcement.
    EXPECT_TRUE(mdns_error_event_seen(events));
    auto behind = events.try_next();
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->full_name, "b._mivak._tcp.local.");
    events.close();
    // With the queue empty and the channel closed, the scan reports no error.
    EXPECT_FALSE(mdns_error_event_seen(events));
}

TEST(MdnsEvents, AClosedUnregisterAnswerIsUnconfirmed) {
    MdnsChannel<MdnsUnregisterStatus> answer;
    answer.close();
    auto status = unregister_and_confirm(answer);
    ASSERT_FALSE(status);
    EXPECT_EQ(display(status.error()), "catalog_mdns_unregister_unconfirmed");
}

TEST(MdnsDeadline, SaturatesInsteadOfOverflowing) {
    using Clock = std::chrono::steady_clock;
    auto before = Clock::now();
    auto three = deadline_after_seconds(3);
    EXPECT_GE(three - before, std::chrono::seconds(3));
    EXPECT_LT(three - before, std::chrono::seconds(4));
    // 2^62 seconds still fits a signed 64-bit integer, so this case checks that overflow in the
    // later conversion or addition is caught too, not only an unsigned count out of range.
    EXPECT_EQ(deadline_after_seconds(std::numeric_limits<std::uint64_t>::max()), Clock::time_point::max());
    EXPECT_EQ(deadline_after_seconds(std::uint64_t{1} << 62), Clock::time_point::max());
}

}  // namespace
}  // namespace mivak
