/*
 * Finds theme files, applies one to the shared node constants and restyles the widgets from those
 * constants. A scan reads two folder trees into a map from name to document and a nested tree for
 * menus. apply_theme() first restores the defaults cached at construction, then sets the entries
 * that pass the schema. It changes values only: apply_live_theme_change() has to follow, because
 * stylesheets and themed widgets read the constants when they are rebuilt. The rest builds the
 * window and combo box stylesheets and sorts names with numbers in natural order.
 */
#include "settings/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <iostream>
#include <optional>

#include "settings/logger.h"
#include "settings/theme_schema.h"
#include "tools/base_tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/shell_window.h"

namespace duderev {

namespace nc = node_constants;
namespace schema = theme_schema;
using Json = ThemeManager::Json;

namespace {

// Selects the constants whose start values are cached and put back before each theme. An entry
// that themes may set but that is not matched here would keep its value from one theme to the
// next.
bool is_restorable(const std::string& name) {
    static const char* const extra[] = {"KNOB_STYLE", "BUTTON_STYLE", "TOGGLE_STYLE", "LED_STYLE",  "TRIGGER_STYLE",
                                        "GRID_THICKNESS", "NODE_CORNER_RADIUS", "FONT_APP", "FONT_HEADER",
                                        "FONT_MONO"};
    if (name.rfind("COLOR_", 0) == 0 || name.rfind("NODE_BG_", 0) == 0) return true;
    return std::find(std::begin(extra), std::end(extra), name) != std::end(extra);
}

// The colour list is empty, so applying this theme just leaves the restored defaults in force.
Json fallback_theme() { return Json{{"theme_name", DEFAULT_THEME_NAME}, {"colors", Json::object()}}; }

// Path order: component by component, as a path sort does.
bool path_less(const QString& a, const QString& b) {
    // Comparing whole strings would let characters below '/' split a folder from its content:
    // "a-b/x.json" would come before "a/x.json", as '-' sorts before '/'. By component, "a" is
    // less than "a-b", so the folder "a" comes first.
    const QStringList pa = a.split('/');
    const QStringList pb = b.split('/');
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

QStringList json_files_under(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(".json", Qt::CaseInsensitive)) files << path;
    }
    // The directory iterator promises no order. Sorting makes the scan repeatable, which matters
    // when two files share a theme name and their times do not decide.
    std::sort(files.begin(), files.end(), path_less);
    return files;
}

// Gives no value when the file has vanished since it was listed or its time is invalid; the
// collision check then falls back to path order.
std::optional<QDateTime> modification_time(const QString& path) {
    const QFileInfo info(path);
    const QDateTime t = info.lastModified();
    if (!info.exists() || !t.isValid()) return std::nullopt;
    return t;
}

// Calls a widget's `_apply_theme`, whichever way it offers it.
void call_apply_theme(QWidget* widget) {
    if (auto* themed = dynamic_cast<ThemedWidget*>(widget)) {
        themed->_apply_theme();
        return;
    }
    // A widget outside the ThemedWidget interface is reached by name, which works only if its
    // method takes no arguments and is known to the meta-object system, as a slot or an invokable.
    if (widget->metaObject()->indexOfMethod("_apply_theme()") >= 0)
        QMetaObject::invokeMethod(widget, "_apply_theme", Qt::DirectConnection);
}

void select_fusion_style() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    // The tooltip-delay proxy stays and gets Fusion as its base.
    if (auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style())) {
        // QApplication::setStyle() would replace the proxy along with its behaviour, so only its
        // base is changed. The name test keeps repeated theme changes from creating a new Fusion
        // style each time.
        QStyle* base = proxy->baseStyle();
        if (base && base->name().compare("fusion", Qt::CaseInsensitive) == 0) return;
        if (QStyle* fusion = QStyleFactory::create("Fusion")) proxy->setBaseStyle(fusion);
        return;
    }
    if (QApplication::style() && QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) == 0) return;
    QApplication::setStyle("Fusion");
}

