#pragma once
// The music picker: a dialog listing the library's songs, one to choose. Keyboard first:
// typing filters the list, the arrow keys move in it, Enter chooses and Esc cancels.
#include <QDialog>
#include <vector>

#include "platform/MediaItem.h"

class QDialogButtonBox;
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

    void accept() override;
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyFilter(const QString& text);
    void updateChooseButton();

    std::vector<MediaItem> songs;
    MediaPickerDelegate* delegate = nullptr;
    bool answered = false;
    QLineEdit* filter = nullptr;
    QListWidget* list = nullptr;
    QDialogButtonBox* buttons = nullptr;
    QPushButton* chooseButton = nullptr;
};

}  // namespace kestrel
