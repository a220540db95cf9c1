// The screen driven through its real widgets on the offscreen platform: the real recorder
// over the capture fixture, the real exporter and decoder, and a real identify service
// on the loopback address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "app/Settings.h"
#include "app/desktop/MediaPicker.h"
#include "app/desktop/SettingsDialog.h"
#include "app/desktop/kestrelAppDelegate.h"
#include "app/desktop/kestrelViewController.h"
#include "platform/Folders.h"
#include "platform/LibraryAssetUrl.h"
#include "platform/Log.h"
#include "tests/CaptureFixture.h"
#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"
#include "tests/TaggedMusic.h"

using namespace kestrel;

namespace {

// Both keys have 17 capital letters and digits, the form whose absence the "malformed key" case
// reports. They therefore get as far as a request, and it is the service's answer that tells them
// apart.
const char* const kApiKey = "KESTRELTEST000001";
const char* const kRefusedKey = "REFUSEDKEY0000000";

// What the service answers: one song for any code, no match for the empty code. The
// answers can be held back until the test lets them go.
class IdentifyService {
public:
    // The handler runs on the server's own threads and captures this object, so all it shares with
    // the test (`holding`) is read and written under `mutex`.
    IdentifyService()
        : server([this](httplib::Server& routes) {
              routes.Get("/api/v4/song/identify", [this](const httplib::Request& request, httplib::Response& response) {
                  std::unique_lock lock(mutex);
                  // The wait gives the mutex up while it sleeps, which lets hold() and release()
                  // in. Once past it the handler keeps the lock until its answer is written, so
                  // requests are answered one at a time.
                  released.wait(lock, [this] { return !holding; });
                  // A key this service does not know is refused as kestrel serve refuses it.
                  if (request.get_param_value("api_key") == kRefusedKey) {
                      // The key is checked before the code and the handler returns here, so a
                      // refused key gets a 403 with no song list, whatever its code was.
                      response.status = 403;
                      response.set_content(R"({"response": {"status": {"code": 1, "message": "api_key is not known"}}})",
                                           "application/json");
                      return;
                  }
                  // An absent code parameter reads as an empty string too, so both get the empty
                  // song list; codes() is what tells the two apart.
                  const bool empty = request.get_param_value("code").empty();
                  response.set_content(empty ? R"({"response": {"songs": []}})"
                                             : R"({"response": {"songs": [{"title": "Rain", "artist_name": "Nimbus"}]}})",
                                       "application/json");
              });
          }) {}
    // A handler may still be waiting when the test ends. It has to be let go before the members
    // are destroyed, or the server would be taken down with a request that cannot finish.
    ~IdentifyService() { release(); }

    // Holds requests that reach the wait from now on; one that has already passed it is answered
    // as usual.
    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    // The flag changes under the mutex so that a handler between testing it and going to sleep
    // cannot miss the wake-up. All waiting handlers are woken, since more than one request may be
    // held.
    void release() {
        {
            std::lock_guard lock(mutex);
            holding = false;
        }
        released.notify_all();
    }
    // The code of each request, in the order the server lists them. A held request counts as soon
    // as it has arrived, and the tests use that to know that a query is waiting. A request without
    // a code gives "?", while a target ending in "&code=" gives "".
    std::vector<std::string> codes() const {
        std::vector<std::string> result;
        for (const auto& seen : server.requests()) {
            const size_t at = seen.target.find("&code=");
            // Takes everything after the 6 characters of "&code=", up to the end of the target, so
            // the code has to be the last parameter of the query.
            result.push_back(at == std::string::npos ? "?" : seen.target.substr(at + 6));
        }
        return result;
    }
    std::string hostPort() const { return server.hostPort(); }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    // Declared last so that it starts after the mutex, condition and flag its handler uses, and is
    // destroyed before them.
    test::LoopbackHttpServer server;
};

// One line of the log, with the thread it was written on. The flag is worked out when the line
// arrives, because the writing thread cannot be told from the text later.
struct LogLine {
    std::string text;
    bool onMainThread;
};

// Reads the whole file unformatted; a file that cannot be opened gives an empty vector, which is
// why callers check the size before they look at single bytes.
std::vector<unsigned char> bytesOf(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

}  // namespace

// Each test gets a fresh sandbox, music folder, service and application from init(), so no test
// depends on what another left behind. The log sink alone is set once for all of them.
class kestrelViewControllerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void twoTapsOnRecordStopShowTheirTextsInOrderThenTheAnswer();
    void aRecordingUnderASecondStillAsksTheService();
    void answeringWhileRecordingStopsAtTheAnswerAndStopStillWorks();
    void cancellingThePickerChangesNothing();
    void pickingDuringARecordingLeavesItRecording();
    void aPickedSongIsIdentifiedOnTheExportersThread();
    void refusedItemsSaySoAndLeaveTheScreenUsable();
    void aSecondPickDuringAnImportIsRefusedUntilItsAnswer();
    void bothButtonsHaveKeys();
    void aHangingServiceLeavesTheWindowResponsiveAndQuittingAbandonsIt();
    void closingDuringALibraryIdentificationAbandonsItToo();
    void aServiceThatNeverAnswersTimesOutAndSaysSo();
    void eachFailureSaysWhatHappenedOnTheDetailLine();
    void noMicrophoneIsSaidAtOnce();
    void settingsAreWrittenToTheSettingsFile();
    void oggFlacAndOpusSongsAreListedAndIdentified();
    void everyControlHasAnAccessibleNameAndTabMovesBetweenThem();

private:
    // Widgets are looked up by object name at each call, because init() builds a new window for
    // every test. A pointer kept from an earlier test, or used after `app` is reset, would dangle.
    QPushButton* recordButton() { return window()->findChild<QPushButton*>("recordButton"); }
    QPushButton* pickButton() { return window()->findChild<QPushButton*>("pickButton"); }
    QLabel* statusLine() { return window()->findChild<QLabel*>("statusLine"); }
    QMainWindow* window() { return app->window(); }
    kestrelViewController* controller() { return app->viewController(); }

