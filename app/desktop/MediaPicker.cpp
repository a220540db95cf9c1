#include "app/desktop/MediaPicker.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/desktop/MediaPickerDelegate.h"

namespace kestrel {
namespace {

constexpr int songIndexRole = Qt::UserRole;

QString shownName(const MediaItem& song) {
    const QString title = QString::fromStdString(song.title);
    return song.artist.empty() ? title : title + QStringLiteral(" — ") + QString::fromStdString(song.artist);
}

}  // namespace

MediaPicker::MediaPicker(std::vector<MediaItem> librarySongs, const QString& libraryFolder, QWidget* parent)
    : QDialog(parent), songs(std::move(librarySongs)) {
    setWindowTitle(tr("Pick a song"));
    setObjectName(QStringLiteral("mediaPicker"));
    setModal(true);
    resize(440, 420);

    filter = new QLineEdit(this);
    filter->setObjectName(QStringLiteral("filter"));
    filter->setPlaceholderText(tr("Type to filter by title or artist"));
    filter->setClearButtonEnabled(true);
    filter->installEventFilter(this);

    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("songs"));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformItemSizes(true);
    for (size_t i = 0; i < songs.size(); ++i) {
        auto* row = new QListWidgetItem(shownName(songs[i]), list);
        row->setData(songIndexRole, static_cast<int>(i));
        if (!songs[i].albumTitle.empty()) row->setToolTip(QString::fromStdString(songs[i].albumTitle));
    }

    auto* place = new QLabel(songs.empty() ? tr("No songs in %1 yet: mp3, m4a, wav and aif files are listed.")
                                                 .arg(libraryFolder)
                                           : tr("%n song(s) in %1", nullptr, static_cast<int>(songs.size()))
                                                 .arg(libraryFolder),
                             this);
    place->setObjectName(QStringLiteral("libraryPlace"));
    place->setWordWrap(true);
    place->setForegroundRole(QPalette::PlaceholderText);

    buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    chooseButton = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
    chooseButton->setObjectName(QStringLiteral("chooseButton"));
    chooseButton->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &MediaPicker::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &MediaPicker::reject);
    connect(list, &QListWidget::itemActivated, this, &MediaPicker::accept);
    connect(list, &QListWidget::currentRowChanged, this, &MediaPicker::updateChooseButton);
    connect(filter, &QLineEdit::textChanged, this, &MediaPicker::applyFilter);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(filter);
    layout->addWidget(list, 1);
    layout->addWidget(place);
    layout->addWidget(buttons);

    if (list->count() > 0) list->setCurrentRow(0);
    updateChooseButton();
    filter->setFocus();
}

void MediaPicker::dismiss() {
    answered = true;
    hide();
    deleteLater();
}

int MediaPicker::visibleSongCount() const {
    int visible = 0;
    for (int row = 0; row < list->count(); ++row) visible += list->item(row)->isHidden() ? 0 : 1;
    return visible;
}

void MediaPicker::accept() {
    QListWidgetItem* current = list->currentItem();
    if (answered || !current || current->isHidden()) return;
    answered = true;
    const MediaItem chosen = songs[static_cast<size_t>(current->data(songIndexRole).toInt())];
    if (delegate) delegate->mediaPickerDidPickMediaItems(this, {chosen});
    else dismiss();
}

void MediaPicker::reject() {
    if (answered) return;
    answered = true;
    if (delegate) delegate->mediaPickerDidCancel(this);
    else dismiss();
}

bool MediaPicker::eventFilter(QObject* watched, QEvent* event) {
    // The arrow and page keys typed into the filter move in the list, so that the hands
    // never leave the keyboard.
    if (watched == filter && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
            QCoreApplication::sendEvent(list, event);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void MediaPicker::applyFilter(const QString& text) {
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        bool shown = true;
        for (const QString& word : words) shown = shown && item->text().contains(word, Qt::CaseInsensitive);
        item->setHidden(!shown);
    }
    QListWidgetItem* current = list->currentItem();
    if (!current || current->isHidden()) {
        list->setCurrentItem(nullptr);
        for (int row = 0; row < list->count(); ++row) {
            if (!list->item(row)->isHidden()) {
                list->setCurrentRow(row);
                break;
            }
        }
    }
    updateChooseButton();
}

void MediaPicker::updateChooseButton() {
    QListWidgetItem* current = list->currentItem();
    chooseButton->setEnabled(current && !current->isHidden());
}

}  // namespace kestrel
