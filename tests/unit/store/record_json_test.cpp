/*
 * Checks the JSON forms of messages, list pages and peers. message_row_json and peer_json write
 * objects in a fixed key order, and message_from_json, read_peer_json and peer_from_json read them
 * back. The tests compare key sequences, exact dumps and round-trip equality. They also probe the
 * error text the readers produce for missing, mistyped or unknown values.
 */
#include "store/record_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace mivak {
namespace {

// Every time is set here, including notification start and finish and wait return. Those three
// never appear among the written keys.
Row sample_row(std::int64_t seq, const char* id) {
    Row row;
    row.seq = seq;
    row.id = id;
    row.sender = "alice";
    row.recipient = "bob";
    row.body = "Please check this.";
    row.created_at = 1700000000.125;
    row.notification_started_at = 1700000001.5;
    row.notification_finished_at = 1700000002.5;
    row.wait_returned_at = 1700000003.5;
    return row;
}

// Collects an object's keys in iteration order; the tests compare this against an expected
// sequence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Without a reply the object has the ten row keys, then reply as null and state saved, with
// submission defaulting to not_submitted. With a reply, state becomes reply_received and the reply
// is nested with the row keys only. notification_cleanup and wait_ended are appended only when
// set. A cleanup with no detail or id dumps as just its status.
TEST(MessageJsonTest, KeysAndOrderWithAndWithoutAnswer) {
    Message request = message_with_reply(sample_row(1, "11111111-1111-4111-8111-111111111111"), std::nullopt);
    Json object = message_row_json(request);
    const std::vector<std::string> row_keys = {"seq", "id", "sender", "recipient", "in_reply_to", "body",
                                               "created_at", "ack_at", "submission", "notification_detail"};
    std::vector<std::string> expected = row_keys;
    expected.insert(expected.end(), {"reply", "state"});
    EXPECT_EQ(keys_of(object), expected);
    EXPECT_TRUE(object["reply"].is_null());
    EXPECT_EQ(object["state"], "saved");
    EXPECT_EQ(object["submission"], "not_submitted");

    Row answer = sample_row(2, "22222222-2222-4222-8222-222222222222");
    answer.in_reply_to = request.row.id;
    Message answered = message_with_reply(request.row, answer);
    answered.notification_cleanup = Cleanup{CleanupStatus::unsupported, std::nullopt, std::nullopt};
    answered.wait_ended = "timeout";
    object = message_row_json(answered);
    expected.insert(expected.end(), {"notification_cleanup", "wait_ended"});
    EXPECT_EQ(keys_of(object), expected);
    EXPECT_EQ(keys_of(object["reply"]), row_keys);
    EXPECT_EQ(object["state"], "reply_received");
    EXPECT_EQ(object["notification_cleanup"].dump(), R"({"status":"unsupported"})");
}

// Reading the written object yields the message minus the three times that are not written. The
// ack_at with a tiny fraction checks that times round-trip exactly through text. The added
// recovery key shows that unknown keys are ignored.
TEST(MessageJsonTest, ReadsBackWhatIsWrittenWithoutTheBookkeepingTimes) {
    Row row = sample_row(7, "33333333-3333-4333-8333-333333333333");
    row.ack_at = 1700000004.0000001;
    row.notification_detail = "claude_socket_bytes_written";
    row.submission = Submission::submitted;
    Row answer = sample_row(8, "44444444-4444-4444-8444-444444444444");
    answer.in_reply_to = row.id;
    Message message = message_with_reply(row, answer);
    message.notification_cleanup = Cleanup{CleanupStatus::removed, "done", "q-1"};

    Json written = message_row_json(message);
    written["recovery"] = {{"show", "mivak show x"}};  // extra keys of a result document
    auto read = message_from_json(Json::parse(written.dump()));
    ASSERT_TRUE(read.ok()) << error_code(read.error());
    Message expected = message;
    // The expectation drops the same three times from both the request and its reply.
    for (Row* r : {&expected.row, &*expected.reply}) {
        r->notification_started_at.reset();
        r->notification_finished_at.reset();
        r->wait_returned_at.reset();
    }
    EXPECT_EQ(*read, expected);
}

// A missing key is named in backquotes, and with both state and seq gone, state is the one named.
// A fractional seq mentions i64, and an unknown enum text is quoted as given. A non-object, or a
// null state, gives invalid type. An integer time is accepted and read as a double.
TEST(MessageJsonTest, ReaderRefusals) {
    Json base = message_row_json(message_with_reply(sample_row(1, "x"), std::nullopt));
    auto fails_naming = [](const Json& value, const std::string& needle) {
        auto read = message_from_json(value);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(std::string(error_code(read.error())).find(needle), std::string::npos) << error_code(read.error());
    };
    Json no_state = base;
    no_state.erase("state");
    fails_naming(no_state, "`state`");
    no_state.erase("seq");
    fails_naming(no_state, "`state`");
    Json no_seq = base;
    no_seq.erase("seq");
    fails_naming(no_seq, "`seq`");
    Json fraction = base;
    fraction["seq"] = 1.5;
    fails_naming(fraction, "i64");
    Json upper = base;
    upper["submission"] = "Submitted";
    fails_naming(upper, "`Submitted`");
    fails_naming(Json::array(), "invalid type");
    Json null_state = base;
    null_state["state"] = nullptr;
    fails_naming(null_state, "invalid type");

    Json integer_time = base;
    integer_time["created_at"] = 1700000000;
    auto read = message_from_json(integer_time);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->row.created_at, 1700000000.0);
}