    MediaPicker* openPicker();
    void choose(MediaPicker* picker, const QString& filterText);
    bool waitForImport();
    bool waitForRecordingAnswer();
    QLabel* detailLine() { return window()->findChild<QLabel*>("detailLine"); }
    QPushButton* settingsOffer() { return window()->findChild<QPushButton*>("settingsOffer"); }
    std::vector<std::string> logged(const std::string& prefix);

    std::unique_ptr<test::XdgSandbox> sandbox;
    std::unique_ptr<test::TempDir> music;
    std::unique_ptr<IdentifyService> service;
    std::unique_ptr<kestrelAppDelegate> app;
    // The screen's changes, as "status: ..." and "button: ...", with the thread they came on.
    QStringList changes;
    bool allChangesOnMainThread = true;
    // Guards `logLines`, which the identification threads append to while the main thread reads.
    std::mutex logMutex;
    std::vector<LogLine> logLines;
    std::thread::id mainThread;
};

void kestrelViewControllerTest::initTestCase() {
    // Noted before the sink is installed, since the sink compares every line's thread with it.
    mainThread = std::this_thread::get_id();
    Log::setStderrEnabled(false);
    // The sink runs on whichever thread logs, hence the lock and the thread check inside it.
    Log::setSink([this](const std::string& text) {
        std::lock_guard lock(logMutex);
        logLines.push_back({text, std::this_thread::get_id() == mainThread});
    });
}

// Puts in place what the application finds at its start (folders, two songs, service address and
// key) before it is launched, then begins recording changes.
void kestrelViewControllerTest::init() {
    sandbox = std::make_unique<test::XdgSandbox>();
    music = std::make_unique<test::TempDir>();
    qputenv("XDG_MUSIC_DIR", QByteArray::fromStdString(music->path().string()));
    std::filesystem::create_directories(music->path() / "Nimbus");
    // One song with tags in a subfolder and one without tags at the top. The tests count on
    // exactly these two: the picker shows 2 songs, or 5 once three more are added.
    test::makeTaggedSong(music->path() / "Nimbus/rain.mp3", 6.0, "Rain", "Nimbus");
    test::makeTaggedSong(music->path() / "drizzle.wav", 6.0, "", "");
    service = std::make_unique<IdentifyService>();
    qputenv("KESTREL_SERVICE_HOST", QByteArray::fromStdString(service->hostPort()));
    qputenv("KESTREL_API_KEY", kApiKey);

    app = std::make_unique<kestrelAppDelegate>();
    QVERIFY(app->applicationDidFinishLaunching());
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    changes.clear();
    allChangesOnMainThread = true;
    // Connected after the launch, so the texts of the first display are not in `changes` and a
    // test's list starts with its own first action.
    connect(controller(), &kestrelViewController::statusLineChanged, this, [this](const QString& text) {
        changes << "status: " + text;
        allChangesOnMainThread = allChangesOnMainThread && QThread::currentThread() == qApp->thread();
    });
    connect(controller(), &kestrelViewController::recordButtonTitleChanged, this, [this](const QString& title) {
        changes << "button: " + title;
        allChangesOnMainThread = allChangesOnMainThread && QThread::currentThread() == qApp->thread();
    });
    // Emptied last, so that the counts taken with logged() leave out whatever the launch wrote.
    std::lock_guard lock(logMutex);
    logLines.clear();
}

// Takes things down in the reverse order of init(). Runs after failed tests too, so `service` may
// be null if init() stopped early, and `app` may already have been reset by a test that quits.
void kestrelViewControllerTest::cleanup() {
    if (QTest::currentTestFailed()) {  // the log tells why
        std::lock_guard lock(logMutex);
        for (const LogLine& line : logLines) qInfo("log: %s", line.text.c_str());
    }
    // Lets a held query finish first, so that neither the application nor the server is torn down
    // around a blocked handler.
    if (service) service->release();
    app.reset();
    service.reset();
    qunsetenv("KESTREL_SERVICE_HOST");
    qunsetenv("KESTREL_API_KEY");
    qunsetenv("XDG_MUSIC_DIR");
    music.reset();
    sandbox.reset();
}

// Presses the pick button and waits until the picker is on the screen. Gives null when the press
// was ignored or the picker did not show, so callers check it before use.
MediaPicker* kestrelViewControllerTest::openPicker() {
    QTest::mouseClick(pickButton(), Qt::LeftButton);
    MediaPicker* picker = controller()->presentedPicker();
    if (picker && !QTest::qWaitForWindowExposed(picker)) return nullptr;
    return picker;
}

// Types into the picker's filter and presses Enter, as a user does.
void kestrelViewControllerTest::choose(MediaPicker* picker, const QString& filterText) {
    QLineEdit* filter = picker->findChild<QLineEdit*>("filter");
    QTest::keyClicks(filter, filterText);
    QTest::keyClick(filter, Qt::Key_Return);
}

