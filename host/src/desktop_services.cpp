#include "desktop_services.hpp"

#include <QDesktopServices>
#include <QDrag>
#include <QMimeData>
#include <QUrl>

namespace tarvo::host {
namespace {

QUrl file_url(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromLocal8Bit(path.native().data(), static_cast<qsizetype>(path.native().size())));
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

}  // namespace tarvo::host
