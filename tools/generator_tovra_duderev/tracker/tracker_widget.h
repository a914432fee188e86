// The Tracker's editor: four monophonic tracks by 64 rows in one painted grid
// item, edited with the computer keyboard and mouse drags, with the column
// header, the playhead band, three toolbar rows and the pattern bank, all
// working on the node's TrackerModel; and NodeTracker, the proxy that puts
// the panel on the canvas. UI thread only.
#pragma once

#include <QComboBox>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QPen>
#include <QPushButton>

#include <array>
#include <map>
#include <tuple>

#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/tracker/tracker_model.h"

namespace duderev::tracker {

using nodes::Sequence;

inline constexpr int ROW_H = 20;
inline constexpr int NUM_W = 40;
inline constexpr int TRK_W = 122;
inline constexpr int NOTE_W = 60;
inline constexpr int TOTAL_W = NUM_W + TRACKS * TRK_W;  // 528
inline constexpr int SCROLL_W = 16;
inline constexpr int VISIBLE_ROWS = 16;
inline constexpr int DRAG_STEP_PX = 4;
inline constexpr double MIN_RESOLUTION = 0.001;

// Semitones above the octave's C of the note keys.
extern const std::map<int, int> NOTE_MAP;

// "---" for -1, "OFF" for -2, "C-4" for 60, "C--1" for 0.
QString format_note(double note);

// Loop lengths and resolutions as loaded are kept; the grid, the cursor and
// the playhead work with these bounds so that no row leaves the 64 rows.
inline int shown_rows(double loop_length) { return helpers::clamp_int(helpers::trunc_int(loop_length), 1, ROWS); }
inline double usable_resolution(double r) { return r >= MIN_RESOLUTION ? r : MIN_RESOLUTION; }

struct TrackerCell {
    double note = -1.0;
    double velocity = 0.0;
};

class TrackerGridItem : public QGraphicsObject {
    Q_OBJECT
public:
    TrackerGridItem();
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    Q_INVOKABLE void _rebuild_palette();

    // Rows shown (the loop length within 1..64).
    int rows() const { return shown_rows(loop_length); }
    void set_loop_length(double rows);

    std::array<std::array<TrackerCell, ROWS>, TRACKS> steps;
    double loop_length = 64;  // as loaded
    int cursor_r = 0;
    int cursor_t = 0;
    bool band_visible = false;  // the cursor cell is not highlighted while the band shows
    int paints = 0;

private:
    QColor row_fill_, cursor_fill_;
    QPen num_pen_, off_pen_, pitch_pen_, empty_pen_, vel_pen_, dash_pen_;
    QFont font_;
};

class TrackerPlayheadItem : public QGraphicsObject {
    Q_OBJECT
public:
    TrackerPlayheadItem();
    QRectF boundingRect() const override { return QRectF(0, 0, TOTAL_W, ROW_H); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    Q_INVOKABLE void _rebuild_palette();
    QColor fill() const { return fill_; }

private:
    QColor fill_;
};

class TrackerHeaderWidget : public QWidget {
    Q_OBJECT
public:
    explicit TrackerHeaderWidget(QWidget* parent = nullptr);
    Q_INVOKABLE void _rebuild_palette();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor bg_;
    QPen hash_pen_, text_pen_;
};

class TrackerWidget;

class TrackerView : public QGraphicsView {
    Q_OBJECT
public:
    TrackerView(TrackerWidget* panel, QWidget* parent);
    void centre_on_row(double row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    TrackerWidget* panel_;
    bool active_ = false;
    bool edit_note_ = true;
    int ref_y_ = 0;
};

class TrackerWidget : public helpers::SequencerEditorFrame {
    Q_OBJECT
public:
    static constexpr const char* _CLIP_TYPE = "tovra_tracker_pattern";

    explicit TrackerWidget(TrackerModel* model = nullptr, QWidget* parent = nullptr);

    TrackerModel& model() const { return static_cast<TrackerModel&>(frame_model()); }

