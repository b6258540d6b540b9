#pragma once
// Watches the folders the page's folder scan reads, so that the page scans again soon after a
// file appears there instead of at its next periodic scan.
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <cstddef>
#include <vector>

#include "tarvo/store/environment.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::host {

class FolderWatcher : public QObject {
    Q_OBJECT
public:
    // Each watched folder costs the system a watch; past `max_watched` folders, changes deeper
    // in the trees are left to the periodic scan.
    static constexpr std::size_t kMaxWatched = 4096;

    explicit FolderWatcher(store::Environment env = store::Environment::process(), QObject* parent = nullptr,
                           std::size_t max_watched = kMaxWatched);

    // Watches the sync root, each folder inside it and the custom folders these scan requests
    // read, with their subfolders (not through links, not hidden ones), instead of what was
    // watched before.
    void watch(std::vector<store::FolderScan> custom_scans);
    // The folders watched now.
    QStringList watched() const { return watcher_.directories(); }

signals:
    // Something in a watched folder changed: 50 ms after a first change, then at most once
    // every 250 ms while changes keep coming.
    void changed();

private:
    void refresh();
    void follow_changes();
    void add_trees(QStringList tops, QSet<QString>& wanted) const;
    void schedule();

    store::Environment env_;
    std::vector<store::FolderScan> custom_scans_;
    std::size_t max_watched_;
    QString root_;
    QSet<QString> changed_folders_;  // since the last signal
    QFileSystemWatcher watcher_;
    QTimer timer_;
    QElapsedTimer since_signal_;
};

}  // namespace tarvo::host
