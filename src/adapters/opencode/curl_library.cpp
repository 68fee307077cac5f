// The libcurl functions the OpenCode client calls, forwarded to libcurl loaded on first use
// (os/unix/lazy_library.hpp). When libcurl cannot be loaded each function fails the way libcurl
// itself reports a failure, so a request ends as a transport error.
#include <curl/curl.h>

#include <cstdarg>

#include "os/unix/lazy_library.hpp"

namespace {

mivak::LazyLibrary& curl_library() {
    static mivak::LazyLibrary library("libcurl.so.4");
    return library;
}

}  // namespace

// The library's own function of the same name as `real`, resolved once.
#define MIVAK_CURL_FUNCTION(name) \
    static auto* const real = mivak::lazy_function<decltype(name)>(curl_library(), #name)

// The variadic functions start their argument lists after an enum parameter, as libcurl's own
// definitions do; clang warns about that, though the enum is passed as an int either way.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
    MIVAK_CURL_FUNCTION(curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    MIVAK_CURL_FUNCTION(curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* easy) {
    MIVAK_CURL_FUNCTION(curl_easy_cleanup);
    if (real) real(easy);
}

// The third argument is a long, a pointer or a curl_off_t; libcurl's option numbers say which.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    MIVAK_CURL_FUNCTION(curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(easy, option, va_arg(args, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        result = real(easy, option, va_arg(args, curl_off_t));
    else
        result = real(easy, option, va_arg(args, void*));
    va_end(args);
    return result;
}

// The third argument is always a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    MIVAK_CURL_FUNCTION(curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    CURLcode result = real(easy, info, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLM* curl_multi_init(void) {
    MIVAK_CURL_FUNCTION(curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    MIVAK_CURL_FUNCTION(curl_multi_cleanup);
    return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    MIVAK_CURL_FUNCTION(curl_multi_add_handle);
    return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    MIVAK_CURL_FUNCTION(curl_multi_remove_handle);
    return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    MIVAK_CURL_FUNCTION(curl_multi_perform);
    return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
    MIVAK_CURL_FUNCTION(curl_multi_poll);
    return real ? real(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    MIVAK_CURL_FUNCTION(curl_multi_info_read);
    return real ? real(multi, queued) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* item) {
    MIVAK_CURL_FUNCTION(curl_slist_append);
    return real ? real(list, item) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    MIVAK_CURL_FUNCTION(curl_slist_free_all);
    if (real) real(list);
}

CURLU* curl_url(void) {
    MIVAK_CURL_FUNCTION(curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    MIVAK_CURL_FUNCTION(curl_url_cleanup);
    if (real) real(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    MIVAK_CURL_FUNCTION(curl_url_set);
    return real ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
