#include "catalog/discover/mdns/avahi_engine.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

namespace mivak {

namespace {

// Bounds on what one browse keeps of what hosts on the link announce: avahi caches at most a
// few thousand records per interface, and nothing here may grow beyond that without limit.
constexpr std::size_t max_tracked_instances = 256;
constexpr std::size_t max_instance_addresses = 64;

// An unregistration is answered this long after its group was freed: the goodbyes, queued for
// at once, have gone out on the poll thread by then.
constexpr long removal_answer_delay_usec = 20'000;

// How often a registration that went out on no interface is committed again, so that an address
// the interface gains is announced soon after.
constexpr long recommit_delay_usec = 200'000;

// The lifetime of the service's records; the host's address records keep avahi's 120 seconds.
constexpr uint32_t service_record_ttl = 4500;

// Nothing of the library's log reaches standard error.
void discard_log(AvahiLogLevel, const char*) {}

// A service type such as "_mivak._tcp.local." split into avahi's type ("_mivak._tcp") and domain
// ("local"); only types of the ".local." domain.
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view service_type) {
    constexpr std::string_view domain = ".local.";
    if (!service_type.ends_with(domain) || service_type.size() == domain.size()) return std::nullopt;
    return std::pair{std::string(service_type.substr(0, service_type.size() - domain.size())), std::string("local")};
}

// The full name of an instance, with dots and backslashes of its instance label escaped, and the
// final dot; empty when it cannot be formed.
std::string full_service_name(const char* name, const char* type, const char* domain) {
    char joined[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return {};
    return std::string(joined) + ".";
}

// The TXT entries in wire order (avahi keeps them last first), each split at its first "=".
std::vector<MdnsTxtEntry> txt_entries(AvahiStringList* list) {
    std::vector<MdnsTxtEntry> entries;
    for (AvahiStringList* node = list; node; node = node->next) {
        std::string_view text(reinterpret_cast<const char*>(node->text), node->size);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            entries.push_back({std::string(text), std::nullopt});
        else
            entries.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// A TXT entry the library would put on the wire as asked: an ASCII key without "=", and key,
// "=" and value together at most 255 bytes.
bool is_publishable_txt(const std::pair<std::string, std::string>& entry) {
    const auto& [key, value] = entry;
    for (char c : key)
        if (static_cast<unsigned char>(c) > 0x7f || c == '=') return false;
    return key.size() + 1 + value.size() <= 255;
}

bool is_description_error(int avahi_error) {
    return avahi_error == AVAHI_ERR_INVALID_HOST_NAME || avahi_error == AVAHI_ERR_INVALID_SERVICE_NAME ||
           avahi_error == AVAHI_ERR_INVALID_SERVICE_TYPE || avahi_error == AVAHI_ERR_INVALID_DOMAIN_NAME ||
           avahi_error == AVAHI_ERR_INVALID_PORT || avahi_error == AVAHI_ERR_INVALID_RECORD;
}

CodedError unavailable() { return CodedError::code("catalog_mdns_unavailable"); }

// The wall-clock time `usec` microseconds from now, as avahi's poll timeouts take it.
struct timeval after_usec(long usec) {
    struct timeval when {};
    gettimeofday(&when, nullptr);
    when.tv_usec += usec;
    when.tv_sec += when.tv_usec / 1'000'000;
    when.tv_usec %= 1'000'000;
    return when;
}

class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;
    ~PollLock() { avahi_threaded_poll_unlock(poll_); }

private:
    AvahiThreadedPoll* poll_;
};

}  // namespace

// avahi-core's server on a poll thread of its own. Each request does its work on that thread
// (on_daemon_thread), where avahi's callbacks run too, always with the poll's lock held: every
// member is touched only under it.
class MdnsDaemon::Engine {
public:
    Engine(std::string interface, unsigned index) : interface_(std::move(interface)), index_(index) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        shutdown();
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    Status start() {
        avahi_set_log_function(discard_log);
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return unavailable();
        int error = 0;
        server_ = new_server(nullptr, error);
        if (!server_) return unavailable();
        if (avahi_threaded_poll_start(poll_) < 0) return unavailable();
        running_ = true;
        return {};
    }

    Result<std::shared_ptr<MdnsChannel<MdnsDaemonEvent>>> subscribe() {
        auto events = std::make_shared<MdnsChannel<MdnsDaemonEvent>>();
        bool subscribed = false;
        on_daemon_thread([&] {
            if (!server_) return;
            subscribers_.push_back(events);
            subscribed = true;
        });
        if (!subscribed) return unavailable();
        return events;
    }

    Status register_service(const MdnsServiceDescription& service) {
        constexpr std::string_view local = ".local.";
        if (!std::all_of(service.txt.begin(), service.txt.end(), is_publishable_txt) ||
            !service.host_name.ends_with(local) || service.host_name.size() == local.size())
            return CodedError::code("catalog_invalid_advertisement");
        std::string host_label = service.host_name.substr(0, service.host_name.size() - local.size());
        auto [type, domain] = *split_service_type(mivak_service_type);
        std::string full_name = full_service_name(service.instance_name.c_str(), type.c_str(), domain.c_str());
        if (full_name.empty()) return CodedError::code("catalog_invalid_advertisement");

        const std::string type_name = type + "." + domain;
        Status registered;
        on_daemon_thread([&] { registered = register_now(service, host_label, type_name, full_name); });
        return registered;
    }

    Result<std::shared_ptr<MdnsChannel<MdnsUnregisterStatus>>> unregister(const std::string& full_name) {
        auto answer = std::make_shared<MdnsChannel<MdnsUnregisterStatus>>();
        bool accepted = false;
        on_daemon_thread([&] {
            if (!server_) return;
            accepted = true;
            unregister_now(full_name, answer);
        });
        if (!accepted) return unavailable();
        return answer;
    }

    Result<std::shared_ptr<MdnsChannel<MdnsBrowseEvent>>> browse(std::string_view service_type) {
        auto split = split_service_type(service_type);
        if (!split) return unavailable();
        std::shared_ptr<MdnsChannel<MdnsBrowseEvent>> events;
        on_daemon_thread([&] { events = browse_now(service_type, split->first, split->second); });
        if (!events) return unavailable();
        return events;
    }

    Status stop_browse(std::string_view service_type) {
        bool stopped = false;
        on_daemon_thread([&] {
            if (!browse_ || browse_->service_type != service_type) return;
            end_browse();
            stopped = true;
        });
        if (!stopped) return unavailable();
        return {};
    }

    std::shared_ptr<MdnsChannel<bool>> shutdown() {
        if (poll_) on_daemon_thread([&] { free_everything(); });
        if (running_) avahi_threaded_poll_stop(poll_);
        running_ = false;
        for (auto& subscriber : subscribers_) subscriber->close();
        subscribers_.clear();
        auto answer = std::make_shared<MdnsChannel<bool>>();
        answer->push(true);
        answer->close();
        return answer;
    }

private:
    Status register_now(const MdnsServiceDescription& service, const std::string& host_label, const std::string& type,
                        const std::string& full_name) {
        if (!server_ || registration_ || browse_) return unavailable();
        MIVAK_TRY_STATUS(restart_server_as(host_label));
        registration_ = Registration{service, type, full_name};
        Status committed = commit_registration();
        if (!committed) registration_.reset();
        return committed;
    }

    // Puts the registration's records in a new entry group and commits it. The group is
    // established once its names were probed on the interface, which then announces them; but a
    // group already established when the commit returns had nothing to probe on: the interface
    // has no IPv4 address, so nothing went out and nothing is reported. Such a group is
    // committed again a little later, until the interface can carry it.
    Status commit_registration() {
        Registration& registration = *registration_;
        AvahiSEntryGroup* group = avahi_s_entry_group_new(server_, on_group_state, this);
        if (!group) return unavailable();
        int added = add_service_records(group, registration.service, registration.type, registration.full_name);
        if (added < 0) {
            avahi_s_entry_group_free(group);
            if (is_description_error(added)) return CodedError::code("catalog_invalid_advertisement");
            return unavailable();
        }
        // The states the commit reports at once are not this registration's yet: they are read
        // from the group afterwards.
        int committed = avahi_s_entry_group_commit(group);
        registration.group = group;
        if (committed >= 0 && avahi_s_entry_group_get_state(group) == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            const AvahiPoll* api = avahi_threaded_poll_get(poll_);
            const struct timeval when = after_usec(recommit_delay_usec);
            registration.recommit = api->timeout_new(api, &when, on_recommit_due, this);
            if (!registration.recommit) committed = AVAHI_ERR_NO_MEMORY;
        }
        if (committed < 0) {
            avahi_s_entry_group_free(group);
            registration.group = nullptr;
            return unavailable();
        }
        return {};
    }

    static void on_recommit_due(AvahiTimeout* timeout, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        avahi_threaded_poll_get(engine->poll_)->timeout_free(timeout);
        Registration& registration = *engine->registration_;
        registration.recommit = nullptr;
        avahi_s_entry_group_free(registration.group);
        registration.group = nullptr;
        if (!engine->commit_registration()) engine->broadcast({MdnsDaemonEvent::Kind::Error, {}});
    }

    // Frees the registration's group, which sends the goodbyes of what it announced.
    void release_registration() {
        if (!registration_) return;
        if (registration_->recommit) avahi_threaded_poll_get(poll_)->timeout_free(registration_->recommit);
        if (registration_->group) avahi_s_entry_group_free(registration_->group);
        registration_.reset();
    }

    void unregister_now(const std::string& full_name,
                        const std::shared_ptr<MdnsChannel<MdnsUnregisterStatus>>& answer) {
        if (!registration_ || registration_->full_name != full_name) {
            answer->push(MdnsUnregisterStatus::NotFound);
            return;
        }
        release_registration();
        const struct timeval when = after_usec(removal_answer_delay_usec);
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        AvahiTimeout* timeout = api->timeout_new(api, &when, on_removal_sent, this);
        if (timeout)
            pending_removals_.push_back({timeout, answer});
        else
            answer->push(MdnsUnregisterStatus::Removed);
    }

    // The browse's event channel, or null when the browse cannot start.
    std::shared_ptr<MdnsChannel<MdnsBrowseEvent>> browse_now(std::string_view service_type, const std::string& type,
                                                             const std::string& domain) {
        if (!server_ || browse_) return nullptr;
        browse_ = std::make_unique<Browse>();
        browse_->service_type = std::string(service_type);
        AvahiSServiceBrowser* browser =
            avahi_s_service_browser_new(server_, static_cast<AvahiIfIndex>(index_), AVAHI_PROTO_INET,
                                        type.c_str(), domain.c_str(), AvahiLookupFlags(0), on_browse_event, this);
        if (!browser) {
            browse_.reset();
            return nullptr;
        }
        browse_->browser = browser;
        return browse_->events;
    }

    void free_everything() {
        end_browse();
        release_registration();
        // Freeing the server sends the goodbyes of everything still announced.
        if (server_) avahi_server_free(server_);
        server_ = nullptr;
        answer_pending_removals();
    }

    // Runs `task` on the poll thread, as one of its own callbacks, and waits for it: avahi's
    // objects are made and freed there alone (a socket watch made by another thread while the
    // thread waits in poll() trips the library's own checks). Before the thread starts and
    // after it stopped, `task` runs on this thread.
    void on_daemon_thread(const std::function<void()>& task) {
        PostedTask posted;
        posted.task = &task;
        posted.poll = poll_;
        {
            PollLock lock(poll_);
            if (!running_) {
                task();
                return;
            }
            const AvahiPoll* api = avahi_threaded_poll_get(poll_);
            const struct timeval at_once {};  // an expiry of zero is due at once
            if (!api->timeout_new(api, &at_once, run_posted_task, &posted)) {
                task();
                return;
            }
        }
        std::unique_lock done(posted.mutex);
        posted.finished.wait(done, [&] { return posted.done; });
    }

    struct PostedTask {
        const std::function<void()>* task = nullptr;
        AvahiThreadedPoll* poll = nullptr;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };

    static void run_posted_task(AvahiTimeout* timeout, void* userdata) {
        auto* posted = static_cast<PostedTask*>(userdata);
        (*posted->task)();
        avahi_threaded_poll_get(posted->poll)->timeout_free(timeout);
        // Notified under the lock: the waiter, which owns `posted`, cannot return before.
        std::lock_guard lock(posted->mutex);
        posted->done = true;
        posted->finished.notify_one();
    }

    // One instance seen by the browse: its SRV and TXT resolution, and every A record of its
    // target host on the interface (the resolver reports only one address).
    struct Instance {
        Engine* engine = nullptr;
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        std::string host;
        AvahiSServiceResolver* resolver = nullptr;
        AvahiSRecordBrowser* addresses_browser = nullptr;
        bool resolved = false;
        MdnsResolvedService service;

        Instance() = default;
        Instance(const Instance&) = delete;
        Instance& operator=(const Instance&) = delete;
        ~Instance() {
            if (addresses_browser) avahi_s_record_browser_free(addresses_browser);
            if (resolver) avahi_s_service_resolver_free(resolver);
        }
    };

    struct Browse {
        std::string service_type;
        AvahiSServiceBrowser* browser = nullptr;
        std::shared_ptr<MdnsChannel<MdnsBrowseEvent>> events = std::make_shared<MdnsChannel<MdnsBrowseEvent>>();
        std::map<std::string, std::unique_ptr<Instance>> instances;
        bool dropped = false;  // an instance was let go for want of room
    };

    struct Registration {
        MdnsServiceDescription service;
        std::string type;
        std::string full_name;
        AvahiSEntryGroup* group = nullptr;
        AvahiTimeout* recommit = nullptr;  // the next commit of a group that went out nowhere
    };

    struct PendingRemoval {
        AvahiTimeout* timeout = nullptr;
        std::shared_ptr<MdnsChannel<MdnsUnregisterStatus>> answer;
    };

    // A server limited to the interface, IPv4 only, with no HINFO, workstation, domain or
    // IPv6 records. Without a host label it publishes nothing at all.
    AvahiServer* new_server(const char* host_label, int& error) {
        AvahiServerConfig config;
        if (!avahi_server_config_init(&config)) return nullptr;
        std::string fallback_label = "mivak";
        config.host_name = const_cast<char*>(host_label ? host_label : fallback_label.c_str());
        config.use_ipv4 = 1;
        config.use_ipv6 = 0;
        config.allow_interfaces = avahi_string_list_add_arbitrary(
            nullptr, reinterpret_cast<const uint8_t*>(interface_.data()), interface_.size());
        config.deny_interfaces = nullptr;
        config.publish_hinfo = 0;
        config.publish_addresses = host_label ? 1 : 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        config.disable_publishing = host_label ? 0 : 1;
        config.publish_aaaa_on_ipv4 = 0;
        config.publish_a_on_ipv6 = 0;
        config.enable_reflector = 0;
        config.enable_wide_area = 0;
        config.add_service_cookie = 0;
        // The interface was named by the user: use it even when it is a point-to-point link.
        config.allow_point_to_point = 1;
        AvahiServer* server =
            avahi_server_new(avahi_threaded_poll_get(poll_), &config, on_server_state, this, &error);
        avahi_string_list_free(config.allow_interfaces);
        return server;
    }

    // The service's pointer, SRV and TXT records and its type's entry in the list of service
    // types, each with a lifetime of 4500 seconds (avahi's own services give SRV the 120 seconds
    // of the host's address records).
    int add_service_records(AvahiSEntryGroup* group, const MdnsServiceDescription& service, const std::string& type,
                            const std::string& full_name) {
        const std::string instance = full_name.substr(0, full_name.size() - 1);
        const std::string host = service.host_name.substr(0, service.host_name.size() - 1);
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : service.txt) {
            std::string entry = key + "=" + value;
            txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
        }
        AvahiRecord* records[] = {
            avahi_record_new_full(type.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, service_record_ttl),
            avahi_record_new_full(instance.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, service_record_ttl),
            avahi_record_new_full(instance.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, service_record_ttl),
            avahi_record_new_full("_services._dns-sd._udp.local", AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR,
                                  service_record_ttl),
        };
        int result = 0;
        if (std::all_of(std::begin(records), std::end(records), [](AvahiRecord* r) { return r != nullptr; })) {
            auto& [type_pointer, location, text, type_entry] = records;
            type_pointer->data.ptr.name = avahi_strdup(instance.c_str());
            location->data.srv.port = service.port;
            location->data.srv.name = avahi_strdup(host.c_str());
            text->data.txt.string_list = std::exchange(txt, nullptr);
            type_entry->data.ptr.name = avahi_strdup(type.c_str());
            const AvahiPublishFlags flags[] = {AvahiPublishFlags(0), AVAHI_PUBLISH_UNIQUE, AVAHI_PUBLISH_UNIQUE,
                                               AvahiPublishFlags(0)};
            for (std::size_t i = 0; i < std::size(records) && result >= 0; ++i)
                result = avahi_server_add(server_, group, static_cast<AvahiIfIndex>(index_), AVAHI_PROTO_INET, flags[i],
                                          records[i]);
        } else {
            result = AVAHI_ERR_NO_MEMORY;
        }
        for (AvahiRecord* record : records)
            if (record) avahi_record_unref(record);
        avahi_string_list_free(txt);
        return result;
    }

    Status restart_server_as(const std::string& host_label) {
        int error = 0;
        AvahiServer* server = new_server(host_label.c_str(), error);
        if (!server) {
            if (is_description_error(error)) return CodedError::code("catalog_invalid_advertisement");
            return unavailable();
        }
        avahi_server_free(server_);
        server_ = server;
        return {};
    }

    void broadcast(const MdnsDaemonEvent& event) {
        for (auto& subscriber : subscribers_) subscriber->push(event);
    }

    void end_browse() {
        if (!browse_) return;
        browse_->instances.clear();
        if (browse_->browser) avahi_s_service_browser_free(browse_->browser);
        browse_->events->close();
        browse_.reset();
    }

    // Every unregistration not answered yet is answered now: the server was freed, which sent
    // the goodbyes.
    void answer_pending_removals() {
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        for (auto& pending : pending_removals_) {
            pending.answer->push(MdnsUnregisterStatus::Removed);
            api->timeout_free(pending.timeout);
        }
        pending_removals_.clear();
    }

    static void on_server_state(AvahiServer*, AvahiServerState state, void* userdata) {
        if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE)
            static_cast<Engine*>(userdata)->broadcast({MdnsDaemonEvent::Kind::Error, {}});
    }

