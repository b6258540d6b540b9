// The Windows form: the DnsService API (Windows 10 1903 and later), its functions looked up
// from dnsapi.dll at run time so that the program still starts on older systems, where the
// local network is then unavailable.
#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "discovery.hpp"

namespace tarvo::lan {
namespace {

// How often browsing starts again: a browse query ends after a while, and answers that were
// missed come again with a new query.
constexpr DWORD rebrowse_ms = 60'000;

std::wstring widen(const std::string& s) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text returns early.
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* w) {
    if (!w || !*w) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the count includes the terminator: L"abc" gives n = 4 and a string of 3,
    // whose own terminator takes the fourth byte. A failed count of 0 gives an empty string.
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Pointer types come from the header's declarations through decltype, which needs no import of the
// functions themselves.
struct DnsApi {
    decltype(&DnsServiceConstructInstance) construct = nullptr;
    decltype(&DnsServiceFreeInstance) free_instance = nullptr;
    decltype(&DnsServiceRegister) reg = nullptr;
    decltype(&DnsServiceDeRegister) dereg = nullptr;
    decltype(&DnsServiceBrowse) browse = nullptr;
    decltype(&DnsServiceBrowseCancel) browse_cancel = nullptr;
    decltype(&DnsServiceResolve) resolve = nullptr;
    decltype(&DnsServiceResolveCancel) resolve_cancel = nullptr;
    decltype(&DnsFree) free = nullptr;

    // True only if all the functions were found; the first missing one ends the search and leaves
    // the later pointers null. The library is not unloaded, so the pointers stay valid.
    bool load() {
        HMODULE dll = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!dll) return false;
        const auto get = [dll](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(dll, name));
            return fn != nullptr;
        };
        return get(construct, "DnsServiceConstructInstance") && get(free_instance, "DnsServiceFreeInstance") &&
               get(reg, "DnsServiceRegister") && get(dereg, "DnsServiceDeRegister") &&
               get(browse, "DnsServiceBrowse") && get(browse_cancel, "DnsServiceBrowseCancel") &&
               get(resolve, "DnsServiceResolve") && get(resolve_cancel, "DnsServiceResolveCancel") &&
               get(free, "DnsFree");
    }
};

// Callbacks arrive on system threads, several possibly at once. mutex_ guards found_, jobs_,
// stopping_ and the browse state; events_ is called without it.
class WindowsDiscovery final : public Discovery {
public:
    WindowsDiscovery(const Record& own, std::uint16_t port, Events events) : events_(std::move(events)) {
        if (!api_.load()) {
            // The object then stays idle: no timer, instance, browse or job exists, and the
            // destructor has only the event to close.
            events_.available(false);
            return;
        }
        events_.available(true);
        register_service(own, port);
        browse();
        timer_ = CreateThreadpoolTimer(&WindowsDiscovery::on_timer, this, nullptr);
        if (timer_) {
            ULARGE_INTEGER due{};
            // A negative due time is relative and counts 100 ns units: 60,000 ms * 10,000 =
            // 600,000,000 units, or 60 seconds. The period in the call below is in milliseconds.
            due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(rebrowse_ms) * 10'000);
            FILETIME ft{due.LowPart, due.HighPart};
            SetThreadpoolTimer(timer_, &ft, rebrowse_ms, 0);
        }
    }

