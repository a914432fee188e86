// The Piano Roll editor offscreen on the real model: the mouse gestures of
// the three views, the note commands and keys, the playhead, the sizes, the
// pattern and note clipboards with hostile text, the MIDI file flows through
// the dialog seam (an export read back with mido), and, on a canvas, the lazy
// build, the write-through to the engine and the follow feedback the UI tick
// drives through the proxy.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "settings/midi_channel_picker.h"
#include "settings/overlay_prompt.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_widget.h"

using namespace duderev;
using namespace duderev::test;
using namespace duderev::piano_roll;

namespace {

// Builds one mouse event and delivers it synchronously, so its effect is complete when the call
// returns. `button` is the button that caused the event and `buttons` the set still held
// afterwards: a press passes left for both, a move during a drag passes none and left, a release
// passes left and none.
void send_mouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButton button,
                Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, mods);
    QApplication::sendEvent(target, &e);
}

// Press at `from`, move to `to` with the button held, release there (view coordinates of scene points).
void drag(QGraphicsView* view, const QPointF& from, const QPointF& to, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Events go to the viewport, since a graphics view receives its mouse input there. Both points
    // are mapped before the press, so a view that scrolls during the gesture does not shift the
    // target. The whole path is one move event, and the end may lie outside the visible area,
    // which the limit tests use.
    QWidget* vp = view->viewport();
    const QPoint a = view->mapFromScene(from), b = view->mapFromScene(to);
    send_mouse(vp, QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::LeftButton, mods);
    send_mouse(vp, QEvent::MouseMove, b, Qt::NoButton, Qt::LeftButton, mods);
    send_mouse(vp, QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::NoButton, mods);
}

// A click is a drag of zero length, so the view also gets a move event at the press point between
// press and release.
void click(QGraphicsView* view, const QPointF& at, Qt::KeyboardModifiers mods = Qt::NoModifier) { drag(view, at, at, mods); }

// The scene point inside the row of `pitch` at beat-space x.
QPointF at_pitch(double x, int pitch) { return QPointF(x, (127 - pitch) * KEY_H + KEY_H / 2.0); }

// Runs a standalone editor with no canvas or engine behind it. Tests place notes directly or
// through gestures, then read the scene items and the number of sequence_changed signals, which
// stands for the number of times an edit was reported.
class PianoRollEditorTest : public QtFixture {
public:
    void SetUp() override {
        widget = std::make_unique<PianoRollWidget>();
        widget->show();
        process_events();
        connect_count();
        // The dialog hooks are shared by the whole process, so each test starts from the defaults
        // and installs only the ones it needs.
        helpers::reset_sequencer_dialogs();
    }
    void TearDown() override {
        // Hooks set by a test capture its local variables by reference, and those are gone by now.
        // They are dropped before the widget is destroyed, so nothing in its destruction can reach
        // them, and the widget goes before the base fixture cleans up.
        helpers::reset_sequencer_dialogs();
        widget.reset();
        QtFixture::TearDown();
    }
    // Zeroes the counter and binds it to the current widget. The connection dies with that widget,
    // so this must be called again whenever `widget` is replaced.
    void connect_count() {
        changes = 0;
        QObject::connect(widget.get(), &helpers::SequencerEditorFrame::sequence_changed, [this] { ++changes; });
    }
    // Puts a note straight into the roll's scene, which then owns it. This bypasses the editing
    // paths and sends no sequence_changed, so a test can set up notes and still expect a count of
    // 0.
    NoteItem* add_note(double start, int pitch, double length = 1.0, double vel = 0.8) {
        auto* n = new NoteItem(start, pitch, length, vel);
        widget->roll->roll_scene->addItem(n);
        return n;
    }
    // Brings the rows of `pitch` and the beat into view.
    void show_at(double beat, int pitch) {
        widget->roll->centerOn(beat * BEAT_W + 100, (127 - pitch) * KEY_H);
        // The ruler is scrolled to the same offset as the roll, so a beat has the same horizontal
        // position in both views.
        widget->ruler->horizontalScrollBar()->setValue(widget->roll->horizontalScrollBar()->value());
    }
    // Returns the notes ordered by start beat, so tests can index them without relying on scene
    // order. Notes with equal starts keep the order note_items gave them. The pointers are
    // borrowed from the scene and dangle once a command deletes the notes.
    std::vector<NoteItem*> notes() const {
        auto v = widget->note_items();
        std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->start_beat < b->start_beat; });
        return v;
    }

    std::unique_ptr<PianoRollWidget> widget;
    int changes = 0;
};

