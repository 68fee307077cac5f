#include "mcp/tool_call.hpp"

namespace mivak::mcp {

asio::awaitable<CallAnswer> run_tool_call(const ServerContext&, Arguments, CancelToken) {
    co_return failure_text("The mailbox tool is not available in this build yet.");
}

}  // namespace mivak::mcp
