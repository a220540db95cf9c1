// The music picker on its own, driven from the keyboard and the mouse.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "app/desktop/MediaPicker.h"
#include "app/desktop/MediaPickerDelegate.h"

using namespace kestrel;

namespace {

struct Answers : MediaPickerDelegate {
    std::vector<std::string> picked;  // titles
    int cancels = 0;
    void mediaPickerDidPickMediaItems(MediaPicker* picker, const std::vector<MediaItem>& items) override {
        for (const MediaItem& item : items) picked.push_back(item.title);
        picker->dismiss();
    }
    void mediaPickerDidCancel(MediaPicker* picker) override {
        ++cancels;
        picker->dismiss();
    }
};

std::vector<MediaItem> library() {
    return {{"Drizzle", "Nimbus", "", "kestrel-library://item/d.mp3?ext=mp3"},
            {"Rain", "Nimbus", "", "kestrel-library://item/r.mp3?ext=mp3"},
            {"Sunshine", "Helios", "", "kestrel-library://item/s.wav?ext=wav"}};
}

}  // namespace

class MediaPickerTest : public QObject {
    Q_OBJECT

private slots:
    void choosesWithTheKeyboard_data();
    void choosesWithTheKeyboard();
    void escapeOrCloseCancelsOnce();
    void doubleClickChooses();
    void anEmptyLibraryOffersNothingToChoose();
};

void MediaPickerTest::choosesWithTheKeyboard_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("downs");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("visible");
    QTest::newRow("first song") << "" << 0 << "Drizzle" << 3;
    QTest::newRow("arrow down twice") << "" << 2 << "Sunshine" << 3;
    QTest::newRow("down stops at the end") << "" << 5 << "Sunshine" << 3;
    QTest::newRow("filter by title") << "rai" << 0 << "Rain" << 1;
    QTest::newRow("filter by artist") << "nimbus" << 1 << "Rain" << 2;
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
    for (int i = 0; i < downs; ++i) QTest::keyClick(filter, Qt::Key_Down);
    QTest::keyClick(filter, Qt::Key_Return);
    QCOMPARE(answers.picked, std::vector<std::string>{chosen.toStdString()});
    QCOMPARE(answers.cancels, 0);
    QVERIFY(picker->isHidden());
    QTest::keyClick(filter, Qt::Key_Return);  // a dismissed picker answers no more
    QCOMPARE(answers.picked.size(), size_t(1));
}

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
    const QRect row = list->visualItemRect(list->item(2));
    // A double click is a click first, as the window system delivers it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QCOMPARE(answers.picked, std::vector<std::string>{"Sunshine"});
}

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
    filtered->dismiss();
}

QTEST_MAIN(MediaPickerTest)
#include "MediaPickerTest.moc"
