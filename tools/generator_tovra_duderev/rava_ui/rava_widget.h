// The Voro Vodaz face: the game's settings (mode, speed, winning score, start
// and stop, reset, the three notes) above the painted playing field, and
// NodeRava, the proxy that puts it on the module's node. The face owns the
// settings and sends them as 8 floats; the game itself runs in the engine and
// the UI tick hands its state over. UI thread only.
#pragma once

#include <QComboBox>
#include <QGraphicsProxyWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

#include <array>
#include <optional>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"

namespace duderev::rava_ui {

using nodes::Sequence;

inline constexpr int FIELD_W = 400;
inline constexpr int FIELD_H = 400;
inline constexpr int PAD_W = 80;
inline constexpr int PAD_H = 12;
inline constexpr int BALL_R = 6;
inline constexpr int FIELD_PX = 300;
inline constexpr int SIDE_MARGIN = 8;
inline constexpr int CONTROLS_H = 30;
inline constexpr int NOTE_ROW_H = 30;
inline constexpr int PANEL_W = FIELD_PX + 2 * SIDE_MARGIN + 32;   // 348
inline constexpr int PANEL_H = FIELD_PX + CONTROLS_H + NOTE_ROW_H + 24;  // 384
inline constexpr int DEFAULT_SPEED_IDX = 3;
inline constexpr int ST_IDLE = 0;
inline constexpr int ST_SERVE = 1;
inline constexpr int ST_PLAYING = 2;
inline constexpr int RESET_MASK = 1073741823;

extern const char* const SPEED_LABELS[6];

class RavaField : public QWidget {
    Q_OBJECT
public:
    explicit RavaField(QWidget* parent = nullptr);
    Q_INVOKABLE void _rebuild_palette();

    double ball_x = 200, ball_y = 200;
    double red_x = 160, blue_x = 160;
    int red_score = 0, blue_score = 0;
    int state = ST_IDLE;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor bg_, outline_;
};

class RavaWidget : public QWidget {
    Q_OBJECT
public:
    using GameState = std::array<double, 7>;

    explicit RavaWidget(QWidget* parent = nullptr);

    Sequence get_data() const;
    // The disk form: running and the reset counter neutralised.
    Sequence get_save_data() const;
    // Fewer than 8 values are ignored; else the settings, the controls and one signal.
    void load_data(const Sequence& data);
    // True when any of the seven values changed (and the field repaints).
    bool update_game_state(double ball_x, double ball_y, double red_x, double blue_x, int red_score, int blue_score,
                           int state);
    Q_INVOKABLE void _rebuild_palette();

    int _mode = 0;
    int _speed_idx = DEFAULT_SPEED_IDX;
    int _top_score = 10;
    bool _running = true;
    int _reset_seq = 0;
    int _red_note = 60;
    int _blue_note = 62;
    int _win_note = 64;
    std::optional<GameState> _last_game_state;

    QComboBox* mode_combo;
    QComboBox* speed_combo;
    QSpinBox* top_spin;
    QPushButton* run_btn;
    QPushButton* reset_btn;
    QSpinBox* red_spin;
    QSpinBox* blue_spin;
    QSpinBox* win_spin;
    RavaField* field;

signals:
    void sequence_changed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _push_controls();
    void _restyle();
};

class NodeRava : public QGraphicsProxyWidget, public nodes::FaceItemApi, public UiTickFaceApi {
    Q_OBJECT
public:
    explicit NodeRava(QGraphicsItem* parent);

    RavaWidget* widget_instance() const { return widget_; }

    bool has_sequence() const override { return widget_ != nullptr; }
    Sequence get_data() const override { return widget_ ? widget_->get_data() : Sequence(); }
    bool has_save_data() const override { return true; }
    Sequence get_save_data() const override { return widget_ ? widget_->get_save_data() : Sequence(); }
    void load_data(const Sequence& data) override {
        if (widget_) widget_->load_data(data);
    }
    bool offers_game_state() const override { return true; }
    void update_game_state(float ball_x, float ball_y, float red_x, float blue_x, int red_score, int blue_score,
                           int state) override;
    Q_INVOKABLE void _rebuild_palette() override;

signals:
    void sequence_changed();

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void wheelEvent(QGraphicsSceneWheelEvent* event) override;

private:
    QPointer<RavaWidget> widget_;
};

// Makes the node build this face for the Voro Vodaz.
void install_rava_face();

}  // namespace duderev::rava_ui
