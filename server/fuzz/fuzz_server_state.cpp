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
    const auto bindings = from_state_text(text, why, skipped);
    if (!bindings) {
        if (why.empty()) fail("refused without a reason");
        return 0;
    }
    const auto again = from_state_text(to_state_text(*bindings), why, skipped);
    if (!again || skipped != 0 || again->size() != bindings->size()) fail("written bindings not read back");
    for (std::size_t i = 0; i < bindings->size(); ++i) {
        const auto& a = (*bindings)[i];
        const auto& b = (*again)[i];
        if (a.key != b.key || !(a.token == b.token) || a.expires_ms != b.expires_ms) fail("binding changed");
    }
    return 0;
}
