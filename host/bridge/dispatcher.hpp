#pragma once
// The command table: decodes a call's JSON arguments in table order, runs the command, and
// encodes its answer. No Qt here; what needs the desktop comes in through DesktopServices.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/installer.hpp"
#include "tarvo/store/file_store.hpp"
#include "tarvo/store/paths.hpp"

namespace tarvo::store {
class FolderIndex;
}  // namespace tarvo::store

namespace tarvo::direct {
class Links;
struct Event;
}  // namespace tarvo::direct

namespace tarvo::bridge {

// The desktop side of the commands that show, open or drag something, use the clipboard or
// start an installer. What an implementation leaves out fails with a plain error text.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Opens a file or folder with the system's handler; an error text on failure.
    virtual std::optional<std::string> shell_open(const std::filesystem::path& path) = 0;
    // Drags one file out of the window (copy only); returns when the drag has ended.
    virtual void start_drag(const std::filesystem::path& path) = 0;
    // The clipboard's text exactly as held; the clipboard's own description of the failure
    // when it holds no text.
    virtual store::Result<std::string> read_clipboard_text() { return store::Result<std::string>::failure(kUnavailable); }
    // Replaces the clipboard's content by `text`; an error text on failure.
    virtual std::optional<std::string> write_clipboard_text(const std::string& /*text*/) { return kUnavailable; }
    // Hands `url`, as one argument and to no shell, to the system's handler for its scheme.
    virtual std::optional<std::string> open_url(const std::string& /*url*/) { return kUnavailable; }
    // Asks the user for a folder with the system's folder chooser titled `title`; its path, or
    // "" when the user cancelled.
    virtual store::Result<std::string> choose_folder(const std::string& /*title*/) {
        return store::Result<std::string>::failure(kUnavailable);
    }
    // Starts an installer that has been checked; an error text when it cannot.
    virtual std::optional<std::string> start_installer(const os::Installer& /*installer*/) { return kUnavailable; }

    static constexpr const char* kUnavailable = "This desktop service is not available here";
};

// One command's answer.
struct Answer {
    // Exit: the call is not answered; the process ends with code 0 instead.
    enum class Kind { Json, Bytes, Error, Exit };
    Kind kind = Kind::Json;
    std::string json = "null";         // Json: the value as JSON text
    std::vector<std::uint8_t> bytes;  // Bytes: a byte result, sent compactly when the transport can
    std::string error;                // Error: the plain error text

    static Answer value(std::string json_text) { return {Kind::Json, std::move(json_text), {}, {}}; }
    static Answer failure(std::string text) { return {Kind::Error, "null", {}, std::move(text)}; }
    static Answer raw(std::vector<std::uint8_t> data) { return {Kind::Bytes, {}, std::move(data), {}}; }
    static Answer exit_process() { return {Kind::Exit, {}, {}, {}}; }

    // {"ok": value} or {"error": "text"}, a byte result as a JSON array of numbers.
    std::string envelope_json() const;
};

// What an installer must show before it is started. Without keys nothing is started.
struct InstallerTrust {
    std::vector<std::string> keys;  // the base64 Ed25519 public keys installers must be signed with
    std::string running_version;    // only an installer signed as a newer version starts
};

// A direct link event as the page receives it: {"type", "id", "bytes", "sha256"?, "error"?, "connected"?,
// "files"? (bundle links)}.
std::string direct_event_json(const direct::Event& event);

// The custom scans of list_synced_files from their JSON text, decoded as that command does;
// errors name `name` as the command.
store::Result<std::vector<store::FolderScan>> folder_scans_from_json(std::string_view name, std::string_view text);

class Dispatcher {
public:
    explicit Dispatcher(DesktopServices* desktop = nullptr, InstallerTrust installer_trust = {});
    ~Dispatcher();

    // Runs one call. `args_json` is the argument object (empty text for none). `attachment`,
    // when given, supplies the bytes argument of the command instead of a JSON array.
    Answer call(std::string_view name, std::string_view args_json,
                std::optional<std::span<const std::uint8_t>> attachment = std::nullopt);

    // The names of the table, in table order.
    static const std::vector<std::string_view>& command_names();

    const InstallerTrust& installer_trust() const { return installer_trust_; }

    // Where the direct_ commands open and close links; without it they fail.
    void set_direct_links(direct::Links* links) { links_ = links; }

    // Where the index_ commands keep the folder index instead of the sync root's (tests).
    void set_index_file(std::filesystem::path file) { index_file_ = std::move(file); }

private:
    store::Result<store::FolderIndex*> open_index();

    DesktopServices* desktop_;
    direct::Links* links_ = nullptr;
    InstallerTrust installer_trust_;
    std::optional<std::filesystem::path> index_file_;
    std::unique_ptr<store::FolderIndex> index_;
};

}  // namespace tarvo::bridge
