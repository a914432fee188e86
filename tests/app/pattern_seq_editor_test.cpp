// The Pattern Sequencer and Pattern Small editors offscreen on the real
// models: the grid gestures, the dimming, the loop line and the playhead,
// the lane labels, the drop prompt of the MIDI import through the dialog
// seam, the clipboard's lane check, the export read back with mido, and on a
// canvas the lazy build, the write-through to the engine, the reflow and the
// size of the proxy.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include "settings/midi_channel_picker.h"
#include "settings/overlay_prompt.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_widget.h"

using namespace duderev;
using namespace duderev::test;
using namespace duderev::pattern_seq;

namespace {

// Events are sent synchronously, so the effects of a call can be checked on the next line.
// `button` is the one that changed and `buttons` is what is held after the event: a move passes
// NoButton and LeftButton, a left release the reverse.
void send_mouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, mods);
    QApplication::sendEvent(target, &e);
}

// Press at the first point, move through the rest with the button held, release at the last.
void gesture(QWidget* target, const std::vector<QPoint>& path) {
    // The path needs at least one point, since front() on an empty vector is undefined. With a
    // single point the loop below does not run and the gesture is a plain click.
    send_mouse(target, QEvent::MouseButtonPress, path.front(), Qt::LeftButton, Qt::LeftButton);
    for (std::size_t i = 1; i < path.size(); ++i)
        send_mouse(target, QEvent::MouseMove, path[i], Qt::NoButton, Qt::LeftButton);
    send_mouse(target, QEvent::MouseButtonRelease, path.back(), Qt::LeftButton, Qt::NoButton);
}

// The centre of a cell in view coordinates.
QPoint cell(int lane, int step) { return QPoint(step * STEP_W + 15, lane * STEP_H + LOOP_BAND_H + 15); }

