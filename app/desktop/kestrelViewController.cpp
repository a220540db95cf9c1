/*
 * Runs the main screen: it records from the microphone or imports a picked song, has the sound
 * identified and shows the answer. A recording is identified on recordingWorker and an import on
 * the exporter's thread; both bring their result back through onMainThread, where the widgets and
 * most of the state are touched. Each new action raises latestAction, and stillCurrent drops an
 * answer that belongs to an older one. identifyingRecording and importRunning keep a second job
 * from starting on files still in use. view() has to come first, as it creates the widgets and the
 * recorder.
 */
#include "app/desktop/kestrelViewController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <exception>

#include "app/AudioFileDecoder.h"
#include "app/IdentifyQuery.h"
#include "app/Settings.h"
#include "app/desktop/MediaPicker.h"
#include "app/desktop/SettingsDialog.h"
#include "platform/Folders.h"
#include "platform/LibraryAssetUrl.h"
#include "platform/Log.h"
#include "platform/MusicLibrary.h"

namespace kestrel {

// What startImport shows for a song it turns away. This text also stands for each refusal that has
// no text of its own.
const char* const kestrelViewController::refusedKindText = "this song can't be imported: not a library song of a kind kestrel reads";
const char* const kestrelViewController::missingSongText = "this song is no longer in the music library";
const char* const kestrelViewController::destinationTakenText = "can't import: the last song's copy can't be removed";
const char* const kestrelViewController::busyImportingText = "still on the last song: pick again once its answer is here";

// What a worker hands to the main thread, passed by value so that the two share nothing. identify
// and listened leave `action` at 0; the caller fills it in before the result is checked against
// latestAction.
struct kestrelViewController::Identified {
    uint64_t action = 0;
    AudioOrigin source = AudioOrigin::Recording;
    AudioProblem audio = AudioProblem::None;
    IdentifyAnswer answer;
    Settings settings;
};

namespace {

constexpr int kFewestSamplesForCodes = 11026;  // the decoder's own limit: more than a second

QLabel* hintLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

// The little marks on the two buttons: a red dot to record, a square to stop, a note
// for the library.
QIcon buttonMark(char which) {
    // Drawn at 32 by 32, twice the 16 by 16 the buttons show, which leaves detail for dense
    // screens.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (which == 'r') {
        painter.setBrush(QColor(0xd1, 0x49, 0x5b));
        painter.drawEllipse(QRectF(6, 6, 20, 20));
    } else if (which == 's') {
        painter.setBrush(QColor(0x33, 0x3a, 0x45));
        painter.drawRoundedRect(QRectF(7, 7, 18, 18), 3, 3);
    } else {
        // Any letter other than 'r' and 's' ends here; the library button passes 'p'.
        painter.setBrush(QColor(0x2b, 0x4c, 0x7e));
        painter.drawEllipse(QRectF(5, 19, 10, 8));
        painter.drawEllipse(QRectF(17, 16, 10, 8));
        painter.drawRect(QRectF(12.5, 6, 2.5, 17));
        painter.drawRect(QRectF(24.5, 3, 2.5, 17));
        painter.drawPolygon(QPolygonF({QPointF(12.5, 6), QPointF(27, 3), QPointF(27, 7), QPointF(12.5, 10)}));
    }
    return QIcon(pixmap);
}


}  // namespace

// A label of its own class, so that screen readers are given its interface below rather
// than a plain label's.
class StatusLineLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;
};

