/*
 * Runs one HTTP exchange through libcurl's multi interface, so the calling thread can check time
 * limits and interrupts between short polls. run_exchange builds a Transfer, which owns the
 * request body and collects the answer, and configures an easy handle whose callbacks all report
 * into that Transfer. It then polls the handle. The callbacks move the Transfer through its
 * phases, and the poll loop stops the transfer when a phase runs too long. A failure comes back
 * with whether the body had started, an oversized answer comes back as TooLarge, and anything else
 * comes back as the status and raw body.
 */
#include "adapters/opencode/exchange.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "adapters/opencode/interruptible_body.hpp"
#include "interrupt_flag.hpp"

namespace mivak {

namespace {

using Clock = std::chrono::steady_clock;

// Each phase gets its own 5 seconds from the moment it is entered, so a slow exchange that keeps
// making progress can take longer than 5 seconds overall.
constexpr auto kPhaseLimit = std::chrono::seconds(5);
// The longest a single poll waits, and so the most by which noticing an interrupt or an expired
// phase can be delayed.
constexpr int kPollMilliseconds = 100;
constexpr std::size_t kReadSize = 8192;
// 4 MiB, that is 4194304 bytes; an answer that would grow past this is dropped and reported as too
// large.
constexpr std::size_t kLargestBody = 4 * 1024 * 1024;

// The phases of one exchange, each limited to kPhaseLimit.
enum class Phase { Connecting, SendingHead, SendingBody, AwaitingHead, ReceivingBody };

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

void ensure_curl_initialised() {
    // The static makes curl_global_init run once per process, however many exchanges follow; its
    // result is not acted on.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

CurlList make_list(const std::vector<std::string>& items) {
    CurlList list;
    for (const std::string& item : items) {
        // curl_slist_append returns the new head, or null while leaving the old list intact, which
        // CurlList still owns and frees.
        curl_slist* grown = curl_slist_append(list.get(), item.c_str());
        if (grown == nullptr) return nullptr;
        (void)list.release();
        list.reset(grown);
    }
    return list;
}

// The state the callbacks share with the polling loop.
class Transfer {
public:
    // The request body is copied into the Transfer; started_ is declared before body_, so it is
    // already initialised when body_ receives it.
    Transfer(const ExchangeRequest& request)
        : is_post_(request.body.has_value()), body_(request.body.value_or(std::string()), started_) {}

    // Moves to a later phase; a phase is never re-entered.
    void advance(Phase next) {
        // Compares by the enum's declared order, Connecting through ReceivingBody, so a late
        // signal for an earlier phase leaves the clock untouched.
        if (next > phase_) {
            phase_ = next;
            phase_start_ = Clock::now();
        }
    }
    // The test is strictly greater, so a phase exactly 5 seconds old has not yet expired.
    bool phase_expired() const { return Clock::now() - phase_start_ > kPhaseLimit; }
    Phase phase() const { return phase_; }
    bool started() const { return started_; }
    bool is_post() const { return is_post_; }
    std::size_t body_size() const { return body_.size(); }

    // The connection is ready and the request head goes out next. A GET has no body to
    // send, so its empty body is read (and the request may be interrupted) here.
    bool on_connected() {
        if (!is_post_) {
            // A failed read stores an I/O error and returns false, which on_prerequest turns into
            // an abort.
            if (!interruptible_read_to_end(body_)) return fail(TransportError::io(TransportError::IoKind::Other));
            // A GET goes straight to AwaitingHead, so sending its head counts toward the wait for
            // the answer.
            advance(Phase::AwaitingHead);
        } else {
            advance(Phase::SendingHead);
        }
        return true;
    }

    // Returns the bytes copied, or nothing when the read fails.
    std::optional<std::size_t> on_body_read(char* buffer, std::size_t size) {
        // The first successful read marks SendingBody, so SendingHead lasts from the connection
        // until libcurl first asks for body bytes.
        auto count = body_.read(buffer, size);
        if (!count) {
            fail(TransportError::io(TransportError::IoKind::Other));
            return std::nullopt;
        }
        advance(Phase::SendingBody);
        return *count;
    }

    void on_header_line(std::string_view line, long status) {
        // Only the blank line that ends a final head, with status 200 or above, starts
        // ReceivingBody; a 100 Continue head also ends with a blank line but leaves the phase at
        // AwaitingHead.
        if ((line == "\r\n" || line == "\n") && status >= 200) advance(Phase::ReceivingBody);
    }

    bool on_body_bytes(const char* data, std::size_t size) {
        // Tested before appending, so the answer never passes kLargestBody; returning false makes
        // on_write report 0 bytes, which libcurl treats as a write error.
        if (answer_.size() + size > kLargestBody) {
            too_large_ = true;
            return false;
        }
        answer_.append(data, size);
        return true;
    }

    bool fail(TransportError error) {
        // Keeps only the first error, so a later failure caused by the abort cannot hide the
        // cause.
        if (!error_) error_ = error;
        return false;
    }
    const std::optional<TransportError>& error() const { return error_; }
    bool too_large() const { return too_large_; }
    std::string& answer() { return answer_; }

private:
    bool is_post_;
    bool started_ = false;
    InterruptibleBody body_;
    Phase phase_ = Phase::Connecting;
    Clock::time_point phase_start_ = Clock::now();
    std::string answer_;
    bool too_large_ = false;
    std::optional<TransportError> error_;
};

// libcurl calls this once the connection is ready and before the request is sent; returning abort
// ends the transfer there.
int on_prerequest(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->on_connected() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto read = static_cast<Transfer*>(user)->on_body_read(buffer, size * count);
    // CURL_READFUNC_ABORT makes libcurl stop the upload as aborted by the callback.
    return read ? *read : CURL_READFUNC_ABORT;
}

struct HeaderContext {
    Transfer* transfer;
    CURL* easy;
};

// getinfo gives the status of the head currently being parsed, which is what tells a final head's
// blank line from an interim one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* context = static_cast<HeaderContext*>(user);
    long status = 0;
    curl_easy_getinfo(context->easy, CURLINFO_RESPONSE_CODE, &status);
    context->transfer->on_header_line(std::string_view(data, size * count), status);
    // Every header byte is always claimed, so header lines never abort the transfer.
    return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    // Returning 0 for an oversized chunk stops the transfer; the too_large flag, not libcurl's
    // code, then decides the result.
    return static_cast<Transfer*>(user)->on_body_bytes(data, size * count) ? size * count : 0;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return true;
        default: return false;
    }
}

// The transport failure behind a libcurl result code. `message` is libcurl's error text.
TransportError transport_error_of(CURLcode code, long os_errno, bool https, std::string_view message) {
    using Kind = TransportError::Kind;
    using IoKind = TransportError::IoKind;
    // TLS codes are tested first and all map to the one Tls kind, whatever their detail.
    if (is_tls_failure(code)) return TransportError::of(Kind::Tls);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return TransportError::of(Kind::HostNotFound);
        case CURLE_COULDNT_CONNECT:
            // A connect failure that comes with an OS error keeps that errno; only one without an
            // errno becomes the generic ConnectFailed.
            return os_errno != 0 ? TransportError::io(static_cast<int>(os_errno))
                                 : TransportError::of(Kind::ConnectFailed);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (os_errno != 0) return TransportError::io(static_cast<int>(os_errno));
            // Without an errno, libcurl's error text is searched for "unexpected eof" to spot a
            // peer that closed the connection mid-message.
            if (message.find("unexpected eof") != std::string_view::npos)
                return TransportError::io(IoKind::UnexpectedEof);
            // Otherwise the failure counts as invalid data over HTTPS and as a generic I/O error
            // over plain HTTP.
            return TransportError::io(https ? IoKind::InvalidData : IoKind::Other);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return TransportError::io(IoKind::UnexpectedEof);
        // libcurl's own timeout code counts as a later-phase expiry; the loop's own limits reach
        // the caller through the Transfer instead.
        case CURLE_OPERATION_TIMEDOUT: return TransportError::of(Kind::LaterPhaseExpired);
        default: return TransportError::of(Kind::Malformed);
    }
}

