// The theme editor: a non-modal window that edits every themable entry of the
// constants table with live preview, and saves the result as a theme document
// in the user's themes folder. UI thread only.
#pragma once

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/theme.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace duderev {

class ShellWindow;

// A swatch button that shows a colour text and opens the colour picker.
class ColorButton : public QPushButton {
    Q_OBJECT
public:
    // Opens the colour picker; returns the chosen colour text or an empty
    // text when cancelled. Replaceable for tests.
    using Picker = std::function<QString(QWidget* parent, const QString& current, bool with_alpha)>;
    static Picker& picker();

    ColorButton(const QString& hex, bool with_alpha, QWidget* parent = nullptr);

    QString color_hex() const { return hex_; }
    bool with_alpha() const { return with_alpha_; }
    // Stores and shows `hex`; emits color_changed when `emit_signal`. Nothing
    // happens when `hex` is the current text.
    void set_color_hex(const QString& hex, bool emit_signal);

signals:
    void color_changed(const QString& hex);

private:
    void _restyle();
    void _pick();

    QString hex_;
    bool with_alpha_;
};

// Two swatches, top and bottom stop of a module-body gradient.
class GradientControl : public QWidget {
    Q_OBJECT
public:
    GradientControl(const QString& top, const QString& bottom, QWidget* parent = nullptr);

    QStringList values() const;

    ColorButton* top;
    ColorButton* bottom;

signals:
    void gradient_changed(const QStringList& values);
};

struct ThemeSavePathCheck {
    bool ok = false;
    QString theme_name;
    QString path;
    QString error;
};

// The chosen path must lie inside the user themes folder (links and ".."
// resolved) and name a theme: the file name without extension, trimmed, not
// empty and not beginning with ".".
ThemeSavePathCheck _validate_theme_save_path(const QString& chosen_path, const QString& user_themes_dir);

// Writes the current themable values of the constants table as the theme
// `theme_name` to `path`: beside the target first, then renamed over it, so
// the file is always a whole theme. Returns the error text, empty on success.
QString _write_theme_file(const QString& path, const QString& theme_name);

// The style names a drop-down of the style kinds offers ("knob_style",
// "button_style", "led_style", "trigger_style"). The face kit installs the
// registry's names; until then the current and default values are offered.
using StyleNamesProvider = std::function<QStringList(const std::string& type_tag)>;
void set_style_names_provider(StyleNamesProvider provider);

class ThemeEditor : public QWidget, public ThemedWidget {
    Q_OBJECT
public:
    // The questions the editor asks; replaceable for tests.
    enum class CloseChoice { Save, Discard, KeepEditing };
    struct Dialogs {
        // Returns the chosen file path, or an empty text when cancelled.
        std::function<QString(QWidget* parent, const QString& title, const QString& seed, const QString& filter)>
            save_path;
        // kind: "error" or "warning".
        std::function<void(QWidget* parent, const QString& kind, const QString& title, const QString& text)> message;
        std::function<CloseChoice(QWidget* parent)> close_prompt;
    };
    Dialogs dialogs;

    // `main_window` must also be the ThemeHost of the application.
    explicit ThemeEditor(ShellWindow* main_window);

    void _apply_theme() override;

    bool is_dirty() const { return dirty_; }
    const QString& snapshot_name() const { return snapshot_name_; }
    // Writes a control's value into the table, marks dirty and refreshes live.
    void _commit(const std::string& key, const nlohmann::ordered_json& value);
    void _reset_row(const std::string& key);
    void _on_discard();
    // Returns true when the theme was saved and made current.
    bool _on_save();

    QWidget* control(const std::string& key) const;
    QPushButton* discard_btn() const { return discard_btn_; }
    QPushButton* save_btn() const { return save_btn_; }
    QPushButton* done_btn() const { return done_btn_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build();
    QWidget* _make_control(const std::string& key, const std::string& type);
    QComboBox* _make_list(const std::string& key, const QStringList& items, const QString& selected);
    void _set_dirty(bool dirty);
    void _update_title();
    void _sync_controls();
    void _store_geometry();
    void _restore_geometry();
    void _install_tool_tooltip_blocker();
    bool _switch_theme(const QString& name);

    ShellWindow* main_window_;
    ThemeHost* host_;
    QString snapshot_name_;
    bool dirty_ = false;
    std::map<std::string, QWidget*> controls_;
    std::map<std::string, std::string> types_;
    std::vector<QLabel*> section_titles_;
    std::vector<QPushButton*> reset_buttons_;
    std::vector<QComboBox*> lists_;
    QPushButton* discard_btn_ = nullptr;
    QPushButton* save_btn_ = nullptr;
    QPushButton* done_btn_ = nullptr;
};

}  // namespace duderev
