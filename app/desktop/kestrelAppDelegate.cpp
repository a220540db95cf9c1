/*
 * Creates the main window and the screen controller, joins them at launch and takes them down in
 * order.
 */
#include "app/desktop/kestrelAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMainWindow>

#include "app/desktop/kestrelViewController.h"

namespace kestrel {

kestrelAppDelegate::kestrelAppDelegate()
    : mainWindow(std::make_unique<QMainWindow>()), controller(std::make_unique<kestrelViewController>()) {
    mainWindow->setObjectName(QStringLiteral("kestrelWindow"));
    mainWindow->setWindowTitle(QStringLiteral("kestrel"));
    mainWindow->setWindowIcon(QIcon(QStringLiteral(":/kestrel-app.svg")));
    auto* quit = new QAction(mainWindow.get());
    quit->setShortcuts({QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_W)});
    connect(quit, &QAction::triggered, mainWindow.get(), &QMainWindow::close);
    // The action sits in no menu, so it has to be added to the window for its shortcuts to work.
    mainWindow->addAction(quit);
}

kestrelAppDelegate::~kestrelAppDelegate() {
    controller.reset();
    mainWindow.reset();
}

bool kestrelAppDelegate::applicationDidFinishLaunching() {
    // The first call of view() builds the screen. The window then owns that widget, while the
    // controller keeps using it.
    mainWindow->setCentralWidget(controller->view());
    mainWindow->resize(500, 340);
    mainWindow->setMinimumSize(380, 300);
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
    return true;
}

}  // namespace kestrel
