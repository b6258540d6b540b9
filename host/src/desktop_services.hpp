#pragma once
#include <QPointer>
#include <QWidget>

#include "bridge/dispatcher.hpp"

namespace tarvo::host {

// Opening with the system's handler and dragging a file out of the window.
class QtDesktopServices : public bridge::DesktopServices {
public:
    explicit QtDesktopServices(QWidget* window) : window_(window) {}
    std::optional<std::string> shell_open(const std::filesystem::path& path) override;
    void start_drag(const std::filesystem::path& path) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace tarvo::host
