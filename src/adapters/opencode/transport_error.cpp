/*
 * Maps a transport failure to the short code text used in OpenCode errors. transport_error_code
 * sorts failures by kind and sends I/O errors to io_transport_code, which maps I/O kinds and a few
 * errno values to codes and folds the rest into "os_error". opencode_error_code adds the prefix
 * and records whether the body had started.
 */
#include "adapters/opencode/transport_error.hpp"

#include <cerrno>
#include <string>

#include "interrupt_flag.hpp"

namespace mivak {

namespace {

std::string_view io_transport_code(const TransportError& error) {
    switch (error.io_kind) {
        case TransportError::IoKind::UnexpectedEof: return "connection_closed";
        case TransportError::IoKind::InvalidData: return "tls_failed";
        case TransportError::IoKind::Other: return "os_error";
        case TransportError::IoKind::Os: break;
    }
    // Connection-level errno values all read as unreachable; e.g. ECONNREFUSED when nothing
    // listens on the port.
    switch (error.errno_value) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EADDRNOTAVAIL: return "unreachable";
        default: break;
    }
    // Only these four codes of io_error_code pass through; any other becomes "os_error".
    std::string_view code = io_error_code(error.errno_value);
    for (std::string_view kept : {"file_not_found", "permission_denied", "connection_closed", "timed_out"})
        if (code == kept) return code;
    return "os_error";
}

}  // namespace

std::string_view transport_error_code(const TransportError& error) {
    switch (error.kind) {
        case TransportError::Kind::Io:
            // The interrupt flag is read at mapping time, so any I/O failure after it is set
            // reports "interrupted" whatever its errno.
            return interrupted_now() ? "interrupted" : io_transport_code(error);
        case TransportError::Kind::ConnectPhaseExpired:
        case TransportError::Kind::HostNotFound:
        case TransportError::Kind::ConnectFailed: return "unreachable";
        case TransportError::Kind::LaterPhaseExpired: return "timed_out";
        case TransportError::Kind::Tls: return "tls_failed";
        case TransportError::Kind::Malformed: break;
    }
    // Malformed leaves the switch and lands here.
    return "invalid_response";
}

OpenCodeFailure opencode_error_code(bool body_started, const TransportError& error) {
    std::string_view code = transport_error_code(error);
    // Example: a TLS handshake failure before any body byte gives "opencode_unreachable"; after
    // it, "opencode_tls_failed".
    if (code == "tls_failed" && !body_started) code = "unreachable";
    return OpenCodeFailure{CodedError::owned_code("opencode_" + std::string(code)), body_started};
}

}  // namespace mivak
