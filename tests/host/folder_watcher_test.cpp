// The folder watcher: files moved into a device folder or a custom folder are noticed soon,
// a burst of changes gives few signals, and what is watched follows the sync root and the
// scan requests.
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "folder_watcher.hpp"
#include "host_object.hpp"
#include "scratch.hpp"
#include "spin.hpp"
#include "tarvo/store/paths.hpp"

namespace fs = std::filesystem;
using namespace tarvo::host;
using tarvo::test::spin_for;
using tarvo::test::spin_until;

namespace {

class FolderWatcherTest : public ::testing::Test {
protected:
    FolderWatcherTest() {
        fs::create_directories(root() / "Laptop");
        fs::create_directories(custom());
        QObject::connect(&watcher, &FolderWatcher::changed, [this] { signals_at.push_back(clock.elapsed()); });
        clock.start();
    }

    fs::path root() const { return tarvo::store::sync_root(home.env()); }
    fs::path custom() const { return home.path() / "Pictures"; }

    // Moves a new file called `name` into `folder`, as a file manager or another program would.
    void move_in(const fs::path& folder, const std::string& name) {
        const fs::path outside = home.path() / ("outside-" + name);
        tarvo::test::ScratchHome::write(outside, name);
        fs::rename(outside, folder / name);
    }

    // Waits for the next signal (up to 2 s); whether it came.
    bool next_signal() {
        const std::size_t seen = signals_at.size();
        return spin_until([&] { return signals_at.size() > seen; }, 2000);
    }

