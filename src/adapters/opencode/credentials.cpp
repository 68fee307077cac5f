/*
 * Builds the Basic Authorization value for OpenCode from two environment variables, which are read
 * afresh on each call.
 */
#include "adapters/opencode/credentials.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <string_view>

#include "base64.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// An environment variable that is set and not empty.
std::optional<std::string_view> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so an empty OPENCODE_SERVER_PASSWORD means no credentials at
    // all.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

}  // namespace

Result<std::optional<std::string>> opencode_authorization() {
    std::optional<std::string_view> password = non_empty_env("OPENCODE_SERVER_PASSWORD");
    if (!password) return std::optional<std::string>();
    std::string_view user = non_empty_env("OPENCODE_SERVER_USERNAME").value_or("opencode");
    if (!is_valid_utf8(*password) || !is_valid_utf8(user))
        return CodedError::code("invalid_opencode_credentials");

    std::string pair = std::string(user) + ":" + std::string(*password);
    std::string value = "Basic " + base64_encode(pair);
    // The joined plain pair is wiped before its memory is freed; the returned value still carries
    // the password, in Base64.
    OPENSSL_cleanse(pair.data(), pair.size());
    return std::optional<std::string>(std::move(value));
}

}  // namespace mivak
