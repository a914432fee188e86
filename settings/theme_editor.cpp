/*
 * Lets the user edit the values in the constants table live and save them as a theme file. The
 * editor builds one row per schema key; a changed row goes through `_commit`, which writes the
 * constant, marks the editor dirty and refreshes the main window. Edits live only in that table
 * until `_on_save` writes a file inside the user themes folder, and discarding them means applying
 * the theme named by `snapshot_name_` again. `_sync_controls` then copies the table back into the
 * rows without raising signals, because a signal would start another commit. Prompts go through
 * replaceable function objects.
 */
#include "settings/theme_editor.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "settings/settings.h"
#include "settings/theme_schema.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/shell_window.h"

namespace duderev {

namespace nc = node_constants;
namespace schema = theme_schema;
using Json = nlohmann::ordered_json;

namespace {

// A value that is not text yields an empty string instead of a JSON type exception, so callers can
// pass a setting or constant without checking it first.
QString json_text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// The function-local static is constructed at first use, so the provider can be set during
// start-up whatever the initialisation order of other files. While it is empty, `style_names` uses
// the fallback.
StyleNamesProvider& style_names_provider() {
    static StyleNamesProvider provider;
    return provider;
}

// Without the face kit's registries: the current and default values of the
// keys of that kind.
QStringList fallback_style_names(const std::string& type_tag) {
    // The set drops duplicates, for example when a key's current value equals its default. Each
    // matching key adds at most two names, and empty or non-text values add none.
    std::set<QString> names;
    for (const auto& kt : schema::KEY_TYPES()) {
        if (kt.second != type_tag) continue;
        for (const Json& v : {nc::get(kt.first), nc::default_value(kt.first)})
            if (v.is_string() && !v.get_ref<const std::string&>().empty())
                names.insert(QString::fromStdString(v.get<std::string>()));
    }
    return QStringList(names.begin(), names.end());
}

// Sorting has to come first only for the display order; `removeDuplicates` also drops repeats that
// are not adjacent. The result may be empty, which `_make_control` allows for.
QStringList style_names(const std::string& type_tag) {
    QStringList names = style_names_provider() ? style_names_provider()(type_tag) : fallback_style_names(type_tag);
    names.sort();
    names.removeDuplicates();
    return names;
}

// Resolves links and ".." component by component; the tail that does not
// exist yet is kept as written.
QString resolve_path(const QString& path) {
    // The path is made absolute first, so a relative choice is resolved against the process's
    // current directory and the walk can start at "/".
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QString current = QStringLiteral("/");
    for (const QString& part : absolute.split('/', Qt::SkipEmptyParts)) {
        if (part == ".") continue;
        // The parent is taken from the already resolved `current`, so ".." after a link leaves the
        // link's target folder, as the file system does. For "/t/themes/../x.json" without links,
        // `current` goes "/t", "/t/themes", "/t" and ends as "/t/x.json".
        if (part == "..") {
            current = QFileInfo(current).path();
            continue;
        }
        QString next = current.endsWith('/') ? current + part : current + "/" + part;
        const QFileInfo info(next);
        if (info.exists()) {
            // Replacing each existing component by its canonical form keeps `current` free of
            // links before the next part is appended. The canonical form is empty when it cannot
            // be determined, and then the written form stays.
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty()) next = canonical;
        }
        current = next;
    }
    return current;
}

// The text is composed from the constants at call time, so it must be fetched again after a theme
// change; `_apply_theme` does that. The arrow needs no image: a box of zero size with transparent
// side borders and a coloured top border draws a triangle pointing down.
QString editor_combo_stylesheet() {
    return QStringLiteral(
               "QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
               " padding: 4px 22px 4px 10px; font-size: 12px; text-align: left; combobox-popup: 1; }\n"
               "QComboBox:hover { background-color: %4; }\n"
               "QComboBox:on { background-color: %5; }\n"
               "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 22px;"
               " border: none; background: transparent; }\n"
               "QComboBox::down-arrow { image: none; width: 0px; height: 0px; border-left: 4px solid transparent;"
               " border-right: 4px solid transparent; border-top: 5px solid %6; margin-right: 8px; }\n"
               "QComboBox QAbstractItemView { background-color: %1; color: %2; border: 1px solid %3;"
               " outline: none; padding: 2px; }\n"
               "QComboBox QAbstractItemView::item { padding: 4px 12px; min-height: 18px; }\n"
               "QComboBox QAbstractItemView::item:selected { background-color: %4; color: %2; }\n")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_DEFAULT"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_BG_HOVER"), nc::text("COLOR_BG_DARK"), nc::text("COLOR_UI_LIGHT"));
}