QString c(const char* name) { return nc::text(name); }

// One Python-like "{}" substitution pass over a rule template.
QString fill(QString rules, const std::vector<std::pair<QString, QString>>& values) {
    // The braces are part of the search text, so {CONTROL} does not match inside {CONTROL_DARK}. A
    // placeholder without a pair in the list stays in the text as it is.
    for (const auto& kv : values) rules.replace("{" + kv.first + "}", kv.second);
    return rules;
}

}  // namespace

// Starts at the widget's own window and climbs from window to owning window until one implements
// ThemeHost. For a button in a detached panel, the panel is tried first and then the main window.
// A null widget, or a chain without a host, gives null.
ThemeHost* ThemeHost::of(QWidget* widget) {
    // Detached panels are windows of their own, owned by the main window.
    for (QWidget* w = widget ? widget->window() : nullptr; w;
         w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        if (auto* host = dynamic_cast<ThemeHost*>(w)) return host;
    }
    return nullptr;
}

ThemeManager::ThemeManager(QString internal_dir, QString user_dir, Printer printer)
    : internal_dir_(std::move(internal_dir)), user_dir_(std::move(user_dir)), printer_(std::move(printer)) {
    // These values must be taken before a theme has been applied, since apply_theme() treats them
    // as the defaults to return to. Scanning the folders does not change the constants.
    for (const std::string& name : nc::names())
        if (is_restorable(name)) default_cache_[name] = nc::get(name);
    load_themes();
}

void ThemeManager::_print(const QString& line) const {
    if (printer_) {
        printer_(line);
        return;
    }
    std::cout << line.toStdString() << std::endl;
}

// Rebuilds everything from disk, so references into the old map or tree do not survive the call.
// The built-in default is entered first, which means a theme always exists under that name even
// with no folders; a file with the same name replaces it.
void ThemeManager::load_themes() {
    themes_.clear();
    unreadable_files_.clear();
    themes_[DEFAULT_THEME_NAME] = fallback_theme();
    theme_tree_ = Json::object();
    theme_tree_[DEFAULT_THEME_NAME] = DEFAULT_THEME_NAME;
    // The user folder comes second, so its theme replaces an internal one of the same name
    // whatever their dates: file times are compared only within one root.
    for (const QString& root : {internal_dir_, user_dir_}) {
        if (root.isEmpty() || !QFileInfo(root).isDir()) continue;
        _scan_root(root);
    }
}

// Loads the theme files below one root. A bad file is reported and skipped, so it does not stop
// the others from loading.
void ThemeManager::_scan_root(const QString& root) {
    struct Seen {
        QString file;
        std::optional<QDateTime> mtime;
    };
    // Remembers which file supplied each name during this scan only. Being local, it knows nothing
    // of the other root, so an override across roots prints no collision message.
    std::map<QString, Seen> seen;
    const QDir root_dir(root);
    for (const QString& file : json_files_under(root)) {
        Json doc;
        try {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
            const QByteArray bytes = f.readAll();
            doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
            // JSON without both keys is taken to be something other than a theme and passed over
            // silently. Once both are present, a wrong type counts as a broken theme and is
            // reported.
            if (!doc.is_object() || !doc.contains("theme_name") || !doc.contains("colors")) continue;
            if (!doc["theme_name"].is_string() || doc["theme_name"].get_ref<const std::string&>().empty())
                throw std::runtime_error("\"theme_name\" must be a non-empty text");
            if (!doc["colors"].is_object()) throw std::runtime_error("\"colors\" must be an object");
        } catch (const std::exception& e) {
            const QString line = QString("Failed to load theme %1: %2").arg(file, QString::fromUtf8(e.what()));
            unreadable_files_ << line;
            _print(line);
            continue;
        }
        const QString tname = QString::fromStdString(doc["theme_name"].get<std::string>());
        const std::optional<QDateTime> mtime = modification_time(file);
        auto prev = seen.find(tname);
        if (prev != seen.end()) {
            // Only a file known to be strictly older loses. With equal or unknown times the later
            // path wins: of a.json and b.json with the same time, b.json is kept.
            if (mtime && prev->second.mtime && *mtime < *prev->second.mtime) {
                _print(QString::fromUtf8("Theme name collision: '%1' \u2014 %2 is older than %3; keeping the newer file.")
                           .arg(tname, file, prev->second.file));
                continue;
            }
            _print(QString::fromUtf8("Theme name collision: '%1' \u2014 %2 replaces older %3 (newest file wins).")
                       .arg(tname, file, prev->second.file));
        }
        seen[tname] = Seen{file, mtime};
        themes_[tname] = std::move(doc);
        // The leaf is placed by the file's folder relative to the root, but labelled with the
        // theme name from the document, not the file name.
        _insert_leaf(root_dir.relativeFilePath(QFileInfo(file).absolutePath()), tname);
    }
}

