// The on-face keyboard and the shared sample-folder listing.
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine_src/src/modules/samplers/sample_listing.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/node_constants.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

namespace duderev::test {
namespace {

namespace fs = std::filesystem;
namespace listing = tovra::sample_listing;
using faces::KeyboardItem;

// Drives the on-face keyboard, the sample-folder listing and the text controls one at a time,
// without the tool around them. Mouse gestures are synthetic scene events sent straight to the
// item, folder trees are real files in a temporary directory, and text arrives either through the
// inner editor, as a user types it, or through the outside-update and load methods. Signal spies
// tell these two routes apart: an edit by the user has to signal, while text set from outside has
// to change value, model and editor in silence. Limits such as the highest note, the page count
// and the folder depth are tested by going past them.
class FacesKit2Test : public QtFixture {};

// Sends the event directly to the item, so Qt does no hit testing and a point between or beside
// the keys still arrives. The scene position is derived from the local one, which keeps the two in
// agreement.
void send_mouse(QGraphicsScene& scene, QGraphicsItem* item, QEvent::Type type, QPointF local,
                Qt::MouseButton button = Qt::LeftButton) {
    QGraphicsSceneMouseEvent e(type);
    // As in real Qt events, a move names no causing button but still reports the held one, and a
    // release names its button while none is held any more.
    e.setButton(type == QEvent::GraphicsSceneMouseMove ? Qt::NoButton : button);
    e.setButtons(type == QEvent::GraphicsSceneMouseRelease ? Qt::NoButton : Qt::MouseButtons(button));
    e.setPos(local);
    e.setScenePos(item->mapToScene(local));
    scene.sendEvent(item, &e);
}

TEST_F(FacesKit2Test, KeyboardKeysAndNoteRanges) {
    KeyboardItem kb(nullptr);
    EXPECT_EQ(kb.octaves, 2);
    EXPECT_EQ(kb.WHITE_KEYS.size(), 15);
    EXPECT_EQ(kb.BLACK_KEYS.size(), 10);
    // Two octaves make 24 semitones, and the closing C adds one: 15 white and 10 black keys.
    EXPECT_EQ(kb._key_rects.size(), 25);
    struct Case {
        int octaves, shift, low, high;
    };
    // One octave starts at 60, two or three start at 48, and each shift moves the range by 12. So
    // {3, 3} gives 48 + 36 = 84 to 120, while {3, 7} would start at 132 and both ends are held at
    // 127.
    const Case cases[] = {{1, 0, 60, 72}, {2, 0, 48, 72}, {3, 0, 48, 84}, {3, 3, 84, 120}, {1, -3, 24, 36},
                          {3, -3, 12, 48}, {3, 7, 127, 127}};
    for (const Case& c : cases) {
        kb.set_params(c.octaves, c.shift);
        EXPECT_EQ(kb.note_of(kb.WHITE_KEYS.first()), c.low) << c.octaves << " " << c.shift;
        EXPECT_EQ(kb.note_of(kb.WHITE_KEYS.last()), c.high) << c.octaves << " " << c.shift;
        // Changing the octaves rebuilds the rectangles; three octaves give 3 * 12 + 1 = 37 keys.
        EXPECT_EQ(kb._key_rects.size(), c.octaves * 12 + 1);
    }
    // Geometry of the 2-octave keyboard in 240 x 80: white keys 232 / 15 wide.
    kb.set_params(2, 0);
    // A 4 pixel frame on both sides leaves 240 - 8 = 232 for the 15 white keys, about 15.47 each.
    const double ww = 232.0 / 15;
    EXPECT_DOUBLE_EQ(kb._key_rects.value(0).left(), 4.0);
    EXPECT_DOUBLE_EQ(kb._key_rects.value(2).left(), 4.0 + ww);
    // Keys are numbered by semitone, so 1 is the black key between white keys 0 and 2. It is 0.65
    // of a white key wide and centred on their border, which puts its left edge at about 14.4.
    EXPECT_DOUBLE_EQ(kb._key_rects.value(1).left(), 4.0 + ww - 0.65 * ww / 2);
    EXPECT_DOUBLE_EQ(kb._key_rects.value(1).height(), 0.6 * 72);
    // A black key wins where it overlaps a white key; the frame hits nothing.
    EXPECT_EQ(kb.note_at(QPointF(4.0 + ww - 1, 10)), 49);
    // The same x of about 18.5 lies on white key 0 and under black key 1. The black key is 43.2
    // high, so y = 10 meets it and y = 70 is below its end.
    EXPECT_EQ(kb.note_at(QPointF(4.0 + ww - 1, 70)), 48);
    // -1 stands for no key. Here x = 2 is inside the left frame, and y = 78 in the next check is
    // past the keys, which end at 76.
    EXPECT_EQ(kb.note_at(QPointF(2, 40)), -1);
    EXPECT_EQ(kb.note_at(QPointF(100, 78)), -1);
}

TEST_F(FacesKit2Test, KeyboardMouseGestures) {
    QGraphicsScene scene;
    auto* kb = new KeyboardItem(nullptr);
    // The scene takes ownership of the keyboard, so the test doesn't delete it.
    scene.addItem(kb);
    QSignalSpy pressed(kb, &KeyboardItem::note_pressed);
    QSignalSpy released(kb, &KeyboardItem::note_released);
    const double ww = 232.0 / 15;
    // The middle of the j-th white key, at a height below the black keys, so that a black key
    // can't win the hit.
    auto white = [&](int j) { return QPointF(4 + ww * j + ww / 2, 70); };

    // A right press plays nothing.
    send_mouse(scene, kb, QEvent::GraphicsSceneMousePress, white(0), Qt::RightButton);
    EXPECT_EQ(pressed.count(), 0);

    // Press, drag across two keys, off the keys, back on, release.
    send_mouse(scene, kb, QEvent::GraphicsSceneMousePress, white(0));
    // A move within the held key must not start it again; the note list below has 48 once.
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(0));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(1));
    // Below the keys the held 50 is released and nothing new starts, but the drag goes on, so the
    // next move can start 52.
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, QPointF(100, 78));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(2));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseRelease, white(2));
    auto notes = [](const QSignalSpy& spy) {
        QList<int> out;
        for (const auto& args : spy) out << args.at(0).toInt();
        return out;
    };
    // Each started note has its release in the same order, so no note is left sounding after the
    // gesture.
    EXPECT_EQ(notes(pressed), QList<int>({48, 50, 52}));
    EXPECT_EQ(notes(released), QList<int>({48, 50, 52}));
    EXPECT_FALSE(kb->current_key.has_value());

    // A press on the margin starts a note once the drag reaches a key;
    // leaving the item releases it.
    send_mouse(scene, kb, QEvent::GraphicsSceneMousePress, QPointF(1, 40));
    // Still the three notes from before: the press on the margin starts the gesture but no note.
    EXPECT_EQ(pressed.count(), 3);
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(14));
    // White key 14 is the closing C of two octaves, 48 + 24 = 72.
    EXPECT_EQ(notes(pressed).last(), 72);
    QGraphicsSceneHoverEvent leave(QEvent::GraphicsSceneHoverLeave);
    // No mouse release is sent here, so leaving the item is what has to end the held note.
    scene.sendEvent(kb, &leave);
    EXPECT_EQ(notes(released).last(), 72);
    EXPECT_FALSE(kb->current_key.has_value());
}

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // folder is listed.
    std::ofstream(p) << "x";
}

