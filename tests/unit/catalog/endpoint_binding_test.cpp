/*
 * Tests how an endpoint binding is read from JSON, compared and built. binding_from_value accepts
 * a keyed object or a positional array with the same fields and refuses any deviation in shape,
 * keys or types; catalog_endpoint_json writes the object form back out. same_path_components
 * compares database paths component by component, and current_binding builds a binding from a
 * directory's profiles.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/binding/binding.hpp"
#include "catalog/binding/endpoint_binding.hpp"

namespace mivak {
namespace {

using Json = nlohmann::ordered_json;

const char* const uuid_a = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const uuid_b = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const uuid_c = "1b9e6679-7425-40de-944b-e07fc1f90ae7";

Json binding_object() {
    return Json{{"schema_version", 1u},
                {"device_id", uuid_a},
                {"mailbox_id", uuid_b},
                {"generation", uuid_c},
                {"sender", "hub"},
                {"profiles", Json::array({Json{{"profile_id", uuid_a}, {"binding_id", uuid_b}, {"peer_name", "alice"}}})}};
}

TEST(BindingReading, ObjectAndArrayFormsAndTheirRefusals) {
    auto object = binding_from_value(binding_object());
    ASSERT_TRUE(object.ok()) << display(object.error());
    EXPECT_EQ(catalog_endpoint_json(*object), binding_object());
    // The positional form lists schema_version, device_id, mailbox_id, generation, sender, then
    // profiles, each profile as [profile_id, binding_id, peer_name], and reads into the same
    // binding as the object form.
    Json as_array = Json::array({1u, uuid_a, uuid_b, uuid_c, "hub", Json::array({Json::array({uuid_a, uuid_b, "alice"})})});
    auto array = binding_from_value(as_array);
    ASSERT_TRUE(array.ok()) << display(array.error());
    EXPECT_EQ(*array, *object);

    auto changed = [](auto change) {
        Json value = binding_object();
        change(value);
        return value;
    };
    // Refused: a missing or surplus array element, an extra or missing key, schema_version of 256,
    // -0, -1 or 1.0, a null sender, an extra profile key, a short profile array, and a value that
    // is neither an object nor an array.
    Json refused[] = {
        Json::array({1u, uuid_a, uuid_b, uuid_c, "hub"}),
        Json::array({1u, uuid_a, uuid_b, uuid_c, "hub", Json::array(), 7}),
        changed([](Json& v) { v["extra"] = 1; }),
        changed([](Json& v) { v.erase("generation"); }),
        changed([](Json& v) { v["schema_version"] = 256u; }),
        changed([](Json& v) { v["schema_version"] = Json::parse("-0"); }),
        changed([](Json& v) { v["schema_version"] = -1; }),
        changed([](Json& v) { v["schema_version"] = 1.0; }),
        changed([](Json& v) { v["sender"] = nullptr; }),
        changed([](Json& v) { v["profiles"][0]["role"] = "x"; }),
        changed([](Json& v) { v["profiles"][0] = Json::array({uuid_a, uuid_b}); }),
        Json("binding"),
    };
    for (const auto& value : refused) EXPECT_FALSE(binding_from_value(value).ok()) << value.dump();
}

// Repeated slashes, "." components and a trailing slash do not matter; ".." is not resolved, and a
// relative path never equals an absolute one.
TEST(EndpointBinding, DatabasePathsCompareByComponents) {
    struct Case {
        const char* stored;
        const char* started;
        bool same;
    } cases[] = {
        {"/home/u/mail.sqlite3", "/home/u/mail.sqlite3", true},
        {"/home/u/mail.sqlite3", "/home//u/./mail.sqlite3", true},
        {"/home/u/mail.sqlite3/", "/home/u/mail.sqlite3", true},
        {"/home/u/mail.sqlite3", "/home/u/mail.sqlite", false},
        {"/home/u/mail.sqlite3", "/home/mail.sqlite3", false},
        {"/home/u/../u/mail.sqlite3", "/home/u/mail.sqlite3", false},
        {"home/u/mail.sqlite3", "/home/u/mail.sqlite3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path_components(c.stored, c.started), c.same) << c.stored;
}

TEST(EndpointBinding, OnlyCurrentProfilesAreBound) {
    Directory directory;
    directory.device_id = uuid_a;
    directory.mailbox_id = uuid_b;
    directory.generation = uuid_c;
    directory.sender = "hub";
    // Only profiles in the "current" state are bound: two of these four, and the first one kept is
    // the first in the list.
    for (const char* state : {"current", "retired", "changed", "current"}) {
        Profile profile;
        profile.profile_id = uuid_a;
        profile.binding_id = uuid_b;
        profile.peer_name = std::string("peer-") + state;
        profile.binding_state = state;
        directory.profiles.push_back(profile);
    }
    Binding binding = current_binding(directory);
    EXPECT_EQ(binding.schema_version, 1);
    EXPECT_EQ(binding.sender, "hub");
    EXPECT_EQ(binding.generation, uuid_c);
    ASSERT_EQ(binding.profiles.size(), 2u);
    EXPECT_EQ(binding.profiles[0], (ProfileBinding{uuid_a, uuid_b, "peer-current"}));
}

}  // namespace
}  // namespace mivak