// JSON has no NaN, so a non-finite time is written as null.
TEST(MessageJsonTest, NonFiniteTimesAreWrittenAsNull) {
    Row row = sample_row(1, "x");
    row.created_at = std::nan("");
    EXPECT_TRUE(message_row_json(message_with_reply(row, std::nullopt))["created_at"].is_null());
}

// The page holds the messages, a total of 5 and an omitted count of 3. The summary keeps the
// messages in the order given.
TEST(ListSummaryJsonTest, KeepsPageOrder) {
    MessagePage page{{Json{{"seq", 2}}, Json{{"seq", 1}}}, 5, 3};
    EXPECT_EQ(list_summary_json(page).dump(), R"({"messages":[{"seq":2},{"seq":1}],"total":5,"omitted":3})");
}

// A native peer's compact form ends at retired_at with no delivery key, while a pull peer gets
// delivery appended last. Both forms read back to the same Peer.
TEST(PeerJsonTest, CompactFormAndReadBack) {
    Peer native{"alice", "claude", "11111111-1111-4111-8111-111111111111", "/w", std::nullopt, std::nullopt,
                std::nullopt, Delivery::native};
    EXPECT_EQ(peer_json(native).dump(),
              R"({"name":"alice","harness":"claude","session_id":"11111111-1111-4111-8111-111111111111",)"
              R"("workspace":"/w","socket":null,"url":null,"retired_at":null})");
    Peer pull{"bob", "ci", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1700000000.25, Delivery::pull};
    Json pull_json = peer_json(pull);
    EXPECT_EQ(pull_json["delivery"], "pull");
    EXPECT_EQ(keys_of(pull_json).back(), "delivery");
    for (const Peer& peer : {native, pull}) {
        auto read = read_peer_json(peer_json(peer).dump());
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read, peer);
    }
}

// name is required and must appear exactly once, so a duplicate is refused too. A null delivery is
// refused. Unknown keys of any shape are ignored, and a missing delivery reads as native.
TEST(PeerJsonTest, ReaderRules) {
    auto read = read_peer_json(R"({"harness":"x"})");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(std::string(error_code(read.error())).find("`name`"), std::string::npos);
    read = read_peer_json(R"({})");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(std::string(error_code(read.error())).find("`name`"), std::string::npos);
    read = read_peer_json(R"({"name":"a","name":"b","harness":"x"})");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(std::string(error_code(read.error())).find("`name`"), std::string::npos);
    read = read_peer_json(R"({"name":"a","harness":"x","delivery":null})");
    EXPECT_FALSE(read.ok());
    read = read_peer_json(R"({"name":"a","harness":"x","extra":{"deep":[1,2]}})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->delivery, Delivery::native);
}

// Two members are appended at depth 1, the first call passing true and the second false. Nested
// keys are indented two spaces per level, and delivery is included. The closed text parses as
// JSON, and the second member reads back as the same Peer.
TEST(PeerJsonTest, PrettyMemberLayout) {
    Peer pull{"bob", "ci", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Delivery::pull};
    std::string out = "{";
    write_peer_pretty(out, 1, true, "sender", pull);
    write_peer_pretty(out, 1, false, "peer", pull);
    out += "\n}";
    const char* expected_member =
        "\"sender\": {\n    \"name\": \"bob\",\n    \"harness\": \"ci\",\n    \"session_id\": null,\n"
        "    \"workspace\": null,\n    \"socket\": null,\n    \"url\": null,\n    \"retired_at\": null,\n"
        "    \"delivery\": \"pull\"\n  }";
    EXPECT_EQ(out.substr(0, 4), "{\n  ");
    EXPECT_EQ(out.substr(4, std::string(expected_member).size()), expected_member);
    auto parsed = Json::parse(out);
    auto read = peer_from_json(parsed["peer"]);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, pull);
}

// A path that is not valid UTF-8 cannot become a JSON string and is refused. nullopt becomes null
// for both helpers.
TEST(SmallValuesTest, OptionalPathsMustBeUtf8) {
    EXPECT_TRUE(json_optional_path_value(std::nullopt)->is_null());
    EXPECT_EQ(*json_optional_path_value(std::filesystem::path("/a/b")), "/a/b");
    auto bad = json_optional_path_value(std::filesystem::path("/a/\xFF"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(error_code(bad.error()), "path contains invalid UTF-8 characters");
    EXPECT_TRUE(json_optional_string_value(std::nullopt).is_null());
}

// Only exact detail texts map to a skip reason. A change of case, a trailing space, empty text and
// a submission detail all give none.
TEST(SkipReasonTest, ExactTextsOnly) {
    EXPECT_EQ(skip_reason_from_detail("pull_only"), SkipReason::pull_only);
    EXPECT_EQ(skip_reason_from_detail("recipient_retired"), SkipReason::recipient_retired);
    for (const char* other : {"Pull_only", "pull_only ", "", "claude_socket_bytes_written"})
        EXPECT_FALSE(skip_reason_from_detail(other).has_value()) << other;
}

}  // namespace
}  // namespace mivak