    static void on_group_state(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (!engine->registration_ || engine->registration_->group != group) return;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            engine->broadcast({MdnsDaemonEvent::Kind::Announced, engine->registration_->full_name});
        else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
            engine->broadcast({MdnsDaemonEvent::Kind::Error, {}});
    }

    static void on_removal_sent(AvahiTimeout* timeout, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        auto& pending = engine->pending_removals_;
        auto found = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.timeout == timeout; });
        if (found == pending.end()) return;
        found->answer->push(MdnsUnregisterStatus::Removed);
        avahi_threaded_poll_get(engine->poll_)->timeout_free(timeout);
        pending.erase(found);
    }

    static void on_browse_event(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (!engine->browse_) return;
        if (event == AVAHI_BROWSER_FAILURE) {
            engine->broadcast({MdnsDaemonEvent::Kind::Error, {}});
            engine->browse_->events->close();
            return;
        }
        if (!name || !type || !domain) return;
        if (event == AVAHI_BROWSER_NEW) engine->add_instance(interface, protocol, name, type, domain);
        if (event == AVAHI_BROWSER_REMOVE) engine->remove_instance(full_service_name(name, type, domain));
    }

    void add_instance(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                      const char* domain) {
        std::string full_name = full_service_name(name, type, domain);
        auto& instances = browse_->instances;
        if (full_name.empty() || instances.count(full_name)) return;
        if (instances.size() >= max_tracked_instances) {
            if (!std::exchange(browse_->dropped, true)) browse_->events->push({MdnsBrowseEvent::Kind::Dropped, {}});
            return;
        }
        auto instance = std::make_unique<Instance>();
        instance->engine = this;
        instance->interface = interface;
        instance->service.full_name = full_name;
        instance->resolver =
            avahi_s_service_resolver_new(server_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                         AVAHI_LOOKUP_NO_ADDRESS, on_resolved, instance.get());
        if (!instance->resolver) return;
        instances.emplace(full_name, std::move(instance));
    }

    void remove_instance(const std::string& full_name) {
        auto found = browse_->instances.find(full_name);
        if (found == browse_->instances.end()) return;
        bool was_resolved = found->second->resolved;
        browse_->instances.erase(found);
        if (was_resolved) browse_->events->push({MdnsBrowseEvent::Kind::Removed, {full_name, 0, {}, {}}});
    }

    void report(const Instance& instance) {
        if (browse_ && instance.resolved) browse_->events->push({MdnsBrowseEvent::Kind::Resolved, instance.service});
    }

    // The name of the interface an address came on: the daemon's own, as it listens on no other.
    std::optional<std::string> interface_name(AvahiIfIndex interface) const {
        if (interface == static_cast<AvahiIfIndex>(index_)) return interface_;
        char name[IF_NAMESIZE];
        if (interface < 0 || !if_indextoname(static_cast<unsigned>(interface), name)) return std::nullopt;
        return std::string(name);
    }

    static void on_resolved(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char*, const char*, const char*, const char* host_name, const AvahiAddress*,
                            uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* instance = static_cast<Instance*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND || !host_name) return;
        instance->service.port = port;
        instance->service.txt = txt_entries(txt);
        if (instance->host != host_name || !instance->addresses_browser)
            instance->engine->browse_addresses(*instance, host_name);
        instance->resolved = true;
        instance->engine->report(*instance);
    }

    void browse_addresses(Instance& instance, const char* host_name) {
        if (instance.addresses_browser) avahi_s_record_browser_free(instance.addresses_browser);
        instance.addresses_browser = nullptr;
        instance.service.addresses.clear();
        instance.host = host_name;
        AvahiKey* key = avahi_key_new(host_name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
        if (!key) return;
        instance.addresses_browser = avahi_s_record_browser_new(server_, instance.interface, AVAHI_PROTO_INET, key,
                                                                AVAHI_LOOKUP_USE_MULTICAST, on_address, &instance);
        avahi_key_unref(key);
    }

    static void on_address(AvahiSRecordBrowser*, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                           AvahiRecord* record, AvahiLookupResultFlags, void* userdata) {
        auto* instance = static_cast<Instance*>(userdata);
        if (!record || !record->key || record->key->type != AVAHI_DNS_TYPE_A) return;
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        std::optional<std::string> name = instance->engine->interface_name(interface);
        if (!name) return;
        MdnsAddress address{ntohl(record->data.a.address.address), *name};
        auto& addresses = instance->service.addresses;
        auto found = std::find_if(addresses.begin(), addresses.end(), [&](const MdnsAddress& known) {
            return known.ipv4 == address.ipv4 && known.interface == address.interface;
        });
        if (event == AVAHI_BROWSER_NEW) {
            if (found != addresses.end() || addresses.size() >= max_instance_addresses) return;
            addresses.push_back(std::move(address));
        } else {
            if (found == addresses.end()) return;
            addresses.erase(found);
        }
        instance->engine->report(*instance);
    }

    std::string interface_;
    unsigned index_;
    AvahiThreadedPoll* poll_ = nullptr;
    bool running_ = false;
    AvahiServer* server_ = nullptr;
    std::vector<std::shared_ptr<MdnsChannel<MdnsDaemonEvent>>> subscribers_;
    std::optional<Registration> registration_;
    std::vector<PendingRemoval> pending_removals_;
    std::unique_ptr<Browse> browse_;
};