// Returns void because ASSERT_TRUE needs that. A failed open therefore leaves only this helper,
// and the calling test goes on. The file is flushed and closed when `f` goes out of scope, so a
// caller can read it straight away.
void write_file(const QString& path, const std::vector<std::uint8_t>& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// Matches the label exactly within the prompt's card. The result is null when no button matches,
// and the tests click it without a check, so a renamed button has to be renamed here as well.
QPushButton* prompt_button(OverlayPrompt* prompt, const QString& label) {
    for (QPushButton* b : prompt->card()->findChildren<QPushButton*>())
        if (b->text() == label) return b;
    return nullptr;
}

// Finds the label by object name. A missing label yields an empty string, so the comparison in the
// test fails instead of dereferencing null.
QString prompt_text(OverlayPrompt* prompt, const char* name) {
    auto* l = prompt->card()->findChild<QLabel*>(name);
    return l ? l->text() : QString();
}

// The members are public because the gesture cases are lambdas that reach them through a
// PatternSeqEditorTest reference. A TEST_F body is a derived class, and C++ denies it protected
// access through a reference to the base.
class PatternSeqEditorTest : public QtFixture {
public:
    void SetUp() override {
        // The dialog hooks are shared by all editors, so each test starts from the defaults.
        helpers::reset_sequencer_dialogs();
        widget = std::make_unique<PatternSeqWidget>();
        widget->show();
        process_events();
        // Connected after construction and show(), so `changes` counts just what the test itself
        // triggers.
        QObject::connect(widget.get(), &helpers::SequencerEditorFrame::sequence_changed, [this] { ++changes; });
    }
    void TearDown() override {
        // Tests install hooks that capture their locals by reference. Those locals are gone once
        // the body returns, so the hooks are dropped before anything else can call them.
        helpers::reset_sequencer_dialogs();
        // The widget is destroyed before the base fixture is torn down, and its connection, whose
        // lambda holds `this`, goes with it.
        widget.reset();
        QtFixture::TearDown();
    }
    // Reads what the grid item holds, while stored() reads the model. Checking both shows that a
    // gesture reached the view and was written through.
    double vel(int lane, int step) const { return widget->grid->steps[std::size_t(lane)][std::size_t(step)]->velocity; }
    // Assigns the item's field directly. It emits no sequence_changed, so `changes` stays as it
    // was; a test that needs the value committed calls _emit_changed() afterwards.
    void set_vel(int lane, int step, double v) { widget->grid->steps[std::size_t(lane)][std::size_t(step)]->velocity = v; }
    // The model's stored velocity of the edit pattern.
    double stored(int lane, int step) const {
        // Velocities lie lane after lane with a fixed stride of MAX_STEPS, whatever the loop
        // length: lane 1, step 3 sits at _VEL_OFFSET + MAX_STEPS + 3.
        const PatternSeqModel& m = widget->model();
        return m._patterns[std::size_t(m._edit_index)][std::size_t(m._VEL_OFFSET + MAX_STEPS * lane + step)];
    }

    std::unique_ptr<PatternSeqWidget> widget;
    int changes = 0;
};

TEST_F(PatternSeqEditorTest, GridGestures) {
    struct Case {
        const char* name;
        std::function<void(PatternSeqEditorTest&, QWidget*)> run;
    };
    const std::vector<Case> cases = {
        {"a press and release lights an empty step at 0.8 and turns a lit one off",
         [](PatternSeqEditorTest& t, QWidget* vp) {
             gesture(vp, {cell(0, 3)});
             EXPECT_DOUBLE_EQ(t.vel(0, 3), 0.8);
             EXPECT_DOUBLE_EQ(t.stored(0, 3), 0.8);
             gesture(vp, {cell(0, 3)});
             EXPECT_DOUBLE_EQ(t.vel(0, 3), 0.0);
             // One signal per click, so two clicks give 2; a press and its release must not each
             // report a change.
             EXPECT_EQ(t.changes, 2);
         }},
        {"a press that moves 4 pixels still toggles",
         [](PatternSeqEditorTest& t, QWidget* vp) {
             // The pointer ends 4 pixels off on both axes and this is still a click. Other cases
             // start a drag with a 6-pixel move, so a threshold on the sum of both axes (8 here)
             // would break this one.
             gesture(vp, {cell(2, 5), cell(2, 5) + QPoint(4, 0), cell(2, 5) + QPoint(4, 4)});
             EXPECT_DOUBLE_EQ(t.vel(2, 5), 0.8);
             EXPECT_EQ(t.changes, 1);
         }},
        {"a horizontal drag from an unlit step paints 0.8 and leaves lit steps alone",
         [](PatternSeqEditorTest& t, QWidget* vp) {
             // A lit step in the middle of the path, at a value other than 0.8, shows whether
             // painting overwrites it.
             t.set_vel(1, 2, 0.5);
             // The first move, 6 across and 1 down, is what makes the drag horizontal. The later
             // points then enter the following cells one by one up to step 3, so step 4 must stay
             // dark.
             gesture(vp, {cell(1, 0), cell(1, 0) + QPoint(6, 1), cell(1, 1), cell(1, 2), cell(1, 3)});
             EXPECT_DOUBLE_EQ(t.vel(1, 0), 0.8);
             EXPECT_DOUBLE_EQ(t.vel(1, 1), 0.8);
             EXPECT_DOUBLE_EQ(t.vel(1, 2), 0.5);
             EXPECT_DOUBLE_EQ(t.vel(1, 3), 0.8);
             EXPECT_DOUBLE_EQ(t.vel(1, 4), 0.0);
             EXPECT_DOUBLE_EQ(t.stored(1, 3), 0.8);
         }},
        {"a horizontal drag from a lit step erases every step passed",
         [](PatternSeqEditorTest& t, QWidget* vp) {
             // The steps get 0.3, 0.4, 0.5 and 0.6, then step 1 is put out. The erase thus passes
             // over a dark step, which must stay dark rather than toggle; step 3 is never reached
             // and keeps 0.6.
             for (int s = 0; s < 4; ++s) t.set_vel(3, s, 0.3 + 0.1 * s);
             t.set_vel(3, 1, 0.0);
             gesture(vp, {cell(3, 0), cell(3, 0) + QPoint(8, 0), cell(3, 1), cell(3, 2)});
             for (int s = 0; s < 3; ++s) EXPECT_DOUBLE_EQ(t.vel(3, s), 0.0) << s;
             EXPECT_DOUBLE_EQ(t.vel(3, 3), 0.6);
         }},
        {"a vertical drag seeds 0.1, reaches 0.4 after 30 pixels up and stops at 0.01",
         [](PatternSeqEditorTest& t, QWidget* vp) {
             const QPoint p = cell(4, 7);
             send_mouse(vp, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
             // The move that starts the drag only seeds the dark step with 0.1; its own 6 pixels
             // do not count towards the value.
             send_mouse(vp, QEvent::MouseMove, p + QPoint(0, -6), Qt::NoButton, Qt::LeftButton);
             EXPECT_DOUBLE_EQ(t.vel(4, 7), 0.1);
             // The pointer goes to 16, 26 and 36 pixels above the press, 30 beyond the seeding
             // move. At 0.01 per pixel that is 0.1 + 0.3 = 0.4, compared with a tolerance because
             // the sum is not exact in binary.
             for (int dy = 10; dy <= 30; dy += 10)
                 send_mouse(vp, QEvent::MouseMove, p + QPoint(0, -6 - dy), Qt::NoButton, Qt::LeftButton);
             EXPECT_NEAR(t.vel(4, 7), 0.4, 1e-9);
             EXPECT_NEAR(t.stored(4, 7), 0.4, 1e-9);
             // The pointer leaves the cell and the grid; the step stays the dragged one.
             send_mouse(vp, QEvent::MouseMove, p + QPoint(40, 400), Qt::NoButton, Qt::LeftButton);
             // The floor is 0.01 and not 0, so dragging down cannot turn a step off. The pointer
             // has moved 40 pixels right, past the 30-pixel column, which is why step 8 is checked
             // after the release.
             EXPECT_DOUBLE_EQ(t.vel(4, 7), 0.01);
             send_mouse(vp, QEvent::MouseButtonRelease, p + QPoint(40, 400), Qt::LeftButton, Qt::NoButton);
             EXPECT_DOUBLE_EQ(t.vel(4, 8), 0.0);
             EXPECT_DOUBLE_EQ(t.vel(4, 7), 0.01);
         }},
        {"a press in the loop band or a right press does nothing",
         [](PatternSeqEditorTest& t, QWidget* vp) {
             // With steps 30 pixels wide, x = 45 falls in the column of step 1. The right press
             // aims at the same step, so one check of (0, 1) covers both.
             gesture(vp, {QPoint(45, 2)});
             send_mouse(vp, QEvent::MouseButtonPress, cell(0, 1), Qt::RightButton, Qt::RightButton);
             send_mouse(vp, QEvent::MouseButtonRelease, cell(0, 1), Qt::RightButton, Qt::NoButton);
             EXPECT_DOUBLE_EQ(t.vel(0, 1), 0.0);
             EXPECT_EQ(t.changes, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one widget, so the grid is emptied first. The counter is zeroed after
        // that, so that a signal from the clearing is not charged to the case.
        widget->clear_pattern();
        changes = 0;
        c.run(*this, widget->grid->viewport());
    }
}

TEST_F(PatternSeqEditorTest, LoopDimmingLabelsAndPlayhead) {
    PatternGridView* g = widget->grid;
    EXPECT_EQ(g->width(), 16 * STEP_W);
    EXPECT_EQ(g->height(), 8 * STEP_H + LOOP_BAND_H);
    set_vel(0, 10, 0.9);
    widget->set_loop(8);
    process_events();
    // The grid keeps 16 columns for a loop of 8. Steps 8 to 15 stay on show, dimmed; step 7 is the
    // last at full opacity and step 8 the first at 0.4.
    EXPECT_EQ(g->columns(), 16);
    EXPECT_EQ(g->width(), 480);
    EXPECT_EQ(widget->steps_combo->currentText(), "8");
    EXPECT_DOUBLE_EQ(g->_step_opacity(0, 7), 1.0);
    EXPECT_DOUBLE_EQ(g->steps[0][8]->opacity(), 0.4);
    // A click on a lane label mutes it: its steps in the loop 0.4, past it 0.15.
    PitchLabel* label = widget->lane_labels[2];
    gesture(label, {QPoint(25, 11)});
    EXPECT_TRUE(label->muted());
    EXPECT_TRUE(widget->model().muted_lanes[2]);
    EXPECT_DOUBLE_EQ(g->steps[2][3]->opacity(), 0.4);
    EXPECT_DOUBLE_EQ(g->steps[2][12]->opacity(), 0.15);
    const QImage shot = g->grab().toImage();
    // The saved images are for looking at by eye; no check reads them back.
    shot.save("/tmp/pattern_seq_loop8.png");
    const QColor control = node_constants::color("COLOR_CONTROL");
    // The loop line stands at 8 steps x 30 pixels = 240. The second sample, in the last column of
    // the grid, makes sure the line is not drawn at the right edge as well.
    EXPECT_EQ(shot.pixelColor(240, 100).rgb(), control.rgb());
    EXPECT_NE(shot.pixelColor(480 - 1, 100).rgb(), control.rgb());
    // Steps past 16 keep their values and come back with a longer loop.
    set_vel(5, 40, 0.7);
    widget->set_loop(64);
    EXPECT_EQ(g->width(), 64 * STEP_W);
    EXPECT_DOUBLE_EQ(vel(5, 40), 0.7);
    EXPECT_DOUBLE_EQ(g->steps[5][40]->opacity(), 1.0);

    // Pitch: 17 pixels up gains 2 (and stays a drag, not a mute); Shift-wheel stops at 127.
    PitchLabel* first = widget->lane_labels[0];
    EXPECT_EQ(first->text(), "C2");
    changes = 0;
    gesture(first, {QPoint(25, 11), QPoint(25, 5), QPoint(25, -6)});
    EXPECT_EQ(first->pitch(), 38);
    EXPECT_EQ(first->text(), "D2");
    EXPECT_FALSE(first->muted());
    EXPECT_EQ(widget->model().pitches[0], 38);
    EXPECT_EQ(changes, 2);  // 36 -> 37 -> 38
    // Starting at 120, a notch of one semitone would give 121. Reaching 127 takes both the larger
    // Shift step and the upper limit.
    first->set_pitch(120);
    QWheelEvent wheel(QPointF(25, 11), first->mapToGlobal(QPointF(25, 11)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::ShiftModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(first, &wheel);
    EXPECT_EQ(first->pitch(), 127);
    QWheelEvent down(QPointF(25, 11), first->mapToGlobal(QPointF(25, 11)), QPoint(), QPoint(0, -30), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(first, &down);  // -30 / 120 rounds down to one notch
    EXPECT_EQ(first->pitch(), 126);

    // Playhead: loop 16 at 1/16 is 4 beats; beat 5.5 stands at 1.5 / 0.25 x 30.
    widget->set_loop(16);
    widget->set_playhead_beat(5.5);
    EXPECT_TRUE(g->playhead->isVisible());
    EXPECT_DOUBLE_EQ(g->playhead->pos().x(), 180.0);
    EXPECT_DOUBLE_EQ(g->playhead->pos().y(), 6.0);
    // A plain fmod(-1, 4) gives -1, which would place the playhead left of the grid. Wrapped to
    // beat 3 it stands at step 12.
    widget->set_playhead_beat(-1.0);  // a non-negative remainder: beat 3
    EXPECT_DOUBLE_EQ(g->playhead->pos().x(), 12 * 30.0);
    widget->reset_playhead();
    EXPECT_FALSE(g->playhead->isVisible());
    widget->grab().save("/tmp/pattern_seq_panel.png");
}

TEST_F(PatternSeqEditorTest, AStepEditRepaintsOnlyItsItem) {
    // Paints still pending from show() are flushed here, before the counters are zeroed; otherwise
    // they would be counted against the edit.
    widget->grid->viewport()->repaint();
    process_events();
    for (auto& lane : widget->grid->steps)
        for (StepItem* s : lane) s->paints = 0;
    gesture(widget->grid->viewport(), {cell(3, 9)});
    // Item updates are painted from the event loop, so the counters mean nothing until it has run.
    process_events();
    int others = 0;
    for (auto& lane : widget->grid->steps)
        for (StepItem* s : lane)
            if (s != widget->grid->steps[3][9]) others += s->paints;
    EXPECT_GT(widget->grid->steps[3][9]->paints, 0);
    // The view also repaints neighbours that touch the dirty area, so zero here requires that an
    // item's update does not spill over its own cell.
    EXPECT_EQ(others, 0);
}

TEST_F(PatternSeqEditorTest, ImportPromptsAndTheClipboardLaneCheck) {
    QTemporaryDir dir;
    QStringList log;
    helpers::sequencer_dialogs().log = [&](QWidget*, const QString& text, const QString&) { log << text; };
    helpers::sequencer_dialogs().last_midi_dir = [](QWidget*) { return QString(); };
    helpers::sequencer_dialogs().set_last_midi_dir = [](QWidget*, const QString&) {};
    // Ten drum pitches, 36 and 38 used most.
    std::vector<helpers::MidiNote> notes;
    for (int k = 0; k < 10; ++k) notes.push_back({k * 0.25, 0.25, 36 + k, 0.9, 9});
    // Adds 36, 38, 36, 38 at beats 4.0, 4.5, 5.0 and 5.5, so both pitches are used three times and
    // the other eight once.
    for (int k = 0; k < 4; ++k) notes.push_back({4.0 + k * 0.5, 0.25, 36 + (k % 2) * 2, 0.5, 9});
    write_file(dir.path() + "/drums.mid", helpers::encode_midi(notes, 8.0));
    helpers::sequencer_dialogs().open_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return dir.path() + "/drums.mid";
    };
    // The file has pitch 36 at beat 0 with velocity 0.9, which lands on this same step. The 0.3
    // therefore shows whether a cancelled import wrote anything.
    set_vel(0, 0, 0.3);
    widget->_emit_changed();
    const nodes::Sequence before = widget->get_data();

    // _import_midi() returns with its prompt still open, so the click that accepts it is made
    // here. Whether a drop prompt follows is left to the caller to check.
    auto run_import = [&] {
        widget->_import_midi();
        EXPECT_TRUE(widget->_import_prompt);
        if (!widget->_import_prompt) return;
        widget->_import_prompt->primary_button()->click();
        process_events();
    };
    run_import();
    ASSERT_TRUE(widget->_drop_prompt);
    EXPECT_EQ(widget->_drop_prompt->card()->size(), QSize(540, 360));
    EXPECT_EQ(prompt_text(widget->_drop_prompt, "Title"), "NOTES WILL BE DROPPED");
    // Only the pitch paragraph appears: the last note starts at beat 5.5, which is step 22, well
    // within 64 steps.
    EXPECT_EQ(prompt_text(widget->_drop_prompt, "Msg"),
              "• Pitch overage: 10 unique pitches in the selection, but this sequencer only has 8 lanes. The 8 most-used "
              "pitches will be kept; the rest will be dropped.\n\nFor melodic content or longer patterns, use the Piano "
              "Roll module instead.");
    widget->_drop_prompt->grab().save("/tmp/pattern_seq_drop_prompt.png");
    prompt_button(widget->_drop_prompt, "CANCEL")->click();
    process_events();
    EXPECT_EQ(widget->get_data(), before);
    EXPECT_DOUBLE_EQ(vel(0, 0), 0.3);
    EXPECT_TRUE(log.isEmpty());

    // Continue places the eight most used pitches (36..43, ascending) and logs the drops.
    changes = 0;
    run_import();
    ASSERT_TRUE(widget->_drop_prompt);
    prompt_button(widget->_drop_prompt, "CONTINUE")->click();
    process_events();
    // The whole import reports one change, not one for each note placed.
    EXPECT_EQ(changes, 1);
    // Among the pitches used once, the lower ones win the remaining lanes, so 44 and 45 are
    // dropped. Of 14 notes 12 are left, which is the count in the log line.
    EXPECT_EQ(widget->model().pitches, (std::vector<int>{36, 37, 38, 39, 40, 41, 42, 43}));
    EXPECT_EQ(widget->lane_labels[7]->text(), "G2");
    // The tolerance covers the trip through MIDI's 7-bit velocities: 0.9 x 127 is 114.3, which no
    // whole number hits.
    EXPECT_NEAR(vel(0, 0), 0.9, 0.01);
    EXPECT_NEAR(vel(2, 18), 0.5, 0.01);  // pitch 38 at beat 4.5
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], "Imported 12 note(s) from drums.mid (all channels); dropped 2 (pitch not in top-8 / past grid)");

    // Pattern Small: one pitch reaching step 70 asks only about the pattern length.
    PatternSeqModelSmall small_model;
    // The model lives on the stack and is declared before the widget, so it is destroyed after it.
    // The widget must not delete a model passed in this way.
    PatternSeqWidget small(&small_model);
    small.show();
    std::vector<helpers::MidiNote> long_line;
    // Notes sit on the even steps from 0 to 70. Those at 64, 66, 68 and 70 start beyond the last
    // step, 63, which gives the 4 in the message.
    for (int s = 0; s <= 70; s += 2) long_line.push_back({s * 0.25, 0.25, 40, 0.8, 0});
    write_file(dir.path() + "/long.mid", helpers::encode_midi(long_line, 20.0));
    helpers::sequencer_dialogs().open_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return dir.path() + "/long.mid";
    };
    small._import_midi();
    ASSERT_TRUE(small._import_prompt);
    small._import_prompt->primary_button()->click();
    process_events();
    ASSERT_TRUE(small._drop_prompt);
    EXPECT_EQ(prompt_text(small._drop_prompt, "Msg"),
              "• Pattern length: 4 note(s) start past step 64 (the grid only holds 64 steps at the current resolution) "
              "and will be dropped. Increase the resolution or shorten the source MIDI to fit more in.\n\nFor melodic "
              "content or longer patterns, use the Piano Roll module instead.");
    // Called directly to check the singular wording for one lane. The zero for late notes leaves
    // out the pattern-length paragraph.
    EXPECT_EQ(small._drop_message(3, 0),
              "• Pitch overage: 3 unique pitches in the selection, but this sequencer only has 1 lane. The 1 most-used "
              "pitch will be kept; the rest will be dropped.\n\nFor melodic content or longer patterns, use the Piano "
              "Roll module instead.");
    prompt_button(small._drop_prompt, "CANCEL")->click();
    process_events();

    // The clipboard: an 8-lane document pastes into another 8-lane editor, never into Pattern Small.
    widget->_copy_pattern();
    const Json doc = Json::parse(QApplication::clipboard()->text().toStdString());
    EXPECT_EQ(doc["type"], "tovra_pattern");
    EXPECT_EQ(doc["lanes"], 8);
    EXPECT_EQ(doc["data"].size(), std::size_t(widget->model()._PATTERN_FLOATS));
    // The refused paste must leave everything as it was, so the full data is compared rather than
    // a single step.
    const nodes::Sequence small_before = small.get_data();
    small._paste_pattern();
    EXPECT_EQ(small.get_data(), small_before);
    PatternSeqWidget other;
    other._paste_pattern();
    EXPECT_EQ(other.model().pitches, widget->model().pitches);
    EXPECT_NEAR(other.grid->steps[2][18]->velocity, 0.5, 0.01);
    // A document without "lanes" counts as 8 lanes.
    QApplication::clipboard()->setText(QString::fromStdString(
        Json{{"type", "tovra_pattern"}, {"version", 1}, {"data", small._capture_current_flat()}}.dump()));
    // The data comes from this very editor, so its size gives no reason to refuse it. What stops
    // the paste is the lane count assumed for a document that names none.
    small._paste_pattern();
    EXPECT_EQ(small.get_data(), small_before);
}

TEST_F(PatternSeqEditorTest, ExportEndsAtSixtyFourStepLengths) {
    QTemporaryDir dir;
    helpers::sequencer_dialogs().save_file = [&](QWidget*, const QString&, const QString& start, const QString&) {
        EXPECT_TRUE(start.endsWith("/patternseq.mid"));
        // The chosen name has no extension. The file is read back as steps.mid, so the export has
        // to add the suffix.
        return dir.path() + "/steps";
    };
    helpers::sequencer_dialogs().set_last_midi_dir = [](QWidget*, const QString&) {};
    QStringList log;
    helpers::sequencer_dialogs().log = [&](QWidget*, const QString& text, const QString&) { log << text; };
    // A step at 1/8 is half a beat, so step 20 must come back at beat 10. The loop stays at 16
    // steps, which puts that step outside it.
    widget->rate_combo->setCurrentText("1/8");
    set_vel(0, 0, 1.0);
    set_vel(3, 20, 0.5);  // past the 16-step loop: exported too
    widget->lane_labels[3]->set_muted(true);  // muted lanes are exported too
    widget->_export_midi();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], "Exported pattern to steps.mid");
    const QByteArray bytes = read_file(dir.path() + "/steps.mid");
    const auto back = helpers::decode_midi(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].pitch, 41);
    // The channel carries the lane index, here 3, so notes from different lanes can be told apart
    // in the file.
    EXPECT_EQ(back[1].channel, 3);
    EXPECT_DOUBLE_EQ(back[1].start_beat, 10.0);
    // The check with mido is skipped when the module cannot be imported; the assertions above do
    // not depend on it.
    if (QProcess::execute("/usr/bin/python3", {"-c", "import mido"}) == 0) {
        QProcess p;
        // The delta times of the whole track are added up, including the end-of-track message. The
        // total is thus the length of the file and not the end of the last note. The path goes in
        // as argv[1], so it needs no quoting inside the script.
        p.start("/usr/bin/python3", {"-c",
                                     "import mido,sys\nm=mido.MidiFile(sys.argv[1])\nt=0\nfor msg in m.tracks[0]:\n "
                                     "t+=msg.time\nprint(t)",
                                     dir.path() + "/steps.mid"});
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), "15360");  // 64 x 0.5 beats x 480
    }
}