// Walks down the tree, creating a branch for each missing folder. A theme "Dusk" in "Dark/Warm"
// ends up under "Dark", then "Warm"; a file directly in the root has the relative folder "." and
// becomes a top-level leaf.
void ThemeManager::_insert_leaf(const QString& relative_dir, const QString& theme_name) {
    Json* node = &theme_tree_;
    for (const QString& part : relative_dir.split('/', Qt::SkipEmptyParts)) {
        if (part == ".") continue;
        const std::string key = part.toStdString();
        // If a theme already holds this folder's name at the same level, its leaf is replaced by
        // the branch, since one key cannot be both.
        if (!node->contains(key) || !(*node)[key].is_object()) (*node)[key] = Json::object();
        node = &(*node)[key];
    }
    const std::string leaf = theme_name.toStdString();
    // The same rule from the other side: a folder keeps its key and the leaf is not added. The
    // theme can still be applied by name, because the map does not depend on the tree.
    if (node->contains(leaf) && (*node)[leaf].is_object()) return;
    (*node)[leaf] = leaf;
}

// Every call scans the folders again, so files added or removed since the last scan are reflected.
// That means disk access and possibly repeated messages on each call.
QStringList ThemeManager::get_theme_names() {
    load_themes();
    QStringList names;
    for (const auto& kv : themes_) names << kv.first;
    natural_sort(names);
    return names;
}

Json ThemeManager::get_theme_tree() {
    load_themes();
    return theme_tree_;
}

void ThemeManager::apply_theme(const QString& theme_name) {
    // A theme file added since the last scan is found by a rescan.
    if (!themes_.count(theme_name)) load_themes();
    auto it = themes_.find(theme_name);
    // A name that is still unknown after the rescan selects the default theme instead of failing.
    if (it == themes_.end()) it = themes_.find(DEFAULT_THEME_NAME);
    refused_.clear();
    // Restoring first means a theme file needs only the entries it changes, and nothing set by the
    // previous theme is left behind where the new one is silent.
    for (const auto& kv : default_cache_.items()) nc::set(kv.key(), kv.value());
    if (it == themes_.end()) return;
    const Json& colors = it->second["colors"];
    for (const auto& kv : colors.items()) {
        const std::string& key = kv.key();
        // Names the constants do not have are skipped without a message. Known names that may not
        // be themed, or whose values fail the check, are listed in refused_ and printed, and the
        // remaining entries still apply.
        if (!nc::contains(key)) continue;
        if (!schema::is_aesthetic(key)) {
            refused_ << QString("%1 is not a themable entry").arg(QString::fromStdString(key));
            _print(QString("Theme '%1': %2 is not a themable entry; ignored.")
                       .arg(it->first, QString::fromStdString(key)));
            continue;
        }
        const std::string problem = schema::check_value(key, kv.value());
        if (!problem.empty()) {
            // The value is cut to 40 characters to keep the line short. Passing all three texts in
            // one arg() call fills them in a single pass, so a "%1" inside a theme's value is not
            // taken for a placeholder.
            refused_ << QString("%1 = %2: %3")
                            .arg(QString::fromStdString(key), QString::fromStdString(kv.value().dump()).left(40),
                                 QString::fromStdString(problem));
            _print(QString("Theme '%1': %2 ignored: %3.")
                       .arg(it->first, QString::fromStdString(key), QString::fromStdString(problem)));
            continue;
        }
        nc::set(key, kv.value());
    }
}

