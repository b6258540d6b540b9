// Fuzzes the reading of the state file (a file that may have been damaged or edited by hand)
// and of time options: neither may crash, and whatever the reader accepts comes back unchanged
// when written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "binding.hpp"

using namespace tarvo::server;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_server_state: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto d = parse_duration(text); d && d->count() < 0) fail("negative duration");

    std::string why;
    std::size_t skipped = 0;
    const auto state = from_state_text(text, why, skipped);
    if (!state) {
        if (why.empty()) fail("refused without a reason");
        return 0;
    }
    const auto again = from_state_text(to_state_text(*state), why, skipped);
    if (!again || skipped != 0 || again->bindings.size() != state->bindings.size()) fail("written bindings not read back");
    if (again->address_salt != state->address_salt) fail("address salt changed");
    if (again->bindings != state->bindings) fail("binding changed");
    return 0;
}
