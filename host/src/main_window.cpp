#include "main_window.hpp"

#include <QChildEvent>
#include <QDesktopServices>
#include <QFile>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWheelEvent>

#include <cstdio>

#include "asset_table.hpp"
#include "file_drops.hpp"
#include "host_object.hpp"
#include "local_network.hpp"
#include "scheme_handler.hpp"
#include "web_engine_setup.hpp"

namespace tarvo::host {

void open_externally(const QUrl& url) {
    std::fprintf(stderr, "tarvo-sync: opening %s in the system's handler\n", url.toDisplayString().toUtf8().constData());
    QDesktopServices::openUrl(url);
}

bool HostPage::is_own_url(const QUrl& url) {
    return url.scheme() == kScheme && url.host() == kAppHost;
}

bool HostPage::opens_externally(const QUrl& url) {
    const QString scheme = url.scheme();
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (is_own_url(url)) return true;
    // Frames of the page's own document (empty or srcdoc) share its origin.
    if (!is_main_frame && (url == QUrl("about:blank") || url == QUrl("about:srcdoc"))) return true;
    if (type == NavigationTypeLinkClicked && opens_externally(url)) {
        open_externally(url);
    } else {
        std::fprintf(stderr, "tarvo-sync: refused navigation to %s\n", url.toDisplayString().toUtf8().constData());
    }
    return false;
}

namespace {

// A page that exists only to learn where a new window would go, hand that URL to the system
// and disappear.
class ExternalLinkPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (HostPage::opens_externally(url)) open_externally(url);
        deleteLater();
        return false;
    }
};

}  // namespace

QWebEnginePage* HostPage::createWindow(WebWindowType) {
    return new ExternalLinkPage(profile(), this);
}

void HostPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                        const QString&) {
    // The page's diagnostics go to the console of the page; copy them to the process log, each
    // line marked (one message may tell of many sends).
    for (const QString& line : message.split(u'\n')) std::fprintf(stderr, "page: %s\n", line.toUtf8().constData());
}

namespace {

QWebEngineScript web_channel_script() {
    QFile file(":/qtwebchannel/qwebchannel.js");
    file.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setName("qwebchannel");
    script.setSourceCode(QString::fromUtf8(file.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

QIcon window_icon() {
    if (const Asset* icon = find_asset("/5.png")) {
        if (auto bytes = asset_bytes(*icon)) {
            QPixmap pixmap;
            pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()));
            return QIcon(pixmap);
        }
    }
    return {};
}

}  // namespace

MainWindow::MainWindow(QWebEngineProfile* profile, const RuntimeSettings& settings)
    : page_(new HostPage(profile, this)),
      desktop_(this),
      dispatcher_(&desktop_, {settings.installer_key_list(), kVersion}),
      channel_(new QWebChannel(this)),
      file_drops_(new FileDrops(this)) {
    setWindowTitle(kProductName);
    setWindowIcon(window_icon());
    shape_window(*this);

    page_->setBackgroundColor(Qt::transparent);
    host_ = new HostObject(this, page_, &dispatcher_, QString::fromUtf8(settings.page_json()), this);
    connect(file_drops_, &FileDrops::fileDrop, host_, &HostObject::fileDrop);
    start_direct_links();
    host_->set_local_network(new LocalNetwork(this));
    channel_->registerObject("tarvoHost", host_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
    page_->scripts().insert(web_channel_script());
    setPage(page_);
    watch_render_widget();
    page_->load(QUrl(QString("%1://%2/index.html").arg(kScheme, kAppHost)));
}

MainWindow::~MainWindow() {
    // No link event may reach the host object once it is gone.
    dispatcher_.set_direct_links(nullptr);
    links_.reset();
    // The page must go before the profile it belongs to.
    setPage(nullptr);
    delete page_;
}

// The direct links run in their own thread; their events reach the page through the host
// object in the window's thread. TARVO_DIRECT_TEST lets the tests cut links or make the
// listener unreachable.
void MainWindow::start_direct_links() {
    const QByteArray faults = qgetenv("TARVO_DIRECT_TEST");
    links_ = std::make_unique<direct::Links>(
        [host = host_](const direct::Event& event) {
            const QString json = QString::fromStdString(bridge::direct_event_json(event));
            QMetaObject::invokeMethod(host, [host, json] { emit host->directEvent(json); }, Qt::QueuedConnection);
        },
        direct::Timing{}, direct::TestFaults::parse(std::string_view(faults.constData(), static_cast<std::size_t>(faults.size()))));
    dispatcher_.set_direct_links(links_.get());
}

// The web view draws into a child widget that it may replace; watch whichever is current.
void MainWindow::watch_render_widget() {
    if (QWidget* proxy = focusProxy()) {
        proxy->installEventFilter(this);
        // Files dragged in from the system go to the page as file drop events.
        proxy->installEventFilter(file_drops_);
    }
}

bool MainWindow::event(QEvent* event) {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished) watch_render_widget();
    return QWebEngineView::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // No zoom by Ctrl and the wheel: the layout is made for one scale.
    if (event->type() == QEvent::Wheel && static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) {
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & Qt::ControlModifier) &&
            (key->key() == Qt::Key_Plus || key->key() == Qt::Key_Minus || key->key() == Qt::Key_Equal ||
             key->key() == Qt::Key_0)) {
            return true;
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

}  // namespace tarvo::host