// Waits until the library identification has ended, or gives false after 20 s, which leaves room
// for the client's 10 s of silence. The early return is needed: a spy made after importFinished
// has gone out would wait for a signal that does not come again.
bool kestrelViewControllerTest::waitForImport() {
    if (!controller()->isImporting()) return true;
    QSignalSpy finished(controller(), &kestrelViewController::importFinished);
    return finished.wait(20000);
}

// The same for a recording. It works only once Stop has been pressed: while the recording still
// runs nothing is being identified yet, and this returns true at once.
bool kestrelViewControllerTest::waitForRecordingAnswer() {
    if (!controller()->isIdentifyingRecording()) return true;
    QSignalSpy identified(controller(), &kestrelViewController::recordingIdentified);
    return identified.wait(20000);
}

// Lines that begin with `prefix`, copied under the lock because other threads may still be
// logging. A short prefix takes in longer lines: "Pick song" also counts "Pick song ignored".
std::vector<std::string> kestrelViewControllerTest::logged(const std::string& prefix) {
    std::lock_guard lock(logMutex);
    std::vector<std::string> result;
    for (const LogLine& line : logLines)
        if (line.text.rfind(prefix, 0) == 0) result.push_back(line.text);
    return result;
}

void kestrelViewControllerTest::twoTapsOnRecordStopShowTheirTextsInOrderThenTheAnswer() {
    test::TempDir signal;
    test::makeMusic(signal / "heard.wav", 4.0);
    test::CaptureFixture capture(signal / "heard.wav");

    // What the status line shows each time it is painted.
    QStringList painted;
    // Sees each event before the label does and returns false to pass it on, so the label still
    // paints. The text noted is thus the one about to be drawn.
    struct PaintWatch : QObject {
        QStringList* painted;
        QLabel* label;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) *painted << label->text();
            return false;
        }
    } watch;
    watch.painted = &painted;
    watch.label = statusLine();
    statusLine()->installEventFilter(&watch);

    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QCOMPARE(statusLine()->text(), QString("recording..."));
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QVERIFY(controller()->isRecording());
    QTest::qWait(5500);  // long enough for the signal to give codes
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // The tap returns at once; the answer follows from the identification's own thread.
    QCOMPARE(changes, QStringList({"status: recording...", "button: Stop", "button: Record", "status: analysing..."}));
    QVERIFY(controller()->isIdentifyingRecording());
    QVERIFY(waitForRecordingAnswer());
    statusLine()->removeEventFilter(&watch);

    QCOMPARE(changes, QStringList({"status: recording...", "button: Stop", "button: Record", "status: analysing...",
                                   "status: Nimbus - Rain"}));
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));
    QCOMPARE(recordButton()->text(), QString("Record"));
    QVERIFY(!controller()->isRecording());
    // Setting the text is not enough, since a blocked main thread would set it and paint only the
    // answer. A paint with this text shows that the event loop ran while the song was being
    // identified.
    QVERIFY2(painted.contains("analysing..."), "analysing... was never painted before the answer");
    QCOMPARE(service->codes().size(), size_t(1));
    QVERIFY(!service->codes()[0].empty());
    // More than 176,400 bytes after 5.5 s of recording, so a file with a header and little or no
    // sound fails.
    QVERIFY(std::filesystem::file_size(Folders::documents() / "output.caf") > 44100 * 4);
    // The recording of the room is the user's alone, and so are the folders that hold it.
    using std::filesystem::perms;
    auto permissionsOf = [](const std::filesystem::path& path) {
        // The mask keeps the read, write and execute bits of owner, group and others, so set-id
        // and sticky bits do not disturb the comparison.
        return std::filesystem::status(path).permissions() & perms::all;
    };
    QCOMPARE(permissionsOf(Folders::documents() / "output.caf"), perms::owner_read | perms::owner_write);
    QCOMPARE(permissionsOf(Folders::documents()), perms::owner_all);
    QCOMPARE(permissionsOf(Folders::dataHome()), perms::owner_all);
    // The action logs one such line for each press: here one to start and one to stop.
    QCOMPARE(logged("what").size(), size_t(2));
    QVERIFY(allChangesOnMainThread);
}

void kestrelViewControllerTest::answeringWhileRecordingStopsAtTheAnswerAndStopStillWorks() {
    std::filesystem::create_directories(Settings::configFile().parent_path());
    // Written while the application is already running, so the test passes only if the setting is
    // read when the recording starts and not just at launch.
    std::ofstream(Settings::configFile()) << "answerWhileRecording = true\n";
    test::TempDir signal;
    test::makeMusic(signal / "heard.wav", 4.0);
    test::CaptureFixture capture(signal / "heard.wav");

    // Nobody presses Stop: the first request, at 5 s, names the song.
    QSignalSpy identified(controller(), &kestrelViewController::recordingIdentified);
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QVERIFY(controller()->isRecording());
    QVERIFY(identified.wait(20000));
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));
    QCOMPARE(recordButton()->text(), QString("Record"));
    QVERIFY(!controller()->isRecording());
    QCOMPARE(changes, QStringList({"status: recording...", "button: Stop", "button: Record", "status: analysing...",
                                   "status: Nimbus - Rain"}));
    // One request in all: the answer that came while recording is shown as it is, and the finished
    // recording is not asked again.
    QCOMPARE(service->codes().size(), size_t(1));
    std::vector<float> pcm;
    QVERIFY(decodeFileToMono((Folders::documents() / "output.caf").string(), pcm, 11025 * 60));
    // 11025 * 7 is 77,175 samples, seven seconds at 11025 a second. With the first request at 5 s,
    // that leaves about two seconds for the answer to arrive and stop the recorder.
    QVERIFY2(pcm.size() < 11025 * 7, "the recording stopped by itself at the answer");

    // Stop before the first request: the whole recording is asked once, as without the setting.
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // 3.5 s is well before the first request at 5 s, so nothing has been asked when Stop is
    // pressed.
    QTest::qWait(3500);
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QVERIFY(waitForRecordingAnswer());
    QCOMPARE(service->codes().size(), size_t(2));
    // The code asked must equal the one made from the saved file, which shows that the whole
    // recording was coded and not some part of it heard on the way.
    QCOMPARE(service->codes()[1], codegenForFile((Folders::documents() / "output.caf").string()));
    // So short a recording may or may not give a code, so both outcomes are accepted: the service
    // answers an empty code with no song and any other with Rain.
    QCOMPARE(statusLine()->text(), QString(service->codes()[1].empty() ? "no match" : "Nimbus - Rain"));
    QVERIFY(!controller()->isRecording());
    QVERIFY(allChangesOnMainThread);
}

