// Entry of the desktop program: a plain start runs the program, unless this installation's
// program already runs (then that one shows its window); a command (send, devices, status,
// clipboard send) is handed to the running program.
#include <QApplication>
#include <QTimer>
#include <QWebEngineProfile>

#include <cstdio>
#include <string>
#include <vector>

#include "command_client.hpp"
#include "command_line.hpp"
#include "instance.hpp"
#include "main_window.hpp"
#include "runtime_settings.hpp"
#include "scheme_handler.hpp"
#include "startup.hpp"
#include "unix_signals.hpp"
#include "web_engine_setup.hpp"

namespace {

using namespace tarvo::host;

int run_program(int argc, char** argv, bool minimized) {
    set_browser_arguments();
    register_app_scheme();

    QApplication app(argc, argv);
    QApplication::setApplicationName(kProductName);
    QApplication::setApplicationVersion(kVersion);
    // Ties the window to the installed launcher (tarvo-sync.desktop) for its name and icon.
    QApplication::setDesktopFileName(QStringLiteral("tarvo-sync"));
    QApplication::setQuitOnLastWindowClosed(true);

    // One program per installation: before any engine starts. A program that cannot claim the
    // installation does not run: two programs of one installation would write the same files.
    InstanceServer instance(instance_listen_path(), instance_folder());
    if (!instance.claim()) {
        if (instance.another_runs()) {
            if (hand_start_over(minimized)) return kExitDone;
            std::fputs("tarvo-sync: the running Tarvo Sync of this installation does not answer\n", stderr);
            return kExitFailed;
        }
        std::fprintf(stderr, "tarvo-sync: %s\n", instance.error().toUtf8().constData());
        return kExitFailed;
    }
    UnixSignals signals_to_quit;

    const RuntimeSettings settings = RuntimeSettings::from_environment();
    QWebEngineProfile profile(QStringLiteral("tarvo-sync"));
    place_profile(profile);
    SchemeHandler scheme_handler;
    profile.installUrlSchemeHandler(kScheme, &scheme_handler);

    int code = 0;
    {
        MainWindow window(&profile, settings);
        serve_command_line(&instance, &window);
        const QStringList arguments = QCoreApplication::arguments();
        QTimer::singleShot(0, &window, [&window, arguments] { run_startup_hook(&window, arguments); });
        code = QApplication::exec();
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), kVersion);
    switch (line.kind) {
        case CommandLine::Kind::Print:
            std::fputs(line.text.c_str(), stdout);
            return kExitDone;
        case CommandLine::Kind::Error:
            std::fputs(line.text.c_str(), stderr);
            return kExitFailed;
        case CommandLine::Kind::Command: {
            // No display needed: the running program does the work.
            QCoreApplication app(argc, argv);
            return run_command(line);
        }
        case CommandLine::Kind::Start:
            break;
    }
    return run_program(argc, argv, line.minimized);
}
