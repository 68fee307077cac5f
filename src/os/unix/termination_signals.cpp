/*
 * Registers SIGINT and SIGTERM on separate signal sets. SIGTERM is added only after SIGINT
 * succeeded, and the first error frees the streams.
 */
#include "os/unix/termination_signals.hpp"

#include <csignal>

namespace mivak {

Result<std::unique_ptr<SignalStreams>> termination_signals(const asio::any_io_executor& executor) {
    auto streams = std::make_unique<SignalStreams>(executor);
    asio::error_code error;
    streams->interrupts.add(SIGINT, error);
    if (!error) streams->terminations.add(SIGTERM, error);
    if (error) return CodedError::io(error.value());
    return streams;
}

}  // namespace mivak
