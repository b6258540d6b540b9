// The idle benchmark's floor: the web engine as the program sets it up (the same command line,
// profile and window), showing a page of one static element and nothing else; no host object,
// no bridge, no network. The window hides once the page has loaded, as the program's does when
// it goes to the tray, so that the benchmark compares like with like.
#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "web_engine_setup.hpp"

int main(int argc, char** argv) {
    using namespace tarvo::host;
    set_browser_arguments();
    QApplication app(argc, argv);
    QWebEngineProfile profile(QStringLiteral("tarvo-sync"));
    place_profile(profile);
    int code = 0;
    {
        QWebEnginePage page(&profile);
        QWebEngineView view;
        view.setPage(&page);
        shape_window(view);
        page.setBackgroundColor(Qt::transparent);
        QObject::connect(&page, &QWebEnginePage::loadFinished, &view, [&view] { view.hide(); });
        view.show();
        page.setHtml(QStringLiteral("<!doctype html><html><body><p>Tarvo Sync</p></body></html>"));
        code = QApplication::exec();
        // The page must go before the profile it belongs to.
        view.setPage(nullptr);
    }
    return code;
}