void kestrelViewControllerTest::aRecordingUnderASecondStillAsksTheService() {
    test::TempDir signal;
    test::makeMusic(signal / "heard.wav", 4.0);
    test::CaptureFixture capture(signal / "heard.wav");
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // Too short for a code. The request must still go out, and its empty answer must lead to
    // advice on the detail line instead of an error.
    QTest::qWait(300);
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QVERIFY(waitForRecordingAnswer());
    QCOMPARE(service->codes(), std::vector<std::string>{""});  // sent, with "code=" last
    QCOMPARE(statusLine()->text(), QString("no match"));
    QCOMPARE(detailLine()->text(), QString("Record a few seconds longer"));
    QCOMPARE(recordButton()->text(), QString("Record"));
}

void kestrelViewControllerTest::cancellingThePickerChangesNothing() {
    const QString status = statusLine()->text();
    const QString title = recordButton()->text();
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    // rain.mp3 and drizzle.wav from init().
    QCOMPARE(picker->visibleSongCount(), 2);
    QTest::keyClick(picker->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
    // The picker goes away through the event loop and not within the key press, so the check is
    // repeated until the pointer is null.
    QTRY_VERIFY(!controller()->presentedPicker());  // dismissed and gone

    QCOMPARE(statusLine()->text(), status);
    QCOMPARE(recordButton()->text(), title);
    QVERIFY(changes.isEmpty());
    QVERIFY(!controller()->isImporting());
    QVERIFY(service->codes().empty());
    // The export file is not there, so cancelling did not start a copy; the log below has the
    // opening of the picker but no chosen title.
    QVERIFY(!std::filesystem::exists(Folders::documents() / "temp_data"));
    QCOMPARE(logged("Pick song").size(), size_t(1));
    QVERIFY(logged("title: ").empty());
}

void kestrelViewControllerTest::pickingDuringARecordingLeavesItRecording() {
    test::CaptureFixture capture;  // silence
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // The controller's flag and the recorder's are separate, so the recorder is asked too: here,
    // and again after the picker has closed.
    QVERIFY(controller()->microphone()->isRecording());

    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    QTest::keyClick(picker->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
    QTRY_VERIFY(!controller()->presentedPicker());
    QVERIFY(controller()->isRecording());
    QVERIFY(controller()->microphone()->isRecording());
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QCOMPARE(statusLine()->text(), QString("recording..."));

    QTest::mouseClick(recordButton(), Qt::LeftButton);  // stop, so the fixture may go
    // The identification this Stop starts is not awaited. cleanup() destroys the controller, whose
    // destructor abandons it.
    QCOMPARE(recordButton()->text(), QString("Record"));
}

void kestrelViewControllerTest::aPickedSongIsIdentifiedOnTheExportersThread() {
    std::ofstream(Folders::documents() / "temp_data") << "an old export, to be replaced";
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    choose(picker, "rai");
    QTRY_VERIFY(!controller()->presentedPicker());
    QVERIFY(controller()->isImporting());
    QVERIFY(waitForImport());

    // No "button:" entry: a library song leaves the Record button alone, unlike a recording, which
    // changes its title twice.
    QCOMPARE(changes, QStringList({"status: analysing...", "status: Nimbus - Rain"}));
    QVERIFY2(allChangesOnMainThread, "a change of the screen was made off the main thread");
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));
    QCOMPARE(recordButton()->text(), QString("Record"));

    const std::string url = *LibraryAssetUrl::make("Nimbus/rain.mp3");
    const std::string done = "done now. " + (Folders::documents() / "temp_data").string();
    {
        // The lock is kept to this block, as logged() and any thread that logs need the same
        // mutex, which cannot be taken twice.
        std::lock_guard lock(logMutex);
        std::vector<std::string> order;
        for (const LogLine& line : logLines) {
            if (line.text == "Pick song" || line.text.rfind("title: ", 0) == 0 || line.text.rfind("done now.", 0) == 0)
                order.push_back(line.text);
            if (line.text == done) QVERIFY2(!line.onMainThread, "the completion ran on the main thread");
        }
        // An exact comparison, so each of the three lines must come once and in this order: picker
        // opened, song chosen, export completed.
        QCOMPARE(order, std::vector<std::string>({"Pick song", "title: Rain, url: " + url, done}));
    }
    QCOMPARE(service->codes().size(), size_t(1));
    QVERIFY(!service->codes()[0].empty());

    // The mp3 arrived as its bare stream: a frame sync first, none of its tags.
    const std::vector<unsigned char> copy = bytesOf(Folders::documents() / "temp_data");
    // More than 128 bytes are needed for the look at the last 128 below, which would otherwise
    // start before the beginning of the vector.
    QVERIFY(copy.size() > 128);
    QCOMPARE(int(copy[0]), 0xFF);
    // An MPEG audio frame starts with eleven set bits: the whole first byte, 0xFF, and the top
    // three of the second, which 0xE0 picks out.
    QCOMPARE(copy[1] & 0xE0, 0xE0);
    QVERIFY(std::string(copy.begin(), copy.begin() + 3) != "ID3");
    QCOMPARE(std::filesystem::status(Folders::documents() / "temp_data").permissions() & std::filesystem::perms::all,
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An ID3v1 tag fills the last 128 bytes of a file and begins with "TAG".
    QVERIFY(std::string(copy.end() - 128, copy.end() - 125) != "TAG");
    // One entry in the folder, temp_data: the old export was replaced and no partial file stays
    // beside it.
    QCOMPARE(std::distance(std::filesystem::directory_iterator(Folders::documents()), {}), 1L);
}

void kestrelViewControllerTest::refusedItemsSaySoAndLeaveTheScreenUsable() {
    struct Case {
        MediaItem item;
        const char* status;
    };
    // The first three are refused for what they are: another scheme, an extension that is not
    // taken, no URL at all. The last has a proper library URL with no file behind it, so it gets
    // the other text.
    const Case cases[] = {
        {{"From Elsewhere", "", "", "ipod-library://item/item.mp3?id=42"}, kestrelViewController::refusedKindText},
        {{"Notes", "", "", "kestrel-library://item/song.mid?ext=mid"}, kestrelViewController::refusedKindText},
        {{"No URL", "", "", ""}, kestrelViewController::refusedKindText},
        {{"Gone", "", "", *LibraryAssetUrl::make("gone.wav")}, kestrelViewController::missingSongText},
    };
    for (const Case& c : cases) {
        MediaPicker* picker = openPicker();
        QVERIFY(picker);
        // The delegate method is called directly, since these items are not in the picker's list
        // and could not be chosen by typing.
        controller()->mediaPickerDidPickMediaItems(picker, {c.item});
        // The refusal is shown before the call returns, with no import started, so there is no
        // signal to wait for.
        QCOMPARE(statusLine()->text(), QString(c.status));
        QVERIFY(!controller()->isImporting());
        QTRY_VERIFY(!controller()->presentedPicker());
    }
    // A song that went away after the picker listed it.
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    // Removed while the picker is open and still lists it, so the missing file has to be noticed
    // when the song is chosen.
    std::filesystem::remove(music->path() / "drizzle.wav");
    choose(picker, "drizzle");
    QCOMPARE(statusLine()->text(), QString(kestrelViewController::missingSongText));
    QVERIFY(service->codes().empty());

    // Still usable: the next pick of a song that is there goes through.
    picker = openPicker();
    QVERIFY(picker);
    choose(picker, "rain");
    QVERIFY(controller()->isImporting());
    QVERIFY(waitForImport());
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));
}

