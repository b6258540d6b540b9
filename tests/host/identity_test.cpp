/*
 * Checks the steps that turn what a system reports about itself into a six-character hardware id.
 * One function takes a value out of a query's output, one picks the first usable source, and one
 * hashes the choice. These get their input as arguments or callbacks, so their tests do not depend
 * on the computer they run on; only the environment test asks the real system, once its override
 * is gone. Expected ids are written out, because a change in hashing or letter case would give a
 * computer a new id.
 */
#include <gtest/gtest.h>

#include "machine_identity.hpp"
#include "scratch.hpp"

using tarvo::os::first_value_line;
using tarvo::os::hardware_id_of;
using tarvo::os::machine_identity;
using tarvo::os::MachineSources;

namespace {

// Lines end at the line feed only and are trimmed before use, so "UUID  " with its carriage
// returns still equals the header and is skipped. Blanks inside a value stay, as in "ABC 123".
// With no line left the result is empty.
TEST(FirstValueLine, ParsesQueryOutput) {
    const struct {
        std::string output, header;
        std::optional<std::string> expected;
    } cases[] = {
        // wmic: header, value with trailing blanks, blank lines ending in carriage returns.
        {"UUID  \r\r\n4C4C4544-0042-3010-8050-B7C04F564433  \r\r\n\r\r\n", "UUID", "4C4C4544-0042-3010-8050-B7C04F564433"},
        {"SerialNumber\r\n  ABC 123 \r\n", "SerialNumber", "ABC 123"},
        {"UUID\r\n\r\n", "UUID", std::nullopt},                     // only the header
        {"", "UUID", std::nullopt},
        {"uuid\nvalue", "UUID", "uuid"},                          // the header is compared exactly
        {"\n\t \u00A0\u3000\nlast line without break", "UUID", "last line without break"},  // Unicode blanks
        {"a\rb\n", "UUID", "a\rb"},                               // a lone CR stays inside the line
        {"\xff\xfe" "abc\n", "UUID", "\xEF\xBF\xBD\xEF\xBF\xBD" "abc"},   // invalid bytes become U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(first_value_line(c.output, c.header), c.expected) << c.output;
}

// 0x1A47E90B is 440920331. Dividing by 36 again and again leaves 35, 10, 16, 18, 10 and 7, which
// are Z, A, G, I, A and 7 in the order written.
TEST(HardwareId, HashesWithFnv1aInBase36LowestDigitFirst) {
    EXPECT_EQ(hardware_id_of("abc"), "ZAGIA7");       // FNV-1a 0x1A47E90B
    EXPECT_EQ(hardware_id_of("COMP-USER"), "6N70J0");
    EXPECT_EQ(hardware_id_of(""), hardware_id_of(""));
    for (const char* identity : {"", "-", "x", "4C4C454400423010"}) {
        const std::string id = hardware_id_of(identity);
        // 36^6 is 2176782336, less than 2^32, so a hash may have seven digits, or fewer than six.
        // The id has six either way.
        ASSERT_EQ(id.size(), 6u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << id;
    }
}

// The order is UUID, serial number, machine id, then the host and user. The first three are put in
// upper case and the UUID loses its dashes; the last is used as it is. A UUID of only F and the
// filler serial count as missing in any letter case.
TEST(MachineIdentity, TakesTheFirstUsableSource) {
    using V = std::optional<std::string>;
    const struct {
        V uuid, serial, machine_id;
        std::string expected;
    } cases[] = {
        {"4c4c4544-0042-3010-8050-b7c04f564433", "S1", "m", "4C4C4544004230108050B7C04F564433"},
        {"4C4C4544-0042-3010-8050-B7C04F564433", std::nullopt, std::nullopt, "4C4C4544004230108050B7C04F564433"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "ab-12x", "m", "AB-12X"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ab-12x", "m", "AB-12X"},
        {"----", "ab-12x", "m", "AB-12X"},                           // empty once the dashes are gone
        {std::nullopt, "To Be Filled By O.E.M.", "0a1b", "0A1B"},
        {std::nullopt, "TO BE FILLED BY O.E.M.", std::nullopt, "host-user"},
        {std::nullopt, "To be filled by o.e.m.", std::nullopt, "host-user"},
        {std::nullopt, std::nullopt, std::nullopt, "host-user"},
    };
    for (const auto& c : cases) {
        bool serial_asked = false;
        MachineSources sources{
            [&] { return c.uuid; },
            [&] { serial_asked = true; return c.serial; },
            [&] { return c.machine_id; },
            [] { return std::string("host-user"); },
        };
        EXPECT_EQ(machine_identity(sources), c.expected);
        // Only an identity taken from a UUID has 32 characters in this table.
        if (c.expected.size() == 32) EXPECT_FALSE(serial_asked) << "a usable UUID ends the search";
    }
    // The same UUID in either letter case gives the same identifier.
    MachineSources lower{[] { return std::optional<std::string>("abcdef00-0000-0000-0000-000000000001"); }, {}, {}, {}};
    // The other sources are left empty, which works only while a usable UUID ends the search.
    MachineSources upper{[] { return std::optional<std::string>("ABCDEF00-0000-0000-0000-000000000001"); }, {}, {}, {}};
    EXPECT_EQ(hardware_id_of(machine_identity(lower)), hardware_id_of(machine_identity(upper)));
}

TEST(MachineIdentity, OverrideAndComputerNameComeFromTheEnvironment) {
    tarvo::test::ScratchHome home;
    home.vars()["TARVO_MACHINE_IDENTITY"] = "COMP-USER";
    home.vars()["COMPUTERNAME"] = "Desk 7";
    // The same id as for "COMP-USER" above: the override replaces the identity and is still
    // hashed.
    EXPECT_EQ(tarvo::os::hardware_id(home.env()), "6N70J0");
    EXPECT_EQ(tarvo::os::computer_name(home.env()), "Desk 7");
    home.vars().erase("COMPUTERNAME");
    EXPECT_FALSE(tarvo::os::computer_name(home.env()).empty()) << "the host name, else \"Linux PC\"";
    home.vars()["COMPUTERNAME"] = "bad\xff";
    // The byte 0xFF is never valid in UTF-8, so the name may not come through unchanged.
    EXPECT_NE(tarvo::os::computer_name(home.env()), "bad\xff");
    // Without the override the system is asked; the answer stays the same between calls.
    home.vars().erase("TARVO_MACHINE_IDENTITY");
    // The value depends on the computer, so two calls are compared with each other.
    EXPECT_EQ(tarvo::os::hardware_id(home.env()), tarvo::os::hardware_id(home.env()));
}

// These letters take two bytes each in UTF-8, so raising single bytes would miss or break them.
// Dashes and digits stay.
TEST(UpperCasing, MapsLettersBeyondAscii) {
    EXPECT_EQ(tarvo::os::upper_case("abc-é-ж-ω-1"), "ABC-É-Ж-Ω-1");
}

}  // namespace