// A table of independent gestures. A beat is 40 scene units wide and the grid step used here is a
// quarter beat, or 10 units, so the x values below convert as x / 40 beats.
TEST_F(PianoRollEditorTest, GesturesOfTheViews) {
    struct Case {
        const char* name;
        std::function<void(PianoRollEditorTest&)> run;
    };
    const std::vector<Case> cases = {
        {"click at x 50 gives beat 1.25, at x 45 the even neighbour 1.0",
         [](PianoRollEditorTest& t) {
             t.show_at(0, 60);
             click(t.widget->roll, at_pitch(50, 60));
             // 45 / 40 is 1.125 beats, or 4.5 grid steps; the tie goes to the even step 4, which
             // is beat 1.0. The earlier click at 50 is exactly 5 steps, beat 1.25. The note drawn
             // second therefore sorts first in the checks.
             click(t.widget->roll, at_pitch(45, 62));
             const auto n = t.notes();
             ASSERT_EQ(n.size(), 2u);
             EXPECT_DOUBLE_EQ(n[0]->start_beat, 1.0);
             EXPECT_EQ(n[0]->pitch, 62);
             EXPECT_DOUBLE_EQ(n[1]->start_beat, 1.25);
             EXPECT_DOUBLE_EQ(n[1]->length_beats, 0.25);
             EXPECT_DOUBLE_EQ(n[1]->velocity, 0.8);
             EXPECT_EQ(t.changes, 4);  // press and release of each creation
         }},
        {"a drawn note stretches by grid steps while the button is held",
         [](PianoRollEditorTest& t) {
             t.show_at(0, 60);
             drag(t.widget->roll, at_pitch(40, 60), at_pitch(40 + 31, 60));
             ASSERT_EQ(t.notes().size(), 1u);
             EXPECT_DOUBLE_EQ(t.notes()[0]->length_beats, 1.0);  // 0.25 + round(3.1) x 0.25
         }},
        {"the brace's right edge stops at one grid step and at beat 256 minus its start",
         [](PianoRollEditorTest& t) {
             LoopBraceItem* brace = t.widget->ruler->loop_brace;
             brace->set_loop(2.0, 4.0);
             t.widget->ruler->horizontalScrollBar()->setValue(0);
             // The loop covers beats 2 to 6, so its right edge is grabbed at beat 6. Pulling it to
             // beat 0 asks for a length of -2, and the result is held at 0.25 while the start
             // stays put.
             drag(t.widget->ruler, QPointF(6 * BEAT_W, 15), QPointF(0, 15));
             EXPECT_DOUBLE_EQ(brace->length_beats, 0.25);
             EXPECT_DOUBLE_EQ(brace->start_beat, 2.0);
             // The far end: drive the drag directly, past the roll's end.
             brace->set_loop(250.0, 2.0);
             t.widget->ruler->centerOn(252 * BEAT_W, 15);
             // The edge starts at beat 252 and is pulled 200 units, or 5 beats, which would make
             // the length 7. The roll ends at beat 256, so the length stops at 256 - 250 = 6.
             drag(t.widget->ruler, QPointF(252 * BEAT_W, 15), QPointF(252 * BEAT_W + 200, 15));
             EXPECT_DOUBLE_EQ(brace->length_beats, 6.0);
             EXPECT_TRUE(brace->drag_mode.isEmpty());
         }},
        {"a 1/16 note has 3-unit zones at each end and a 4-unit middle",
         [](PianoRollEditorTest& t) {
             // A quarter beat is 10 units wide, so this note covers x 40 to 50: the left handle is
             // 40 to 43, the middle 43 to 47 and the right handle 47 to 50. The probes at 41, 45
             // and 49 land one in each.
             NoteItem* n = t.add_note(1.0, 60, 0.25);
             t.show_at(0, 60);
             EXPECT_DOUBLE_EQ(n->handle_zone(), 3.0);
             QWidget* vp = t.widget->roll->viewport();
             for (const auto& [x, mode] : std::vector<std::pair<double, QString>>{
                      {41.0, "resize_left"}, {45.0, "move"}, {49.0, "resize_right"}}) {
                 const QPoint p = t.widget->roll->mapFromScene(at_pitch(x, 60));
                 send_mouse(vp, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
                 EXPECT_EQ(n->drag_mode, mode) << x;
                 // Released without a move in between, so the note keeps its place and length and
                 // the next probe meets the same zones.
                 send_mouse(vp, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
             }
         }},
        {"Control-click deselects a selected note without a drag; Shift adds",
         [](PianoRollEditorTest& t) {
             NoteItem* a = t.add_note(1.0, 60);
             NoteItem* b = t.add_note(3.0, 60);
             t.show_at(0, 60);
             // With a length of one beat the notes cover x 40 to 80 and 120 to 160, so 60 and 140
             // hit their middles, away from the resize handles.
             click(t.widget->roll, at_pitch(60, 60));
             click(t.widget->roll, at_pitch(140, 60), Qt::ShiftModifier);
             EXPECT_TRUE(a->isSelected() && b->isSelected());
             // The pointer travels 40 units, a full beat, so a drag that had started would leave
             // the note at beat 2. The unchanged start shows that the Control press only toggled
             // the selection.
             drag(t.widget->roll, at_pitch(60, 60), at_pitch(100, 60), Qt::ControlModifier);
             EXPECT_FALSE(a->isSelected());
             EXPECT_DOUBLE_EQ(a->start_beat, 1.0);
             EXPECT_TRUE(b->isSelected());
         }},
        {"Alt-drag leaves the sources and moves copies",
         [](PianoRollEditorTest& t) {
             NoteItem* a = t.add_note(1.0, 60);
             t.show_at(0, 60);
             a->setSelected(true);
             // 80 units to the right is 2 beats and the target row is two below, so the copy lands
             // at beat 3, pitch 58. The selection passes from the source to the copy, and the
             // gesture as a whole is reported once.
             drag(t.widget->roll, at_pitch(60, 60), at_pitch(140, 58), Qt::AltModifier);
             const auto n = t.notes();
             ASSERT_EQ(n.size(), 2u);
             EXPECT_DOUBLE_EQ(a->start_beat, 1.0);
             EXPECT_EQ(a->pitch, 60);
             EXPECT_FALSE(a->isSelected());
             EXPECT_DOUBLE_EQ(n[1]->start_beat, 3.0);
             EXPECT_EQ(n[1]->pitch, 58);
             EXPECT_TRUE(n[1]->isSelected());
             EXPECT_EQ(t.changes, 1);
         }},
        {"moves keep pitch 127 and beat 0 as their limits",
         [](PianoRollEditorTest& t) {
             NoteItem* a = t.add_note(1.0, 126);
             t.show_at(0, 126);
             // The pointer moves 260 units left, or 6.5 beats, from a note starting at beat 1, so
             // the start is held at 0. The pitch still follows the pointer down one row, to 125:
             // the two axes are limited separately.
             drag(t.widget->roll, at_pitch(60, 126), at_pitch(-200, 120 + 5));
             EXPECT_EQ(a->pitch, 125);
             // The note now covers x 0 to 40, so 20 is its middle. Three rows up from 125 would be
             // 128, and the pitch is held at 127. The note count of one confirms that the press
             // hit this note and did not draw a new one.
             drag(t.widget->roll, at_pitch(20, 125), at_pitch(20, 125) - QPointF(0, 3 * KEY_H));
             EXPECT_EQ(t.notes().size(), 1u);
             EXPECT_DOUBLE_EQ(a->start_beat, 0.0);
             EXPECT_EQ(a->pitch, 127);
         }},
        {"the velocity lane sets one unselected note, or every selected one",
         [](PianoRollEditorTest& t) {
             NoteItem* a = t.add_note(1.0, 60);
             NoteItem* b = t.add_note(2.0, 62);
             NoteItem* c = t.add_note(3.0, 64);
             t.show_at(0, 60);
             QGraphicsView* lane = t.widget->velocity_view_;
             // Velocity runs upwards while y runs downwards, so three quarters of the way down the
             // lane gives 1 - 0.75 = 0.25. Nothing is selected, so only the note whose stem is
             // near the pointer changes.
             click(lane, QPointF(1 * BEAT_W + 2, VEL_H * 0.75));
             EXPECT_DOUBLE_EQ(a->velocity, 0.25);
             EXPECT_DOUBLE_EQ(b->velocity, 0.8);
             b->setSelected(true);
             c->setSelected(true);
             // The pointer is near the stem of b, which is selected, so c takes the same value
             // although its stem is a beat away. The unselected a keeps 0.25.
             click(lane, QPointF(2 * BEAT_W + 2 + 3, VEL_H * 0.5));
             EXPECT_DOUBLE_EQ(b->velocity, 0.5);
             EXPECT_DOUBLE_EQ(c->velocity, 0.5);
             EXPECT_DOUBLE_EQ(a->velocity, 0.25);
             // Farther than 10 screen pixels from every stem: nothing.
             click(lane, QPointF(5 * BEAT_W, VEL_H * 0.1));
             EXPECT_DOUBLE_EQ(a->velocity, 0.25);
             EXPECT_EQ(t.changes, 3);
         }},
        {"Control-wheel by one notch raises the horizontal zoom by 10 within its range",
         [](PianoRollEditorTest& t) {
             QWidget* vp = t.widget->roll->viewport();
             auto wheel = [&](int dy) {
                 // An angle delta of 120 is one notch of a standard wheel. The event goes to the
                 // viewport with Control held, as it would from a real mouse.
                 QWheelEvent e(QPointF(50, 50), QPointF(vp->mapToGlobal(QPoint(50, 50))), QPoint(), QPoint(0, dy),
                               Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
                 QApplication::sendEvent(vp, &e);
             };
             wheel(120);
             EXPECT_EQ(t.widget->h_zoom->value(), 110);
             EXPECT_DOUBLE_EQ(t.widget->roll->transform().m11(), 1.1);
             // Thirty notches from 110 would reach 410, and the slider stops at 300. Forty notches
             // down from there would reach -100, and it stops at 17.
             for (int i = 0; i < 30; ++i) wheel(120);
             EXPECT_EQ(t.widget->h_zoom->value(), 300);
             for (int i = 0; i < 40; ++i) wheel(-120);
             EXPECT_EQ(t.widget->h_zoom->value(), 17);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new widget, so notes, zoom, scroll position and selection do not carry
        // over. The counter has to be connected again for the same reason.
        widget = std::make_unique<PianoRollWidget>();
        widget->show();
        process_events();
        connect_count();
        c.run(*this);
    }
}

// Sends the keys to the editor widget itself and checks both the notes and how often each command
// reports a change. A command with nothing to act on reports none, and one that changes several
// notes reports once.
TEST_F(PianoRollEditorTest, NoteCommandsAndKeys) {
    // Q with nothing selected sends nothing.
    add_note(0.1, 60);
    QTest::keyClick(widget.get(), Qt::Key_Q);
    EXPECT_EQ(changes, 0);
    // Control+A then Q snaps every start and sends once.
    QTest::keyClick(widget.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget.get(), Qt::Key_Q);
    EXPECT_DOUBLE_EQ(notes()[0]->start_beat, 0.0);
    EXPECT_EQ(changes, 1);
    QTest::keyClick(widget.get(), Qt::Key_Delete);
    EXPECT_TRUE(widget->note_items().empty());

    // Control+D copies 0-1 and 2-3 to 3-4 and 5-6 and selects the copies.
    NoteItem* a = add_note(0.0, 60);
    NoteItem* b = add_note(2.0, 62);
    a->setSelected(true);
    b->setSelected(true);
    changes = 0;
    // The selection spans from the earliest start, 0, to the latest end, 3, so the copies are
    // shifted by 3 beats. The gap between the two notes is kept.
    QTest::keyClick(widget.get(), Qt::Key_D, Qt::ControlModifier);
    auto n = notes();
    ASSERT_EQ(n.size(), 4u);
    EXPECT_DOUBLE_EQ(n[2]->start_beat, 3.0);
    EXPECT_DOUBLE_EQ(n[3]->start_beat, 5.0);
    EXPECT_TRUE(n[2]->isSelected() && n[3]->isSelected());
    EXPECT_FALSE(a->isSelected());
    EXPECT_EQ(changes, 1);

    // Copy notes at 5 and 6, paste with the brace at 8: they land at 8 and 9.
    for (NoteItem* x : widget->note_items()) delete x;
    // The deletes above removed the items from the scene and left a, b and the entries of n
    // dangling, so none of them may be used until n is filled again after the paste.
    NoteItem* c = add_note(5.0, 60, 0.5, 0.3);
    NoteItem* d = add_note(6.0, 64);
    c->setSelected(true);
    d->setSelected(true);
    QTest::keyClick(widget.get(), Qt::Key_C, Qt::ControlModifier);
    widget->ruler->loop_brace->set_loop(8.0, 4.0);
    // Paste puts the earliest copied note at the start of the brace and keeps the spacing: 8 - 5 =
    // 3 beats are added to both notes. Lengths, pitches and velocities come through the clipboard
    // unchanged.
    QTest::keyClick(widget.get(), Qt::Key_V, Qt::ControlModifier);
    n = notes();
    ASSERT_EQ(n.size(), 4u);
    EXPECT_DOUBLE_EQ(n[2]->start_beat, 8.0);
    EXPECT_DOUBLE_EQ(n[2]->length_beats, 0.5);
    EXPECT_DOUBLE_EQ(n[2]->velocity, 0.3);
    EXPECT_DOUBLE_EQ(n[3]->start_beat, 9.0);
    EXPECT_EQ(n[3]->pitch, 64);
    // B switches to the select tool and back.
    QTest::keyClick(widget.get(), Qt::Key_B);
    EXPECT_EQ(widget->current_tool(), QStringLiteral("select"));
    EXPECT_EQ(widget->roll->dragMode(), QGraphicsView::RubberBandDrag);
    QTest::keyClick(widget.get(), Qt::Key_B);
    EXPECT_EQ(widget->current_tool(), QStringLiteral("draw"));
}

// Both paste commands read text that any program may have put on the clipboard. A text is accepted
// or refused as a whole: a refused one leaves notes and brace as they were and reports no change.
TEST_F(PianoRollEditorTest, HostileClipboardTextIsIgnored) {
    add_note(1.0, 60);
    // The flat form is the brace start, the brace length, the note count, and then start, length,
    // pitch and velocity for each note. Comparing it covers the brace as well as the notes.
    const Sequence before = widget->_capture_current_flat();
    QClipboard* clip = QApplication::clipboard();
    // The texts fail at different depths: no JSON, JSON of the wrong shape, another type tag, data
    // that is not an array or is too short, a count the data cannot satisfy, and a note value that
    // is not a number. A count of 2 needs 3 + 2 x 4 = 11 values, and that entry has 7.
    const char* pattern_texts[] = {
        "",
        "not json",
        "[1,2,3]",
        R"({"type":"tovra_pattern","version":1,"data":[0,4,0]})",
        R"({"type":"tovra_pianoroll_pattern","version":1,"data":"x"})",
        R"({"type":"tovra_pianoroll_pattern","version":1,"data":[0,4]})",
        // A declared count far beyond the data: nothing is sized from it.
        R"({"type":"tovra_pianoroll_pattern","version":1,"data":[0,4,1e300,1,1,60,0.5]})",
        R"({"type":"tovra_pianoroll_pattern","version":1,"data":[0,4,2000000000,1,1,60,0.5]})",
        R"({"type":"tovra_pianoroll_pattern","version":1,"data":[0,4,2,1,1,60,0.5]})",
        R"({"type":"tovra_pianoroll_pattern","version":1,"data":[0,4,1,1,"a",60,0.5]})",
    };
    for (const char* text : pattern_texts) {
        clip->setText(QString::fromUtf8(text));
        widget->_paste_pattern();
        EXPECT_EQ(widget->_capture_current_flat(), before) << text;
    }
    // These cover an empty list, a note without its velocity, a list mixing a good note with a
    // bare number, a wrong type tag and a missing list. In the mixed case the good note is not
    // pasted either.
    const char* note_texts[] = {
        R"({"type":"pr_notes","data":[]})",
        R"({"type":"pr_notes","data":[{"start":1,"pitch":60,"len":1}]})",
        R"({"type":"pr_notes","data":[{"start":1,"pitch":60,"len":1,"vel":0.5},7]})",
        R"({"type":"other","data":[{"start":1,"pitch":60,"len":1,"vel":0.5}]})",
        R"({"type":"pr_notes"})",
    };
    for (const char* text : note_texts) {
        clip->setText(QString::fromUtf8(text));
        widget->_paste_notes();
        EXPECT_EQ(widget->_capture_current_flat(), before) << text;
    }
    EXPECT_EQ(changes, 0);
    // A well-formed pattern with more data than its count takes the counted notes.
    clip->setText(R"({"type":"tovra_pianoroll_pattern","version":1,"data":[2,8,1,3,1,61,0.5,9,9,9,9]})");
    // The count of 1 means the first 3 + 4 = 7 values are used and the four nines are ignored. The
    // paste replaces the pattern: the note placed at beat 1 is gone and the brace moves to 2 with
    // length 8.
    widget->_paste_pattern();
    EXPECT_EQ(widget->_capture_current_flat(), (Sequence{2, 8, 1, 3, 1, 61, 0.5}));
    EXPECT_EQ(changes, 1);
    // The pattern clipboard round trip.
    widget->_copy_pattern();
    // Clearing removes the notes but keeps the brace, so the flat form is {2, 8, 0}. It also
    // ensures that the note seen after the next paste came from the clipboard.
    widget->_clear_pattern();
    EXPECT_EQ(widget->_capture_current_flat(), (Sequence{2, 8, 0}));
    widget->_paste_pattern();
    EXPECT_EQ(widget->_capture_current_flat(), (Sequence{2, 8, 1, 3, 1, 61, 0.5}));
}

// Checks where the playhead is drawn for positions inside, before and past the loop, then the two
// editor sizes and the zoom sliders' limits.
TEST_F(PianoRollEditorTest, PlayheadSizesAndScreenshots) {
    widget->ruler->loop_brace->set_loop(4.0, 4.0);
    // Beat 13 is 9 beats past the loop start at 4: two full passes of 4 beats and 1 more, so the
    // playhead is drawn at 4 + 1 = 5.
    widget->set_playhead_beat(13.0);
    EXPECT_TRUE(widget->roll_playhead->isVisible());
    EXPECT_DOUBLE_EQ(widget->roll_playhead->x(), 5.0 * BEAT_W);
    EXPECT_DOUBLE_EQ(widget->ruler_playhead->x(), 5.0 * BEAT_W);
    // A position before the loop start is drawn where it is and is not wrapped into the loop.
    widget->set_playhead_beat(2.0);
    EXPECT_DOUBLE_EQ(widget->vel_playhead->x(), 2.0 * BEAT_W);
    // Stopped (-1) with Scroll on: off the left edge, the view stays.
    widget->roll->horizontalScrollBar()->setValue(300);
    widget->set_playhead_beat(-1.0);
    EXPECT_DOUBLE_EQ(widget->roll_playhead->x(), -BEAT_W);
    EXPECT_EQ(widget->roll->horizontalScrollBar()->value(), 300);
    // Playing far in: the playhead stands a third of the way into the view.
    widget->ruler->loop_brace->set_loop(0.0, 256.0);
    // The loop was widened to the full 256 beats first; otherwise beat 100 would be folded back to
    // a position near the start.
    widget->set_playhead_beat(100.0);
    const QRectF visible = widget->roll->mapToScene(widget->roll->viewport()->rect()).boundingRect();
    // The playhead's share of the visible width is measured in scene units. The tolerance is there
    // because a scroll bar holds whole pixels, so the ratio cannot be met exactly.
    EXPECT_NEAR((100.0 * BEAT_W - visible.left()) / visible.width(), 1.0 / 3.0, 0.02);
    widget->reset_playhead();
    EXPECT_FALSE(widget->roll_playhead->isVisible());

    // Notes for the pictures.
    for (int i = 0; i < 16; ++i) add_note(i * 0.5, 60 + (i * 5) % 12, 0.5, (i + 1) / 16.0)->setSelected(i % 5 == 0);
    widget->roll->centerOn(200, (127 - 64) * KEY_H);
    widget->ruler->loop_brace->set_loop(0.0, 4.0);
    widget->set_playhead_beat(1.3);
    // The earlier checks left the views scrolled far to the right. Both are set to the left edge
    // so that ruler and notes line up in the picture.
    widget->ruler->horizontalScrollBar()->setValue(0);
    widget->roll->horizontalScrollBar()->setValue(0);
    process_events();
    widget->grab().save("/tmp/58_piano_roll_small.png");

    widget->set_size_index(1);
    process_events();
    EXPECT_EQ(widget->ruler->height(), 60);
    EXPECT_EQ(widget->velocity_view_->height(), 120);
    EXPECT_EQ(widget->minimumSize(), QSize(1128, 920));
    EXPECT_DOUBLE_EQ(widget->ruler->loop_brace->height, 60.0);
    widget->grab().save("/tmp/58_piano_roll_big.png");
    // An index outside the two sizes falls back to 0, the small size, rather than to the nearest
    // valid one.
    widget->set_size_index(5);
    EXPECT_EQ(widget->model()._size_idx, 0);
    EXPECT_EQ(widget->minimumSize(), QSize(564, 460));
    // The sliders' lower ends; a double click resets to 100.
    widget->v_zoom->setValue(1);
    EXPECT_EQ(widget->v_zoom->value(), 11);
    QTest::mouseDClick(widget->v_zoom, Qt::LeftButton);
    EXPECT_EQ(widget->v_zoom->value(), 100);
}

// Replaces the file dialogs, message boxes and log with hooks, so whole export and import flows
// run unattended. The hooks write to local variables that the checks then read.
TEST_F(PianoRollEditorTest, MidiExportAndImportThroughTheDialogSeam) {
    QTemporaryDir dir;
    QString asked_start;
    helpers::sequencer_dialogs().save_file = [&](QWidget*, const QString& title, const QString& start, const QString&) {
        EXPECT_EQ(title, QStringLiteral("Export MIDI"));
        asked_start = start;
        // The chosen name has no extension, and the export adds ".mid" before writing. The file
        // check and the log text below both expect out.mid.
        return dir.path() + "/out";
    };
    QString stored_dir;
    helpers::sequencer_dialogs().last_midi_dir = [&](QWidget*) { return stored_dir; };
    helpers::sequencer_dialogs().set_last_midi_dir = [&](QWidget*, const QString& f) { stored_dir = f; };
    QStringList log;
    helpers::sequencer_dialogs().log = [&](QWidget*, const QString& text, const QString&) { log << text; };
    add_note(1.0, 60, 2.0, 0.5);
    widget->_export_midi();
    // No folder has been remembered yet, so the dialog is offered the home directory. After the
    // export, the folder of the written file is stored through the hook.
    EXPECT_EQ(asked_start, QDir::homePath() + "/pianoroll.mid");
    ASSERT_TRUE(QFile::exists(dir.path() + "/out.mid"));
    EXPECT_EQ(stored_dir, dir.path());
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], QStringLiteral("Exported piano roll to out.mid"));
    // A ".MIDI" path is written as it stands.
    helpers::sequencer_dialogs().save_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return dir.path() + "/two.MIDI";
    };
    widget->_export_midi();
    EXPECT_TRUE(QFile::exists(dir.path() + "/two.MIDI"));

    // The cross-check runs only where this interpreter can import mido; a missing interpreter or
    // module gives a non-zero result and the block is skipped.
    if (QProcess::execute("/usr/bin/python3", {"-c", "import mido"}) == 0) {
        QProcess p;
        // MIDI messages carry the time since the previous one, so the script sums them and prints
        // absolute ticks.
        p.start("/usr/bin/python3",
                {"-c",
                 "import mido,sys\nm=mido.MidiFile(sys.argv[1])\nt=0\nfor msg in m.tracks[0]:\n t+=msg.time\n "
                 "print(msg.type, t)",
                 dir.path() + "/out.mid"});
        ASSERT_TRUE(p.waitForFinished(20000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        // At 480 ticks per beat, 122880 ticks are 256 beats, so the track lasts as long as the
        // whole roll although its last note ends at beat 3. The note at beat 1 starts at tick 480.
        EXPECT_TRUE(out.contains("end_of_track 122880")) << out.toStdString();
        EXPECT_TRUE(out.contains("note_on 480")) << out.toStdString();
    }

    // Import: a note at beat 300 is dropped and counted.
    const auto bytes = helpers::encode_midi({{0.0, 1.0, 60, 0.8, 0}, {2.0, 1.0, 64, 0.5, 1}, {300.0, 1.0, 62, 0.5, 0}}, 0);
    QFile f(dir.path() + "/in.mid");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    f.close();
    helpers::sequencer_dialogs().open_file = [&](QWidget*, const QString& title, const QString&, const QString& filter) {
        EXPECT_EQ(title, QStringLiteral("Import MIDI"));
        EXPECT_EQ(filter, QStringLiteral("MIDI files (*.mid *.midi)"));
        return dir.path() + "/in.mid";
    };
    widget->ruler->loop_brace->set_loop(4.0, 8.0);
    changes = 0;
    // The call returns with the prompt open and has not touched the pattern yet; the notes are
    // applied when the primary button is clicked.
    widget->_import_midi();
    ASSERT_TRUE(widget->_import_prompt);
    ASSERT_TRUE(widget->_import_picker);
    QPushButton* import = widget->_import_prompt->primary_button();
    ASSERT_NE(import, nullptr);
    EXPECT_TRUE(import->isEnabled());
    EXPECT_EQ(widget->_import_prompt->card()->size(), QSize(500, 360));
    // Unticking "All channels" with no channel ticked makes the selection invalid.
    widget->_import_picker->all_channels_box()->setChecked(false);
    EXPECT_FALSE(import->isEnabled());
    widget->_import_picker->all_channels_box()->setChecked(true);
    EXPECT_TRUE(import->isEnabled());
    import->click();
    process_events();
    // The file held three notes and the one at beat 300 is past the roll's end at 256. The import
    // replaces the pattern: the note exported earlier is gone, and the brace still starts at 4.
    EXPECT_EQ(widget->note_items().size(), 2u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(widget->ruler->loop_brace->start_beat, 4.0);
    // Two entries come from the exports above, so the import's message is the third.
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[2], QStringLiteral("Imported 2 note(s) from in.mid (all channels); dropped 1 (past canvas / out of range)"));

    // Failures: an unreadable file and an empty one.
    QStringList boxes;
    // Both kinds of message box append title and text to one list, so the checks below cover the
    // order and wording of the messages, not which kind of box was used.
    helpers::sequencer_dialogs().warning = [&](QWidget*, const QString& t, const QString& m) { boxes << t + "|" + m; };
    helpers::sequencer_dialogs().information = [&](QWidget*, const QString& t, const QString& m) { boxes << t + "|" + m; };
    // The open_file hook still returns in.mid, so overwriting that file is enough to make the next
    // import fail while reading.
    QFile bad(dir.path() + "/in.mid");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
    bad.write("junk");
    bad.close();
    widget->_import_midi();
    const auto empty = helpers::encode_midi({}, 4.0);
    QFile e(dir.path() + "/empty.mid");
    ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    e.write(reinterpret_cast<const char*>(empty.data()), qint64(empty.size()));
    e.close();
    helpers::sequencer_dialogs().open_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return dir.path() + "/empty.mid";
    };
    widget->_import_midi();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].startsWith("Import Failed|Could not read MIDI file:\n" + dir.path() + "/in.mid\n\nMidiFileError: "))
        << boxes[0].toStdString();
    EXPECT_EQ(boxes[1], "Empty File|No notes found in:\n" + dir.path() + "/empty.mid");
    // Neither failure clears the pattern: the two notes from the successful import are still
    // there.
    EXPECT_EQ(widget->note_items().size(), 2u);
}

// ---- on a canvas

class PianoRollNodeTest : public FakeEngineToolFixture {
protected:
    // Gives null while a node has no editor, which is the state of a masked node after loading, so
    // callers check the result before using it.
    static NodePianoRoll* proxy_of(nodes::ModuleNode* node) { return dynamic_cast<NodePianoRoll*>(node->custom_ui_item); }
    // Looks a node up by its id in the canvas index, with null for an unknown id or another node
    // type. Tests keep the id across set_state and fetch the node again, since a pointer from
    // before the load should not be relied on.
    nodes::ModuleNode* node_by_id(int id) {
        auto it = tool->canvas->active_node_index.find(id);
        return it == tool->canvas->active_node_index.end() ? nullptr : dynamic_cast<nodes::ModuleNode*>(it->second);
    }

};

// Loads the same saved state twice, once masked and once not, and compares when the editor is
// built, how many pushes reach the engine, and whether the saved data survives.
TEST_F(PianoRollNodeTest, MaskedAndUnmaskedLoads) {
    nodes::ModuleNode* node = tool->canvas->add_node("Piano Roll", 9000, 10000, nullptr, true);
    ASSERT_NE(node, nullptr);
    NodePianoRoll* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->zValue(), 10);
    EXPECT_EQ(proxy->focusPolicy(), Qt::StrongFocus);
    proxy->widget_instance()->apply_notes({{1.0, 0.5, 60, 0.8, 0}, {2.0, 1.0, 67, 0.4, 0}}, std::nullopt);
    // The two patterns get different note counts, two in pattern 0 and one in pattern 3, so the
    // single note found after a load shows that the edit index 3 was restored as well.
    proxy->select_pattern(3);
    proxy->widget_instance()->apply_notes({{0.0, 1.0, 48, 1.0, 0}}, std::nullopt);
    const int id = node->node_id;
    const nodes::Sequence saved = node->engine_sequence_blob().value();

    // Masked: nothing is built and nothing sent until the reveal and an edit.
    Json state = tool->canvas->get_state();
    for (Json& n : state["nodes"])
        if (n["id"] == id) n["is_masked"] = true;
    ASSERT_TRUE(tool->canvas->set_state(state));
    process_events();
    nodes::ModuleNode* masked = node_by_id(id);
    ASSERT_NE(masked, nullptr);
    EXPECT_EQ(masked->custom_ui_item, nullptr);
    // Pushes are counted from here, so the checks below see only what the reveal and the later
    // edits send.
    FakeEngine::reset();
    masked->toggle_mask();
    process_events();
    NodePianoRoll* revealed = proxy_of(masked);
    ASSERT_NE(revealed, nullptr);
    EXPECT_EQ(revealed->model()->_edit_index, 3);
    EXPECT_EQ(revealed->widget_instance()->note_items().size(), 1u);
    EXPECT_EQ(pushes(id), 0);
    // Building the editor from the stored data must not alter that data, so revealing a node has
    // no effect on what would be saved.
    EXPECT_EQ(masked->engine_sequence_blob().value(), saved);
    revealed->widget_instance()->_quantize_selected();  // nothing selected: still nothing
    EXPECT_EQ(pushes(id), 0);
    revealed->widget_instance()->_select_all();
    // This is the first real edit after the reveal, and it reaches the engine as one push however
    // many notes it copies.
    revealed->widget_instance()->_duplicate_notes();
    EXPECT_EQ(pushes(id), 1);

    // Unmasked: the editor is built first, then the data loads into it and is sent once.
    for (Json& n : state["nodes"])
        if (n["id"] == id) n["is_masked"] = false;
    // Reset before the load this time, because the load's own push is what is being counted.
    FakeEngine::reset();
    ASSERT_TRUE(tool->canvas->set_state(state));
    process_events();
    nodes::ModuleNode* shown = node_by_id(id);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(proxy_of(shown), nullptr);
    EXPECT_EQ(proxy_of(shown)->widget_instance()->note_items().size(), 1u);
    EXPECT_EQ(pushes(id), 1);
    EXPECT_EQ(shown->engine_sequence_blob().value(), saved);
    // Big through the node lays the node out around the larger editor.
    const double small_w = shown->width;
    proxy_of(shown)->widget_instance()->size_combo->setCurrentIndex(1);
    EXPECT_EQ(proxy_of(shown)->size().toSize(), QSize(1128, 920));
    // The two sizes differ by 1128 - 564 = 564 units, so growth of more than 500 shows that the
    // node was laid out again around the editor.
    EXPECT_GT(shown->width, small_w + 500);
    EXPECT_EQ(shown->sequencer_model->_size_idx, 1);
}