std::vector<std::string> relative_listing(const fs::path& root) {
    std::vector<std::string> out;
    // Keeps the order of the listing and cuts off the temporary root, with forward slashes on
    // every platform.
    for (const std::string& f : listing::flatten_dir(root.string()))
        out.push_back(fs::path(f).lexically_relative(root).generic_string());
    return out;
}

TEST_F(FacesKit2Test, SampleTreeListsSubfoldersFirstInNaturalOrder) {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    for (const char* f : {"Kicks/k10.wav", "Kicks/k2.wav", "Snare.WAV", "a.wav", "Pads/Soft/p1.wav",
                          "Pads/notes.txt", ".wav", "Empty/x.aif"})
        touch(root / f);
    // Folders come before files, k2 before k10, and a.wav before Snare.WAV because case is
    // ignored, in the extension too. The text file, the .aif file and the bare ".wav" are left
    // out, and the folder without a usable sample adds nothing.
    EXPECT_EQ(relative_listing(root), (std::vector<std::string>{"Kicks/k2.wav", "Kicks/k10.wav", "Pads/Soft/p1.wav",
                                                                "a.wav", "Snare.WAV"}));
}

TEST_F(FacesKit2Test, NameOrderTable) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // Digit runs compare as numbers, so 2 comes before 10. Names that differ just in case are less
    // in neither direction. The run of twenty nines doesn't fit in 64 bits, yet the letter after
    // it must still decide.
    const Case cases[] = {{"kick2.wav", "kick10.wav", true}, {"kick10.wav", "kick2.wav", false},
                          {"kick.wav", "kick2.wav", true},   {"Kick.wav", "kick.wav", false},
                          {"kick.wav", "Kick.wav", false},   {"a", "ab", true},
                          {"99999999999999999999x", "99999999999999999999y", true}};
    for (const Case& c : cases) EXPECT_EQ(listing::natural_less(c.a, c.b), c.less) << c.a << " " << c.b;
    // Ties break by bytes, the same on every side.
    EXPECT_TRUE(listing::name_order_less("Kick.wav", "kick.wav"));
    // Both names hold the number 2, so the bytes decide and '0' sorts before '2'. This gives names
    // that compare equal above a fixed order.
    EXPECT_TRUE(listing::name_order_less("k02.wav", "k2.wav"));
}

