/*
 * Turns the argument list into one CommandLine value without printing or running anything. The
 * first argument decides: a command word leads to parse_command, a loop shared by the commands
 * that asks a small callback about each option, while anything else is a plain start. Help,
 * version and errors come back as text with a kind that tells the caller what to do with it. The
 * callbacks report a bad value through the line's text field, which the loop turns into an error.
 */
#include "command_line.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace tarvo::host {
namespace {

// The statuses listed here repeat the values of ExitCode, and the options those accepted below;
// change them together.
constexpr const char* kUsage =
    "Usage: tarvo-sync [--minimized | -m]\n"
    "       tarvo-sync send [--to DEVICE] [--no-wait] [--queue] PATH...\n"
    "       tarvo-sync devices [--json]\n"
    "       tarvo-sync status [--json]\n"
    "       tarvo-sync clipboard send [--to DEVICE]\n"
    "Keeps files and clipboard text in step between paired computers.\n"
    "\n"
    "Started again while it runs, the program shows the running one's window. The commands\n"
    "are carried out by the running program (started hidden when none runs); `tarvo-sync\n"
    "COMMAND --help` tells more about each.\n"
    "\n"
    "  -m, --minimized  start hidden in the tray, as at log-on\n"
    "      --version    print the version and exit\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "Exit status of the commands: 0 done, 1 failed, 3 unknown device, 4 device offline.\n"
    "\n"
    "Environment: TARVO_DEFAULT_SERVER_URL, TARVO_UPDATE_BASE_URL, TARVO_ICE_SERVERS,\n"
    "TARVO_INSTALLER_KEYS, TARVO_MACHINE_IDENTITY, COMPUTERNAME.\n";

// Returned whole when help is asked for after the command word, so it has to stand without the
// general text.
constexpr const char* kSendUsage =
    "Usage: tarvo-sync send [--to DEVICE] [--no-wait] [--queue] PATH...\n"
    "Sends files, and the files in folders, to a paired device.\n"
    "\n"
    "  --to DEVICE  the device by its name, device code or hardware identifier; without it\n"
    "               the window asks which device\n"
    "  --no-wait    return once the running program has taken the files\n"
    "  --queue      when the device is offline, send once it is back and return at once\n"
    "  -h, --help   print this help and exit\n"
    "\n"
    "Prints one line per file. Exit status: 0 once every file arrived, 1 on a failure,\n"
    "3 when no paired device has that name, 4 when the device is offline.\n";

constexpr const char* kDevicesUsage =
    "Usage: tarvo-sync devices [--json]\n"
    "Lists the paired devices: name, device code, hardware identifier, online or offline,\n"
    "and the road of their last transfer (channel or direct).\n"
    "\n"
    "  --json      one JSON array of objects instead of the table\n"
    "  -h, --help  print this help and exit\n";

constexpr const char* kStatusUsage =
    "Usage: tarvo-sync status [--json]\n"
    "Tells the state of the connection (the server, or the local network) and the\n"
    "transfers in flight.\n"
    "\n"
    "  --json      one JSON object instead of the text\n"
    "  -h, --help  print this help and exit\n";

constexpr const char* kClipboardUsage =
    "Usage: tarvo-sync clipboard send [--to DEVICE]\n"
    "Sends the clipboard text of the running program's desktop now.\n"
    "\n"
    "  --to DEVICE  the device by its name, device code or hardware identifier; without it\n"
    "               every online paired device that takes clipboard text\n"
    "  -h, --help   print this help and exit\n";

CommandLine printed(std::string text) {
    CommandLine line;
    line.kind = CommandLine::Kind::Print;
    line.text = std::move(text);
    return line;
}

// Adds the program's name and the line break, so callers pass the bare message: "send: unknown
// option --x" becomes "tarvo-sync: send: unknown option --x" on its own line.
CommandLine failed(std::string text) {
    CommandLine line;
    line.kind = CommandLine::Kind::Error;
    line.text = "tarvo-sync: " + std::move(text) + "\n";
    return line;
}

bool is_help(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

// The options of one command, then its operands. `take` answers whether it knew an option,
// and may consume the option's value from the same argument ("--to=X") or the next one.
CommandLine parse_command(std::string command, const char* usage, const std::vector<std::string>& arguments,
                          std::size_t first, bool takes_paths,
                          const std::function<bool(CommandLine&, std::string_view, const std::string*, bool&)>& take) {
    // Starts at `first`, behind the command words. An operand does not end the options, so "send
    // a.txt --queue" works like "send --queue a.txt".
    CommandLine line;
    line.kind = CommandLine::Kind::Command;
    line.command = std::move(command);
    bool options = true;
    for (std::size_t i = first; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The first "--" turns option parsing off for good and is itself dropped; after it "-x" or
        // "--help" is a path, and so is a second "--".
        if (options && argument == "--") {
            options = false;
            continue;
        }
        // Arguments are handled from left to right, so help wins over whatever follows it, but an
        // unknown option before it is reported first.
        if (options && is_help(argument)) return printed(usage);
        // A lone "-" is too short to be an option and falls through to the operands.
        if (options && argument.size() > 1 && argument[0] == '-') {
            // Splits at the first "=" only: "--to=a=b" gives the name "--to" and the value "a=b".
            // Without one, the whole argument is the name.
            const auto equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            const std::string inline_value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
            // The value offered is the inline one, else the next argument, else null at the end of
            // the list. The inline string lives only for this round of the loop, so `take` must
            // copy what it keeps.
            const std::string* value = equals != std::string::npos ? &inline_value
                                       : i + 1 < arguments.size()  ? &arguments[i + 1]
                                                                   : nullptr;
            bool used_next = false;
            // False from `take` means the option is not known to this command.
            if (!take(line, name, value, used_next)) return failed(line.command + ": unknown option " + name + " (see --help)");
            // A known option with a bad value leaves its message in text, which is otherwise empty
            // for a command.
            if (!line.text.empty()) return failed(line.text);
            // take_to sets used_next for either form, so the next argument is skipped only when
            // the value really came from there. For "--to=X a.txt" the path must stay.
            if (used_next && equals == std::string::npos) ++i;
            continue;
        }
        // Commands without operands refuse the first one instead of ignoring it.
        if (!takes_paths) return failed(line.command + ": unexpected argument " + argument + " (see --help)");
        line.paths.push_back(argument);
    }
    return line;
}

// --to DEVICE, shared by send and clipboard send.
bool take_to(CommandLine& line, std::string_view name, const std::string* value, bool& used_next) {
    if (name != "--to") return false;
    if (value == nullptr || value->empty()) {
        line.text = line.command + ": --to needs a device";
        return true;
    }
    line.to = *value;
    used_next = true;
    return true;
}

// A bare switch: used_next stays false, so the following argument is parsed on its own.
bool take_json(CommandLine& line, std::string_view name, const std::string*, bool&) {
    if (name != "--json") return false;
    line.json = true;
    return true;
}

// Starts at index 1 to step over the word "send".
CommandLine parse_send(const std::vector<std::string>& arguments) {
    CommandLine line = parse_command("send", kSendUsage, arguments, 1, true,
                                     [](CommandLine& l, std::string_view name, const std::string* value, bool& used_next) {
                                         if (name == "--no-wait") {
                                             l.wait = false;
                                         } else if (name == "--queue") {
                                             l.queue = true;
                                         } else {
                                             return take_to(l, name, value, used_next);
                                         }
                                         return true;
                                     });
    // The kind is checked first because help and error results have no paths either and must pass
    // through unchanged.
    if (line.kind == CommandLine::Kind::Command && line.paths.empty()) {
        return failed("send: name at least one file or folder (see --help)");
    }
    return line;
}

}  // namespace

// A command word counts only in first place: "-m send" is a plain start. No arguments at all give
// the default value, a start with the window shown.
CommandLine parse_command_line(const std::vector<std::string>& arguments, const std::string& version) {
    if (arguments.empty()) return {};
    const std::string& first = arguments[0];
    if (first == "send") return parse_send(arguments);
    if (first == "devices") return parse_command("devices", kDevicesUsage, arguments, 1, false, take_json);
    if (first == "status") return parse_command("status", kStatusUsage, arguments, 1, false, take_json);
    if (first == "clipboard") {
        // Help is looked for here as well, since "clipboard --help" has no second command word and
        // would otherwise be an error.
        if (arguments.size() > 1 && is_help(arguments[1])) return printed(kClipboardUsage);
        if (arguments.size() < 2 || arguments[1] != "send") return failed("clipboard: the only command is `clipboard send` (see --help)");
        // Two words are used up, so parsing starts at index 2, and they are joined into one
        // command name for the running program.
        return parse_command("clipboard-send", kClipboardUsage, arguments, 2, false, take_to);
    }

    // The whole list is searched, so "-m --version" prints the version; between version and help
    // the earlier one wins. Unknown arguments are passed over without an error.
    CommandLine line;
    for (const std::string& argument : arguments) {
        if (argument == "--version") return printed("tarvo-sync " + version + "\n");
        if (is_help(argument)) return printed(kUsage);
        if (argument == "--minimized" || argument == "-m") line.minimized = true;
    }
    return line;
}

}  // namespace tarvo::host
