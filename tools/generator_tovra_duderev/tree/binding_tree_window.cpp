// The Browser's frame: construction, the tab row, page switching, pinning,
// closing and the theme hook. The pages live in their own files.
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "settings/icons.h"
#include "settings/theme.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"
#include "tools/tool_context.h"

namespace duderev::tree {

namespace nc = node_constants;

namespace {

// icon_key is not the icon's own name: _apply_theme looks it up with nc::text on each run, so a
// changed value is picked up the next time the theme is applied.
struct PageInfo {
    const char* title;
    const char* icon_key;
};
// The position in this table is the page index. It must agree with the _PAGE_ constants, the
// button ids in tab_group and the order in which the constructor adds the pages: index 2 is Sample
// Assets in all of them.
constexpr std::array<PageInfo, 4> kPages = {{{"Library", "ICON_TAB_LIBRARY"},
                                             {"Patch Tree", "ICON_TAB_TREE"},
                                             {"Sample Assets", "ICON_TAB_SAMPLES"},
                                             {"Patch Tags", "ICON_TAB_TAGGING"}}};

// A parent given by the caller wins over the tool. If both are null the result is null and the
// panel has no parent.
QWidget* resolve_parent(GeneratorTovraDuderevTool* main_app, QWidget* parent) {
    return parent ? parent : static_cast<QWidget*>(main_app);
}

}  // namespace

// Builds the title row before the pages, and the page stack before the first theme run. The
// Library's contents are left to showEvent or a tab switch, so creating a panel that is not yet
// shown does not pay for them.
BindingTreeWindow::BindingTreeWindow(canvas::DuderevCanvas* canvas_view, GeneratorTovraDuderevTool* tool,
                                     bool pinned, QWidget* parent)
    : TreeDockPanel(pinned, resolve_parent(tool, parent)), canvas(canvas_view), main_app(tool) {
    // 1.
    setFont(nc::font_app_px(nc::integer("FONT_SIZE_BODY")));
    // The detached window only starts at the configured size and can be resized, while the pinned
    // panel has its width locked and leaves its height to the layout that holds it.
    if (!pinned) {
        setWindowTitle(QStringLiteral("Browser"));
        resize(nc::integer("TREE_WINDOW_W"), nc::integer("TREE_WINDOW_H"));
    } else {
        setFixedWidth(nc::integer("TREE_DOCK_WIDTH_PX"));
    }

    auto* root = new QVBoxLayout(this);

    // 2. Title row.
    auto* title_row = new QHBoxLayout();
    const int sq = nc::integer("BTN_SIZE_SQ");
    const QSize icon_size(nc::integer("ICON_SIZE_MD"), nc::integer("ICON_SIZE_MD"));
    pin_btn = new QPushButton(this);
    pin_btn->setFixedSize(sq, sq);
    pin_btn->setIconSize(icon_size);
    pin_btn->setToolTip(pinned ? QStringLiteral("Detach Browser to its own window")
                               : QStringLiteral("Pin Browser to the left of the canvas"));
    connect(pin_btn, &QPushButton::clicked, this, [this] { request_pin_toggle(); });
    title_row->addWidget(pin_btn);
    if (pinned) {
        pinned_header = new QLabel(QStringLiteral("Browser"), this);
        pinned_header->setObjectName(QStringLiteral("PinnedHeader"));
        title_row->addWidget(pinned_header);
    }
    title_row->addStretch();
    // The group is exclusive, so checking one tab unchecks the previous one. Each button's id is
    // its page index, which lets the click signal feed _switch_page without a lookup.
    tab_group = new QButtonGroup(this);
    tab_group->setExclusive(true);
    for (int i = 0; i < int(kPages.size()); ++i) {
        auto* button = new QPushButton(this);
        button->setCheckable(true);
        button->setFixedSize(sq, sq);
        button->setIconSize(icon_size);
        button->setToolTip(QString::fromLatin1(kPages[size_t(i)].title));
        tab_group->addButton(button, i);
        title_row->addWidget(button);
        tab_buttons[size_t(i)] = button;
    }
    _restyle_tab_buttons();
    root->addLayout(title_row);

    // 3.
    pages = new QStackedWidget(this);
    root->addWidget(pages, 1);
    // idClicked fires for clicks but not for setChecked, so the setChecked calls in _switch_page
    // and at the end of this constructor do not lead back into this handler.
    connect(tab_group, &QButtonGroup::idClicked, this, [this](int id) { _switch_page(id); });

    // 4. The theme hook runs once while the pages are built, after the Patch
    // Tree page; each step skips what does not exist yet.
    pages->addWidget(_build_library_page());
    pages->addWidget(_build_tree_page());
    _apply_theme();
    pages->addWidget(_build_samples_page());
    pages->addWidget(_build_tagging_page());

    // 5.
    pages->setCurrentIndex(_PAGE_LIBRARY);
    tab_buttons[_PAGE_LIBRARY]->setChecked(true);
    _is_building = false;
    _tree_populated = false;
}

// While pages is still null this answers 0, the Library's index.
int BindingTreeWindow::current_page() const { return pages ? pages->currentIndex() : 0; }

// Serves both tab clicks and calls from code. An index outside the stack is ignored: with four
// pages, 0 to 3 pass while -1 and 4 change nothing.
void BindingTreeWindow::_switch_page(int index) {
    if (!pages || index < 0 || index >= pages->count()) return;
    pages->setCurrentIndex(index);
    // After a click the button is already checked; this line keeps the tab row in step when code
    // changes the page.
    if (QAbstractButton* button = tab_group->button(index)) button->setChecked(true);
    _on_tab_changed(index);
}

// Runs on every accepted switch, even to the page already shown, so the two Library calls must
// tolerate being repeated.
void BindingTreeWindow::_on_tab_changed(int index) {
    if (index != _PAGE_LIBRARY) return;
    _lib_ensure_built();
    _dlc_ensure_loaded();
}

// Covers the case _on_tab_changed cannot: the Library is the starting page, so a first show
// involves no tab switch that would build its contents.
void BindingTreeWindow::showEvent(QShowEvent* event) {
    TreeDockPanel::showEvent(event);
    if (current_page() == _PAGE_LIBRARY) {
        _lib_ensure_built();
        _dlc_ensure_loaded();
    }
}

void BindingTreeWindow::_restyle_tab_buttons() {
    // All four colours go in through a single arg call, so text inside one value cannot be
    // mistaken for another placeholder.
    const QString style =
        QStringLiteral(
            "QPushButton { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0px; }"
            "QPushButton:hover { background-color: %3; }"
            "QPushButton:checked { background-color: %4; }")
            .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_BORDER_IDLE"), nc::text("COLOR_BG_HOVER"),
                 nc::text("COLOR_BG_DARK"));
    for (QPushButton* button : tab_buttons)
        if (button) button->setStyleSheet(style);
}

