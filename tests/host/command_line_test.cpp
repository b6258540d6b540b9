// The command line: what each argument list means, how progress is printed, which files a
// send carries, and the instance socket: one per installation, private, same user only.
#include <QJsonObject>
#include <QLocalSocket>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_client.hpp"
#include "command_line.hpp"
#include "instance.hpp"
#include "scratch.hpp"
#include "spin.hpp"

namespace tarvo::host {
namespace {

using Kind = CommandLine::Kind;

// Rows are filled by position, so a new field belongs at the end or every longer row shifts. The
// defaults are what a command without options gives: it waits, does not queue and does not print
// JSON. A row therefore stops at its last field that differs, as `{{"devices"}, Kind::Command,
// "devices"}` does.
struct Case {
    std::vector<std::string> arguments;
    Kind kind;
    std::string command = {};
    std::string to = {};
    bool wait = true;
    bool queue = false;
    bool json = false;
    std::vector<std::string> paths = {};
    std::string text = {};  // a part of the text printed
};

// In the Print and Error rows the empty strings and flags between kind and text only fill
// positions; the loop never compares them.
TEST(CommandLine, ParsesEachForm) {
    const std::vector<Case> cases = {
        {{}, Kind::Start},
        {{"--minimized"}, Kind::Start},
        {{"-platform", "offscreen"}, Kind::Start},
        {{"--version"}, Kind::Print, "", "", true, false, false, {}, "tarvo-sync 9.9"},
        {{"-m", "--help"}, Kind::Print, "", "", true, false, false, {}, "tarvo-sync send"},
        {{"send", "a.txt", "photos/"}, Kind::Command, "send", "", true, false, false, {"a.txt", "photos/"}},
        {{"send", "--to", "laptop", "--no-wait", "a.txt"}, Kind::Command, "send", "laptop", false, false, false, {"a.txt"}},
        {{"send", "--to=AB12CD", "--queue", "a.txt"}, Kind::Command, "send", "AB12CD", true, true, false, {"a.txt"}},
        {{"send", "--", "--to", "-x"}, Kind::Command, "send", "", true, false, false, {"--to", "-x"}},
        {{"send", "--help"}, Kind::Print, "", "", true, false, false, {}, "--queue"},
        {{"send"}, Kind::Error, "", "", true, false, false, {}, "name at least one file"},
        {{"send", "--to"}, Kind::Error, "", "", true, false, false, {}, "--to needs a device"},
        {{"send", "--to=", "a"}, Kind::Error, "", "", true, false, false, {}, "--to needs a device"},
        {{"send", "--fast", "a"}, Kind::Error, "", "", true, false, false, {}, "unknown option --fast"},
        {{"devices"}, Kind::Command, "devices"},
        {{"devices", "--json"}, Kind::Command, "devices", "", true, false, true},
        {{"devices", "extra"}, Kind::Error, "", "", true, false, false, {}, "unexpected argument extra"},
        {{"devices", "-h"}, Kind::Print, "", "", true, false, false, {}, "road"},
        {{"status", "--json"}, Kind::Command, "status", "", true, false, true},
        {{"status", "--help"}, Kind::Print, "", "", true, false, false, {}, "transfers in flight"},
        {{"clipboard", "send"}, Kind::Command, "clipboard-send"},
        {{"clipboard", "send", "--to", "desk"}, Kind::Command, "clipboard-send", "desk"},
        {{"clipboard", "--help"}, Kind::Print, "", "", true, false, false, {}, "clipboard send"},
        {{"clipboard"}, Kind::Error, "", "", true, false, false, {}, "clipboard send"},
        {{"clipboard", "paste"}, Kind::Error, "", "", true, false, false, {}, "clipboard send"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += argument + " ";
        SCOPED_TRACE(shown);
        // The version passed in is what the `--version` row looks for in "tarvo-sync 9.9".
        const CommandLine line = parse_command_line(c.arguments, "9.9");
        EXPECT_EQ(line.kind, c.kind);
        // An empty `c.text` is found at position 0, so a row that names no text passes whatever is
        // printed.
        EXPECT_NE(line.text.find(c.text), std::string::npos) << line.text;
        if (c.kind != Kind::Command) continue;
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.to, c.to);
        EXPECT_EQ(line.wait, c.wait);
        EXPECT_EQ(line.queue, c.queue);
        EXPECT_EQ(line.json, c.json);
        EXPECT_EQ(line.paths, c.paths);
    }
    // `minimized` has no field in Case, so it is checked apart from the table.
    EXPECT_TRUE(parse_command_line({"-m"}, "1").minimized);
    EXPECT_FALSE(parse_command_line({}, "1").minimized);
}

// The constants are compared with plain numbers, so renumbering one fails here even if all code
// using the names still agrees.
TEST(CommandLine, ExitCodesAreTheDocumentedOnes) {
    EXPECT_EQ(kExitDone, 0);
    EXPECT_EQ(kExitFailed, 1);
    EXPECT_EQ(kExitUnknownDevice, 3);
    EXPECT_EQ(kExitOffline, 4);
}

// The arguments are name, bytes done, bytes in total, seconds elapsed and whether the output is a
// terminal. Off a terminal an unfinished transfer prints nothing, so a log gets a single line per
// file.
TEST(CommandLine, PrintsProgressAsABarOnATerminalAndOneLineOtherwise) {
    EXPECT_EQ(progress_text("a.txt", 500, 1000, 1.0, false), "");
    EXPECT_EQ(progress_text("a.txt", 1000, 1000, 1.0, false), "a.txt  1.0 kB  sent\n");
    // Worked through: 250 MB of 1000 MB is 25%, so 6 of the bar's 24 cells are filled; 250 MB in
    // 10 s is 25.0 MB/s, and the 750 MB left take 30 s at that speed. Units are decimal.
    const std::string running = progress_text("big.iso", 250'000'000, 1'000'000'000, 10.0, true);
    // `rfind(prefix, 0) == 0` means "starts with", which leaves whatever follows the prefix on the
    // line unchecked. The leading carriage return makes each update overwrite the one before.
    EXPECT_EQ(running.rfind("\rbig.iso [######------------------]  25%  25.0 MB/s  0:30 left", 0), 0u) << running;
    // Only the finished bar ends in a newline, so later output does not land on top of it.
    const std::string done = progress_text("big.iso", 1'000'000'000, 1'000'000'000, 40.0, true);
    EXPECT_NE(done.find("100%"), std::string::npos);
    EXPECT_EQ(done.back(), '\n');
    // Zero of zero bytes counts as finished, and neither the size nor the elapsed time of 0 may
    // upset the arithmetic.
    EXPECT_EQ(progress_text("empty", 0, 0, 0.0, false), "empty  0 B  sent\n");
    const QString longName = QString(40, QChar('n'));
    // On a terminal a 40-letter name is cut to 31 letters and an ellipsis, 32 characters in all;
    // the next check shows the name whole off a terminal.
    EXPECT_EQ(progress_text(longName, 0, 10, 0.0, true).rfind("\r" + std::string(31, 'n') + "\u2026 [", 0), 0u);
    EXPECT_EQ(progress_text(longName, 10, 10, 1.0, false), std::string(40, 'n') + "  10 B  sent\n");
}

TEST(CommandLine, SendsTheFilesOfFoldersWithTheirPlaceUnderTheFolder) {
    test::ScratchHome home;
    test::ScratchHome::write(home.path() / "a.txt", "a");
    test::ScratchHome::write(home.path() / "photos" / "x.jpg", "xx");
    test::ScratchHome::write(home.path() / "photos" / "trip" / ".y.jpg", "yyy");
    std::filesystem::create_directories(home.path() / "photos" / "empty");
    const QString root = QString::fromStdString(home.path().string());

    // `photos/` is given with a trailing slash and must still put "photos/" in front of its files.
    // Hidden files are included and the empty folder adds no entry, hence three. The checks by
    // index also rely on the order: the arguments as given, then `trip/.y.jpg` before `x.jpg`.
    const FilesToSend found = files_to_send({root + "/a.txt", root + "/photos/"});
    ASSERT_TRUE(found.error.isEmpty());
    ASSERT_EQ(found.files.size(), 3);
    const auto entry = [&](int index) { return found.files.at(index).toObject(); };
    EXPECT_EQ(entry(0).value("relative").toString(), "a.txt");
    EXPECT_EQ(entry(1).value("relative").toString(), "photos/trip/.y.jpg");
    EXPECT_EQ(entry(1).value("name").toString(), ".y.jpg");
    EXPECT_EQ(entry(1).value("size").toInteger(), 3);
    EXPECT_EQ(entry(2).value("relative").toString(), "photos/x.jpg");
    EXPECT_EQ(entry(2).value("path").toString(), root + "/photos/x.jpg");

    EXPECT_TRUE(files_to_send({root + "/missing"}).error.contains("missing: no such file or folder"));
}

// The socket's place depends only on the configuration folder, so two environments with different
// ones can each run a program of their own.
TEST(Instance, EachInstallationHasItsOwnSocket) {
    test::ScratchHome one;
    test::ScratchHome two;
    two.vars()["XDG_CONFIG_HOME"] = (two.path() / "elsewhere").string();
    EXPECT_EQ(instance_socket_path(one.env()), one.path() / ".config" / "tarvo-sync" / "instance" / "socket");
    EXPECT_EQ(instance_socket_path(two.env()), two.path() / "elsewhere" / "tarvo-sync" / "instance" / "socket");

}

// Too long a path for a socket's address: the running program listens in a folder of the
// temporary folder that nobody could foresee or make first, and records where; a client talks
// only through a folder of its own user that nobody else can enter.
TEST(Instance, TheTemporaryFolderOfTheSocketIsUnforeseeableAndChecked) {
    // A 120-character folder name alone exceeds the 108 bytes Linux gives `sun_path`, which forces
    // the fallback.
    test::ScratchHome deep;
    deep.vars()["XDG_CONFIG_HOME"] = (deep.path() / std::string(120, 'x')).string();
    EXPECT_EQ(instance_socket_path(deep.env()), std::filesystem::path()) << "nothing runs yet";
    // The server asks for the path to listen at, while clients use `instance_socket_path`, which
    // has an answer only once a claim has recorded one.
    InstanceServer server(instance_listen_path(deep.env()), instance_folder(deep.env()));
    ASSERT_TRUE(server.claim()) << server.error().toStdString();
    const std::filesystem::path path = instance_socket_path(deep.env());
    ASSERT_FALSE(path.empty());
    // Strictly less, to leave room for the terminating null.
    EXPECT_LT(path.native().size(), sizeof(sockaddr_un::sun_path));
    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(path.parent_path().filename().string().rfind("tarvo-sync-", 0), 0u);
    EXPECT_TRUE(connect_to_instance(path, 2000));
    InstanceServer second(instance_listen_path(deep.env()), instance_folder(deep.env()));
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.another_runs());

    test::ScratchHome other;
    other.vars()["XDG_CONFIG_HOME"] = (other.path() / std::string(120, 'y')).string();
    InstanceServer elsewhere(instance_listen_path(other.env()), instance_folder(other.env()));
    ASSERT_TRUE(elsewhere.claim());
    EXPECT_NE(instance_socket_path(other.env()).parent_path(), path.parent_path());

    // A folder others may enter is not talked through, nor looked up.
    ::chmod(path.parent_path().c_str(), 0755);
    EXPECT_FALSE(connect_to_instance(path, 500));
    EXPECT_EQ(instance_socket_path(deep.env()), std::filesystem::path());
    ::chmod(path.parent_path().c_str(), 0700);
    // These folders lie outside the configuration folders, so they are removed by hand. The second
    // path has to be looked up while `elsewhere` still holds its claim.
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::remove_all(instance_socket_path(other.env()).parent_path());
}

TEST(Instance, MakesTheSocketFolderPrivate) {
    test::ScratchHome home;
    const auto folder = home.path() / "config" / "instance";
    // The parent `config` does not exist yet either, so the call has to make the whole chain.
    ASSERT_EQ(make_private_folder(folder), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::chmod(folder.c_str(), 0755);
    // A folder that already exists is tightened back to 0700, not merely accepted.
    ASSERT_EQ(make_private_folder(folder), std::nullopt);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Another user's folder in its place is not used: no socket there, and no claim to run alone.
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // `value_or("")` turns a missing error into an empty string, so a wrong success fails the
    // check instead of throwing.
    EXPECT_NE(make_private_folder(folder).value_or("").find("belongs to another user"), std::string::npos);
    InstanceServer server(folder / "socket");
    EXPECT_FALSE(server.claim());
    // Both are false: the claim failed, but not because another program holds the installation,
    // and callers must be able to tell these apart.
    EXPECT_FALSE(server.another_runs());
}

TEST(Instance, OneProgramHoldsTheInstallationAndHearsRequests) {
    test::ScratchHome home;
    const auto path = instance_socket_path(home.env());
    InstanceServer first(path);
    ASSERT_TRUE(first.claim()) << first.error().toStdString();
    InstanceServer second(path);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.another_runs());

    std::vector<std::pair<int, QString>> requests;
    // The id names the connection a request came on; `answer` needs it to reply to the right
    // client.
    QObject::connect(&first, &InstanceServer::request, [&](int id, const QString& json) { requests.emplace_back(id, json); });
    auto socket = connect_to_instance(path, 2000);
    ASSERT_TRUE(socket);
    socket->write("{\"command\":\"show\"}\n");
    // Server and client share this thread, so the event loop has to turn for the request to
    // arrive. The newline only ends the request and is not part of what is delivered.
    ASSERT_TRUE(test::spin_until([&] { return requests.size() == 1; }, 5000));
    EXPECT_EQ(requests[0].second, "{\"command\":\"show\"}");
    const int id = requests[0].first;
    // A progress answer leaves the connection open; the one carrying "exit" is the last. Each gets
    // its own newline.
    first.answer(id, "{\"progress\":{}}");
    first.answer(id, "{\"exit\":0}");
    // The last answer closes the connection, after what was written.
    ASSERT_TRUE(test::spin_until([&] { return socket->state() == QLocalSocket::UnconnectedState; }, 5000));
    EXPECT_EQ(socket->readAll(), "{\"progress\":{}}\n{\"exit\":0}\n");
}

// A connection from another user is told apart from one of this user. Needs root, to be another user.
TEST(Instance, TellsAnotherUsersConnectionApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    test::ScratchHome home;
    ::chmod(home.path().c_str(), 0755);
    // The home folder and the socket are opened to everyone, so file permissions do not stop the
    // other user and only the check of the peer can tell the two apart.
    const auto path = home.path() / "open-socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final null of the zeroed address.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(::listen(listener, 4), 0);

    // Forks a child that becomes `uid` and connects, while the parent accepts and checks the peer.
    // The child sleeps a second to keep its end open during the check, and leaves by `_exit` so
    // that it does not run the parent's cleanup, such as that of the scratch home.
    const auto connect_as = [&](uid_t uid) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, changing the group would be
            // refused.
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            ::sleep(1);
            ::_exit(connected ? 0 : 1);
        }
        const int accepted = ::accept(listener, nullptr, nullptr);
        const bool same = peer_is_same_user(accepted);
        ::close(accepted);
        int status = 0;
        ::waitpid(child, &status, 0);
        // 0 means the child connected, 1 that it could not connect and 2 that it could not change
        // user.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return same;
    };
    // The test itself runs as root here, so user 0 is the same user.
    EXPECT_TRUE(connect_as(0));
    EXPECT_FALSE(connect_as(65534));
    ::close(listener);
}

}  // namespace
}  // namespace tarvo::host
