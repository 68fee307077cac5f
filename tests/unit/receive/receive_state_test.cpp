/*
 * Tests the receiver state: receive_state_text writes a State as one compact JSON line, and
 * parse_receive_state reads it back. The reader accepts the writer's object form, extra fields,
 * nulls for optional members and a positional array form, and refuses duplicate or missing fields,
 * wrong types and out-of-range numbers with a message that says where it stopped. binding_eq
 * compares two bindings member by member. The directory tests show write_receive_state replacing
 * state.json through state.tmp with mode 0600, while open_receive_state and open_state_lock refuse
 * links, special files and loose permissions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapters/codex/receive/private_files.hpp"
#include "adapters/codex/receive/receive_state.hpp"
#include "../os/temp_dir.hpp"

namespace mivak {
namespace {

const char* const session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Only the required binding members are set; mcp_command, codex_socket and pending stay unset.
State sample_state() {
    State state;
    state.binding.peer = "bob";
    state.binding.session = session;
    state.binding.workspace = "/work/space";
    state.binding.command = {"ssh", "host", "mivak watch"};
    return state;
}

// The five values fill path, device, inode, changed_seconds and changed_nanos, in the order the
// written text shows; -5 and 999999999 exercise a negative value and a nine-digit one.
BoundSocket sample_socket() { return BoundSocket{"/run/codex.sock", 2049, 77, -5, 999999999}; }

std::string text_of(const State& state) {
    auto text = receive_state_text(state);
    EXPECT_TRUE(text.ok());
    // Gives an empty string on failure, so a later comparison still fails after the expectation
    // has reported it.
    return text.ok() ? *text : "";
}

std::string error_of(std::string_view text) {
    auto state = parse_receive_state(text);
    // Gives "ok" or the error code text, which for a parse error is the whole message that the
    // tests check by prefix.
    return state.ok() ? "ok" : std::string(error_code(state.error()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(ReceiveStateText, IsTheCompactLineOfThePart) {
    State state = sample_state();
    // Unset mcp_command and codex_socket are left out of the binding, while pending is written as
    // null, empty receipts as {}, and the line ends with a single newline.
    EXPECT_EQ(text_of(state),
              "{\"version\":1,\"binding\":{\"peer\":\"bob\",\"session\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\","
              "\"workspace\":\"/work/space\",\"command\":[\"ssh\",\"host\",\"mivak watch\"]},\"pending\":null,"
              "\"receipts\":{}}\n");

    state.binding.mcp_command = "/usr/bin/mcp-wrapper";
    state.binding.codex_socket = sample_socket();
    state.pending = "p";
    // Receipts come out sorted by their key bytes: "Z" before "a" and "b", and the key of high
    // bytes last.
    state.receipts = {{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"\xc3\xa9", "4"}};
    EXPECT_EQ(text_of(state),
              "{\"version\":1,\"binding\":{\"peer\":\"bob\",\"session\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\","
              "\"workspace\":\"/work/space\",\"command\":[\"ssh\",\"host\",\"mivak watch\"],"
              "\"mcp_command\":\"/usr/bin/mcp-wrapper\",\"codex_socket\":{\"path\":\"/run/codex.sock\",\"device\":"
              "2049,\"inode\":77,\"changed_seconds\":-5,\"changed_nanos\":999999999}},\"pending\":\"p\","
              "\"receipts\":{\"Z\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"4\"}}\n");
}

TEST(ReceiveStateText, RoundTrips) {
    State state = sample_state();
    state.binding.mcp_command = "/usr/bin/mcp-wrapper";
    state.binding.codex_socket = sample_socket();
    state.receipts = {{"x", "codex_queued:1"}};
    auto read = parse_receive_state(text_of(state));
    ASSERT_TRUE(read.ok()) << error_code(read.error());
    // Writing the parsed state again gives the same text, so no member is lost or changed on the
    // way through.
    EXPECT_EQ(text_of(*read), text_of(state));
    EXPECT_TRUE(binding_eq(read->binding, state.binding));
}

TEST(ReceiveStateText, RefusesAWorkspaceThatIsNotUtf8) {
    State state = sample_state();
    // A workspace byte that is not valid UTF-8 stops the writer, and the error code is the message
    // itself.
    state.binding.workspace = "/work/\xff";
    auto text = receive_state_text(state);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(error_code(text.error()), "path contains invalid UTF-8 characters");
    state = sample_state();
    state.binding.codex_socket = sample_socket();
    // The socket path is checked the same way as the workspace.
    state.binding.codex_socket->path = "/run/\xfe.sock";
    EXPECT_FALSE(receive_state_text(state).ok());
}

TEST(ReceiveStateReader, AcceptsWhatTheWriterLeavesOut) {
    const std::string binding =
        "{\"peer\":\"bob\",\"session\":\"s\",\"workspace\":\"/w\",\"command\":[\"c\"]";
    // Cases: pending left out; explicit nulls; fields in any order with unknown ones skipped,
    // codex_socket as a five-element array and whitespace around the value; then the positional
    // form, whose binding takes mcp_command fifth and codex_socket sixth, and ignores the unknown
    // member "more".
    struct Case {
        std::string text;
        bool has_mcp;
        bool has_socket;
        bool has_pending;
    } cases[] = {
        {"{\"version\":1,\"binding\":" + binding + "},\"receipts\":{}}", false, false, false},
        {"{\"version\":1,\"binding\":" + binding + ",\"mcp_command\":null,\"codex_socket\":null},\"pending\":null,"
         "\"receipts\":{}}",
         false, false, false},
        {" {\"receipts\":{},\"x\":[1,{\"y\":2}],\"binding\":" + binding +
             ",\"extra\":true,\"codex_socket\":[\"/s\",1,2,3,4]},\"version\":1,\"pending\":\"id\"}\n \r\n\t",
         false, true, true},
        {"[1,[\"bob\",\"s\",\"/w\",[\"c\"]],null,{}]", false, false, false},
        {"[1,[\"bob\",\"s\",\"/w\",[\"c\"],\"/m\"],null,{}]", true, false, false},
        {"[1,[\"bob\",\"s\",\"/w\",[\"c\"],\"/m\",{\"path\":\"/s\",\"device\":1,\"inode\":2,\"changed_seconds\":3,"
         "\"changed_nanos\":4,\"more\":0}],\"id\",{\"k\":\"v\"}]",
         true, true, true},
    };
    for (const auto& c : cases) {
        auto state = parse_receive_state(c.text);
        ASSERT_TRUE(state.ok()) << c.text << ": " << error_code(state.error());
        EXPECT_EQ(state->binding.mcp_command.has_value(), c.has_mcp) << c.text;
        EXPECT_EQ(state->binding.codex_socket.has_value(), c.has_socket) << c.text;
        EXPECT_EQ(state->pending.has_value(), c.has_pending) << c.text;
        EXPECT_EQ(state->binding.peer, "bob");
    }
}

TEST(ReceiveStateReader, RefusesMalformedStates) {
    const std::string binding = "\"binding\":{\"peer\":\"bob\",\"session\":\"s\",\"workspace\":\"/w\",\"command\":[\"c\"]}";
    // Errors are matched by prefix; version is an unsigned byte, device an unsigned 64-bit and
    // changed_seconds a signed 64-bit number, so 256, -1 and 2^63 are refused, and any text after
    // the closing brace is a parse error.
    struct Case {
        std::string text;
        std::string error_prefix;
    } cases[] = {
        {"{\"version\":1,\"version\":1," + binding + ",\"receipts\":{}}", "duplicate field `version` at line 1"},
        {"{\"version\":1," + binding + "}", "missing field `receipts` at line 1"},
        {"{\"version\":1,\"receipts\":{}}", "missing field `binding`"},
        {"{\"version\":256," + binding + ",\"receipts\":{}}", "invalid value: integer `256`, expected u8"},
        {"{\"version\":-1," + binding + ",\"receipts\":{}}", "invalid value"},
        {"{\"version\":1.0," + binding + ",\"receipts\":{}}", "invalid type: floating point"},
        {"{\"version\":\"1\"," + binding + ",\"receipts\":{}}", "invalid type: string"},
        {"{\"version\":1," + binding + ",\"receipts\":{\"a\":\"1\",\"a\":\"2\"}}", "duplicate field `a`"},
        {"{\"version\":1," + binding + ",\"receipts\":{\"a\":1}}", "invalid type: integer"},
        {"{\"version\":1," + binding + ",\"receipts\":[]}", "invalid type: sequence"},
        {"{\"version\":1," + binding + ",\"receipts\":{}} x", "[json.exception.parse_error"},
        {"{\"version\":1," + binding + ",\"receipts\":{}}{}", "[json.exception.parse_error"},
        {"", "[json.exception.parse_error"},
        {"[1,[\"bob\",\"s\",\"/w\"],null,{}]", "invalid length 3"},
        {"[1,[\"bob\",\"s\",\"/w\",[\"c\"]],null]", "invalid length 3"},
        {"{\"version\":1,\"binding\":{\"peer\":\"bob\",\"session\":\"s\",\"workspace\":\"/w\",\"command\":[1]},"
         "\"receipts\":{}}",
         "invalid type: integer"},
        {"{\"version\":1,\"binding\":{\"peer\":\"bob\",\"session\":\"s\",\"workspace\":\"/w\",\"command\":[\"c\"],"
         "\"codex_socket\":{\"path\":\"/s\",\"device\":-1,\"inode\":2,\"changed_seconds\":3,\"changed_nanos\":4}},"
         "\"receipts\":{}}",
         "invalid value: integer `-1`, expected u64"},
        {"{\"version\":1,\"binding\":{\"peer\":\"bob\",\"session\":\"s\",\"workspace\":\"/w\",\"command\":[\"c\"],"
         "\"codex_socket\":{\"path\":\"/s\",\"device\":1,\"inode\":2,\"changed_seconds\":9223372036854775808,"
         "\"changed_nanos\":4}},\"receipts\":{}}",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"{\"version\":1,\"binding\":{\"peer\":\"bob\",\"session\":\"s\",\"workspace\":\"/w\",\"command\":[\"c\"],"
         "\"codex_socket\":{\"path\":\"/s\",\"device\":1,\"inode\":2,\"changed_seconds\":3}},\"receipts\":{}}",
         "missing field `changed_nanos`"},
    };
    for (const auto& c : cases) {
        std::string error = error_of(c.text);
        EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << c.text << " gave " << error;
    }
    // Version 2 reads: the command refuses it.
    auto two = parse_receive_state("{\"version\":2," + binding + ",\"receipts\":{}}");
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->version, 2);
}

TEST(ReceiveStateReader, NamesWhereItStopped) {
    EXPECT_EQ(error_of("{\"version\":1,\n\"receipts\":{}}\n"), "missing field `binding` at line 2 column 14");
}

TEST(BindingEq, ComparesEveryMember) {
    ReceiverBinding base = sample_state().binding;
    EXPECT_TRUE(binding_eq(base, base));
    ReceiverBinding same_paths = base;
    // A repeated slash and a trailing slash do not make the workspaces differ.
    same_paths.workspace = "/work//space/";
    EXPECT_TRUE(binding_eq(base, same_paths));

    auto differs = [&](auto change) {
        ReceiverBinding other = base;
        change(other);
        // Both argument orders are checked, so a comparison that looks at one side only would be
        // caught.
        return !binding_eq(base, other) && !binding_eq(other, base);
    };
    EXPECT_TRUE(differs([](ReceiverBinding& b) { b.peer = "bobby"; }));
    EXPECT_TRUE(differs([](ReceiverBinding& b) { b.session = "0b9e6679-7425-40de-944b-e07fc1f90ae7"; }));
    EXPECT_TRUE(differs([](ReceiverBinding& b) { b.workspace = "/work/other"; }));
    // An extra empty argument still makes the command differ.
    EXPECT_TRUE(differs([](ReceiverBinding& b) { b.command.push_back(""); }));
    EXPECT_TRUE(differs([](ReceiverBinding& b) { b.mcp_command = "/usr/bin/m"; }));
    // Setting an optional member that the other binding lacks counts as a difference.
    EXPECT_TRUE(differs([](ReceiverBinding& b) { b.codex_socket = sample_socket(); }));

    ReceiverBinding bound = base;
    bound.codex_socket = sample_socket();
    ReceiverBinding replaced = bound;
    // A one-nanosecond change in the socket's change time makes a different binding.
    replaced.codex_socket->changed_nanos += 1;
    EXPECT_FALSE(binding_eq(bound, replaced));
}

class StateDirectory : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path path() const { return dir.path(); }
};

TEST_F(StateDirectory, WriterReplacesTheFileAtomically) {
    State state = sample_state();
    // The first write creates state.json in the directory, holding exactly the text form.
    ASSERT_TRUE(write_receive_state(path(), state).ok());
    EXPECT_EQ(read_file(dir.file("state.json")), text_of(state));
    struct stat status {};
    ASSERT_EQ(::stat(dir.file("state.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The temporary file is gone once it has been moved over state.json.
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.tmp")));

    // A link planted at the temporary name is replaced, not written through.
    std::ofstream(dir.file("victim")) << "keep";
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("state.tmp").c_str()), 0);
    state.receipts["a"] = "b";
    ASSERT_TRUE(write_receive_state(path(), state).ok());
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
    // open_receive_state gives a descriptor that read_receive_state takes over.
    auto fd = open_receive_state(path());
    ASSERT_TRUE(fd.ok());
    auto read = read_receive_state(std::move(*fd));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->receipts.at("a"), "b");
}

TEST_F(StateDirectory, FailedWriteLeavesTheSavedState) {
    State state = sample_state();
    ASSERT_TRUE(write_receive_state(path(), state).ok());
    std::string before = read_file(dir.file("state.json"));
    state.binding.workspace = "/\xff";
    // The bad workspace is refused, and state.json keeps its earlier content.
    EXPECT_FALSE(write_receive_state(path(), state).ok());
    EXPECT_EQ(read_file(dir.file("state.json")), before);
}

TEST_F(StateDirectory, ReaderRefusesLinksAndSpecialFiles) {
    std::ofstream(dir.file("real")) << text_of(sample_state());
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("state.json").c_str()), 0);
    auto linked = open_receive_state(path());
    ASSERT_FALSE(linked.ok());
    // ELOOP shows the link is refused when it is opened, not followed.
    EXPECT_EQ(linked.error().errno_value(), ELOOP);
    ::unlink(dir.file("state.json").c_str());
    ASSERT_EQ(::mkfifo(dir.file("state.json").c_str(), 0600), 0);
    auto fifo = open_receive_state(path());  // must not block
    ASSERT_FALSE(fifo.ok());
    // The FIFO is opened without blocking and then refused for not being a regular file.
    EXPECT_EQ(error_code(fifo.error()), "Receiver state file must be a regular file");
}

TEST_F(StateDirectory, LockFileMustBePrivate) {
    ::chmod(dir.path().c_str(), 0700);
    // Without create, a missing lock is an error and no file appears.
    EXPECT_FALSE(open_state_lock(path(), false).ok());  // no lock, not created
    EXPECT_FALSE(std::filesystem::exists(dir.file("lock")));
    ASSERT_TRUE(open_state_lock(path(), true).ok());
    struct stat status {};
    ASSERT_EQ(::stat(dir.file("lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A second hard link makes the lock shared, so it is refused.
    ASSERT_EQ(::link(dir.file("lock").c_str(), dir.file("second").c_str()), 0);
    auto linked = open_state_lock(path(), false);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(error_code(linked.error()), "Receiver state lock must be a private owned regular file");
    ::unlink(dir.file("second").c_str());
    ::chmod(dir.file("lock").c_str(), 0640);
    // Group read permission alone is enough to refuse the lock.
    EXPECT_FALSE(open_state_lock(path(), false).ok());
    ::chmod(dir.file("lock").c_str(), 0600);

    ::chmod(dir.path().c_str(), 0750);
    // A directory that grants its group access is refused, even though the lock itself is fine.
    auto open_directory = open_state_lock(path(), false);
    ASSERT_FALSE(open_directory.ok());
    EXPECT_EQ(error_code(open_directory.error()), "Receiver state needs a private directory owned by this account");
}

TEST_F(StateDirectory, OnlyTheLockCountsAsNoState) {
    // A directory with no files holds no state.
    auto empty = state_dir_has_state(path());
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(*empty);
    std::ofstream(dir.file("lock"));
    EXPECT_FALSE(*state_dir_has_state(path()));
    // Any file other than the lock counts as state, even a leftover state.tmp.
    std::ofstream(dir.file("state.tmp"));
    EXPECT_TRUE(*state_dir_has_state(path()));
}

}  // namespace
}  // namespace mivak