// Sets every option of the one exchange; false when libcurl refuses one.
bool configure(CURL* easy, const ExchangeRequest& request, Transfer& transfer, HeaderContext& headers,
               curl_slist* header_list, curl_slist* pinned, char* error_text) {
    bool ok = true;
    // Once one setopt fails, ok stays false, and because && short-circuits the remaining options
    // are not set.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    // A loopback-only client: a proxy from the environment would carry the request, and its
    // credentials, away from this machine.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
    set(CURLOPT_HTTPHEADER, header_list);
    // The resolve entry makes libcurl connect to the given address for the URL's host and port
    // instead of looking the host up.
    if (pinned != nullptr) set(CURLOPT_RESOLVE, pinned);
    if (request.body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body_size()));
        set(CURLOPT_READFUNCTION, on_read);
        set(CURLOPT_READDATA, &transfer);
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_PREREQFUNCTION, on_prerequest);
    set(CURLOPT_PREREQDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &headers);
    set(CURLOPT_WRITEFUNCTION, on_write);
    set(CURLOPT_WRITEDATA, &transfer);
    // The caller's roots are the only trusted certificates: no system file or directory.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM, so the local blob may go out of
    // scope once configure returns.
    curl_blob roots{const_cast<char*>(request.trust_roots_pem.data()), request.trust_roots_pem.size(),
                    CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    return ok;
}