void kestrelViewControllerTest::aSecondPickDuringAnImportIsRefusedUntilItsAnswer() {
    test::CaptureFixture capture;
    // Held before the song is chosen, so the import is certain to be still running when the second
    // pick comes.
    service->hold();
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    choose(picker, "rain");
    QVERIFY(controller()->isImporting());
    QTRY_COMPARE(service->codes().size(), size_t(1));  // its query waits at the service

    // The picker itself opens during an import; it is the choice made in it that is refused.
    picker = openPicker();
    QVERIFY(picker);
    choose(picker, "drizzle");
    QCOMPARE(statusLine()->text(), QString(kestrelViewController::busyImportingText));
    QVERIFY(controller()->isImporting());

    // The Record/Stop button works meanwhile: the main thread is free.
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QCOMPARE(statusLine()->text(), QString("recording..."));

    // The import's answer comes after the newer action, the recording: it is dropped,
    // so that it never reads as the recording's answer.
    service->release();
    QVERIFY(waitForImport());
    QCOMPARE(statusLine()->text(), QString("recording..."));
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QVERIFY(controller()->isRecording());
    // Still one: the refused pick asked nothing, and the recording has not been stopped yet.
    QCOMPARE(service->codes().size(), size_t(1));
    QCOMPARE(logged("dropped \"Nimbus - Rain\"").size(), size_t(1));
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QCOMPARE(recordButton()->text(), QString("Record"));
    QVERIFY(waitForRecordingAnswer());

    // Once the answer is in, a pick is taken again.
    picker = openPicker();
    QVERIFY(picker);
    choose(picker, "drizzle");
    QVERIFY(controller()->isImporting());
    QVERIFY(waitForImport());
    QVERIFY(allChangesOnMainThread);
}

void kestrelViewControllerTest::bothButtonsHaveKeys() {
    // Key shortcuts reach the active window only, so each round waits for the window to be active
    // again after the picker closes.
    QVERIFY(QTest::qWaitForWindowActive(window()));
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_P), QKeySequence(QKeySequence::Open)}) {
        QTest::keySequence(window(), keys);
        QTRY_VERIFY(controller()->presentedPicker());
        QTest::keyClick(controller()->presentedPicker()->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
        QTRY_VERIFY(!controller()->presentedPicker());
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }
    // Made once outside the loop, so that it serves both recordings and outlives them.
    test::CaptureFixture capture;
    for (Qt::Key key : {Qt::Key_R, Qt::Key_Space}) {
        // The offscreen platform lets the window go inactive while the answer comes.
        window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window()));
        QTest::keyClick(window(), key);
        QTRY_COMPARE(recordButton()->text(), QString("Stop"));
        QTest::keyClick(window(), key);
        QTRY_COMPARE(recordButton()->text(), QString("Record"));
        QVERIFY(waitForRecordingAnswer());
    }
    // Two starts and two stops, one line for each.
    QCOMPARE(logged("what").size(), size_t(4));
}

