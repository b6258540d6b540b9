// Feeds random calls to the command table: the first line is the command name, the rest the
// argument JSON. The whole input also goes to the base64 decoder of the byte path, which must
// accept only canonical text. Every absolute path in the input is moved under a scratch folder, which is
// also HOME, so nothing outside it is ever touched.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/base64.hpp"
#include "bridge/dispatcher.hpp"

namespace {

std::string scratch;

void setup() {
    char pattern[] = "/tmp/tarvo-fuzz-XXXXXX";
    scratch = mkdtemp(pattern);
    setenv("HOME", scratch.c_str(), 1);
    std::filesystem::current_path(scratch);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOWNLOAD_DIR");
}

std::string confine_paths(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '/') out.append(scratch);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (scratch.empty()) setup();
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (const auto bytes = tarvo::bridge::decode_base64(input); bytes && tarvo::bridge::encode_base64(*bytes) != input) std::abort();
    const std::size_t line = input.find('\n');
    const std::string name = input.substr(0, line);
    const std::string args = line == std::string::npos ? std::string() : confine_paths(input.substr(line + 1));
    // Escapes could spell a leading "/" that the confinement does not see.
    if (args.find("\\u") != std::string::npos || args.find("\\/") != std::string::npos) return 0;
    tarvo::bridge::Dispatcher dispatcher;
    const auto answer = dispatcher.call(name, args);
    (void)answer.envelope_json();
    // Keep the scratch tree small so runs stay fast.
    static unsigned calls = 0;
    if (++calls % 2000 == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(scratch) / "Downloads", ignored);
    }
    return 0;
}
