// Themes: the theme manager that finds theme documents in the built-in and
// user folders and writes a chosen theme into the constants table, the
// refresh pipeline that re-styles the window after a change, the global
// stylesheet and the shared drop-down stylesheet builder. UI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

class QWidget;

namespace duderev {

class BaseTool;
class ThemeManager;

inline constexpr const char* DEFAULT_THEME_NAME = "Tovra Default";

// A widget that re-composes its own stylesheets from the current constants
// when the theme changes. A widget may instead offer a Q_INVOKABLE method or a
// slot named `_apply_theme()`; the refresh walk calls either.
class ThemedWidget {
public:
    virtual ~ThemedWidget() = default;
    virtual void _apply_theme() = 0;
};

// What the menus, the theme editor and the assistant reach of the main window
// for themes. The main window implements it.
class ThemeHost {
public:
    virtual ~ThemeHost() = default;

    virtual ThemeManager* theme_manager() const = 0;
    // The one theme switch: apply, store `current_theme`, refresh, log.
    virtual void _on_theme_changed(const QString& theme_name) = 0;
    // Opens the theme editor or raises the open one.
    virtual void _show_theme_editor() = 0;
    // The open theme editor window, or null (the Themes menu is disabled
    // while it is open).
    virtual QWidget* theme_editor() const = 0;

    // The theme host that is the top-level window of `widget` (or owns that
    // window, for a detached panel), or null.
    static ThemeHost* of(QWidget* widget);
};

class ThemeManager {
public:
    using Json = nlohmann::ordered_json;
    // Receives the scan's report lines; the default prints to standard output.
    using Printer = std::function<void(const QString& line)>;

    // `user_dir` empty means no user folder. Takes the defaults snapshot, then scans.
    explicit ThemeManager(QString internal_dir, QString user_dir = {}, Printer printer = {});

    // Rescans both folders and rebuilds `themes` and `theme_tree`.
    void load_themes();
    // Rescans, then returns every theme name in natural order.
    QStringList get_theme_names();
    // Rescans, then returns the display tree: an object in which an object
    // value is a folder and a text value is a theme leaf (key = value = name).
    Json get_theme_tree();

    // Restores the defaults, then writes the theme's values into the constants
    // table. Only the themable keys are written, each checked against its
    // type; other keys and wrong values are skipped with a report line. An
    // unknown name applies "Tovra Default".
    void apply_theme(const QString& theme_name);
    // What the last apply_theme refused (one line per entry), and the theme
    // files the last scan could not read: for the user to see on screen.
    const QStringList& refused() const { return refused_; }
    const QStringList& unreadable_files() const { return unreadable_files_; }

    // Calls `_apply_theme` on `root` and every descendant widget that offers
    // it; a failing widget is skipped.
    static void reapply_themed_widgets(QWidget* root);
    // The refresh pipeline without reloading a theme: global stylesheet on the
    // window (and its log views), the widget walk, then the tool's
    // apply_theme_to_widgets when it offers it.
    void apply_live_theme_change(QWidget* window, BaseTool* tool);
    // Selects the Fusion style (kept inside the tooltip-delay proxy), names
    // the central widget "MainAppWindow" and sets the global stylesheet.
    static void apply_theme_stylesheet(QWidget* window);
    // The global stylesheet composed from the current constants.
    static QString theme_stylesheet();

    const QString& internal_dir() const { return internal_dir_; }
    const QString& user_dir() const { return user_dir_; }
    // Theme name -> parsed document.
    const std::map<QString, Json>& themes() const { return themes_; }
    const Json& theme_tree() const { return theme_tree_; }
    // Entry name -> default value of every restorable entry.
    const Json& default_cache() const { return default_cache_; }

private:
    void _scan_root(const QString& root);
    void _insert_leaf(const QString& relative_dir, const QString& theme_name);
    void _print(const QString& line) const;

    QString internal_dir_;
    QString user_dir_;
    Printer printer_;
    std::map<QString, Json> themes_;
    Json theme_tree_ = Json::object();
    Json default_cache_ = Json::object();
    QStringList refused_;
    QStringList unreadable_files_;
};

// Natural order: digit runs compare as numbers, other runs in lower case
// ("Theme 2" before "Theme 10").
bool natural_less(const QString& a, const QString& b);
void natural_sort(QStringList& names);

// Arguments of combo_stylesheet; the five colours are required.
struct ComboStyle {
    QString background;
    QString text;
    QString border;
    QString hover_background;
    QString hover_text;
    int font_px = 10;
    int item_padding_px = 4;
    QString base_padding = QStringLiteral("padding: 4px;");
    int border_radius_px = 2;
    bool hide_dropdown = true;
    bool dropdown_left_border = false;
    QString scroll_track;         // empty: the background
    QString scroll_handle;        // empty: the border colour
    QString scroll_handle_hover;  // empty: the hover background
    int scroll_width_px = 10;
    QString popup_text;   // empty: the text colour
    QString font_weight;  // empty: no weight rule
};

// The stylesheet of a themed drop-down: closed box, drop-down area, popup
// list and the popup's scroll bar.
QString combo_stylesheet(const ComboStyle& style);
QString combo_stylesheet(const QString& background, const QString& text, const QString& border,
                         const QString& hover_background, const QString& hover_text, int font_px = 10,
                         int item_padding_px = 4, const QString& base_padding = QStringLiteral("padding: 4px;"),
                         int border_radius_px = 2, bool hide_dropdown = true, bool dropdown_left_border = false);

}  // namespace duderev
