/*
 * Keeps one program running per installation and carries requests to it over a local socket.
 * claim() prepares the private folder, takes the lock and listens; accept() admits connections of
 * the same user, read() takes one line from each and emits it with an id, and answer() writes back
 * by that id. requests_ ties ids to sockets until the exit answer or a disconnect removes the
 * entry. connect_to_instance() is the caller's side.
 */
#include "instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "os/autostart.hpp"

namespace tarvo::host {

namespace fs = std::filesystem;

namespace {

// A request line longer than this is refused: thousands of paths fit in it.
constexpr qint64 kMaxRequestBytes = 8 * 1024 * 1024;

#ifndef _WIN32
// Room in a local socket's address, less its terminating zero.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
#endif

}  // namespace

fs::path instance_folder(const store::Environment& env) {
    return os::config_folder(env) / "tarvo-sync" / "instance";
}

fs::path instance_socket_path(const store::Environment& env) {
    const fs::path folder = instance_folder(env);
    // Sixteen hex digits, the first 64 bits of the SHA-256 of the folder's path: each start of one
    // installation arrives at the same name without storing it.
    const std::string hash =
        QCryptographicHash::hash(QByteArray::fromStdString(folder.string()), QCryptographicHash::Sha256).toHex().left(16).toStdString();
#ifdef _WIN32
    // A pipe's name, not a path: it may hold no backslash.
    return fs::path("tarvo-sync-" + hash);
#else
    const fs::path path = folder / "socket";
    // Counted in bytes: where sun_path has 108, as on Linux, a path of 107 is kept and one of 108
    // moves to the temporary folder.
    if (path.native().size() <= kMaxSocketPath) return path;
    return fs::path(QDir::tempPath().toStdString()) / ("tarvo-sync-" + std::to_string(getuid()) + "-" + hash) / "socket";
#endif
}

std::optional<std::string> make_private_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
#ifndef _WIN32
    // Made with mode 0700 from the start, so there is no moment when others can enter. A folder
    // that exists already goes on to the checks below; parents that could not be made show here as
    // an error too.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return "Cannot make the folder " + folder.string() + ": " + std::strerror(errno);
    }
    struct stat info {};
    // lstat does not follow links, so a link under this name is refused even when it leads to a
    // folder.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
    if (info.st_uid != geteuid()) return folder.string() + " belongs to another user";
    // Any right of group or others counts: 0755 & 0077 gives 0055 and leads to chmod, while 0700
    // gives 0 and is left alone.
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return "Cannot make the folder " + folder.string() + " private: " + std::strerror(errno);
    }
#else
    fs::create_directories(folder, error);
    if (error) return "Cannot make the folder " + folder.string() + ": " + error.message();
#endif
    return std::nullopt;
}

bool peer_is_same_user(qintptr descriptor) {
#ifdef SO_PEERCRED
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return length == sizeof(credentials) && credentials.uid == geteuid();
#else
    (void)descriptor;
    return true;  // Windows: the pipe's access list admits only this user
#endif
}

InstanceServer::InstanceServer(fs::path socket_path, QObject* parent)
    : QObject(parent), socket_path_(std::move(socket_path)) {
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() {
    // The server closes before the lock is let go: closing removes the socket file, and with the
    // lock already free that could be the file of a program just started.
    server_.close();
#ifndef _WIN32
    if (lock_ >= 0) ::close(lock_);
#endif
}

bool InstanceServer::claim() {
    const QString path = QString::fromStdString(socket_path_.string());
#ifndef _WIN32
    if (auto refused = make_private_folder(socket_path_.parent_path())) {
        error_ = QString::fromStdString(*refused);
        return false;
    }
    // The lock outlives a crash no longer than the process: the system drops it with the
    // descriptor, and the socket left behind is replaced below.
    const fs::path lock_path = socket_path_.parent_path() / "lock";
    lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        error_ = QStringLiteral("Cannot open %1: %2").arg(QString::fromStdString(lock_path.string()), QString::fromUtf8(std::strerror(errno)));
        return false;
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_);
        lock_ = -1;
        another_runs_ = true;
        error_ = QStringLiteral("Another Tarvo Sync of this installation runs");
        return false;
    }
#else
    // No lock here yet: a program that answers under the pipe's name runs already (two starts
    // at the same moment may both run).
    if (connect_to_instance(socket_path_, 500)) {
        another_runs_ = true;
        error_ = QStringLiteral("Another Tarvo Sync of this installation runs");
        return false;
    }
#endif
    // A socket file left by a crash would make listen() fail. On Unix this must follow the lock,
    // or it would remove the socket of a running program.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        error_ = QStringLiteral("Cannot listen on %1: %2").arg(path, server_.errorString());
        return false;
    }
    return true;
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!peer_is_same_user(socket->socketDescriptor())) {
            std::fprintf(stderr, "tarvo-sync: refused a connection to the instance socket from another user\n");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void InstanceServer::read(QLocalSocket* socket) {
    if (socket->property("tarvoRequest").isValid()) return;  // one request a connection
    // readyRead may come with part of a line: the bytes stay buffered until the newline arrives,
    // and more than 8 MiB without one ends the connection.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequestBytes).trimmed();
    const int id = next_id_++;
    socket->setProperty("tarvoRequest", id);
    // Entered before the signal, since a directly connected receiver may call answer() before emit
    // returns.
    requests_[id] = socket;
    // A command keeps going when its caller leaves; its answers are dropped.
    connect(socket, &QLocalSocket::disconnected, this, [this, id] { requests_.erase(id); });
    emit request(id, QString::fromUtf8(line));
}

void InstanceServer::answer(int id, const QString& line_json) {
    const auto found = requests_.find(id);
    if (found == requests_.end()) return;
    QLocalSocket* socket = found->second;
    if (socket == nullptr) {
        requests_.erase(found);
        return;
    }
    socket->write(line_json.toUtf8() + '\n');
    // The key alone decides, whatever its value: {"exit":0} ends the request, while a line that is
    // no JSON object is sent and leaves it open.
    if (QJsonDocument::fromJson(line_json.toUtf8()).object().contains(QStringLiteral("exit"))) {
        // Erased first: disconnecting may run the disconnected handler at once, which erases the
        // same id and would leave this iterator dangling.
        requests_.erase(found);
        socket->disconnectFromServer();  // after what was written has gone out
    }
}

std::unique_ptr<QLocalSocket> connect_to_instance(const fs::path& socket_path, int timeout_ms) {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(QString::fromStdString(socket_path.string()));
    if (!socket->waitForConnected(timeout_ms)) return nullptr;
    return socket;
}

}  // namespace tarvo::host
