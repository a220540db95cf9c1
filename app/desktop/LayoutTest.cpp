// Every layout fits every size the window allows and the screen: the window at its
// smallest with a long answer, and the dialogs on a 1280×800 screen at twice the scale.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <fstream>

#include "app/desktop/MediaPicker.h"
#include "app/desktop/SettingsDialog.h"
#include "app/desktop/kestrelAppDelegate.h"
#include "app/desktop/kestrelViewController.h"
#include "tests/Fixtures.h"
#include "tests/TaggedMusic.h"

using namespace kestrel;

namespace {

// Inside `room`, on screen.
bool within(const QRect& rect, const QRect& room) { return room.contains(rect); }

// A child's own geometry is relative to its parent, so its corner is mapped to the screen before
// it is compared with the screen's room.
QRect onScreen(QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

}  // namespace

class LayoutTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot first and cleanupTestCase last, with the tests between them in the
    // order declared; both tests share the one running app.
    void initTestCase();
    void cleanupTestCase();
    void aLongAnswerScrollsAtTheSmallestSize();
    void thePickerAndTheSettingsFitTheScreen();

private:
    // Declared in the order of creation, so that the app, which uses both folders, is also the
    // first to be destroyed.
    std::unique_ptr<test::XdgSandbox> sandbox;
    std::unique_ptr<test::TempDir> music;
    std::unique_ptr<kestrelAppDelegate> app;
};

void LayoutTest::initTestCase() {
    // Guards the setup in main: 1280 / 2 = 640 and 800 / 2 = 400. On any other screen the checks
    // below would prove nothing about this one.
    QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(640, 400));  // 1280×800 at scale 2
    sandbox = std::make_unique<test::XdgSandbox>();
    music = std::make_unique<test::TempDir>();
    // Set before the app is created, so that the app finds the music folder made here and not the
    // user's own.
    qputenv("XDG_MUSIC_DIR", QByteArray::fromStdString(music->path().string()));
    // Three songs with empty tags; the picker test counts on exactly this number.
    for (int i = 1; i <= 3; ++i)
        test::makeTaggedSong(music->path() / ("song " + std::to_string(i) + ".wav"), 2.0, "", "");
    app = std::make_unique<kestrelAppDelegate>();
    QVERIFY(app->applicationDidFinishLaunching());
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
}

void LayoutTest::cleanupTestCase() {
    // The reverse of creation: the app goes while its folders still exist.
    app.reset();
    music.reset();
    sandbox.reset();
}

void LayoutTest::aLongAnswerScrollsAtTheSmallestSize() {
    QMainWindow* window = app->window();
    const QRect room = window->screen()->availableGeometry();
    window->resize(window->minimumSize());
    QVERIFY(within(window->frameGeometry(), room));
    // A layout may need more than the set minimum, so the larger of the two counts in each
    // direction: 300×200 and 280×220 would give 300×220. The check is repeated for a while because
    // the resize may settle only in the event loop.
    QTRY_COMPARE(window->size(), window->minimumSize().expandedTo(window->minimumSizeHint()));

    auto* status = window->findChild<QLabel*>("statusLine");
    // Six times 61 characters and 25 more make 391, far more than the smallest window can show at
    // once.
    status->setText(QString("The Long Distance Orchestra of the Northern Harbour Lights - ").repeated(6) +
                    "An Extended Night Version");
    auto* area = window->findChild<QScrollArea*>("statusArea");
    // The new text is laid out by later events, hence the repeated check. A maximum above 0 means
    // that the content is taller than the area.
    QTRY_VERIFY(area->verticalScrollBar()->maximum() > 0);  // what does not fit is reached by scrolling
    QVERIFY(area->verticalScrollBar()->isVisible());
    // heightForWidth is the height the wrapped text needs at the label's present width.
    QVERIFY(status->height() >= status->heightForWidth(status->width()));  // never clipped inside the panel
    // The buttons stay in the window.
    for (const char* name : {"recordButton", "pickButton", "settingsButton"}) {
        auto* button = window->findChild<QPushButton*>(name);
        // Both rectangles are in the window's own coordinates, so its place on the screen does not
        // matter. The name in the message tells which button failed.
        QVERIFY2(window->rect().contains(QRect(button->mapTo(window, QPoint(0, 0)), button->size())), name);
    }
}

void LayoutTest::thePickerAndTheSettingsFitTheScreen() {
    QMainWindow* window = app->window();
    const QRect room = window->screen()->availableGeometry();
    window->resize(500, 340);
    // Must return while the picker is still open, as the next line asks for it.
    app->viewController()->pickSong(nullptr);
    MediaPicker* picker = app->viewController()->presentedPicker();
    QVERIFY(picker);
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    QVERIFY2(within(picker->frameGeometry(), room), qPrintable(QString("%1x%2 at %3,%4")
                                                                  .arg(picker->width())
                                                                  .arg(picker->height())
                                                                  .arg(picker->x())
                                                                  .arg(picker->y())));
    for (const char* name : {"chooseButton", "cancelButton", "otherFileButton", "filter"}) {
        auto* control = picker->findChild<QWidget*>(name);
        // A control that was not found fails here by name, before its place is asked for below.
        QVERIFY2(control && control->isVisible(), name);
        QVERIFY2(within(onScreen(control), room), name);
    }
    // One row for each song made in initTestCase, with no filter typed.
    QCOMPARE(picker->visibleSongCount(), 3);
    // Ends the modal picker before the settings are opened.
    picker->reject();

    app->viewController()->openSettings(nullptr);
    SettingsDialog* settings = app->viewController()->presentedSettings();
    QVERIFY(settings);
    QVERIFY(QTest::qWaitForWindowExposed(settings));
    // The dialog is measured with its frame, which must fit the screen as well.
    QVERIFY(within(settings->frameGeometry(), room));
    for (const char* name : {"serviceHost", "apiKey", "saveButton"}) QVERIFY2(within(onScreen(settings->findChild<QWidget*>(name)), room), name);
    settings->reject();
}

// A screen of 1280×800 pixels shown at twice the scale, set before the application starts.
int main(int argc, char** argv) {
    // Lives until main returns, so the screen description outlasts the application that reads it.
    kestrel::test::TempDir config;
    const std::filesystem::path screens = config / "screens.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Qt reads it. Its own ratio stays 1; the doubling comes from QT_SCALE_FACTOR alone.
    std::ofstream(screens) << R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1280, "height": 800,
                                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    // Qt reads both variables while the QApplication is constructed; set later, they would change
    // nothing.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(screens.string()));
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication application(argc, argv);
    // Declared after the application and so destroyed before it, as widgets must be.
    LayoutTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LayoutTest.moc"