namespace {

// The status line speaks to screen readers as a status bar: its text is its name, and a
// change of it is announced as a change of that name.
class StatusLineAccessible : public QAccessibleWidget {
public:
    explicit StatusLineAccessible(QWidget* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}
    QString text(QAccessible::Text kind) const override {
        // Read from the label at the moment of asking, so there is no second copy of the text to
        // keep in step.
        if (kind == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* statusLineAccessible(const QString& className, QObject* object) {
    // Qt asks with the class name that Q_OBJECT records, namespace included: renaming the class or
    // the namespace means changing this string too. Null for other classes lets Qt go on to its
    // own interfaces.
    if (className == QLatin1String("kestrel::StatusLineLabel") && object)
        return new StatusLineAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

// Decoder and code generator failures (in practice lack of memory) are logged and become
// the empty code, as every other failure of the chain does.
FileCodegen codeOf(const std::filesystem::path& file) {
    // This runs on worker threads, and an exception that leaves a std::thread ends the program.
    // The error text is kept because identify tells unreadable audio from short audio by it.
    try {
        return codegenForFileWithDetails(file.string());
    } catch (const std::exception& failure) {
        Log::line("codegen failed: %s", failure.what());
        FileCodegen failed;
        failed.error = failure.what();
        return failed;
    }
}

// With an empty name the widget keeps the one it has, which for a button is its caption. The
// record button relies on this, since its caption changes between Record and Stop.
void describe(QWidget* widget, const QString& name, const QString& description) {
    if (!name.isEmpty()) widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

}  // namespace

// Builds nothing yet; the widgets and the recorder come with the first call of view().
kestrelViewController::kestrelViewController(QObject* parent) : QObject(parent) {}

// Every step is guarded, because without a call of view(), or before the first recording or
// import, these members are still null. Cancelling comes before the waiting, so that a running
// query does not hold up the closing.
kestrelViewController::~kestrelViewController() {
    // The window is closing: whatever the service is doing, its answer is not waited for.
    if (recordingCancellation) recordingCancellation->cancel();
    if (importCancellation) importCancellation->cancel();
    if (exporter) exporter->cancelExport();
    // The worker uses this object, so it must have ended before the members go. Waiting on the
    // main thread cannot lock up: the worker only queues its changes for this thread and does not
    // wait for them.
    if (recordingWorker.joinable()) recordingWorker.join();
    // What the flows have queued for this object is dropped with it.
    exporter.reset();
    // The picker belongs to the screen and can outlive the controller, so it must not keep a
    // pointer to it.
    if (picker) picker->setDelegate(nullptr);
    // Still set only while a recording is going on; stopping one hands the listener over to the
    // worker.
    if (listening) listening->stopReading();
    if (recorder && recording) recorder->stopRecording();
}

// Builds the screen on the first call and returns the same widget afterwards.
QWidget* kestrelViewController::view() {
    if (!screen) {
        loadView();
        viewDidLoad();
    }
    return screen;
}

void kestrelViewController::loadView() {
    // A static initialiser runs once, so a second controller does not install the factory again.
    // It stands before the status label is made, so that the label gets its own interface from the
    // start.
    static const bool accessibleStatusLine = (QAccessible::installFactory(statusLineAccessible), true);
    (void)accessibleStatusLine;

    screen = new QWidget;
    screen->setObjectName(QStringLiteral("kestrelView"));

    auto* icon = new QLabel(screen);
    icon->setPixmap(QIcon(QStringLiteral(":/kestrel-app.svg")).pixmap(48, 48));
    describe(icon, tr("kestrel"), tr("The kestrel icon"));
    auto* name = new QLabel(tr("<span style='font-size:large'><b>kestrel</b></span><br>"
                               "names the music you hear"),
                            screen);
    describe(name, tr("kestrel names the music you hear"), tr("The application's name"));
    // The status line and the detail line sit in a panel that scrolls when a long answer
    // does not fit the window's smallest size.
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("statusPanel"));
    statusLine = new StatusLineLabel(tr("Record what's playing, or pick a song from your music library."), panel);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    statusLine->setAlignment(Qt::AlignCenter);
    statusLine->setWordWrap(true);  // long "Artist - Title" answers wrap instead of being cut
    statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Titles come from the service, and as plain text a "<" in one is shown as it is and not read
    // as markup.
    statusLine->setTextFormat(Qt::PlainText);
    QFont statusFont = statusLine->font();
    statusFont.setPointSizeF(statusFont.pointSizeF() * 1.4);
    statusLine->setFont(statusFont);
    statusLine->setAccessibleDescription(tr("Where the identification stands, and its answer"));

    detailLine = new QLabel(panel);
    detailLine->setObjectName(QStringLiteral("detailLine"));
    detailLine->setAlignment(Qt::AlignCenter);
    detailLine->setWordWrap(true);
    detailLine->setTextFormat(Qt::PlainText);
    detailLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailLine->setForegroundRole(QPalette::PlaceholderText);
    describe(detailLine, tr("Details"), tr("What happened, and what to do about it"));
    detailLine->setVisible(false);
    settingsOffer = new QPushButton(tr("Open Settings…"), panel);
    settingsOffer->setObjectName(QStringLiteral("settingsOffer"));
    describe(settingsOffer, {}, tr("Opens the settings to correct the service's address or API key"));
    settingsOffer->setVisible(false);
    connect(settingsOffer, &QPushButton::clicked, this, [this] { openSettings(settingsOffer); });

    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(14, 10, 14, 10);
    // The stretch here and the one after the button share the spare height and so keep the lines
    // in the middle.
    panelLayout->addStretch(1);
    panelLayout->addWidget(statusLine);
    panelLayout->addWidget(detailLine);
    panelLayout->addWidget(settingsOffer, 0, Qt::AlignHCenter);
    panelLayout->addStretch(1);
    statusArea = new QScrollArea(screen);
    statusArea->setObjectName(QStringLiteral("statusArea"));
    statusArea->setWidget(panel);
    // The panel follows the width of the area, which makes long answers wrap. With the horizontal
    // bar switched off, text that did not wrap would be out of reach.
    statusArea->setWidgetResizable(true);
    statusArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    statusArea->setFrameShape(QFrame::StyledPanel);
    statusArea->setBackgroundRole(QPalette::Base);
    statusArea->setFocusPolicy(Qt::NoFocus);
    // Room for two lines of the large font. The 24 covers the panel's margins of 10 above and 10
    // below with 4 to spare: a line spacing of 20 gives 64.
    statusArea->setMinimumHeight(QFontMetrics(statusFont).lineSpacing() * 2 + 24);
    statusArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    describe(statusArea, tr("Status"), tr("The status line and its details"));

    levelMeter = new QProgressBar(screen);
    levelMeter->setObjectName(QStringLiteral("levelMeter"));
    levelMeter->setRange(0, 100);
    levelMeter->setTextVisible(false);
    levelMeter->setFixedHeight(6);
    levelMeter->setToolTip(tr("What the microphone hears"));
    describe(levelMeter, tr("Microphone level"), tr("How loud the microphone hears the room while recording"));
    levelMeter->setVisible(false);
    levelTimer = new QTimer(this);
    // The same tick moves the meter and polls the listener, so this interval, 12.5 times a second,
    // paces both.
    levelTimer->setInterval(80);
    connect(levelTimer, &QTimer::timeout, this, &kestrelViewController::updateLevel);

    recordButton = new QPushButton(tr("Record"), screen);
    recordButton->setObjectName(QStringLiteral("recordButton"));
    recordButton->setToolTip(tr("Record what the microphone hears; press again to stop and identify it (R or Space)"));
    describe(recordButton, {}, tr("Records what the microphone hears; pressed again, stops and identifies it"));
    pickButton = new QPushButton(tr("Pick song…"), screen);
    pickButton->setObjectName(QStringLiteral("pickButton"));
    pickButton->setToolTip(tr("Choose a song of your music library and identify it (P or Ctrl+O)"));
    describe(pickButton, {}, tr("Opens the music library to choose a song to identify"));
    recordButton->setIcon(buttonMark('r'));
    pickButton->setIcon(buttonMark('p'));
    for (QPushButton* button : {recordButton, pickButton}) {
        button->setMinimumHeight(40);
        button->setIconSize(QSize(16, 16));
        button->setAutoDefault(false);
    }
    settingsButton = new QPushButton(tr("Settings…"), screen);
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    settingsButton->setToolTip(tr("The identification service's address and API key (Ctrl+,)"));
    describe(settingsButton, {}, tr("Opens the settings: the identification service's address and API key"));
    connect(settingsButton, &QPushButton::clicked, this, [this] { openSettings(settingsButton); });
    // The shortcuts click the button instead of calling its handler, so key and mouse take the
    // same path.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), screen), &QShortcut::activated, settingsButton,
            &QPushButton::click);

    connect(recordButton, &QPushButton::clicked, this, [this] { startMicrophone(recordButton); });
    connect(pickButton, &QPushButton::clicked, this, [this] { pickSong(pickButton); });
    connect(new QShortcut(QKeySequence(Qt::Key_R), screen), &QShortcut::activated, recordButton, &QPushButton::click);
    // Space presses the button that has the focus, and records when none other has it.
    connect(new QShortcut(QKeySequence(Qt::Key_Space), screen), &QShortcut::activated, this, [this] {
        // The shortcut takes the key, so the focused button has to be pressed from here. The cast
        // gives null when something other than a button has the focus, and then the recording is
        // toggled, as it is when the record button itself has it.
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if (focused && focused != recordButton && focused->window() == screen->window()) focused->animateClick();
        else recordButton->click();
    });
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_P), QKeySequence(QKeySequence::Open)})
        connect(new QShortcut(keys, screen), &QShortcut::activated, pickButton, &QPushButton::click);

