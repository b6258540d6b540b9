/*
 * Turns what identifies this computer into a short, repeatable identifier. system_sources wraps
 * the platform's queries in callables, machine_identity calls them in order until one yields a
 * usable string, and hardware_id_of hashes that string down to six characters. Query output and
 * files alike go through first_value_line, which repairs the bytes to valid UTF-8 before decode,
 * trim and encode work on code points. Changing a normalisation step, such as the trimming or
 * upper-casing, can change the hashed bytes and with them the identifier of existing machines.
 */
#include "machine_identity.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "tarvo/store/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <pwd.h>
#include <unistd.h>
#include <wctype.h>
#endif

namespace tarvo::os {
namespace {

// Valid UTF-8 in, code points out.
std::vector<char32_t> decode(std::string_view text) {
    // The lead byte alone decides the length and continuation bytes are not checked, which is why
    // callers pass text through valid_utf8 first. Example: E2 82 AC has two extra bytes and gives
    // 2, then 0x82, then 0x20AC.
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// The limits are where 7, 11 and 16 payload bits run out; U+00E9 takes the second branch and
// becomes C3 A9.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim(std::string_view line) {
    // Works on code points because white space such as U+00A0 takes several bytes; all-blank text
    // leaves begin equal to end and gives an empty string.
    const auto chars = decode(line);
    std::size_t begin = 0, end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) encode(chars[i], out);
    return out;
}

char32_t upper(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
#ifdef _WIN32
    // A code point above U+FFFF needs two UTF-16 units, so it cannot go through a single wchar_t
    // and stays unchanged.
    if (c > 0xFFFF) return c;
    wchar_t w = static_cast<wchar_t>(c);
    CharUpperBuffW(&w, 1);
    return static_cast<char32_t>(w);
#else
    // Created once and kept for the life of the process, so the mapping does not depend on the
    // locale the program runs under. Where C.UTF-8 cannot be created, non-ASCII letters stay as
    // they are.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
#endif
}

// Unset, or not valid UTF-8: nothing.
std::optional<std::string> text_variable(const store::Environment& env, const char* name) {
    auto value = env.get(name);
    // valid_utf8 replaces invalid sequences, so a difference from the input means the value was
    // not valid.
    if (!value || store::valid_utf8(*value) != *value) return std::nullopt;
    return value;
}

#ifdef _WIN32

// Runs `cmd /C {query}` without a window and returns the first value line of what it
// printed on standard output; standard error is discarded and the exit status not examined.
std::optional<std::string> read_machine_value(const wchar_t* query, std::string_view header) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return std::nullopt;
    // The child needs the write end only, so the read end is taken out of inheritance.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = out_write;
    startup.hStdError = null_device;
    PROCESS_INFORMATION process{};
    // Two arguments for cmd: /C and the query, quoted as one.
    std::wstring command_line = std::wstring(L"cmd /C \"") + query + L"\"";
    // Handle inheritance is on so that the child receives the pipe and NUL handles; CreateProcessW
    // may write to the command line, hence the mutable data().
    const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
    // The parent's copy of the write end has to go before reading: while it is open, ReadFile
    // would not report the end of the pipe and the loop below would hang.
    CloseHandle(out_write);
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
    if (!started) {
        CloseHandle(out_read);
        return std::nullopt;
    }
    // Drained before the wait, since a child blocked on a full pipe would not exit.
    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(out_read, buffer, sizeof(buffer), &got, nullptr) && got > 0) output.append(buffer, got);
    CloseHandle(out_read);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return first_value_line(output, header);
}

#else

// A text file read like a query's output.
std::optional<std::string> read_machine_file(const char* path, std::string_view header) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reading stops at 65536 bytes. A short last block sets the fail and end flags but still
    // counts in gcount, so its bytes are kept; only bad() below means a real read error.
    std::string text;
    char buffer[4096];
    while (text.size() < 65536 && in.read(buffer, sizeof(buffer)).gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return first_value_line(text, header);
}

std::optional<std::string> host_name() {
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname
    // truncates it.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
    const std::string text(name);
    if (store::valid_utf8(text) != text) return std::nullopt;
    return text;
}

#endif

}  // namespace

