// How a failed exchange with an OpenCode server is reported.
#pragma once

#include <string_view>

#include "error.hpp"

namespace mivak {

// A request that produced no answer the caller can read.
struct OpenCodeFailure {
    CodedError error;
    // True when the request may have reached the server: the transport had taken the first
    // bytes of the request body, or an answer arrived but could not be accepted.
    bool body_started = false;
};

// The kind of failure the transport met, before it is given a code.
struct TransportError {
    enum class Kind {
        Io,                   // an I/O error of the connection (see errno_value and io_kind)
        ConnectPhaseExpired,  // a phase limit expired while resolving or connecting
        LaterPhaseExpired,    // a phase limit expired in any later phase
        HostNotFound,
        ConnectFailed,
        Tls,                  // a handshake, certificate or protocol failure of TLS
        Malformed,            // a malformed answer, a protocol violation, a bad request target
    };
    // For Io without an operating-system error.
    enum class IoKind { Os, UnexpectedEof, InvalidData, Other };

    Kind kind = Kind::Malformed;
    int errno_value = 0;  // Io with io_kind Os
    IoKind io_kind = IoKind::Os;

    static TransportError io(int errno_value) { return {Kind::Io, errno_value, IoKind::Os}; }
    static TransportError io(IoKind kind) { return {Kind::Io, 0, kind}; }
    static TransportError of(Kind kind) { return {kind, 0, IoKind::Os}; }
};

// "unreachable", "timed_out", "interrupted", "connection_closed", "tls_failed",
// "file_not_found", "permission_denied", "os_error" or "invalid_response". Any I/O error
// counts as "interrupted" once interrupt_flag is set.
std::string_view transport_error_code(const TransportError& error);

// The failure "opencode_" + transport_error_code; before the body started a TLS failure is
// reported as "opencode_unreachable", so the next address is tried.
OpenCodeFailure opencode_error_code(bool body_started, const TransportError& error);

}  // namespace mivak
