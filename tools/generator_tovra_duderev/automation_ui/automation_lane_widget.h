// The Automation Lane module's editor: three rows of controls, the curve view
// and the pattern bank, all working on the node's AutomationLaneModel; and
// NodeAutomationLane, the proxy that puts it on the canvas. UI thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <array>
#include <utility>

#include "tools/generator_tovra_duderev/automation_ui/automation_lane_model.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_view.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"

namespace duderev::automation_ui {

struct GridOption {
    const char* label;
    double beats;
};
inline constexpr std::array<GridOption, 5> _GRID_OPTIONS = {
    {{"1/16", 0.25}, {"1/8", 0.5}, {"1/4", 1.0}, {"1/2", 2.0}, {"1 bar", 4.0}}};

class AutomationLaneWidget : public helpers::SequencerEditorFrame {
    Q_OBJECT
public:
    static constexpr int NUM_PATTERNS = AutomationLaneModel::NUM_PATTERNS;
    static constexpr int _HEADER = AutomationLaneModel::_HEADER;

    explicit AutomationLaneWidget(AutomationLaneModel* model = nullptr, QWidget* parent = nullptr);

    AutomationLaneModel& model() const { return static_cast<AutomationLaneModel&>(frame_model()); }
    // False once the node has freed the model (the editor may still be painted before it goes).
    bool model_alive() const { return !model_life_.expired(); }

    // ---- the sequencer interface (set_mode, set_follow and set_follow_actions are the frame's)
    Sequence get_data() const override { return model().get_data(); }
    Sequence get_save_data() const { return model().get_save_data(); }
    Json read_controls() const { return model().read_controls(); }
    double value_at(double beat) { return model().value_at(beat); }
    Json loop_info() const override { return model().loop_info(); }
    // Applies the loaded data to the controls and the view; emits nothing.
    void load_data(const Sequence& data) override;
    Json dump_curve();
    std::pair<int, int> apply_curve(const Json& nodes);
    Json set_loop(double length) override;
    Json set_polarity(bool flag);
    // Runs for the edit pattern too; the model's answer, an error changing nothing.
    Json select_pattern(double index);
    void set_size_index(int index) override;
    void set_playhead_beat(std::optional<double> beat);
    void reset_playhead();
    // Moves the edit pattern itself to the playing one while mirroring.
    void set_active_pattern(std::optional<int> index, bool mirror = false) override;
    void set_follow_locked(bool locked) override;
    std::vector<int> apply_notes(const std::vector<helpers::MidiNote>&, const std::optional<std::vector<int>>&) override {
        return {};
    }

    // ---- editing operations (the view calls them)
    CurveNodes _sorted_nodes() const;
    // List indices in beat order (stable).
    std::vector<int> _beat_order() const;
    void _select_node(int index, bool additive);
    void _place_node(double beat, double level);
    void _move_selection(int anchor, double beat, double level);
    void _delete_node(int index);
    bool _has_left_segment(int index) const;
    std::optional<int> _left_node_index(int index) const;
    void _set_segment_curve(int owner, int curve);
    void _set_segment_tension(int owner, double tension);
    void _rebake();
    void _commit_edit();
    void _on_loop_changed();
    double _grid_beats() const;
    void _quantize_selection();
    void _clear_lane();
    void _copy_lane();
    void _paste_lane();
    // Hands a line to the canvas's log; dropped without a canvas.
    void _log(const QString& message, const QString& level = QStringLiteral("WARN"));

    // ---- parts
    LaneView* lane = nullptr;
    QPushButton* power_btn = nullptr;
    QComboBox* mode_combo = nullptr;
    QComboBox* size_combo = nullptr;
    ZoomSlider* zoom_slider = nullptr;
    QPushButton* pol_btn = nullptr;
    QComboBox* grid_combo = nullptr;
    QPushButton* quant_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* paste_btn = nullptr;
    QPushButton* scroll_btn = nullptr;
    QPushButton* follow_btn = nullptr;
    QComboBox* order_combo = nullptr;
    QComboBox* start_combo = nullptr;
    QComboBox* end_combo = nullptr;
    QComboBox* repeats_combo = nullptr;

protected:
    void _push_controls() override;
    void _on_bank_clicked(int index) override;

    // The lane has no flat pattern record, clipboard document or MIDI file:
    // the frame's note-record hooks answer nothing.
    Sequence _capture_current_flat() const override { return {}; }
    void _apply_flat_to_view(const Sequence&) override {}
    QString _clip_type() const override { return {}; }
    std::optional<Sequence> _clip_record(const Json&) const override { return std::nullopt; }
    Sequence _cleared_record(const Sequence& shown) const override { return shown; }
    std::vector<QWidget*> _locked_controls() const override { return {}; }
    QString _export_file_name() const override { return {}; }
    QString _export_log_line(const QString&) const override { return {}; }
    std::vector<std::uint8_t> _export_midi_bytes() const override { return {}; }
    ImportPlacement _place_imported_notes(const std::vector<helpers::MidiNote>&,
                                          const std::optional<std::vector<int>>&) override {
        return {};
    }

private:
    std::weak_ptr<int> model_life_;
    void _build_ui();
    void _set_pol_button(bool on);
};

class NodeAutomationLane : public helpers::SequencerProxy {
    Q_OBJECT
public:
    NodeAutomationLane(QGraphicsItem* parent, AutomationLaneModel* model);

    AutomationLaneWidget* widget_instance() const { return widget_; }
    AutomationLaneModel* model() const { return widget_ ? &widget_->model() : nullptr; }

    void update_transport(double beat, bool playing, bool powered) override;
    bool has_save_data() const override { return widget_ != nullptr; }
    Sequence get_save_data() const override { return widget_ ? widget_->get_save_data() : Sequence(); }
    bool offers_context_menu() const override { return true; }
    bool show_context_menu(const QPointF& scene_pos, const QPoint& screen_pos) override;

    Json select_pattern(double index) { return widget_ ? widget_->select_pattern(index) : Json(); }
    Json dump_curve() { return widget_ ? widget_->dump_curve() : Json(); }
    std::pair<int, int> apply_curve(const Json& nodes) { return widget_ ? widget_->apply_curve(nodes) : std::pair{0, 0}; }
    double value_at(double beat) { return widget_ ? widget_->value_at(beat) : 0.5; }
    Json set_polarity(bool flag) { return widget_ ? widget_->set_polarity(flag) : Json(); }
    Json read_controls() const { return widget_ ? widget_->read_controls() : Json(); }

private:
    QPointer<AutomationLaneWidget> widget_;
};

}  // namespace duderev::automation_ui
