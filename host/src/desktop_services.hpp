#pragma once
#include <QPointer>
#include <QWidget>

#include "bridge/dispatcher.hpp"

namespace tarvo::host {

// Opening with the system's handler, dragging a file out of the window, the clipboard's
// text, links, the folder chooser and the start of a verified installer.
class QtDesktopServices : public bridge::DesktopServices {
public:
    explicit QtDesktopServices(QWidget* window) : window_(window) {}
    std::optional<std::string> shell_open(const std::filesystem::path& path) override;
    void start_drag(const std::filesystem::path& path) override;
    store::Result<std::string> read_clipboard_text() override;
    std::optional<std::string> write_clipboard_text(const std::string& text) override;
    std::optional<std::string> open_url(const std::string& url) override;
    std::optional<std::string> start_installer(const os::Installer& installer) override;
    store::Result<std::string> choose_folder(const std::string& title) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace tarvo::host
