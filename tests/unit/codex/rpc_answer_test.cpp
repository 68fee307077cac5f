// Reading the documents that arrive while a request waits, and writing requests.
#include "adapters/codex/rpc/rpc_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace mivak {
namespace {

TEST(RpcAnswerTest, EachDocumentIsAnAnswerARefusalOrPassedOver) {
    struct Case {
        const char* text;
        const char* outcome;  // "skip", "result:<json>" or the error code
    };
    const Case cases[] = {
        {R"({"id":7,"result":{"a":1}})", R"(result:{"a":1})"},
        {R"( {"id":7,"result":null} )", "result:null"},
        {"{\"id\":7.0,\"result\":true}\r\n", "result:true"},
        {R"({"id":7e0,"result":1})", "result:1"},
        {R"({"id":"7","result":1})", "skip"},
        {R"({"id":6,"result":1})", "skip"},
        {R"({"id":-7,"result":1})", "skip"},
        {R"({"id":7.5,"result":1})", "skip"},
        {R"({"id":null,"result":1})", "skip"},
        {R"({"method":"thread/started","params":{}})", "skip"},
        {R"({"id":7,"method":"item/approve","params":{}})", "codex_rpc_invalid_response"},
        {R"({"id":7,"error":null})", "codex_rpc_rejected"},
        {R"({"id":7,"error":{"code":-32601,"message":"no"}})", "codex_rpc_rejected:-32601"},
        {R"({"id":7,"error":{"code":18446744073709551615}})", "codex_rpc_rejected:18446744073709551615"},
        {R"({"id":7,"error":{"code":12.5}})", "codex_rpc_rejected"},
        {R"({"id":7,"error":{"code":-3e4}})", "codex_rpc_rejected"},
        {R"({"id":7,"error":{"code":"-32601"}})", "codex_rpc_rejected"},
        {R"({"id":7,"error":"bad"})", "codex_rpc_rejected"},
        {R"({"id":7,"result":1,"error":{"code":1}})", "codex_rpc_rejected:1"},
        {"", "codex_rpc_invalid_response"},
        {"[]", "codex_rpc_invalid_response"},
        {"7", "codex_rpc_invalid_response"},
        {R"({"id":7,"result":1} {"id":7,"result":2})", "codex_rpc_invalid_response"},
        {R"({"id":7,"result":1}x)", "codex_rpc_invalid_response"},
        {"{\"id\":7,\"result\":\"\xff\"}", "codex_rpc_invalid_response"},
        {R"({"id":7,"result":)", "codex_rpc_invalid_response"},
        {"\xEF\xBB\xBF{\"id\":7,\"result\":1}", "codex_rpc_invalid_response"},
    };
    for (const auto& c : cases) {
        // read_rpc_answer has three outcomes. An error ends the request, an empty optional means
        // the document is not this request's answer, and a value is the result.
        auto read = read_rpc_answer(c.text, 7);
        std::string outcome;
        // A refusal with an integer code carries it after a colon, as in
        // "codex_rpc_rejected:-32601", and this holds up to 18446744073709551615. A code of 12.5,
        // -3e4 or a string leaves the bare code.
        if (!read.ok()) outcome = std::string(error_code(read.error()));
        else if (!*read) outcome = "skip";
        else outcome = "result:" + (*read)->dump();
        // The text is streamed with the failure, so a failing case names its own input.
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
}

// An answer of up to 4 MiB is read in time linear in its size, whatever its shape: a server
// cannot hold a request past its deadline with an object of very many members.
TEST(RpcAnswerTest, LargeOrDeepAnswersAreReadPromptly) {
    std::string members;
    // 200000 members of the form "k123":0 make a very wide object that still stays below the 4 MiB
    // the assertion below checks.
    for (int i = 0; i < 200000; ++i) members += "\"k" + std::to_string(i) + "\":0,";
    std::string wide = "{\"id\":7,\"result\":{" + members + "\"last\":1}}";
    // With the size inside the limit, a failure further on can only come from the time taken or
    // the reading itself.
    ASSERT_LT(wide.size(), std::size_t{4 * 1024 * 1024});
    auto start = std::chrono::steady_clock::now();
    auto read = read_rpc_answer(wide, 7);
    // Five seconds is far above linear reading time, so only a cost that grows faster than the
    // size would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(read.ok() && *read);
    EXPECT_EQ((**read)["last"], 1);

    // Nesting 200000 arrays is only about 400 KB, well under the size limit, so this refusal comes
    // from the depth itself.
    std::string deep = "{\"id\":7,\"result\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto refused = read_rpc_answer(deep, 7);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_code(refused.error()), "codex_rpc_invalid_response");
}

TEST(RpcAnswerTest, RequestsAreCompactWithParamsUnchanged) {
    Json params = Json::object();
    // One string holds a newline, quotes, a backslash, a control byte and a non-ASCII letter, so
    // every escaping rule shows in the expected text.
    params["zeta"] = "line\nbreak \"quoted\" \\ \x01 é";
    params["alpha"] = Json::array({1, 2.5, nullptr});
    // The expected text shows id, method and params in that order, with "zeta" still before
    // "alpha". Members keep the order they were added in and are not sorted.
    auto text = compact_json(rpc_request_object(3, "thread/read", params));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "{\"id\":3,\"method\":\"thread/read\",\"params\":{\"zeta\":\"line\\nbreak \\\"quoted\\\" \\\\ "
                     "\\u0001 é\",\"alpha\":[1,2.5,null]}}");
    Json bad = Json::object();
    // A lone 0xff byte is not valid UTF-8, so compact_json refuses the object instead of writing
    // it.
    bad["text"] = std::string("\xff");
    auto refused = compact_json(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_code(refused.error()), "invalid_json");
}

}  // namespace
}  // namespace mivak
