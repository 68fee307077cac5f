// The program's single error type and the result type every operation returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mivak {

// One failure, reported by exactly one snake_case code (see error_code).
class CodedError {
public:
    enum class Kind { Code, System, Io, Db, Interrupted };

    // A database failure; sqlite_code is the extended result code when the
    // failure came from SQLite, absent for errors of the database layer itself.
    struct DbError {
        std::optional<int> sqlite_code;
        std::string message;
    };

    // A fixed code of static lifetime.
    static CodedError code(const char* fixed) { return CodedError(Kind::Code, std::string_view(fixed)); }
    // A code built at run time; the error owns it.
    static CodedError owned_code(std::string text);
    static CodedError system(const char* fixed) { return CodedError(Kind::System, std::string_view(fixed)); }
    // An operating-system error, by errno value.
    static CodedError io(int errno_value);
    // The current errno as an operating-system error.
    static CodedError last_io();
    // An I/O error raised with a message of its own rather than an errno; its code is "os_error".
    static CodedError io_message(std::string message);
    static CodedError db(int sqlite_extended_code, std::string message);
    static CodedError db_layer(std::string message);
    static CodedError interrupted() { return CodedError(Kind::Interrupted, std::string_view()); }

    Kind kind() const { return kind_; }
    bool is_interrupted() const { return kind_ == Kind::Interrupted; }
    // Only for Io: the errno, or 0 for an error raised with a message.
    int errno_value() const { return errno_; }
    // Only for Io raised with a message.
    const std::string& io_message() const { return owned_; }
    // Only for Db.
    const DbError& db_error() const { return db_; }

    friend std::string_view error_code(const CodedError& error);

private:
    CodedError(Kind kind, std::string_view text) : kind_(kind), fixed_(text) {}

    Kind kind_;
    std::string_view fixed_;  // Code (fixed) and System
    std::string owned_;       // Code (built), Io (message)
    bool is_owned_ = false;
    int errno_ = 0;
    DbError db_;
};

// The code of any error; allocates nothing and never fails.
std::string_view error_code(const CodedError& error);
// An owned copy of the code, for use beyond the error's life.
std::string owned_error_code(const CodedError& error);
// The display form: exactly the code.
std::string display(const CodedError& error);
// The debug form ("Code(\"x\")", "Interrupted", ...); alternate puts the payload on its own line.
std::string debug_form(const CodedError& error, bool alternate = false);

// The code an errno value maps to.
std::string_view io_error_code(int errno_value);

// The text of an Io error: its message, or for an errno the system's description followed by
// " (os error N)".
std::string io_error_text(const CodedError& error);

// A value or a CodedError.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(CodedError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const CodedError& error() const& { return std::get<1>(state_); }
    CodedError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, CodedError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CodedError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const CodedError& error() const& { return *error_; }
    CodedError&& error() && { return std::move(*error_); }

private:
    std::optional<CodedError> error_;
};

using Status = Result<void>;

}  // namespace mivak

// Propagates the error of a Result-returning expression; otherwise evaluates to nothing.
#define MIVAK_TRY_STATUS(expr)                              \
    do {                                                    \
        auto mivak_try_result_ = (expr);                    \
        if (!mivak_try_result_) return std::move(mivak_try_result_).error(); \
    } while (0)

// Declares `var` from a Result-returning expression, or returns its error.
#define MIVAK_TRY_CONCAT_INNER(a, b) a##b
#define MIVAK_TRY_CONCAT(a, b) MIVAK_TRY_CONCAT_INNER(a, b)
#define MIVAK_TRY(var, expr)                                                     \
    auto MIVAK_TRY_CONCAT(mivak_try_, __LINE__) = (expr);                       \
    if (!MIVAK_TRY_CONCAT(mivak_try_, __LINE__))                                \
        return std::move(MIVAK_TRY_CONCAT(mivak_try_, __LINE__)).error();       \
    var = std::move(*MIVAK_TRY_CONCAT(mivak_try_, __LINE__))