namespace {

// An event queued to the main thread is handled within this, however the service hangs.
constexpr int kResponsiveMs = 100;

// Queues an event with a zero timer and runs the event loop in slices of at most 10 ms until it
// has been handled or the time is up. The result is false when the event was not reached in time.
bool handledWithin(int milliseconds) {
    bool handled = false;
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, qApp, [&handled] { handled = true; });
    while (!handled && clock.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return handled;
}

// A loopback port nothing listens on: bound, read and closed again.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Cleared to zero, so the port is 0, which asks the system to choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the port the system chose. `length` goes in as the room available and comes out
    // as the size written.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is kept in network byte order and is turned into the host's before it is used as a
    // number.
    return ntohs(address.sin_port);
}

// Fills the file with noise that no decoder can take for a song. The bytes are the same in every
// run, as they come from a fixed seed; the file's former content is replaced.
void writeRandomBytes(const std::filesystem::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Must not be zero: shifts and exclusive-ors turn zero into zero, and every byte would be the
    // same.
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < bytes; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Keeps the lowest 8 of the 32 bits.
        out.put(static_cast<char>(state));
    }
}

}  // namespace

void kestrelViewControllerTest::aHangingServiceLeavesTheWindowResponsiveAndQuittingAbandonsIt() {
    test::TempDir signal;
    test::makeMusic(signal / "heard.wav", 4.0);
    test::CaptureFixture capture(signal / "heard.wav");
    service->hold();
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QTest::qWait(1500);
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // Waits until the query has reached the service; before that the code may still be in the
    // making, and the test would not meet a hanging request.
    QTRY_COMPARE(service->codes().size(), size_t(1));  // its query waits at the service
    QCOMPARE(statusLine()->text(), QString("analysing..."));

    // The main thread is free: events are handled at once, and the window repaints when resized.
    QVERIFY(handledWithin(kResponsiveMs));
    int paints = 0;
    struct PaintCount : QObject {
        int* paints;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++*paints;
            return false;
        }
    } watch;
    watch.paints = &paints;
    statusLine()->installEventFilter(&watch);
    // A change of size forces a new paint of the label, which can come only if the main thread is
    // running its events while the query hangs.
    window()->resize(window()->width() + 60, window()->height() + 40);
    QTRY_VERIFY_WITH_TIMEOUT(paints > 0, 1000);
    statusLine()->removeEventFilter(&watch);

    // Record and Pick are ignored meanwhile, and nothing is replayed later.
    QVERIFY(QTest::qWaitForWindowActive(window()));
    QTest::keyClick(window(), Qt::Key_R);
    QTest::keyClick(window(), Qt::Key_P);
    // Runs the event loop after the two keys, so that an action merely queued by them would have
    // happened before the checks that nothing changed.
    QVERIFY(handledWithin(kResponsiveMs));
    QCOMPARE(recordButton()->text(), QString("Record"));
    QCOMPARE(statusLine()->text(), QString("analysing..."));
    QVERIFY(!controller()->presentedPicker());
    QVERIFY(!controller()->isRecording());
    QCOMPARE(logged("Record ignored").size(), size_t(1));
    QCOMPARE(logged("Pick song ignored").size(), size_t(1));

    // Quitting abandons the request instead of waiting for it.
    window()->close();  // what Ctrl+Q does
    QVERIFY(!window()->isVisible());
    QElapsedTimer clock;
    clock.start();
    // The service is still holding, so a destructor that waited for the answer would take up to
    // the client's 10 s; under 1 s shows that it was abandoned. window() and controller() go
    // through `app` and must not be called after this.
    app.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("quitting took %1 ms").arg(clock.elapsed())));
    // The log belongs to the test object and can be read although the application is gone. Exactly
    // one line: the request ended once, as abandoned.
    QCOMPARE(logged("error: the request was abandoned").size(), size_t(1));
}

void kestrelViewControllerTest::closingDuringALibraryIdentificationAbandonsItToo() {
    service->hold();
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    choose(picker, "rain");
    // The same wait as for a recording: the window is to be closed with the request under way, not
    // before it is sent.
    QTRY_COMPARE(service->codes().size(), size_t(1));
    QVERIFY(controller()->isImporting());
    window()->close();
    QElapsedTimer clock;
    clock.start();
    app.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString("quitting took %1 ms").arg(clock.elapsed())));
    QCOMPARE(logged("error: the request was abandoned").size(), size_t(1));
}

void kestrelViewControllerTest::aServiceThatNeverAnswersTimesOutAndSaysSo() {
    // Not released in the test; cleanup() does it. The test therefore takes the client's full 10
    // s, within the 20 s of waitForImport().
    service->hold();
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    choose(picker, "rain");
    QVERIFY(waitForImport());  // after the client's 10 s of silence
    QCOMPARE(statusLine()->text(), QString("some error"));
    QCOMPARE(detailLine()->text(), "The identification service at " + QString::fromStdString(service->hostPort()) +
                                       " took too long to answer: try again later");
    // The settings are not at fault when the service is slow, so the button to them is not
    // offered.
    QVERIFY(!settingsOffer()->isVisible());
}

