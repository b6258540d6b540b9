#pragma once
// Turns files dragged from the system over the window into the page's four file drop events,
// as JSON: {"kind":"enter","paths":[...],"x":X,"y":Y}, {"kind":"over","x":X,"y":Y},
// {"kind":"drop","paths":[...],"x":X,"y":Y} and {"kind":"leave"}. Positions are physical
// pixels of the window's content area, paths absolute. Installed on the web view's render
// widget, it takes these drags away from the web view, which never sees a file drop; drags
// without local files pass on untouched.
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;
class QDropEvent;

namespace tarvo::host {

class FileDrops : public QObject {
    Q_OBJECT
public:
    // `window`: the widget whose content area the positions are relative to.
    explicit FileDrops(QWidget* window);

signals:
    void fileDrop(const QString& event_json);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    bool dragging_ = false;
};

}  // namespace tarvo::host
