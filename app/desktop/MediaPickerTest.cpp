// The music picker on its own, driven from the keyboard and the mouse.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "app/desktop/MediaPicker.h"
#include "app/desktop/MediaPickerDelegate.h"
#include "platform/LibraryAssetUrl.h"
#include "tests/Fixtures.h"

using namespace kestrel;

namespace {

// Records what the picker reports, so a test can compare it after driving the keys and the mouse.
// Each callback dismisses the picker, as the delegate's contract asks, and so the tests can check
// that the picker is hidden afterwards.
struct Answers : MediaPickerDelegate {
    std::vector<std::string> picked;  // titles
    int cancels = 0;
    void mediaPickerDidPickMediaItems(MediaPicker* picker, const std::vector<MediaItem>& items) override {
        for (const MediaItem& item : items) picked.push_back(item.title);
        picker->dismiss();
    }
    std::vector<std::filesystem::path> files;
    void mediaPickerDidPickFile(MediaPicker* picker, const std::filesystem::path& file) override {
        files.push_back(file);
        picker->dismiss();
    }
    void mediaPickerDidCancel(MediaPicker* picker) override {
        ++cancels;
        picker->dismiss();
    }
};

// Listed by title and not by artist, so a picker that kept the given order would fail: sorting by
// artist has to bring Sunshine (Helios) from last place to first.
std::vector<MediaItem> library() {
    return {{"Drizzle", "Nimbus", "", "kestrel-library://item/d.mp3?ext=mp3"},
            {"Rain", "Nimbus", "", "kestrel-library://item/r.mp3?ext=mp3"},
            {"Sunshine", "Helios", "", "kestrel-library://item/s.wav?ext=wav"}};
}

}  // namespace

// Each test builds its own picker and reaches its widgets by object name ("filter", "songs",
// "chooseButton"), so renaming one of those in the picker makes findChild return null here.
class MediaPickerTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // for each row.
    void choosesWithTheKeyboard_data();
    void choosesWithTheKeyboard();
    void escapeOrCloseCancelsOnce();
    void doubleClickChooses();
    void anEmptyLibraryOffersNothingToChoose();
    void sortsByArtistThenTitleWithNumbersAsNumbers();
    void theCountFollowsTheFilter();
    void otherFileChoosesASongOutsideTheLibrary();
};

void MediaPickerTest::choosesWithTheKeyboard_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("downs");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("visible");
    // Shown as "Helios - Sunshine", "Nimbus - Drizzle", "Nimbus - Rain".
    QTest::newRow("first song") << "" << 0 << "Sunshine" << 3;
    // The selection starts at row 0, so two steps down reach row 2, "Nimbus - Rain".
    QTest::newRow("arrow down twice") << "" << 2 << "Rain" << 3;
    // Five steps in a list of three rows must stay on row 2 and not wrap round to Sunshine.
    QTest::newRow("down stops at the end") << "" << 5 << "Rain" << 3;
    QTest::newRow("filter by title") << "rai" << 0 << "Rain" << 1;
    // The filter leaves Drizzle and Rain, and one step down from the first of them gives Rain.
    QTest::newRow("filter by artist") << "nimbus" << 1 << "Rain" << 2;
    // Both words have to occur in "Nimbus - Rain", but neither their order nor their case counts.
    QTest::newRow("words in any order") << "rain NIM" << 0 << "Rain" << 1;
}

void MediaPickerTest::choosesWithTheKeyboard() {
    QFETCH(QString, typed);
    QFETCH(int, downs);
    QFETCH(QString, chosen);
    QFETCH(int, visible);
    Answers answers;
    auto* picker = new MediaPicker(library(), "/music");
    picker->setDelegate(&answers);
    picker->open();
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    QLineEdit* filter = picker->findChild<QLineEdit*>("filter");
    QTest::keyClicks(filter, typed);
    QCOMPARE(picker->visibleSongCount(), visible);
    // The arrow keys go to the filter field, which keeps the focus: the picker has to pass them on
    // to the list.
    for (int i = 0; i < downs; ++i) QTest::keyClick(filter, Qt::Key_Down);
    QTest::keyClick(filter, Qt::Key_Return);
    QCOMPARE(answers.picked, std::vector<std::string>{chosen.toStdString()});
    QCOMPARE(answers.cancels, 0);
    // The picker is still read after its dismissal, which works because dismissing does not delete
    // it at once.
    QVERIFY(picker->isHidden());
    QTest::keyClick(filter, Qt::Key_Return);  // a dismissed picker answers no more
    QCOMPARE(answers.picked.size(), size_t(1));
}