MdnsDaemon::MdnsDaemon(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

MdnsDaemon::~MdnsDaemon() {
    if (!shutdown_confirmed_ && engine_)
        engine_->shutdown()->next_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

Result<std::shared_ptr<MdnsChannel<MdnsDaemonEvent>>> MdnsDaemon::subscribe() { return engine_->subscribe(); }

Status MdnsDaemon::register_service(const MdnsServiceDescription& service) {
    return engine_->register_service(service);
}

Result<std::shared_ptr<MdnsChannel<MdnsUnregisterStatus>>> MdnsDaemon::unregister(const std::string& full_name) {
    return engine_->unregister(full_name);
}

Result<std::shared_ptr<MdnsChannel<MdnsBrowseEvent>>> MdnsDaemon::browse(std::string_view service_type) {
    return engine_->browse(service_type);
}

Status MdnsDaemon::stop_browse(std::string_view service_type) { return engine_->stop_browse(service_type); }

Result<std::shared_ptr<MdnsChannel<bool>>> MdnsDaemon::shutdown() { return engine_->shutdown(); }

Result<std::unique_ptr<MdnsDaemon>> start_mdns_daemon(const std::string& interface) {
    unsigned index = if_nametoindex(interface.c_str());
    if (index == 0) return unavailable();
    auto engine = std::make_unique<MdnsDaemon::Engine>(interface, index);
    MIVAK_TRY_STATUS(engine->start());
    return std::make_unique<MdnsDaemon>(std::move(engine));
}

}  // namespace mivak
