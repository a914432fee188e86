// The modular tool's two-row toolbar, the capsule breadcrumb bar under it and
// the plain-widget knob of the toolbar. They own no behaviour beyond their
// looks: user actions leave as signals, state comes back through setters.
// UI thread only.
#pragma once

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

#include "settings/theme.h"

class QButtonGroup;
class QHBoxLayout;
class QMenu;

namespace duderev {

class ToolContext;

// A knob for ordinary layouts, painted in the current knob style.
class KnobWidget : public QWidget {
    Q_OBJECT
public:
    KnobWidget(double min_val, double max_val, double default_val, bool is_log = false, bool is_int = false,
               const QString& unit = QString(), int size = 30, QWidget* parent = nullptr);

    double min_val;
    double max_val;
    double value;
    double default_val;
    bool is_log;
    bool is_int;
    QString unit;
    bool is_bipolar;

    // Clamps (and rounds when whole-number); emits nothing.
    void setValue(double v);

signals:
    // User drags and double-click resets only.
    void valueChanged(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // The dial position of a value: 0..1, the cube root for a cube-law knob.
    double _position_of(double v) const;
    // Clamped to the range, rounded (ties to even) when whole-number.
    double _clamped(double v) const;
    // Stores, repaints and emits when the value moves by more than 1e-6.
    void _user_set(double v);

    double drag_start_y_ = 0.0;
    double drag_start_value_ = 0.0;
};

// The voices drop-down: draws its frame, then the current text centred.
class CenteredComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The grid drop-down: the styled box with its arrow, a small triangle in
// COLOR_UI_LIGHT 8 px from the right edge.
class ArrowComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A slider whose left double-click returns it to 0.
class ZoomSlider : public QSlider {
    Q_OBJECT
public:
    explicit ZoomSlider(Qt::Orientation orientation, QWidget* parent = nullptr) : QSlider(orientation, parent) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A left-aligned drop-down button with a caret that keeps its full text and
// shows it elided to its width.
class ElidedMenuButton : public QPushButton {
    Q_OBJECT
public:
    explicit ElidedMenuButton(const QString& text, QWidget* parent = nullptr);

    QLabel* caret() const { return caret_; }
    // Shows `full_text` (name plus `suffix`) elided in the middle so that the
    // suffix always shows.
    void set_elided(const QString& name, const QString& suffix = QString());
    void refresh_elide();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* caret_;
    QString name_;
    QString suffix_;
};

class MainToolbar : public QWidget, public ThemedWidget {
    Q_OBJECT
public:
    MainToolbar(ToolContext* context, QWidget* parent = nullptr);

    void update_filename(const QString& name, bool modified);
    void set_presets_state(bool enabled, const QString& label = QStringLiteral("Presets"),
                           std::optional<int> count = std::nullopt);
    QString get_wire_mode() const;
    void set_wire_mode(const QString& mode);
    void update_cpu(double load);
    void set_engine_state(bool on);
    void set_play_state(bool playing);
    void set_daw_mode(bool on);
    void _apply_theme() override;

    // First row.
    QPushButton* menu_btn = nullptr;
    QPushButton* tree_btn = nullptr;
    QPushButton* claude_btn = nullptr;
    QPushButton* nks_btn = nullptr;  // developer mode only, else null
    QPushButton* log_btn = nullptr;
    QPushButton* engine_btn = nullptr;
    CenteredComboBox* voices_combo = nullptr;
    QPushButton* rewind_btn = nullptr;
    QPushButton* play_btn = nullptr;
    QPushButton* clock_btn = nullptr;
    QLabel* bpm_label = nullptr;
    QDoubleSpinBox* bpm_spinbox = nullptr;
    QLabel* vol_label = nullptr;
    KnobWidget* vol_dial = nullptr;
    QComboBox* grid_combo = nullptr;
    QPushButton* minimap_btn = nullptr;
    ZoomSlider* zoom_slider = nullptr;
    QPushButton* wire_show_btn = nullptr;
    QPushButton* wire_hide_btn = nullptr;
    QPushButton* wire_solo_btn = nullptr;
    QLabel* cpu_label = nullptr;
    QPushButton* about_btn = nullptr;

    // Second row.
    QPushButton* new_btn = nullptr;
    QPushButton* load_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* save_as_btn = nullptr;
    ElidedMenuButton* tovras_btn = nullptr;
    ElidedMenuButton* presets_btn = nullptr;
    QPushButton* preset_save_btn = nullptr;
    QPushButton* preset_prev_btn = nullptr;
    QPushButton* preset_next_btn = nullptr;

    // Readout state.
    double smoothed_cpu() const { return cpu_smoothed_; }
    bool cpu_overloaded() const { return cpu_overloaded_; }
    bool daw_mode() const { return daw_mode_; }

signals:
    void menu_clicked();
    void tree_toggled(bool on);
    void claude_toggled(bool on);
    void nks_toggled(bool on);
    void log_toggled(bool on);
    void engine_toggled(bool on);
    void polyphony_changed(int index);
    void rewind_clicked();
    void play_toggled(bool on);
    void bpm_changed(double bpm);
    void vol_changed(double volume);
    void grid_changed(const QString& text);
    void minimap_toggled(bool on);
    void zoom_changed(int level);
    void wire_mode_changed(const QString& mode);
    void about_clicked();
    void patch_new_requested();
    void patch_load_requested();
    void patch_save_requested();
    void patch_save_as_requested();
    void tovras_menu_requested();
    void presets_menu_requested();
    void preset_save_requested();
    void preset_step_requested(int step);

private:
    void _build_first_row(QHBoxLayout* row);
    void _build_second_row(QHBoxLayout* row);
    QLabel* _separator();
    void _add_sep(QHBoxLayout* row);
    QPushButton* _square_button(const QString& tooltip, bool checkable);
    void _reload_icons();
    void _style_cpu_label();
    void _fit_cpu_label();

    ToolContext* context_;
    QString patch_name_ = QStringLiteral("Untitled");
    bool patch_dirty_ = false;
    QString preset_label_ = QStringLiteral("Presets");
    bool daw_mode_ = false;
    double cpu_smoothed_ = 0.0;
    int cpu_counter_ = 0;
    bool cpu_overloaded_ = false;
    std::vector<QLabel*> separators_;
    QMap<QString, QPushButton*> wire_buttons_;
    QButtonGroup* wire_group_ = nullptr;
    std::vector<QLabel*> carets_;
};

// The strip that shows the capsule path and jumps back up it.
class BreadcrumbBar : public QWidget, public ThemedWidget {
    Q_OBJECT
public:
    explicit BreadcrumbBar(QWidget* parent = nullptr);

    void update_path(const QStringList& path);
    void _apply_theme() override;

    const QStringList& path() const { return path_; }
    // The overflow list of the last rebuild, or null.
    QMenu* overflow_menu() const { return overflow_menu_; }

signals:
    void depth_clicked(int depth);

private:
    QPushButton* _home_crumb(const QString& name, bool current);
    QPushButton* _name_crumb(const QString& name, int depth, bool current);
    QLabel* _separator();

    QHBoxLayout* row_;
    QStringList path_;
    QMenu* overflow_menu_ = nullptr;
};

}  // namespace duderev