// Types that pass here get their choices from `style_names`. In `_make_control`, a list type that
// is neither one of these nor an integer is filled with font families.
bool is_style_type(const std::string& type) {
    return type == schema::TYPE_KNOB_STYLE || type == schema::TYPE_BUTTON_STYLE || type == schema::TYPE_LED_STYLE ||
           type == schema::TYPE_TRIGGER_STYLE;
}

// The text a list shows for a style or font value; "system" for none.
QString list_text(const std::string& type, const Json& value) {
    // Integers are turned into the same decimal text as the list items, so 7 finds the entry "7".
    // A value that is not a number gives an empty text, which matches none of those items.
    if (type == schema::TYPE_INT) return value.is_number() ? QString::number(value.get<long long>()) : QString();
    const QString text = json_text(value);
    return text.isEmpty() ? QStringLiteral("system") : text;
}

// `save_path` and `message` are called without a check, so a replacement set must fill both.
// `close_prompt` may be left empty, which `closeEvent` treats as keep editing.
ThemeEditor::Dialogs default_dialogs() {
    ThemeEditor::Dialogs d;
    d.save_path = [](QWidget* parent, const QString& title, const QString& seed, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, seed, filter);
    };
    d.message = [](QWidget* parent, const QString& kind, const QString& title, const QString& text) {
        if (kind == "warning")
            QMessageBox::warning(parent, title, text);
        else
            QMessageBox::critical(parent, title, text);
    };
    d.close_prompt = [](QWidget* parent) {
        QMessageBox box(QMessageBox::Warning, "Unsaved Theme Changes", "You have unsaved theme changes.",
                        QMessageBox::NoButton, parent);
        box.setInformativeText("Save them, discard them, or keep editing?");
        QPushButton* save = box.addButton("Save Theme...", QMessageBox::AcceptRole);
        QPushButton* discard = box.addButton("Discard Changes", QMessageBox::DestructiveRole);
        QPushButton* keep = box.addButton("Keep Editing", QMessageBox::RejectRole);
        // Keep Editing is both the default and the escape button, so pressing Enter or Escape by
        // reflex loses no edits and writes no file.
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        // The answer is found by comparing button pointers, so it has to be read while `box` still
        // exists. Anything other than the first two buttons counts as keep editing.
        if (box.clickedButton() == save) return ThemeEditor::CloseChoice::Save;
        if (box.clickedButton() == discard) return ThemeEditor::CloseChoice::Discard;
        return ThemeEditor::CloseChoice::KeepEditing;
    };
    return d;
}

}  // namespace

// An editor that is already open keeps the names it was built with, since the style lists are
// filled in `_make_control`. An empty provider brings the fallback names back.
void set_style_names_provider(StyleNamesProvider provider) { style_names_provider() = std::move(provider); }

// ---- ColorButton

ColorButton::Picker& ColorButton::picker() {
    // The picker is shared by all colour buttons and returned by reference, so assigning to it
    // replaces the dialog for each of them. Its contract is a colour text, or an empty string for
    // a cancelled choice.
    static Picker p = [](QWidget* parent, const QString& current, bool with_alpha) -> QString {
        QColorDialog::ColorDialogOptions options;
        if (with_alpha) options |= QColorDialog::ShowAlphaChannel;
        const QColor chosen = QColorDialog::getColor(nc::parse_color(current), parent, "Pick Color", options);
        // The dialog returns an invalid colour when the user cancels; the empty string carries
        // that to `_pick`.
        if (!chosen.isValid()) return {};
        // With alpha the text has the form "#aarrggbb", alpha first, and without it "#rrggbb".
        // Half-transparent red becomes "#80ff0000".
        return chosen.name(with_alpha ? QColor::HexArgb : QColor::HexRgb).toLower();
    };
    return p;
}

