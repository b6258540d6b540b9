#include "folder_watcher.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <deque>
#include <utility>

namespace tarvo::host {

namespace {

constexpr int kFirstDelayMs = 50;
constexpr int kIntervalMs = 250;
// As deep as the scan goes: a file's path has at most 64 parts.
constexpr int kMaxDepth = 63;

QString folder_text(const std::filesystem::path& path) { return QFile::decodeName(path.c_str()); }

// Subfolders as the scan enters them: no links, no hidden ones (the temporary and versions
// folders among them).
QStringList subfolders(const QString& folder) {
    const QDir dir(folder);
    QStringList paths;
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) paths.append(dir.filePath(name));
    return paths;
}

bool is_inside(const QString& path, const QString& folder) { return path.startsWith(folder + u'/'); }

}  // namespace

FolderWatcher::FolderWatcher(store::Environment env, QObject* parent, std::size_t max_watched)
    : QObject(parent), env_(std::move(env)), max_watched_(max_watched) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early, closer than the interval
    connect(&timer_, &QTimer::timeout, this, [this] {
        follow_changes();
        since_signal_.start();
        emit changed();
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& folder) {
        changed_folders_.insert(folder);
        schedule();
    });
}

void FolderWatcher::watch(std::vector<store::FolderScan> custom_scans) {
    custom_scans_ = std::move(custom_scans);
    changed_folders_.clear();
    refresh();
}

void FolderWatcher::refresh() {
    root_ = folder_text(store::sync_root(env_));
    QSet<QString> wanted{root_};
    QStringList tops = subfolders(root_);
    for (const auto& scan : custom_scans_) {
        if (const auto folder = store::custom_folder(scan)) tops.append(folder_text(*folder));
    }
    add_trees(tops, wanted);
    QStringList gone;
    for (const QString& folder : watcher_.directories()) {
        if (!wanted.remove(folder)) gone.append(folder);
    }
    if (!gone.isEmpty()) watcher_.removePaths(gone);
    if (!wanted.isEmpty()) watcher_.addPaths(QStringList(wanted.begin(), wanted.end()));
}

// Folders made, renamed or removed in a changed folder change what is watched: a removed one is
// let go with its subfolders, a new one is watched with its own.
void FolderWatcher::follow_changes() {
    const QSet<QString> folders = std::exchange(changed_folders_, {});
    if (folders.contains(root_)) {
        refresh();
        return;
    }
    const QStringList watched_list = watcher_.directories();
    const QSet<QString> watched(watched_list.begin(), watched_list.end());
    QStringList gone;
    QStringList fresh;
    for (const QString& folder : folders) {
        const bool exists = QFileInfo(folder).isDir();
        for (const QString& path : watched) {
            if ((path == folder && !exists) || (is_inside(path, folder) && !QFileInfo::exists(path))) gone.append(path);
        }
        if (!exists) continue;
        for (const QString& sub : subfolders(folder)) {
            if (!watched.contains(sub)) fresh.append(sub);
        }
    }
    if (!gone.isEmpty()) watcher_.removePaths(gone);
    if (fresh.isEmpty()) return;
    QSet<QString> wanted = watched;
    for (const QString& path : gone) wanted.remove(path);
    const qsizetype before = wanted.size();
    add_trees(fresh, wanted);
    if (wanted.size() == before) return;
    for (const QString& path : watcher_.directories()) wanted.remove(path);
    watcher_.addPaths(QStringList(wanted.begin(), wanted.end()));
}

// Adds the folders `tops` with their subfolders to `wanted`, the shallow ones first, until the
// bound is reached.
void FolderWatcher::add_trees(QStringList tops, QSet<QString>& wanted) const {
    std::deque<std::pair<QString, int>> queue;
    for (QString& top : tops) queue.emplace_back(std::move(top), 0);
    while (!queue.empty() && static_cast<std::size_t>(wanted.size()) < max_watched_) {
        auto [folder, depth] = std::move(queue.front());
        queue.pop_front();
        if (wanted.contains(folder) || !QFileInfo(folder).isDir()) continue;
        wanted.insert(folder);
        if (depth >= kMaxDepth) continue;
        for (QString& sub : subfolders(folder)) queue.emplace_back(std::move(sub), depth + 1);
    }
}

void FolderWatcher::schedule() {
    if (timer_.isActive()) return;  // the coming signal covers this change too
    const qint64 since = since_signal_.isValid() ? since_signal_.elapsed() : kIntervalMs;
    timer_.start(static_cast<int>(std::max<qint64>(kFirstDelayMs, kIntervalMs - since)));
}

}  // namespace tarvo::host
