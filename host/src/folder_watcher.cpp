#include "folder_watcher.hpp"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>

namespace tarvo::host {

namespace {

constexpr int kFirstDelayMs = 50;
constexpr int kIntervalMs = 250;

QString folder_text(const std::filesystem::path& path) { return QFile::decodeName(path.c_str()); }

}  // namespace

FolderWatcher::FolderWatcher(store::Environment env, QObject* parent) : QObject(parent), env_(std::move(env)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early, closer than the interval
    connect(&timer_, &QTimer::timeout, this, [this] {
        since_signal_.start();
        emit changed();
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& folder) {
        // A device folder made, renamed or removed in the root changes what is watched.
        if (folder == root_) refresh();
        schedule();
    });
}

void FolderWatcher::watch(std::vector<store::FolderScan> custom_scans) {
    custom_scans_ = std::move(custom_scans);
    refresh();
}

void FolderWatcher::refresh() {
    root_ = folder_text(store::sync_root(env_));
    QSet<QString> wanted{root_};
    // Hidden folders (the temporary files among them) are not scanned, so not watched.
    const QDir root(root_);
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) wanted.insert(root.filePath(name));
    for (const auto& scan : custom_scans_) {
        if (const auto folder = store::custom_folder(scan)) wanted.insert(folder_text(*folder));
    }
    QStringList gone;
    for (const QString& folder : watcher_.directories()) {
        if (!wanted.remove(folder)) gone.append(folder);
    }
    if (!gone.isEmpty()) watcher_.removePaths(gone);
    if (!wanted.isEmpty()) watcher_.addPaths(QStringList(wanted.begin(), wanted.end()));
}

void FolderWatcher::schedule() {
    if (timer_.isActive()) return;  // the coming signal covers this change too
    const qint64 since = since_signal_.isValid() ? since_signal_.elapsed() : kIntervalMs;
    timer_.start(static_cast<int>(std::max<qint64>(kFirstDelayMs, kIntervalMs - since)));
}

}  // namespace tarvo::host
