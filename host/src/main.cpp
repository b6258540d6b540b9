// Entry of the desktop program.
#include <QApplication>
#include <QTimer>
#include <QWebEngineProfile>

#include <cstdio>
#include <cstring>

#include "main_window.hpp"
#include "runtime_settings.hpp"
#include "scheme_handler.hpp"
#include "startup.hpp"
#include "unix_signals.hpp"
#include "web_engine_setup.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tarvo-sync [--minimized | -m]\n"
    "Keeps files and clipboard text in step between paired computers.\n"
    "\n"
    "  -m, --minimized  start hidden in the tray, as at log-on\n"
    "      --version    print the version and exit\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "Environment: TARVO_DEFAULT_SERVER_URL, TARVO_UPDATE_BASE_URL, TARVO_ICE_SERVERS,\n"
    "TARVO_INSTALLER_KEYS, TARVO_MACHINE_IDENTITY, COMPUTERNAME.\n";

// --version and --help answer before Qt starts, so they need no display.
bool answered_informational_argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tarvo-sync %s\n", tarvo::host::kVersion);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvo::host;
    if (answered_informational_argument(argc, argv)) return 0;
    set_browser_arguments();
    register_app_scheme();

    QApplication app(argc, argv);
    QApplication::setApplicationName(kProductName);
    QApplication::setApplicationVersion(kVersion);
    // Ties the window to the installed launcher (tarvo-sync.desktop) for its name and icon.
    QApplication::setDesktopFileName(QStringLiteral("tarvo-sync"));
    QApplication::setQuitOnLastWindowClosed(true);
    UnixSignals signals_to_quit;

    const RuntimeSettings settings = RuntimeSettings::from_environment();
    QWebEngineProfile profile(QStringLiteral("tarvo-sync"));
    place_profile(profile);
    SchemeHandler scheme_handler;
    profile.installUrlSchemeHandler(kScheme, &scheme_handler);

    int code = 0;
    {
        MainWindow window(&profile, settings);
        const QStringList arguments = QCoreApplication::arguments();
        QTimer::singleShot(0, &window, [&window, arguments] { run_startup_hook(&window, arguments); });
        code = QApplication::exec();
    }
    return code;
}