    auto* header = new QHBoxLayout;
    header->addWidget(icon);
    header->addWidget(name, 1);
    header->addWidget(settingsButton, 0, Qt::AlignTop);
    auto* buttonRow = new QGridLayout;
    buttonRow->addWidget(recordButton, 0, 0);
    buttonRow->addWidget(pickButton, 0, 1);
    buttonRow->addWidget(hintLabel(tr("R or Space"), screen), 1, 0);
    buttonRow->addWidget(hintLabel(tr("P or Ctrl+O"), screen), 1, 1);
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->addLayout(header);
    layout->addWidget(statusArea, 1);
    layout->addWidget(levelMeter);
    layout->addLayout(buttonRow);
    // Each call links two widgets, so the calls follow the chain: Record, Pick, Settings, then the
    // offer in the status panel.
    QWidget::setTabOrder(recordButton, pickButton);
    QWidget::setTabOrder(pickButton, settingsButton);
    QWidget::setTabOrder(settingsButton, settingsOffer);
    recordButton->setFocus();
}

void kestrelViewController::viewDidLoad() {
    recorder = std::make_unique<MicrophoneInput>();
    recording = false;
}

// One handler for both presses: the first starts recording, the next stops it and sends it off.
// While the last recording is being identified the press is ignored and only logged.
void kestrelViewController::startMicrophone(QObject*) {
    if (identifyingRecording) {
        Log::line("Record ignored: the recording is still being identified");
        return;
    }
    // Makes earlier answers stale: if an import runs as action 4, this press becomes 5 and the
    // import's answer is dropped when it arrives.
    ++latestAction;
    if (!recording) {
        setStatusLine(QStringLiteral("recording..."));
        // Set even if the microphone then fails to start. The problem is kept in recordingProblem,
        // the screen stays in its recording state, and the next press still stops and explains it.
        recording = true;
        setRecordButtonTitle(QStringLiteral("Stop"));
        recorder->startRecording();
        using Start = MicrophoneInput::StartProblem;
        const Start started = recorder->startProblem();
        recordingProblem = started == Start::None       ? AudioProblem::None
                           : started == Start::NoDevice ? AudioProblem::NoMicrophone
                                                        : AudioProblem::MicrophoneFailed;
        setDetailLine(DetailLine::whileRecording(recordingProblem));
        redisplay();
        // A new one for each recording, since the last may have been cancelled. The listener, the
        // worker and the destructor share it, so any of them can outlast the others.
        recordingCancellation = std::make_shared<HttpCancellation>();
        // Listening along needs both the setting and a microphone that started; otherwise
        // `listening` stays null and the finished file is identified after Stop.
        if (const Settings settings = Settings::load(); settings.answerWhileRecording && started == Start::None) {
            listening = std::make_unique<ListeningIdentifier>((Folders::documents() / "output.caf").string(), settings,
                                                              ListeningSchedule{}, recordingCancellation);
            // A steady clock, so that a change of the system time does not shift the seconds
            // counted for the listener.
            recordingStarted = std::chrono::steady_clock::now();
        }
        levelMeter->setValue(0);
        levelMeter->setVisible(true);
        levelTimer->start();
        Log::line("what");
        return;
    }
    stopRecordingAndIdentify();
    Log::line("what");
}

