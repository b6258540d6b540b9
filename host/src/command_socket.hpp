#pragma once
// The fast path of the command bridge: a WebSocket on loopback that carries calls and answers
// as binary frames, so file bytes travel as they are instead of as JSON arrays. Only the
// program's own page can use it: it must come from the page's origin and present a secret
// that only the page's channel hands out. One socket carries every call, so calls are served
// strictly in the order the page issued them.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <utility>
#include <QString>

#include "bridge/dispatcher.hpp"

class QWebSocket;
class QWebSocketServer;

namespace tarvo::host {

class CommandSocket : public QObject {
    Q_OBJECT
public:
    CommandSocket(bridge::Dispatcher* dispatcher, QObject* parent = nullptr);

    bool listening() const;
    // {"url": "ws://127.0.0.1:PORT", "token": "..."} for the page.
    QString page_json() const;

    // Decodes one request frame and runs it; returns the answer frame, or an empty array when
    // the call must not be answered. Exposed for tests.
    static QByteArray handle_frame(bridge::Dispatcher& dispatcher, const QByteArray& frame);

private:
    void on_connection();
    void on_text(QWebSocket* socket, const QString& text);
    void on_binary(QWebSocket* socket, const QByteArray& frame);

    bridge::Dispatcher* dispatcher_;
    QWebSocketServer* server_;
    QString token_;
    QList<QWebSocket*> trusted_;
    QList<std::pair<QPointer<QWebSocket>, QByteArray>> pending_;
    bool busy_ = false;
};

}  // namespace tarvo::host
