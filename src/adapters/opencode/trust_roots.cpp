/*
 * Builds a PEM bundle of trusted certificates from SSL_CERT_FILE and SSL_CERT_DIR, or from the
 * first system bundle found. trust_root_files picks the files and trust_roots_pem reads each one.
 * pem_certificates extracts each CERTIFICATE section and checks it as DER, and pem_encode writes
 * every accepted certificate back out as fresh PEM. Unreadable files and bad sections are skipped,
 * so the bundle can be empty.
 */
#include "adapters/opencode/trust_roots.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base64.hpp"

namespace mivak {

namespace {

namespace fs = std::filesystem;

// Searched in this order; only the first that is a regular file is used.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",             "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

// An empty variable is treated the same as an unset one.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    // Error-code form: a path that cannot be examined counts as not a regular file instead of
    // throwing.
    return fs::is_regular_file(path, ec);
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream read error discards the whole file rather than keeping what was read.
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Three bytes per four characters plus one spare group; e.g. 100 characters reserve 78 bytes.
    // The string is shrunk to the written size at the end.
    std::string out((text.size() / 4 + 1) * 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) return std::nullopt;
    EVP_DecodeInit(ctx);
    int written = 0;
    int tail = 0;
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    // Update signals errors with a negative value and Final must return 1, so a malformed body
    // yields nothing.
    bool ok = EVP_DecodeUpdate(ctx, dest, &written, reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size())) >= 0 &&
              EVP_DecodeFinal(ctx, dest + written, &tail) == 1;
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

// Accepts only DER that parses as an X509 and is consumed to its last byte; bytes after a valid
// certificate reject it.
bool is_certificate(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) return false;
    X509_free(certificate);
    return cursor == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

// Dropping the CR lets CRLF files parse like LF ones.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
    // Example: "-----BEGIN CERTIFICATE-----" with word "BEGIN " yields "CERTIFICATE"; a line
    // missing either run of dashes yields nothing.
    std::string_view prefix = "-----";
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    line.remove_prefix(prefix.size());
    if (line.substr(0, word.size()) != word) return std::nullopt;
    line.remove_prefix(word.size());
    if (line.size() < prefix.size() || line.substr(line.size() - prefix.size()) != prefix)
        return std::nullopt;
    return line.substr(0, line.size() - prefix.size());
}

std::string pem_encode(const std::string& der) {
    std::string base64 = base64_encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // Lines of 64 base64 characters; the last line may be shorter.
    for (std::size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

}  // namespace

std::optional<fs::path> find_regular_file(fs::directory_iterator& listing) {
    std::error_code ec;
    // An increment error ends the search with nothing.
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) return std::nullopt;
        fs::path path = listing->path();
        if (names_regular_file(path)) {
            // Advances before returning so the next call starts at the following entry; if that
            // advance fails, the iterator is set to end and the next call returns nothing.
            listing.increment(ec);
            if (ec) listing = fs::directory_iterator();
            return path;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> trust_root_files() {
    std::vector<fs::path> files;
    if (const char* file = non_empty_env("SSL_CERT_FILE")) {
        files.emplace_back(file);
    } else {
        // Without SSL_CERT_FILE, only the first existing system bundle is used, not all of them.
        for (const char* bundle : kSystemBundles) {
            if (names_regular_file(bundle)) {
                files.emplace_back(bundle);
                break;
            }
        }
    }
    if (const char* dir = non_empty_env("SSL_CERT_DIR")) {
        std::error_code ec;
        fs::directory_iterator listing(dir, ec);
        std::vector<fs::path> found;
        // An unlistable directory adds nothing; entries from the directory always come after the
        // bundle file.
        if (!ec)
            while (auto path = find_regular_file(listing)) found.push_back(std::move(*path));
        // Sorting by native path text makes the bundle order independent of the directory listing
        // order.
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

std::vector<std::string> pem_certificates(std::string_view text) {
    std::vector<std::string> certificates;
    std::optional<std::string_view> label;  // inside a section
    std::string body;
    // Works line by line. A BEGIN line opens a section and resets its body, even inside another
    // section, and body lines are joined until an END line.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = without_line_end(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (auto begin = boundary_label(line, "BEGIN ")) {
            label = begin;
            body.clear();
        } else if (label) {
            if (auto finish = boundary_label(line, "END ")) {
                // Only a section opened and closed as CERTIFICATE is decoded; e.g. a PRIVATE KEY
                // section, or BEGIN CERTIFICATE closed by a different END label, is dropped.
                if (*finish == *label && *label == "CERTIFICATE") {
                    auto der = base64_decode(body);
                    if (der && is_certificate(*der)) certificates.push_back(std::move(*der));
                }
                // Any END line closes the section, matched or not, so text up to the next BEGIN is
                // ignored.
                label.reset();
            } else {
                body += line;
            }
        }
    }
    return certificates;
}

std::string trust_roots_pem() {
    std::string bundle;
    for (const fs::path& file : trust_root_files()) {
        std::optional<std::string> text = read_file(file);
        if (!text) continue;
        // Each certificate is re-encoded, so text around sections in the source files does not
        // reach the bundle.
        for (const std::string& der : pem_certificates(*text)) bundle += pem_encode(der);
    }
    return bundle;
}

}  // namespace mivak
