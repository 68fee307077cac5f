// The certificates an HTTPS request to an OpenCode server trusts, and nothing else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivak {

// The next entry of the listing that names a regular file (links followed), or nothing at
// the end; entries that cannot be read or examined are skipped.
std::optional<std::filesystem::path> find_regular_file(std::filesystem::directory_iterator& listing);

// The files to read, in order: SSL_CERT_FILE when set and not empty, else the first system
// bundle that exists as a regular file; then the regular files of SSL_CERT_DIR (when set, not
// empty and listable), sorted by path.
std::vector<std::filesystem::path> trust_root_files();

// The DER form of every "CERTIFICATE" section of PEM text that decodes to a certificate, in
// order; other sections and sections that do not decode are skipped.
std::vector<std::string> pem_certificates(std::string_view text);

// The certificates of every readable file of trust_root_files(), as one PEM bundle; empty
// when there are none.
std::string trust_roots_pem();

}  // namespace mivak
