#pragma once
// Who this computer is: the hardware identifier (six characters of 0-9A-Z derived from the
// board UUID, else the BIOS serial, else this installation's machine id, else the host and
// user names) and the computer name. No Qt here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo/store/environment.hpp"

namespace tarvo::os {

// The first value line of a system query's output: the bytes are read as UTF-8 (each invalid
// sequence becomes U+FFFD), split at line feeds (a carriage return right before a line feed
// belongs to the break), trimmed of Unicode white space; empty lines and lines equal to
// `header` are dropped. Nothing when no line remains.
std::optional<std::string> first_value_line(std::string_view output, std::string_view header);

// Upper case, code point by code point (UTF-8 in and out).
std::string upper_case(std::string_view text);

// The sources of the machine identity string, asked in this order and only as far as needed.
// Each query gives the first value line of its source, or nothing.
struct MachineSources {
    std::function<std::optional<std::string>()> board_uuid;
    std::function<std::optional<std::string>()> bios_serial;
    std::function<std::optional<std::string>()> machine_id;  // may be empty: no such source
    std::function<std::string()> names;                       // "{computer}-{user}"
};

// The first usable source: the board UUID without "-" in upper case (not usable when empty or
// 32 "F"s), the BIOS serial in upper case (not usable when empty or "TO BE FILLED BY O.E.M."),
// the machine id in upper case (not usable when empty), else the names.
std::string machine_identity(const MachineSources& sources);

// 32-bit FNV-1a over the UTF-8 bytes, spelt as six base-36 digits, lowest digit first.
std::string hardware_id_of(std::string_view identity);

// The sources of this system: on Linux /sys/class/dmi/id/product_uuid, product_serial,
// /etc/machine-id and "{host name}-{user name}"; on Windows the wmic queries and
// COMPUTERNAME-USERNAME.
MachineSources system_sources(const store::Environment& env = store::Environment::process());

// The hardware identifier of this machine, queried afresh: TARVO_MACHINE_IDENTITY, when set,
// replaces the machine identity string.
std::string hardware_id(const store::Environment& env = store::Environment::process());

// COMPUTERNAME when set (and valid UTF-8), else the host name, else "Linux PC" ("Windows PC"
// on Windows).
std::string computer_name(const store::Environment& env = store::Environment::process());

}  // namespace tarvo::os
