// The PCRE2 functions the program calls (to read `codex queue` receipts), forwarded to
// libpcre2-8 loaded on first use (os/unix/lazy_library.hpp). When the library cannot be loaded
// each function fails the way PCRE2 itself reports a failure, so no receipt is ever confirmed.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "os/unix/lazy_library.hpp"

namespace {

mivak::LazyLibrary& pcre2_library() {
    static mivak::LazyLibrary library("libpcre2-8.so.0");
    return library;
}

}  // namespace

// The library's own function of the same name as `real`, resolved once.
#define MIVAK_PCRE2_FUNCTION(name) \
    static auto* const real = mivak::lazy_function<decltype(name)>(pcre2_library(), #name)

extern "C" {

pcre2_code* pcre2_compile_8(PCRE2_SPTR pattern, PCRE2_SIZE length, uint32_t options, int* error_code,
                            PCRE2_SIZE* error_offset, pcre2_compile_context* context) {
    MIVAK_PCRE2_FUNCTION(pcre2_compile_8);
    if (real) return real(pattern, length, options, error_code, error_offset, context);
    *error_code = PCRE2_ERROR_NOMEMORY;
    *error_offset = 0;
    return nullptr;
}

void pcre2_code_free_8(pcre2_code* code) {
    MIVAK_PCRE2_FUNCTION(pcre2_code_free_8);
    if (real) real(code);
}

pcre2_match_data* pcre2_match_data_create_from_pattern_8(const pcre2_code* code, pcre2_general_context* context) {
    MIVAK_PCRE2_FUNCTION(pcre2_match_data_create_from_pattern_8);
    return real ? real(code, context) : nullptr;
}

void pcre2_match_data_free_8(pcre2_match_data* data) {
    MIVAK_PCRE2_FUNCTION(pcre2_match_data_free_8);
    if (real) real(data);
}

int pcre2_match_8(const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start, uint32_t options,
                  pcre2_match_data* data, pcre2_match_context* context) {
    MIVAK_PCRE2_FUNCTION(pcre2_match_8);
    return real ? real(code, subject, length, start, options, data, context) : PCRE2_ERROR_NOMEMORY;
}

PCRE2_SIZE* pcre2_get_ovector_pointer_8(pcre2_match_data* data) {
    MIVAK_PCRE2_FUNCTION(pcre2_get_ovector_pointer_8);
    return real ? real(data) : nullptr;
}

}  // extern "C"