// Reached from the second press of the button and from updateLevel when the listener is sure. It
// returns at once; the answer arrives later through the queue of the main thread.
void kestrelViewController::stopRecordingAndIdentify() {
    recording = false;
    if (listening) listening->stopReading();
    recorder->stopRecording();
    levelTimer->stop();
    levelMeter->setVisible(false);
    setRecordButtonTitle(QStringLiteral("Record"));
    setStatusLine(QStringLiteral("analysing..."));
    setDetailLine({});
    redisplay();

    // The decoding and the query run on a thread of their own; Record and Pick wait.
    identifyingRecording = true;
    // Assigning to a std::thread that can still be joined ends the program, so the finished one is
    // joined before it is replaced.
    if (recordingWorker.joinable()) recordingWorker.join();  // the last one has already answered
    // Copied here on the main thread, because the worker must not read members that change under
    // it.
    const uint64_t action = latestAction;
    const AudioProblem audio = recordingProblem;
    // Moving the listener into the thread leaves the member null, so updateLevel stops polling it
    // and the worker alone owns it.
    recordingWorker = std::thread([this, action, audio, cancellation = recordingCancellation,
                                   listener = std::move(listening)] {
        Identified identified =
            listener ? listened(*listener, audio)
                     : identify(Folders::documents() / "output.caf", AudioOrigin::Recording, audio, cancellation);
        identified.action = action;
        onMainThread([this, identified] {
            // Cleared before the check, so that a dropped answer also frees the Record and Pick
            // buttons.
            identifyingRecording = false;
            if (stillCurrent(identified.action, identified.answer.statusText.c_str())) show(identified);
            emit recordingIdentified();
        });
    });
}