ColorButton::ColorButton(const QString& hex, bool with_alpha, QWidget* parent)
    : QPushButton(parent), hex_(hex), with_alpha_(with_alpha) {
    setMinimumSize(170, 28);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, [this] { _pick(); });
    // The constructor styles the button directly, because `set_color_hex` would return early for
    // the colour already stored in `hex_`.
    _restyle();
}

void ColorButton::set_color_hex(const QString& hex, bool emit_signal) {
    // The comparison is on the text, so "#FFFFFF" and "#ffffff" count as different. Returning
    // early also means that setting the same text again raises no signal and therefore causes no
    // commit.
    if (hex == hex_) return;
    hex_ = hex;
    _restyle();
    // Only user choices and row resets pass true here. Code that mirrors the constants into the
    // button passes false, so that the change is not committed back.
    if (emit_signal) emit color_changed(hex_);
}

void ColorButton::_restyle() {
    setText(hex_);
    const QColor c = nc::parse_color(hex_);
    // The weights add up to 1000, so the result stays within 0 to 255. Yellow (255, 255, 0) gives
    // 225930 / 1000 = 225 and gets black text; pure red gives 76 and gets white text. Alpha plays
    // no part in the choice.
    const int brightness = (c.red() * 299 + c.green() * 587 + c.blue() * 114) / 1000;
    const QString fg = brightness > 140 ? "#000000" : "#ffffff";
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; font-family: \"%3\"; font-size: 11px;"
                                 " border: 1px solid rgba(0, 0, 0, 80); border-radius: 4px; padding: 2px 8px; }"
                                 " QPushButton:hover { border: 1px solid rgba(255, 255, 255, 160); }")
                      .arg(c.isValid() ? c.name(QColor::HexArgb) : QStringLiteral("transparent"), fg, nc::font_mono()));
}

void ColorButton::_pick() {
    // An empty picker function behaves like a cancelled dialog: the colour stays and no signal is
    // raised.
    const QString chosen = picker() ? picker()(this, hex_, with_alpha_) : QString();
    if (chosen.isEmpty()) return;
    set_color_hex(chosen, true);
}

// ---- GradientControl

GradientControl::GradientControl(const QString& top_hex, const QString& bottom_hex, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Both stops are created without an alpha channel, so a colour picked for a gradient has the
    // form "#rrggbb".
    top = new ColorButton(top_hex, false, this);
    bottom = new ColorButton(bottom_hex, false, this);
    auto* arrow = new QLabel(QString::fromUtf8("\u2192"), this);
    arrow->setFixedWidth(16);
    arrow->setAlignment(Qt::AlignCenter);
    layout->addWidget(top);
    layout->addWidget(arrow);
    layout->addWidget(bottom);
    // Either swatch reports the whole pair, so a listener receives both stops even when just one
    // has changed.
    for (ColorButton* b : {top, bottom})
        connect(b, &ColorButton::color_changed, this, [this] { emit gradient_changed(values()); });
}

// The order is fixed as top, then bottom. The commit handler in `_make_control` and the
// two-element array in the constants table rely on it.
QStringList GradientControl::values() const { return {top->color_hex(), bottom->color_hex()}; }

// ---- save path check

ThemeSavePathCheck _validate_theme_save_path(const QString& chosen_path, const QString& user_themes_dir) {
    ThemeSavePathCheck check;
    // Both sides are resolved the same way before they are compared. Otherwise a themes folder
    // reached through a link would not match its own files, and a path with ".." could look as if
    // it were inside.
    const QString resolved = resolve_path(chosen_path);
    const QString root = resolve_path(user_themes_dir);
    // The closing slash makes the test work on whole folder names: with root "/t/themes", the path
    // "/t/themes2/a.json" does not match "/t/themes/". A root of "/" already ends in a slash and
    // gets no second one.
    const QString prefix = root.endsWith('/') ? root : root + "/";
    if (!resolved.startsWith(prefix) || resolved.size() == prefix.size()) {
        // The message shows the folder as configured, not the resolved form, so the user sees the
        // path they know.
        check.error = QString("Themes must be saved inside your themes folder so they appear in the Themes menu:\n%1")
                          .arg(user_themes_dir);
        return check;
    }
    // Only the last extension is removed, so "My.Theme.json" gives the name "My.Theme". Folders
    // below the themes folder do not enter the name.
    const QString name = QFileInfo(resolved).completeBaseName().trimmed();
    // A file called just ".json" has an empty base name and is refused here.
    if (name.isEmpty() || name.startsWith('.')) {
        check.error = "Theme name cannot be empty.";
        return check;
    }
    check.ok = true;
    check.theme_name = name;
    // Callers must write to this resolved path and not to the one the user typed, because it is
    // the one that was checked.
    check.path = resolved;
    return check;
}

