/*
 * Lists the songs in reading order, narrows them as the user types and hands one choice to the
 * delegate. The rows are built once, in the constructor; each carries the index of its song and
 * the name to filter by, so filtering only hides rows and never rebuilds them. A choice, a cancel
 * and a file from elsewhere all set the same answered flag, and the first one wins. With a
 * delegate the picker stays open until dismiss is called; without one it dismisses itself.
 */
#include "app/desktop/MediaPicker.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>

#include "app/desktop/MediaPickerDelegate.h"
#include "platform/LibraryAssetUrl.h"

namespace kestrel {
namespace {

// The song's index in songs, not its row: the rows are sorted, songs is not.
constexpr int songIndexRole = Qt::UserRole;
constexpr int nameRole = Qt::UserRole + 1;  // what the filter looks at

// As the answer names a song.
QString shownName(const MediaItem& song) {
    // Without an artist the title stands alone, with no dash before it.
    const QString title = QString::fromStdString(song.title);
    return song.artist.empty() ? title : QString::fromStdString(song.artist) + QStringLiteral(" - ") + title;
}

// The folder of a song within the library, for telling same-named songs apart.
QString folderOf(const MediaItem& song) {
    const std::optional<LibraryAssetUrl> url = LibraryAssetUrl::parse(song.assetUrl);
    // An address that does not parse gives an empty place, which the tool tip then leaves out.
    if (!url) return {};
    return QString::fromStdString(url->relativePath.string());
}

// Names compared as people read them: case aside, and a run of digits as its number, so
// that "Copy 2" comes before "Copy 10".
int naturalCompare(const QString& a, const QString& b) {
    // Both names are walked part by part, a part being a run of digits or a run of anything else.
    // "Copy 2" and "Copy 10" agree on "copy ", then "2" has fewer digits than "10", so the first
    // comes earlier. No run is turned into an integer, so no length of digits can overflow.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype endA = i, endB = j;
            while (endA < a.size() && a[endA].isDigit()) ++endA;
            while (endB < b.size() && b[endB].isDigit()) ++endB;
            // Leading zeros aside, the longer run is the larger number.
            QStringView numberA = QStringView(a).mid(i, endA - i), numberB = QStringView(b).mid(j, endB - j);
            while (numberA.size() > 1 && numberA.front() == u'0') numberA = numberA.mid(1);
            while (numberB.size() > 1 && numberB.front() == u'0') numberB = numberB.mid(1);
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size() ? -1 : 1;
            // With equal length and no leading zeros, comparing the digits as text is comparing
            // the numbers.
            if (const int digits = numberA.compare(numberB)) return digits;
            i = endA;
            j = endB;
            continue;
        }
        // At least one side starts with something other than a digit here, so each pass moves
        // forward. The side at a digit gives an empty part.
        qsizetype endA = i, endB = j;
        while (endA < a.size() && !a[endA].isDigit()) ++endA;
        while (endB < b.size() && !b[endB].isDigit()) ++endB;
        const QString textA = a.mid(i, endA - i).toCaseFolded(), textB = b.mid(j, endB - j).toCaseFolded();
        if (const int text = QString::localeAwareCompare(textA, textB)) return text;
        i = endA;
        j = endB;
    }
    // One name at least is used up: 1 if only a has more, -1 if only b has, and 0 if both ended,
    // as for "Copy 02" and "copy 2".
    return (i < a.size()) - (j < b.size());
}

QString songCount(int songs) { return songs == 1 ? MediaPicker::tr("1 song") : MediaPicker::tr("%1 songs").arg(songs); }

}  // namespace

