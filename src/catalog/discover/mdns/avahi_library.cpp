// The avahi functions the mDNS daemon calls, forwarded to libavahi-core and libavahi-common
// loaded on first use (os/unix/lazy_library.hpp): only the commands that advertise or browse
// pay for loading them. When a library cannot be loaded each function reports the failure the
// library itself reports for a request it cannot carry out (a null object or an error number).
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "os/unix/lazy_library.hpp"

namespace {

// A function-local static, so the libavahi-common wrapper object is built on the first call from
// any function below, and built only once even when threads race, as C++ guarantees for statics in
// functions.
mivak::LazyLibrary& common_library() {
    static mivak::LazyLibrary library("libavahi-common.so.3");
    return library;
}

// The same for libavahi-core, kept in a separate object, so each library is looked up on its own.
mivak::LazyLibrary& core_library() {
    static mivak::LazyLibrary library("libavahi-core.so.7");
    return library;
}

}  // namespace

// The library's own function of the same name as `real`, resolved once.
#define MIVAK_AVAHI_COMMON(name) \
    static auto* const real = mivak::lazy_function<decltype(name)>(common_library(), #name)
// Each wrapper's `real` is a static const, initialized on the wrapper's first call and never
// again. A null lookup therefore stays null for the life of the process, and every later call
// takes the fallback branch. decltype(name) takes the signature from the avahi header, so the
// pointer's type matches the declaration these definitions carry.
#define MIVAK_AVAHI_CORE(name) \
    static auto* const real = mivak::lazy_function<decltype(name)>(core_library(), #name)

extern "C" {

// These are defined with C linkage under the library's own names, so the daemon's calls to these
// names reach these definitions. Each one forwards when `real` resolved; otherwise it returns
// null, a negative number or an avahi error code.
AvahiThreadedPoll* avahi_threaded_poll_new(void) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_new);
    return real ? real() : nullptr;
}

// Without the library, functions returning void do nothing. The matching constructors here return
// null in that case, so they produce no object for these functions to release.
void avahi_threaded_poll_free(AvahiThreadedPoll* p) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_free);
    if (real) real(p);
}

const AvahiPoll* avahi_threaded_poll_get(AvahiThreadedPoll* p) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_get);
    return real ? real(p) : nullptr;
}

// Returns -1 without the library, a negative value as the library's own failures are, so a caller
// testing for a negative result sees a failed start.
int avahi_threaded_poll_start(AvahiThreadedPoll* p) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_start);
    return real ? real(p) : -1;
}

int avahi_threaded_poll_stop(AvahiThreadedPoll* p) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_stop);
    return real ? real(p) : -1;
}

// Locking and unlocking both become no-ops without the library, so a lock/unlock pair stays
// balanced.
void avahi_threaded_poll_lock(AvahiThreadedPoll* p) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_lock);
    if (real) real(p);
}

void avahi_threaded_poll_unlock(AvahiThreadedPoll* p) {
    MIVAK_AVAHI_COMMON(avahi_threaded_poll_unlock);
    if (real) real(p);
}

// Without the library this returns null, and the list passed in is left untouched.
AvahiStringList* avahi_string_list_add_arbitrary(AvahiStringList* l, const uint8_t* text, size_t size) {
    MIVAK_AVAHI_COMMON(avahi_string_list_add_arbitrary);
    return real ? real(l, text, size) : nullptr;
}

char* avahi_strdup(const char* text) {
    MIVAK_AVAHI_COMMON(avahi_strdup);
    return real ? real(text) : nullptr;
}

void avahi_string_list_free(AvahiStringList* l) {
    MIVAK_AVAHI_COMMON(avahi_string_list_free);
    if (real) real(l);
}

// AVAHI_ERR_NO_MEMORY is a nonzero avahi error, so a caller checking for AVAHI_OK (zero) sees a
// failure; the buffer `p` is not written on this path.
int avahi_service_name_join(char* p, size_t size, const char* name, const char* type, const char* domain) {
    MIVAK_AVAHI_COMMON(avahi_service_name_join);
    return real ? real(p, size, name, type, domain) : AVAHI_ERR_NO_MEMORY;
}

// Without the library, the log function is simply not installed.
void avahi_set_log_function(AvahiLogFunction function) {
    MIVAK_AVAHI_CORE(avahi_set_log_function);
    if (real) real(function);
}

// Returns null rather than `c`, and `c` is left as the caller passed it.
AvahiServerConfig* avahi_server_config_init(AvahiServerConfig* c) {
    MIVAK_AVAHI_CORE(avahi_server_config_init);
    return real ? real(c) : nullptr;
}

AvahiServer* avahi_server_new(const AvahiPoll* api, const AvahiServerConfig* sc, AvahiServerCallback callback,
                              void* userdata, int* error) {
    MIVAK_AVAHI_CORE(avahi_server_new);
    if (real) return real(api, sc, callback, userdata, error);
    // Writes the error only through a non-null pointer, as the library's optional out-parameter
    // allows, and still returns a null server.
    if (error) *error = AVAHI_ERR_NOT_SUPPORTED;
    return nullptr;
}

