#include "host_object.hpp"

#include <QWebEnginePage>
#include <QWidget>
#include <QWindow>

#include "scheme_handler.hpp"

namespace tarvo::host {

HostObject::HostObject(QWidget* window, QWebEnginePage* page, bridge::Dispatcher* dispatcher, QString settings_json,
                       QString command_socket_json, QObject* parent)
    : QObject(parent),
      window_(window),
      page_(page),
      dispatcher_(dispatcher),
      settings_json_(std::move(settings_json)),
      command_socket_json_(std::move(command_socket_json)) {}

QString HostObject::command_socket_json() const {
    return from_own_page() ? command_socket_json_ : QStringLiteral("null");
}

// The page is kept on the program's own origin, but a command must never run for anything
// else, so each call checks once more.
bool HostObject::from_own_page() const {
    const QUrl url = page_->url();
    return url.scheme() == kScheme && url.host() == kAppHost;
}

QString HostObject::invoke(const QString& name, const QString& args_json) {
    if (!from_own_page()) {
        return QString::fromStdString(
            bridge::Answer::failure("Commands are only served to the program's own page").envelope_json());
    }
    const std::string answer = dispatcher_->call(name.toStdString(), args_json.toStdString()).envelope_json();
    return QString::fromUtf8(answer.data(), static_cast<qsizetype>(answer.size()));
}

void HostObject::minimizeWindow() {
    if (from_own_page()) window_->showMinimized();
}

void HostObject::hideWindow() {
    if (from_own_page()) window_->hide();
}

void HostObject::setAlwaysOnTop(bool on) {
    if (!from_own_page()) return;
    const bool visible = window_->isVisible();
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // Changing a window flag hides the window; bring it back as it was.
    if (visible) window_->show();
}

void HostObject::startWindowMove() {
    if (!from_own_page()) return;
    if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}

}  // namespace tarvo::host
