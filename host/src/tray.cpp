/*
 * Ties a tray icon and its menu to one window. Opening, from the menu or by double click, goes
 * through bring_to_front(), which later starts of the program use as well; quitting leaves the
 * event loop. As a child of the window, the tray is destroyed along with it.
 */
#include "tray.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QWidget>

namespace tarvo::host {

Tray::Tray(QWidget* window)
    : QObject(window),
      window_(window),
      menu_(new QMenu),
      open_(new QAction(QString::fromUtf8(kOpenLabel), menu_)),
      quit_(new QAction(QString::fromUtf8(kQuitLabel), menu_)),
      icon_(new QSystemTrayIcon(this)) {
    open_->setObjectName("open");
    quit_->setObjectName("quit");
    menu_->addAction(open_);
    menu_->addAction(quit_);
    icon_->setObjectName("main-tray");
    if (window != nullptr) icon_->setIcon(window->windowIcon());
    icon_->setContextMenu(menu_);
    connect(open_, &QAction::triggered, this, [this] { bring_to_front(window_); });
    // The event loop ends with code 0; the window and the icon go with it.
    connect(quit_, &QAction::triggered, this, [] { QCoreApplication::exit(0); });
    connect(icon_, &QSystemTrayIcon::activated, this, &Tray::on_activated);
}

Tray::~Tray() {
    icon_->hide();
    // The menu has no parent and setContextMenu() takes no ownership, so it is deleted here, and
    // its two actions go with it.
    delete menu_;
}

bool Tray::show() {
    icon_->show();
    // Reports whether the desktop has a tray, not whether the icon is visible.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::on_activated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::DoubleClick:
            bring_to_front(window_);
            break;
        case QSystemTrayIcon::Trigger:
            // A left click opens the same menu as a right click.
            menu_->popup(QCursor::pos());
            break;
        default:
            break;
    }
}

void Tray::bring_to_front(QWidget* window) {
    if (window == nullptr) return;
    // Clears only the minimised bit, so a maximised window comes back maximised.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace tarvo::host