// Follow mode shows the pattern that is playing without changing the one being edited. The test
// takes the saved data before following and compares it again during and after.
TEST_F(PianoRollNodeTest, FollowFeedbackThroughTheProxy) {
    nodes::ModuleNode* node = tool->canvas->add_node("Piano Roll", 9000, 10000, nullptr, true);
    NodePianoRoll* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    PianoRollWidget* w = proxy->widget_instance();
    w->apply_notes({{1.0, 1.0, 60, 0.8, 0}}, std::nullopt);
    proxy->select_pattern(2);
    w->apply_notes({{4.0, 1.0, 72, 0.8, 0}, {5.0, 1.0, 74, 0.8, 0}}, std::nullopt);
    // Pattern 0 is the edit pattern with one note, and pattern 2, with two notes, will be the
    // playing one, so the note count tells which of them is on view.
    proxy->select_pattern(0);
    proxy->set_follow(true);
    EXPECT_TRUE(proxy->follow());
    const int id = node->node_id;
    FakeEngine::reset();
    const nodes::Sequence before = node->engine_sequence_blob().value();

    // As the UI tick: follow and advancing drive.
    proxy->set_active_pattern(2, true);
    proxy->set_follow_locked(true);
    // While following is locked, switching patterns, the MIDI buttons and the pattern clipboard
    // are disabled, but the clear button stays enabled.
    for (QPushButton* b : w->bank_buttons) EXPECT_FALSE(b->isEnabled());
    for (QPushButton* b : {w->import_btn, w->export_btn, w->copy_btn, w->paste_btn}) EXPECT_FALSE(b->isEnabled());
    EXPECT_TRUE(w->clear_btn->isEnabled());
    // The playing pattern is marked by its fill and the edit pattern by its border and checked
    // state, so both can be read from the bank at once. The roll shows the two notes of pattern 2
    // while the edit index stays 0.
    EXPECT_TRUE(w->bank_buttons[2]->styleSheet().contains(node_constants::color("COLOR_HARDWARE_BG").name()));
    EXPECT_TRUE(w->bank_buttons[0]->styleSheet().contains("1px solid " + node_constants::color("COLOR_CONTROL").name()));
    EXPECT_TRUE(w->bank_buttons[0]->isChecked());
    EXPECT_EQ(w->note_items().size(), 2u);
    EXPECT_EQ(w->model()._edit_index, 0);
    // The engine's -1 changes nothing.
    proxy->set_active_pattern(-1, true);
    EXPECT_EQ(w->model()._playing_index, 2);
    EXPECT_EQ(w->note_items().size(), 2u);
    // A note drawn while following is not stored.
    w->roll->centerOn(0, (127 - 60) * KEY_H);
    process_events();
    // Beat 10 is clear of the notes at 4 and 5, so the click draws a third note. It appears on
    // screen only; the saved data stays equal to `before`.
    click(w->roll, at_pitch(10 * BEAT_W, 60));
    EXPECT_EQ(w->note_items().size(), 3u);
    EXPECT_EQ(node->engine_sequence_blob().value(), before);
    // Stopping brings back the edit pattern, and the drawn note is gone.
    proxy->set_active_pattern(2, false);
    // With the lock off and the engine no longer advancing, the single note at beat 1 from pattern
    // 0 is back and the buttons are usable again.
    proxy->set_follow_locked(false);
    EXPECT_EQ(w->note_items().size(), 1u);
    EXPECT_DOUBLE_EQ(w->note_items()[0]->start_beat, 1.0);
    for (QPushButton* b : w->bank_buttons) EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(w->import_btn->isEnabled());
    EXPECT_FALSE(w->model()._mirroring);
    EXPECT_EQ(node->engine_sequence_blob().value(), before);
    // The proxy's select_pattern reports the unchanged index for 16.
    EXPECT_EQ(proxy->select_pattern(16)["applied"], 0);
    // A theme change reaches the bank through the node's palette hook.
    ASSERT_TRUE(node_constants::set("COLOR_CONTROL", "#ff8800"));
    node->_rebuild_palette();
    EXPECT_TRUE(w->bank_buttons[0]->styleSheet().contains("1px solid #ff8800"));
    // The colours are shared by the whole process, so the defaults are put back for the tests that
    // follow.
    node_constants::reset_all();
    // The playhead through the node, as the tick's last step.
    node->update_transport(13.0, true);
    EXPECT_TRUE(w->roll_playhead->isVisible());
    (void)id;
}

