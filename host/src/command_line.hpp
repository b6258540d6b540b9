#pragma once
// The program's command line: a plain start (the window, or hidden with --minimized), or one
// of the commands that a running program carries out (send, devices, status, clipboard send).
// No Qt here, so that the table of cases runs without a display.
#include <string>
#include <vector>

namespace tarvo::host {

// What a command ends with, for scripts.
enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,
    kExitUnknownDevice = 3,
    kExitOffline = 4,
};

struct CommandLine {
    enum class Kind {
        Start,    // the program itself
        Print,    // print `text` to stdout and exit 0 (--help, --version)
        Error,    // print `text` to stderr and exit 1
        Command,  // hand `command` to the running program
    };
    Kind kind = Kind::Start;
    bool minimized = false;
    std::string text;

    // Command: "send", "devices", "status" or "clipboard-send".
    std::string command;
    std::string to;  // a device's name, code or hardware identifier; empty: ask (send) or every online one (clipboard)
    bool wait = true;    // send: until every file arrived
    bool queue = false;  // send: an offline device gets the files once it is back
    bool json = false;   // devices, status
    std::vector<std::string> paths;
};

// Parses the arguments after the program's name. Arguments of a plain start that are not
// ours (Qt's own, such as -platform) are left to Qt.
CommandLine parse_command_line(const std::vector<std::string>& arguments, const std::string& version);

}  // namespace tarvo::host
