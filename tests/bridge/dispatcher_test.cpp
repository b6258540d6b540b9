#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "direct/link.hpp"
#include "os/installer.hpp"
#include "scratch.hpp"
#include "tarvo/store/file_store.hpp"

namespace fs = std::filesystem;
using tarvo::bridge::Answer;
using tarvo::bridge::DesktopServices;
using tarvo::bridge::Dispatcher;

namespace {

// Answers each service with success and keeps what it was given in call order, so a test can check
// what reached the desktop and also that nothing did.
class RecordingDesktop : public DesktopServices {
public:
    std::optional<std::string> shell_open(const fs::path& path) override {
        opened.push_back(path);
        return std::nullopt;
    }
    void start_drag(const fs::path& path) override { dragged.push_back(path); }
    tarvo::store::Result<std::string> read_clipboard_text() override {
        // Reads back the same string that write_clipboard_text sets, so a write followed by a read
        // is a full round trip.
        return tarvo::store::Result<std::string>::success(clipboard);
    }
    std::optional<std::string> write_clipboard_text(const std::string& text) override {
        clipboard = text;
        return std::nullopt;
    }
    std::optional<std::string> open_url(const std::string& url) override {
        urls.push_back(url);
        return std::nullopt;
    }
    std::optional<std::string> start_installer(const tarvo::os::Installer& installer) override {
        installers.push_back(installer.path());
        return std::nullopt;
    }
    tarvo::store::Result<std::string> choose_folder(const std::string& title) override {
        titles.push_back(title);
        // The test sets the answer beforehand; an empty text is a success too and means that the
        // person cancelled.
        return tarvo::store::Result<std::string>::success(chosen);
    }
    std::vector<fs::path> opened, dragged, installers;
    std::vector<std::string> urls, titles;
    std::string chosen;
    std::string clipboard;
};

// The dispatcher works on the real environment, so each test gets its own HOME.
class DispatcherTest : public ::testing::Test {
protected:
    // Spelled out here rather than asked of the store, so that a store writing somewhere else
    // fails the tests.
    fs::path root() const { return home_.path() / "Downloads" / "TarvoSync"; }
    // Reads in binary mode so that the bytes compare as stored. A file that cannot be opened reads
    // as empty text, not as an error.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The order of these members matters: the override needs the path of home_, and the dispatcher
    // keeps the address of desktop_. They are destroyed in reverse, so the dispatcher goes first
    // and the scratch folder last.
    tarvo::test::ScratchHome home_;
    tarvo::test::HomeOverride home_override_{home_.path()};
    RecordingDesktop desktop_;
    Dispatcher dispatcher_{&desktop_};
};

// Arguments are checked in full before a command acts. The cases also pin down what is tolerated:
// unknown arguments are ignored, 2.0 passes as a whole number while 1.5 does not, and null counts
// as absent for the optional versions. Names of commands and arguments are case-sensitive, so
// "Offset" leaves offset missing.
TEST_F(DispatcherTest, RejectsBadArgumentsBeforeRunning) {
    tarvo::test::ScratchHome::write(home_.path() / "f.bin", "0123456789");
    const std::string file = (home_.path() / "f.bin").string();
    // With several bad arguments the first in the command's own order is reported: filePath before
    // offset, offset before length. The numbers sit at the limits: 4294967296 is one more than 32
    // bits hold, 18446744073709551616 one more than 64 bits hold, and 256 one more than a byte
    // holds. For the 64-bit case only the argument's name is compared, not how the number is
    // described.
    const struct {
        std::string name, args, expected;  // expected: an error containing this, or "" for success
    } cases[] = {
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":1.5,"length":4})", "argument offset: expected a whole number from 0 to 18446744073709551615, got the fractional number 1.5"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":-1,"length":4})", "argument offset: expected a whole number from 0 to 18446744073709551615, got the negative number -1"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":0,"length":4294967296})", "argument length: expected a whole number from 0 to 4294967295, got the too large number 4294967296"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":18446744073709551616,"length":1})", "argument offset"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":"0","length":4})", "argument offset: expected a whole number from 0 to 18446744073709551615, got text"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","Offset":0,"length":4})", "argument offset: missing"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":2.0,"length":4})", ""},
        {"read_file_chunk", R"({"offset":-1,"length":-1})", "argument filePath: missing"},
        {"read_file_chunk", R"({"filePath":")" + file + R"(","offset":-1,"length":-1})", "argument offset"},
        {"get_file_size", R"({"filePath":")" + file + R"(","extra":[1,2],"window":"main"})", ""},
        {"get_file_size", "", "argument filePath: missing"},
        {"get_file_size", "[1]", "the arguments must be a JSON object"},
        {"get_file_size", "{", "not valid JSON"},
        {"save_file_chunk", R"({"tempId":"T1","deviceFolder":"A","fileName":"x","chunk":[0,256],"isFirst":true,"isLast":false})", "argument chunk: element 1: expected a whole number from 0 to 255, got the too large number 256"},
        {"save_file_chunk", R"({"tempId":"T1","deviceFolder":"A","fileName":"x","chunk":"AAEC","isFirst":true,"isLast":false})", "argument chunk: expected an array of byte values, got text"},
        {"save_file_chunk", R"({"tempId":"T1","deviceFolder":"A","fileName":"x","chunk":[],"isFirst":1,"isLast":false})", "argument isFirst: expected true or false, got a number"},
        {"save_file_chunk", R"({"tempId":"T2","deviceFolder":"A","fileName":"x","chunk":[],"isFirst":true,"isLast":false})", ""},
        {"list_synced_files", R"({"customScans":[{"device_folder":"A"}]})", "argument customScans: element 0: custom_path must be text"},
        {"list_synced_files", R"({"customScans":[[1,2]]})", "argument customScans: element 0: expected {device_folder, custom_path} or an array of two texts"},
        {"list_synced_files", R"({"customScans":{}})", "argument customScans: expected an array of folder scan requests, got an object"},
        {"list_synced_files", R"({"customScans":[],"versions":"yes"})", "argument versions: expected true or false, got text"},
        {"list_synced_files", R"({"customScans":[],"versions":null})", ""},
        {"save_file_chunk", R"({"tempId":"T1","deviceFolder":"A","fileName":"x","chunk":[],"isFirst":true,"isLast":true,"replace":{"size":1}})", "argument replace: modified is missing"},
        {"save_file_chunk", R"({"tempId":"T1","deviceFolder":"A","fileName":"x","chunk":[],"isFirst":true,"isLast":true,"replace":{"size":-1,"modified":0}})", "argument replace: size: expected a whole number"},
        {"save_file_chunk", R"({"tempId":"T1","deviceFolder":"A","fileName":"x","chunk":[],"isFirst":true,"isLast":true,"replace":[1,2]})", "argument replace: expected {size, modified}, got an array"},
        {"direct_listen_bundle", R"({"id":"B1","address":"127.0.0.1","files":{}})", "Command direct_listen_bundle: argument files: expected an array of objects, got an object"},
        {"direct_listen_bundle", R"({"id":"B1","address":"127.0.0.1","files":["t1"]})", "Command direct_listen_bundle: argument files: element 0: expected an object, got text"},
        {"direct_listen_bundle", R"({"id":"B1","address":"127.0.0.1","files":[{"tempId":"t1","deviceFolder":"A","fileName":"x","size":1},{"tempId":2}]})", "Command direct_listen_bundle: argument files: element 1: tempId: expected text, got a number"},
        {"direct_listen_bundle", R"({"id":"B1","address":"127.0.0.1","files":[{"tempId":"t1","deviceFolder":"A","fileName":"x","size":1,"replace":{"size":1}}]})", "Command direct_listen_bundle: argument files: element 0: replace: modified is missing"},
        {"direct_send_bundle", R"({"id":"B1","address":"127.0.0.1","port":1,"fingerprint":"","token":"","files":[{"filePath":"/x"}]})", "Command direct_send_bundle: argument files: element 0: size: missing"},
        {"direct_send_bundle", R"({"id":"B1","address":"127.0.0.1","port":1,"fingerprint":"","token":""})", "Command direct_send_bundle: argument files: missing"},
        {"Get_File_Size", R"({"filePath":"x"})", "Command Get_File_Size not found"},
        {"get_hardware_id", R"({"extra":1,"window":"main"})", ""},
        {"get_computer_name", "", ""},
        {"Get_Hardware_Id", "{}", "Command Get_Hardware_Id not found"},
        {"write_clipboard_text", "{}", "Command write_clipboard_text: argument text: missing"},
        {"write_clipboard_text", R"({"text":null})", "Command write_clipboard_text: argument text: expected text, got null"},
        {"open_url", R"({"URL":"https://example.test"})", "Command open_url: argument url: missing"},
        {"open_url", R"({"url":["https://example.test"]})", "Command open_url: argument url: expected text, got an array"},
        {"install_and_exit", R"({"filepath":"/x"})", "Command install_and_exit: argument filePath: missing"},
        {"log_message", R"({"message":"m"})", "Command log_message: argument level: missing"},
        {"log_message", R"({"level":"info","message":7})", "Command log_message: argument message: expected text, got a number"},
        {"log_message", R"({"level":"","message":""})", ""},
    };
    for (const auto& c : cases) {
        const Answer a = dispatcher_.call(c.name, c.args);
        // Success is tested as "not an error" because the kinds differ: read_file_chunk answers
        // with bytes, the other commands with JSON.
        if (c.expected.empty()) {
            EXPECT_NE(a.kind, Answer::Kind::Error) << c.name << " " << c.args << ": " << a.error;
        } else {
            // Ends the test at the first call that wrongly succeeds, as there would be no error
            // text to compare.
            ASSERT_EQ(a.kind, Answer::Kind::Error) << c.name << " " << c.args;
            EXPECT_NE(a.error.find(c.expected), std::string::npos) << a.error;
            // These two must also begin with the command and the word "argument"; rfind with
            // position 0 matches at the very start or not at all. The other commands have errors
            // without that form, such as "not found" or text that is not valid JSON.
            if (c.name == "read_file_chunk" || c.name == "save_file_chunk") {
                EXPECT_EQ(a.error.rfind("Command " + c.name + ": argument ", 0), 0u) << a.error;
            }
        }
    }
    // The id T1 is used in refused calls alone, so a folder of that name would mean that one of
    // them ran. T2 belongs to the accepted call with an empty chunk; its isLast is false, so its
    // temp folder is still there.
    EXPECT_FALSE(fs::exists(root() / ".temp" / "T1")) << "a call with a bad argument must not run";
    // The refused calls to open_url, install_and_exit and write_clipboard_text must not have
    // reached the desktop either.
    EXPECT_TRUE(desktop_.urls.empty() && desktop_.installers.empty() && desktop_.clipboard.empty());
    EXPECT_TRUE(fs::exists(root() / ".temp" / "T2")) << "an empty chunk is a valid chunk";
}

TEST_F(DispatcherTest, BytesTravelAsJsonArraysOrAsAttachment) {
    // The values lie on both sides of 127 and 128 and at the ends of the range, where a mix-up of
    // signed and unsigned bytes would show.
    const std::vector<std::uint8_t> data{0, 1, 127, 128, 255};
    Answer a = dispatcher_.call("save_file_chunk",
                                R"({"tempId":"A1","deviceFolder":"Dev","fileName":"a.bin","chunk":[0,1,127,128,255],"isFirst":true,"isLast":true})");
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.error;
    // The second form: no chunk argument, the bytes come as a separate span. The file name is the
    // same as before and the call carries no replace, so the store keeps the first file and
    // numbers the new one "a (2).bin".
    a = dispatcher_.call("save_file_chunk",
                         R"({"tempId":"A2","deviceFolder":"Dev","fileName":"a.bin","isFirst":true,"isLast":true})",
                         std::span<const std::uint8_t>(data));
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.error;
    // The answer is the stored path as JSON text. Plain quotes around it are enough because this
    // path holds nothing that needs escaping.
    EXPECT_EQ(a.json, "\"" + (root() / "Dev" / "a (2).bin").string() + "\"");
    EXPECT_EQ(read(root() / "Dev" / "a.bin"), read(root() / "Dev" / "a (2).bin"));

    const std::string path = (root() / "Dev" / "a.bin").string();
    // The length reaches far past the end: from offset 1 of a 5-byte file only 4 bytes are left,
    // and a short read is a success.
    a = dispatcher_.call("read_file_chunk", R"({"filePath":")" + path + R"(","offset":1,"length":32768})");
    ASSERT_EQ(a.kind, Answer::Kind::Bytes) << a.error;
    EXPECT_EQ(a.bytes, (std::vector<std::uint8_t>{1, 127, 128, 255}));
    // The same bytes can also travel inside the JSON envelope, as an array of numbers.
    EXPECT_EQ(a.envelope_json(), R"({"ok":[1,127,128,255]})");
}

TEST_F(DispatcherTest, ListsWithBothRequestFormsAndEscapesNames) {
    const fs::path custom = home_.path() / "custom";
    // The name holds a quote, a backslash and a real line break, the characters that would break a
    // JSON text if they were written as they are.
    tarvo::test::ScratchHome::write(custom / "quote\"and\\slash\n.txt", "x");
    // This file lies in the device's default folder, which a custom folder for the same device
    // replaces while that folder exists.
    tarvo::test::ScratchHome::write(root() / "Laptop" / "hidden-by-custom.txt", "x");
    // A scan request may be an object with named fields or an array of two texts, device folder
    // first. Both must give the same listing.
    for (const std::string scans : {R"([{"device_folder":"Laptop","custom_path":")" + custom.string() + R"("}])",
                                    R"([["Laptop",")" + custom.string() + R"("]])"}) {
        const Answer a = dispatcher_.call("list_synced_files", R"({"customScans":)" + scans + "}");
        ASSERT_EQ(a.kind, Answer::Kind::Json) << a.error;
        // The expected text is a raw string, so its backslashes are the escapes of the JSON
        // itself. The size is 1 for the single byte "x".
        EXPECT_NE(a.json.find(R"("name":"quote\"and\\slash\n.txt","size":1,)"), std::string::npos) << a.json;
        EXPECT_EQ(a.json.find("hidden-by-custom"), std::string::npos) << a.json;
    }
}

TEST_F(DispatcherTest, DesktopCommandsGetTheResolvedPath) {
    // The space and the ampersand mean something to a shell; the desktop must get them as plain
    // parts of one path.
    tarvo::test::ScratchHome::write(root() / "Dev" / "a & b.txt", "x");
    EXPECT_EQ(dispatcher_.call("open_file", R"({"deviceFolder":"Dev","fileName":"a & b.txt"})").kind, Answer::Kind::Json);
    // No folder "New" exists yet, so this call has to create it first.
    EXPECT_EQ(dispatcher_.call("open_device_sync_folder", R"({"deviceFolder":"New"})").kind, Answer::Kind::Json);
    EXPECT_TRUE(fs::is_directory(root() / "New")) << "the folder is made before it is shown";
    const std::string file = (root() / "Dev" / "a & b.txt").string();
    // The extra window argument is ignored, as for the other commands.
    EXPECT_EQ(dispatcher_.call("start_drag", R"({"filePath":")" + file + R"(","window":"other"})").kind, Answer::Kind::Json);
    // A missing file is refused before the desktop is asked, which is why the list of dragged
    // paths below has a single entry.
    EXPECT_EQ(dispatcher_.call("start_drag", R"({"filePath":"/no/such/file"})").error, "الملف غير موجود");
    // Both kinds of opening go through shell_open, so the file and the folder stand in one list,
    // in the order of the calls.
    EXPECT_EQ(desktop_.opened, (std::vector<fs::path>{root() / "Dev" / "a & b.txt", root() / "New"}));
    EXPECT_EQ(desktop_.dragged, (std::vector<fs::path>{root() / "Dev" / "a & b.txt"}));
}

// The folder chooser's answer: the path picked, escaped as JSON text, or "" when cancelled.
TEST_F(DispatcherTest, TheFolderChooserAnswersThePathPickedOrNothing) {
    // In the answer the quotes must be escaped, while the Arabic letters stay as they are.
    desktop_.chosen = "/home/me/رحلة \"2024\"";
    Answer a = dispatcher_.call("choose_folder", R"({"title":"Send Folder"})");
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.error;
    EXPECT_EQ(a.json, R"("/home/me/رحلة \"2024\"")");
    // Cancelling is not an error: the answer is JSON for an empty text.
    desktop_.chosen = "";
    EXPECT_EQ(dispatcher_.call("choose_folder", R"({"title":"إرسال مجلد"})").json, R"("")");
    // The titles must reach the desktop unchanged, both the ASCII and the Arabic one.
    EXPECT_EQ(desktop_.titles, (std::vector<std::string>{"Send Folder", "إرسال مجلد"}));
    // A dispatcher made without a desktop has nobody to ask and says so.
    EXPECT_EQ(Dispatcher().call("choose_folder", R"({"title":"x"})").error, DesktopServices::kUnavailable);
}

TEST_F(DispatcherTest, AnEditReplacesTheCopyItNamesAndCopiesTellWhereTheyAre) {
    tarvo::test::ScratchHome::write(root() / "Dev" / "n.txt", "old");
    // The stamp has to be taken before the edit, since it describes the copy that is about to be
    // replaced.
    const auto stamp = tarvo::store::file_stamp(root() / "Dev" / "n.txt");
    ASSERT_TRUE(stamp);
    // The edit names the copy it replaces by size and last-write time: "old" is 3 bytes long, and
    // the time comes from the stamp.
    const std::string replace = R"("replace":{"size":3,"modified":)" + std::to_string(stamp->modified) + "}";
    // The chunk 110, 101, 119, 33 is the text "new!". Being first and last at once, it carries the
    // whole file in one call.
    Answer a = dispatcher_.call("save_file_chunk",
                                R"({"tempId":"R1","deviceFolder":"Dev","fileName":"n.txt","chunk":[110,101,119,33],"isFirst":true,"isLast":true,)" + replace + "}");
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.error;
    // The file keeps its path. Without replace the taken name would have given "n (2).txt", as
    // with "a (2).bin" in the test of the bytes.
    EXPECT_EQ(a.json, "\"" + (root() / "Dev" / "n.txt").string() + "\"");
    EXPECT_EQ(read(root() / "Dev" / "n.txt"), "new!");
    // The replaced content is kept in the device's .versions folder, under a name made from the
    // file name and the old last-write time.
    EXPECT_EQ(read(root() / "Dev" / ".versions" / tarvo::store::version_name("n.txt", stamp->modified)), "old");
    a = dispatcher_.call("list_synced_files", R"({"customScans":[],"versions":true})");
    // With versions set, the listing covers the .versions folder inside each device folder, and
    // the label is the device's name followed by "/.versions".
    EXPECT_NE(a.json.find(R"("device_folder":"Dev/.versions")"), std::string::npos) << a.json;

    const std::string source = (root() / "Dev" / "n.txt").string();
    a = dispatcher_.call("copy_file_locally", R"({"sourcePath":")" + source + R"(","deviceFolder":"Other","fileName":"n.txt"})");
    EXPECT_EQ(a.json, "\"" + (root() / "Other" / "n.txt").string() + "\"");
    // Copying a file to the place where it already is must answer with its own path and not make a
    // numbered second copy.
    a = dispatcher_.call("copy_file_locally", R"({"sourcePath":")" + source + R"(","deviceFolder":"Dev","fileName":"n.txt"})");
    EXPECT_EQ(a.json, "\"" + source + "\"");
}

namespace {

// A desktop whose every service fails by throwing, as a library might.
class ThrowingDesktop : public RecordingDesktop {
public:
    // A standard exception carries a text, which the dispatcher can add to its error.
    std::optional<std::string> open_url(const std::string&) override { throw std::runtime_error("no handler"); }
    // An int is no standard exception, so there is no reason to pass on; catching std::exception
    // alone would let it escape.
    std::optional<std::string> write_clipboard_text(const std::string&) override { throw 42; }
};

}  // namespace

// An exception must not leave call(), whatever its type. The answer names the command, followed by
// the exception's text if it has one.
TEST_F(DispatcherTest, WhateverACommandThrowsBecomesItsErrorText) {
    ThrowingDesktop desktop;
    Dispatcher dispatcher(&desktop);
    Answer a = dispatcher.call("open_url", R"({"url":"https://example.test"})");
    EXPECT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_EQ(a.error, "Command open_url failed: no handler");
    a = dispatcher.call("write_clipboard_text", R"({"text":"x"})");
    EXPECT_EQ(a.error, "Command write_clipboard_text failed");
    // The store answers a name the system cannot take with an error, not an exception.
    a = dispatcher.call("create_device_folder", R"({"deviceFolder":")" + std::string(256, 'x') + R"("})");
    // The name is 256 bytes long, one more than the 255 that Linux file systems usually take;
    // error 36 is Linux's ENAMETOOLONG.
    EXPECT_EQ(a.error, "File name too long (os error 36)");
}

TEST(CommandTable, ListsTheOsCommandsFirstInTableOrder) {
    const auto& names = Dispatcher::command_names();
    // Seven operating system commands, then the first of the file commands, which shows where the
    // next group begins. The table must hold at least 8 names for this range to be valid.
    const std::vector<std::string_view> first(names.begin(), names.begin() + 8);
    EXPECT_EQ(first, (std::vector<std::string_view>{"get_computer_name", "get_hardware_id", "read_clipboard_text",
                                                    "write_clipboard_text", "open_url", "install_and_exit",
                                                    "log_message", "save_file_chunk"}));
}

TEST_F(DispatcherTest, OsCommandsAnswerThroughTheDesktop) {
    // A set identity makes the expected id independent of the machine on which the test runs.
    setenv("TARVO_MACHINE_IDENTITY", "COMP-USER", 1);
    // The quotes in the name check that the answer is escaped.
    setenv("COMPUTERNAME", "Office \"PC\"", 1);
    EXPECT_EQ(dispatcher_.call("get_hardware_id", "").json, "\"6N70J0\"");
    EXPECT_EQ(dispatcher_.call("get_computer_name", "{}").json, R"("Office \"PC\"")");
    // The environment belongs to the whole process, so both variables are removed again before
    // later tests run.
    unsetenv("TARVO_MACHINE_IDENTITY");
    unsetenv("COMPUTERNAME");

    // Leading and trailing blanks, a tab and both kinds of line end must come through without
    // trimming or conversion.
    const std::string text = " a\r\nb\t \n";
    // The escapes are inside a raw string, so it is the dispatcher's JSON parser that turns them
    // into the real characters of the text above.
    EXPECT_EQ(dispatcher_.call("write_clipboard_text", R"({"text":" a\r\nb\t \n"})").json, "null");
    EXPECT_EQ(desktop_.clipboard, text);
    EXPECT_EQ(dispatcher_.call("read_clipboard_text", "").json, R"(" a\r\nb\t \n")");
    // The characters & | ^ < > are special to command shells; the link must arrive at the desktop
    // exactly as sent.
    const std::string url = "https://example.test/q?a=1&b=2|3^4<5>6";
    EXPECT_EQ(dispatcher_.call("open_url", R"({"url":")" + url + R"("})").json, "null");
    EXPECT_EQ(desktop_.urls, std::vector<std::string>{url});
    EXPECT_EQ(dispatcher_.call("log_message", R"({"level":"error","message":"secret"})").json, "null");

    // Without desktop services (the fuzz target) these fail and touch nothing.
    Dispatcher bare;
    // One argument object serves all three commands, since each ignores the arguments it does not
    // know.
    for (const char* name : {"read_clipboard_text", "write_clipboard_text", "open_url"}) {
        const Answer a = bare.call(name, R"({"text":"x","url":"https://example.test"})");
        EXPECT_EQ(a.kind, Answer::Kind::Error) << name;
        EXPECT_EQ(a.error, DesktopServices::kUnavailable) << name;
    }
}

TEST_F(DispatcherTest, OpensOnlyWebMailAndTelephoneLinks) {
    // The scheme is compared without regard to case, so "HTTPS:" and "Tel:" pass while "FILE:" is
    // still refused. A leading blank is not trimmed away, and "https" without a colon, a bare path
    // and an empty text have no scheme to accept.
    const struct {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://example.test/q?a=1&b=2", true},
        {"http://example.test", true},
        {"HTTPS://EXAMPLE.TEST", true},
        {"mailto:someone@example.test", true},
        {"Tel:+123456", true},
        {"file:///etc/passwd", false},
        {"FILE:///home", false},
        {"javascript:alert(1)", false},
        {"ssh://example.test", false},
        {"smb://server/share", false},
        {"vscode://file/x", false},
        {" https://example.test", false},
        {"https", false},
        {"/usr/bin/xterm", false},
        {"", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const Answer a = dispatcher_.call("open_url", R"({"url":")" + c.url + R"("})");
        if (c.opened) {
            EXPECT_EQ(a.kind, Answer::Kind::Json) << c.url << ": " << a.error;
            // The accepted link is expected as it was written, capitals included: case is ignored
            // for the check but not changed.
            expected.push_back(c.url);
        } else {
            ASSERT_EQ(a.kind, Answer::Kind::Error) << c.url;
            EXPECT_EQ(a.error.rfind("Only http, https, mailto and tel links are opened; ", 0), 0u) << a.error;
        }
    }
    EXPECT_EQ(desktop_.urls, expected) << "a refused link never reaches the system";
    // The refusal also tells which scheme was found.
    EXPECT_NE(dispatcher_.call("open_url", R"({"url":"file:///x"})").error.find(R"(scheme is "file")"), std::string::npos);
}

TEST_F(DispatcherTest, InstallerStartsOnlySignedAsNewerAndIsNotAnswered) {
    // Two key pairs: the dispatcher is given the public half of the first, and the second signs
    // the foreign installer.
    const auto key = tarvo::os::generate_key_pair();
    const auto other = tarvo::os::generate_key_pair();
    ASSERT_TRUE(key && other);
    const std::string payload = "#!/bin/sh\nexit 0\n";
    // Writes an installer whose signature trailer covers both the payload and the version, so the
    // version is part of what is signed. A null key leaves the trailer out and ignores the
    // version.
    const auto installer = [&](const std::string& name, const std::string& version, const tarvo::os::KeyPair* by) {
        const fs::path path = home_.path() / "Updates" / name;
        tarvo::test::ScratchHome::write(path, by ? payload + *tarvo::os::signature_trailer(payload, version, by->private_pem) : payload);
        return path;
    };
    const fs::path good = installer("good.run", "1.4.0", &*key);
    // This dispatcher accepts the first key and takes itself to be version 1.3.0, so 1.4.0 is
    // newer.
    Dispatcher trusting(&desktop_, {{key->public_base64}, "1.3.0"});
    const auto install = [](Dispatcher& d, const fs::path& p) {
        return d.call("install_and_exit", R"({"filePath":")" + p.string() + R"("})");
    };
    // Each case breaks one condition: the file is there, it is signed, the key matches, the
    // version is newer, and it is a regular file. The same version is not newer, and neither is
    // the shorter "1.3" beside 1.3.0. The last case is a folder, which exists but cannot be an
    // installer.
    const struct {
        fs::path path;
        std::string error;  // the start of the answer
    } refused[] = {
        {home_.path() / "missing.run", "الملف غير موجود"},
        {installer("unsigned.run", "", nullptr), "The installer's signature failed verification: the file carries no signature"},
        {installer("foreign.run", "1.4.0", &*other), "The installer's signature failed verification: the signature does not match"},
        {installer("older.run", "1.2.9", &*key), "The installer is not newer than this program: it is version 1.2.9, this program is version 1.3.0"},
        {installer("same.run", "1.3.0", &*key), "The installer is not newer than this program: it is version 1.3.0"},
        {installer("same-shorter.run", "1.3", &*key), "The installer is not newer than this program"},
        {home_.path() / "Updates", "The installer's signature failed verification: not a regular file"},
    };
    for (const auto& c : refused) {
        const Answer a = install(trusting, c.path);
        ASSERT_EQ(a.kind, Answer::Kind::Error) << c.path;
        EXPECT_EQ(a.error.rfind(c.error, 0), 0u) << a.error;
    }
    // The fixture's dispatcher was given no keys, so it refuses even a correctly signed installer.
    EXPECT_EQ(install(dispatcher_, good).kind, Answer::Kind::Error) << "no trusted key, no start";
    // The key and the version are right here, so the missing desktop is the one reason left to
    // refuse.
    Dispatcher bare(nullptr, {{key->public_base64}, "1.3.0"});
    EXPECT_EQ(install(bare, good).error, DesktopServices::kUnavailable);
    // Checked before the good installer is started, as one start would hide an earlier wrong one.
    EXPECT_TRUE(desktop_.installers.empty());

    const Answer started = install(trusting, good);
    EXPECT_EQ(started.kind, Answer::Kind::Exit);
    // The program is to end at this point, so the envelope is empty and the page gets no reply.
    EXPECT_EQ(started.envelope_json(), "") << "never answered";
    EXPECT_EQ(desktop_.installers, std::vector<fs::path>{good});
}

}  // namespace

TEST_F(DispatcherTest, GetFreeSpaceAnswersTheBytesLeftForTheFolderAsANumber) {
    std::error_code error;
    const std::uint64_t here = tarvo::store::available_bytes(home_.path(), error);
    ASSERT_FALSE(error);
    // Two plain device names and an absolute path. The test creates none of these folders, so the
    // answer must also work for a folder that is yet to be made; all lie on the file system of the
    // scratch HOME.
    for (const std::string& folder : {std::string("Laptop"), std::string("SharedGroup"), (home_.path() / "custom").string()}) {
        const Answer a = dispatcher_.call("get_free_space", R"({"deviceFolder":")" + folder + R"("})");
        ASSERT_EQ(a.kind, Answer::Kind::Json) << folder << ": " << a.error;
        const std::uint64_t free = std::stoull(a.json);
        // stoull stops at the first character that is not a digit, so "1e9" would read as 1.
        // Writing the number back and comparing shows that the answer holds its digits and nothing
        // else.
        EXPECT_EQ(a.json, std::to_string(free)) << "a plain JSON number";
        // Other programs write meanwhile: close to the bytes left, not equal to the byte.
        EXPECT_LT(free > here ? free - here : here - free, 256ull << 20) << folder;
    }
    // A name that leaves the sync folder gets the store's own error text, unchanged.
    EXPECT_EQ(dispatcher_.call("get_free_space", R"({"deviceFolder":".."})").error,
              tarvo::store::resolve_device_folder("..").error());
    EXPECT_EQ(dispatcher_.call("get_free_space", "{}").error, "Command get_free_space: argument deviceFolder: missing");
}

TEST_F(DispatcherTest, GetFolderRoomNamesEachFileSystemWithItsBytesLeft) {
    std::error_code error;
    const auto here = tarvo::store::disk_of(home_.path(), error);
    ASSERT_FALSE(error);
    const Answer a = dispatcher_.call("get_folder_room", R"({"deviceFolder":"Laptop"})");
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.error;
    const auto room = boost::json::parse(a.json).as_object();
    // Both the temp folder and the device folder lie under the scratch HOME, so the same device
    // number is expected for both.
    for (const char* side : {"temp", "folder"}) {
        SCOPED_TRACE(side);
        const auto& disk = room.at(side).as_object();
        EXPECT_EQ(disk.at("disk").as_string(), std::to_string(here.device)) << "the device number as text";
        // Only the type is checked, since the number of free bytes may change between two queries.
        EXPECT_TRUE(disk.at("free").is_number());
    }
    EXPECT_EQ(dispatcher_.call("get_folder_room", R"({"deviceFolder":".."})").error,
              tarvo::store::resolve_device_folder("..").error());
}

// A real link module whose events other than progress are kept as the page receives them.
class LinkEvents {
public:
    // Whoever is given this address must drop it before the LinkEvents object ends.
    tarvo::direct::Links& links() { return links_; }

    // The events so far, once there are `count` of them or 5 seconds have passed.
    std::vector<std::string> wait_for(std::size_t count) {
        // Looks up to 500 times with 10 ms between, which makes the 5 seconds. On a timeout the
        // result is shorter than `count`, so the caller's comparison fails instead of hanging.
        for (int i = 0; i < 500; ++i) {
            {
                // The lock ends with this block, before the sleep; held any longer, it would keep
                // the callback from adding the very events awaited.
                std::lock_guard lock(mutex_);
                if (events_.size() >= count) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    tarvo::direct::Links links_{[this](const tarvo::direct::Event& event) {  // last: stopped first
        // How many progress events arrive depends on timing, so counting them would make wait_for
        // unreliable.
        if (event.kind == tarvo::direct::Event::Kind::Progress) return;
        std::lock_guard lock(mutex_);
        events_.push_back(tarvo::bridge::direct_event_json(event));
    }};
};

// The direct_ commands drive a real link module; its events reach the page as JSON.
TEST_F(DispatcherTest, DirectCommandsOpenLinksAndReportTheirEndsAsJson) {
    // Cancelling is accepted even with no link module set, whereas listening has to fail.
    EXPECT_EQ(dispatcher_.call("direct_cancel", R"({"id":"T1"})").json, "null");
    EXPECT_EQ(dispatcher_.call("direct_listen", R"({"tempId":"T1","address":"127.0.0.1","size":3})").error,
              "The direct link is not available here");

    LinkEvents events;
    dispatcher_.set_direct_links(&events.links());

    const Answer invitation = dispatcher_.call("direct_listen", R"({"tempId":"T1","address":"127.0.0.1","size":3})");
    ASSERT_EQ(invitation.kind, Answer::Kind::Json) << invitation.error;
    // The offer holds what the sender needs to reach this listener: the port, the fingerprint and
    // the token.
    const auto offer = boost::json::parse(invitation.json).as_object();
    tarvo::test::ScratchHome::write(home_.path() / "abc.txt", "abc");
    // The three values are copied from the offer as they are. The size 3 matches both the file
    // "abc" and the size the listener was told.
    boost::json::object send{{"id", "S1"}, {"address", "127.0.0.1"}, {"port", offer.at("port")},
                             {"fingerprint", offer.at("fingerprint")}, {"token", offer.at("token")},
                             {"filePath", (home_.path() / "abc.txt").string()}, {"size", 3}};
    // The answer null says only that sending has begun; the outcome follows as an event.
    ASSERT_EQ(dispatcher_.call("direct_send", boost::json::serialize(send)).json, "null");
    // The SHA-256 of the three bytes "abc", a well-known test value.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::vector<std::string> ends = events.wait_for(2);
    // Either end may report first. Sorting puts "received" before "sent", as the texts first
    // differ in the type.
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{
                        R"({"type":"received","id":"T1","bytes":3,"sha256":")" + abc + "\"}",
                        R"({"type":"sent","id":"S1","bytes":3,"sha256":")" + abc + "\"}",
                    }));

    // Hashes what was received under the temp id T1. The id "h" is separate and serves to
    // recognise the event.
    EXPECT_EQ(dispatcher_.call("direct_hash", R"({"id":"h","tempId":"T1"})").json, "null");
    // wait_for returns all events since the start, so the hash is the third and last.
    EXPECT_EQ(events.wait_for(3).back(), R"({"type":"hashed","id":"h","bytes":3,"sha256":")" + abc + "\"}");
    // A temp id that would lead out of the temp folder is refused at once, without an event.
    EXPECT_EQ(dispatcher_.call("direct_hash", R"({"id":"h","tempId":"../x"})").kind, Answer::Kind::Error);
    EXPECT_EQ(dispatcher_.call("direct_rate", R"({"upload":2097152,"download":0})").json, "null");
    EXPECT_EQ(dispatcher_.call("direct_rate", R"({"upload":-1,"download":0})").kind, Answer::Kind::Error);
    // `events` ends with this test body while the fixture's dispatcher lives on, so the pointer is
    // taken back first.
    dispatcher_.set_direct_links(nullptr);
}

// A bundle link's ends carry one outcome per file: on the receiver the stored path or why not,
// on the sender the hash sent or why the file was skipped.
TEST_F(DispatcherTest, BundleLinksReportEachFile) {
    LinkEvents events;
    dispatcher_.set_direct_links(&events.links());

    // Announces two files of 3 and 2 bytes. A replace that is null counts as not given.
    const Answer invitation = dispatcher_.call("direct_listen_bundle", R"({"id":"B1","address":"127.0.0.1","files":[
        {"tempId":"t1","deviceFolder":"Laptop","fileName":"abc.txt","size":3},
        {"tempId":"t2","deviceFolder":"Laptop","fileName":"gone.txt","size":2,"replace":null}]})");
    ASSERT_EQ(invitation.kind, Answer::Kind::Json) << invitation.error;
    const auto offer = boost::json::parse(invitation.json).as_object();
    EXPECT_TRUE(offer.at("port").is_int64() && offer.at("fingerprint").is_string() && offer.at("token").is_string());
    // Only abc.txt is written; gone.txt is left out on purpose to make the sender skip it.
    tarvo::test::ScratchHome::write(home_.path() / "abc.txt", "abc");
    // The sender's list has no temp ids, so its files stand in the same order as the receiver's.
    boost::json::array files{boost::json::object{{"filePath", (home_.path() / "abc.txt").string()}, {"size", 3}},
                             boost::json::object{{"filePath", (home_.path() / "gone.txt").string()}, {"size", 2}}};
    boost::json::object send{{"id", "S1"}, {"address", "127.0.0.1"}, {"port", offer.at("port")},
                             {"fingerprint", offer.at("fingerprint")}, {"token", offer.at("token")}, {"files", files}};
    ASSERT_EQ(dispatcher_.call("direct_send_bundle", boost::json::serialize(send)).json, "null");
    std::vector<std::string> ends = events.wait_for(2);
    std::sort(ends.begin(), ends.end());
    const std::string stored = (home_.path() / "Downloads" / "TarvoSync" / "Laptop" / "abc.txt").string();
    // One missing file does not fail the link: both ends finish, and the skipped file has an error
    // in its place. The byte count is 3 and not the announced 5, as nothing was sent for the
    // second file.
    EXPECT_EQ(ends, (std::vector<std::string>{
                        R"({"type":"received","id":"B1","bytes":3,"files":[{"path":")" + stored +
                            R"("},{"error":"The sender skipped this file"}]})",
                        R"({"type":"sent","id":"S1","bytes":3,"files":[{"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},{"error":"No such file or directory"}]})",
                    }));
    // Taken back here for the same reason as in the test before: the links end before the
    // dispatcher does.
    dispatcher_.set_direct_links(nullptr);

    using tarvo::direct::FileOutcome;
    // Built by hand, so that the JSON of a link cut midway can be checked without having to break
    // a real one. The first file was already stored, the second has no outcome.
    const tarvo::direct::Event failed{tarvo::direct::Event::Kind::Failed, "B2", 0, {}, "cut", true,
                                      tarvo::direct::FileOutcomes{FileOutcome{FileOutcome::Kind::Stored, "/p"}, std::nullopt}};
    // A file without an outcome is written as null rather than left out, so the positions still
    // match the list of files.
    EXPECT_EQ(tarvo::bridge::direct_event_json(failed),
              R"({"type":"failed","id":"B2","bytes":0,"error":"cut","connected":true,"files":[{"path":"/p"},null]})");
}