void kestrelViewControllerTest::eachFailureSaysWhatHappenedOnTheDetailLine() {
    struct Case {
        const char* name;
        const char* host;  // nullptr: unset; "free": a port nothing listens on
        const char* key;
        bool corruptSong;
        const char* status;
        QString detail;
        bool offerSettings;
    };
    // Chosen once for all cases, because the address set in the environment and the expected
    // detail text must name the same port.
    const int unused = freePort();
    const Case cases[] = {
        {"no key on first start", nullptr, nullptr, false, "some error",
         "No API key yet: start the local service once (kestrel serve), or enter a key in Settings", true},
        {"service stopped", "free", kApiKey, false, "some error",
         QString("The identification service at 127.0.0.1:%1 does not answer: start it, or check its address in Settings")
             .arg(unused),
         true},
        {"malformed key", "service", "KEY-1", false, "some error",
         "The API key is not 17 capital letters and digits: check Settings", true},
        {"refused key", "service", kRefusedKey, false, "some error", "The service refused the API key: check Settings",
         true},
        {"corrupt song", "service", kApiKey, true, "no match",
         "This song could not be copied for identifying: the file may be damaged", false},
        {"all well", "service", kApiKey, false, "Nimbus - Rain", "", false},
    };
    // One controller goes through all the cases, so each also shows that the detail line and the
    // offer of the case before are cleared or replaced.
    for (const Case& c : cases) {
        qInfo("case: %s", c.name);
        const std::string host = !c.host ? std::string()
                                 : std::string(c.host) == "free" ? "127.0.0.1:" + std::to_string(unused)
                                                                 : service->hostPort();
        // The environment changes while the application runs, so each identification has to read
        // address and key afresh for its case to come out.
        if (c.host) qputenv("KESTREL_SERVICE_HOST", QByteArray::fromStdString(host));
        else qunsetenv("KESTREL_SERVICE_HOST");
        if (c.key) qputenv("KESTREL_API_KEY", c.key);
        else qunsetenv("KESTREL_API_KEY");
        // Intact when the picker opens, because a song that cannot be read is not listed and could
        // not be chosen; it is overwritten once the list is up.
        if (c.corruptSong) test::makeTaggedSong(music->path() / "drizzle.wav", 6.0, "", "");
        MediaPicker* picker = openPicker();
        QVERIFY(picker);
        // A song that went bad after the picker listed it.
        if (c.corruptSong) writeRandomBytes(music->path() / "drizzle.wav", 100000);
        choose(picker, c.corruptSong ? "drizzle" : "rain");
        QVERIFY(waitForImport());
        QCOMPARE(statusLine()->text(), QString(c.status));
        QCOMPARE(detailLine()->text(), c.detail);
        // An empty detail line is hidden as well as blank, so that it takes no room under the
        // status line.
        QCOMPARE(detailLine()->isVisible(), !c.detail.isEmpty());
        QCOMPARE(settingsOffer()->isVisible(), c.offerSettings);
    }
    // The offer opens the settings.
    qunsetenv("KESTREL_API_KEY");
    MediaPicker* picker = openPicker();
    choose(picker, "rain");
    QVERIFY(waitForImport());
    QTest::mouseClick(settingsOffer(), Qt::LeftButton);
    QTRY_VERIFY(controller()->presentedSettings());
    controller()->presentedSettings()->reject();
}

void kestrelViewControllerTest::noMicrophoneIsSaidAtOnce() {
    test::CaptureFixture capture(test::CaptureFixture::noDevice);
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // A missing microphone does not refuse the press: the button and status line change as usual,
    // and the detail line says that nothing is being recorded.
    QCOMPARE(statusLine()->text(), QString("recording..."));
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QCOMPARE(detailLine()->text(),
             QString("No microphone was found, so nothing is being recorded: connect one and record again"));
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QVERIFY(waitForRecordingAnswer());
    // The text changes from "nothing is being recorded" to the reason why there is no answer,
    // since the recording is over by now.
    QCOMPARE(statusLine()->text(), QString("no match"));
    QCOMPARE(detailLine()->text(), QString("No microphone was found: connect one and record again"));
}