    tarvo::test::ScratchHome home;
    FolderWatcher watcher{home.env()};
    QElapsedTimer clock;
    std::vector<qint64> signals_at;  // ms since the start of the test
};

TEST_F(FolderWatcherTest, AFileMovedIntoADeviceFolderSignalsOnceSoon) {
    watcher.watch({});
    const qint64 moved = clock.elapsed();
    move_in(root() / "Laptop", "photo.jpg");
    ASSERT_TRUE(next_signal());
    EXPECT_LT(signals_at[0] - moved, 500);
    spin_for(600);
    EXPECT_EQ(signals_at.size(), 1u);
}

// Changes that keep coming give a signal at most every 250 ms, and one after the last change.
TEST_F(FolderWatcherTest, ABurstOfChangesSignalsFewTimes) {
    watcher.watch({});
    for (int batch = 0; batch < 25; ++batch) {
        for (int i = 0; i < 20; ++i) move_in(root() / "Laptop", "f" + std::to_string(batch) + "-" + std::to_string(i));
        spin_for(40);
    }
    const qint64 last_change = clock.elapsed();
    spin_for(600);
    ASSERT_FALSE(signals_at.empty());
    EXPECT_LE(signals_at.size(), static_cast<std::size_t>(last_change / 250 + 2));
    for (std::size_t i = 1; i < signals_at.size(); ++i) EXPECT_GE(signals_at[i] - signals_at[i - 1], 240) << i;
    EXPECT_GE(signals_at.back(), last_change - 50);
}

TEST_F(FolderWatcherTest, WatchesNewDeviceFoldersAndTheCustomFoldersOfTheScansGiven) {
    const std::vector<tarvo::store::FolderScan> scans{{"Phone", custom().string()}, {"Gone", (home.path() / "none").string()}};
    watcher.watch(scans);
    EXPECT_TRUE(watcher.watched().contains(QString::fromStdString(custom().string())));
    EXPECT_FALSE(watcher.watched().contains(QString::fromStdString((home.path() / "none").string())));
    EXPECT_FALSE(watcher.watched().contains(QString::fromStdString(tarvo::store::temp_folder(home.env()).string())));

    move_in(custom(), "a.jpg");
    EXPECT_TRUE(next_signal()) << "a custom folder";
    spin_for(300);
    fs::create_directory(root() / "Tablet");
    EXPECT_TRUE(next_signal()) << "a device folder made";
    spin_for(300);
    move_in(root() / "Tablet", "b.jpg");
    EXPECT_TRUE(next_signal()) << "inside the new device folder";

    // The set given last replaces the one before.
    watcher.watch({});
    spin_for(300);
    const std::size_t before = signals_at.size();
    move_in(custom(), "c.jpg");
    spin_for(600);
    EXPECT_EQ(signals_at.size(), before);
}

// Subfolders are watched at every level, also those made later; a removed one is let go, a
// link to a folder is not followed, and past the bound deeper folders are left to the scan.
TEST_F(FolderWatcherTest, WatchesSubfoldersAtEveryLevelButNotThroughLinks) {
    const fs::path deep = root() / "Laptop" / "Album" / "رحلة";
    fs::create_directories(deep);
    fs::create_directories(root() / "Laptop" / ".versions" / "old");
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", root() / "Laptop" / "link");
    watcher.watch({});
    const QStringList watched = watcher.watched();
    EXPECT_TRUE(watched.contains(QFile::decodeName(deep.c_str())));
    EXPECT_FALSE(watched.contains(QFile::decodeName((root() / "Laptop" / "link").c_str())));
    EXPECT_FALSE(watched.contains(QFile::decodeName((root() / "Laptop" / ".versions").c_str())));

    move_in(deep, "a.jpg");
    EXPECT_TRUE(next_signal()) << "two levels down";
    spin_for(300);
    const std::size_t before_link = signals_at.size();
    move_in(home.path() / "elsewhere", "b.jpg");
    spin_for(400);
    EXPECT_EQ(signals_at.size(), before_link) << "through the link";
    fs::create_directories(deep / "new" / "newer");
    ASSERT_TRUE(next_signal()) << "a subfolder made";
    spin_for(300);
    move_in(deep / "new" / "newer", "c.jpg");
    EXPECT_TRUE(next_signal()) << "inside the subfolder made";
    spin_for(300);

    fs::remove_all(root() / "Laptop" / "Album");
    EXPECT_TRUE(next_signal()) << "a subfolder removed";
    spin_for(300);
    for (const QString& folder : watcher.watched()) EXPECT_FALSE(folder.contains("Album")) << folder.toStdString();
}

TEST_F(FolderWatcherTest, PastTheBoundTheShallowFoldersAreWatched) {
    fs::create_directories(root() / "Laptop" / "a" / "b" / "c");
    FolderWatcher bounded(home.env(), nullptr, 3);
    bounded.watch({});
    const QStringList watched = bounded.watched();
    EXPECT_EQ(watched.size(), 3);
    EXPECT_TRUE(watched.contains(QFile::decodeName((root() / "Laptop").c_str())));
    EXPECT_FALSE(watched.contains(QFile::decodeName((root() / "Laptop" / "a" / "b").c_str())));
}

// Only the program's own page may ask for watching.
TEST(HostObjectFolders, CallsFromAnotherPageAreIgnored) {
    tarvo::test::ScratchHome home;
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    fs::create_directories(tarvo::store::sync_root() / "Laptop");
    QWebEngineProfile profile;
    QWebEnginePage page(&profile);
    HostObject host(nullptr, &page, nullptr, {});
    int changes = 0;
    QObject::connect(&host, &HostObject::foldersChanged, [&] { ++changes; });
    host.watchFolders("[]");
    tarvo::test::ScratchHome::write(tarvo::store::sync_root() / "Laptop" / "x", "x");
    spin_for(500);
    EXPECT_EQ(changes, 0);
    setenv("HOME", saved.c_str(), 1);
}

}  // namespace

namespace {

// The changes taken now, by folder, as the page reads them.
std::map<std::string, tarvo::host::FolderChange> changes_of(FolderWatcher& watcher) {
    std::map<std::string, tarvo::host::FolderChange> found;
    for (auto& change : watcher.take_changes()) found[change.folder.toStdString()] = change;
    return found;
}

std::set<std::string> texts(const QStringList& list) {
    std::set<std::string> out;
    for (const QString& item : list) out.insert(item.toStdString());
    return out;
}

}  // namespace

