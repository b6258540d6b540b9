/*
 * Serves bridge calls to the program's page over a loopback WebSocket. page_json hands out the
 * port and the token; a connection with the right origin must send that token as text before its
 * binary frames are accepted. Accepted frames from all connections share one queue, which
 * on_binary drains one call at a time through handle_frame and the dispatcher. When listening
 * fails, page_json says null and no connection is ever served.
 */
#include "command_socket.hpp"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstring>

namespace tarvo::host {
namespace {

// Upper limit for one incoming message, attachment included: 67,108,864 bytes.
constexpr qint64 kMaxFrame = 64 * 1024 * 1024;

// These values go over the wire as the fifth byte of an answer, so the page depends on them.
enum AnswerKind : char { kJson = 0, kError = 1, kBytes = 2 };

// Eight 32-bit values fill the 32 bytes, which become 64 hex characters.
QString random_token() {
    QByteArray bytes(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return QString::fromLatin1(bytes.toHex());
}

// Compares without an early exit, so the time taken tells nothing about the secret.
bool same_secret(const QString& a, const QString& b) {
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    // The loop below indexes both arrays by the size of one, so equal lengths are a precondition.
    // Only the length can end the comparison early, and the token's length is fixed.
    if (x.size() != y.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

// Reads an unsigned little-endian number and moves pos past it: the bytes 2C 01 read as a 16-bit
// value give 44 + 256 = 300. When too few bytes are left, it returns false and leaves pos and out
// untouched.
template <class T>
bool read_le(const QByteArray& frame, qsizetype& pos, T& out) {
    if (pos < 0 || frame.size() - pos < static_cast<qsizetype>(sizeof(T))) return false;
    out = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The step through unsigned char keeps a byte above 7F from being sign-extended into the
        // higher bits.
        out |= static_cast<T>(static_cast<unsigned char>(frame[pos + static_cast<qsizetype>(i)])) << (8 * i);
    }
    pos += static_cast<qsizetype>(sizeof(T));
    return true;
}

// The header is five bytes, the id with its lowest byte first and then the kind: id 258 starts
// with 02 01 00 00. The id is the caller's own, returned so that it can match the answer to its
// call.
QByteArray answer_frame(quint32 id, char kind, const char* data, qsizetype size) {
    QByteArray out;
    out.reserve(5 + size);
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((id >> (8 * i)) & 0xFF));
    out.append(kind);
    out.append(data, size);
    return out;
}

}  // namespace

CommandSocket::CommandSocket(bridge::Dispatcher* dispatcher, QObject* parent)
    : QObject(parent),
      dispatcher_(dispatcher),
      server_(new QWebSocketServer(QStringLiteral("tarvo-commands"), QWebSocketServer::NonSecureMode, this)),
      token_(random_token()) {
    server_->setMaxPendingConnections(4);
    // Port 0 lets the system pick a free port, which page_json then reports.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        qWarning("The command socket could not listen; commands go through the page channel");
        return;
    }
    connect(server_, &QWebSocketServer::newConnection, this, &CommandSocket::on_connection);
}

bool CommandSocket::listening() const { return server_->isListening(); }

QString CommandSocket::page_json() const {
    // The text null is itself valid JSON, so the result can be read the same way in both cases.
    if (!listening()) return QStringLiteral("null");
    QJsonObject o;
    o["url"] = QStringLiteral("ws://127.0.0.1:%1").arg(server_->serverPort());
    o["token"] = token_;
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void CommandSocket::on_connection() {
    // Takes every waiting connection, as more than one may have queued up by the time this runs.
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        // Only the program's own page may talk here; anything else is closed at once.
        if (socket->origin() != QStringLiteral("tarvo://app")) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setMaxAllowedIncomingMessageSize(kMaxFrame);
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& t) { on_text(socket, t); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray& f) { on_binary(socket, f); });
        // The pointer must leave trusted_ before the socket is deleted. Deletion is deferred
        // because the socket is still emitting this signal.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            trusted_.removeAll(socket);
            socket->deleteLater();
        });
    }
}

