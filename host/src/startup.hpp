#pragma once
#include <QStringList>

class QWidget;

namespace tarvo::host {

// True when the program was started to stay hidden: an argument that is exactly
// "--minimized" or "-m".
bool started_minimized(const QStringList& arguments);

// The start-up hook: sync folders, then the first showing of the window.
void run_startup_hook(QWidget* main_window, const QStringList& arguments);

}  // namespace tarvo::host
