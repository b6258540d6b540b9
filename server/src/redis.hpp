#pragma once
// The instance as one of many: a Directory (see hub.hpp) kept in Redis, over two hiredis
// connections driven by the server's own loop (one for commands, one for the subscriptions).
// What is shared, and under which keys, is in cluster.hpp.
#include <memory>

#include "shared.hpp"

namespace tarvo::server {

// Connects in the background (the server serves its own connections meanwhile, /healthz
// answering 503); throws std::exception when the address is not one.
std::unique_ptr<Cluster> make_redis_cluster(Shared& shared);

}  // namespace tarvo::server
