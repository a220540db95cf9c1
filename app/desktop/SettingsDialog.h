#pragma once
// The settings, the service address and the API key (shown masked) and whether Record
// answers while recording, edited in place: written to the same settings file the
// command line reads.
#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace kestrel {

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    // Saves when both values are well formed (or empty, for the defaults); else says why
    // and stays open.
    void accept() override;

private:
    QLineEdit* host = nullptr;
    QLineEdit* key = nullptr;
    QCheckBox* showKey = nullptr;
    QCheckBox* answerWhileRecording = nullptr;
    QLabel* problem = nullptr;
};

}  // namespace kestrel