TEST_F(FacesKit2Test, SampleTreeStopsAtLinkCyclesAndDepth) {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    touch(root / "A/a.wav");
    fs::create_directory_symlink(root, root / "A/loop");  // back to the root
    // Following the link would list the same file again as A/loop/A/a.wav and so on, so a single
    // entry shows that the walk stops there.
    EXPECT_EQ(relative_listing(root), std::vector<std::string>{"A/a.wav"});

    fs::path deep = root / "D";
    // Builds three levels more than the limit, with one file in each, so the number of listed
    // files equals the number of levels visited.
    for (int i = 0; i < listing::kMaxFolderDepth + 3; ++i) {
        deep /= "d";
        touch(deep / "s.wav");
    }
    const auto list = relative_listing(root / "D");
    EXPECT_EQ(int(list.size()), listing::kMaxFolderDepth);
}

TEST_F(FacesKit2Test, TextAreaHeightAddsLineSpacings) {
    QFont font(node_constants::font_mono());
    font.setPixelSize(11);
    const double ls = QFontMetricsF(font).lineSpacing();
    EXPECT_EQ(faces::text_area_height(3), 70);
    // Three rows take 70 pixels and each further row adds one line spacing. The fraction is
    // dropped once, after the sum, so an expected value rounded row by row could differ.
    EXPECT_EQ(faces::text_area_height(5), int(70 + 2 * ls));
    EXPECT_EQ(faces::text_area_height(20), int(70 + 17 * ls));
}

TEST_F(FacesKit2Test, NotebookPagesFlipsAndLoad) {
    faces::NodePagedText book("Book", "ignored default", 4);
    EXPECT_EQ(book.page_count(), 8);
    // The default text passed to the constructor is dropped, and a new book starts with empty
    // pages.
    EXPECT_EQ(book.value, "");
    faces::NodePagedText one("One", "", 0, {}, nullptr, 0);
    // A requested count of 0 still gives one page, so there is a page to show.
    EXPECT_EQ(one.page_count(), 1);

    QSignalSpy spy(&book, &faces::FaceControl::textChangedSignal);
    book.editor->setPlainText("first");  // as a user edit
    EXPECT_EQ(spy.count(), 1);
    // Pages count from 0 here, so this opens the third one. Turning a page changes the visible
    // text and therefore signals, with the empty text of the new page.
    book.set_active_page(2);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.last().at(1).toString(), "");
    book.set_active_page(2);  // the active page: nothing
    EXPECT_EQ(spy.count(), 2);
    book.set_active_page(0);
    EXPECT_EQ(book.editor->toPlainText(), "first");
    EXPECT_EQ(book.model.non_empty(), QList<bool>({true, false, false, false, false, false, false, false}));

    spy.clear();
    EXPECT_TRUE(book.apply_serialized_entry("Page 2", "b"));
    // Stored entries count from 1: "Page 2" and active page 2.0 both mean index 1, which is why
    // "b" is now shown.
    EXPECT_TRUE(book.apply_serialized_entry("Active Page", 2.0));
    EXPECT_EQ(book.value, "b");
    EXPECT_EQ(book.editor->toPlainText(), "b");
    // A number past the end is held at the last page, index 7, and 0 is held at the first.
    EXPECT_TRUE(book.apply_serialized_entry("Active Page", 99));
    EXPECT_EQ(book.model.active, 7);
    EXPECT_TRUE(book.apply_serialized_entry("Active Page", 0));
    EXPECT_EQ(book.model.active, 0);
    // Text that isn't a number still counts as handled, and the book stays on its first page.
    EXPECT_TRUE(book.apply_serialized_entry("Active Page", "junk"));
    EXPECT_EQ(book.model.active, 0);
    // False tells the caller that the entry doesn't belong to this book: there is no ninth page,
    // and the control's own name isn't an entry.
    EXPECT_FALSE(book.apply_serialized_entry("Page 9", "x"));
    EXPECT_FALSE(book.apply_serialized_entry("Book", "x"));
    EXPECT_EQ(spy.count(), 0);

    book.update_value_external("only visible");
    // Outside text goes to the active page alone; the second page keeps its "b".
    EXPECT_EQ(book.model.pages[0], "only visible");
    EXPECT_EQ(book.model.pages[1], "b");
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(FacesKit2Test, NotebookAssistantPathMessages) {
    faces::NodePagedText book("Book", "", 0);
    book.apply_serialized_entry("Active Page", 2.0);
    using R = std::variant<bool, QString>;
    // The result is true for a stored entry, false for a name the book doesn't know, and a message
    // for a bad page or number. Writing page 5 doesn't turn to it: index 1 stays active.
    EXPECT_EQ(book.apply_page_entry("Page 5", "five"), R(true));
    EXPECT_EQ(book.model.active, 1);
    EXPECT_EQ(book.model.pages[4], "five");
    EXPECT_TRUE(book.model.non_empty()[4]);
    EXPECT_EQ(book.apply_page_entry("Page x", "v"),
              R(QStringLiteral("'Page x' isn't a page name \u2014 use 'Page 1'..'Page 8'")));
    EXPECT_EQ(book.apply_page_entry("Page 12", "v"),
              R(QStringLiteral("page 12 is out of range \u2014 this book has 8 pages")));
    EXPECT_EQ(book.apply_page_entry("Active Page", "many"), R(QStringLiteral("Active Page must be a number")));
    EXPECT_EQ(book.apply_page_entry("Other", "v"), R(false));
    // Digits in a string are accepted as a number, and page 5 is index 4, where "five" was stored.
    EXPECT_EQ(book.apply_page_entry("Active Page", "5"), R(true));
    EXPECT_EQ(book.value, "five");
}