    // ---- the sequencer interface (the rest is the frame's)
    void load_data(const Sequence& data) override;
    Json loop_info() const override;
    Json set_loop(double length) override;
    // (kept, dropped by chord collision, dropped otherwise).
    std::vector<int> apply_notes(const std::vector<helpers::MidiNote>& notes,
                                 const std::optional<std::vector<int>>& channels) override {
        return _import_notes(notes, channels);
    }
    void set_playhead_beat(double beat);
    void reset_playhead();
    void clear_grid();

    // The placement on the grid, emitting once: (kept, collisions, other).
    std::vector<int> _import_notes(const std::vector<helpers::MidiNote>& notes,
                                   const std::optional<std::vector<int>>& channels);
    // What the placement would drop, changing nothing: (collisions, out of range).
    std::pair<int, int> _preflight_drops(const std::vector<helpers::MidiNote>& notes,
                                         const std::vector<int>& channels) const;
    QString _collision_message(int collisions, int out_of_range) const;

    Sequence _capture_current_flat() const override;
    void _apply_flat_to_view(const Sequence& record) override;
    std::vector<std::uint8_t> _export_midi_bytes() const override;
    // The key map; true for every key (none is passed on).
    void handle_key(QKeyEvent* event);
    // Moves the cursor and centres the view on it unless the band shows.
    void _after_cursor_change();

    Q_INVOKABLE void _rebuild_palette() {}

    // ---- parts
    TrackerHeaderWidget* header;
    TrackerView* view;
    TrackerGridItem* grid;
    TrackerPlayheadItem* band;
    QPushButton* power_btn;
    QComboBox* mode_combo;
    QComboBox* size_combo;
    QComboBox* rate_combo;
    QComboBox* steps_combo;
    QComboBox* oct_combo;
    QComboBox* jump_combo;
    QPushButton* import_btn;
    QPushButton* export_btn;
    QPushButton* clear_btn;
    QPushButton* copy_btn;
    QPushButton* paste_btn;
    QPushButton* follow_btn;
    QComboBox* order_combo;
    QComboBox* start_combo;
    QComboBox* end_combo;
    QComboBox* repeats_combo;
    std::vector<QWidget*> _follow_widgets;
    QPointer<OverlayPrompt> _collision_prompt;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override { handle_key(event); }
    void _push_controls() override;
    QString _clip_type() const override { return QString::fromLatin1(_CLIP_TYPE); }
    std::optional<Sequence> _clip_record(const Json& data) const override;
    Sequence _cleared_record(const Sequence& shown) const override;
    std::vector<QWidget*> _locked_controls() const override { return {import_btn, export_btn, copy_btn, paste_btn}; }
    QString _export_file_name() const override { return QStringLiteral("tracker.mid"); }
    QString _export_log_line(const QString& file_name) const override {
        return QStringLiteral("Exported tracker to ") + file_name;
    }
    ImportPlacement _place_imported_notes(const std::vector<helpers::MidiNote>& notes,
                                          const std::optional<std::vector<int>>& channels) override;
    QString _picker_mode() const override;
    std::optional<int> _picker_max() const override { return TRACKS; }
    QString _import_message() const override {
        return QStringLiteral("Up to 4 channels — lowest→highest selected will map to tracks 1-4.");
    }
    QSize _import_card_size() const override { return QSize(500, 380); }
    void _confirm_import(const std::vector<helpers::MidiNote>& notes, const std::optional<std::vector<int>>& channels,
                         std::function<void()> proceed) override;
    QString _import_log_line(int kept, const QString& file_name, const std::optional<std::vector<int>>& channels,
                             const QString& suffix) const override;

private:
    void _build_ui();
    void _set_follow_group_visible(bool visible);
    void _update_scene_bounds();
    int _jump() const;
    int _octave() const;
};

class NodeTracker : public helpers::SequencerProxy {
    Q_OBJECT
public:
    NodeTracker(QGraphicsItem* parent, TrackerModel* model);

    TrackerWidget* widget_instance() const { return widget_; }
    TrackerModel* model() const { return widget_ ? &widget_->model() : nullptr; }

    // Scale 2.0 for index 1, else 1.0; nothing when the scale is unchanged.
    void set_size_index(int index) override;
    void update_transport(double beat, bool playing, bool powered) override;

private:
    QPointer<TrackerWidget> widget_;
};

}  // namespace duderev::tracker
