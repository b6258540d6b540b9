#pragma once
// Watches the folders the page's folder scan reads and names what changed in them, so that the
// page takes just those paths into the index soon after they change, instead of scanning whole
// trees at its next periodic scan.
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstddef>
#include <memory>
#include <vector>

#include "tarvo/store/environment.hpp"
#include "tarvo/store/file_store.hpp"

namespace tarvo::host {

// What changed in one watched folder since the last take: paths relative to it, files or
// folders (a folder's whole tree is to be scanned again); `closed` those files last seen
// closed after writing or moved in whole; `all` when the watcher cannot say (too many
// changes, events lost, the folder itself made, moved or removed).
struct FolderChange {
    QString folder;  // the device folder's name, or the custom folder as the scan request names it
    QStringList paths;
    QStringList closed;
    bool all = false;
};

class FolderWatcher : public QObject {
    Q_OBJECT
public:
    // Each watched folder costs the system a watch; past `max_watched` folders, changes deeper
    // in the trees are not seen, and such a folder is reported as partly watched.
    static constexpr std::size_t kMaxWatched = 65536;
    // Past this many changed paths in one folder, a scan of the whole folder is cheaper.
    static constexpr int kMaxPaths = 10000;

    explicit FolderWatcher(store::Environment env = store::Environment::process(), QObject* parent = nullptr,
                           std::size_t max_watched = kMaxWatched);
    ~FolderWatcher() override;

    // Watches the sync root, each folder inside it and the custom folders these scan requests
    // read, with their subfolders (not through links, not hidden ones), instead of what was
    // watched before.
    void watch(std::vector<store::FolderScan> custom_scans);
    // The folders watched now.
    QStringList watched() const;
    // The folders whose trees are only partly watched (the bound was reached): only a scan of
    // the whole folder finds their changes.
    QStringList partly_watched() const;

    // What changed since the last call, by folder.
    std::vector<FolderChange> take_changes();
    // The same as JSON: {"folders":[{"folder","paths","closed","all"}],"partial":[folder...]}.
    QString take_changes_json();

signals:
    // Something in a watched folder changed: 50 ms after a first change, then at most once
    // every 250 ms while changes keep coming.
    void changed();

private:
    struct Pending {
        QSet<QString> paths;
        QSet<QString> closed;
        bool all = false;
    };
    class Backend;

    void refresh();
    void add_trees(const QStringList& tops);
    void forget_tree(const QString& folder);
    void note(const QString& path, bool closed, bool written);
    void note_all(const QString& label);
    bool hidden_to_scan(const QString& folder, const QString& name) const;
    // The watched folder `path` lies in (its label) and the path below it; false outside every one.
    bool locate(const QString& path, QString& label, QString& relative) const;
    void schedule();

    // What the backend reports: a name in a watched folder changed; events were lost.
    friend class Backend;
    void event(const QString& folder, const QString& name, bool is_folder, bool appeared, bool gone, bool closed,
               bool written);
    void folder_gone(const QString& folder);
    void overflow();

    store::Environment env_;
    std::vector<store::FolderScan> custom_scans_;
    std::size_t max_watched_;
    QString root_;
    QStringList custom_tops_;                  // absolute paths of the watched custom folders
    QHash<QString, QString> custom_labels_;    // by absolute path: the folder as the scan names it
    QSet<QString> partial_;                    // labels of partly watched folders
    QHash<QString, Pending> pending_;          // by label
    std::unique_ptr<Backend> backend_;
    QTimer timer_;
    QElapsedTimer since_signal_;
};

}  // namespace tarvo::host