void ThemeManager::reapply_themed_widgets(QWidget* root) {
    if (!root) return;
    // Guarded pointers are needed because a widget's _apply_theme may rebuild its content and
    // delete children still in this list; those turn null and are skipped. Widgets created during
    // the pass are not in the list.
    QList<QPointer<QWidget>> widgets;
    widgets << root;
    for (QWidget* w : root->findChildren<QWidget*>()) widgets << w;
    for (const QPointer<QWidget>& w : widgets) {
        if (!w) continue;
        // One widget that throws must not keep the remaining ones from being restyled.
        try {
            call_apply_theme(w);
        } catch (...) {
        }
    }
}

// Expects the constants to hold the new theme already. The general stylesheet goes on first, then
// the widgets apply their own styling, and last the tool, if there is one and it offers a step of
// its own.
void ThemeManager::apply_live_theme_change(QWidget* window, BaseTool* tool) {
    apply_theme_stylesheet(window);
    if (auto* shell = qobject_cast<ShellWindow*>(window)) {
        // Either log view may be absent, so each is tested before it gets a stylesheet of its own.
        for (LogView* view : {shell->log_view_detached(), shell->log_view_pinned()})
            if (view) apply_theme_stylesheet(view);
    }
    reapply_themed_widgets(window);
    if (tool && tool->offers_apply_theme_to_widgets()) tool->apply_theme_to_widgets();
}

// The style is selected even when the window is null, since it belongs to the application and not
// to one window.
void ThemeManager::apply_theme_stylesheet(QWidget* window) {
    select_fusion_style();
    if (!window) return;
    // The name ties the central widget to the gradient rule #MainAppWindow. It is set before the
    // stylesheet, because Qt does not re-evaluate selectors when an object name changes later.
    if (auto* main = qobject_cast<QMainWindow*>(window))
        if (QWidget* central = main->centralWidget()) central->setObjectName("MainAppWindow");
    window->setStyleSheet(theme_stylesheet());
}

