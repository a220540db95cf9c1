#include "app/desktop/kestrelViewController.h"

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
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/MusicLibrary.h"

namespace kestrel {

const char* const kestrelViewController::refusedKindText = "this song can't be imported: not a library song of a kind kestrel reads";
const char* const kestrelViewController::missingSongText = "this song is no longer in the music library";
const char* const kestrelViewController::destinationTakenText = "can't import: the last song's copy can't be removed";
const char* const kestrelViewController::busyImportingText = "still on the last song: pick again once its answer is here";

namespace {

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
        painter.setBrush(QColor(0x2b, 0x4c, 0x7e));
        painter.drawEllipse(QRectF(5, 19, 10, 8));
        painter.drawEllipse(QRectF(17, 16, 10, 8));
        painter.drawRect(QRectF(12.5, 6, 2.5, 17));
        painter.drawRect(QRectF(24.5, 3, 2.5, 17));
        painter.drawPolygon(QPolygonF({QPointF(12.5, 6), QPointF(27, 3), QPointF(27, 7), QPointF(12.5, 10)}));
    }
    return QIcon(pixmap);
}

// A failure inside the decoder or the code generator (in practice lack of memory) is
// logged and becomes the empty code, as every other failure of the chain does.
std::string codeStringOf(const std::filesystem::path& file) {
    try {
        return codegenForFile(file.string());
    } catch (const std::exception& failure) {
        Log::line("codegen failed: %s", failure.what());
        return {};
    }
}

}  // namespace

kestrelViewController::kestrelViewController(QObject* parent) : QObject(parent) {}

kestrelViewController::~kestrelViewController() {
    // The library flow's thread hands its changes to this object; it ends before we do,
    // and what it has queued is dropped with the object.
    exporter.reset();
    if (picker) picker->setDelegate(nullptr);
    if (recorder && recording) recorder->stopRecording();
}

QWidget* kestrelViewController::view() {
    if (!screen) {
        loadView();
        viewDidLoad();
    }
    return screen;
}

void kestrelViewController::loadView() {
    screen = new QWidget;
    screen->setObjectName(QStringLiteral("kestrelView"));

    auto* icon = new QLabel(screen);
    icon->setPixmap(QIcon(QStringLiteral(":/kestrel-app.svg")).pixmap(48, 48));
    auto* name = new QLabel(tr("<span style='font-size:large'><b>kestrel</b></span><br>"
                               "names the music you hear"),
                            screen);

    statusLine = new QLabel(tr("Record what's playing, or pick a song from your music library."), screen);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    statusLine->setAlignment(Qt::AlignCenter);
    statusLine->setWordWrap(true);  // long "Artist - Title" answers wrap instead of being cut
    statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLine->setFrameShape(QFrame::StyledPanel);
    statusLine->setMargin(14);
    QFont statusFont = statusLine->font();
    statusFont.setPointSizeF(statusFont.pointSizeF() * 1.4);
    statusLine->setFont(statusFont);
    statusLine->setMinimumHeight(QFontMetrics(statusFont).lineSpacing() * 3 + 28);
    statusLine->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    statusLine->setAutoFillBackground(true);
    statusLine->setBackgroundRole(QPalette::Base);

    levelMeter = new QProgressBar(screen);
    levelMeter->setObjectName(QStringLiteral("levelMeter"));
    levelMeter->setRange(0, 100);
    levelMeter->setTextVisible(false);
    levelMeter->setFixedHeight(6);
    levelMeter->setToolTip(tr("What the microphone hears"));
    levelMeter->setVisible(false);
    levelTimer = new QTimer(this);
    levelTimer->setInterval(80);
    connect(levelTimer, &QTimer::timeout, this, &kestrelViewController::updateLevel);

    recordButton = new QPushButton(tr("Record"), screen);
    recordButton->setObjectName(QStringLiteral("recordButton"));
    recordButton->setToolTip(tr("Record what the microphone hears; press again to stop and identify it (R or Space)"));
    pickButton = new QPushButton(tr("Pick song…"), screen);
    pickButton->setObjectName(QStringLiteral("pickButton"));
    pickButton->setToolTip(tr("Choose a song of your music library and identify it (P or Ctrl+O)"));
    recordButton->setIcon(buttonMark('r'));
    pickButton->setIcon(buttonMark('p'));
    for (QPushButton* button : {recordButton, pickButton}) {
        button->setMinimumHeight(40);
        button->setIconSize(QSize(16, 16));
        // The buttons have keys of their own, so Space never lands on the wrong one.
        button->setFocusPolicy(Qt::NoFocus);
    }
    connect(recordButton, &QPushButton::clicked, this, [this] { startMicrophone(recordButton); });
    connect(pickButton, &QPushButton::clicked, this, [this] { pickSong(pickButton); });
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_R), QKeySequence(Qt::Key_Space)})
        connect(new QShortcut(keys, screen), &QShortcut::activated, recordButton, &QPushButton::click);
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_P), QKeySequence(QKeySequence::Open)})
        connect(new QShortcut(keys, screen), &QShortcut::activated, pickButton, &QPushButton::click);

    auto* header = new QHBoxLayout;
    header->addWidget(icon);
    header->addWidget(name, 1);
    auto* buttonRow = new QGridLayout;
    buttonRow->addWidget(recordButton, 0, 0);
    buttonRow->addWidget(pickButton, 0, 1);
    buttonRow->addWidget(hintLabel(tr("R or Space"), screen), 1, 0);
    buttonRow->addWidget(hintLabel(tr("P or Ctrl+O"), screen), 1, 1);
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->addLayout(header);
    layout->addWidget(statusLine, 1);
    layout->addWidget(levelMeter);
    layout->addLayout(buttonRow);
}

