/*
 * Checks the tray icon's menu, its click behaviour and quitting, without needing a real tray: the
 * tests emit the icon's signals and trigger its actions themselves. The tray is created as a child
 * of a plain window, which it shows again and with which it is destroyed.
 */
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "tray.hpp"

using tarvo::host::Tray;

namespace {

TEST(Tray, MenuHoldsOpenAndQuitWithTheirFixedLabels) {
    QWidget window;
    auto* tray = new Tray(&window);
    EXPECT_EQ(tray->icon()->objectName(), "main-tray");
    EXPECT_EQ(tray->icon()->contextMenu(), tray->menu());
    const auto actions = tray->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    const struct {
        const char* id;
        QString label;
    } expected[] = {{"open", QString::fromUtf8("افتح Tarvo Sync")}, {"quit", QString::fromUtf8("إغلاق بالكامل (Exit)")}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(actions[i]->objectName(), expected[i].id);
        EXPECT_EQ(actions[i]->text(), expected[i].label);
        EXPECT_TRUE(actions[i]->isEnabled());
        EXPECT_TRUE(actions[i]->shortcut().isEmpty());
        EXPECT_TRUE(actions[i]->icon().isNull());
        EXPECT_FALSE(actions[i]->isSeparator());
    }
    // A left click opens the same menu.
    emit tray->icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(tray->menu()->isVisible());
    tray->menu()->hide();
}

TEST(Tray, OpenAndDoubleClickBringTheWindowBack) {
    QWidget window;
    auto* tray = new Tray(&window);
    emit tray->icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());
    window.hide();
    emit tray->icon()->activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(window.isVisible()) << "only a double click opens the window";
    // Starts from a minimised window, so the action must restore it and not merely show it.
    window.showMinimized();
    tray->open_action()->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

TEST(Tray, QuitEndsTheEventLoopWithCodeZero) {
    auto* window = new QWidget;
    QPointer<Tray> tray = new Tray(window);
    // Queued so that it fires once exec() runs; quitting before the loop starts would have no
    // effect.
    QTimer::singleShot(0, tray->quit_action(), &QAction::trigger);
    QTimer guard;  // only against a hang
    // Code 3 tells a timeout after 20 seconds from a proper quit with 0.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
    delete window;
    // The QPointer turns null when the tray is destroyed, which proves the window owns it.
    EXPECT_TRUE(tray.isNull()) << "the icon goes with the window";
}

}  // namespace