// ---- ThemeEditor

ThemeEditor::ThemeEditor(ShellWindow* main_window)
    : QWidget(main_window, Qt::Window),
      dialogs(default_dialogs()),
      main_window_(main_window),
      host_(dynamic_cast<ThemeHost*>(main_window)) {
    // An accepted close deletes the editor, so a pointer to it must not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(nc::font_app_px(12));
    const Json current = main_window_->settings_manager()->get("current_theme", DEFAULT_THEME_NAME);
    // This name is what discarding goes back to and what the save dialog suggests as file name. A
    // stored setting that is not text falls back to the default theme.
    snapshot_name_ = current.is_string() ? json_text(current) : QString(DEFAULT_THEME_NAME);
    _update_title();
    setMinimumSize(560, 260);
    _restore_geometry();
    // The controls must exist before the next two steps: `_apply_theme` styles the lists gathered
    // here, and the tooltip filter is installed only on widgets that are already present.
    _build();
    _apply_theme();
    _install_tool_tooltip_blocker();
    // The maximised state is added after the normal geometry has been restored, so leaving it
    // returns the window to that size.
    if (json_truthy(main_window_->settings_manager()->get("theme_editor_is_maximized", false)))
        setWindowState(windowState() | Qt::WindowMaximized);
}

void ThemeEditor::_restore_geometry() {
    const Json saved = main_window_->settings_manager()->get("theme_editor_geometry", nullptr);
    // The geometry is binary data kept as hex text in the settings. Missing or non-text data gives
    // an empty blob, and then, or when Qt rejects the blob, the window opens at 640 by 480.
    const QByteArray blob = QByteArray::fromHex(json_text(saved).toLatin1());
    if (blob.isEmpty() || !restoreGeometry(blob)) resize(640, 480);
}

void ThemeEditor::_install_tool_tooltip_blocker() {
    BaseTool* tool = main_window_->_current_tool();
    if (!tool) return;
    QObject* blocker = nullptr;
    for (QObject* child : tool->children()) {
        // The blocker is recognised by the end of its class name, so a namespace in front does not
        // matter and its type need not be known here. Renaming such a class would silently switch
        // this off.
        if (QString::fromLatin1(child->metaObject()->className()).endsWith("TooltipBlocker")) {
            blocker = child;
            break;
        }
    }
    if (!blocker) return;
    installEventFilter(blocker);
    // An event filter sees only the events of the object it is installed on, so the window and
    // each descendant need their own installation. Widgets created later are not covered.
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(blocker);
}

void ThemeEditor::_update_title() {
    QString title = QString::fromUtf8("Theme Editor \u2014 %1").arg(snapshot_name_);
    if (dirty_) title += " *";
    setWindowTitle(title);
}

