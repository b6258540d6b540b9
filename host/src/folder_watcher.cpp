/*
 * Watches the sync root and the custom folders with their subfolders, and gathers the changes for
 * each folder label until they are taken. The platform's Backend passes raw changes to event,
 * which drops hidden names and adds or removes watches as folders come and go; note then files
 * each path under its label in pending_. schedule gathers bursts into one changed signal, after
 * which take_changes hands out the state and empties it. Where detail is lost, through too many
 * paths, lost events or folders that could not be watched, the label is marked to be scanned
 * whole. Nothing is watched until watch is called.
 */
#include "folder_watcher.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <deque>
#include <utility>

#include "tarvo/store/paths.hpp"

#ifdef __linux__
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#include <QFileSystemWatcher>
#endif

namespace tarvo::host {

namespace {

// The least wait between a change and its signal, so that a burst of changes is gathered into one.
constexpr int kFirstDelayMs = 50;
// The least distance between two signals.
constexpr int kIntervalMs = 250;
// As deep as the scan goes: a file's path has at most 64 parts.
constexpr int kMaxDepth = 63;

QString folder_text(const std::filesystem::path& path) { return QFile::decodeName(path.c_str()); }

const QString kIgnoreFile = QString::fromUtf8(store::kIgnoreFileName.data(), static_cast<qsizetype>(store::kIgnoreFileName.size()));

// Subfolders as the scan enters them: no links, no hidden ones (the temporary and versions
// folders among them).
QStringList subfolders(const QString& folder) {
    // Without QDir::Hidden in the filter, entryList leaves hidden folders out.
    const QDir dir(folder);
    QStringList paths;
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) paths.append(dir.filePath(name));
    return paths;
}

// The added slash keeps "/a/bc" from counting as inside "/a/b". A folder is not inside itself.
bool is_inside(const QString& path, const QString& folder) { return path.startsWith(folder + u'/'); }

}  // namespace

#ifdef __linux__

