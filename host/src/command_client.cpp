/*
 * Carries one command to the running program over a local socket and turns the JSON lines that
 * come back into terminal output and an exit status. For a send, run_command first expands the
 * paths into file entries, so a bad path ends the command before a program is reached or started.
 * It then gets a connected socket from reach_program, hands over one JSON line and follows the
 * answers until one carries "exit". hand_start_over takes the same route for a plain start, but
 * only waits for a program and does not start one. The socket is driven through blocking waits, so
 * no event loop has to run.
 */
#include "command_client.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <memory>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "instance.hpp"

namespace tarvo::host {
namespace {

// How long a program started for a command may take to listen.
constexpr int kStartWaitMs = 30000;
// Bounds one connection attempt and, separately, the writing of a request. It does not limit the
// wait for answers.
constexpr int kConnectWaitMs = 2000;

// The path is made absolute because the program that reads the entry may have another working
// directory.
QJsonObject file_entry(const QFileInfo& file, const QString& relative) {
    return {{"path", file.absoluteFilePath()}, {"name", file.fileName()}, {"relative", relative}, {"size", file.size()}};
}

// Counts in steps of 1000, not 1024: 999 gives "999 B" and 1500 gives "1.5 kB". The bound on unit
// keeps the index inside the array, so larger values stay in TB.
std::string human_bytes(double bytes) {
    const char* units[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1000 && unit < 4) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// Adding 0.5 before the cast rounds to the nearest second: 75.4 becomes "1:15". Hours appear from
// 3600 on, so 3725 becomes "1:02:05".
std::string clock_text(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

bool stdout_is_terminal() {
#ifndef _WIN32
    return isatty(STDOUT_FILENO) == 1;
#else
    // Without a terminal the caller prints plain lines, so no bar and no escape sequences appear
    // here.
    return false;
#endif
}

// Starts this installation's program hidden, its output to a log in the instance's folder
// (not the caller's terminal, which it would otherwise hold open).
void start_hidden_program() {
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments({QStringLiteral("--minimized")});
    process.setStandardInputFile(QProcess::nullDevice());
    const QString log = QString::fromStdString((instance_folder() / "program.log").string());
    (void)make_private_folder(instance_folder());
    // Both channels append to the same file, so neither overwrites what the other or an earlier
    // run wrote.
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    // The result is not looked at: a failed start shows in reach_program, where no program answers
    // before the deadline.
    process.startDetached();
}

// The running program, started when none answers.
std::unique_ptr<QLocalSocket> reach_program() {
    if (auto socket = connect_to_instance(instance_socket_path(), kConnectWaitMs)) return socket;
    start_hidden_program();
    // Checked between attempts only, so the last attempt may end a little after it.
    const QDeadlineTimer deadline(kStartWaitMs);
    while (!deadline.hasExpired()) {
        QThread::msleep(200);
        // Looked up each time: a program that listens in the temporary folder records where once it runs.
        if (auto socket = connect_to_instance(instance_socket_path(), kConnectWaitMs)) return socket;
    }
    return nullptr;
}

// Prints the answers of the running program until the last one; the exit status it gives.
int follow_answers(QLocalSocket& socket) {
    const bool terminal = stdout_is_terminal();
    QString current;
    QElapsedTimer clock;
    bool bar_open = false;  // a bar is drawn on the terminal's last line
    // Moves off an unfinished bar, so that the next text starts on a line of its own. Does nothing
    // when no bar is open.
    const auto end_bar = [&bar_open] {
        if (bar_open) std::fputs("\n", stdout);
        bar_open = false;
    };
    for (;;) {
        // Buffered lines are used up before the connection state is looked at, so a final answer
        // still counts when the program closes right after sending it.
        while (!socket.canReadLine()) {
            if (socket.state() != QLocalSocket::ConnectedState) {
                end_bar();
                std::fputs("tarvo-sync: the running program closed the connection before the command was done\n", stderr);
                return kExitFailed;
            }
            // The timeout only makes the loop look at the state again. There is no overall limit,
            // since a send may take long.
            socket.waitForReadyRead(1000);
        }
        // A line that is not a JSON object gives an empty object here and is skipped by the "exit"
        // test below.
        const QJsonObject answer = QJsonDocument::fromJson(socket.readLine()).object();
        if (answer.contains(QStringLiteral("progress"))) {
            const QJsonObject progress = answer.value(QStringLiteral("progress")).toObject();
            const QString name = progress.value(QStringLiteral("name")).toString();
            // A new name means the next file: the clock restarts, so rate and time left count for
            // that file alone.
            if (name != current) {
                end_bar();
                current = name;
                clock.start();
            }
            const qint64 bytes = progress.value(QStringLiteral("bytes")).toInteger();
            const qint64 size = progress.value(QStringLiteral("size")).toInteger();
            const std::string text = progress_text(name, bytes, size, clock.elapsed() / 1000.0, terminal);
            if (!text.empty()) std::fputs(text.c_str(), stdout);
            // The text of a finished file already ends in a line feed, so only an unfinished one
            // leaves a bar open.
            bar_open = terminal && bytes < size;
            // A bar has no line feed at its end and could otherwise stay in stdout's buffer.
            std::fflush(stdout);
            continue;
        }
        if (!answer.contains(QStringLiteral("exit"))) continue;
        end_bar();
        // An "exit" that is not a number counts as a failure.
        const int code = answer.value(QStringLiteral("exit")).toInt(kExitFailed);
        const QString output = answer.value(QStringLiteral("output")).toString();
        const QString message = answer.value(QStringLiteral("message")).toString();
        if (!output.isEmpty()) std::fputs(output.toUtf8().constData(), stdout);
        if (!message.isEmpty()) std::fprintf(code == kExitDone ? stdout : stderr, "%s\n", message.toUtf8().constData());
        return code;
    }
}

// Compact JSON holds no raw line feed, so the one added here marks the end of the request. The
// wait can also return false because nothing was left to write, which bytesToWrite tells apart
// from a failure.
bool hand_over(QLocalSocket& socket, const QByteArray& request) {
    socket.write(request + '\n');
    return socket.waitForBytesWritten(kConnectWaitMs) || socket.bytesToWrite() == 0;
}

}  // namespace

// Stops at the first bad path and keeps the entries gathered until then, so a caller must look at
// error before it uses files.
FilesToSend files_to_send(const QStringList& paths) {
    FilesToSend result;
    for (const QString& path : paths) {
        // "photos/" names the folder photos, as "photos" does.
        const QFileInfo info(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
        if (info.isFile()) {
            result.files.append(file_entry(info, info.fileName()));
        } else if (info.isDir()) {
            // The folder's own name leads each relative path, as a receiver would rebuild it.
            const QDir parent = info.absoluteDir();
            // The iterator promises no order; sorting makes the sequence of files repeatable. For
            // the folder "photos" a file comes out as "photos/2024/a.jpg". An empty folder adds
            // nothing and is no error here.
            QStringList found;
            QDirIterator walk(info.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (walk.hasNext()) found.append(walk.next());
            found.sort();
            for (const QString& file : found) result.files.append(file_entry(QFileInfo(file), parent.relativeFilePath(file)));
        } else {
            result.error = QStringLiteral("%1: no such file or folder").arg(path);
            return result;
        }
    }
    return result;
}

// "to" and "json" are left out when not given, while a send always states "wait" and "queue". The
// command devices with json set becomes {"command":"devices","json":true}.
QByteArray request_json(const CommandLine& line, const QJsonArray& files) {
    QJsonObject request{{"command", QString::fromStdString(line.command)}};
    if (!line.to.empty()) request["to"] = QString::fromStdString(line.to);
    if (line.command == "send") {
        request["wait"] = line.wait;
        request["queue"] = line.queue;
        request["files"] = files;
    }
    if (line.json) request["json"] = true;
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

std::string progress_text(const QString& name, qint64 bytes, qint64 size, double seconds, bool terminal) {
    const bool done = bytes >= size;
    if (!terminal) return done ? name.toStdString() + "  " + human_bytes(static_cast<double>(size)) + "  sent\n" : std::string();
    // A long name is cut so that the bar stays on one line of the terminal.
    constexpr int kNameWidth = 32;
    // 31 characters and the ellipsis make up the 32.
    const std::string file = (name.size() > kNameWidth ? name.left(kNameWidth - 1) + QChar(0x2026) : name).toStdString();
    constexpr int kBarWidth = 24;
    // An empty file counts as complete, which also avoids dividing by zero.
    const double fraction = size > 0 ? static_cast<double>(bytes) / static_cast<double>(size) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    // The carriage return draws over the previous bar; the erase code at the end clears what a
    // longer one left behind.
    std::string line = "\r" + file + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    line += percent;
    line += "  " + human_bytes(rate) + "/s";
    if (done) return line + "  done\033[K\n";
    // Without a rate there is nothing to divide by, so no estimate is shown.
    if (rate > 0) line += "  " + clock_text(static_cast<double>(size - bytes) / rate) + " left";
    return line + "\033[K";
}

int run_command(const CommandLine& line) {
    QJsonArray files;
    if (line.command == "send") {
        const FilesToSend found = files_to_send([&line] {
            QStringList paths;
            for (const std::string& path : line.paths) paths.append(QString::fromStdString(path));
            return paths;
        }());
        if (!found.error.isEmpty()) {
            std::fprintf(stderr, "tarvo-sync: %s\n", found.error.toUtf8().constData());
            return kExitFailed;
        }
        if (found.files.isEmpty()) {
            std::fputs("tarvo-sync: the folders hold no files to send\n", stderr);
            return kExitFailed;
        }
        files = found.files;
    }
    auto socket = reach_program();
    if (!socket) {
        std::fputs("tarvo-sync: Tarvo Sync does not answer (it could not be started, or another start of it hangs)\n", stderr);
        return kExitFailed;
    }
    if (!hand_over(*socket, request_json(line, files))) {
        std::fputs("tarvo-sync: the request could not be handed to the running program\n", stderr);
        return kExitFailed;
    }
    return follow_answers(*socket);
}

bool hand_start_over(bool minimized) {
    // The program that holds the installation may be starting and not listen yet.
    std::unique_ptr<QLocalSocket> socket;
    // The loop tries to connect before it looks at the deadline, so at least one attempt is made.
    const QDeadlineTimer deadline(kStartWaitMs);
    while (!(socket = connect_to_instance(instance_socket_path(), kConnectWaitMs)) && !deadline.hasExpired()) QThread::msleep(200);
    if (!socket) return false;
    const QByteArray request = minimized ? QByteArrayLiteral("{\"command\":\"start-hidden\"}") : QByteArrayLiteral("{\"command\":\"show\"}");
    if (!hand_over(*socket, request)) return false;
    // The exit status is dropped: once the request is handed over, another program runs the
    // installation, whatever it answers.
    follow_answers(*socket);
    return true;
}

}  // namespace tarvo::host