// Both ways out must report exactly one cancel. The delegate answers the cancel by dismissing the
// picker, and that second closing must not be reported as another one.
void MediaPickerTest::escapeOrCloseCancelsOnce() {
    for (bool byEscape : {true, false}) {
        Answers answers;
        auto* picker = new MediaPicker(library(), "/music");
        picker->setDelegate(&answers);
        picker->open();
        QVERIFY(QTest::qWaitForWindowExposed(picker));
        if (byEscape) QTest::keyClick(picker->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
        else picker->close();
        QCOMPARE(answers.cancels, 1);
        QVERIFY(answers.picked.empty());
        QVERIFY(picker->isHidden());
    }
}

void MediaPickerTest::doubleClickChooses() {
    Answers answers;
    auto* picker = new MediaPicker(library(), "/music");
    picker->setDelegate(&answers);
    picker->open();
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    auto* list = picker->findChild<QListWidget*>("songs");
    // Row 2 is "Nimbus - Rain" in the sorted list. The rectangle is in viewport coordinates, so
    // the clicks go to the viewport and not to the list itself.
    const QRect row = list->visualItemRect(list->item(2));
    // A double click is a click first, as the window system delivers it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    // Comparing the whole vector also shows that the single click before the double click chose
    // nothing: a second entry would fail here.
    QCOMPARE(answers.picked, std::vector<std::string>{"Rain"});
}

// Covers both ways to have no row, an empty library and a filter that matches nothing. One Answers
// object serves both pickers, so its list of picks has to stay empty to the end.
void MediaPickerTest::anEmptyLibraryOffersNothingToChoose() {
    Answers answers;
    auto* picker = new MediaPicker({}, "/home/u/Music");
    picker->setDelegate(&answers);
    picker->open();
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    QVERIFY(!picker->findChild<QPushButton*>("chooseButton")->isEnabled());
    QTest::keyClick(picker->findChild<QLineEdit*>("filter"), Qt::Key_Return);
    QVERIFY(answers.picked.empty());
    QVERIFY(!picker->isHidden());  // Enter with nothing to choose keeps it open
    QTest::keyClick(picker->findChild<QLineEdit*>("filter"), Qt::Key_Escape);
    QCOMPARE(answers.cancels, 1);
    // Filtering everything away is the same.
    auto* filtered = new MediaPicker(library(), "/music");
    filtered->setDelegate(&answers);
    filtered->open();
    QVERIFY(QTest::qWaitForWindowExposed(filtered));
    QTest::keyClicks(filtered->findChild<QLineEdit*>("filter"), "zzz");
    QCOMPARE(filtered->visibleSongCount(), 0);
    QTest::keyClick(filtered->findChild<QLineEdit*>("filter"), Qt::Key_Return);
    QVERIFY(answers.picked.empty());
    // Dismissed directly and not through the delegate, because Enter had nothing to choose and
    // left the picker open.
    filtered->dismiss();
}

namespace {

// The texts in the order shown, a second line included, so that one comparison checks sorting and
// wording together.
QStringList rowTexts(MediaPicker* picker) {
    QStringList texts;
    auto* list = picker->findChild<QListWidget*>("songs");
    for (int row = 0; row < list->count(); ++row) texts << list->item(row)->text();
    return texts;
}

// The URL comes from an optional that is read without a check, so the path must be one that
// LibraryAssetUrl::make accepts.
MediaItem song(const std::string& title, const std::string& artist, const std::string& path) {
    return {title, artist, "", *LibraryAssetUrl::make(path)};
}

}  // namespace

// "band" and "Band" count as one artist, and 2 comes before 10, which a plain text comparison
// would turn round. The two Intro songs agree in artist and title, so their paths decide: Live
// before Studio.
void MediaPickerTest::sortsByArtistThenTitleWithNumbersAsNumbers() {
    auto* picker = new MediaPicker({song("Copy 10", "Band", "b/copy10.mp3"), song("Copy 2", "band", "b/copy2.mp3"),
                                    song("Untitled", "", "loose.wav"), song("Alpha", "Zed", "z/alpha.ogg"),
                                    song("Intro", "Band", "Live/intro.flac"), song("Intro", "Band", "Studio/intro.flac"),
                                    song("A Tune", "", "tune.opus")},
                                   "/music");
    picker->open();
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    // Same-named songs tell their folder on a second line; songs without an artist come last.
    QCOMPARE(rowTexts(picker), QStringList({"band - Copy 2", "Band - Copy 10", "Band - Intro\nin Live/intro.flac",
                                            "Band - Intro\nin Studio/intro.flac", "Zed - Alpha", "A Tune", "Untitled"}));
    // The whole name and place are in the tooltip, also where the row is cut.
    auto* list = picker->findChild<QListWidget*>("songs");
    // Row 3 is the Intro from the Studio folder, one of the two rows that need their path to be
    // told apart.
    QVERIFY(list->item(3)->toolTip().contains("Band - Intro"));
    QVERIFY(list->item(3)->toolTip().contains("Studio/intro.flac"));
    QCOMPARE(list->textElideMode(), Qt::ElideRight);
    picker->dismiss();
}

void MediaPickerTest::theCountFollowsTheFilter() {
    struct Case {
        const char* typed;
        const char* count;
    };
    // The wording follows the numbers: one match takes "matches", two take "match", and with
    // nothing typed the folder is named in place of a match count.
    const Case cases[] = {
        {"", "3 songs in /music"},      {"nimbus", "2 of 3 songs match"},
        {"sun", "1 of 3 songs matches"}, {"zzz", "No song matches"},
    };
    for (const Case& c : cases) {
        auto* picker = new MediaPicker(library(), "/music");
        picker->open();
        QVERIFY(QTest::qWaitForWindowExposed(picker));
        QTest::keyClicks(picker->findChild<QLineEdit*>("filter"), c.typed);
        QCOMPARE(picker->findChild<QLabel*>("libraryPlace")->text(), QString(c.count));
        picker->dismiss();
    }
    // This picker is not opened: the label has to be right as soon as the constructor is done, and
    // one song takes the singular.
    auto* one = new MediaPicker({library().front()}, "/music");
    QCOMPARE(one->findChild<QLabel*>("libraryPlace")->text(), QString("1 song in /music"));
    one->dismiss();
}

void MediaPickerTest::otherFileChoosesASongOutsideTheLibrary() {
    Answers answers;
    auto* picker = new MediaPicker(library(), "/music");
    picker->setDelegate(&answers);
    picker->open();
    QVERIFY(QTest::qWaitForWindowExposed(picker));
    test::TempDir elsewhere;
    // The dialog accepts existing files only, so the file has to be there first. The temporary
    // stream closes it at the end of this statement.
    std::ofstream(elsewhere / "outside.ogg") << "x";
    QTest::mouseClick(picker->findChild<QPushButton*>("otherFileButton"), Qt::LeftButton);
    QFileDialog* dialog = picker->fileDialog();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    // The file's whole path typed into the dialog's name field, then Enter.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(name);
    name->setText(QString::fromStdString((elsewhere / "outside.ogg").string()));
    QTest::keyClick(name, Qt::Key_Return);
    QCOMPARE(answers.files, std::vector<std::filesystem::path>{elsewhere / "outside.ogg"});
    // A file from outside arrives through its own callback and must not be reported as a library
    // pick or a cancel as well.
    QVERIFY(answers.picked.empty());
    QCOMPARE(answers.cancels, 0);
}

// Supplies a main with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(MediaPickerTest)
#include "MediaPickerTest.moc"