// The page scans just the paths named: files written in place, made, moved or removed, and a
// folder moved in whole; a file is "closed" once written and closed, not while it is written.
TEST_F(FolderWatcherTest, NamesWhatChangedBelowEachFolder) {
    fs::create_directories(root() / "Laptop" / "docs");
    tarvo::test::ScratchHome::write(root() / "Laptop" / "docs" / "old.txt", "one");
    tarvo::test::ScratchHome::write(root() / "Laptop" / "gone.txt", "bye");
    fs::create_directories(home.path() / "outside" / "Album" / "2024");
    tarvo::test::ScratchHome::write(home.path() / "outside" / "Album" / "2024" / "a.jpg", "jpg");
    const std::vector<tarvo::store::FolderScan> scans{{"Phone", custom().string()}};
    watcher.watch(scans);

    {  // written in place: the same name, new bytes
        QFile file(QFile::decodeName((root() / "Laptop" / "docs" / "old.txt").c_str()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("two");
    }
    fs::remove(root() / "Laptop" / "gone.txt");
    fs::rename(home.path() / "outside" / "Album", custom() / "Album");
    QFile open_file(QFile::decodeName((custom() / "growing.bin").c_str()));
    ASSERT_TRUE(open_file.open(QIODevice::WriteOnly));
    open_file.write("still being written");
    open_file.flush();
    tarvo::test::ScratchHome::write(root() / "Laptop" / ".hidden", "x");
    tarvo::test::ScratchHome::write(root() / "Laptop" / "docs" / ".tarvoignore", "deep");
    tarvo::test::ScratchHome::write(root() / "Laptop" / ".tarvoignore", "*.tmp");
    ASSERT_TRUE(next_signal());
    spin_for(300);

    auto changes = changes_of(watcher);
    ASSERT_EQ(changes.count("Laptop"), 1u);
    const auto& laptop = changes["Laptop"];
    EXPECT_FALSE(laptop.all);
    EXPECT_EQ(texts(laptop.paths), (std::set<std::string>{"docs/old.txt", "gone.txt", ".tarvoignore"}));
    EXPECT_EQ(texts(laptop.closed), (std::set<std::string>{"docs/old.txt", ".tarvoignore"}));
    ASSERT_EQ(changes.count(custom().string()), 1u) << "a custom folder is named as its scan names it";
    const auto& phone = changes[custom().string()];
    EXPECT_EQ(texts(phone.paths), (std::set<std::string>{"Album", "growing.bin"}));
    EXPECT_TRUE(phone.closed.isEmpty());
    EXPECT_TRUE(changes_of(watcher).empty()) << "taken once";

    // The moved-in folder is watched now; the open file once closed counts as written whole.
    open_file.close();
    tarvo::test::ScratchHome::write(custom() / "Album" / "2024" / "b.jpg", "jpg");
    ASSERT_TRUE(next_signal());
    spin_for(300);
    changes = changes_of(watcher);
    EXPECT_EQ(texts(changes[custom().string()].paths), (std::set<std::string>{"growing.bin", "Album/2024/b.jpg"}));
    EXPECT_EQ(texts(changes[custom().string()].closed), (std::set<std::string>{"growing.bin", "Album/2024/b.jpg"}));
}

// A device folder made or removed, and a folder only partly watched, are scanned whole.
TEST_F(FolderWatcherTest, AFolderMadeOrPartlyWatchedIsScannedWhole) {
    watcher.watch({});
    fs::create_directories(root() / "Tablet" / "inner");
    ASSERT_TRUE(next_signal());
    spin_for(300);
    auto changes = changes_of(watcher);
    EXPECT_TRUE(changes["Tablet"].all);

    fs::create_directories(root() / "Laptop" / "a" / "b");
    FolderWatcher bounded(home.env(), nullptr, 3);
    bool signalled = false;
    QObject::connect(&bounded, &FolderWatcher::changed, [&] { signalled = true; });
    bounded.watch({});
    ASSERT_TRUE(spin_until([&] { return signalled; }, 2000));
    const QJsonObject taken = QJsonDocument::fromJson(bounded.take_changes_json().toUtf8()).object();
    std::set<std::string> partial;
    for (const auto& label : taken["partial"].toArray()) partial.insert(label.toString().toStdString());
    EXPECT_EQ(partial, (std::set<std::string>{"Laptop", "Tablet"}));
    for (const auto& change : taken["folders"].toArray()) EXPECT_TRUE(change.toObject()["all"].toBool());
    EXPECT_EQ(taken["folders"].toArray().size(), 2);
}
