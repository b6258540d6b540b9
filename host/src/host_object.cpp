#include "host_object.hpp"

#include <QWebEnginePage>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bridge/base64.hpp"
#include "folder_watcher.hpp"
#include "local_network.hpp"
#include "scheme_handler.hpp"

namespace tarvo::host {

namespace {

// An answer of kind Exit is never sent: the call stays unanswered and the process ends at
// once with code 0, without closing the window or the tray icon first.
void exit_if_asked(const bridge::Answer& answer) {
    if (answer.kind != bridge::Answer::Kind::Exit) return;
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

HostObject::HostObject(QWidget* window, QWebEnginePage* page, bridge::Dispatcher* dispatcher, QString settings_json,
                       QObject* parent)
    : QObject(parent),
      window_(window),
      page_(page),
      dispatcher_(dispatcher),
      settings_json_(std::move(settings_json)) {}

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
    const bridge::Answer answer = dispatcher_->call(name.toStdString(), args_json.toStdString());
    exit_if_asked(answer);
    const std::string envelope = answer.envelope_json();
    return QString::fromUtf8(envelope.data(), static_cast<qsizetype>(envelope.size()));
}

QString HostObject::invokeBytes(const QString& name, const QString& args_json, const QString& bytes_base64) {
    if (!from_own_page()) {
        return QString::fromStdString(
            bridge::Answer::failure("Commands are only served to the program's own page").envelope_json());
    }
    const QByteArray text = bytes_base64.toLatin1();
    const auto decoded = bridge::decode_base64(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (!decoded) {
        return QString::fromStdString(
            bridge::Answer::failure("Command " + name.toStdString() + ": the bytes are not valid base64").envelope_json());
    }
    const bridge::Answer answer = dispatcher_->call(name.toStdString(), args_json.toStdString(), *decoded);
    exit_if_asked(answer);
    if (answer.kind == bridge::Answer::Kind::Bytes) {
        // Bare base64 (it never starts with "{", as every other answer does): the page decodes a
        // piece without first parsing it out of a JSON object.
        const std::string encoded = bridge::encode_base64(answer.bytes);
        return QString::fromLatin1(encoded.data(), static_cast<qsizetype>(encoded.size()));
    }
    const std::string envelope = answer.envelope_json();
    return QString::fromUtf8(envelope.data(), static_cast<qsizetype>(envelope.size()));
}

void HostObject::minimizeWindow() {
    if (from_own_page()) window_->showMinimized();
}

void HostObject::hideWindow() {
    if (!from_own_page()) return;
    // Without a tray nothing could bring a hidden window back: minimise it instead.
    if (hide_minimizes_) {
        window_->showMinimized();
    } else {
        window_->hide();
    }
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

void HostObject::set_local_network(LocalNetwork* local_network) {
    local_network_ = local_network;
    connect(local_network, &LocalNetwork::changed, this, &HostObject::localNetworkChanged);
}

QString HostObject::setLocalNetwork(bool on) {
    if (!from_own_page() || !local_network_) return QStringLiteral("{\"on\":false}");
    local_network_->set_enabled(on);
    return local_network_->state_json();
}

void HostObject::skipLocalHub(const QString& hub) {
    if (from_own_page() && local_network_) local_network_->skip(hub);
}

QString HostObject::watchFolders(const QString& scans_json) {
    if (!from_own_page()) return {};
    const QByteArray text = scans_json.toUtf8();
    auto scans = bridge::folder_scans_from_json("watchFolders", std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (!scans.ok()) {
        qWarning("%s", scans.error().c_str());
        return {};
    }
    if (folder_watcher_ == nullptr) {
        folder_watcher_ = new FolderWatcher(store::Environment::process(), this);
        connect(folder_watcher_, &FolderWatcher::changed, this, [this] { emit foldersChanged(folder_watcher_->take_changes_json()); });
    }
    folder_watcher_->watch(std::move(scans.value()));
    return folder_watcher_->take_changes_json();
}

void HostObject::deliver_command_line(int id, const QString& request_json) {
    if (page_follows_command_line_) {
        emit commandLineRequest(id, request_json);
    } else {
        waiting_commands_.emplace_back(id, request_json);
    }
}

void HostObject::followCommandLine() {
    if (!from_own_page()) return;
    page_follows_command_line_ = true;
    for (const auto& [id, request] : std::exchange(waiting_commands_, {})) emit commandLineRequest(id, request);
}

void HostObject::answerCommandLine(int id, const QString& line_json) {
    if (from_own_page() && command_line_answers_) command_line_answers_(id, line_json);
}

}  // namespace tarvo::host
