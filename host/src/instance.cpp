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

#ifndef _WIN32
namespace {

// Where the running program wrote the folder of its socket when the usual path is too long.
fs::path fallback_record(const fs::path& instance) { return instance / "socket-folder"; }

// Whether `folder` is this user's and open to nobody else: a folder another user made first,
// or could enter, is not one to talk through.
bool is_own_private_folder(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

std::optional<fs::path> recorded_fallback(const fs::path& instance) {
    std::FILE* file = std::fopen(fallback_record(instance).c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char text[4096] = {};
    const std::size_t read = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const fs::path folder(std::string(text, read));
    if (!folder.is_absolute() || !is_own_private_folder(folder)) return std::nullopt;
    return folder / "socket";
}

// A folder of its own in the system's temporary folder, with a name nobody can foresee, made
// by this user alone (mkdtemp: 0700), and recorded in the installation's private folder.
std::optional<fs::path> make_fallback(const fs::path& instance, std::string& error) {
    if (auto kept = recorded_fallback(instance)) return kept;
    std::string pattern = (fs::path(QDir::tempPath().toStdString()) / "tarvo-sync-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "Cannot make a folder for the socket: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    const fs::path record = fallback_record(instance);
    const fs::path partial = record.string() + ".new";
    std::FILE* file = std::fopen(partial.c_str(), "we");
    if (file == nullptr || std::fputs(pattern.c_str(), file) < 0 || std::fclose(file) != 0 || std::rename(partial.c_str(), record.c_str()) != 0) {
        error = "Cannot record the folder of the socket in " + record.string();
        return std::nullopt;
    }
    return fs::path(pattern) / "socket";
}

}  // namespace
#endif

fs::path instance_listen_path(const store::Environment& env) {
#ifdef _WIN32
    return instance_socket_path(env);
#else
    return instance_folder(env) / "socket";
#endif
}

fs::path instance_socket_path(const store::Environment& env) {
    const fs::path folder = instance_folder(env);
#ifdef _WIN32
    // A pipe's name, not a path: it may hold no backslash.
    const std::string hash =
        QCryptographicHash::hash(QByteArray::fromStdString(folder.string()), QCryptographicHash::Sha256).toHex().left(16).toStdString();
    return fs::path("tarvo-sync-" + hash);
#else
    const fs::path path = folder / "socket";
    if (path.native().size() <= kMaxSocketPath) return path;
    return recorded_fallback(folder).value_or(fs::path());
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

InstanceServer::InstanceServer(fs::path socket_path, fs::path lock_folder, QObject* parent)
    : QObject(parent), socket_path_(std::move(socket_path)), lock_folder_(std::move(lock_folder)) {
    if (lock_folder_.empty()) lock_folder_ = socket_path_.parent_path();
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
#ifndef _WIN32
    if (auto refused = make_private_folder(lock_folder_)) {
        error_ = QString::fromStdString(*refused);
        return false;
    }
    // The lock outlives a crash no longer than the process: the system drops it with the
    // descriptor, and the socket left behind is replaced below.
    const fs::path lock_path = lock_folder_ / "lock";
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
    // Too long a path for a socket's address: a folder of the temporary folder, chosen once the
    // lock is held, so that two programs starting at once do not both choose one.
    if (socket_path_.native().size() > kMaxSocketPath) {
        std::string error;
        const auto fallback = make_fallback(lock_folder_, error);
        if (!fallback) {
            error_ = QString::fromStdString(error);
            return false;
        }
        socket_path_ = *fallback;
    } else if (auto refused = make_private_folder(socket_path_.parent_path())) {
        error_ = QString::fromStdString(*refused);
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
    const QString path = QString::fromStdString(socket_path_.string());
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
    if (socket_path.empty()) return nullptr;
#ifndef _WIN32
    // A socket in a folder another user could have made or entered may be theirs: what is
    // handed to it (paths, names, a target) would go to them.
    if (!is_own_private_folder(socket_path.parent_path())) return nullptr;
#endif
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(QString::fromStdString(socket_path.string()));
    if (!socket->waitForConnected(timeout_ms)) return nullptr;
    if (!peer_is_same_user(socket->socketDescriptor())) {
        std::fprintf(stderr, "tarvo-sync: the socket %s is held by another user; nothing was handed to it\n", socket_path.c_str());
        return nullptr;
    }
    return socket;
}

}  // namespace tarvo::host
