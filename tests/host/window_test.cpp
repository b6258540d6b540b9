// The real main window with the program's page, offscreen: file drops reach the page, the
// start-up hook without a tray, quitting through the tray menu, the clipboard.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_services.hpp"
#include "folder_watcher.hpp"
#include "host_object.hpp"
#include "main_window.hpp"
#include "runtime_settings.hpp"
#include "scheme_handler.hpp"
#include "scratch.hpp"
#include "spin.hpp"
#include "startup.hpp"
#include "tray.hpp"

namespace fs = std::filesystem;
using namespace tarvo::host;

namespace {

using tarvo::test::spin_until;

// runJavaScript answers through a callback, so this runs the event loop until the answer arrives.
// The result comes back as text: scripts should end in a string, through String(...) or
// JSON.stringify, because an object or undefined turns into an empty string here. An answer that
// does not come within spin_until's 30 seconds also gives an empty string.
QString run_js(QWebEnginePage* page, const QString& script) {
    QString result;
    bool finished = false;
    page->runJavaScript(script, [&](const QVariant& v) {
        result = v.toString();
        finished = true;
    });
    spin_until([&] { return finished; });
    return result;
}

// Gives each test a fresh window with the real page loaded, and a scratch home folder so that
// nothing touches the user's own files. The environment is changed for the whole process, so
// TearDown has to put it back.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty value, so that
            // TearDown can unset it again.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // Must come before the window is made, so that folders worked out from the environment lie
        // in the scratch home from the start.
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        profile_ = new QWebEngineProfile;  // off the record
        // The handler has to be in place before the window loads its page through this scheme.
        profile_->installUrlSchemeHandler(kScheme, &scheme_handler_);
        RuntimeSettings settings = RuntimeSettings::from_environment();
        settings.debug_hook = true;  // the page's tools reach its channel as the application does
        window_ = new MainWindow(profile_, settings);
        // Waits for the page to finish loading; the tests run scripts in it straight away.
        ASSERT_TRUE(spin_until([&] { return run_js(window_->page(), "document.readyState") == "complete"; }));
    }
    // Runs `script` in the page with `host` bound to the application's own channel object, and
    // waits until it has run. (A second channel on the same transport would lose the messages to
    // whichever of the two was made last.)
    void with_host(const QString& script) {
        // The page may not have its debug hook yet, so the script retries every 50 ms. It returns
        // 'ok' at once, while the connection is made later in a promise; the flag is set only
        // after the given script has run. It is reset first so that a second call does not see the
        // flag of an earlier one.
        run_js(window_->page(), R"(
            window.__withHost = false;
            const withHost = () => {
              const connect = window.__tarvoDebug?.connectHost;
              if (!connect) return void setTimeout(withHost, 50);
              connect().then((host) => { )" + script + R"(; window.__withHost = true; });
            };
            withHost();
            'ok')");
        // Compares with true and converts to text, so the answer is "true" or "false" even while
        // the flag is missing.
        ASSERT_TRUE(spin_until([&] { return run_js(window_->page(), "String(window.__withHost === true)") == "true"; }));
    }

    void TearDown() override {
        // The window goes first because its page uses the profile, and a web engine profile must
        // outlive its pages.
        delete window_;
        delete profile_;
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
        }
    }

    tarvo::test::ScratchHome home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    // A member, so it is still alive when TearDown deletes the profile it is installed in.
    SchemeHandler scheme_handler_;
    QWebEngineProfile* profile_ = nullptr;
    MainWindow* window_ = nullptr;
};

