#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "autostart.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;
using tarvo::os::autostart_entry;
using tarvo::os::quote_exec_argument;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AutostartEntry, QuotesThePathAsOneArgument) {
    const struct {
        std::string path, exec;
    } cases[] = {
        {"/opt/tarvo/tarvo-sync", R"("/opt/tarvo/tarvo-sync")"},
        {"/home/a b/Tarvo Sync/tarvo-sync", R"("/home/a b/Tarvo Sync/tarvo-sync")"},
        // '"', '`', '$' and '\' are escaped for the quoting, then every '\' once more for the
        // file format; '%' is doubled; line breaks are written as escapes.
        {"/x/say \"hi\"/p", R"("/x/say \\"hi\\"/p")"},
        {"/x/$HOME/`id`/p", R"("/x/\\$HOME/\\`id\\`/p")"},
        {"/x/back\\slash/p", R"("/x/back\\\\slash/p")"},
        {"/x/100%/p", R"("/x/100%%/p")"},
        {"/x/it's;&|<>~#*?()/p", R"("/x/it's;&|<>~#*?()/p")"},
        {"/x/line\nbreak/p", R"("/x/line\nbreak/p")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.path), c.exec) << c.path;
    EXPECT_NE(autostart_entry("/home/a b/tarvo-sync").find("\nExec=\"/home/a b/tarvo-sync\" --minimized\n"), std::string::npos);
}

// GLib's launcher (gio) reads the entry as a desktop would at log-on: the program at a path
// full of spaces, quotes and shell characters starts with --minimized as its only argument.
TEST(AutostartEntry, DesktopLauncherStartsTheRightFileWithOneArgument) {
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
    tarvo::test::ScratchHome home;
    const fs::path folder = home.path() / "My Apps 'beta' \"x\" $HOME \\ `id` & | ; ( ) < > * ?";
    const fs::path program = folder / "tarvo sync";
    const fs::path args_file = home.path() / "args";
    tarvo::test::ScratchHome::write(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path entry = home.path() / "entry.desktop";
    tarvo::test::ScratchHome::write(entry, autostart_entry(program));
    ASSERT_EQ(std::system(("gio launch '" + entry.string() + "' 2>/dev/null").c_str()), 0) << read(entry);
    // The shell creates the file before printf writes into it: wait for its content.
    for (int i = 0; i < 100 && read(args_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(args_file), "--minimized\n");
}

TEST(AutostartEntry, IsWrittenUnderTheConfigFolderForTheRunningProgram) {
    tarvo::test::ScratchHome home;
    const auto executable = tarvo::os::running_executable();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(tarvo::os::autostart_entry_path(home.env()), home.path() / ".config/autostart/tarvo-sync.desktop");
    home.vars()["XDG_CONFIG_HOME"] = (home.path() / "cfg").string();
    const fs::path path = tarvo::os::autostart_entry_path(home.env());
    EXPECT_EQ(path, home.path() / "cfg/autostart/tarvo-sync.desktop");
    // Rewritten at every start, whatever was there.
    tarvo::test::ScratchHome::write(path, "old");
    EXPECT_EQ(tarvo::os::write_autostart_entry(home.env()), std::nullopt);
    EXPECT_EQ(read(path), autostart_entry(*executable));
}

}  // namespace
