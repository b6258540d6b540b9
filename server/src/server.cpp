/*
 * Runs one instance on the caller's io_context: loads TLS, binds the port, fits the connection
 * limit to the open-files limit, restores saved reservations, then sweeps at intervals until
 * stopped. The state sits in the Shared object inside Impl, which the listener, the sweep and the
 * optional cluster link use together. Construction throws on a bad certificate, key or address.
 * Once the loop runs, stop() has to be called on its thread, because nothing here is locked.
 */
#include "server.hpp"

#include <sys/resource.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "listener.hpp"
#include "shared.hpp"

namespace tarvo::server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = Hub::Clock;

namespace {

// Descriptors kept free of connections: the listening socket, the state file, installers being
// served, answers to refused connections and the standard streams.
constexpr std::uint64_t spare_descriptors = 256;
// Held ids are saved as reserved from the time of saving: saving now and then keeps their
// stored expiry ahead of a crash.
constexpr auto save_refresh = std::chrono::hours(1);

std::uint64_t open_files_soft_limit() {
    rlimit r{};
    // A failed query and an unlimited setting both give UINT64_MAX, which keeps the constructor
    // from lowering max_connections.
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return r.rlim_cur;
}

std::unique_ptr<ssl::context> load_tls(const Options& o) {
    if (o.tls_cert.empty()) return nullptr;
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    // The certificate goes in before the key, so that OpenSSL can refuse here a key that does not
    // belong to it.
    tls->use_certificate_chain_file(o.tls_cert, ec);
    if (ec) throw std::runtime_error("cannot load the TLS certificate: " + ec.message());
    tls->use_private_key_file(o.tls_key, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load the TLS key: " + ec.message());
    return tls;
}

tcp::endpoint endpoint_of(const Options& o) {
    error_code ec;
    // make_address parses numeric addresses and looks nothing up, so a host name such as localhost
    // throws.
    const auto address = asio::ip::make_address(o.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + o.address);
    return {address, o.port};
}

}  // namespace

std::uint64_t raise_open_files_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return open_files_soft_limit();
    rlim_t target = r.rlim_max;
    if (target == RLIM_INFINITY) {
        // The kernel refuses more than fs.nr_open.
        std::ifstream in("/proc/sys/fs/nr_open");
        // This value, 1048576, stays in force when the file cannot be opened, since a failed
        // stream leaves the variable alone.
        unsigned long long nr_open = 1024 * 1024;
        in >> nr_open;
        target = static_cast<rlim_t>(nr_open);
    }
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < target) {
        const rlim_t before = r.rlim_cur;
        r.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &r) == 0) {
            log_line("open files: soft limit raised from %llu to %llu", static_cast<unsigned long long>(before),
                     static_cast<unsigned long long>(target));
        } else {
            log_line("open files: soft limit stays at %llu", static_cast<unsigned long long>(before));
        }
    }
    // Asked again rather than returning target, because setrlimit may have failed.
    return open_files_soft_limit();
}

// Member order matters: shared comes first because the listener is built from it, with its
// endpoint taken from the options moved there, and so it is also destroyed last.
struct Server::Impl {
    Impl(asio::io_context& ioc, Options options)
        : shared(ioc, std::move(options)), listener(shared, endpoint_of(shared.options)), sweep_timer(ioc) {}

    Shared shared;
    Listener listener;
    asio::steady_timer sweep_timer;

    // Every ping interval: pings and silent connections, expired reservations, and a fresh save
    // of the state file now and then.
    void arm_sweep() {
        sweep_timer.expires_after(shared.options.ping_interval);
        sweep_timer.async_wait([this](error_code ec) {
            // Cancelling does not recall a handler already queued with success, so stopping is
            // tested as well as ec.
            if (ec || shared.stopping) return;
            for (Session* s = shared.sessions; s;) {
                // Read before the call, since sweep() may end the session and unlink() clears its
                // next pointer.
                Session* next = s->next;
                s->sweep();
                s = next;
            }
            const auto now = Clock::now();
            shared.hub.expire_reservations(now);
            if (now - shared.last_save >= save_refresh) shared.save_state();
            shared.after_hub();
            arm_sweep();
        });
    }
};

Server::Server(asio::io_context& ioc, Options options, const ClusterFactory& cluster) {
    // Must come before the move below, which leaves options without its contents.
    auto tls = load_tls(options);
    impl_ = std::make_unique<Impl>(ioc, std::move(options));
    auto& shared = impl_->shared;
    shared.tls = std::move(tls);
    const std::uint64_t files = open_files_soft_limit();
    // Unsigned subtraction would wrap for small limits, so those give half: 1024 leaves 1024 - 256
    // = 768 connections, while 400 leaves 200.
    const std::uint64_t room = files > 2 * spare_descriptors ? files - spare_descriptors : files / 2;
    if (room < shared.max_connections) {
        shared.max_connections = static_cast<std::size_t>(room);
        log_line("max connections lowered to %zu to fit the open-files limit of %llu", shared.max_connections,
                 static_cast<unsigned long long>(files));
    }
    if (!shared.options.redis.empty()) {
        if (!cluster) throw std::runtime_error("this program cannot use Redis");
        // Set before load_state(), which skips the state file when there is a cluster.
        shared.cluster = cluster(shared);
    }
    shared.load_state();
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->listener.port(); }

void Server::start() {
    impl_->listener.start();
    impl_->arm_sweep();
    if (impl_->shared.cluster) impl_->shared.cluster->start();
}

void Server::stop() {
    auto& shared = impl_->shared;
    if (shared.stopping) return;
    // Set before anything closes: after_hub() calls made while sessions end then arm no new timer.
    shared.stopping = true;
    impl_->listener.stop();
    shared.list_timer.cancel();
    shared.save_timer.cancel();
    impl_->sweep_timer.cancel();
    for (Session* s = shared.sessions; s; s = s->next) s->stop("server stopping");
    // Every connection has left the hub: its token-bound ids are reserved now.
    shared.save_state();
    if (shared.cluster) shared.cluster->stop();
}

}  // namespace tarvo::server
