// Reading the documents that arrive while a request waits, and writing requests.
#include "adapters/codex/rpc/rpc_answer.hpp"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        auto read = read_rpc_answer(c.text, 7);
        std::string outcome;
        if (!read.ok()) outcome = std::string(error_code(read.error()));
        else if (!*read) outcome = "skip";
        else outcome = "result:" + (*read)->dump();
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
}

TEST(RpcAnswerTest, RequestsAreCompactWithParamsUnchanged) {
    Json params = Json::object();
    params["zeta"] = "line\nbreak \"quoted\" \\ \x01 é";
    params["alpha"] = Json::array({1, 2.5, nullptr});
    auto text = compact_json(rpc_request_object(3, "thread/read", params));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "{\"id\":3,\"method\":\"thread/read\",\"params\":{\"zeta\":\"line\\nbreak \\\"quoted\\\" \\\\ "
                     "\\u0001 é\",\"alpha\":[1,2.5,null]}}");
    Json bad = Json::object();
    bad["text"] = std::string("\xff");
    auto refused = compact_json(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_code(refused.error()), "invalid_json");
}

}  // namespace
}  // namespace mivak
