#pragma once
// Starts the application: the one window, with the screen controller's view in it, made
// key and visible.
#include <QObject>
#include <memory>

class QMainWindow;

namespace kestrel {

class kestrelViewController;

class kestrelAppDelegate : public QObject {
    Q_OBJECT

public:
    kestrelAppDelegate();
    ~kestrelAppDelegate() override;

    // What the launch does; answers true.
    bool applicationDidFinishLaunching();

    QMainWindow* window() const { return mainWindow.get(); }
    kestrelViewController* viewController() const { return controller.get(); }

private:
    // The controller goes first: it waits for a running library identification, whose
    // changes of the screen need the window's widgets until then.
    std::unique_ptr<QMainWindow> mainWindow;
    std::unique_ptr<kestrelViewController> controller;
};

}  // namespace kestrel