void avahi_server_free(AvahiServer* s) {
    MIVAK_AVAHI_CORE(avahi_server_free);
    if (real) real(s);
}

AvahiSEntryGroup* avahi_s_entry_group_new(AvahiServer* s, AvahiSEntryGroupCallback callback, void* userdata) {
    MIVAK_AVAHI_CORE(avahi_s_entry_group_new);
    return real ? real(s, callback, userdata) : nullptr;
}

void avahi_s_entry_group_free(AvahiSEntryGroup* g) {
    MIVAK_AVAHI_CORE(avahi_s_entry_group_free);
    if (real) real(g);
}

// Commit and add report AVAHI_ERR_NOT_SUPPORTED, a nonzero avahi error, when the library is
// missing.
int avahi_s_entry_group_commit(AvahiSEntryGroup* g) {
    MIVAK_AVAHI_CORE(avahi_s_entry_group_commit);
    return real ? real(g) : AVAHI_ERR_NOT_SUPPORTED;
}

// AVAHI_ENTRY_GROUP_FAILURE makes a group polled for its state read as failed.
AvahiEntryGroupState avahi_s_entry_group_get_state(AvahiSEntryGroup* g) {
    MIVAK_AVAHI_CORE(avahi_s_entry_group_get_state);
    return real ? real(g) : AVAHI_ENTRY_GROUP_FAILURE;
}

int avahi_server_add(AvahiServer* s, AvahiSEntryGroup* g, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiPublishFlags flags, AvahiRecord* r) {
    MIVAK_AVAHI_CORE(avahi_server_add);
    return real ? real(s, g, interface, protocol, flags, r) : AVAHI_ERR_NOT_SUPPORTED;
}

// Returns a null record, so there is nothing for avahi_record_unref to release.
AvahiRecord* avahi_record_new_full(const char* name, uint16_t clazz, uint16_t type, uint32_t ttl) {
    MIVAK_AVAHI_CORE(avahi_record_new_full);
    return real ? real(name, clazz, type, ttl) : nullptr;
}

void avahi_record_unref(AvahiRecord* r) {
    MIVAK_AVAHI_CORE(avahi_record_unref);
    if (real) real(r);
}

// Without the library the callback is never called and the userdata is never kept.
AvahiSServiceBrowser* avahi_s_service_browser_new(AvahiServer* server, AvahiIfIndex interface,
                                                  AvahiProtocol protocol, const char* service_type,
                                                  const char* domain, AvahiLookupFlags flags,
                                                  AvahiSServiceBrowserCallback callback, void* userdata) {
    MIVAK_AVAHI_CORE(avahi_s_service_browser_new);
    return real ? real(server, interface, protocol, service_type, domain, flags, callback, userdata) : nullptr;
}

void avahi_s_service_browser_free(AvahiSServiceBrowser* b) {
    MIVAK_AVAHI_CORE(avahi_s_service_browser_free);
    if (real) real(b);
}

// Same as the browser: a null resolver, and its callback never runs.
AvahiSServiceResolver* avahi_s_service_resolver_new(AvahiServer* server, AvahiIfIndex interface,
                                                    AvahiProtocol protocol, const char* name, const char* type,
                                                    const char* domain, AvahiProtocol aprotocol,
                                                    AvahiLookupFlags flags, AvahiSServiceResolverCallback callback,
                                                    void* userdata) {
    MIVAK_AVAHI_CORE(avahi_s_service_resolver_new);
    return real ? real(server, interface, protocol, name, type, domain, aprotocol, flags, callback, userdata)
                : nullptr;
}

void avahi_s_service_resolver_free(AvahiSServiceResolver* r) {
    MIVAK_AVAHI_CORE(avahi_s_service_resolver_free);
    if (real) real(r);
}

// The key is passed through as given; the fallback neither uses nor unrefs it, so the caller's
// reference is unchanged.
AvahiSRecordBrowser* avahi_s_record_browser_new(AvahiServer* server, AvahiIfIndex interface, AvahiProtocol protocol,
                                                AvahiKey* key, AvahiLookupFlags flags,
                                                AvahiSRecordBrowserCallback callback, void* userdata) {
    MIVAK_AVAHI_CORE(avahi_s_record_browser_new);
    return real ? real(server, interface, protocol, key, flags, callback, userdata) : nullptr;
}

void avahi_s_record_browser_free(AvahiSRecordBrowser* b) {
    MIVAK_AVAHI_CORE(avahi_s_record_browser_free);
    if (real) real(b);
}

// Returns a null key without the library.
AvahiKey* avahi_key_new(const char* name, uint16_t clazz, uint16_t type) {
    MIVAK_AVAHI_CORE(avahi_key_new);
    return real ? real(name, clazz, type) : nullptr;
}

// A no-op without the library, matching the null key avahi_key_new returns then.
void avahi_key_unref(AvahiKey* k) {
    MIVAK_AVAHI_CORE(avahi_key_unref);
    if (real) real(k);
}

}  // extern "C"
