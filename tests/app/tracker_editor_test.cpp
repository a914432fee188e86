// The Tracker editor offscreen on the real model: the key map, the mouse
// drags on note and velocity, the playhead band, the bounds applied to loaded
// loop lengths and resolutions, the chord-collision prompt of the MIDI import
// through the dialog seam, the export read back with mido, the clipboard,
// and on a canvas the lazy build, the write-through and the proxy scale.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "settings/midi_channel_picker.h"
#include "settings/overlay_prompt.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/tracker/tracker_widget.h"

using namespace duderev;
using namespace duderev::test;
using namespace duderev::tracker;

namespace {

void send_mouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

void write_file(const QString& path, const std::vector<std::uint8_t>& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

QPushButton* prompt_button(OverlayPrompt* prompt, const QString& label) {
    for (QPushButton* b : prompt->card()->findChildren<QPushButton*>())
        if (b->text() == label) return b;
    return nullptr;
}

class TrackerEditorTest : public QtFixture {
public:
    void SetUp() override {
        helpers::reset_sequencer_dialogs();
        widget = std::make_unique<TrackerWidget>();
        widget->show();
        process_events();
        QObject::connect(widget.get(), &helpers::SequencerEditorFrame::sequence_changed, [this] { ++changes; });
    }
    void TearDown() override {
        helpers::reset_sequencer_dialogs();
        widget.reset();
        QtFixture::TearDown();
    }
    TrackerCell& at(int t, int r) { return widget->grid->steps[std::size_t(t)][std::size_t(r)]; }
    double stored_note(int t, int r) const {
        const TrackerModel& m = widget->model();
        return m._patterns[std::size_t(m._edit_index)][TrackerModel::_cell(t, r)];
    }
    void key(Qt::Key k) { QTest::keyClick(widget.get(), k); }
    // Press on a scene point of the grid, move up by `up` view pixels, release.
    void drag_cell(const QPointF& scene_point, int up) {
        QWidget* vp = widget->view->viewport();
        const QPoint p = widget->view->mapFromScene(scene_point);
        send_mouse(vp, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        send_mouse(vp, QEvent::MouseMove, p - QPoint(0, up), Qt::NoButton, Qt::LeftButton);
        send_mouse(vp, QEvent::MouseButtonRelease, p - QPoint(0, up), Qt::LeftButton, Qt::NoButton);
    }

    std::unique_ptr<TrackerWidget> widget;
    int changes = 0;
};

TEST_F(TrackerEditorTest, NoteTextAndKeys) {
    struct Text {
        double note;
        const char* text;
    };
    for (const Text& t : std::vector<Text>{{-1, "---"}, {-2, "OFF"}, {60, "C-4"}, {69, "A-4"}, {0, "C--1"}, {127, "G-9"}})
        EXPECT_EQ(format_note(t.note), t.text) << t.note;

    // Z at octave 4 enters C-4 with velocity 80 and moves down one row; nothing else is stored by moves.
    key(Qt::Key_Z);
    EXPECT_EQ(at(0, 0).note, 60.0);
    EXPECT_EQ(at(0, 0).velocity, 80.0);
    EXPECT_EQ(stored_note(0, 0), 60.0);
    EXPECT_EQ(widget->grid->cursor_r, 1);
    EXPECT_EQ(changes, 1);
    key(Qt::Key_Up);
    EXPECT_EQ(changes, 1);
    // Digits shift the velocity in from the right; the cursor stays.
    key(Qt::Key_6);
    EXPECT_EQ(at(0, 0).velocity, 6.0);
    key(Qt::Key_4);
    EXPECT_EQ(at(0, 0).velocity, 64.0);
    EXPECT_EQ(widget->grid->cursor_r, 0);
    EXPECT_EQ(at(0, 0).note, 60.0);  // the 2 key, like every digit, never touches the note
    // The upper row: Q at octave 6 is 96; Space is an OFF; Delete empties and advances.
    widget->oct_combo->setCurrentText("6");
    key(Qt::Key_Right);
    key(Qt::Key_Q);
    EXPECT_EQ(at(1, 0).note, 96.0);
    key(Qt::Key_Space);
    EXPECT_EQ(at(1, 1).note, -2.0);
    EXPECT_EQ(widget->grid->cursor_r, 2);
    // Jump 0 keeps the cursor; the digit on an empty cell stores the velocity.
    widget->jump_combo->setCurrentText("0");
    key(Qt::Key_7);
    EXPECT_EQ(at(1, 2).velocity, 7.0);
    EXPECT_EQ(at(1, 2).note, -1.0);
    key(Qt::Key_B);
    EXPECT_EQ(at(1, 2).note, 91.0);
    EXPECT_EQ(widget->grid->cursor_r, 2);
    // Delete on the last row of a 16-row loop with jump 1 wraps to row 0; Down on it stays.
    widget->steps_combo->setCurrentText("16");
    widget->jump_combo->setCurrentText("1");
    widget->grid->cursor_r = 15;
    key(Qt::Key_Down);
    EXPECT_EQ(widget->grid->cursor_r, 15);
    key(Qt::Key_Delete);
    EXPECT_EQ(widget->grid->cursor_r, 0);
    key(Qt::Key_Up);
    EXPECT_EQ(widget->grid->cursor_r, 0);
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    EXPECT_EQ(widget->grid->cursor_t, 0);
    widget->grab().save("/tmp/tracker_keys.png");
}

TEST_F(TrackerEditorTest, MouseDragsOnNoteAndVelocity) {
    // The note part of track 1, row 2: an empty cell dragged up 4 pixels becomes C--1 with velocity 80.
    const QPointF note_point(NUM_W + TRK_W + 20, 2 * ROW_H + 10);
    changes = 0;
    drag_cell(note_point, 4);
    EXPECT_EQ(widget->grid->cursor_r, 2);
    EXPECT_EQ(widget->grid->cursor_t, 1);
    EXPECT_EQ(at(1, 2).note, 0.0);
    EXPECT_EQ(format_note(at(1, 2).note), "C--1");
    EXPECT_EQ(at(1, 2).velocity, 80.0);
    EXPECT_EQ(changes, 1);
    // Far down stops at OFF; 5 pixels down is -2 steps.
    drag_cell(note_point, -5);
    EXPECT_EQ(at(1, 2).note, -2.0);
    drag_cell(note_point, -400);
    EXPECT_EQ(at(1, 2).note, -2.0);
    // The velocity part stops at 99 and at 0, whatever the note.
    const QPointF vel_point(NUM_W + TRK_W + 70, 2 * ROW_H + 10);
    drag_cell(vel_point, 400);
    EXPECT_EQ(at(1, 2).velocity, 99.0);
    drag_cell(vel_point, -400);
    EXPECT_EQ(at(1, 2).velocity, 0.0);
    // A press in the number column or below the loop moves nothing.
    widget->steps_combo->setCurrentText("16");
    drag_cell(QPointF(20, 3 * ROW_H + 5), 8);
    drag_cell(QPointF(NUM_W + 10, 17 * ROW_H + 5), 8);
    EXPECT_EQ(widget->grid->cursor_r, 2);
    EXPECT_EQ(widget->grid->cursor_t, 1);
}

TEST_F(TrackerEditorTest, PlayheadAndTheBoundsOfLoadedPatterns) {
    widget->steps_combo->setCurrentText("16");
    widget->set_playhead_beat(5.3);  // 16 rows of 0.25: local 1.3, row 5.2
    EXPECT_TRUE(widget->band->isVisible());
    EXPECT_DOUBLE_EQ(widget->band->pos().y(), 5 * ROW_H);
    EXPECT_TRUE(widget->grid->band_visible);
    widget->grab().save("/tmp/tracker_playhead.png");
    widget->reset_playhead();
    EXPECT_FALSE(widget->band->isVisible());

    // A pasted pattern with loop 200 and resolution 0: shown as 64 rows at 0.001, stored as loaded.
    nodes::Sequence record = TrackerModel::_default_pattern_flat();
    record[0] = 0.0;
    record[2] = 200.0;
    QApplication::clipboard()->setText(
        QString::fromStdString(Json{{"type", "tovra_tracker_pattern"}, {"version", 1}, {"data", record}}.dump()));
    widget->_paste_pattern();
    EXPECT_EQ(widget->grid->rows(), 64);
    EXPECT_EQ(widget->_capture_current_flat()[2], 200.0);
    EXPECT_EQ(widget->_capture_current_flat()[0], 0.0);
    EXPECT_EQ(widget->get_data(), widget->model().get_data());
    widget->set_playhead_beat(0.0635);  // 63.5 rows of 0.001
    EXPECT_DOUBLE_EQ(widget->band->pos().y(), 63 * ROW_H);
    widget->set_playhead_beat(1e9);
    EXPECT_LT(widget->band->pos().y(), 64 * ROW_H);
    widget->reset_playhead();
    widget->grid->cursor_r = 63;
    QTest::keyClick(widget.get(), Qt::Key_Down);
    EXPECT_EQ(widget->grid->cursor_r, 63);
    QTest::keyClick(widget.get(), Qt::Key_Z);
    EXPECT_EQ(widget->grid->cursor_r, 0);
    // A negative loop shows one row; the cursor wraps inside it.
    record[2] = -5.0;
    record[0] = -1.0;
    QApplication::clipboard()->setText(
        QString::fromStdString(Json{{"type", "tovra_tracker_pattern"}, {"version", 1}, {"data", record}}.dump()));
    widget->_paste_pattern();
    EXPECT_EQ(widget->grid->rows(), 1);
    QTest::keyClick(widget.get(), Qt::Key_X);
    EXPECT_EQ(widget->grid->cursor_r, 0);
    widget->set_playhead_beat(7.0);
    EXPECT_DOUBLE_EQ(widget->band->pos().y(), 0.0);
    EXPECT_EQ(widget->_capture_current_flat()[2], -5.0);

    // Pasting loop 32 at resolution 0.3 shows "32" and "1/16" and keeps 0.3.
    record[2] = 32.0;
    record[0] = 0.3;
    QApplication::clipboard()->setText(
        QString::fromStdString(Json{{"type", "tovra_tracker_pattern"}, {"version", 1}, {"data", record}}.dump()));
    widget->_paste_pattern();
    EXPECT_EQ(widget->steps_combo->currentText(), "32");
    EXPECT_EQ(widget->rate_combo->currentText(), "1/16");
    EXPECT_EQ(widget->model().resolution, 0.3);
    // A document whose data is not all numbers is ignored.
    Json bad = Json{{"type", "tovra_tracker_pattern"}, {"version", 1}, {"data", record}};
    bad["data"][100] = "x";
    QApplication::clipboard()->setText(QString::fromStdString(bad.dump()));
    const nodes::Sequence before = widget->get_data();
    widget->_paste_pattern();
    EXPECT_EQ(widget->get_data(), before);
}

TEST_F(TrackerEditorTest, ChordImportAndExport) {
    QTemporaryDir dir;
    QStringList log;
    helpers::sequencer_dialogs().log = [&](QWidget*, const QString& text, const QString&) { log << text; };
    helpers::sequencer_dialogs().last_midi_dir = [](QWidget*) { return QString(); };
    helpers::sequencer_dialogs().set_last_midi_dir = [](QWidget*, const QString&) {};
    // A three-note chord on channel 3 and one note far past the grid.
    write_file(dir.path() + "/chord.mid",
               helpers::encode_midi({{1.0, 1.0, 67, 0.8, 2}, {1.0, 1.0, 60, 0.8, 2}, {1.0, 1.0, 64, 0.8, 2},
                                     {40.0, 1.0, 62, 0.8, 2}},
                                    0));
    helpers::sequencer_dialogs().open_file = [&](QWidget*, const QString&, const QString&, const QString&) {
        return dir.path() + "/chord.mid";
    };
    at(0, 10) = TrackerCell{50, 50};
    widget->_emit_changed();
    const nodes::Sequence before = widget->get_data();
    auto open_picker = [&] {
        widget->_import_midi();
        ASSERT_TRUE(widget->_import_prompt);
        EXPECT_EQ(widget->_import_prompt->card()->size(), QSize(500, 380));
        EXPECT_EQ(widget->_import_prompt->card()->findChild<QLabel*>("Msg")->text(),
                  "Up to 4 channels — lowest→highest selected will map to tracks 1-4.");
        ASSERT_TRUE(widget->_import_picker);
        EXPECT_EQ(widget->_import_picker->all_channels_box(), nullptr);
        QPushButton* import = widget->_import_prompt->primary_button();
        EXPECT_FALSE(import->isEnabled());
        // On screen too: with no channel ticked Import does not look pressable.
        const QColor primary = node_constants::color("COLOR_CONTROL");
        auto face_colour = [import] { return import->grab().toImage().pixelColor(import->width() / 2, 3); };
        EXPECT_NE(face_colour(), primary);
        QCheckBox* third = widget->_import_picker->channel_box(2);
        QTest::mouseClick(third, Qt::LeftButton, {}, QPoint(8, third->height() / 2));
        EXPECT_TRUE(third->isChecked());
        EXPECT_TRUE(import->isEnabled());
        EXPECT_EQ(face_colour(), primary);
        import->click();
        process_events();
    };
    open_picker();
    ASSERT_TRUE(widget->_collision_prompt);
    EXPECT_EQ(widget->_collision_prompt->card()->size(), QSize(540, 360));
    EXPECT_EQ(widget->_collision_prompt->card()->findChild<QLabel*>("Title")->text(), "CHORD COLLISIONS DETECTED");
    EXPECT_EQ(widget->_collision_prompt->card()->findChild<QLabel*>("Msg")->text(),
              "2 note(s) would be dropped because tracker is monophonic per track — only one note can occupy a given "
              "(track, row) cell. The first note of each chord will be kept; the rest will be dropped.\n\nAdditionally, "
              "1 note(s) will be dropped as out-of-range (past pattern end or pitch outside 0..127).\n\nFor full chord "
              "import, the source MIDI needs each chord voice on a separate channel (which you then select together in "
              "the channel picker).");
    prompt_button(widget->_collision_prompt, "CANCEL")->click();
    process_events();
    EXPECT_EQ(widget->get_data(), before);
    EXPECT_TRUE(log.isEmpty());

    changes = 0;
    open_picker();
    ASSERT_TRUE(widget->_collision_prompt);
    prompt_button(widget->_collision_prompt, "CONTINUE")->click();
    process_events();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(at(0, 4).note, 60.0);  // the lowest pitch, at row 1.0 / 0.25
    EXPECT_NEAR(at(0, 4).velocity, 80.0, 1.0);
    EXPECT_EQ(at(0, 8).note, -2.0);  // its end
    EXPECT_EQ(at(0, 10).note, -1.0);  // the grid was emptied first
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], "Imported 1 note(s) from chord.mid across 1 channel(s); 2 dropped due to chord collisions (use "
                      "multiple tracks for chords); 1 out of range");

    // Export with loop 16 at 1/16: all 64 rows, the file ends at beat 16, channels 1 to 4.
    widget->clear_grid();
    widget->steps_combo->setCurrentText("16");
    for (int t = 0; t < TRACKS; ++t) at(t, 4 * t) = TrackerCell{double(48 + t), 99};
    at(3, 60) = TrackerCell{70, 40};  // past the loop: exported too
    helpers::sequencer_dialogs().save_file = [&](QWidget*, const QString&, const QString& start, const QString&) {
        EXPECT_TRUE(start.endsWith("/tracker.mid"));
        return dir.path() + "/rows.mid";
    };
    widget->_export_midi();
    EXPECT_EQ(log.back(), "Exported tracker to rows.mid");
    ASSERT_EQ(QProcess::execute("/usr/bin/python3", {"-c", "import mido"}), 0) << "python3-mido is needed";
    QProcess p;
    p.start("/usr/bin/python3",
            {"-c",
             "import mido,sys\nm=mido.MidiFile(sys.argv[1])\nt=0\nch=set()\nfor msg in m.tracks[0]:\n t+=msg.time\n if "
             "msg.type=='note_on': ch.add(msg.channel+1)\nprint(t/m.ticks_per_beat, sorted(ch))",
             dir.path() + "/rows.mid"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), "16.0 [1, 2, 3, 4]");
}

// ---- on a canvas

class TrackerNodeTest : public FakeEngineToolFixture {
protected:
};

TEST_F(TrackerNodeTest, LazyBuildWriteThroughAndScale) {
    nodes::ModuleNode* node = tool->canvas->add_node("Tracker", 9000, 10000, nullptr, true);
    ASSERT_NE(node, nullptr);
    auto* proxy = dynamic_cast<NodeTracker*>(node->custom_ui_item);
    ASSERT_NE(proxy, nullptr);
    TrackerWidget* w = proxy->widget_instance();
    EXPECT_EQ(w->size(), QSize(564, 470));
    EXPECT_EQ(w->view->size(), QSize(544, 320));
    const int id = node->node_id;
    process_events();
    FakeEngine::reset();
    QTest::keyClick(w, Qt::Key_C);
    EXPECT_EQ(pushes(id), 1);
    EXPECT_EQ(node->engine_sequence_blob().value()[0], -7.0);
    const double small_w = node->width;
    w->size_combo->setCurrentIndex(1);
    EXPECT_DOUBLE_EQ(proxy->scale(), 2.0);
    EXPECT_GT(node->width, small_w + 500);
    proxy->set_size_index(1);
    EXPECT_DOUBLE_EQ(proxy->scale(), 2.0);
    w->size_combo->setCurrentIndex(0);
    EXPECT_DOUBLE_EQ(proxy->scale(), 1.0);
    EXPECT_EQ(proxy->select_pattern(16)["applied"], 0);
    EXPECT_EQ(proxy->set_loop(40)["applied"], 32);
    EXPECT_EQ(w->steps_combo->currentText(), "32");
    // A load of a list neither compact nor dense changes nothing.
    FakeEngine::reset();
    proxy->load_data(nodes::Sequence(100, 0.0));
    EXPECT_EQ(pushes(id), 0);
    proxy->update_transport(2.0, true, true);
    EXPECT_TRUE(w->band->isVisible());
    proxy->update_transport(2.0, false, true);
    EXPECT_FALSE(w->band->isVisible());
    node->scene()->views().front()->grab().save("/tmp/tracker_node.png");
    // A theme change reaches the band at once; the toolbar keeps its style.
    const QString toolbar_style = w->styleSheet();
    node_constants::set("COLOR_CONTROL", "#ff0000");
    proxy->_rebuild_palette();
    EXPECT_EQ(w->band->fill(), QColor(255, 0, 0, 60));
    EXPECT_EQ(w->styleSheet(), toolbar_style);
}

}  // namespace
