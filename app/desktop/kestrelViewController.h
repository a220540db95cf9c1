#pragma once
// The one screen: the Record/Stop button, the pick button and the status line, and the
// two flows behind them. The recording flow runs on the main thread and blocks it until
// the answer is shown; the library flow exports the chosen song and identifies it on
// the exporter's thread, handing every change of the screen to the main thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MicrophoneInput.h"
#include "app/desktop/MediaPicker.h"
#include "app/desktop/MediaPickerDelegate.h"
#include "platform/MediaLibraryExporter.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace kestrel {


class kestrelViewController : public QObject, public MediaPickerDelegate {
    Q_OBJECT

public:
    explicit kestrelViewController(QObject* parent = nullptr);
    // Waits for a library identification that is still running.
    ~kestrelViewController() override;

    // The screen, made and loaded on first use; the window that shows it owns it.
    QWidget* view();

    // Actions; each ignores the control that sent it.
    void startMicrophone(QObject* sender);
    void pickSong(QObject* sender);

    void mediaPickerDidPickMediaItems(MediaPicker* picker, const std::vector<MediaItem>& items) override;
    void mediaPickerDidCancel(MediaPicker* picker) override;

    // Asks the service for the code string and puts the answer on the status line; from
    // another thread than the main one the change is handed to the main thread.
    void getSong(const std::string& codeString);

    void viewDidLoad();
    void didReceiveMemoryWarning() {}
    void viewDidUnload() {}

    bool isRecording() const { return recording; }
    bool isImporting() const { return importRunning; }
    MediaPicker* presentedPicker() const { return picker; }
    MicrophoneInput* microphone() const { return recorder.get(); }

    static const char* const refusedKindText;
    static const char* const missingSongText;
    static const char* const destinationTakenText;
    static const char* const busyImportingText;

signals:
    // Each change of the screen as it is made on the main thread, in order.
    void statusLineChanged(const QString& text);
    void recordButtonTitleChanged(const QString& title);
    // A library identification has ended and the next pick is taken.
    void importFinished();

private:
    void loadView();
    void dismissPicker(MediaPicker* shown);
    void setStatusLine(const QString& text);
    void setRecordButtonTitle(const QString& title);
    void redisplay();
    // Runs `change` on the main thread: now when called there, else queued in order.
    void onMainThread(std::function<void()> change);
    void importCompleted(const std::filesystem::path& documents);
    void updateLevel();

    bool recording = false;
    QPushButton* recordButton = nullptr;
    QLabel* statusLine = nullptr;
    std::unique_ptr<MicrophoneInput> recorder;

    QPointer<QWidget> screen;
    QPushButton* pickButton = nullptr;
    QProgressBar* levelMeter = nullptr;
    QTimer* levelTimer = nullptr;
    QPointer<MediaPicker> picker;
    std::unique_ptr<MediaLibraryExporter> exporter;
    bool importRunning = false;
};

}  // namespace kestrel
