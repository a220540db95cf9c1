#pragma once
// The two settings, the service address and the API key, edited in place: written to the
// same settings file the command line reads, the key shown masked.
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
    QLabel* problem = nullptr;
};

}  // namespace kestrel
