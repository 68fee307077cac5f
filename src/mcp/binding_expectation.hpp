// How a remote call through a connector checks and marks a catalogue-bound connection.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mivak::mcp {

class BindingExpectation {
public:
    virtual ~BindingExpectation() = default;
    // A text stops the call before anything is started and becomes its failure text.
    virtual std::optional<std::string> precheck_channel() const = 0;
    // `meta`: the "_meta" object of the remote server's initialize result, or null when it
    // has none. False stops the call before the tool call is sent.
    virtual bool matches_server_scope(const nlohmann::ordered_json* meta) const = 0;
    // Marks the arguments object of the one tool call before it is sent.
    virtual void attach_catalog_binding(nlohmann::ordered_json& arguments) const = 0;
};

// A plain connector: nothing refused, every scope accepted, nothing attached.
class NoBindingExpectation final : public BindingExpectation {
public:
    std::optional<std::string> precheck_channel() const override { return std::nullopt; }
    bool matches_server_scope(const nlohmann::ordered_json*) const override { return true; }
    void attach_catalog_binding(nlohmann::ordered_json&) const override {}
};

}  // namespace mivak::mcp