void ThemeEditor::_build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setSpacing(14);

    // The schema decides the sections, their order and the order of the rows, so a key added to a
    // category there appears here without further code.
    for (const auto& section : schema::schema().categories) {
        auto* box = new QWidget(content);
        auto* box_layout = new QVBoxLayout(box);
        box_layout->setContentsMargins(0, 0, 0, 0);
        auto* title = new QLabel(section.first.toUpper(), box);
        title->setObjectName("ThemeEditorSectionTitle");
        section_titles_.push_back(title);
        auto* rule = new QFrame(box);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Plain);
        box_layout->addWidget(title);
        box_layout->addWidget(rule);

        auto* form = new QFormLayout();
        form->setContentsMargins(8, 4, 0, 0);
        form->setSpacing(6);
        form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        // The two swatches of a gradient go under their label in a narrow window.
        form->setRowWrapPolicy(QFormLayout::WrapLongRows);
        for (const std::string& key : section.second) {
            const std::string type = schema::type_of(key);
            const QString tip = schema::tooltip(key);
            auto* label = new QLabel(schema::friendly_name(key), box);
            label->setToolTip(tip);
            QWidget* ctrl = _make_control(key, type);
            ctrl->setToolTip(tip);
            // `controls_` and `types_` are filled together under the same key; `_reset_row` and
            // `_sync_controls` look up the type of a control through them.
            controls_[key] = ctrl;
            types_[key] = type;

            auto* field = new QWidget(box);
            auto* field_layout = new QHBoxLayout(field);
            field_layout->setContentsMargins(0, 0, 0, 0);
            ctrl->setParent(field);
            // The stretch gives the spare width to the control, while the reset button keeps its
            // fixed 22 pixels and the buttons line up at the right edge.
            field_layout->addWidget(ctrl, 1);
            auto* reset = new QPushButton(QString::fromUtf8("\u21BA"), field);
            reset->setFixedSize(22, 22);
            reset->setToolTip("Reset to default");
            reset->setCursor(Qt::PointingHandCursor);
            // The key is captured by value, so the handler keeps its own copy after the loop has
            // ended.
            connect(reset, &QPushButton::clicked, this, [this, key] { _reset_row(key); });
            reset_buttons_.push_back(reset);
            field_layout->addWidget(reset);
            form->addRow(label, field);
        }
        box_layout->addLayout(form);
        content_layout->addWidget(box);
    }
    content_layout->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    discard_btn_ = new QPushButton("Discard Changes", this);
    discard_btn_->setMinimumWidth(140);
    // Discard starts disabled to match a clean editor; from then on `_set_dirty` switches it.
    discard_btn_->setEnabled(false);
    save_btn_ = new QPushButton("Save Theme...", this);
    save_btn_->setMinimumWidth(140);
    done_btn_ = new QPushButton("Done", this);
    done_btn_->setMinimumWidth(100);
    buttons->addWidget(discard_btn_);
    buttons->addWidget(save_btn_);
    buttons->addWidget(done_btn_);
    layout->addLayout(buttons);
    connect(discard_btn_, &QPushButton::clicked, this, [this] { _on_discard(); });
    connect(save_btn_, &QPushButton::clicked, this, [this] { _on_save(); });
    // Done takes the normal close path, so `closeEvent` still asks about unsaved edits.
    connect(done_btn_, &QPushButton::clicked, this, [this] { close(); });
}

QComboBox* ThemeEditor::_make_list(const std::string& key, const QStringList& items, const QString& selected) {
    auto* list = new QComboBox(this);
    list->setView(new QListView(list));
    // Long family names must not widen the form.
    list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    list->setMinimumContentsLength(12);
    list->addItems(items);
    // The match is exact and case-sensitive. If the text is missing, the first item is shown; for
    // an empty list, selecting index 0 has no effect.
    const int index = list->findText(selected);
    list->setCurrentIndex(index >= 0 ? index : 0);
    lists_.push_back(list);
    return list;
}

