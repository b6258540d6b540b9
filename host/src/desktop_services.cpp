#include "desktop_services.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QUrl>

#include "os/installer.hpp"

#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#endif

namespace tarvo::host {
namespace {

QUrl file_url(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromLocal8Bit(path.native().data(), static_cast<qsizetype>(path.native().size())));
}

// Content that a password manager hands to the clipboard says so: on KDE with the type
// "x-kde-passwordManagerHint" holding "secret", on Windows with the formats that keep it out of
// clipboard monitors and the clipboard history. Such content is never read for syncing.
bool marked_secret(const QMimeData& data) {
    for (const QString& format : data.formats()) {
        if (format == QLatin1String("x-kde-passwordManagerHint")) {
            if (data.data(format).trimmed() == "secret") return true;
        } else if (format.contains(QLatin1String("ExcludeClipboardContentFromMonitorProcessing"))) {
            return true;
        } else if (format.contains(QLatin1String("CanIncludeInClipboardHistory")) ||
                   format.contains(QLatin1String("CanUploadToCloudClipboard"))) {
            // A DWORD: zero forbids it.
            const QByteArray value = data.data(format);
            if (value.size() >= 4 && value.left(4) == QByteArray(4, '\0')) return true;
        }
    }
    return false;
}

}  // namespace

// The path travels to the system's handler as one URL: no shell ever parses it.
std::optional<std::string> QtDesktopServices::shell_open(const std::filesystem::path& path) {
    if (QDesktopServices::openUrl(file_url(path))) return std::nullopt;
    return "The system could not open " + path.string();
}

void QtDesktopServices::start_drag(const std::filesystem::path& path) {
    if (window_ == nullptr) return;
    auto* drag = new QDrag(window_);
    auto* data = new QMimeData;
    data->setUrls({file_url(path)});
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
}

store::Result<std::string> QtDesktopServices::choose_folder(const std::string& title) {
    // Links are not resolved: the folder is sent as the path the user picked.
    const QString folder = QFileDialog::getExistingDirectory(window_, QString::fromStdString(title), QDir::homePath(),
                                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    return store::Result<std::string>::success(folder.toStdString());
}

store::Result<std::string> QtDesktopServices::read_clipboard_text() {
    using R = store::Result<std::string>;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard != nullptr ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (data == nullptr) return R::failure("The clipboard cannot be read");
    if (marked_secret(*data)) return R::failure("The clipboard holds content marked as secret");
    if (!data->hasText()) {
        if (data->formats().isEmpty()) return R::failure("The clipboard is empty");
        return R::failure("The clipboard holds no text (it holds " + data->formats().join(", ").toStdString() + ")");
    }
    // Exactly as held: no trimming, line breaks as they are.
    return R::success(data->text().toStdString());
}

std::optional<std::string> QtDesktopServices::write_clipboard_text(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return "The clipboard cannot be written";
    // Text is the only format placed; whatever was held before is replaced.
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    clipboard->setMimeData(data, QClipboard::Clipboard);
    return std::nullopt;
}

// The URL goes, unchanged and as one argument, to the system's handler for its scheme; no
// shell sees it, so "&", "|", "^", "<" and ">" are only characters of the URL. On Linux the
// handler is xdg-open, started directly as the desktop's URL service does (and also where
// the platform offers no such service, as offscreen).
std::optional<std::string> QtDesktopServices::open_url(const std::string& url) {
    const QString text = QString::fromStdString(url);
    const QUrl parsed(text, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) {
        return "Not a URL that can be opened: " + store::valid_utf8(url);
    }
#ifdef Q_OS_WIN
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(text.utf16()),
                                                                nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return std::nullopt;
    return QStringLiteral("%1 (os error %2)").arg(qt_error_string(static_cast<int>(GetLastError()))).arg(GetLastError()).toStdString();
#else
    QProcess handler;
    handler.setProgram(QStringLiteral("xdg-open"));
    handler.setArguments({text});
    handler.setStandardInputFile(QProcess::nullDevice());
    if (handler.startDetached()) return std::nullopt;
    return "No program could open the URL: " + handler.errorString().toStdString();
#endif
}

std::optional<std::string> QtDesktopServices::start_installer(const os::Installer& installer) {
    return installer.start();
}

}  // namespace tarvo::host
