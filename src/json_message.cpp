/*
 * Parses one JSON message through the library's SAX interface into an ordered_json, building the
 * tree by hand so that a repeated member name is appended as a further member instead of
 * overwriting the first. A stack of pointers to the open containers records where each value goes.
 * The depth check refuses a container past max_message_depth before it is built.
 */
#include "json_message.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace mivak {

namespace {

using Json = nlohmann::ordered_json;
using Members = std::vector<std::pair<const std::string, Json>>;

// Builds the document like the library's own DOM builder, except that a repeated member
// name appends a second member instead of replacing the first.
class KeepingDuplicates {
public:
    explicit KeepingDuplicates(Json& root) : root_(root) {}

    // Each scalar event places one value under the innermost open container, or as the root when
    // none is open.
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
    bool string(std::string& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return add(Json(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& name) {
        // The key is held until the next value event consumes it in place().
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Returns the address of the placed value so that open() can push it; object members are
    // appended directly to the underlying vector, which bypasses the map's lookup that would merge
    // duplicate names.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<Json::array_t&>().back();
        }
        auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(pending_key_), std::move(value));
        return &members.back().second;
    }

    bool add(Json value) {
        place(std::move(value));
        return true;
    }

    bool open(Json container) {
        // The stack size counts the containers already open, so with 128 open a 129th is refused.
        if (stack_.size() >= max_message_depth) {
            error_ = "nesting deeper than " + std::to_string(max_message_depth) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string pending_key_;
    std::string error_;
};

}  // namespace

bool parse_json_message(std::string_view text, Json& out, std::string& error) {
    KeepingDuplicates builder(out);
    bool ok = false;
    try {
        // The final true makes any non-whitespace text after the value an error.
        ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
    if (!ok) {
        // Errors that the builder did not record get a generic text.
        error = builder.error().empty() ? "invalid JSON" : builder.error();
        return false;
    }
    return true;
}

}  // namespace mivak