// Each branch sets the control's value before connecting its signal. In the other order, merely
// opening the editor would commit values and mark it dirty.
QWidget* ThemeEditor::_make_control(const std::string& key, const std::string& type) {
    const Json value = nc::get(key);
    if (type == schema::TYPE_COLOR || type == schema::TYPE_COLOR_ALPHA) {
        auto* button = new ColorButton(json_text(value), type == schema::TYPE_COLOR_ALPHA, this);
        connect(button, &ColorButton::color_changed, this,
                [this, key](const QString& hex) { _commit(key, hex.toStdString()); });
        return button;
    }
    if (type == schema::TYPE_GRADIENT) {
        // A value that is not a pair gives two empty texts, so the row still appears and the array
        // is never indexed out of range.
        const QString top = value.is_array() && value.size() == 2 ? json_text(value[0]) : QString();
        const QString bottom = value.is_array() && value.size() == 2 ? json_text(value[1]) : QString();
        auto* gradient = new GradientControl(top, bottom, this);
        connect(gradient, &GradientControl::gradient_changed, this, [this, key](const QStringList& stops) {
            _commit(key, Json::array({stops[0].toStdString(), stops[1].toStdString()}));
        });
        return gradient;
    }
    if (type == schema::TYPE_BOOL) {
        auto* check = new QCheckBox(this);
        check->setChecked(nc::flag(key));
        connect(check, &QCheckBox::toggled, this, [this, key](bool on) { _commit(key, on); });
        return check;
    }
    QComboBox* list = nullptr;
    if (type == schema::TYPE_INT) {
        // Both ends of the range are included. A key without a range in the schema gets 0 to 10,
        // which makes eleven entries.
        const auto range = schema::int_range(key).value_or(std::make_pair(0, 10));
        QStringList items;
        for (int i = range.first; i <= range.second; ++i) items << QString::number(i);
        list = _make_list(key, items, list_text(type, value));
        connect(list, &QComboBox::currentTextChanged, this, [this, key](const QString& text) {
            bool ok = false;
            const int v = text.toInt(&ok);
            // Text that is empty or not a number is ignored, so only a real integer reaches the
            // constants table.
            if (!text.isEmpty() && ok) _commit(key, v);
        });
        return list;
    }
    QStringList items;
    QString selected = list_text(type, value);
    if (is_style_type(type)) {
        items = style_names(type);
        // A stored style that is not on offer cannot be shown, so the first one is displayed. The
        // constant itself keeps its value until the selection changes.
        if (!items.contains(json_text(value)) && !items.isEmpty()) selected = items.first();
    } else {
        QStringList families = main_window_->font_manager() ? QStringList(main_window_->font_manager()->loaded_families().values())
                                                            : QStringList();
        families.sort();
        // The two generic names come first, followed by the sorted families. A stored family that
        // is not loaded is added at the end, so the row shows the actual value instead of jumping
        // to the first entry.
        items << "system" << "system-mono";
        for (const QString& f : families)
            if (!items.contains(f)) items << f;
        if (!items.contains(selected)) items << selected;
    }
    list = _make_list(key, items, selected);
    connect(list, &QComboBox::currentTextChanged, this,
            [this, key](const QString& text) { _commit(key, text.toStdString()); });
    return list;
}

QWidget* ThemeEditor::control(const std::string& key) const {
    // The lookup uses `find` because `operator[]` would add a null entry for an unknown key.
    // Callers must handle the null result.
    auto it = controls_.find(key);
    return it == controls_.end() ? nullptr : it->second;
}

void ThemeEditor::_apply_theme() {
    for (QLabel* title : section_titles_)
        title->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: bold; font-size: 12px;"
                                            " letter-spacing: 2px; padding: 2px 0px; }")
                                 .arg(nc::text("COLOR_TEXT_BRIGHT")));
    const QString combo_css = editor_combo_stylesheet();
    for (QComboBox* list : lists_) {
        list->setCursor(Qt::PointingHandCursor);
        list->setStyleSheet(combo_css);
        // Mouse tracking makes the view receive mouse moves while no button is held.
        list->view()->setMouseTracking(true);
    }
    const QString reset_css = QStringLiteral(
                                  "QPushButton { background: transparent; border: none; color: %1; font-size: 14px;"
                                  " padding: 0px; }"
                                  " QPushButton:hover { background: %2; border-radius: 4px; color: %3; }")
                                  .arg(nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BG_HOVER"),
                                       nc::text("COLOR_TEXT_BRIGHT"));
    for (QPushButton* reset : reset_buttons_) reset->setStyleSheet(reset_css);
}

void ThemeEditor::_set_dirty(bool dirty) {
    // Repeated commits while already dirty end here, so the title and the Discard button change
    // only when the state does.
    if (dirty == dirty_) return;
    dirty_ = dirty;
    _update_title();
    discard_btn_->setEnabled(dirty_);
}

void ThemeEditor::_commit(const std::string& key, const Json& value) {
    // The constant is written before the refresh, because the refresh composes its stylesheets
    // from the constants table.
    nc::set(key, value);
    _set_dirty(true);
    if (host_ && host_->theme_manager())
        host_->theme_manager()->apply_live_theme_change(main_window_, main_window_->_current_tool());
}

