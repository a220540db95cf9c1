// The screen driven through its real widgets on the offscreen platform: the real recorder
// over the capture fixture, the real exporter and decoder, and a real identify service
// on the loopback address.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/desktop/MediaPicker.h"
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

const char* const kApiKey = "KESTRELTEST000001";

// What the service answers: one song for any code, no match for the empty code. The
// answers can be held back until the test lets them go.
class IdentifyService {
public:
    IdentifyService()
        : server([this](httplib::Server& routes) {
              routes.Get("/api/v4/song/identify", [this](const httplib::Request& request, httplib::Response& response) {
                  std::unique_lock lock(mutex);
                  released.wait(lock, [this] { return !holding; });
                  const bool empty = request.get_param_value("code").empty();
                  response.set_content(empty ? R"({"response": {"songs": []}})"
                                             : R"({"response": {"songs": [{"title": "Rain", "artist_name": "Nimbus"}]}})",
                                       "application/json");
              });
          }) {}
    ~IdentifyService() { release(); }

    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            holding = false;
        }
        released.notify_all();
    }
    std::vector<std::string> codes() const {
        std::vector<std::string> result;
        for (const auto& seen : server.requests()) {
            const size_t at = seen.target.find("&code=");
            result.push_back(at == std::string::npos ? "?" : seen.target.substr(at + 6));
        }
        return result;
    }
    std::string hostPort() const { return server.hostPort(); }

private:
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    test::LoopbackHttpServer server;
};

struct LogLine {
    std::string text;
    bool onMainThread;
};

std::vector<unsigned char> bytesOf(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

}  // namespace

class kestrelViewControllerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void twoTapsOnRecordStopShowTheirTextsInOrderThenTheAnswer();
    void aRecordingUnderASecondStillAsksTheService();
    void cancellingThePickerChangesNothing();
    void pickingDuringARecordingLeavesItRecording();
    void aPickedSongIsIdentifiedOnTheExportersThread();
    void refusedItemsSaySoAndLeaveTheScreenUsable();
    void aSecondPickDuringAnImportIsRefusedUntilItsAnswer();
    void bothButtonsHaveKeys();

private:
    QPushButton* recordButton() { return window()->findChild<QPushButton*>("recordButton"); }
    QPushButton* pickButton() { return window()->findChild<QPushButton*>("pickButton"); }
    QLabel* statusLine() { return window()->findChild<QLabel*>("statusLine"); }
    QMainWindow* window() { return app->window(); }
    kestrelViewController* controller() { return app->viewController(); }

    MediaPicker* openPicker();
    void choose(MediaPicker* picker, const QString& filterText);
    bool waitForImport();
    std::vector<std::string> logged(const std::string& prefix);

    std::unique_ptr<test::XdgSandbox> sandbox;
    std::unique_ptr<test::TempDir> music;
    std::unique_ptr<IdentifyService> service;
    std::unique_ptr<kestrelAppDelegate> app;
    // The screen's changes, as "status: ..." and "button: ...", with the thread they came on.
    QStringList changes;
    bool allChangesOnMainThread = true;
    std::mutex logMutex;
    std::vector<LogLine> logLines;
    std::thread::id mainThread;
};

void kestrelViewControllerTest::initTestCase() {
    mainThread = std::this_thread::get_id();
    Log::setStderrEnabled(false);
    Log::setSink([this](const std::string& text) {
        std::lock_guard lock(logMutex);
        logLines.push_back({text, std::this_thread::get_id() == mainThread});
    });
}

void kestrelViewControllerTest::init() {
    sandbox = std::make_unique<test::XdgSandbox>();
    music = std::make_unique<test::TempDir>();
    qputenv("XDG_MUSIC_DIR", QByteArray::fromStdString(music->path().string()));
    std::filesystem::create_directories(music->path() / "Nimbus");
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
    connect(controller(), &kestrelViewController::statusLineChanged, this, [this](const QString& text) {
        changes << "status: " + text;
        allChangesOnMainThread = allChangesOnMainThread && QThread::currentThread() == qApp->thread();
    });
    connect(controller(), &kestrelViewController::recordButtonTitleChanged, this, [this](const QString& title) {
        changes << "button: " + title;
        allChangesOnMainThread = allChangesOnMainThread && QThread::currentThread() == qApp->thread();
    });
    std::lock_guard lock(logMutex);
    logLines.clear();
}

