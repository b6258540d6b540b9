#pragma once
// The one window of the program: a frameless, transparent web view showing the page from the
// asset table, with the host object published to it.
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

#include "bridge/dispatcher.hpp"
#include "desktop_services.hpp"
#include "direct/link.hpp"
#include "runtime_settings.hpp"

class QWebChannel;
class QWebEngineProfile;

namespace tarvo::host {

class FileDrops;
class HostObject;

// Keeps the page on the program's own origin. Link clicks that leave it, and links that ask
// for a new window, open in the system's handler instead; nothing else may navigate away.
class HostPage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

    static bool is_own_url(const QUrl& url);
    static bool opens_externally(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
};

class MainWindow : public QWebEngineView {
    Q_OBJECT
public:
    MainWindow(QWebEngineProfile* profile, const RuntimeSettings& settings);
    ~MainWindow() override;

    HostObject* host_object() const { return host_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void watch_render_widget();
    void start_direct_links();

    HostPage* page_;
    QtDesktopServices desktop_;
    bridge::Dispatcher dispatcher_;
    QWebChannel* channel_;
    HostObject* host_;
    FileDrops* file_drops_;
    std::unique_ptr<direct::Links> links_;
};

// Opens a URL in the system's default handler; the URL is handed over as one argument.
void open_externally(const QUrl& url);

}  // namespace tarvo::host