void ThemeEditor::_reset_row(const std::string& key) {
    if (!host_ || !host_->theme_manager()) return;
    const Json& defaults = host_->theme_manager()->default_cache();
    QWidget* ctrl = control(key);
    if (!defaults.contains(key) || !ctrl) return;
    // The default comes from the manager's snapshot, not from the theme being edited. Resetting a
    // row can therefore change a value that the loaded theme had set, and it counts as an edit.
    const Json def = defaults[key];
    const std::string type = types_[key];
    if (auto* button = qobject_cast<ColorButton*>(ctrl)) {
        // The signal leads to `_commit` through the connection made in `_make_control`. If the
        // button already shows the default, no signal is raised and the editor stays as it was.
        button->set_color_hex(json_text(def), true);
    } else if (auto* gradient = qobject_cast<GradientControl*>(ctrl)) {
        if (!def.is_array() || def.size() != 2) return;
        const QStringList before = gradient->values();
        // Both stops change silently and are committed once as a pair. Signals from each swatch
        // would refresh the window twice, the first time with one new and one old stop.
        gradient->top->set_color_hex(json_text(def[0]), false);
        gradient->bottom->set_color_hex(json_text(def[1]), false);
        if (gradient->values() != before) _commit(key, def);
    } else if (auto* check = qobject_cast<QCheckBox*>(ctrl)) {
        // Qt raises `toggled` only on a real change, so this commits through the signal when the
        // value differs and does nothing otherwise.
        check->setChecked(def.is_boolean() && def.get<bool>());
    } else if (auto* list = qobject_cast<QComboBox*>(ctrl)) {
        const int index = list->findText(list_text(type, def));
        // A default that is not in the list leaves the row and its constant alone.
        if (index >= 0) list->setCurrentIndex(index);
    }
}

bool ThemeEditor::_switch_theme(const QString& name) {
    if (!host_) return false;
    try {
        // The rescan comes first so that a theme file written a moment ago is known when the host
        // applies it by name.
        if (host_->theme_manager()) host_->theme_manager()->load_themes();
        host_->_on_theme_changed(name);
        return true;
    } catch (...) {
        // A failure while scanning or switching is reported as false, so the exception does not
        // escape into Qt's event handling.
        return false;
    }
}

void ThemeEditor::_sync_controls() {
    for (const auto& kv : controls_) {
        const std::string& key = kv.first;
        const std::string type = types_[key];
        const Json value = nc::get(key);
        if (auto* button = qobject_cast<ColorButton*>(kv.second)) {
            // Passing false keeps the update silent. With a signal, each changed row would commit,
            // refresh the window and mark the editor dirty again.
            button->set_color_hex(json_text(value), false);
        } else if (auto* gradient = qobject_cast<GradientControl*>(kv.second)) {
            if (value.is_array() && value.size() == 2) {
                gradient->top->set_color_hex(json_text(value[0]), false);
                gradient->bottom->set_color_hex(json_text(value[1]), false);
            }
        } else if (auto* check = qobject_cast<QCheckBox*>(kv.second)) {
            // The blocker silences the widget until the end of this branch, since `setChecked` has
            // no silent form.
            const QSignalBlocker block(check);
            check->setChecked(nc::flag(key));
        } else if (auto* list = qobject_cast<QComboBox*>(kv.second)) {
            const QSignalBlocker block(list);
            const int index = list->findText(list_text(type, value));
            if (index >= 0) list->setCurrentIndex(index);
        }
    }
}

void ThemeEditor::_on_discard() {
    if (!dirty_) return;
    // When the switch fails, the editor stays dirty and the rows keep the edited values, so the
    // user can try again or save.
    if (!_switch_theme(snapshot_name_)) return;
    // This must follow the switch: the rows are read from the constants table, which holds the
    // restored theme only afterwards.
    _sync_controls();
    _set_dirty(false);
}

// Returns an empty string on success and the error text otherwise. The path must already be
// checked and its folder must exist; `_on_save` sees to both.
QString _write_theme_file(const QString& path, const QString& theme_name) {
    Json doc = Json::object();
    doc["theme_name"] = theme_name.toStdString();
    doc["patch_type"] = "theme";
    const QString version = get_app_version();
    if (!version.isEmpty()) doc["app_version"] = version.toStdString();
    Json colors = Json::object();
    // The current value of each aesthetic key is written, not just the edited ones, so the file
    // does not depend on the theme the edit started from.
    for (const std::string& key : schema::AESTHETIC_KEYS()) colors[key] = nc::get(key);
    doc["colors"] = std::move(colors);

    // Written beside the target and renamed over it, so a failed write never
    // leaves a truncated theme behind.
    QSaveFile file(path);
    const std::string text = doc.dump(2) + "\n";
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush()) {
        error = file.errorString();
        // The error text is taken before this step. After `cancelWriting`, `commit` discards the
        // temporary file and leaves an existing theme at the target untouched.
        file.cancelWriting();
        file.commit();
    } else if (!file.commit()) {
        error = file.errorString();
    }
    return error;
}