void kestrelViewControllerTest::cleanup() {
    if (QTest::currentTestFailed()) {  // the log tells why
        std::lock_guard lock(logMutex);
        for (const LogLine& line : logLines) qInfo("log: %s", line.text.c_str());
    }
    if (service) service->release();
    app.reset();
    service.reset();
    qunsetenv("KESTREL_SERVICE_HOST");
    qunsetenv("KESTREL_API_KEY");
    qunsetenv("XDG_MUSIC_DIR");
    music.reset();
    sandbox.reset();
}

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

bool kestrelViewControllerTest::waitForImport() {
    if (!controller()->isImporting()) return true;
    QSignalSpy finished(controller(), &kestrelViewController::importFinished);
    return finished.wait(20000);
}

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
    statusLine()->removeEventFilter(&watch);

    // The whole identification ran inside the second tap.
    QCOMPARE(changes, QStringList({"status: recording...", "button: Stop", "button: Record", "status: analysing...",
                                   "status: Nimbus - Rain"}));
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));
    QCOMPARE(recordButton()->text(), QString("Record"));
    QVERIFY(!controller()->isRecording());
    QVERIFY2(painted.contains("analysing..."), "analysing... was never painted before the answer");
    QCOMPARE(service->codes().size(), size_t(1));
    QVERIFY(!service->codes()[0].empty());
    QVERIFY(std::filesystem::file_size(Folders::documents() / "output.caf") > 44100 * 4);
    QCOMPARE(logged("what").size(), size_t(2));
    QVERIFY(allChangesOnMainThread);
}

void kestrelViewControllerTest::aRecordingUnderASecondStillAsksTheService() {
    test::TempDir signal;
    test::makeMusic(signal / "heard.wav", 4.0);
    test::CaptureFixture capture(signal / "heard.wav");
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QTest::qWait(300);
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QCOMPARE(service->codes(), std::vector<std::string>{""});  // sent, with "code=" last
    QCOMPARE(statusLine()->text(), QString("no match"));
    QCOMPARE(recordButton()->text(), QString("Record"));
}

void kestrelViewControllerTest::cancellingThePickerChangesNothing() {
    const QString status = statusLine()->text();
    const QString title = recordButton()->text();
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    QCOMPARE(picker->visibleSongCount(), 2);
    QTest::keyClick(picker->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
    QTRY_VERIFY(!controller()->presentedPicker());  // dismissed and gone

    QCOMPARE(statusLine()->text(), status);
    QCOMPARE(recordButton()->text(), title);
    QVERIFY(changes.isEmpty());
    QVERIFY(!controller()->isImporting());
    QVERIFY(service->codes().empty());
    QVERIFY(!std::filesystem::exists(Folders::documents() / "temp_data"));
    QCOMPARE(logged("Pick song").size(), size_t(1));
    QVERIFY(logged("title: ").empty());
}

void kestrelViewControllerTest::pickingDuringARecordingLeavesItRecording() {
    test::CaptureFixture capture;  // silence
    QTest::mouseClick(recordButton(), Qt::LeftButton);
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

    QCOMPARE(changes, QStringList({"status: analysing...", "status: Nimbus - Rain"}));
    QVERIFY2(allChangesOnMainThread, "a change of the screen was made off the main thread");
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));
    QCOMPARE(recordButton()->text(), QString("Record"));

    const std::string url = *LibraryAssetUrl::make("Nimbus/rain.mp3");
    const std::string done = "done now. " + (Folders::documents() / "temp_data").string();
    {
        std::lock_guard lock(logMutex);
        std::vector<std::string> order;
        for (const LogLine& line : logLines) {
            if (line.text == "Pick song" || line.text.rfind("title: ", 0) == 0 || line.text.rfind("done now.", 0) == 0)
                order.push_back(line.text);
            if (line.text == done) QVERIFY2(!line.onMainThread, "the completion ran on the main thread");
        }
        QCOMPARE(order, std::vector<std::string>({"Pick song", "title: Rain, url: " + url, done}));
    }
    QCOMPARE(service->codes().size(), size_t(1));
    QVERIFY(!service->codes()[0].empty());

    // The mp3 arrived as its bare stream: a frame sync first, none of its tags.
    const std::vector<unsigned char> copy = bytesOf(Folders::documents() / "temp_data");
    QVERIFY(copy.size() > 128);
    QCOMPARE(int(copy[0]), 0xFF);
    QCOMPARE(copy[1] & 0xE0, 0xE0);
    QVERIFY(std::string(copy.begin(), copy.begin() + 3) != "ID3");
    QVERIFY(std::string(copy.end() - 128, copy.end() - 125) != "TAG");
    QCOMPARE(std::distance(std::filesystem::directory_iterator(Folders::documents()), {}), 1L);
}