// ---- on a canvas

class PatternSeqNodeTest : public FakeEngineToolFixture {
protected:
    // Gives null when the node has no custom item or one of another type, so callers assert on it
    // before use.
    static NodePatternSeq* proxy_of(nodes::ModuleNode* node) { return dynamic_cast<NodePatternSeq*>(node->custom_ui_item); }
};

TEST_F(PatternSeqNodeTest, LazyBuildWriteThroughReflowAndSize) {
    nodes::ModuleNode* node = tool->canvas->add_node("Pattern Sequencer", 9000, 10000, nullptr, true);
    ASSERT_NE(node, nullptr);
    NodePatternSeq* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->zValue(), 10);
    // Asked for before the event loop has run, so the widget must be available without waiting for
    // a deferred build.
    PatternSeqWidget* w = proxy->widget_instance();
    EXPECT_EQ(w->lanes(), 8);
    EXPECT_EQ(w->model()._playing_index, 0);
    process_events();
    const int id = node->node_id;
    // Whatever adding the node sent to the engine is forgotten here, after the events have run, so
    // that pushes(id) counts just the click below.
    FakeEngine::reset();

    // A click on a step sends the whole array once.
    gesture(w->grid->viewport(), {cell(1, 2)});
    EXPECT_EQ(pushes(id), 1);
    const nodes::Sequence blob = node->engine_sequence_blob().value();
    // The first value tells the node kinds apart: -7 for the eight-lane sequencer, and -8 for
    // Pattern Small at the end of this test.
    EXPECT_EQ(blob[0], -7.0);
    EXPECT_EQ(node->sequence_save_blob().value(), blob);

    // A longer loop widens the panel and the node within the same call.
    const double narrow = node->width;
    const double reserved = proxy->model()->_reserved_w;
    w->steps_combo->setCurrentText("64");
    // Checked without running the event loop, so the reflow has to happen inside the combo's
    // change. Going from 16 to 64 columns adds 48 x 30 = 1440 pixels, hence the margin of 1000.
    EXPECT_GT(node->width, narrow + 1000);
    EXPECT_GT(proxy->model()->_reserved_w, reserved + 1000);
    EXPECT_EQ(proxy->loop_info()["length"], 64);

    // Big scales the proxy; the reserved size follows.
    w->steps_combo->setCurrentText("16");
    const double small_w = proxy->model()->_reserved_w;
    w->size_combo->setCurrentIndex(1);
    EXPECT_DOUBLE_EQ(proxy->scale(), 2.0);
    EXPECT_DOUBLE_EQ(proxy->model()->_reserved_w, 2 * small_w);
    EXPECT_EQ(proxy->model()->_size_idx, 1);
    // Setting the same size again must not scale twice: the factor stays 2 and does not become 4.
    proxy->set_size_index(1);
    EXPECT_DOUBLE_EQ(proxy->scale(), 2.0);

    // The sequencer interface on the proxy.
    EXPECT_EQ(proxy->select_pattern(20)["applied"], 0);
    EXPECT_EQ(proxy->select_pattern(3)["applied"], 3);
    EXPECT_EQ(proxy->set_loop(70)["applied"], 64);
    EXPECT_EQ(w->grid->columns(), 64);
    // Both notes are placed and none is dropped. The lower pitch, 50, takes lane 0, and
    // dump_notes() then gives back two notes.
    EXPECT_EQ(proxy->apply_notes({{0.0, 0.25, 50, 1.0, 0}, {1.0, 0.25, 52, 1.0, 0}}, std::nullopt),
              (std::vector<int>{2, 0}));
    EXPECT_EQ(w->model().pitches[0], 50);
    EXPECT_EQ(proxy->dump_notes().size(), 2u);
    proxy->update_transport(1.0, true, true);
    EXPECT_TRUE(w->grid->playhead->isVisible());
    // The beat is unchanged and only the second argument turns false, so it is this flag that
    // hides the playhead.
    proxy->update_transport(1.0, false, true);
    EXPECT_FALSE(w->grid->playhead->isVisible());
    node->scene()->views().front()->grab().save("/tmp/pattern_seq_node.png");
    // A theme change reaches the loop marker through the proxy's hook.
    node_constants::set("COLOR_CONTROL", "#ff0000");
    // The marker holds its own brush, so changing the constant does not recolour it until the
    // palette is rebuilt. The new colour keeps the marker's alpha of 150.
    proxy->_rebuild_palette();
    EXPECT_EQ(w->grid->loop_marker->brush().color(), QColor(255, 0, 0, 150));

    // Pattern Small: one lane, its own marker.
    nodes::ModuleNode* small = tool->canvas->add_node("Pattern Small", 9000, 10600, nullptr, true);
    ASSERT_NE(proxy_of(small), nullptr);
    EXPECT_EQ(proxy_of(small)->widget_instance()->lanes(), 1);
    EXPECT_EQ(proxy_of(small)->widget_instance()->grid->height(), STEP_H + LOOP_BAND_H);
    EXPECT_EQ(small->engine_sequence_blob().value()[0], -8.0);
}

}  // namespace