// The signals are connected once all the widgets exist, because their slots use the list, the
// label and the button together. The delegate is set later and may stay null.
MediaPicker::MediaPicker(std::vector<MediaItem> librarySongs, const QString& libraryFolder, QWidget* parent)
    : QDialog(parent), songs(std::move(librarySongs)), folder(libraryFolder) {
    setWindowTitle(tr("Pick a song"));
    setObjectName(QStringLiteral("mediaPicker"));
    setModal(true);
    // A starting size only; showEvent shrinks it on a small screen.
    resize(440, 420);

    filter = new QLineEdit(this);
    filter->setObjectName(QStringLiteral("filter"));
    filter->setPlaceholderText(tr("Type to filter by title or artist"));
    filter->setClearButtonEnabled(true);
    filter->setAccessibleName(tr("Filter"));
    filter->setAccessibleDescription(tr("Shows only the songs whose artist or title holds every word typed"));
    // Sends the filter's key presses through eventFilter first.
    filter->installEventFilter(this);

    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("songs"));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setTextElideMode(Qt::ElideRight);
    list->setAccessibleName(tr("Songs"));
    list->setAccessibleDescription(tr("The songs of the music library; Enter or a double click chooses one"));

    // By artist (songs without one last), then title, then place; numbers as numbers.
    std::vector<size_t> order(songs.size());
    // Indices are sorted in place of the songs, so each row can keep the index of its song.
    std::iota(order.begin(), order.end(), size_t(0));
    // Converted once here, since the sort compares each song many times. All three run parallel to
    // songs.
    std::vector<QString> artists, titles, places;
    for (const MediaItem& song : songs) {
        artists.push_back(QString::fromStdString(song.artist));
        titles.push_back(QString::fromStdString(song.title));
        places.push_back(folderOf(song));
    }
    // Songs equal in all three keep the order in which they were passed in.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // When just one of the two has no artist, a goes first if b is that one.
        if (artists[a].isEmpty() != artists[b].isEmpty()) return artists[b].isEmpty();
        if (const int byArtist = naturalCompare(artists[a], artists[b])) return byArtist < 0;
        if (const int byTitle = naturalCompare(titles[a], titles[b])) return byTitle < 0;
        return naturalCompare(places[a], places[b]) < 0;
    });
    QHash<QString, int> sameName;
    // Case is put aside in counting: "Band - Song" and "BAND - song" count as 2, so both rows show
    // their folder.
    for (const MediaItem& song : songs) ++sameName[shownName(song).toCaseFolded()];
    for (const size_t i : order) {
        const QString name = shownName(songs[i]);
        const QString place = places[i];
        // Songs of the same name tell their folder on a second line.
        const bool twin = sameName.value(name.toCaseFolded()) > 1;
        // Given the list as parent, the row is appended to it and owned by it.
        auto* row = new QListWidgetItem(twin ? name + QStringLiteral("\n") + tr("in %1").arg(place) : name, list);
        row->setData(songIndexRole, static_cast<int>(i));
        // Kept without the second line, so a word in the folder's name does not match the filter.
        row->setData(nameRole, name);
        QString tip = name;
        if (!songs[i].albumTitle.empty()) tip += QStringLiteral("\n") + tr("Album: %1").arg(QString::fromStdString(songs[i].albumTitle));
        if (!place.isEmpty()) tip += QStringLiteral("\n") + place;
        row->setToolTip(tip);  // the whole name, also where the row cuts it
    }

    count = new QLabel(this);
    count->setObjectName(QStringLiteral("libraryPlace"));
    count->setWordWrap(true);
    count->setForegroundRole(QPalette::PlaceholderText);
    count->setAccessibleName(tr("Song count"));
    count->setAccessibleDescription(tr("How many songs the list shows"));

    buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    chooseButton = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
    chooseButton->setObjectName(QStringLiteral("chooseButton"));
    // Enter in the filter presses the default button, so a song can be chosen without leaving the
    // text field.
    chooseButton->setDefault(true);
    chooseButton->setAccessibleDescription(tr("Identifies the song selected in the list"));
    // An action button triggers neither accepted nor rejected, so it gets its own connection
    // below.
    otherFileButton = buttons->addButton(tr("Other file…"), QDialogButtonBox::ActionRole);
    otherFileButton->setObjectName(QStringLiteral("otherFileButton"));
    otherFileButton->setAccessibleDescription(tr("Chooses a song outside the music folder"));
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAccessibleDescription(tr("Closes the picker without choosing"));
    connect(buttons, &QDialogButtonBox::accepted, this, &MediaPicker::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &MediaPicker::reject);
    connect(otherFileButton, &QPushButton::clicked, this, &MediaPicker::chooseOtherFile);
    // A double click or Enter in the list goes straight to accept, past the button; accept makes
    // its own checks for that reason.
    connect(list, &QListWidget::itemActivated, this, &MediaPicker::accept);
    connect(list, &QListWidget::currentRowChanged, this, &MediaPicker::updateChooseButton);
    connect(filter, &QLineEdit::textChanged, this, &MediaPicker::applyFilter);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(filter);
    layout->addWidget(list, 1);
    layout->addWidget(count);
    layout->addWidget(buttons);

    // The first song is current from the start, so Enter works at once.
    if (list->count() > 0) list->setCurrentRow(0);
    // Called directly too: in an empty library no row ever becomes current, and no signal would
    // disable the button.
    updateChooseButton();
    updateCount();
    filter->setFocus();
}

void MediaPicker::showEvent(QShowEvent* event) {
    // Never larger than the screen, whatever its size and scale: Choose and Cancel stay
    // in reach.
    if (QScreen* shownOn = screen()) {
        const QRect room = shownOn->availableGeometry();
        // Leaves a margin where it can, but not below what the layout needs; the next line still
        // holds the result to the screen. With 640×400 available, 440×420 is first cut to 440×340.
        const QSize wanted = size().boundedTo(room.size() - QSize(40, 60)).expandedTo(minimumSizeHint());
        resize(wanted.boundedTo(room.size()));
        QRect placed = frameGeometry();
        // The upper limit is raised to the lower one if need be, because std::clamp requires them
        // in order. On a screen from 0 to 639, a frame 440 wide may start at 199 at most.
        placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - placed.width())));
        placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() - placed.height())));
        move(placed.topLeft());
    }
    QDialog::showEvent(event);
}

