#pragma once
// The music picker: a dialog listing the library's songs, one to choose. Keyboard first:
// typing filters the list, the arrow keys move in it, Enter chooses and Esc cancels.
// Songs are named "Artist - Title" as the answer names them, sorted by artist, then
// title, numbers in names counted as numbers; "Other file…" reaches a song outside the
// music folder through the standard file dialog.
#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <vector>

#include "platform/MediaItem.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace kestrel {

class MediaPickerDelegate;

class MediaPicker : public QDialog {
    Q_OBJECT

public:
    MediaPicker(std::vector<MediaItem> songs, const QString& libraryFolder, QWidget* parent = nullptr);

    void setDelegate(MediaPickerDelegate* pickerDelegate) { delegate = pickerDelegate; }
    // Closes the picker for good; it deletes itself once closed.
    void dismiss();

    // The songs that the filter lets through, in the order shown.
    int visibleSongCount() const;
    // The file dialog of "Other file…" while it is open.
    QFileDialog* fileDialog() const { return otherFileDialog; }

    void accept() override;
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void applyFilter(const QString& text);
    void updateChooseButton();
    void updateCount();
    void chooseOtherFile();

    std::vector<MediaItem> songs;
    QString folder;
    MediaPickerDelegate* delegate = nullptr;
    bool answered = false;
    QLineEdit* filter = nullptr;
    QListWidget* list = nullptr;
    QLabel* count = nullptr;
    QDialogButtonBox* buttons = nullptr;
    QPushButton* chooseButton = nullptr;
    QPushButton* otherFileButton = nullptr;
    QPointer<QFileDialog> otherFileDialog;
};

}  // namespace kestrel