// inotify: every change of a name in a watched folder, with the name, including writes to a
// file in place (which a folder watch of QFileSystemWatcher does not report).
class FolderWatcher::Backend {
public:
    // Non-blocking, so that read_events can read until the queue is empty; close-on-exec, so that
    // started programs do not inherit the descriptor.
    explicit Backend(FolderWatcher& owner) : owner_(owner), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) {
            qWarning("The folder watch is off: %s", std::strerror(errno));
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, &owner_, [this] { read_events(); });
    }
    ~Backend() {
        // The notifier goes first, so that it does not outlive the descriptor it listens on.
        notifier_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    bool add(const QString& folder) {
        if (fd_ < 0) return false;
        // IN_ONLYDIR and IN_DONT_FOLLOW refuse a path that has meanwhile become a file or a link.
        // IN_EXCL_UNLINK ends events for files that are already unlinked but still open. IN_MODIFY
        // and IN_CLOSE_WRITE are both asked for, so that a file being written can be told from a
        // finished one.
        constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                        IN_EXCL_UNLINK;
        const int wd = ::inotify_add_watch(fd_, QFile::encodeName(folder).constData(), kMask);
        if (wd < 0) return false;
        // A folder moved within the tree keeps its watch (one per folder, not per name).
        if (const auto old = folder_of_.find(wd); old != folder_of_.end() && old.value() != folder) wd_of_.remove(old.value());
        // The two maps mirror each other, and remove and handle rely on that.
        folder_of_.insert(wd, folder);
        wd_of_.insert(folder, wd);
        return true;
    }
    void remove(const QString& folder) {
        const auto found = wd_of_.find(folder);
        if (found == wd_of_.end()) return;
        const int wd = found.value();
        wd_of_.erase(found);
        // The descriptor may by now stand for another path of the same folder; then the watch
        // stays.
        if (folder_of_.value(wd) == folder) {
            // Forgotten before the watch is removed: the IN_IGNORED event that follows then finds
            // no entry and is dropped.
            folder_of_.remove(wd);
            ::inotify_rm_watch(fd_, wd);
        }
    }
    bool has(const QString& folder) const { return wd_of_.contains(folder); }
    std::size_t count() const { return static_cast<std::size_t>(wd_of_.size()); }
    QStringList folders() const { return wd_of_.keys(); }

private:
    void read_events() {
        // Events are read in place from the buffer, which therefore needs their alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            // With a non-blocking descriptor an empty queue ends the loop here, as an error does.
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events vary in length: the name, with its padding, follows the fixed part.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }

    void handle(const inotify_event& event) {
        // Tested before the look-up, because an overflow event belongs to no watch.
        if (event.mask & IN_Q_OVERFLOW) return owner_.overflow();
        const auto found = folder_of_.find(event.wd);
        // Events still queued for a removed watch end here, for instance the IN_MOVE_SELF that
        // follows the parent's IN_MOVED_FROM.
        if (found == folder_of_.end()) return;
        const QString folder = found.value();
        // The kernel has dropped the watch. The path may have been watched anew under another
        // descriptor, and that entry must stay.
        if (event.mask & IN_IGNORED) {
            folder_of_.erase(found);
            if (wd_of_.value(folder) == event.wd) wd_of_.remove(folder);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return owner_.folder_gone(folder);
        if (event.len == 0) return;  // the folder's own times or rights
        const QString name = QFile::decodeName(event.name);
        const bool is_folder = (event.mask & IN_ISDIR) != 0;
        // A file moved in counts as closed, since it arrives under its name without being written
        // there. A created one counts as written, because its content may still follow. A change
        // of rights or times sets none of the four flags, yet its path is still noted.
        owner_.event(folder, name, is_folder, (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0,
                     (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0, (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0,
                     (event.mask & (IN_MODIFY | IN_CREATE)) != 0);
    }

    FolderWatcher& owner_;
    int fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QHash<int, QString> folder_of_;
    QHash<QString, int> wd_of_;
};

#else

// Elsewhere the folder watch names only the folder that changed: its tree is scanned again.
class FolderWatcher::Backend {
public:
    explicit Backend(FolderWatcher& owner) : owner_(owner) {
        QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, &owner_, [this](const QString& folder) {
            if (!QFileInfo(folder).isDir()) return owner_.folder_gone(folder);
            const QString parent = QFileInfo(folder).path();
            // The folder is passed on as a name within its parent. For a label's top folder the
            // relative path is then empty, which makes note mark the whole label.
            owner_.event(parent, QFileInfo(folder).fileName(), true, true, false, false, true);
        });
    }
    bool add(const QString& folder) { return watcher_.addPath(folder); }
    void remove(const QString& folder) { watcher_.removePath(folder); }
    bool has(const QString& folder) const { return watcher_.directories().contains(folder); }
    std::size_t count() const { return static_cast<std::size_t>(watcher_.directories().size()); }
    QStringList folders() const { return watcher_.directories(); }

private:
    FolderWatcher& owner_;
    QFileSystemWatcher watcher_;
};

#endif

FolderWatcher::FolderWatcher(store::Environment env, QObject* parent, std::size_t max_watched)
    : QObject(parent), env_(std::move(env)), max_watched_(max_watched), backend_(std::make_unique<Backend>(*this)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early, closer than the interval
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Restarted before the signal, so that a change noted while the slots run is already
        // spaced from it.
        since_signal_.start();
        emit changed();
    });
}

// Defined here because backend_ can only be destroyed where Backend is a complete type.
FolderWatcher::~FolderWatcher() = default;

QStringList FolderWatcher::watched() const { return backend_->folders(); }

QStringList FolderWatcher::partly_watched() const { return QStringList(partial_.begin(), partial_.end()); }

void FolderWatcher::watch(std::vector<store::FolderScan> custom_scans) {
    custom_scans_ = std::move(custom_scans);
    // Cleared before refresh, which may itself mark labels that could not be watched completely;
    // clearing afterwards would lose those marks.
    pending_.clear();
    refresh();
}

// Works out the folders afresh and makes all watches anew. Changes gathered in pending_ stay.
void FolderWatcher::refresh() {
    root_ = folder_text(store::sync_root(env_));
    custom_tops_.clear();
    custom_labels_.clear();
    partial_.clear();
    for (const auto& scan : custom_scans_) {
        if (const auto folder = store::custom_folder(scan)) {
            // Cleaned because tops and event paths are compared as text.
            const QString path = QDir::cleanPath(folder_text(*folder));
            custom_tops_.append(path);
            custom_labels_.insert(path, QString::fromStdString(scan.custom_path));
        }
    }
    // The deepest first: a custom folder inside another is its own.
    std::sort(custom_tops_.begin(), custom_tops_.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // All watches go first: add_trees skips a folder that is already watched, together with
    // everything below it.
    for (const QString& folder : backend_->folders()) backend_->remove(folder);
    QStringList tops{root_};
    tops.append(custom_tops_);
    add_trees(tops);
    if (!partial_.isEmpty()) schedule();  // the page learns soon that it must scan those folders whole
}

// Watches the folders `tops` with their subfolders, the shallow ones first, until the bound is
// reached; a folder left out leaves its watched folder partly watched.
void FolderWatcher::add_trees(const QStringList& tops) {
    // The queue makes the walk breadth-first, so the upper levels of every top are watched before
    // the bound cuts off deeper ones.
    std::deque<std::pair<QString, int>> queue;
    for (const QString& top : tops) queue.emplace_back(top, 0);
    std::size_t count = backend_->count();
    while (!queue.empty()) {
        auto [folder, depth] = std::move(queue.front());
        queue.pop_front();
        if (backend_->has(folder) || !QFileInfo(folder).isDir()) continue;
        if (count >= max_watched_ || !backend_->add(folder)) {
            QString label;
            QString relative;
            // The sync root itself has no label, so nothing is marked when it is the folder left
            // out.
            if (locate(folder, label, relative)) {
                partial_.insert(label);
                note_all(label);
            }
            continue;
        }
        ++count;
        // A top has depth 0 and a file in it one part, so a file in a folder at depth 63 has 64
        // parts.
        if (depth >= kMaxDepth) continue;
        // Listed only after the folder is watched: a subfolder made in between shows up in the
        // list, as an event or both, and the has test drops the second.
        for (QString& sub : subfolders(folder)) queue.emplace_back(std::move(sub), depth + 1);
    }
}

// Loops over a list of its own, so removing watches on the way does not disturb it.
void FolderWatcher::forget_tree(const QString& folder) {
    for (const QString& path : backend_->folders()) {
        if (path == folder || is_inside(path, folder)) backend_->remove(path);
    }
}

// Hidden names are neither scanned nor synced (the index's own file among them), except the
// ignore patterns at the top of a watched folder.
bool FolderWatcher::hidden_to_scan(const QString& folder, const QString& name) const {
    if (!name.startsWith(u'.')) return false;
    if (name != kIgnoreFile) return true;
    // The ignore file counts directly inside a folder of the sync root or at the top of a custom
    // folder, but not in the sync root itself or further down.
    return folder == root_ || !(QFileInfo(folder).path() == root_ || custom_labels_.contains(folder));
}

// Custom tops are tried before the sync root, the longest path first, so the innermost one wins.
// With the root "/s", the path "/s/phone/docs/x.txt" gives the label "phone" and the relative path
// "docs/x.txt"; "/s/phone" gives an empty relative path. Both outputs count only when the result
// is true.
bool FolderWatcher::locate(const QString& path, QString& label, QString& relative) const {
    for (const QString& top : custom_tops_) {
        if (path == top || is_inside(path, top)) {
            label = custom_labels_.value(top);
            relative = path.mid(top.size() + 1);
            return true;
        }
    }
    if (!is_inside(path, root_)) return false;
    const QString rest = path.mid(root_.size() + 1);
    const qsizetype slash = rest.indexOf(u'/');
    label = slash < 0 ? rest : rest.left(slash);
    relative = slash < 0 ? QString() : rest.mid(slash + 1);
    return !label.startsWith(u'.');
}

void FolderWatcher::event(const QString& folder, const QString& name, bool is_folder, bool appeared, bool gone,
                          bool closed, bool written) {
    if (hidden_to_scan(folder, name)) return;
    const QString path = folder + u'/' + name;
    if (is_folder) {
        if (gone) forget_tree(path);
        // What a folder already holds when it appears gets no events of its own; only the folder's
        // path is noted below.
        if (appeared) add_trees({path});
    } else if (folder == root_) {
        return;  // a file in the sync root belongs to no device
    }
    note(path, !is_folder && closed, written);
}

void FolderWatcher::folder_gone(const QString& folder) {
    if (folder == root_ || custom_labels_.contains(folder)) {
        // The sync root or a custom folder itself went or moved: watch again what is there now.
        refresh();
        if (folder == root_) {
            for (const QString& path : backend_->folders()) note_all(QFileInfo(path).fileName());
        } else {
            note_all(custom_labels_.value(folder));
        }
        return;
    }
    // Only the watches go here; that a subfolder is gone is noted through the event of its parent.
    forget_tree(folder);
}

void FolderWatcher::overflow() {
    // Events were lost: every folder is scanned whole, and what is watched is made anew.
    refresh();
    // Taken after refresh, so that the labels match the folders that exist now.
    QStringList labels = custom_labels_.values();
    for (const QString& sub : subfolders(root_)) labels.append(QFileInfo(sub).fileName());
    for (const QString& label : labels) note_all(label);
}

void FolderWatcher::note(const QString& path, bool closed, bool written) {
    QString label;
    QString relative;
    if (!locate(path, label, relative)) return;
    if (relative.isEmpty()) return note_all(label);
    Pending& pending = pending_[label];
    // Once a label is to be scanned whole, single paths add nothing.
    if (!pending.all) {
        pending.paths.insert(relative);
        // closed holds the paths whose last write has ended: a close adds the path, and a later
        // write takes it out until the next close.
        if (closed) pending.closed.insert(relative);
        else if (written) pending.closed.remove(relative);
        if (pending.paths.size() > kMaxPaths) note_all(label);
    }
    schedule();
}

// The flag replaces the single paths, so both sets are emptied.
void FolderWatcher::note_all(const QString& label) {
    Pending& pending = pending_[label];
    pending.all = true;
    pending.paths.clear();
    pending.closed.clear();
    schedule();
}

// Each change is handed out once; a second call without new changes returns nothing.
std::vector<FolderChange> FolderWatcher::take_changes() {
    std::vector<FolderChange> changes;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        FolderChange change{it.key(), QStringList(it->paths.begin(), it->paths.end()),
                            QStringList(it->closed.begin(), it->closed.end()), it->all};
        changes.push_back(std::move(change));
    }
    pending_.clear();
    return changes;
}

// One finished file gives
// {"folders":[{"closed":["a.txt"],"folder":"phone","paths":["a.txt"]}],"partial":[]}. Taking the
// changes does not empty "partial", which lasts until the next refresh.
QString FolderWatcher::take_changes_json() {
    QJsonArray folders;
    for (const FolderChange& change : take_changes()) {
        QJsonObject item{{"folder", change.folder}};
        if (change.all) {
            item.insert("all", true);
        } else {
            item.insert("paths", QJsonArray::fromStringList(change.paths));
            item.insert("closed", QJsonArray::fromStringList(change.closed));
        }
        folders.append(item);
    }
    const QJsonObject whole{{"folders", folders}, {"partial", QJsonArray::fromStringList(partly_watched())}};
    return QString::fromUtf8(QJsonDocument(whole).toJson(QJsonDocument::Compact));
}

void FolderWatcher::schedule() {
    if (timer_.isActive()) return;  // the coming signal covers this change too
    // Before the first signal the interval counts as over, so the wait is 50 ms. With the last
    // signal 100 ms ago it is 150 ms, and with 240 ms it is again 50 ms.
    const qint64 since = since_signal_.isValid() ? since_signal_.elapsed() : kIntervalMs;
    timer_.start(static_cast<int>(std::max<qint64>(kFirstDelayMs, kIntervalMs - since)));
}

}  // namespace tarvo::host