void kestrelViewController::pickSong(QObject*) {
    if (identifyingRecording) {
        Log::line("Pick song ignored: the recording is still being identified");
        return;
    }
    Log::line("Pick song");
    if (picker) {  // one picker at a time
        picker->raise();
        return;
    }
    const std::filesystem::path music = Folders::music();
    // The library is listed anew for each pick, so songs added since the last one show up.
    auto* musicPicker = new MediaPicker(MusicLibrary(music).songs(), QString::fromStdString(music.string()), screen);
    musicPicker->setDelegate(this);
    picker = musicPicker;
    musicPicker->open();
}

// One dialog at a time: a second request brings the open one to the front. open() returns without
// waiting, so the dialog lives on the heap and deletes itself when closed.
void kestrelViewController::openSettings(QObject*) {
    if (settingsDialog) {
        settingsDialog->raise();
        return;
    }
    auto* dialog = new SettingsDialog(screen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    settingsDialog = dialog;
    dialog->open();
}

SettingsDialog* kestrelViewController::presentedSettings() const { return settingsDialog; }

void kestrelViewController::mediaPickerDidCancel(MediaPicker* cancelled) { dismissPicker(cancelled); }

// A dismissed picker is deleted later; from now on the next pick makes a new one.
void kestrelViewController::dismissPicker(MediaPicker* shown) {
    shown->dismiss();
    // Only the picker on record is forgotten; a late call from another one leaves the current one
    // in place.
    if (shown == picker) picker = nullptr;
}

void kestrelViewController::mediaPickerDidPickMediaItems(MediaPicker* chooser, const std::vector<MediaItem>& items) {
    dismissPicker(chooser);
    // Checked before front(), which is undefined on an empty vector.
    if (items.empty()) return;
    const MediaItem& item = items.front();
    Log::line("title: %s, url: %s", item.title.c_str(), item.assetUrl.c_str());
    startImport(Folders::music(), item.assetUrl);
}

// A song outside the music folder goes the same road: its folder stands for the library.
void kestrelViewController::mediaPickerDidPickFile(MediaPicker* chooser, const std::filesystem::path& file) {
    dismissPicker(chooser);
    // The URL is made from the bare file name, since the folder is passed as the root:
    // /a/b/outside.ogg becomes "outside.ogg" under /a/b.
    const std::optional<std::string> url = LibraryAssetUrl::make(file.filename());
    Log::line("title: %s, url: %s", file.stem().c_str(), url ? url->c_str() : "(none)");
    startImport(file.parent_path(), url.value_or(std::string()));
}

// Starts copying the song to "temp_data" and returns; importCompleted takes over when the copy is
// done. A refusal is shown at once and leaves importRunning false, so the next pick can go ahead.
void kestrelViewController::startImport(const std::filesystem::path& libraryRoot, const std::string& assetUrl) {
    // Both imports would share "temp_data": the second waits until the first has its answer.
    if (importRunning) {
        Log::line("import refused: the last song is still being identified");
        // latestAction is left alone on this path, so the running import stays current and its
        // answer later replaces this text.
        setStatusLine(QString::fromUtf8(busyImportingText));
        setDetailLine({});
        redisplay();
        return;
    }
    const std::filesystem::path documents = Folders::documents();
    const std::filesystem::path destination = documents / "temp_data";
    std::error_code ignored;
    // The error code form does not throw. A missing file is no error, and one that cannot be
    // removed shows up below as DestinationTaken.
    std::filesystem::remove(destination, ignored);

    // Raised before the export starts, because the callback carries the number along. A refused
    // import raises it too, so an older answer does not overwrite the refusal.
    ++latestAction;
    const uint64_t action = latestAction;
    importCancellation = std::make_shared<HttpCancellation>();
    exporter = std::make_unique<MediaLibraryExporter>(libraryRoot);
    const MediaLibraryExporter::Refusal refusal = exporter->importAsset(
        assetUrl, destination,
        [this, documents, action, cancellation = importCancellation](MediaLibraryExporter& finished) {
            importCompleted(documents, finished.outcome() == MediaLibraryExporter::Outcome::Completed, action,
                            cancellation);
        });
    if (refusal == MediaLibraryExporter::Refusal::None) {
        // Setting this after the call is early enough: the change that clears it is queued for
        // this thread and cannot run until this function has returned.
        importRunning = true;
        return;
    }
    const char* text = refusal == MediaLibraryExporter::Refusal::MissingItem        ? missingSongText
                       : refusal == MediaLibraryExporter::Refusal::DestinationTaken ? destinationTakenText
                                                                                    : refusedKindText;
    Log::line("import refused: %s", text);
    setStatusLine(QString::fromUtf8(text));
    setDetailLine({});
    redisplay();
}

// On the exporter's thread, whatever the export's outcome: a failed export leaves no
// file, which decodes to the empty code, and the query goes out all the same.
void kestrelViewController::importCompleted(const std::filesystem::path& documents, bool exported, uint64_t action,
                                            std::shared_ptr<HttpCancellation> cancellation) {
    const std::filesystem::path file = documents / "temp_data";
    Log::line("done now. %s", file.c_str());
    // Queued before the slow work starts, so the screen shows the analysis while the query is
    // under way.
    onMainThread([this, action] {
        if (!stillCurrent(action, "analysing...")) return;
        setStatusLine(QStringLiteral("analysing..."));
        setDetailLine({});
    });
    // Holds the exporter's thread until the answer is there. A failed export is passed in as the
    // problem, so identify does not put a guess from the empty code in its place.
    Identified identified = identify(file, AudioOrigin::LibrarySong,
                                     exported ? AudioProblem::None : AudioProblem::ExportFailed, cancellation);
    identified.action = action;
    onMainThread([this, identified] {
        if (stillCurrent(identified.action, identified.answer.statusText.c_str())) show(identified);
        // Cleared whether or not the answer was still wanted; otherwise a dropped one would block
        // every later import.
        importRunning = false;
        emit importFinished();
    });
}

// Runs on the calling worker and does not return before the query is over. It decodes the file,
// works out what was wrong with the audio, and asks the service even when there is no code, so the
// result always carries an answer to show.
kestrelViewController::Identified kestrelViewController::identify(const std::filesystem::path& file,
                                                                  AudioOrigin source, AudioProblem audio,
                                                                  std::shared_ptr<HttpCancellation> cancellation) {
    const FileCodegen decoded = codeOf(file);
    onMainThread([this] { redisplay(); });
    // Silence long enough gives no codes too: that is no problem of the audio.
    if (audio == AudioProblem::None && decoded.code.empty()) {
        if (!decoded.error.empty()) audio = AudioProblem::UnreadableAudio;
        else if (decoded.samples < kFewestSamplesForCodes) audio = AudioProblem::TooShort;
    }
    Identified identified;
    identified.source = source;
    identified.audio = audio;
    // Loaded for each query, so a change in the settings dialog counts from the next one. The copy
    // goes along with the answer, and the explanation then speaks of the settings that were used.
    identified.settings = Settings::load();
    identified.answer = identifySong(decoded.code, identified.settings, std::move(cancellation));
    return identified;
}

// The counterpart of identify for a recording that was listened to: the answer is the listener's
// own, and no further query is made here.
kestrelViewController::Identified kestrelViewController::listened(ListeningIdentifier& listener, AudioProblem audio) {
    const ListeningAnswer heard = listener.finish();
    Identified identified;
    identified.source = AudioOrigin::Recording;
    // The same limit as for a file, reckoned from seconds: 1 second gives 11025, just below 11026
    // and too short, and 2 seconds give 22050, which is enough. A microphone problem takes
    // precedence.
    identified.audio = audio == AudioProblem::None && heard.secondsHeard * 11025 < kFewestSamplesForCodes
                           ? AudioProblem::TooShort
                           : audio;
    identified.settings = Settings::load();
    identified.answer = heard.answer;
    return identified;
}

void kestrelViewController::show(const Identified& identified) {
    setStatusLine(QString::fromStdString(identified.answer.statusText));
    setDetailLine(DetailLine::explain(identified.source, identified.audio, identified.answer, identified.settings));
    redisplay();
}

// Reads latestAction without a lock, so it belongs on the main thread; its callers get there
// through onMainThread. With latestAction at 5, an answer of action 4 is logged and dropped.
bool kestrelViewController::stillCurrent(uint64_t action, const char* what) const {
    if (action == latestAction) return true;
    Log::line("dropped \"%s\": it came after a newer action", what);
    return false;
}

void kestrelViewController::setStatusLine(const QString& text) {
    statusLine->setText(text);
    statusLine->setToolTip(text);
    // Screen readers announce the change of the status bar's name.
    QAccessibleEvent changed(statusLine, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    emit statusLineChanged(text);
}

void kestrelViewController::setDetailLine(const DetailLine& detail) {
    detailLine->setText(detail.text);
    // An empty text hides the line, so it takes no room in the panel.
    detailLine->setVisible(!detail.text.isEmpty());
    settingsOffer->setVisible(detail.offerSettings);
    emit detailLineChanged(detail.text);
}

void kestrelViewController::setRecordButtonTitle(const QString& title) {
    recordButton->setText(title);
    // The mark is chosen by the caption, so a new wording for "Stop" has to be changed here as
    // well.
    recordButton->setIcon(buttonMark(title == QStringLiteral("Stop") ? 's' : 'r'));
    emit recordButtonTitleChanged(title);
}

// update() only asks for a repaint, and several requests before the next one merge. Widgets belong
// to the main thread, which is why identify sends this call through onMainThread.
void kestrelViewController::redisplay() {
    statusLine->update();
    screen->update();
}

// Runs the change at once when already on this object's thread, else queues it and returns without
// waiting. Queued changes run in the order they were sent, so "analysing..." comes before the
// answer. Whatever such a change captures must be a copy, as the sender may be gone by then.
void kestrelViewController::onMainThread(std::function<void()> change) {
    if (QThread::currentThread() == thread()) change();
    else QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

void kestrelViewController::updateLevel() {
    // Adding 0.5 rounds to the nearest percent: a level of 0.426 becomes 43.1 and is shown as 43.
    if (recorder) levelMeter->setValue(static_cast<int>(recorder->inputLevel() * 100.0f + 0.5f));
    // Without a listener the tick only moves the meter.
    if (!listening || !recording) return;
    listening->poll(std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingStarted).count());
    // Has to stay the last step: the call stops this timer and moves `listening` away, so the
    // pointer is null afterwards.
    if (listening->final()) stopRecordingAndIdentify();  // sure of the song: the recording stops by itself
}

}  // namespace kestrel

#include "kestrelViewController.moc"
