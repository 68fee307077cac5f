// A command line that reaches a remote mailbox's MCP server over its standard streams.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace mivak::mcp {

// Variables (name, value) set in a connector command's environment, replacing inherited ones.
using CommandEnvironment = std::vector<std::pair<std::string, std::string>>;

// Shared by every call of an endpoint; may be used by several calls at once.
class Connector {
public:
    virtual ~Connector() = default;
    // The argument vector to start for the remote command ("mcp" for tool calls); the first
    // word is the program, run directly without a shell.
    virtual std::vector<std::string> command(std::string_view remote_command) const = 0;
    // What the command needs in its environment besides this process's; nothing by default.
    virtual CommandEnvironment environment() const { return {}; }
    // Fails when the route to the remote mailbox is no longer the one that was chosen.
    virtual Status recheck() const = 0;
};

// The connector of `mcp --connect`: its configured words, whatever the remote command.
class CommandConnector final : public Connector {
public:
    explicit CommandConnector(std::vector<std::string> words) : words_(std::move(words)) {}
    std::vector<std::string> command(std::string_view) const override { return words_; }
    Status recheck() const override { return {}; }

private:
    std::vector<std::string> words_;
};

}  // namespace mivak::mcp
