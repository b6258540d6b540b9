#pragma once
// The object the page reaches the host through (published on Qt WebChannel as "tarvoHost").
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "bridge/dispatcher.hpp"

class QWebEnginePage;
class QWidget;

namespace tarvo::host {

class FolderWatcher;
class LocalNetwork;

class HostObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString settingsJson READ settings_json CONSTANT)

public:
    HostObject(QWidget* window, QWebEnginePage* page, bridge::Dispatcher* dispatcher, QString settings_json,
               QObject* parent = nullptr);

    QString settings_json() const { return settings_json_; }
    // Where the desktop has no tray, hiding the window minimises it instead.
    void set_hide_minimizes(bool on) { hide_minimizes_ = on; }
    void set_local_network(LocalNetwork* local_network);
    // A command of the command line for the page (queued until the page follows them); its
    // answers go to `answers`.
    void deliver_command_line(int id, const QString& request_json);
    void set_command_line_answers(std::function<void(int, const QString&)> answers) { command_line_answers_ = std::move(answers); }

    // Runs one command; the answer is {"ok": value} or {"error": "text"}.
    Q_INVOKABLE QString invoke(const QString& name, const QString& args_json);
    // The same, with the call's bytes argument as base64 instead of a JSON array; a byte
    // result comes back as bare base64 text. File transfers take this path.
    Q_INVOKABLE QString invokeBytes(const QString& name, const QString& args_json, const QString& bytes_base64);
    Q_INVOKABLE void minimizeWindow();
    Q_INVOKABLE void hideWindow();
    Q_INVOKABLE void setAlwaysOnTop(bool on);
    Q_INVOKABLE void startWindowMove();
    // The local network as the built-in default server: on while the page uses the default.
    // Answers its state as JSON; later changes come as localNetworkChanged.
    Q_INVOKABLE QString setLocalNetwork(bool on);
    // The page gave up on the hub it was told (refused, dropped or silent): the next one serves.
    Q_INVOKABLE void skipLocalHub(const QString& hub);
    // Watches the folders a folder scan with these custom scans (as list_synced_files takes
    // them) reads, instead of those watched before; changes come as foldersChanged. Answers the
    // first report (the folders watched only in part), as foldersChanged gives it.
    Q_INVOKABLE QString watchFolders(const QString& scans_json);
    // The page follows the command line's commands from now on: those that waited come now,
    // as commandLineRequest.
    Q_INVOKABLE void followCommandLine();
    // One answer line (JSON) to the command `id`; the one with "exit" is its last.
    Q_INVOKABLE void answerCommandLine(int id, const QString& line_json);

signals:
    void fileDrop(const QString& event_json);
    // A direct link's event (direct_event_json), a few per second at most.
    void directEvent(const QString& event_json);
    void localNetworkChanged(const QString& state_json);
    // Something changed in the watched folders (a few times a second at most), by folder: {"folders":[{"folder","paths","closed","all"}],"partial":[...]}.
    void foldersChanged(const QString& changes_json);
    // A command of the command line (`tarvo-sync send ...`), as JSON; answered by answerCommandLine.
    void commandLineRequest(int id, const QString& request_json);

private:
    bool from_own_page() const;

    QWidget* window_;
    QWebEnginePage* page_;
    bridge::Dispatcher* dispatcher_;
    QString settings_json_;
    bool hide_minimizes_ = false;
    LocalNetwork* local_network_ = nullptr;
    FolderWatcher* folder_watcher_ = nullptr;  // made at the first watchFolders
    bool page_follows_command_line_ = false;
    std::vector<std::pair<int, QString>> waiting_commands_;
    std::function<void(int, const QString&)> command_line_answers_;
};

}  // namespace tarvo::host
