// The Piano Roll module's editor: three toolbar rows, the ruler, roll and
// velocity views, and the pattern bank, all working on the node's
// PianoRollModel; and NodePianoRoll, the proxy that puts it on the canvas.
// UI thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <utility>

#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_model.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_views.h"

namespace duderev::piano_roll {

using nodes::Sequence;

// The frame supplies what sequencer editors share, and RollHost is the interface through which the
// views ask for snap, tool and zoom. The frame must stay the first base, as Qt's meta-object
// compiler requires for the QObject side.
class PianoRollWidget : public helpers::SequencerEditorFrame, public RollHost {
    Q_OBJECT
public:
    // Where auto-scroll holds the playhead, as a fraction of the visible width from the left.
    static constexpr double _PLAYHEAD_LOCK_FRAC = 1.0 / 3.0;
    static constexpr const char* _CLIP_TYPE = "tovra_pianoroll_pattern";

    explicit PianoRollWidget(PianoRollModel* model = nullptr, QWidget* parent = nullptr);

    // The cast is valid because the constructor gives the frame either the caller's PianoRollModel
    // or a new one.
    PianoRollModel& model() const { return static_cast<PianoRollModel&>(frame_model()); }

    // ---- RollHost
    double get_snap_beats() const override;
    // Either "draw" or "select", following the state of draw_btn.
    QString current_tool() const override { return current_tool_; }
    QGraphicsView* velocity_view() const override { return velocity_view_; }
    QSlider* zoom_slider() const override { return h_zoom; }
    // The qualified name is needed: an unqualified call would find this override again and recurse
    // without end.
    void _emit_changed() override { SequencerEditorFrame::_emit_changed(); }

    // ---- the sequencer interface (the rest is the frame's)
    Json loop_info() const override;
    Json set_loop(double length) override;
    // Returns exactly two numbers, kept and then dropped, and replaces the notes already there.
    std::vector<int> apply_notes(const std::vector<helpers::MidiNote>& notes,
                                 const std::optional<std::vector<int>>& channels) override {
        const auto [kept, dropped] = _import_notes(notes, channels);
        return {kept, dropped};
    }
    void set_size_index(int index) override;

    // ---- the playhead
    void set_playhead_beat(double beat);
    void reset_playhead();

    // ---- note editing
    std::pair<int, int> _import_notes(const std::vector<helpers::MidiNote>& notes,
                                      const std::optional<std::vector<int>>& channels);
    void _delete_selected();
    void _select_all();
    void _copy_notes();
    void _paste_notes();
    void _cut_notes();
    void _duplicate_notes();
    void _quantize_selected();
    // Returns a list by value, so a caller can delete notes while walking it. Needs roll, so it
    // cannot be used before _build_ui has created the views.
    std::vector<NoteItem*> note_items() const { return roll->roll_scene->notes(); }
    std::vector<NoteItem*> selected_notes() const;

    // The pattern record of the shown pattern, and the reverse.
    Sequence _capture_current_flat() const override;
    void _apply_flat_to_view(const Sequence& record) override;
    std::vector<std::uint8_t> _export_midi_bytes() const override;

    Q_INVOKABLE void _rebuild_palette();

    // ---- parts
    RulerView* ruler;
    RollView* roll;
    VelocityView* velocity_view_;
    PlayheadItem* ruler_playhead;
    PlayheadItem* roll_playhead;
    PlayheadItem* vel_playhead;
    QPushButton* power_btn;
    QComboBox* mode_combo;
    QComboBox* size_combo;
    ZoomSlider* h_zoom;
    ZoomSlider* v_zoom;
    QPushButton* draw_btn;
    QComboBox* grid_combo;
    QPushButton* quant_btn;
    QPushButton* import_btn;
    QPushButton* export_btn;
    QPushButton* clear_btn;
    QPushButton* copy_btn;
    QPushButton* paste_btn;
    QPushButton* scroll_btn;
    QPushButton* follow_btn;
    QComboBox* order_combo;
    QComboBox* start_combo;
    QComboBox* end_combo;
    QComboBox* repeats_combo;
    // Labels and combos of the follow group, kept in one list so they are shown and hidden as a
    // unit.
    std::vector<QWidget*> _follow_widgets;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    void _push_controls() override;
    QString _clip_type() const override { return QString::fromLatin1(_CLIP_TYPE); }
    Sequence _cleared_record(const Sequence& shown) const override;
    std::vector<QWidget*> _locked_controls() const override { return {import_btn, export_btn, copy_btn, paste_btn}; }
    QString _export_file_name() const override { return QStringLiteral("pianoroll.mid"); }
    QString _export_log_line(const QString& file_name) const override {
        return QStringLiteral("Exported piano roll to ") + file_name;
    }
    ImportPlacement _place_imported_notes(const std::vector<helpers::MidiNote>& notes,
                                          const std::optional<std::vector<int>>& channels) override;

private:
    void _build_ui();
    void _apply_zoom();
    void _auto_scroll(double x);
    void _set_follow_group_visible(bool visible);
    void _remove_all_notes();
    NoteItem* _add_note(double start, int pitch, double length, double velocity);

    // Must match the initial checked state of draw_btn, whose handler only runs on a later toggle.
    QString current_tool_ = QStringLiteral("draw");
};

// Creates the editor for a node's model, installs it in the proxy and forwards the transport to
// it.
class NodePianoRoll : public helpers::SequencerProxy {
    Q_OBJECT
public:
    NodePianoRoll(QGraphicsItem* parent, PianoRollModel* model);

    PianoRollWidget* widget_instance() const { return widget_; }
    // Null once the widget is gone, so callers have to check the result.
    PianoRollModel* model() const { return widget_ ? &widget_->model() : nullptr; }

    void update_transport(double beat, bool playing, bool powered) override;

private:
    // QPointer turns null by itself when the widget is destroyed, which is what the checks in
    // model and update_transport rely on.
    QPointer<PianoRollWidget> widget_;
};

}  // namespace duderev::piano_roll