// The first text message is the secret; nothing is served before it.
void CommandSocket::on_text(QWebSocket* socket, const QString& text) {
    // Once a connection has been accepted, further text messages are ignored.
    if (trusted_.contains(socket)) return;
    if (same_secret(text, token_)) {
        trusted_.append(socket);
        socket->sendTextMessage(QStringLiteral("ready"));
    } else {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
    }
}

void CommandSocket::on_binary(QWebSocket* socket, const QByteArray& frame) {
    // A binary frame ahead of the token ends the connection; it is not kept for later.
    if (!trusted_.contains(socket)) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    // A command that runs a nested event loop (a drag) must not let the next call start
    // inside it: calls wait in line and run strictly one after the other.
    pending_.append({QPointer<QWebSocket>(socket), frame});
    // True when this was entered from the nested event loop of a running call. The frame is
    // already queued, and the outer loop picks it up after that call ends.
    if (busy_) return;
    busy_ = true;
    while (!pending_.isEmpty()) {
        // The entry is taken out before the call runs, because the list may grow meanwhile.
        const auto [target, request] = pending_.takeFirst();
        const QByteArray answer = handle_frame(*dispatcher_, request);
        // The socket may have been deleted while its call waited or ran; the QPointer is then null
        // and the answer is dropped.
        if (target != nullptr && !answer.isEmpty()) target->sendBinaryMessage(answer);
    }
    busy_ = false;
}

// Request: id (u32), flags (u8, bit 0: an attachment follows), name length (u16), name,
// arguments length (u32), arguments JSON, then the attachment (the call's bytes argument).
// Answer: id (u32), kind (u8: 0 JSON value, 1 error text, 2 bytes), payload.
QByteArray CommandSocket::handle_frame(bridge::Dispatcher& dispatcher, const QByteArray& frame) {
    qsizetype pos = 0;
    quint32 id = 0;
    quint8 flags = 0;
    quint16 name_size = 0;
    quint32 args_size = 0;
    // Without a complete id no answer could be matched to a call, so none is made.
    if (!read_le(frame, pos, id)) return {};
    const auto malformed = [id] {
        static const char text[] = "Malformed command frame";
        return answer_frame(id, kError, text, sizeof(text) - 1);
    };
    // The order of the tests is the order of the fields, since each read moves pos on to the next
    // one.
    if (!read_le(frame, pos, flags) || !read_le(frame, pos, name_size) || frame.size() - pos < name_size) {
        return malformed();
    }
    // Name, arguments and attachment are views into the frame, not copies, so they are valid only
    // as long as it is.
    const std::string_view name(frame.constData() + pos, name_size);
    pos += name_size;
    if (!read_le(frame, pos, args_size) || frame.size() - pos < static_cast<qsizetype>(args_size)) return malformed();
    const std::string_view args(frame.constData() + pos, args_size);
    pos += args_size;

    std::optional<std::span<const std::uint8_t>> attachment;
    // The attachment has no length field: it is all that remains. With the flag set and nothing
    // left it is present but empty, which differs from no attachment.
    if (flags & 1) {
        attachment = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.constData() + pos),
                                                   static_cast<std::size_t>(frame.size() - pos));
    }
    const bridge::Answer answer = dispatcher.call(name, args, attachment);
    switch (answer.kind) {
        case bridge::Answer::Kind::Json:
            return answer_frame(id, kJson, answer.json.data(), static_cast<qsizetype>(answer.json.size()));
        case bridge::Answer::Kind::Bytes:
            return answer_frame(id, kBytes, reinterpret_cast<const char*>(answer.bytes.data()),
                                static_cast<qsizetype>(answer.bytes.size()));
        case bridge::Answer::Kind::Error:
            return answer_frame(id, kError, answer.error.data(), static_cast<qsizetype>(answer.error.size()));
    }
    // Any other kind gives an empty array, for which on_binary sends nothing.
    return {};
}

}  // namespace tarvo::host
