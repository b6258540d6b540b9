/*
 * Reports a drag of local files over a widget as compact JSON through fileDrop. The enter event
 * settles dragging_ for the whole drag, and the drop or the leave clears it. Events of other drags
 * and other types go on to the base class.
 */
#include "file_drops.hpp"

#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QWidget>

#include <cmath>

namespace tarvo::host {
namespace {

QJsonArray local_paths(const QMimeData* data) {
    QJsonArray paths;
    if (data == nullptr || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    }
    return paths;
}

}  // namespace

FileDrops::FileDrops(QWidget* window) : QObject(window), window_(window) {}

bool FileDrops::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop && type != QEvent::DragLeave) {
        return QObject::eventFilter(watched, event);
    }
    // Decided once, on enter: a drag that holds only web links leaves this false, so its moves and
    // its drop pass through.
    if (type == QEvent::DragEnter) dragging_ = !local_paths(static_cast<QDropEvent*>(event)->mimeData()).isEmpty();
    if (!dragging_) return QObject::eventFilter(watched, event);

    QJsonObject message;
    // A leave event is no QDropEvent and has no position, so it must not reach the cast below.
    if (type == QEvent::DragLeave) {
        dragging_ = false;
        message["kind"] = "leave";
        event->accept();
    } else {
        auto* drop = static_cast<QDropEvent*>(event);
        QPointF position = drop->position();
        auto* widget = qobject_cast<QWidget*>(watched);
        qreal ratio = 1.0;
        if (widget != nullptr && window_ != nullptr) {
            // The position arrives relative to the watched widget, in logical pixels; at a ratio
            // of 1.5, a mapped x of 100.4 is sent as 151.
            position = widget->mapTo(window_.data(), position);
            ratio = window_->devicePixelRatioF();
        }
        message["kind"] = type == QEvent::DragEnter ? "enter" : type == QEvent::DragMove ? "over" : "drop";
        if (type != QEvent::DragMove) message["paths"] = local_paths(drop->mimeData());
        message["x"] = static_cast<qint64>(std::lround(position.x() * ratio));
        message["y"] = static_cast<qint64>(std::lround(position.y() * ratio));
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (type == QEvent::Drop) dragging_ = false;
    }
    emit fileDrop(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    return true;
}

}  // namespace tarvo::host
