// The Pattern Sequencer's editor (8 lanes) and Pattern Small's (1 lane): the
// step grid with its playhead, the lane labels carrying each lane's pitch and
// mute, the panel with its three toolbar rows and the pattern bank, all
// working on the node's PatternSeqModel; and NodePatternSeq, the proxy that
// puts the panel on the canvas. Everything follows from the lane count.
// UI thread only.
#pragma once

#include <QComboBox>
#include <QGraphicsItem>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <utility>
#include <vector>

#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_model.h"

class QGraphicsRectItem;

namespace duderev::pattern_seq {

using nodes::Sequence;

inline constexpr int MIN_DISPLAY_STEPS = 16;
inline constexpr int LOOP_BAND_H = 6;
inline constexpr int DRAG_DEADZONE_PX = 5;
inline constexpr double VEL_PULL_SEED = 0.1;
inline constexpr double DEFAULT_PAINT_VEL = 0.8;
inline constexpr double VEL_PER_PX = 0.01;
inline constexpr int CLICK_DEADZONE_PX = 3;
inline constexpr int PX_PER_SEMITONE = 6;

// One step of one lane; its velocity is the live copy of the shown pattern's.
class StepItem : public QGraphicsObject {
    Q_OBJECT
public:
    StepItem(int lane, int step);
    QRectF boundingRect() const override { return QRectF(0, 0, STEP_W, STEP_H); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    Q_INVOKABLE void _rebuild_palette() { update(); }
    // Repaints what a velocity change alters (the bar inside the outline). The
    // view widens a dirty area by a pixel and looks for items a pixel further
    // out; from this rectangle both stay inside the cell, so the neighbouring
    // steps are not painted again.
    void refresh() { update(QRectF(2, 2, 26, 26)); }

    const int lane;
    const int step;
    double velocity = 0.0;
    // Paints so far (the tests and the benchmark check that an edit repaints one item).
    int paints = 0;
};

class PatternPlayheadItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit PatternPlayheadItem(int lanes);
    QRectF boundingRect() const override { return QRectF(-2, 0, 4, height_); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    Q_INVOKABLE void _rebuild_palette() { update(); }

private:
    double height_;
};

class PatternGridView : public QGraphicsView {
    Q_OBJECT
public:
    enum class Gesture { None, Pending, Paint, Erase, Velocity };

    explicit PatternGridView(int lanes, QWidget* parent = nullptr);

    void set_loop_length(int steps);
    void set_lane_muted(int lane, bool muted);
    bool is_lane_muted(int lane) const;
    // (lane, step) of a view position, or none outside the cells.
    std::optional<std::pair<int, int>> _cell_at(const QPoint& view_pos) const;
    double _step_opacity(int lane, int step) const;
    // The panel's write-through (or the parent's signal in another parent).
    void _emit_changed();
    // Every step's opacity from the loop length and the mutes.
    void _refresh_dimming();
    // Columns shown.
    int columns() const { return columns_; }
    // The loop marker and the background lines take the theme's colours.
    Q_INVOKABLE void _rebuild_palette();

    const int lanes;
    std::vector<std::vector<StepItem*>> steps;  // [lane][step]
    QGraphicsRectItem* loop_marker;
    PatternPlayheadItem* playhead;
    int _loop_length = 16;
    std::vector<bool> muted;
    std::function<void()> on_changed;

    Gesture mode = Gesture::None;
    QPoint press_pos;
    int press_lane = -1;
    int press_step = -1;
    int last_y = 0;
    StepItem* drag_step = nullptr;

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Paint or erase one cell; true when it changed.
    bool _process_cell(int lane, int step);
    void _set_velocity(StepItem* item, double v);
    void _dim_lane(int lane);

    int columns_ = MAX_STEPS;
};

// A lane's pitch and mute: drag vertically for the pitch, wheel for steps or
// octaves, click to mute.
class PitchLabel : public QLabel {
    Q_OBJECT
public:
    explicit PitchLabel(QWidget* parent = nullptr);

    int pitch() const { return pitch_; }
    bool muted() const { return muted_; }
    // Clamped to 0..127; signalled only on a change.
    void set_pitch(int pitch);
    void set_muted(bool muted);
    Q_INVOKABLE void _rebuild_palette() { _restyle(); }

signals:
    void pitchChanged(int pitch);
    void mutedChanged(bool muted);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void _restyle();

    int pitch_ = 60;
    bool muted_ = false;
    int press_y_ = 0;
    int press_pitch_ = 60;
    bool pressed_ = false;
    bool is_click_ = false;
};

// "C4" for 60, "C2" for 36.
QString pitch_name(int pitch);

class PatternSeqWidget : public helpers::SequencerEditorFrame {
    Q_OBJECT
public:
    static constexpr const char* _CLIP_TYPE = "tovra_pattern";