// Builds the text afresh from the current constants at each call, so a string kept from before a
// theme change shows the old colours.
QString ThemeManager::theme_stylesheet() {
    // Each placeholder used in the template needs a pair here. The literal braces of the rules are
    // followed by a space or a line break, so they cannot be mistaken for one.
    const std::vector<std::pair<QString, QString>> v = {
        {"MID", c("COLOR_BG_MID")},
        {"AUDIO", c("COLOR_AUDIO")},
        {"TEXT", c("COLOR_TEXT_DEFAULT")},
        {"FONT", nc::font_app()},
        {"HW", c("COLOR_HARDWARE_BG")},
        {"BORDER", c("COLOR_BORDER_IDLE")},
        {"HOVER", c("COLOR_BG_HOVER")},
        {"PRESSED", c("COLOR_BG_PRESSED")},
        {"DISABLED", c("COLOR_TEXT_DISABLED")},
        {"CONTROL", c("COLOR_CONTROL")},
        {"CONTROL_DARK", c("COLOR_CONTROL_DARK")},
        {"TIP_BG", c("COLOR_TOOLTIP_BG")},
        {"TIP_TEXT", c("COLOR_TOOLTIP_TEXT")},
        {"TIP_BORDER", c("COLOR_TOOLTIP_BORDER")},
        {"TIP_V", QString::number(nc::integer("TOOLTIP_PADDING_V"))},
        {"TIP_H", QString::number(nc::integer("TOOLTIP_PADDING_H"))},
        {"TIP_R", QString::number(nc::integer("TOOLTIP_BORDER_RADIUS"))},
    };
    return fill(QStringLiteral(R"(
#MainAppWindow {
    background: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:6, stop:0 {MID}, stop:1 {AUDIO});
}
QWidget { background-color: {MID}; color: {TEXT}; font-family: "{FONT}"; font-size: 14px; }
QLabel { background: transparent; }
QLabel#headerLabel { padding: 0px; margin: 0px; min-height: 20px; max-height: 20px; background: transparent; }
QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QPushButton {
    background-color: {HW}; border: 1px solid {BORDER}; border-radius: 4px; padding: 4px 8px;
    color: {TEXT}; font-size: 14px; selection-background-color: {HOVER}; selection-color: {TEXT};
}
QPushButton:hover { background-color: {HOVER}; }
QPushButton:pressed { background-color: {PRESSED}; }
QPushButton:disabled { background-color: {HW}; color: {DISABLED}; border: 1px solid {BORDER}; }
QCheckBox { background: transparent; color: {TEXT}; spacing: 6px; }
QCheckBox::indicator { width: 10px; height: 10px; border-radius: 6px; }
QCheckBox::indicator:unchecked { border: 1px solid {BORDER}; background-color: {HW}; }
QCheckBox::indicator:checked { border: 1px solid {CONTROL_DARK}; background-color: {CONTROL}; }
QComboBox { padding: 5px; border: 1px solid {BORDER}; combobox-popup: 0; }
QComboBox QAbstractItemView {
    background-color: {HW}; border: 1px solid {BORDER}; color: {TEXT}; font-size: 14px; outline: none;
}
QComboBox QAbstractItemView::item { background-color: {HW}; color: {TEXT}; padding: 5px; border: none; }
QComboBox QAbstractItemView::item:selected, QComboBox QAbstractItemView::item:hover { background-color: {HOVER}; }
QComboBox::drop-down { background-color: {BORDER}; border-left: 1px solid {BORDER}; }
QComboBox::down-arrow { width: 10px; height: 10px; color: {TEXT}; }
QComboBox QAbstractItemView QScrollBar:vertical { background: {MID}; width: 10px; margin: 0px; border: none; }
QComboBox QAbstractItemView QScrollBar::handle:vertical {
    background: {BORDER}; min-height: 20px; border-radius: 3px; margin: 1px;
}
QComboBox QAbstractItemView QScrollBar::handle:vertical:hover { background: {PRESSED}; }
QComboBox QAbstractItemView QScrollBar::add-line:vertical, QComboBox QAbstractItemView QScrollBar::sub-line:vertical {
    height: 0px; border: none; background: none;
}
QComboBox QAbstractItemView QScrollBar::add-page:vertical, QComboBox QAbstractItemView QScrollBar::sub-page:vertical {
    background: none;
}
QSlider { background: transparent; }
QSlider::groove:horizontal { background: {CONTROL}; height: 4px; border-radius: 4px; }
QSlider::handle:horizontal {
    background: {CONTROL}; border: 1px solid {CONTROL_DARK}; width: 12px; margin: -5px 0; border-radius: 5px;
}
QScrollBar:vertical { background: {MID}; width: 12px; margin: 0px; border: none; }
QScrollBar:horizontal { background: {MID}; height: 12px; margin: 0px; border: none; }
QScrollBar::handle:vertical { background: {BORDER}; min-height: 20px; border-radius: 5px; }
QScrollBar::handle:horizontal { background: {BORDER}; min-width: 20px; border-radius: 5px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: {PRESSED}; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; border: none; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical,
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }
QToolTip {
    background-color: {TIP_BG}; color: {TIP_TEXT}; border: 1px solid {TIP_BORDER};
    padding: {TIP_V}px {TIP_H}px; border-radius: {TIP_R}px;
}
QWidget#visualizer { padding: 0px; margin: 0px; }
QPushButton#toolMenuBtn { text-align: center; padding: 5px; padding-right: 20px; }
QPushButton#toolMenuBtn::menu-indicator {
    subcontrol-origin: padding; subcontrol-position: center right; right: 5px;
}
QMenu#ToolPickerMenu, QMenu#ToolPickerMenu QMenu {
    background-color: {HW}; border: 1px solid {BORDER}; color: {TEXT};
}
QMenu#ToolPickerMenu::item, QMenu#ToolPickerMenu QMenu::item { padding: 6px 24px; background: transparent; }
QMenu#ToolPickerMenu::item:selected, QMenu#ToolPickerMenu QMenu::item:selected {
    background-color: {HOVER}; color: {TEXT};
}
QMenu#ToolPickerMenu::separator, QMenu#ToolPickerMenu QMenu::separator {
    height: 1px; background: {BORDER}; margin: 4px 0px;
}
)"),
                v);
}