void kestrelViewControllerTest::settingsAreWrittenToTheSettingsFile() {
    QTest::mouseClick(window()->findChild<QPushButton*>("settingsButton"), Qt::LeftButton);
    SettingsDialog* dialog = controller()->presentedSettings();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    auto* host = dialog->findChild<QLineEdit*>("serviceHost");
    auto* key = dialog->findChild<QLineEdit*>("apiKey");
    QVERIFY(host->text().isEmpty());
    QCOMPARE(key->echoMode(), QLineEdit::Password);  // the key is shown masked
    // The environment overrides the file, and the dialog says so.
    QVERIFY(dialog->findChild<QLabel*>("overridden")->isVisibleTo(dialog));

    QTest::keyClicks(host, "not a host");
    QTest::keyClicks(key, "MYSERVICEKEY12345");
    QTest::mouseClick(dialog->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
    QVERIFY(dialog->isVisible());  // a wrong address is not saved
    QVERIFY(dialog->findChild<QLabel*>("settingsProblem")->isVisibleTo(dialog));
    // Nothing is written at all, although the key beside the wrong address was a good one: both
    // are saved together or not at all.
    QVERIFY(!std::filesystem::exists(Settings::configFile()));

    // Only the address is typed again. The key is still in its field from the first try, which is
    // why it is in the file below.
    host->clear();
    QTest::keyClicks(host, "music.example.org:8080");
    QTest::mouseClick(dialog->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
    QTRY_VERIFY(!controller()->presentedSettings());
    std::ifstream file(Settings::configFile());
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // The whole file is compared, so it must have no line for answerWhileRecording while that is
    // off.
    QCOMPARE(text, std::string("serviceHost = music.example.org:8080\napiKey = MYSERVICEKEY12345\n"));
    QCOMPARE(std::filesystem::status(Settings::configFile()).permissions() & std::filesystem::perms::all,
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Opened again, it shows what the file holds; answering while recording is one more line.
    QTest::mouseClick(window()->findChild<QPushButton*>("settingsButton"), Qt::LeftButton);
    QTRY_VERIFY(controller()->presentedSettings());
    QCOMPARE(controller()->presentedSettings()->findChild<QLineEdit*>("apiKey")->text(), QString("MYSERVICEKEY12345"));
    auto* answering = controller()->presentedSettings()->findChild<QCheckBox*>("answerWhileRecording");
    QVERIFY(answering && !answering->isChecked());
    answering->setChecked(true);
    QTest::mouseClick(controller()->presentedSettings()->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
    QTRY_VERIFY(!controller()->presentedSettings());
    // Reads the file back the way the application does. The environment set by init() covers only
    // address and key, so this value comes from the file.
    QVERIFY(Settings::load().answerWhileRecording);
}

void kestrelViewControllerTest::oggFlacAndOpusSongsAreListedAndIdentified() {
    test::makeTaggedSong(music->path() / "Nimbus/fog.ogg", 6.0, "Fog", "Nimbus");
    test::makeTaggedSong(music->path() / "hail.flac", 6.0, "Hail", "Nimbus");
    test::makeTaggedSong(music->path() / "Nimbus/mist.opus", 6.0, "Mist", "Nimbus");
    // Noise under a name ending in .mp3: the picker has to look into the file, since the name
    // alone would let it in.
    writeRandomBytes(music->path() / "broken song.mp3", 100000);
    struct Case {
        const char* filter;
        size_t magicOffset;
        const char* magic;
    };
    // Where each format's mark lies. An Ogg page header takes 27 bytes and its one-entry segment
    // table 1, so the first packet starts at 28: "OpusHead" stands there, while "vorbis" follows a
    // packet type byte at 29. A FLAC file begins with its mark.
    const Case cases[] = {{"fog", 29, "vorbis"}, {"hail", 0, "fLaC"}, {"mist", 28, "OpusHead"}};
    for (const Case& c : cases) {
        MediaPicker* picker = openPicker();
        QVERIFY(picker);
        QCOMPARE(picker->visibleSongCount(), 5);  // rain, drizzle and the three; not the broken one
        choose(picker, c.filter);
        QVERIFY(waitForImport());
        QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));  // the service's answer to any code
        const std::vector<unsigned char> copy = bytesOf(Folders::documents() / "temp_data");
        // The furthest byte read below is within the first 36 (28 plus the 8 of "OpusHead"), so
        // 100 is ample for the iterators.
        QVERIFY(copy.size() > 100);
        QCOMPARE(std::string(copy.begin() + long(c.magicOffset), copy.begin() + long(c.magicOffset + strlen(c.magic))),
                 std::string(c.magic));
    }
    QCOMPARE(service->codes().size(), size_t(3));
    // The service answers any non-empty code with the same song, so the title above does not show
    // which file was heard. What shows that each format was decoded is a code that is not empty.
    for (const std::string& code : service->codes()) QVERIFY(!code.empty());
}

void kestrelViewControllerTest::everyControlHasAnAccessibleNameAndTabMovesBetweenThem() {
    QVERIFY(QTest::qWaitForWindowActive(window()));
    for (QWidget* widget : window()->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget) ||
                             qobject_cast<QProgressBar*>(widget);
        // Widgets without an object name, such as those Qt makes inside its own controls, are
        // passed over.
        if (!control || widget->objectName().isEmpty()) continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible);
        const QString name = widget->objectName();
        if (name != "statusLine" && name != "detailLine")  // these two are named by their text
            QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(), qPrintable(name));
        QVERIFY2(!accessible->text(QAccessible::Description).isEmpty(), qPrintable(name));
    }
    // The status line is a status bar whose changes reach screen readers.
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(statusLine());
    QCOMPARE(status->role(), QAccessible::StatusBar);
    test::CaptureFixture capture;
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    // Stopped at once on silence, so the code is empty and the answer is sure to be "no match", a
    // text the label did not have before.
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QVERIFY(waitForRecordingAnswer());
    // The accessible name has to follow the label's text; a fixed name would leave a screen reader
    // with the old status.
    QCOMPARE(status->text(QAccessible::Name), QString("no match"));

    // Tab moves from button to button, each showing that it has the focus.
    window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window()));
    recordButton()->setFocus(Qt::TabFocusReason);
    QStringList order;
    for (int i = 0; i < 3; ++i) {
        // Noted before Tab is pressed, so the list starts with the button given the focus above,
        // and the third Tab leads back to it.
        order << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(order, QStringList({"recordButton", "pickButton", "settingsButton"}));
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("recordButton"));  // and round again
    // Space presses the button with the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Space is also the window's key for recording. With the pick button focused it must open the
    // picker and start no recording, which is what the two checks after it tell apart.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTRY_VERIFY(controller()->presentedPicker());
    QVERIFY(!controller()->isRecording());
    QTest::keyClick(controller()->presentedPicker()->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
}

// Makes the QApplication that widgets need and runs each private slot between init() and
// cleanup().
QTEST_MAIN(kestrelViewControllerTest)
#include "kestrelViewControllerTest.moc"
