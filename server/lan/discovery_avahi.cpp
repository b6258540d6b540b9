// The Avahi form: libavahi-client on a threaded poll of its own.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include "discovery.hpp"

namespace tarvo::lan {
namespace {

// After the daemon went away, the client is made again this long later (it then waits for the
// daemon to come back).
constexpr int reconnect_ms = 1000;

// After the constructor, all Avahi callbacks run on the poll's thread, so the members need no
// mutex. A browse event starts a resolver, the resolver's answer fills found_, and report() hands
// out the whole list.
class AvahiDiscovery final : public Discovery {
public:
    AvahiDiscovery(const Record& own, std::uint16_t port, Events events)
        : own_(own), port_(port), events_(std::move(events)), name_(service_name_of(own)) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) throw std::runtime_error("cannot start the Avahi poll");
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        // Created without a time, so it stays disarmed until schedule_retry sets one.
        retry_ = api->timeout_new(api, nullptr, &AvahiDiscovery::on_retry, this);
        make_client();
        // A throwing constructor runs no destructor, so the client and the poll are released here,
        // the client first because it has its watches on the poll.
        if (avahi_threaded_poll_start(poll_) < 0) {
            free_client();
            avahi_threaded_poll_free(poll_);
            throw std::runtime_error("cannot start the Avahi thread");
        }
    }

    ~AvahiDiscovery() override {
        // Stopping joins the poll thread. After that no callback can run, and the rest can be
        // freed without a lock.
        avahi_threaded_poll_stop(poll_);
        free_client();
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        api->timeout_free(retry_);
        avahi_threaded_poll_free(poll_);
    }

private:
    // An announcement as the browser names it.
    using Key = std::tuple<AvahiIfIndex, std::string, std::string>;

