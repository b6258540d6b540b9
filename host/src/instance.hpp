#pragma once
// One running program per installation. The first start listens on a local socket in a
// private folder of the installation's own configuration folder; a later start (or a command
// such as `tarvo-sync send`) connects to it and hands its request over, one JSON object on
// one line, and reads the answers as JSON lines until one that carries "exit". Installations
// side by side (another HOME or XDG_CONFIG_HOME) have sockets of their own and never meet.
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tarvo/store/environment.hpp"

class QLocalSocket;

namespace tarvo::host {

// The installation's private folder of the socket and its lock:
// "$XDG_CONFIG_HOME/tarvo-sync/instance" (default ~/.config).
std::filesystem::path instance_folder(const store::Environment& env = store::Environment::process());

// The socket's path: "socket" in that folder, or, where that path is too long for a local
// socket's address, the one the running program recorded there (in a folder of the system's
// temporary folder with a name nobody can foresee); empty when none is recorded.
std::filesystem::path instance_socket_path(const store::Environment& env = store::Environment::process());

// Where the running program listens: the pipe's name on Windows, else "socket" in the
// installation's folder, which the server replaces when it is too long for a socket's address.
std::filesystem::path instance_listen_path(const store::Environment& env = store::Environment::process());

// Makes the folder (and its parents) and leaves it readable by its owner only. Fails when it
// belongs to another user or cannot be made private: the error text.
std::optional<std::string> make_private_folder(const std::filesystem::path& folder);

// Whether the process at the other end of a connected local socket runs as this user
// (SO_PEERCRED); false when the system does not tell.
bool peer_is_same_user(qintptr descriptor);

// The running program's side.
class InstanceServer : public QObject {
    Q_OBJECT
public:
    // The lock lies in `lock_folder` (by default the socket's folder); a socket path too long
    // for a socket's address is replaced by a private folder of the temporary folder.
    explicit InstanceServer(std::filesystem::path socket_path, std::filesystem::path lock_folder = {}, QObject* parent = nullptr);
    ~InstanceServer() override;

    // Takes the installation's lock and listens. False when another program of the
    // installation holds it (`another_runs()`), or the socket cannot be made (`error()`).
    bool claim();
    bool another_runs() const { return another_runs_; }
    QString error() const { return error_; }

    // Sends one answer line to the request `id`; a line with "exit" is its last.
    void answer(int id, const QString& line_json);

signals:
    // A request line from a connection of this user (`id` names it for the answers).
    void request(int id, const QString& request_json);

private:
    void accept();
    void read(QLocalSocket* socket);

    std::filesystem::path socket_path_;
    std::filesystem::path lock_folder_;
    int lock_ = -1;  // the descriptor that holds the installation's lock
    QLocalServer server_;
    QString error_;
    bool another_runs_ = false;
    std::map<int, QPointer<QLocalSocket>> requests_;
    int next_id_ = 1;
};

// The connection to the running program of this installation, or nullptr when none answers
// within `timeout_ms`, or the socket's folder or the program at its end is another user's.
std::unique_ptr<QLocalSocket> connect_to_instance(const std::filesystem::path& socket_path, int timeout_ms);

}  // namespace tarvo::host
