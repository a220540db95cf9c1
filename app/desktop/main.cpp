// kestrel-app: the desktop window of kestrel.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include "app/desktop/kestrelAppDelegate.h"
#include "platform/Log.h"

namespace {

// Starts the desktop window, or answers a help or version request on the command line and ends.
// Both paths in main set the application's name and version and fill a parser through the same two
// helpers, so they print the same text; names must be set before process(), which prints them.
void describe(QCommandLineParser& options) {
    options.setApplicationDescription(QStringLiteral(
        "Names a piece of music: record what the microphone hears, or pick a song of your music folder.\n"
        "The service is set in $XDG_CONFIG_HOME/kestrel/kestrel.conf or by KESTREL_SERVICE_HOST and "
        "KESTREL_API_KEY; with neither, the local `kestrel serve` is asked.\n"
        "Keys: R or Space records and stops, P or Ctrl+O picks a song, Ctrl+Q quits."));
    options.addHelpOption();
    options.addVersionOption();
}

void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("kestrel-app"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTREL_VERSION));
}

}  // namespace

int main(int argc, char** argv) {
    // --help and --version answer without a display.
    for (int i = 1; i < argc; ++i) {
        // Only whole arguments match: a combined -hv passes this loop and is answered by the
        // second parser, after QApplication has started.
        const QByteArray argument(argv[i]);
        if (argument == "-h" || argument == "--help" || argument == "--help-all" || argument == "-v" ||
            argument == "--version") {
            QCoreApplication core(argc, argv);
            nameApplication();
            QCommandLineParser options;
            describe(options);
            options.process(core);
            return 0;
        }
    }

    QApplication application(argc, argv);
    nameApplication();
    QApplication::setApplicationDisplayName(QStringLiteral("kestrel"));
    QApplication::setDesktopFileName(QStringLiteral("kestrel-app"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrel-app.svg")));
    QCommandLineParser options;
    describe(options);
    // Runs after QApplication is built, which takes Qt's own options such as -platform out of the
    // arguments; an unknown option ends the program here.
    options.process(application);

    kestrel::Log::setProgramName("kestrel-app");
    // Declared after application, so it is destroyed first when main returns.
    kestrel::kestrelAppDelegate appDelegate;
    appDelegate.applicationDidFinishLaunching();
    return application.exec();
}