    // Expects client_ to be null: the constructor starts that way, and on_retry calls free_client
    // first.
    void make_client() {
        int error = 0;
        // NO_FAIL: without a daemon the client waits in the connecting state for one to appear.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiDiscovery::on_client,
                                   this, &error);
        if (!client_) {
            // Said once: without a system bus this repeats every second.
            if (!warned_) std::fprintf(stderr, "local network: no Avahi client: %s\n", avahi_strerror(error));
            warned_ = true;
            lost();
            schedule_retry();
        }
    }

    void free_client() {
        // Resolvers go before the client, which would free them as well and leave dangling
        // pointers in the map.
        for (auto& [key, resolver] : resolving_) avahi_service_resolver_free(resolver);
        resolving_.clear();
        // Frees the entry group and the browser with it.
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        group_ = nullptr;
        browser_ = nullptr;
    }

    // Arms the timer for a single run, one second from now. A further failure has to arm it again.
    void schedule_retry() {
        timeval when{};
        avahi_elapse_time(&when, reconnect_ms, 0);
        avahi_threaded_poll_get(poll_)->timeout_update(retry_, &when);
    }

    // The old client is freed here, from the timer, and not inside its own callback. If creation
    // had failed there is none, and free_client has nothing to release.
    static void on_retry(AvahiTimeout*, void* self) {
        auto* d = static_cast<AvahiDiscovery*>(self);
        d->free_client();
        d->make_client();
    }

    // Uses the client passed in, not client_: the first call comes from inside avahi_client_new,
    // before its result is assigned.
    static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
        auto* d = static_cast<AvahiDiscovery*>(self);
        switch (state) {
            // Can be reached more than once with the same client, for example after a host name
            // change; publish and browse each return early if their work is already in place.
            case AVAHI_CLIENT_S_RUNNING:
                d->events_.available(true);
                d->publish(c);
                d->browse(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is changing: publish again once the daemon runs.
                if (d->group_) avahi_entry_group_reset(d->group_);
                break;
            // The same client moves on to running when a daemon appears, so no retry is needed.
            case AVAHI_CLIENT_CONNECTING:
                d->lost();
                break;
            case AVAHI_CLIENT_FAILURE:
                d->lost();
                // The daemon went away: a new client waits for it to come back.
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) d->schedule_retry();
                break;
        }
    }

    // Forgets the hubs along with the service, so that a later report does not bring back entries
    // from before the loss.
    void lost() {
        events_.available(false);
        found_.clear();
        events_.hubs({});
    }

    void publish(AvahiClient* c) {
        if (!group_) group_ = avahi_entry_group_new(c, &AvahiDiscovery::on_group, this);
        // Only an empty group is filled, so a repeated running state does not announce twice. A
        // reset empties the group and lets the next call through.
        if (!group_ || !avahi_entry_group_is_empty(group_)) return;
        AvahiStringList* txt = nullptr;
        for (const std::string& s : txt_of(own_)) txt = avahi_string_list_add(txt, s.c_str());
        const int error = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                               AvahiPublishFlags(0), name_.c_str(), service_type,
                                                               nullptr, nullptr, port_, txt);
        // The call above has already put the strings into its message, so the list is freed before
        // any of the returns below.
        avahi_string_list_free(txt);
        // A clash with a service on this machine shows up here at once; one with another host
        // comes later, through on_group.
        if (error == AVAHI_ERR_COLLISION) return rename(c);
        if (error < 0 || avahi_entry_group_commit(group_) < 0) {
            std::fprintf(stderr, "local network: cannot announce: %s\n", avahi_strerror(avahi_client_errno(c)));
        }
    }

    // Another service took the name: the next alternative ("… #2").
    void rename(AvahiClient* c) {
        char* next = avahi_alternative_service_name(name_.c_str());
        // The new name replaces the old for good, so a second clash goes on from "… #2" to "… #3",
        // and a new client announces under the last name used.
        name_ = next;
        avahi_free(next);
        // Without the reset the group might not be empty, and publish would return without
        // announcing.
        avahi_entry_group_reset(group_);
        publish(c);
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        auto* d = static_cast<AvahiDiscovery*>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // rename works on group_, which is still unassigned if this callback comes from inside
            // avahi_entry_group_new.
            d->group_ = g;
            d->rename(avahi_entry_group_get_client(g));
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            std::fprintf(stderr, "local network: announcement failed: %s\n",
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        }
    }

    void browse(AvahiClient* c) {
        // One browser serves a client for its whole life; free_client clears the pointer, so the
        // next client gets its own.
        if (browser_) return;
        browser_ = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, service_type, nullptr,
                                             AvahiLookupFlags(0), &AvahiDiscovery::on_browse, this);
        if (!browser_) std::fprintf(stderr, "local network: cannot browse: %s\n", avahi_strerror(avahi_client_errno(c)));
    }

    static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
        auto* d = static_cast<AvahiDiscovery*>(self);
        if (event == AVAHI_BROWSER_FAILURE) {
            std::fprintf(stderr, "local network: browsing failed: %s\n",
                         avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
            return;
        }
        // The remaining events only tell how far the browsing has come and change no entry.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        const Key key{iface, name, domain};
        // Done for new and removed services alike: it drops an outdated address and cancels a
        // resolver still running, so a key has at most one.
        d->forget(key);
        // A removal is reported at once, a new service only after on_resolve has its address and
        // record.
        if (event == AVAHI_BROWSER_REMOVE) return d->report();
        AvahiServiceResolver* r =
            avahi_service_resolver_new(avahi_service_browser_get_client(b), iface, protocol, name, type, domain,
                                       AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiDiscovery::on_resolve, self);
        if (r) d->resolving_[key] = r;
    }

    void forget(const Key& key) {
        if (auto it = resolving_.find(key); it != resolving_.end()) {
            // A freed resolver makes no further callback, so a late answer cannot put the entry
            // back.
            avahi_service_resolver_free(it->second);
            resolving_.erase(it);
        }
        found_.erase(key);
    }

    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char* domain, const char*, const AvahiAddress* address,
                           std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
        auto* d = static_cast<AvahiDiscovery*>(self);
        const Key key{iface, name, domain};
        // Taken out of the map before it is freed below, so that forget or free_client cannot free
        // it a second time.
        d->resolving_.erase(key);
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
            std::vector<std::string> strings;
            // TXT strings carry their own length and may contain zero bytes, so the size is passed
            // along.
            for (AvahiStringList* s = txt; s; s = avahi_string_list_get_next(s)) {
                strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                                     avahi_string_list_get_size(s));
            }
            // A service whose strings give no record is left out of the list.
            if (auto record = record_of(strings)) {
                char text[AVAHI_ADDRESS_STR_MAX];
                avahi_address_snprint(text, sizeof text, address);
                // A hub reachable over two interfaces has two keys and is listed twice, once with
                // each address found.
                d->found_[key] = Hub{*record, text, port};
                d->report();
            }
        }
        // Reached on success and on failure: one answer is enough, and a resolver left alive would
        // go on calling back.
        avahi_service_resolver_free(r);
    }

    // Sends the full list, not the change, so the receiver can replace what it had.
    void report() {
        std::vector<Hub> hubs;
        for (const auto& [key, hub] : found_) hubs.push_back(hub);
        events_.hubs(std::move(hubs));
    }

    const Record own_;
    const std::uint16_t port_;
    const Events events_;
    std::string name_;
    bool warned_ = false;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    AvahiClient* client_ = nullptr;
    // Like browser_, belongs to client_ and becomes invalid when the client is freed.
    AvahiEntryGroup* group_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, AvahiServiceResolver*> resolving_;
    std::map<Key, Hub> found_;
};

}  // namespace

// Throws std::runtime_error if the poll or its thread cannot be started; a missing daemon is no
// error and only leads to available(false) or waiting.
std::unique_ptr<Discovery> Discovery::start(const Record& own, std::uint16_t port, Events events) {
    return std::make_unique<AvahiDiscovery>(own, port, std::move(events));
}

}  // namespace tarvo::lan