// Can be run again at any time, since each step overwrites the earlier style or icon. The null
// checks let it run in the middle of construction, and pinned_header also stays null for the whole
// life of a detached panel.
void BindingTreeWindow::_apply_theme() {
    // 1.
    if (pinned_header)
        pinned_header->setStyleSheet(
            QStringLiteral("color: %1; font-weight: bold; font-size: %2px; padding: 6px 4px 8px 4px;")
                .arg(nc::text("COLOR_TEXT_BRIGHT"))
                .arg(nc::integer("FONT_SIZE_HEADER")));
    // 2.
    if (filter_combo_) {
        ComboStyle style;
        style.background = nc::text("COLOR_BG_DARK");
        style.text = nc::text("COLOR_TEXT_BRIGHT");
        style.border = nc::text("COLOR_BORDER_IDLE");
        style.hover_background = nc::text("COLOR_BG_HOVER");
        style.hover_text = nc::text("COLOR_TEXT_BRIGHT");
        style.font_px = 11;
        style.item_padding_px = 4;
        style.base_padding = QStringLiteral("padding: 2px 6px;");
        style.border_radius_px = 2;
        style.hide_dropdown = false;
        style.dropdown_left_border = false;
        filter_combo_->setStyleSheet(combo_stylesheet(style));
    }
    // 3.
    _rebuild_tree_icons();
    // 4.
    const QColor light = nc::color("COLOR_UI_LIGHT");
    // The icon shows what a click will do, not the present state: a pinned panel carries the
    // detach icon.
    if (pin_btn) pin_btn->setIcon(icon(nc::text(is_pinned() ? "ICON_DETACH" : "ICON_PIN"), light));
    // One index serves both arrays, so tab_buttons and kPages must keep the same length and order.
    for (size_t i = 0; i < tab_buttons.size(); ++i)
        if (tab_buttons[i]) tab_buttons[i]->setIcon(icon(nc::text(kPages[i].icon_key), light));
    _restyle_tab_buttons();
    // 5.
    _lib_apply_list_style();
}

// Without a tool or a context the message is dropped, so pages can log without checking for
// either.
void BindingTreeWindow::_log(const QString& message, const QString& level) const {
    if (main_app && main_app->context) main_app->context->log(message, level);
}

// One set of hooks is created on the first call and handed out by reference, so replacing a
// function affects both panels. The initialisers must follow the member order of BrowserHooks.
BrowserHooks& BrowserHooks::instance() {
    // _copy_sample_file lives with the Sample Assets page.
    static BrowserHooks hooks{
        [](const QString& program, const QStringList& arguments) {
            // True means only that the program was started; it runs on its own and its exit code
            // is not seen here.
            return QProcess::startDetached(program, arguments);
        },
        [](const QUrl& url) { return QDesktopServices::openUrl(url); },
        [](QWidget* parent, const QString& title, const QString& start) {
            return QFileDialog::getExistingDirectory(parent, title, start);
        },
        [](QWidget* parent, const QString& title, const QString& text) {
            // Closing the box without choosing counts as No, so callers go ahead only on an
            // explicit Yes.
            return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
                   QMessageBox::Yes;
        },
        _copy_sample_file};
    return hooks;
}

}  // namespace duderev::tree