    ~WindowsDiscovery() override {
        if (timer_) {
            // The timer is stopped and its callback waited for before the mutex is taken: browse()
            // locks the same mutex, so waiting with it held could deadlock.
            SetThreadpoolTimer(timer_, nullptr, 0, 0);
            WaitForThreadpoolTimerCallbacks(timer_, TRUE);
            CloseThreadpoolTimer(timer_);
        }
        std::unique_lock lock(mutex_);
        // From here on browse and resolve start nothing new and report stays silent.
        stopping_ = true;
        if (browsing_) api_.browse_cancel(&browse_cancel_);
        if (instance_) {
            DNS_SERVICE_REGISTER_REQUEST request{};
            request.Version = DNS_QUERY_REQUEST_VERSION1;
            request.pServiceInstance = instance_;
            request.pRegisterCompletionCallback = &WindowsDiscovery::on_deregistered;
            request.pQueryContext = this;
            // Released for the wait, so that callbacks that need the mutex can go on meanwhile.
            lock.unlock();
            // on_deregistered sets the event; the wait ends after 5 seconds at the latest.
            if (api_.dereg(&request, nullptr) == DNS_REQUEST_PENDING) WaitForSingleObject(deregistered_, 5000);
            lock.lock();
            api_.free_instance(instance_);
        }
        // Resolutions under way are cancelled; their callbacks come (with ERROR_CANCELLED) before
        // the object goes.
        for (Resolving* job : jobs_) api_.resolve_cancel(&job->cancel);
        // The wait gives up the mutex, which on_resolve needs to take its job out of the set.
        resolving_cv_.wait(lock, [this] { return jobs_.empty(); });
        CloseHandle(deregistered_);
    }

private:
    void register_service(const Record& own, std::uint16_t port) {
        wchar_t host[256];
        DWORD size = 256;
        // Without a host name nothing is announced, but the constructor still goes on to browse.
        if (!GetComputerNameExW(ComputerNameDnsHostname, host, &size)) return;
        instance_name_ = widen(service_name_of(own)) + L"." + widen(service_type) + L".local";
        host_name_ = std::wstring(host) + L".local";
        std::vector<std::wstring> keys, values;
        for (const std::string& entry : txt_of(own)) {
            // Splits at the first equals sign: "k=a=b" becomes key "k" and value "a=b".
            const auto eq = entry.find('=');
            keys.push_back(widen(entry.substr(0, eq)));
            values.push_back(widen(entry.substr(eq + 1)));
        }
        // Pointers are collected only once both vectors are complete, because growing a vector
        // moves its strings and can invalidate c_str().
        std::vector<PCWSTR> key_ptrs, value_ptrs;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            key_ptrs.push_back(keys[k].c_str());
            value_ptrs.push_back(values[k].c_str());
        }
        instance_ = api_.construct(instance_name_.c_str(), host_name_.c_str(), nullptr, nullptr, port, 0, 0,
                                   static_cast<DWORD>(keys.size()), key_ptrs.data(), value_ptrs.data());
        if (!instance_) return;
        DNS_SERVICE_REGISTER_REQUEST request{};
        request.Version = DNS_QUERY_REQUEST_VERSION1;
        // instance_ is kept after this call: the destructor deregisters with the same instance and
        // then frees it.
        request.pServiceInstance = instance_;
        request.pRegisterCompletionCallback = &WindowsDiscovery::on_registered;
        request.pQueryContext = this;
        if (api_.reg(&request, nullptr) != DNS_REQUEST_PENDING) {
            std::fprintf(stderr, "local network: cannot announce\n");
        }
    }

    static void WINAPI on_registered(DWORD status, PVOID self, PDNS_SERVICE_INSTANCE instance) {
        if (status != ERROR_SUCCESS) std::fprintf(stderr, "local network: announcement failed (%lu)\n", status);
        // The instance passed here is the system's copy, the caller's to free.
        if (instance) static_cast<WindowsDiscovery*>(self)->api_.free_instance(instance);
    }

    static void WINAPI on_deregistered(DWORD, PVOID self, PDNS_SERVICE_INSTANCE instance) {
        auto* d = static_cast<WindowsDiscovery*>(self);
        if (instance) d->api_.free_instance(instance);
        // Comes last, because the destructor may go on as soon as the event is set.
        SetEvent(d->deregistered_);
    }

    // Called by the constructor and then by each timer run. Hubs already in found_ stay there
    // across a new query.
    void browse() {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // The running query is cancelled while its handle is still there; the handle is
        // overwritten below.
        if (browsing_) api_.browse_cancel(&browse_cancel_);
        const std::wstring query = widen(service_type) + L".local";
        DNS_SERVICE_BROWSE_REQUEST request{};
        request.Version = DNS_QUERY_REQUEST_VERSION1;
        request.QueryName = query.c_str();
        request.pBrowseCallback = &WindowsDiscovery::on_browse;
        request.pQueryContext = this;
        browse_cancel_ = {};
        // Anything but pending means that no query is running, so there is nothing to cancel
        // later.
        browsing_ = api_.browse(&request, &browse_cancel_) == DNS_REQUEST_PENDING;
    }

    static void CALLBACK on_timer(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
        static_cast<WindowsDiscovery*>(self)->browse();
    }

    // Each answer names instances (PTR records); a zero TTL says one left.
    static void WINAPI on_browse(DWORD status, PVOID self, PDNS_RECORD records) {
        auto* d = static_cast<WindowsDiscovery*>(self);
        if (status == ERROR_SUCCESS) {
            for (PDNS_RECORD r = records; r; r = r->pNext) {
                // Other record types can come in the same list and are passed over.
                if (r->wType != DNS_TYPE_PTR || !r->Data.PTR.pNameHost) continue;
                const std::wstring name = r->Data.PTR.pNameHost;
                if (r->dwTtl == 0) d->left(name);
                else d->resolve(name);
            }
        }
        // The list is the callback's to free, whatever the status, and is freed as a whole after
        // the names have been copied.
        if (records) d->api_.free(records, DnsFreeRecordList);
    }

    void left(const std::wstring& name) {
        std::unique_lock lock(mutex_);
        found_.erase(name);
        report(lock);
    }

    // Lives on the heap from resolve to on_resolve, so that the name, the cancel handle and the
    // context pointer keep their addresses while the system works.
    struct Resolving {
        WindowsDiscovery* self;
        std::wstring name;
        DNS_SERVICE_CANCEL cancel{};
    };

    // Runs for each answer, so a hub seen again after a new query is resolved again and its entry
    // in found_ replaced.
    void resolve(const std::wstring& name) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto* job = new Resolving{this, name};
        DNS_SERVICE_RESOLVE_REQUEST request{};
        request.Version = DNS_QUERY_REQUEST_VERSION1;
        request.QueryName = const_cast<PWSTR>(job->name.c_str());
        request.pResolveCompletionCallback = &WindowsDiscovery::on_resolve;
        request.pQueryContext = job;
        // The mutex is held until the job is in the set, so an on_resolve on another thread cannot
        // remove it before it was added. If the call is not pending no callback follows, and the
        // job is deleted here.
        if (api_.resolve(&request, &job->cancel) == DNS_REQUEST_PENDING) jobs_.insert(job);
        else delete job;
    }

    static void WINAPI on_resolve(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
        auto* job = static_cast<Resolving*>(context);
        WindowsDiscovery* d = job->self;
        // An instance without an IPv4 address is skipped; a cancelled or failed resolution goes
        // straight to the cleanup.
        if (status == ERROR_SUCCESS && instance && instance->ip4Address) {
            std::vector<std::string> txt;
            for (DWORD k = 0; k < instance->dwPropertyCount; ++k) {
                // Joins key and value again into the "key=value" form that record_of reads; a
                // missing value gives "key=".
                txt.push_back(narrow(instance->keys[k]) + "=" + narrow(instance->values[k]));
            }
            if (auto record = record_of(txt)) {
                const DWORD a = *instance->ip4Address;  // network byte order
                char text[16];
                std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF,
                              (a >> 24) & 0xFF);
                std::unique_lock lock(d->mutex_);
                d->found_[job->name] = Hub{*record, text, instance->wPort};
                d->report(lock);
            }
        }
        if (instance) d->api_.free_instance(instance);
        {
            std::lock_guard lock(d->mutex_);
            // Removed and deleted under one lock, so that the destructor's cancel loop cannot meet
            // a job already freed.
            d->jobs_.erase(job);
            delete job;
        }
        d->resolving_cv_.notify_all();
    }

    // Called with the lock held and returns with it held, but gives it up while the handler runs
    // on a copy of the list. Callers must not count on found_ being unchanged afterwards.
    void report(std::unique_lock<std::mutex>& lock) {
        if (stopping_) return;
        std::vector<Hub> hubs;
        for (const auto& [name, hub] : found_) hubs.push_back(hub);
        lock.unlock();
        events_.hubs(std::move(hubs));
        lock.lock();
    }

    DnsApi api_;
    const Events events_;
    std::mutex mutex_;
    std::condition_variable resolving_cv_;
    std::set<Resolving*> jobs_;  // resolutions under way
    bool stopping_ = false;
    std::wstring instance_name_, host_name_;
    // Null if there was no host name or the instance could not be built; the destructor then skips
    // deregistration.
    PDNS_SERVICE_INSTANCE instance_ = nullptr;
    // Manual reset and unset at first: once set it stays set, so a completion before the wait
    // begins is still seen.
    HANDLE deregistered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool browsing_ = false;
    // Meaningful only while browsing_ is true.
    DNS_SERVICE_CANCEL browse_cancel_{};
    PTP_TIMER timer_ = nullptr;
    // Keyed by the full instance name, so a hub has one entry and the latest answer replaces the
    // earlier one.
    std::map<std::wstring, Hub> found_;
};

}  // namespace

// On a system without these functions this still returns an object, which has reported
// available(false) and does nothing more.
std::unique_ptr<Discovery> Discovery::start(const Record& own, std::uint16_t port, Events events) {
    return std::make_unique<WindowsDiscovery>(own, port, std::move(events));
}

}  // namespace tarvo::lan
