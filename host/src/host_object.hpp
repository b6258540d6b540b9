#pragma once
// The object the page reaches the host through (published on Qt WebChannel as "tarvoHost").
#include <QObject>
#include <QString>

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
    // them) reads, instead of those watched before; changes come as foldersChanged.
    Q_INVOKABLE void watchFolders(const QString& scans_json);

signals:
    void fileDrop(const QString& event_json);
    // A direct link's event (direct_event_json), a few per second at most.
    void directEvent(const QString& event_json);
    void localNetworkChanged(const QString& state_json);
    // Something changed in the watched folders (a few times a second at most).
    void foldersChanged();

private:
    bool from_own_page() const;

    QWidget* window_;
    QWebEnginePage* page_;
    bridge::Dispatcher* dispatcher_;
    QString settings_json_;
    bool hide_minimizes_ = false;
    LocalNetwork* local_network_ = nullptr;
    FolderWatcher* folder_watcher_ = nullptr;  // made at the first watchFolders
};

}  // namespace tarvo::host