// Polls the transfer every 100 ms until it ends, a phase limit expires or an interrupt stops
// a body that has not started. Returns libcurl's result, or nothing when the loop stopped it.
std::optional<CURLcode> poll_until_done(CURLM* multi, Transfer& transfer, CURL* easy) {
    while (true) {
        int running = 0;
        // A multi error is reported as CURLE_FAILED_INIT, which transport_error_of maps to
        // Malformed.
        if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
        if (running == 0) break;
        // Interrupts are honoured only until the body starts; after that the exchange runs to its
        // end or to a phase limit.
        if (!transfer.started() && interrupted_now()) {
            transfer.fail(TransportError::io(TransportError::IoKind::Other));
            return std::nullopt;
        }
        // libcurl gives no signal when the upload finishes, so the sent count is polled; with 120
        // of 120 bytes sent, the phase moves to AwaitingHead.
        if (transfer.phase() == Phase::SendingBody) {
            curl_off_t sent = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
            if (static_cast<std::size_t>(sent) >= transfer.body_size()) transfer.advance(Phase::AwaitingHead);
        }
        // Tested after the phase updates above, so a phase that has just changed is judged against
        // its fresh clock.
        if (transfer.phase_expired()) {
            transfer.fail(TransportError::of(transfer.phase() == Phase::Connecting
                                                 ? TransportError::Kind::ConnectPhaseExpired
                                                 : TransportError::Kind::LaterPhaseExpired));
            return std::nullopt;
        }
        // Waits up to 100 ms for socket activity before the next perform; its result is not
        // checked.
        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
    int queued = 0;
    // Looks for the done message of this easy handle; finding none is reported as a failed init,
    // the same as a multi error.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    return CURLE_FAILED_INIT;
}

}  // namespace

std::variant<ExchangeAnswer, ExchangeFailure> run_exchange(const ExchangeRequest& request) {
    ensure_curl_initialised();
    Transfer transfer(request);
    auto failure = [&](TransportError error) {
        return ExchangeFailure{ExchangeFailure::Reason::Transport, error, transfer.started()};
    };

    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    CurlList header_list = make_list(request.headers);
    // The pin is a single resolve entry wrapped in a one-item list.
    CurlList pinned = request.pinned_addresses ? make_list({*request.pinned_addresses}) : nullptr;
    // A missing pin list is a failure only when a pin was asked for.
    if (!easy || !multi || !header_list || (request.pinned_addresses && !pinned))
        return failure(TransportError::io(TransportError::IoKind::Other));

    // Zero-filled so the text is empty when libcurl writes no message; transport_error_of searches
    // this text.
    char error_text[CURL_ERROR_SIZE] = {};
    // on_header receives this object's address, so it must live as long as the transfer does; it
    // lasts until run_exchange returns.
    HeaderContext header_context{&transfer, easy.get()};
    if (!configure(easy.get(), request, transfer, header_context, header_list.get(), pinned.get(), error_text))
        return failure(TransportError::of(TransportError::Kind::Malformed));
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
        return failure(TransportError::io(TransportError::IoKind::Other));

    std::optional<CURLcode> result = poll_until_done(multi.get(), transfer, easy.get());
    long status = 0;
    long os_errno = 0;
    // Status and errno are read before the handle leaves the multi; the status stays 0 when no
    // head arrived.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    curl_multi_remove_handle(multi.get(), easy.get());

    // Checked first because the write abort also ends libcurl with an error; an oversized answer
    // always counts as started.
    if (transfer.too_large())
        return ExchangeFailure{ExchangeFailure::Reason::TooLarge, TransportError{}, true};
    // Errors recorded by the callbacks or by the poll loop take priority over libcurl's own code
    // for the abort they caused.
    if (transfer.error()) return failure(*transfer.error());
    // A null result means the loop stopped the transfer, and in that case it has always recorded
    // an error already.
    if (result && *result != CURLE_OK)
        return failure(transport_error_of(*result, os_errno, request.url.rfind("https:", 0) == 0, error_text));
    // Every completed status is returned here, 4xx and 5xx included, with the raw body moved out
    // of the Transfer.
    return ExchangeAnswer{static_cast<std::uint16_t>(status), std::move(transfer.answer())};
}

}  // namespace mivak