// Orders names so that numbers count by value: "Pad 2" splits into "Pad " and "2", "Pad 10" into
// "Pad " and "10". The text runs are equal, 2 is less than 10, and "Pad 2" comes first, where a
// plain comparison would put it second.
bool natural_less(const QString& a, const QString& b) {
    // Both sides alternate text, digits, text, ... starting with a (maybe
    // empty) text run, so runs at the same position are of the same kind.
    auto runs = [](const QString& s) {
        QStringList out;
        QString run;
        bool digits = false;
        for (const QChar ch : s) {
            // A change between digit and non-digit closes the current run. For "10a" the first
            // character already differs from the initial text state, so an empty run is stored and
            // the result is "", "10", "a".
            if (ch.isDigit() != digits) {
                out << run;
                run.clear();
                digits = !digits;
            }
            run += ch;
        }
        out << run;
        return out;
    };
    // Compares digit runs without converting them to integers, so their length cannot cause an
    // overflow.
    auto number_less = [](const QString& x, const QString& y) -> int {
        auto strip = [](const QString& s) {
            int i = 0;
            while (i < s.size() - 1 && s[i].digitValue() == 0) ++i;
            // At least one digit is left, so "000" becomes "0" and not an empty text.
            return s.mid(i);
        };
        const QString sx = strip(x), sy = strip(y);
        // Without leading zeros the longer number is the larger one, and digits need comparing
        // only at equal length. "007" and "7" both become "7" and count as equal.
        if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
        for (int i = 0; i < sx.size(); ++i)
            if (sx[i].digitValue() != sy[i].digitValue()) return sx[i].digitValue() < sy[i].digitValue() ? -1 : 1;
        return 0;
    };
    const QStringList ra = runs(a), rb = runs(b);
    const int n = std::min(ra.size(), rb.size());
    for (int i = 0; i < n; ++i) {
        // Odd positions hold the digit runs. Text runs are compared in lower case, so case does
        // not affect the order.
        const int cmp = (i % 2 == 1) ? number_less(ra[i], rb[i]) : ra[i].toLower().compare(rb[i].toLower());
        if (cmp != 0) return cmp < 0;
    }
    // When all shared runs are equal, the name with fewer runs comes first, as "Pad" before
    // "Pad2".
    return ra.size() < rb.size();
}

// Names such as "Dark" and "dark" compare as equal; the stable sort leaves them in the order they
// came in.
void natural_sort(QStringList& names) { std::stable_sort(names.begin(), names.end(), natural_less); }