    explicit PatternSeqWidget(PatternSeqModel* model = nullptr, QWidget* parent = nullptr);

    PatternSeqModel& model() const { return static_cast<PatternSeqModel&>(frame_model()); }
    int lanes() const { return model()._nl; }

    // ---- the sequencer interface (the rest is the frame's)
    Json loop_info() const override;
    Json set_loop(double length) override;
    std::vector<int> apply_notes(const std::vector<helpers::MidiNote>& notes,
                                 const std::optional<std::vector<int>>& channels) override {
        const auto [kept, dropped] = _import_notes(notes, channels);
        return {kept, dropped};
    }
    void clear_pattern();
    void set_playhead_beat(double beat);
    void reset_playhead();

    // The import placement on the view: (kept, dropped); emits once.
    std::pair<int, int> _import_notes(const std::vector<helpers::MidiNote>& notes,
                                      const std::optional<std::vector<int>>& channels);
    // What an import of these notes would drop: (distinct pitches, notes past the grid).
    std::pair<int, int> _import_preflight(const std::vector<helpers::MidiNote>& notes,
                                          const std::optional<std::vector<int>>& channels) const;
    // The text of the "Notes Will Be Dropped" prompt.
    QString _drop_message(int unique_pitches, int past_grid) const;

    Sequence _capture_current_flat() const override;
    void _apply_flat_to_view(const Sequence& record) override;
    std::vector<std::uint8_t> _export_midi_bytes() const override;
    void _apply_controls_to_widgets();

    Q_INVOKABLE void _rebuild_palette();

    // The proxy's hooks.
    std::function<void()> _reflow_cb;

    // ---- parts
    PatternGridView* grid;
    std::vector<PitchLabel*> lane_labels;
    QPushButton* power_btn;
    QComboBox* mode_combo;
    QComboBox* size_combo;
    QComboBox* steps_combo;
    QComboBox* rate_combo;
    QPushButton* clear_btn;
    QPushButton* copy_btn;
    QPushButton* paste_btn;
    QPushButton* import_btn;
    QPushButton* export_btn;
    QPushButton* follow_btn;
    QComboBox* order_combo;
    QComboBox* start_combo;
    QComboBox* end_combo;
    QComboBox* repeats_combo;
    std::vector<QWidget*> _follow_widgets;
    // The drop confirmation of the running import (null otherwise).
    QPointer<OverlayPrompt> _drop_prompt;

protected:
    void paintEvent(QPaintEvent* event) override;
    void _push_controls() override { _apply_controls_to_widgets(); }
    QString _clip_type() const override { return QString::fromLatin1(_CLIP_TYPE); }
    void _clip_extra(Json& doc) const override { doc["lanes"] = lanes(); }
    bool _clip_accepts(const Json& doc) const override;
    std::optional<Sequence> _clip_record(const Json& data) const override;
    Sequence _cleared_record(const Sequence& shown) const override;
    std::vector<QWidget*> _locked_controls() const override { return {copy_btn, paste_btn}; }
    QString _export_file_name() const override { return QStringLiteral("patternseq.mid"); }
    QString _export_log_line(const QString& file_name) const override {
        return QStringLiteral("Exported pattern to ") + file_name;
    }
    ImportPlacement _place_imported_notes(const std::vector<helpers::MidiNote>& notes,
                                          const std::optional<std::vector<int>>& channels) override;
    void _confirm_import(const std::vector<helpers::MidiNote>& notes, const std::optional<std::vector<int>>& channels,
                         std::function<void()> proceed) override;

private:
    void _build_ui();
    void _set_follow_group_visible(bool visible);
    void _reflow();
};

class NodePatternSeq : public helpers::SequencerProxy {
    Q_OBJECT
public:
    NodePatternSeq(QGraphicsItem* parent, PatternSeqModel* model);

    PatternSeqWidget* widget_instance() const { return widget_; }
    PatternSeqModel* model() const { return widget_ ? &widget_->model() : nullptr; }

    // Scale 2.0 for index 1, else 1.0; nothing when the scale is unchanged.
    void set_size_index(int index) override;
    // Re-measures the panel at once and lays the node out again.
    void reflow_node();
    void update_transport(double beat, bool playing, bool powered) override;
    void _cache_reserved_size();

private:
    void _relayout_parent();

    QPointer<PatternSeqWidget> widget_;
};

}  // namespace duderev::pattern_seq
