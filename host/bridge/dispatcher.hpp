#pragma once
// The command table: decodes a call's JSON arguments in table order, runs the command, and
// encodes its answer. No Qt here; what needs the desktop comes in through DesktopServices.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::bridge {

// The desktop side of the commands that show, open or drag something.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Opens a file or folder with the system's handler; an error text on failure.
    virtual std::optional<std::string> shell_open(const std::filesystem::path& path) = 0;
    // Drags one file out of the window (copy only); returns when the drag has ended.
    virtual void start_drag(const std::filesystem::path& path) = 0;
};

// One command's answer.
struct Answer {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string json = "null";         // Json: the value as JSON text
    std::vector<std::uint8_t> bytes;  // Bytes: a byte result, sent compactly when the transport can
    std::string error;                // Error: the plain error text

    static Answer value(std::string json_text) { return {Kind::Json, std::move(json_text), {}, {}}; }
    static Answer failure(std::string text) { return {Kind::Error, "null", {}, std::move(text)}; }
    static Answer raw(std::vector<std::uint8_t> data) { return {Kind::Bytes, {}, std::move(data), {}}; }

    // {"ok": value} or {"error": "text"}, a byte result as a JSON array of numbers.
    std::string envelope_json() const;
};

class Dispatcher {
public:
    explicit Dispatcher(DesktopServices* desktop = nullptr) : desktop_(desktop) {}

    // Runs one call. `args_json` is the argument object (empty text for none). `attachment`,
    // when given, supplies the bytes argument of the command instead of a JSON array.
    Answer call(std::string_view name, std::string_view args_json,
                std::optional<std::span<const std::uint8_t>> attachment = std::nullopt);

    // The names of the table, in table order.
    static const std::vector<std::string_view>& command_names();

private:
    DesktopServices* desktop_;
};

}  // namespace tarvo::bridge
