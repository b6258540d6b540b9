#pragma once
// The command table: decodes a call's JSON arguments, runs the command, and encodes the
// answer. No Qt here; the operations that need the desktop come in through OsServices.
#include <string>
#include <string_view>

namespace tarvo::bridge {

// One answer as the page's wrapper reads it: {"ok": value} or {"error": "text"}.
std::string answer_ok_json(std::string_view value_json);
std::string answer_error_json(std::string_view text);

class Dispatcher {
public:
    // Runs one call and returns its answer envelope.
    std::string call(std::string_view name, std::string_view args_json);
};

}  // namespace tarvo::bridge