// Drives the editor through the proxy's interface. Each setter answers with the value really
// applied, and the matching control in the widget has to show the same value.
TEST_F(PianoRollNodeTest, SequencerInterfaceOnTheProxy) {
    nodes::ModuleNode* node = tool->canvas->add_node("Piano Roll", 9000, 10000, nullptr, true);
    NodePianoRoll* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    PianoRollWidget* w = proxy->widget_instance();
    int changes = 0;
    QObject::connect(proxy, &helpers::SequencerProxy::sequence_changed, [&] { ++changes; });
    // Values beyond the range are limited, not refused: 20 becomes 15 and 12 becomes 7. Arguments
    // passed as nullopt are left alone, so the order is reported as 0.
    const Json fa = proxy->set_follow_actions(std::nullopt, 20.0, std::nullopt, 12.0);
    EXPECT_EQ(fa["applied"]["start"], 15);
    EXPECT_EQ(fa["applied"]["repeats"], 7);
    EXPECT_EQ(fa["applied"]["order"], 0);
    EXPECT_EQ(w->start_combo->currentIndex(), 15);
    EXPECT_EQ(w->repeats_combo->currentIndex(), 7);
    // Mode 2 is out of range and, unlike the values above, is not brought to the nearest valid
    // one: 0 is reported.
    EXPECT_EQ(proxy->set_mode(2.0)["applied"], 0);
    EXPECT_EQ(proxy->set_mode(1.0)["applied"], 1);
    EXPECT_EQ(w->mode_combo->currentIndex(), 1);
    proxy->set_follow(true);
    // isVisibleTo asks whether the combo would show if the editor were shown, so the result does
    // not depend on a visible window.
    EXPECT_TRUE(w->order_combo->isVisibleTo(w));
    proxy->set_follow(false);
    EXPECT_FALSE(w->order_combo->isVisibleTo(w));
    // The result is the number of notes applied and the number dropped. Pitch 200 is above 127, so
    // three notes give {2, 1}.
    EXPECT_EQ(proxy->apply_notes({{2.0, 1.0, 64, 0.5, 0}, {0.5, 0.5, 60, 0.8, 3}, {1.0, 1.0, 200, 0.8, 0}}, std::nullopt),
              (std::vector<int>{2, 1}));
    // The dump is ordered by start beat, so the note at 0.5 comes first although it was passed
    // second.
    const auto dumped = proxy->dump_notes();
    ASSERT_EQ(dumped.size(), 2u);
    EXPECT_DOUBLE_EQ(dumped[0].start_beat, 0.5);
    EXPECT_EQ(dumped[1].pitch, 64);
    const Json loop = proxy->set_loop(0.1);
    EXPECT_DOUBLE_EQ(loop["applied"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(w->ruler->loop_brace->length_beats, 0.25);
    w->grid_combo->setCurrentIndex(3);
    EXPECT_DOUBLE_EQ(proxy->loop_info()["resolution_beats"].get<double>(), 0.5);
    EXPECT_EQ(proxy->loop_info()["unit"], "beats");
    // The calls are set_follow_actions, two set_mode, two set_follow, apply_notes and set_loop.
    // The set_mode call with the out-of-range value counts too.
    EXPECT_EQ(changes, 7);  // one per call above; the grid is view state
    // The node's saved form is the model's feed array, with the notes sorted.
    const nodes::Sequence data = node->engine_sequence_blob().value();
    // Ten leading values come before the first pattern, which takes 3 + 2 x 4 = 11 values here, at
    // indexes 10 to 20. It starts with the loop start 0, the length 0.25 and the count 2. Each
    // note is stored as four values, so the fifth field given to apply_notes is not part of it.
    EXPECT_EQ(nodes::Sequence(data.begin() + 10, data.begin() + 21), (nodes::Sequence{0, 0.25, 2, 0.5, 0.5, 60, 0.8, 2, 1, 64, 0.5}));
    EXPECT_EQ(data[1], 1.0);
    EXPECT_EQ(data[5], 15.0);
}

}  // namespace
