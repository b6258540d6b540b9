#pragma once
#include <QStringList>

namespace tarvo::host {

class InstanceServer;
class MainWindow;

// True when the program was started to stay hidden: an argument that is exactly
// "--minimized" or "-m".
bool started_minimized(const QStringList& arguments);

// Registers the program to start hidden at log-on; failures are ignored.
void set_autostart();

// The start-up hook: the tray icon and menu, the autostart entry, the sync folders, then
// the first showing of the window.
void run_startup_hook(MainWindow* main_window, const QStringList& arguments);

// Serves later starts and the command line's commands: a start shows the window, a command
// goes to the page (a send without a device shows the window too, which then asks).
void serve_command_line(InstanceServer* instance, MainWindow* main_window);

}  // namespace tarvo::host