std::optional<std::string> first_value_line(std::string_view output, std::string_view header) {
    // With header "UUID", the output "UUID \r\n4C4C-01 \r\n" first yields "UUID", which is
    // dropped, then "4C4C-01", which is returned.
    const std::string text = store::valid_utf8(output);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string trimmed = trim(line);
        if (!trimmed.empty() && trimmed != header) return trimmed;
        // After an unterminated last line, end is text.size(), so this passes the size and ends
        // the loop.
        start = end + 1;
    }
    return std::nullopt;
}

std::string upper_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode(store::valid_utf8(text))) encode(upper(c), out);
    return out;
}

std::string machine_identity(const MachineSources& sources) {
    // An empty std::function throws when called, so each source is tested first; a missing one
    // counts as no answer.
    if (auto uuid = sources.board_uuid ? sources.board_uuid() : std::nullopt) {
        std::string bare;
        for (char c : *uuid) {
            if (c != '-') bare.push_back(c);
        }
        bare = upper_case(bare);
        // The dashes are gone and the case is raised by now, so a UUID of all "f" digits is
        // rejected in either case and the serial is asked next.
        if (!bare.empty() && bare != std::string(32, 'F')) return bare;
    }
    if (auto serial = sources.bios_serial ? sources.bios_serial() : std::nullopt) {
        std::string value = upper_case(*serial);
        // Compared after upper-casing, so the placeholder matches in any mix of case.
        if (!value.empty() && value != "TO BE FILLED BY O.E.M.") return value;
    }
    if (auto id = sources.machine_id ? sources.machine_id() : std::nullopt) {
        std::string value = upper_case(*id);
        if (!value.empty()) return value;
    }
    return sources.names ? sources.names() : std::string("-");
}

std::string hardware_id_of(std::string_view identity) {
    // The XOR comes before the multiplication (the 1a order), and the unsigned product wraps
    // modulo 2^32, as the hash requires.
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char byte : identity) {
        hash ^= byte;
        hash *= 0x01000193u;
    }
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    // Always six rounds, so small values are filled up with zeros: 37 gives "110000". Since 36^6
    // is below 2^32, whatever remains of the hash after the sixth digit is dropped.
    for (int i = 0; i < 6; ++i) {
        out.push_back(kAlphabet[hash % 36]);
        hash /= 36;
    }
    return out;
}

MachineSources system_sources(const store::Environment& env) {
    // The names callable holds env by reference, so env must outlive the returned object. On
    // Windows machine_id stays empty and machine_identity skips it.
    MachineSources s;
#ifdef _WIN32
    s.board_uuid = [] { return read_machine_value(L"wmic csproduct get uuid", "UUID"); };
    s.bios_serial = [] { return read_machine_value(L"wmic bios get serialnumber", "SerialNumber"); };
    s.names = [&env] {
        return text_variable(env, "COMPUTERNAME").value_or("COMP") + "-" + text_variable(env, "USERNAME").value_or("USER");
    };
#else
    // The same SMBIOS values that wmic reports (readable by root only); then the id of this
    // installation of the system, which every user can read.
    s.board_uuid = [] { return read_machine_file("/sys/class/dmi/id/product_uuid", "UUID"); };
    s.bios_serial = [] { return read_machine_file("/sys/class/dmi/id/product_serial", "SerialNumber"); };
    s.machine_id = [] { return read_machine_file("/etc/machine-id", ""); };
    s.names = [&env] {
        // Without a usable USER the account database is asked for the effective user's name; the
        // fixed text remains when there is no entry.
        std::optional<std::string> user = text_variable(env, "USER");
        if (!user) {
            if (const passwd* entry = getpwuid(geteuid())) user = store::valid_utf8(entry->pw_name);
        }
        return host_name().value_or("COMP") + "-" + user.value_or("USER");
    };
#endif
    return s;
}

std::string hardware_id(const store::Environment& env) {
    // The override is hashed exactly as given, without trimming or upper-casing, and no source is
    // queried.
    if (auto identity = env.get("TARVO_MACHINE_IDENTITY")) return hardware_id_of(*identity);
    return hardware_id_of(machine_identity(system_sources(env)));
}

std::string computer_name(const store::Environment& env) {
    // The variable is consulted on Linux too and wins over the system's host name.
    if (auto name = text_variable(env, "COMPUTERNAME")) return *name;
#ifdef _WIN32
    return "Windows PC";
#else
    return host_name().value_or("Linux PC");
#endif
}

}  // namespace tarvo::os