// Returns true only once the file is written. A cancelled dialog or an error returns false with
// the edits still in place, which `closeEvent` uses to keep the window open.
bool ThemeEditor::_on_save() {
    ThemeManager* manager = host_ ? host_->theme_manager() : nullptr;
    const QString user_dir = manager ? manager->user_dir() : QString();
    // A missing host or manager also ends here, so `manager` is not null in the rest of the
    // method.
    if (user_dir.isEmpty()) {
        dialogs.message(this, "error", "Save Theme", QString::fromUtf8("No user themes folder is configured \u2014 cannot save."));
        return false;
    }
    if (!QDir().mkpath(user_dir)) {
        dialogs.message(this, "error", "Save Theme",
                        QString("Could not create themes folder:\n%1").arg("cannot create " + user_dir));
        return false;
    }
    QString path = dialogs.save_path(this, "Save Theme", QDir(user_dir).filePath(snapshot_name_ + ".json"),
                                     "JSON (*.json)");
    if (path.isEmpty()) return false;
    // Only a missing ".json" is added, so "Dusk" becomes "Dusk.json" and "Dusk.v2" becomes
    // "Dusk.v2.json". This comes before the check, so the checked path is the final one.
    if (!path.endsWith(".json", Qt::CaseInsensitive)) path += ".json";

    const ThemeSavePathCheck check = _validate_theme_save_path(path, user_dir);
    if (!check.ok) {
        dialogs.message(this, "warning", "Save Theme", check.error);
        return false;
    }
    // The user may choose a folder below the themes folder that does not exist yet. It is created
    // only after the check, so nothing is created outside the themes folder.
    const QString folder = QFileInfo(check.path).absolutePath();
    if (!QDir().mkpath(folder)) {
        dialogs.message(this, "error", "Save Theme",
                        QString("Could not create themes folder:\n%1").arg("cannot create " + folder));
        return false;
    }

    const QString error = _write_theme_file(check.path, check.theme_name);
    if (!error.isEmpty()) {
        dialogs.message(this, "error", "Save Theme", QString("Could not write theme file:\n%1").arg(error));
        return false;
    }

    manager->load_themes();
    _switch_theme(check.theme_name);
    // From here on, discarding returns to the theme just saved and the title shows its name.
    snapshot_name_ = check.theme_name;
    dirty_ = true;  // forces the title and button update below
    _set_dirty(false);
    return true;
}

void ThemeEditor::_store_geometry() {
    try {
        SettingsManager* settings = main_window_->settings_manager();
        // Hex turns the binary geometry into plain text that fits a JSON setting;
        // `_restore_geometry` reverses it.
        settings->set("theme_editor_geometry", QString::fromLatin1(saveGeometry().toHex()).toStdString());
        settings->set("theme_editor_is_maximized", isMaximized());
    } catch (...) {
    }
}

void ThemeEditor::closeEvent(QCloseEvent* event) {
    if (!dirty_) {
        _store_geometry();
        event->accept();
        return;
    }
    // Without a prompt function the close is refused, which keeps unsaved edits instead of
    // dropping them.
    const CloseChoice choice = dialogs.close_prompt ? dialogs.close_prompt(this) : CloseChoice::KeepEditing;
    if (choice == CloseChoice::Save) {
        if (_on_save()) {
            _store_geometry();
            event->accept();
        } else {
            // The save was cancelled or failed, so the window stays open with the edits intact.
            event->ignore();
        }
        return;
    }
    if (choice == CloseChoice::Discard) {
        // The rows are not synchronised here as they are in `_on_discard`, because the window is
        // about to be deleted.
        _switch_theme(snapshot_name_);
        _store_geometry();
        event->accept();
        return;
    }
    event->ignore();
}

}  // namespace duderev
