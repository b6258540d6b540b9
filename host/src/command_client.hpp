#pragma once
// The command line's side of a command: hands the request to the running program of this
// installation (starting it hidden when none runs) and prints what it answers.
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "command_line.hpp"

namespace tarvo::host {

// The files a send carries for its paths: a file as it is, a folder as the files under it
// (each with its path relative to the folder's parent, for a receiver that keeps trees).
// Every entry: {"path", "name", "relative", "size"}. The error text names a path that is
// neither a file nor a folder.
struct FilesToSend {
    QJsonArray files;
    QString error;
};
FilesToSend files_to_send(const QStringList& paths);

// The request line a command hands over (send: with its files).
QByteArray request_json(const CommandLine& line, const QJsonArray& files);

// One file's progress as printed: on a terminal a bar with the rate and the time left (the
// caller rewrites the line), otherwise nothing until the file is through, then one plain line.
// Empty when there is nothing to print.
std::string progress_text(const QString& name, qint64 bytes, qint64 size, double seconds, bool terminal);

// Carries the command out through the running program; the exit status.
int run_command(const CommandLine& line);

// A plain start while the installation already runs: asks the running program to show its
// window (nothing, for a start with --minimized). False when no program of the installation
// answers, so that this start is the one.
bool hand_start_over(bool minimized);

}  // namespace tarvo::host