TEST_F(MainWindowTest, FileDropsReachThePageWithPathsAndPhysicalPositions) {
    window_->show();
    // The web view's inner widget takes the input, so the events are sent to it directly;
    // positions in them are relative to this widget.
    QWidget* render = window_->focusProxy();
    ASSERT_NE(render, nullptr);
    // The page listens on the host's channel as the application does; the page's own drag
    // events are recorded too: there must be none.
    run_js(window_->page(), R"(
        window.__drops = []; window.__domDrags = [];
        for (const type of ['dragenter', 'dragover', 'drop'])
          document.addEventListener(type, () => window.__domDrags.push(type), true);
        'ok')");
    // The signal carries its message as JSON text, hence the parse before it is stored.
    with_host("host.fileDrop.connect((json) => window.__drops.push(JSON.parse(json)))");

    QMimeData files;
    // Only the two local files may appear in the message; the web address between them is left
    // out. The space and the Arabic name check that paths arrive decoded and not percent-encoded.
    files.setUrls({QUrl::fromLocalFile("/tmp/a b/ملف.txt"), QUrl("https://example.test/x"), QUrl::fromLocalFile("/tmp/c.bin")});
    QMimeData text_only;
    text_only.setText("just text");

    QDragEnterEvent enter(QPoint(30, 40), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(render, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(QPoint(31, 42), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(render, &move);
    // A half position tests the rounding: it is scaled before it is rounded. With an offset of 0
    // and a ratio of 2, 32.5 becomes 65, whereas rounding first would give 66.
    QDropEvent drop(QPointF(32.5, 44), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(render, &drop);
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    // The drop ended the first drag, so a second one is begun to see how leaving is reported.
    QDragEnterEvent enter2(QPoint(5, 6), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(render, &enter2);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(render, &leave);
    // A drag without files is the page's own business.
    QDragEnterEvent text_enter(QPoint(7, 8), Qt::CopyAction, &text_only, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(render, &text_enter);
    QDragLeaveEvent text_leave;
    QCoreApplication::sendEvent(render, &text_leave);

    // The page is told positions relative to the window, so the widget's place in the window is
    // added before scaling.
    const QPoint offset = render->mapTo(window_, QPoint(0, 0));
    const qreal ratio = window_->devicePixelRatioF();
    // The ratio comes from QT_SCALE_FACTOR, set in the test program's main. At a ratio of 1, a
    // missing conversion to physical pixels would go unnoticed.
    ASSERT_EQ(ratio, 2.0);
    const auto x = [&](double v) { return QString::number(qRound((v + offset.x()) * ratio)); };
    const auto y = [&](double v) { return QString::number(qRound((v + offset.y()) * ratio)); };
    const QString paths = R"(["/tmp/a b/ملف.txt","/tmp/c.bin"])";
    // Five messages in order: enter, over and drop from the first drag, enter and leave from the
    // second. Paths come with enter and drop only, and the text drag adds nothing.
    const QString expected = QStringLiteral("[") +
        R"({"kind":"enter","paths":)" + paths + R"(,"x":)" + x(30) + R"(,"y":)" + y(40) + "}," +
        R"({"kind":"over","x":)" + x(31) + R"(,"y":)" + y(42) + "}," +
        R"({"kind":"drop","paths":)" + paths + R"(,"x":)" + x(32.5) + R"(,"y":)" + y(44) + "}," +
        R"({"kind":"enter","paths":)" + paths + R"(,"x":)" + x(5) + R"(,"y":)" + y(6) + "}," +
        R"({"kind":"leave"}])";
    QString got;
    spin_until([&] {
        got = run_js(window_->page(), "JSON.stringify(window.__drops)");
        // Counts the messages by their "kind" key, which occurs once in each.
        return got.count("\"kind\"") >= 5;
    });
    // Gives a surplus message time to arrive, so that the second reading would show a sixth one
    // and fail the comparison.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    got = run_js(window_->page(), "JSON.stringify(window.__drops)");
    // Compared as parsed JSON, so the order of keys within a message does not matter, but the
    // order of messages does.
    EXPECT_EQ(QJsonDocument::fromJson(got.toUtf8()), QJsonDocument::fromJson(expected.toUtf8())) << got.toStdString();
    // After the filter only 'drop' could remain: the page itself must not receive a drop.
    EXPECT_EQ(run_js(window_->page(), "JSON.stringify(window.__domDrags.filter((t) => t !== 'dragenter' && t !== 'dragover'))"), "[]");
}

// The page asks for its folders to be watched and hears of a file moved into one of them.
TEST_F(MainWindowTest, ThePageHearsOfFilesMovedIntoItsFolders) {
    const fs::path device_folder = home_.path() / "Downloads/TarvoSync/Laptop";
    // The folder has to exist before the page asks for watching, since the wait below expects it
    // among the watched paths.
    fs::create_directories(device_folder);
    // The list names "Phone" only, yet "Laptop" must be watched as well: the folders under
    // Downloads/TarvoSync do not depend on being listed.
    const QString scans = QJsonDocument(QJsonArray{QJsonObject{{"device_folder", "Phone"}, {"custom_path", "/nowhere"}}})
                              .toJson(QJsonDocument::Compact);
    run_js(window_->page(), "window.__folderChanges = 0; 'ok'");
    // The signal is connected before watching begins, so no change can slip by in between. The
    // JSON text is pasted in as a JavaScript array literal and turned back into a string for the
    // call.
    with_host("host.foldersChanged.connect(() => window.__folderChanges++); host.watchFolders(JSON.stringify(" + scans + "))");
    // The call reaches the host through the channel after the script has run.
    ASSERT_TRUE(spin_until([&] {
        // The watcher may not exist yet while the call is on its way, so a null result just means
        // another round.
        const auto* watcher = window_->host_object()->findChild<FolderWatcher*>();
        return watcher != nullptr && watcher->watched().contains(QString::fromStdString(device_folder.string()));
    }, 5000));
    // The file is written outside the watched folder and then renamed into it, so the folder sees
    // a finished file move in and not one being written. Both places lie in the same scratch home,
    // which keeps the rename within one file system.
    tarvo::test::ScratchHome::write(home_.path() / "outside.jpg", "jpg");
    fs::rename(home_.path() / "outside.jpg", device_folder / "photo.jpg");
    // Asks for at least one signal and not exactly one, as a single move may be reported more than
    // once.
    EXPECT_TRUE(spin_until([&] { return run_js(window_->page(), "String(window.__folderChanges > 0)") == "true"; }, 5000));
}

TEST_F(MainWindowTest, StartsWithoutATrayAndQuitsThroughTheTrayMenu) {
    // The argument list holds just the program name, so the window is shown. The hook also creates
    // the shared folder and the autostart entry, both checked next.
    run_startup_hook(window_, {"tarvo-sync"});
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(fs::is_directory(home_.path() / "Downloads/TarvoSync/SharedGroup"));
    std::ifstream entry(home_.path() / "config/autostart/tarvo-sync.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    // The option must end its line in the entry, so that a start at login comes up minimised.
    EXPECT_NE(text.str().find(" --minimized\n"), std::string::npos) << text.str();

    // The tray is looked up among the window's children, where the hook is expected to have put
    // it.
    auto* tray = window_->findChild<Tray*>();
    ASSERT_NE(tray, nullptr);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Nothing could bring a hidden window back: the page's hide minimises it.
        window_->host_object()->hideWindow();
        EXPECT_TRUE(window_->isMinimized());
        EXPECT_TRUE(window_->isVisible());
    }
    auto* quit = tray->menu()->findChild<QAction*>("quit");
    ASSERT_NE(quit, nullptr);
    // Queued until exec() is running, because a quit before that would be lost. The guard ends a
    // hanging loop with 3, so it cannot pass for the expected 0.
    QTimer::singleShot(0, quit, &QAction::trigger);
    QTimer guard;  // only against a hang
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(MainWindowTest, StartedMinimisedWithoutATrayTheWindowIsMinimisedNotHidden) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
    run_startup_hook(window_, {"tarvo-sync", "--minimized"});
    // Qt counts a minimised window as visible, so both checks together tell it from a hidden one.
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->isMinimized());
}

TEST(Clipboard, KeepsTextExactlyAndRefusesAnImage) {
    QtDesktopServices desktop(nullptr);
    // Leading and trailing spaces, a CR LF beside plain line feeds, a tab and Arabic letters:
    // trimming or changing line ends would show up in the comparison.
    const std::string text = "  leading\r\n\ttabbed\n\nعربي  \n";
    EXPECT_EQ(desktop.write_clipboard_text(text), std::nullopt);
    auto read = desktop.read_clipboard_text();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), text);

    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(image);
    read = desktop.read_clipboard_text();
    // An image on the clipboard must give an error and not an empty text, so that a caller can
    // tell the two apart.
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find("no text"), std::string::npos) << read.error();
}

TEST(Clipboard, ContentMarkedSecretIsNeverRead) {
    QtDesktopServices desktop(nullptr);
    // Puts the text on the clipboard together with one marker format. The text is present in every
    // case, so a refusal can only come from the marker. The clipboard takes ownership of the data
    // object.
    const auto put = [](const QString& format, const QByteArray& value) {
        auto* data = new QMimeData;
        data->setText(QStringLiteral("hunter2"));
        data->setData(format, value);
        QGuiApplication::clipboard()->setMimeData(data);
    };
    // For the KDE hint and the history marker the value decides, not the mere presence: "other"
    // and a four-byte little-endian 1 leave the text readable. The explicit length 4 is needed
    // because the literal holds NUL bytes, at which a plain C string would end.
    const struct { QString format; QByteArray value; bool secret; } cases[] = {
        {"x-kde-passwordManagerHint", "secret", true},
        {"x-kde-passwordManagerHint", "other", false},
        {"application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\"", "", true},
        {"application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"", QByteArray(4, '\0'), true},
        {"application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"", QByteArray("\x01\0\0\0", 4), false},
    };
    for (const auto& c : cases) {
        put(c.format, c.value);
        const auto read = desktop.read_clipboard_text();
        EXPECT_EQ(read.ok(), !c.secret) << c.format.toStdString();
        if (read.ok()) EXPECT_EQ(read.value(), "hunter2");
    }
}

}  // namespace
