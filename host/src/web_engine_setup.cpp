#include "web_engine_setup.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWidget>

#include <unistd.h>

#include "runtime_settings.hpp"

namespace tarvo::host {

namespace {

// Background timers must keep their full rate in a hidden window: the refresh, the clipboard
// watcher and the transfer back-pressure depend on it. Host candidates carry real addresses
// so that two installations on one machine reach each other. The page's storage (pairings,
// settings, the files to send again) reaches the disk within a second of a change: by default
// Chromium writes it at most once a minute after the first write, and a crash or a kill in
// that minute forgets it.
constexpr const char* kBrowserArguments =
    "--disable-background-timer-throttling --disable-backgrounding-occluded-windows "
    "--disable-renderer-backgrounding --enable-aggressive-domstorage-flushing "
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,WebRtcHideLocalIpsWithMdns";

}  // namespace

void set_browser_arguments() {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty()) flags += ' ';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + kBrowserArguments);
    // Chromium's sandbox refuses to run as root; an ordinary user keeps it.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// The web profile lives under the application identifier in the user's data folder, so a
// separate XDG_DATA_HOME is a separate installation.
void place_profile(QWebEngineProfile& profile) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    profile.setPersistentStoragePath(QDir(data).filePath(QString(kApplicationId) + "/web"));
    profile.setCachePath(QDir(cache).filePath(QString(kApplicationId) + "/web"));
    profile.setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
}

void shape_window(QWidget& window) {
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.resize(540, 680);
}

}  // namespace tarvo::host
