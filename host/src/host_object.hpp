#pragma once
// The object the page reaches the host through (published on Qt WebChannel as "tarvoHost").
#include <QObject>
#include <QString>

#include "bridge/dispatcher.hpp"

class QWebEnginePage;
class QWidget;

namespace tarvo::host {

class HostObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString settingsJson READ settings_json CONSTANT)
    Q_PROPERTY(QString commandSocketJson READ command_socket_json CONSTANT)

public:
    HostObject(QWidget* window, QWebEnginePage* page, bridge::Dispatcher* dispatcher, QString settings_json,
               QString command_socket_json, QObject* parent = nullptr);

    QString settings_json() const { return settings_json_; }
    // Where the page finds the command socket and the secret it must present.
    QString command_socket_json() const;

    // Runs one command; the answer is {"ok": value} or {"error": "text"}.
    Q_INVOKABLE QString invoke(const QString& name, const QString& args_json);
    Q_INVOKABLE void minimizeWindow();
    Q_INVOKABLE void hideWindow();
    Q_INVOKABLE void setAlwaysOnTop(bool on);
    Q_INVOKABLE void startWindowMove();

signals:
    void fileDrop(const QString& event_json);

private:
    bool from_own_page() const;

    QWidget* window_;
    QWebEnginePage* page_;
    bridge::Dispatcher* dispatcher_;
    QString settings_json_;
    QString command_socket_json_;
};

}  // namespace tarvo::host
