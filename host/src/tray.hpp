#pragma once
// The tray icon "main-tray" with its two-item menu: "open" shows the main window and gives it
// focus, "quit" ends the program with code 0. The menu opens on a left and a right click; a
// double click acts as "open". The labels are fixed, whatever the page's language.
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QWidget;

namespace tarvo::host {

class Tray : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kOpenLabel = "افتح Tarvo Sync";
    static constexpr const char* kQuitLabel = "إغلاق بالكامل (Exit)";

    // Owned by `window` (or by the caller when there is none); the icon goes with it.
    explicit Tray(QWidget* window);
    ~Tray() override;

    // Puts the icon in the tray. False when the desktop offers no tray: the program runs on
    // without one.
    bool show();

    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_; }
    QAction* open_action() const { return open_; }
    QAction* quit_action() const { return quit_; }

    // Shows the window (restoring it when minimised) and brings it to the front.
    static void bring_to_front(QWidget* window);

private:
    void on_activated(QSystemTrayIcon::ActivationReason reason);

    QPointer<QWidget> window_;
    QMenu* menu_;
    QAction* open_;
    QAction* quit_;
    QSystemTrayIcon* icon_;
};

}  // namespace tarvo::host
