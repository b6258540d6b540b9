#include "startup.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>

#include "host_object.hpp"
#include "instance.hpp"
#include "main_window.hpp"
#include "os/autostart.hpp"
#include "tarvo/store/paths.hpp"
#include "tray.hpp"

namespace tarvo::host {

bool started_minimized(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--minimized")) || arguments.contains(QStringLiteral("-m"));
}

void set_autostart() {
#ifdef Q_OS_WIN
    // The Run value of the current user: the quoted path of this executable and --minimized.
    // Each of the nine arguments reaches reg as one; the tool is not waited for.
    const QString data = QStringLiteral("\"%1\" --minimized").arg(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    QProcess::startDetached(QStringLiteral("reg"),
                            {QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                             QStringLiteral("/v"), QStringLiteral("TarvoSync"), QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                             QStringLiteral("/d"), data, QStringLiteral("/f")});
#else
    (void)os::write_autostart_entry();
#endif
}

void run_startup_hook(MainWindow* main_window, const QStringList& arguments) {
    // The tray first. A desktop without a tray does not stop the program: hiding the window
    // then minimises it, so it can always be brought back.
    auto* tray = new Tray(main_window);
    const bool has_tray = tray->show();
    if (!has_tray) {
        std::fprintf(stderr, "tarvo-sync: the desktop offers no tray; hiding the window minimises it instead\n");
        if (main_window != nullptr) main_window->host_object()->set_hide_minimizes(true);
    }

    set_autostart();

    // Failures to create the folders are ignored here: the file commands report them.
    const auto root = store::sync_root();
    store::ensure_folder(root / store::kSharedGroupName);

    if (main_window == nullptr) return;
    if (!started_minimized(arguments)) {
        main_window->show();
    } else if (!has_tray) {
        // Hidden, the window could not be brought back without a tray: it starts minimised.
        std::fprintf(stderr, "tarvo-sync: started minimised; without a tray the window is minimised, not hidden\n");
        main_window->showMinimized();
    }
}

void serve_command_line(InstanceServer* instance, MainWindow* main_window) {
    static const QString kDone = QStringLiteral("{\"exit\":0}");
    HostObject* host = main_window->host_object();
    host->set_command_line_answers([instance](int id, const QString& line) { instance->answer(id, line); });
    QObject::connect(instance, &InstanceServer::request, main_window, [instance, main_window, host](int id, const QString& json) {
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        if (!document.isObject()) {
            return instance->answer(id, QStringLiteral("{\"exit\":1,\"message\":\"The request is not a JSON object\"}"));
        }
        const QJsonObject request = document.object();
        const QString command = request.value(QStringLiteral("command")).toString();
        if (command == QStringLiteral("start-hidden")) return instance->answer(id, kDone);
        if (command == QStringLiteral("show")) {
            std::fprintf(stderr, "tarvo-sync: started again: showing the window\n");
            Tray::bring_to_front(main_window);
            return instance->answer(id, kDone);
        }
        if (command == QStringLiteral("send") && !request.contains(QStringLiteral("to"))) Tray::bring_to_front(main_window);
        host->deliver_command_line(id, json);
    });
}

}  // namespace tarvo::host