// Builds the rules for a combo box, its popup list and the list's scroll bar. Optional colours
// left empty borrow from the main ones, so a caller can give just the basic set.
QString combo_stylesheet(const ComboStyle& s) {
    // The leading space belongs to the fragment: an empty weight then adds nothing at all to the
    // two rules that include it, and the font stays as inherited.
    const QString weight = s.font_weight.isEmpty() ? QString() : QString(" font-weight: %1;").arg(s.font_weight);
    const QString popup_text = s.popup_text.isEmpty() ? s.text : s.popup_text;
    const QString track = s.scroll_track.isEmpty() ? s.background : s.scroll_track;
    const QString handle = s.scroll_handle.isEmpty() ? s.border : s.scroll_handle;
    const QString handle_hover = s.scroll_handle_hover.isEmpty() ? s.hover_background : s.scroll_handle_hover;
    QString drop_down;
    // Hiding wins over the left border when both are set, because a drop-down of zero width has no
    // place for a separator.
    if (s.hide_dropdown)
        drop_down = "border: none; width: 0px;";
    else if (s.dropdown_left_border)
        drop_down = QString("border: none; border-left: 1px solid %1;").arg(s.border);
    else
        drop_down = "border: none;";

    QString out;
    // The chained arg() calls each fill the lowest placeholders still open, so their order must
    // follow the numbering: three colours for %1 to %3, then the radius, the font size, and last
    // the weight and padding.
    out += QString("QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
                   " font-size: %5px;%6 %7 combobox-popup: 0; }\n")
               .arg(s.background, s.text, s.border)
               .arg(s.border_radius_px)
               .arg(s.font_px)
               .arg(weight, s.base_padding);
    out += QString("QComboBox::drop-down { %1 }\n").arg(drop_down);
    out += QString("QComboBox QAbstractItemView { background-color: %1; color: %2; border: 1px solid %3;"
                   " outline: none; font-size: %4px;%5 }\n")
               .arg(s.background, popup_text, s.border)
               .arg(s.font_px)
               .arg(weight);
    out += QString("QComboBox QAbstractItemView::item { padding: %1px; }\n").arg(s.item_padding_px);
    // Hover and selection share one rule, so the entry reached by keyboard looks the same as the
    // one under the mouse.
    out += QString("QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected {"
                   " background-color: %1; color: %2; }\n")
               .arg(s.hover_background, s.hover_text);
    out += QString("QComboBox QAbstractItemView QScrollBar:vertical { background: %1; width: %2px; margin: 0px;"
                   " border: none; }\n")
               .arg(track)
               .arg(s.scroll_width_px);
    out += QString("QComboBox QAbstractItemView QScrollBar::handle:vertical { background: %1; min-height: 20px;"
                   " border-radius: 3px; margin: 1px; }\n")
               .arg(handle);
    out += QString("QComboBox QAbstractItemView QScrollBar::handle:vertical:hover { background: %1; }\n")
               .arg(handle_hover);
    // Zero height removes the arrow buttons, and the empty page background lets the track colour
    // show above and below the handle.
    out += "QComboBox QAbstractItemView QScrollBar::add-line:vertical,"
           " QComboBox QAbstractItemView QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }\n";
    out += "QComboBox QAbstractItemView QScrollBar::add-page:vertical,"
           " QComboBox QAbstractItemView QScrollBar::sub-page:vertical { background: none; }\n";
    return out;
}

// Shorthand for callers with the basic values only. Weight, popup text and the scroll bar fields
// are not set here and keep whatever ComboStyle starts with.
QString combo_stylesheet(const QString& background, const QString& text, const QString& border,
                         const QString& hover_background, const QString& hover_text, int font_px, int item_padding_px,
                         const QString& base_padding, int border_radius_px, bool hide_dropdown,
                         bool dropdown_left_border) {
    ComboStyle s;
    s.background = background;
    s.text = text;
    s.border = border;
    s.hover_background = hover_background;
    s.hover_text = hover_text;
    s.font_px = font_px;
    s.item_padding_px = item_padding_px;
    s.base_padding = base_padding;
    s.border_radius_px = border_radius_px;
    s.hide_dropdown = hide_dropdown;
    s.dropdown_left_border = dropdown_left_border;
    return combo_stylesheet(s);
}

}  // namespace duderev
