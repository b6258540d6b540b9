#pragma once
// Watches the folders the page's folder scan reads, so that the page scans again soon after a
// file appears there instead of at its next periodic scan.
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <vector>

#include "tarvo/store/environment.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::host {

class FolderWatcher : public QObject {
    Q_OBJECT
public:
    explicit FolderWatcher(store::Environment env = store::Environment::process(), QObject* parent = nullptr);

    // Watches the sync root, each folder directly inside it and the custom folders these scan
    // requests read, instead of what was watched before.
    void watch(std::vector<store::FolderScan> custom_scans);
    // The folders watched now.
    QStringList watched() const { return watcher_.directories(); }

signals:
    // Something in a watched folder changed: 50 ms after a first change, then at most once
    // every 250 ms while changes keep coming.
    void changed();

private:
    void refresh();
    void schedule();

    store::Environment env_;
    std::vector<store::FolderScan> custom_scans_;
    QString root_;
    QFileSystemWatcher watcher_;
    QTimer timer_;
    QElapsedTimer since_signal_;
};

}  // namespace tarvo::host