// Marks the picker answered first, so that nothing arriving while it closes reaches the delegate.
// Deletion waits for the event loop, which lets a slot of the picker that led here finish; the
// picker must therefore have been made with new.
void MediaPicker::dismiss() {
    answered = true;
    if (otherFileDialog) otherFileDialog->close();
    hide();
    deleteLater();
}

int MediaPicker::visibleSongCount() const {
    int visible = 0;
    for (int row = 0; row < list->count(); ++row) visible += list->item(row)->isHidden() ? 0 : 1;
    return visible;
}

// Replaces QDialog's own accept and does not call it, so no dialog result is set and the window
// does not close by itself.
void MediaPicker::accept() {
    QListWidgetItem* current = list->currentItem();
    // After an answer, or with no visible song current, the call does nothing and the picker stays
    // usable.
    if (answered || !current || current->isHidden()) return;
    answered = true;
    // A copy, so the song handed over does not depend on the picker's list.
    const MediaItem chosen = songs[static_cast<size_t>(current->data(songIndexRole).toInt())];
    if (delegate) delegate->mediaPickerDidPickMediaItems(this, {chosen});
    else dismiss();
}

// Esc and Cancel both end here. Once a song has been chosen, neither can report a cancel as well.
void MediaPicker::reject() {
    if (answered) return;
    answered = true;
    if (delegate) delegate->mediaPickerDidCancel(this);
    else dismiss();
}

void MediaPicker::chooseOtherFile() {
    // A second click brings the open dialog forward instead of stacking another on it.
    if (otherFileDialog) {
        otherFileDialog->raise();
        return;
    }
    auto* dialog = new QFileDialog(this, tr("Choose a song"), QDir::homePath(),
                                   tr("Songs (*.mp3 *.m4a *.ogg *.oga *.opus *.flac *.wav *.aif *.aiff)"));
    dialog->setObjectName(QStringLiteral("otherFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    // Closing deletes the dialog, and the QPointer otherFileDialog then turns null by itself,
    // which lets the button open a new one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    otherFileDialog = dialog;
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        // Cancelling the file dialog sends no fileSelected, so answered stays false and the user
        // is back in the picker.
        if (answered || file.isEmpty()) return;
        answered = true;
        if (delegate) delegate->mediaPickerDidPickFile(this, std::filesystem::path(file.toStdString()));
        else dismiss();
    });
    // Returns at once; the choice arrives later through the connection above.
    dialog->open();
}

bool MediaPicker::eventFilter(QObject* watched, QEvent* event) {
    // The arrow and page keys typed into the filter move in the list, so that the hands
    // never leave the keyboard.
    if (watched == filter && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
            // The list handles the key before sendEvent returns, while the focus stays in the
            // filter. Returning true keeps the key from the text field; other keys, such as Left
            // and Home, still edit the text.
            QCoreApplication::sendEvent(list, event);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void MediaPicker::applyFilter(const QString& text) {
    // Without empty parts, extra spaces ask for nothing, and an empty filter has no words and
    // shows every song.
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        const QString name = item->data(nameRole).toString();
        bool shown = true;
        // Each word may match anywhere and in any order: "lights north" finds "Northern Lights -
        // Home".
        for (const QString& word : words) shown = shown && name.contains(word, Qt::CaseInsensitive);
        item->setHidden(!shown);
    }
    QListWidgetItem* current = list->currentItem();
    // A current song that still matches stays current while typing goes on; otherwise the first
    // visible one takes over.
    if (!current || current->isHidden()) {
        // Cleared first, so that with no match at all no hidden song is left as the choice.
        list->setCurrentItem(nullptr);
        for (int row = 0; row < list->count(); ++row) {
            if (!list->item(row)->isHidden()) {
                list->setCurrentRow(row);
                break;
            }
        }
    }
    // Needed even when the current row did not change, since no signal comes then.
    updateChooseButton();
    updateCount();
}

void MediaPicker::updateCount() {
    // An empty library is tested first, as 0 shown of 0 would otherwise pass for a full list. With
    // 12 songs, one match reads "1 of 12 songs matches" and three read "3 of 12 songs match".
    const int all = list->count();
    const int shown = visibleSongCount();
    if (all == 0)
        count->setText(tr("No songs in %1 yet: mp3, m4a, ogg, opus, flac, wav and aif files are listed.").arg(folder));
    else if (shown == all)
        count->setText(tr("%1 in %2").arg(songCount(all), folder));
    else if (shown == 0)
        count->setText(tr("No song matches"));
    else
        count->setText(shown == 1 ? tr("1 of %1 matches").arg(songCount(all))
                                  : tr("%1 of %2 match").arg(shown).arg(songCount(all)));
}

void MediaPicker::updateChooseButton() {
    QListWidgetItem* current = list->currentItem();
    // The same condition as in accept, so the button is enabled just when there is a visible song
    // to choose.
    chooseButton->setEnabled(current && !current->isHidden());
}

}  // namespace kestrel