TEST_F(FacesKit2Test, HostOfAUrlKeepsThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"http://user:pw@radio.example.org:8000/live.mp3", "radio.example.org:8000"},
        {"radio.example.org:8000/stream", "radio.example.org:8000"},
        {"radio.example.org/stream?x=1", "radio.example.org"},
        {"me@host.net#frag", "host.net"},
        {"  https://h.io  ", "h.io"},
    };
    // Scheme, user part, path, query, fragment and outer spaces are removed, and a port is kept
    // when there is one.
    for (const auto& [in, out] : cases) EXPECT_EQ(faces::NodeLineEdit::_parse_host(in), out) << in;
    faces::NodeLineEdit field("URL", "http://a.b:81/x", 0, {}, nullptr, 1, true);
    ASSERT_NE(field.host_label, nullptr);
    EXPECT_EQ(field.host_label->text(), "a.b:81");
    QSignalSpy spy(&field, &faces::FaceControl::textChangedSignal);
    field.update_value_external("http://c.d/");
    // The label has to follow outside text as well, although no signal is sent for it.
    EXPECT_EQ(field.host_label->text(), "c.d");
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(FacesKit2Test, SteppedFieldEmitsOnlyWhenEditingFinishes) {
    faces::NodeLineEdit plain("F", "", 3);
    QSignalSpy plain_spy(&plain, &faces::FaceControl::textChangedSignal);
    QTest::keyClicks(plain.field, "ab");
    EXPECT_EQ(plain_spy.count(), 2);

    faces::NodeLineEdit stepped("F", "100", 3, {}, nullptr, 1, false, true);
    QSignalSpy spy(&stepped, &faces::FaceControl::textChangedSignal);
    QTest::keyClicks(stepped.field, "5");
    EXPECT_EQ(spy.count(), 0);
    // The value follows each key at once; just the signal waits for Return, so a reader of the
    // value sees unfinished text.
    EXPECT_EQ(stepped.value, "1005");
    QTest::keyClick(stepped.field, Qt::Key_Return);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.last().at(1).toString(), "1005");
}

TEST_F(FacesKit2Test, NoteAreaEmitsEachUserEditAndTakesOutsideTextSilently) {
    faces::NodeTextEdit note("Note", "first", 2, "the tip");
    EXPECT_EQ(note.size(), QSizeF(250, faces::text_area_height(5)));
    EXPECT_EQ(note.editor->size(), QSize(250, faces::text_area_height(5)));
    EXPECT_EQ(note.editor->toolTip(), "the tip");
    EXPECT_EQ(note.editor->toPlainText(), "first");
    EXPECT_EQ(note.zValue(), node_constants::integer("Z_POPUP"));
    QSignalSpy spy(&note, &faces::FaceControl::textChangedSignal);
    // Setting the text leaves the cursor at the start, where "!?" would land in front of "first".
    note.editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(note.editor, "!?");
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.last().at(0).toInt(), 2);
    EXPECT_EQ(spy.last().at(1).toString(), "first!?");
    EXPECT_EQ(note.value, "first!?");
    spy.clear();
    note.update_value_external("second");
    EXPECT_EQ(note.editor->toPlainText(), "second");
    note.editor->moveCursor(QTextCursor::End);
    const int position = note.editor->textCursor().position();
    // Setting equal text again would move the cursor back to 0, so the position reveals whether
    // the editor was touched.
    note.update_value_external("second");  // no change: the area keeps its cursor
    EXPECT_EQ(note.editor->textCursor().position(), position);
    // An invalid variant counts as empty text.
    note.update_value_external(QVariant());
    EXPECT_EQ(note.value, "");
    EXPECT_EQ(spy.count(), 0);
}

}  // namespace
}  // namespace duderev::test
