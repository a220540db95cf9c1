#pragma once
// The one screen: the Record/Stop button, the pick button, the status line and the detail
// line under it, and the two flows behind them. Neither flow blocks the main thread: the
// recording is identified on a thread of its own, a library song on the exporter's, and
// every change of the screen is handed to the main thread in order. Each identification
// belongs to the user's action that started it; its answer is dropped when a newer
// action came meanwhile, and closing the window abandons it. With answerWhileRecording
// the level meter's tick also polls the requests made while recording (coded and asked
// on a thread of their own); the first song named stops the recording.
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ListeningIdentifier.h"
#include "app/MicrophoneInput.h"
#include "app/desktop/DetailLine.h"
#include "app/desktop/MediaPicker.h"
#include "app/desktop/MediaPickerDelegate.h"
#include "platform/HttpCancellation.h"
#include "platform/MediaLibraryExporter.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QWidget;

namespace kestrel {

class SettingsDialog;

class kestrelViewController : public QObject, public MediaPickerDelegate {
    Q_OBJECT

public:
    explicit kestrelViewController(QObject* parent = nullptr);
    // Abandons running identifications and waits only for their threads to notice.
    ~kestrelViewController() override;

    // The screen, made and loaded on first use; the window that shows it owns it.
    QWidget* view();

    // Actions; each ignores the control that sent it. Both are ignored while a recording
    // is being identified.
    void startMicrophone(QObject* sender);
    void pickSong(QObject* sender);
    void openSettings(QObject* sender);

    void mediaPickerDidPickMediaItems(MediaPicker* picker, const std::vector<MediaItem>& items) override;
    void mediaPickerDidPickFile(MediaPicker* picker, const std::filesystem::path& file) override;
    void mediaPickerDidCancel(MediaPicker* picker) override;

    void viewDidLoad();
    void didReceiveMemoryWarning() {}
    void viewDidUnload() {}

    bool isRecording() const { return recording; }
    bool isIdentifyingRecording() const { return identifyingRecording; }
    bool isImporting() const { return importRunning; }
    MediaPicker* presentedPicker() const { return picker; }
    SettingsDialog* presentedSettings() const;
    MicrophoneInput* microphone() const { return recorder.get(); }

    static const char* const refusedKindText;
    static const char* const missingSongText;
    static const char* const destinationTakenText;
    static const char* const busyImportingText;

signals:
    // Each change of the screen as it is made on the main thread, in order.
    void statusLineChanged(const QString& text);
    void detailLineChanged(const QString& text);
    void recordButtonTitleChanged(const QString& title);
    // A library identification has ended and the next pick is taken.
    void importFinished();
    // The recording's identification has ended, its answer shown or dropped.
    void recordingIdentified();

private:
    // What an identification brings back to the main thread.
    struct Identified;

    void loadView();
    void dismissPicker(MediaPicker* shown);
    void startImport(const std::filesystem::path& libraryRoot, const std::string& assetUrl);
    void importCompleted(const std::filesystem::path& documents, bool exported, uint64_t action,
                         std::shared_ptr<HttpCancellation> cancellation);
    // On the flow's thread: the file decoded, then asked for.
    Identified identify(const std::filesystem::path& file, AudioOrigin source, AudioProblem audio,
                        std::shared_ptr<HttpCancellation> cancellation);
    // On the flow's thread: what listening while recording heard, asked once more if need be.
    Identified listened(ListeningIdentifier& listener, AudioProblem audio);
    void show(const Identified& identified);
    // Stop, pressed or because listening named the song: the recording is identified.
    void stopRecordingAndIdentify();
    // True when no newer action has come since `action`; else the change is logged and dropped.
    bool stillCurrent(uint64_t action, const char* what) const;

    void setStatusLine(const QString& text);
    void setDetailLine(const DetailLine& detail);
    void setRecordButtonTitle(const QString& title);
    void redisplay();
    // Runs `change` on the main thread: now when called there, else queued in order.
    void onMainThread(std::function<void()> change);
    void updateLevel();

    bool recording = false;
    QPushButton* recordButton = nullptr;
    QLabel* statusLine = nullptr;
    std::unique_ptr<MicrophoneInput> recorder;

    QPointer<QWidget> screen;
    QLabel* detailLine = nullptr;
    QPushButton* settingsOffer = nullptr;
    QPushButton* pickButton = nullptr;
    QPushButton* settingsButton = nullptr;
    QScrollArea* statusArea = nullptr;
    QProgressBar* levelMeter = nullptr;
    QTimer* levelTimer = nullptr;
    QPointer<MediaPicker> picker;
    QPointer<SettingsDialog> settingsDialog;

    // Every action that starts something counts one up; an identification keeps its number.
    uint64_t latestAction = 0;
    AudioProblem recordingProblem = AudioProblem::None;
    bool identifyingRecording = false;
    std::thread recordingWorker;
    std::shared_ptr<HttpCancellation> recordingCancellation;
    // With answerWhileRecording: the requests made while recording, polled with the level.
    std::unique_ptr<ListeningIdentifier> listening;
    std::chrono::steady_clock::time_point recordingStarted;
    std::unique_ptr<MediaLibraryExporter> exporter;
    std::shared_ptr<HttpCancellation> importCancellation;
    bool importRunning = false;
};

}  // namespace kestrel
