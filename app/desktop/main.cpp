// kestrel-app: the desktop window of kestrel.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include "app/desktop/kestrelAppDelegate.h"
#include "platform/Log.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-app"));
    QApplication::setApplicationDisplayName(QStringLiteral("kestrel"));
    QApplication::setApplicationVersion(QStringLiteral(KESTREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kestrel-app"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrel-app.svg")));

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral(
        "Names a piece of music: record what the microphone hears, or pick a song of your music folder.\n"
        "The service is set in $XDG_CONFIG_HOME/kestrel/kestrel.conf or by KESTREL_SERVICE_HOST and "
        "KESTREL_API_KEY; with neither, the local `kestrel serve` is asked."));
    options.addHelpOption();
    options.addVersionOption();
    options.process(application);

    kestrel::Log::setProgramName("kestrel-app");
    kestrel::kestrelAppDelegate appDelegate;
    appDelegate.applicationDidFinishLaunching();
    return application.exec();
}