void kestrelViewControllerTest::refusedItemsSaySoAndLeaveTheScreenUsable() {
    struct Case {
        MediaItem item;
        const char* status;
    };
    const Case cases[] = {
        {{"From Elsewhere", "", "", "ipod-library://item/item.mp3?id=42"}, kestrelViewController::refusedKindText},
        {{"Notes", "", "", "kestrel-library://item/song.mid?ext=mid"}, kestrelViewController::refusedKindText},
        {{"No URL", "", "", ""}, kestrelViewController::refusedKindText},
        {{"Gone", "", "", *LibraryAssetUrl::make("gone.wav")}, kestrelViewController::missingSongText},
    };
    for (const Case& c : cases) {
        MediaPicker* picker = openPicker();
        QVERIFY(picker);
        controller()->mediaPickerDidPickMediaItems(picker, {c.item});
        QCOMPARE(statusLine()->text(), QString(c.status));
        QVERIFY(!controller()->isImporting());
        QTRY_VERIFY(!controller()->presentedPicker());
    }
    // A song that went away after the picker listed it.
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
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
    service->hold();
    MediaPicker* picker = openPicker();
    QVERIFY(picker);
    choose(picker, "rain");
    QVERIFY(controller()->isImporting());
    QTRY_COMPARE(service->codes().size(), size_t(1));  // its query waits at the service

    picker = openPicker();
    QVERIFY(picker);
    choose(picker, "drizzle");
    QCOMPARE(statusLine()->text(), QString(kestrelViewController::busyImportingText));
    QVERIFY(controller()->isImporting());

    // The Record/Stop button works meanwhile: the main thread is free.
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QCOMPARE(statusLine()->text(), QString("recording..."));

    service->release();
    QVERIFY(waitForImport());
    QCOMPARE(statusLine()->text(), QString("Nimbus - Rain"));  // the import ended last
    QCOMPARE(recordButton()->text(), QString("Stop"));
    QVERIFY(controller()->isRecording());
    QCOMPARE(service->codes().size(), size_t(1));
    QTest::mouseClick(recordButton(), Qt::LeftButton);
    QCOMPARE(recordButton()->text(), QString("Record"));

    // Once the answer is in, a pick is taken again.
    picker = openPicker();
    QVERIFY(picker);
    choose(picker, "drizzle");
    QVERIFY(controller()->isImporting());
    QVERIFY(waitForImport());
    QVERIFY(allChangesOnMainThread);
}

void kestrelViewControllerTest::bothButtonsHaveKeys() {
    QVERIFY(QTest::qWaitForWindowActive(window()));
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_P), QKeySequence(QKeySequence::Open)}) {
        QTest::keySequence(window(), keys);
        QTRY_VERIFY(controller()->presentedPicker());
        QTest::keyClick(controller()->presentedPicker()->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
        QTRY_VERIFY(!controller()->presentedPicker());
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }
    test::CaptureFixture capture;
    for (Qt::Key key : {Qt::Key_R, Qt::Key_Space}) {
        QTest::keyClick(window(), key);
        QTRY_COMPARE(recordButton()->text(), QString("Stop"));
        QTest::keyClick(window(), key);
        QTRY_COMPARE(recordButton()->text(), QString("Record"));
    }
    QCOMPARE(logged("what").size(), size_t(4));
}

QTEST_MAIN(kestrelViewControllerTest)
#include "kestrelViewControllerTest.moc"