void kestrelViewController::viewDidLoad() {
    recorder = std::make_unique<MicrophoneInput>();
    recording = false;
}

void kestrelViewController::startMicrophone(QObject*) {
    if (!recording) {
        setStatusLine(QStringLiteral("recording..."));
        recording = true;
        setRecordButtonTitle(QStringLiteral("Stop"));
        recorder->startRecording();
        redisplay();
        levelMeter->setValue(0);
        levelMeter->setVisible(true);
        levelTimer->start();
        Log::line("what");
        return;
    }
    recording = false;
    recorder->stopRecording();
    levelTimer->stop();
    levelMeter->setVisible(false);
    setRecordButtonTitle(QStringLiteral("Record"));
    setStatusLine(QStringLiteral("analysing..."));
    redisplay();
    // The identification below keeps the main thread busy until the answer; paint now
    // so that "analysing..." is seen meanwhile.
    screen->repaint();
    getSong(codeStringOf(Folders::documents() / "output.caf"));
    Log::line("what");
}

void kestrelViewController::pickSong(QObject*) {
    Log::line("Pick song");
    if (picker) {  // one picker at a time
        picker->raise();
        return;
    }
    const std::filesystem::path music = Folders::music();
    auto* musicPicker = new MediaPicker(MusicLibrary(music).songs(), QString::fromStdString(music.string()), screen);
    musicPicker->setDelegate(this);
    picker = musicPicker;
    musicPicker->open();
}

void kestrelViewController::mediaPickerDidCancel(MediaPicker* cancelled) { dismissPicker(cancelled); }

// A dismissed picker is deleted later; from now on the next pick makes a new one.
void kestrelViewController::dismissPicker(MediaPicker* shown) {
    shown->dismiss();
    if (shown == picker) picker = nullptr;
}

void kestrelViewController::mediaPickerDidPickMediaItems(MediaPicker* chooser, const std::vector<MediaItem>& items) {
    dismissPicker(chooser);
    if (items.empty()) return;
    const MediaItem& item = items.front();
    Log::line("title: %s, url: %s", item.title.c_str(), item.assetUrl.c_str());
    // Both imports would share "temp_data": the second waits until the first has its answer.
    if (importRunning) {
        Log::line("import refused: the last song is still being identified");
        setStatusLine(QString::fromUtf8(busyImportingText));
        redisplay();
        return;
    }
    const std::filesystem::path documents = Folders::documents();
    const std::filesystem::path destination = documents / "temp_data";
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);

    exporter = std::make_unique<MediaLibraryExporter>(Folders::music());
    const MediaLibraryExporter::Refusal refusal = exporter->importAsset(
        item.assetUrl, destination, [this, documents](MediaLibraryExporter&) { importCompleted(documents); });
    if (refusal == MediaLibraryExporter::Refusal::None) {
        importRunning = true;
        return;
    }
    const char* text = refusal == MediaLibraryExporter::Refusal::MissingItem        ? missingSongText
                       : refusal == MediaLibraryExporter::Refusal::DestinationTaken ? destinationTakenText
                                                                                    : refusedKindText;
    Log::line("import refused: %s", text);
    setStatusLine(QString::fromUtf8(text));
    redisplay();
}

// On the exporter's thread, whatever the export's outcome: a failed export leaves no
// file, which decodes to the empty code, and the query goes out all the same.
void kestrelViewController::importCompleted(const std::filesystem::path& documents) {
    const std::filesystem::path file = documents / "temp_data";
    Log::line("done now. %s", file.c_str());
    onMainThread([this] { setStatusLine(QStringLiteral("analysing...")); });
    const std::string codeString = codeStringOf(file);
    onMainThread([this] { redisplay(); });
    getSong(codeString);
    onMainThread([this] {
        importRunning = false;
        emit importFinished();
    });
}

void kestrelViewController::getSong(const std::string& codeString) {
    const IdentifyAnswer answer = identifySong(codeString, Settings::load());
    const QString text = QString::fromStdString(answer.statusText);
    onMainThread([this, text] {
        setStatusLine(text);
        redisplay();
    });
}

void kestrelViewController::setStatusLine(const QString& text) {
    statusLine->setText(text);
    statusLine->setToolTip(text);
    emit statusLineChanged(text);
}

void kestrelViewController::setRecordButtonTitle(const QString& title) {
    recordButton->setText(title);
    recordButton->setIcon(buttonMark(title == QStringLiteral("Stop") ? 's' : 'r'));
    emit recordButtonTitleChanged(title);
}

void kestrelViewController::redisplay() {
    statusLine->update();
    screen->update();
}

void kestrelViewController::onMainThread(std::function<void()> change) {
    if (QThread::currentThread() == thread()) change();
    else QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

void kestrelViewController::updateLevel() {
    if (recorder) levelMeter->setValue(static_cast<int>(recorder->inputLevel() * 100.0f + 0.5f));
}

}  // namespace kestrel
