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

public:
    HostObject(QWidget* window, QWebEnginePage* page, bridge::Dispatcher* dispatcher, QString settings_json,
               QObject* parent = nullptr);

    QString settings_json() const { return settings_json_; }
    // Where the desktop has no tray, hiding the window minimises it instead.
    void set_hide_minimizes(bool on) { hide_minimizes_ = on; }

    // Runs one command; the answer is {"ok": value} or {"error": "text"}.
    Q_INVOKABLE QString invoke(const QString& name, const QString& args_json);
    // The same, with the call's bytes argument as base64 instead of a JSON array; a byte
    // result comes back as bare base64 text. File transfers take this path.
    Q_INVOKABLE QString invokeBytes(const QString& name, const QString& args_json, const QString& bytes_base64);
    Q_INVOKABLE void minimizeWindow();
    Q_INVOKABLE void hideWindow();
    Q_INVOKABLE void setAlwaysOnTop(bool on);
    Q_INVOKABLE void startWindowMove();

signals:
    void fileDrop(const QString& event_json);
    // A direct link's event (direct_event_json), a few per second at most.
    void directEvent(const QString& event_json);

private:
    bool from_own_page() const;

    QWidget* window_;
    QWebEnginePage* page_;
    bridge::Dispatcher* dispatcher_;
    QString settings_json_;
    bool hide_minimizes_ = false;
};

}  // namespace tarvo::host
