/*
 * Implements CodedError's named constructors and its three renderings: the snake_case code, a
 * display form equal to that code, and a debug form of kind name and payload. The code is chosen
 * per kind. It is fixed or owned text, "interrupted", an errno mapped through io_error_code, or a
 * SQLite result reduced to corrupt or unavailable. io_error_text gives the human-readable text of
 * an Io error.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace mivak {

namespace {

// SQLite primary result codes for a corrupt file and for a file that is not a database; extended
// codes are compared after masking.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADb = 26;

// Escapes only the quote, the backslash, newline, carriage return and tab; every other byte,
// including other control characters, is copied unchanged.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string payload_debug(const CodedError& error) {
    switch (error.kind()) {
        case CodedError::Kind::Code:
        case CodedError::Kind::System:
            return quoted_text(error_code(error));
        case CodedError::Kind::Io:
            // An errno of 0 marks an error built by io_message, so its message is shown instead of
            // an OS code.
            if (error.errno_value() == 0) return "Custom { kind: Other, error: " + quoted_text(error.io_message()) + " }";
            return "Os { code: " + std::to_string(error.errno_value()) + ", kind: " +
                   std::string(io_error_code(error.errno_value())) + " }";
        case CodedError::Kind::Db: {
            const auto& db = error.db_error();
            if (db.sqlite_code)
                return "SqliteFailure { extended_code: " + std::to_string(*db.sqlite_code) +
                       ", message: " + quoted_text(db.message) + " }";
            return quoted_text(db.message);
        }
        // Interrupted has no payload; debug_form returns before calling this, so the empty result
        // is never shown.
        case CodedError::Kind::Interrupted:
            break;
    }
    return {};
}

const char* kind_name(CodedError::Kind kind) {
    switch (kind) {
        case CodedError::Kind::Code: return "Code";
        case CodedError::Kind::System: return "System";
        case CodedError::Kind::Io: return "Io";
        case CodedError::Kind::Db: return "Db";
        case CodedError::Kind::Interrupted: return "Interrupted";
    }
    return "";
}

}  // namespace

// Starts from an empty fixed view; is_owned_ tells error_code to read owned_ instead of fixed_.
CodedError CodedError::owned_code(std::string text) {
    CodedError error(Kind::Code, std::string_view());
    error.owned_ = std::move(text);
    error.is_owned_ = true;
    return error;
}

CodedError CodedError::io(int errno_value) {
    CodedError error(Kind::Io, std::string_view());
    error.errno_ = errno_value;
    return error;
}

// Reads errno at the moment of the call, so it must run before anything else can change errno.
CodedError CodedError::last_io() { return io(errno); }

// errno_ stays 0, which is how errno_value, io_error_text and payload_debug recognise this form;
// its code is "os_error" because io_error_code(0) falls to the default.
CodedError CodedError::io_message(std::string message) {
    CodedError error(Kind::Io, std::string_view());
    error.owned_ = std::move(message);
    return error;
}

std::string io_error_text(const CodedError& error) {
    if (error.errno_value() == 0) return error.io_message();
    return std::string(std::strerror(error.errno_value())) + " (os error " +
           std::to_string(error.errno_value()) + ")";
}

CodedError CodedError::db(int sqlite_extended_code, std::string message) {
    CodedError error(Kind::Db, std::string_view());
    error.db_ = DbError{sqlite_extended_code, std::move(message)};
    return error;
}

CodedError CodedError::db_layer(std::string message) {
    CodedError error(Kind::Db, std::string_view());
    error.db_ = DbError{std::nullopt, std::move(message)};
    return error;
}

// Several errno values share one code, for example EACCES and EPERM. Any unlisted value, including
// 0, gives "os_error".
std::string_view io_error_code(int errno_value) {
    switch (errno_value) {
        case ENOENT: return "file_not_found";
        case EACCES:
        case EPERM: return "permission_denied";
        case ECONNREFUSED: return "connection_refused";
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: return "connection_closed";
        case EAGAIN:
        case ETIMEDOUT: return "timed_out";
        default: return "os_error";
    }
}

std::string_view error_code(const CodedError& error) {
    switch (error.kind_) {
        case CodedError::Kind::Code:
            return error.is_owned_ ? std::string_view(error.owned_) : error.fixed_;
        case CodedError::Kind::System:
            return error.fixed_;
        case CodedError::Kind::Interrupted:
            return "interrupted";
        case CodedError::Kind::Io:
            return io_error_code(error.errno_);
        case CodedError::Kind::Db:
            if (error.db_.sqlite_code) {
                // Masking with 0xff keeps the primary code of an extended SQLite code, so every
                // extended variant counts: 267 & 0xff = 11, which gives "database_corrupt".
                int primary = *error.db_.sqlite_code & 0xff;
                if (primary == kSqliteCorrupt || primary == kSqliteNotADb) return "database_corrupt";
            }
            // A database-layer error carries no SQLite code and is always "database_unavailable".
            return "database_unavailable";
    }
    return "os_error";
}

std::string owned_error_code(const CodedError& error) { return std::string(error_code(error)); }

std::string display(const CodedError& error) { return owned_error_code(error); }

std::string debug_form(const CodedError& error, bool alternate) {
    std::string name = kind_name(error.kind());
    if (error.kind() == CodedError::Kind::Interrupted) return name;
    std::string payload = payload_debug(error);
    // For example Code with text x gives Code("x"), or with alternate the payload on its own
    // indented line followed by a comma.
    if (alternate) return name + "(\n    " + payload + ",\n)";
    return name + "(" + payload + ")";
}

}  // namespace mivak
