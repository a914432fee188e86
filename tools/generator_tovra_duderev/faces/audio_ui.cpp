/*
 * Drives a face control that lets the user choose a sample folder and step through its files,
 * together with a popup that shows the same files folder by folder. A new folder or outside value
 * goes through _scan_path, which refills file_list and the combo box with signals blocked and then
 * settles value and current_index. Arrow steps and popup picks move the combo box instead, and its
 * index signal leads through _on_combo_changed to _notify_siblings, which writes value and emits.
 * A non-empty sample_root turns on root mode, where entries are root-relative paths and picks emit
 * fileSelected; otherwise the list is one folder and picks emit valueChanged with a position.
 */
#include "audio_ui.h"

#include <QAbstractItemView>
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <set>
#include <string>

#include "engine_src/src/modules/samplers/sample_listing.h"
#include "settings/icons.h"
#include "settings/theme.h"
#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/tool_context.h"

namespace duderev::faces {

namespace nc = node_constants;
namespace fs = std::filesystem;
namespace listing = tovra::sample_listing;

namespace {

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }
// generic_string() writes "/" on every platform, which the code that splits and compares entries
// by "/" relies on.
QString from_path(const fs::path& p) { return QString::fromStdString(p.generic_string()); }

// The last "/" component of a path, as the list shows a file.
QString file_name_of(const QString& path) { return path.section('/', -1); }

// The folder part of a path: empty for a bare name.
QString folder_of(const QString& path) {
    // "kit/kick.wav" gives "kit" and "kick.wav" gives an empty string. "/kick.wav" needs its own
    // case, because left(0) would be empty and read as a bare name.
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// The path made absolute with its links resolved, as far as it exists.
fs::path real_path(const QString& path) {
    // The error_code overloads keep a bad path from throwing. If absolute() fails the text is only
    // normalised, and if the links cannot be resolved the absolute path is used.
    std::error_code ec;
    fs::path p = fs::absolute(to_path(path), ec);
    if (ec) return to_path(path).lexically_normal();
    const fs::path real = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : real;
}

// The root folder as a path with no trailing separator.
fs::path folder_path(const QString& folder) {
    // Normalising keeps a trailing separator as an empty last component, so "samples/kit/" has no
    // filename and its parent_path() is "samples/kit". A bare root such as "/" also has no
    // filename but must stay as it is, hence the comparison with root_path().
    fs::path p = to_path(folder).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

}  // namespace

// ---- nested popup

_NestedSamplePopup::_NestedSamplePopup(const SampleMenuTree& map, std::function<void(int)> on_pick, QWidget* parent)
    : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint), on_pick_(std::move(on_pick)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    tree = new QTreeWidget(this);
    tree->setHeaderHidden(true);
    tree->setUniformRowHeights(true);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setRootIsDecorated(true);
    // A click already toggles a folder in _on_item_clicked, so Qt's own double-click toggle would
    // work against it.
    tree->setExpandsOnDoubleClick(false);
    tree->setColumnCount(1);
    layout->addWidget(tree);
    setFixedWidth(_WIDTH);
    setStyleSheet(
        QStringLiteral(
            "QDialog { background: %1; border: 1px solid %2; }"
            " QTreeWidget { background: %1; color: %3; border: none; outline: none; font-size: 12px; }"
            " QTreeWidget::item { padding: 2px 4px; }"
            " QTreeWidget::item:selected { background: %4; color: %5; }"
            " QScrollBar:vertical { width: 10px; background: %6; margin: 0px; }"
            " QScrollBar::handle:vertical { background: %2; min-height: 20px; border-radius: 3px; margin: 1px; }"
            " QScrollBar::handle:vertical:hover { background: %4; }"
            " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
            " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(nc::color("COLOR_BG_MID").name(), nc::color("COLOR_BORDER_IDLE").name(),
                 nc::color("COLOR_TEXT_DEFAULT").name(), nc::color("COLOR_AUDIO").name(),
                 nc::color("COLOR_TEXT_BRIGHT").name(), nc::color("COLOR_BG_DARK").name()));
    _build_items(map, nullptr);
    // Opening or closing a folder changes the number of visible rows, so the height is worked out
    // anew each time.
    connect(tree, &QTreeWidget::itemExpanded, this, [this] { _apply_height(); });
    connect(tree, &QTreeWidget::itemCollapsed, this, [this] { _apply_height(); });
    connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { _on_item_clicked(item); });
    _apply_height();
}

// Adds one level under parent, or at the top of the tree when parent is null, and calls itself for
// the folders. Only sample rows get UserRole data; its absence is how _on_item_clicked tells a
// folder.
void _NestedSamplePopup::_build_items(const SampleMenuTree& level, QTreeWidgetItem* parent) {
    for (const SampleMenuEntry& e : level) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
        item->setText(0, e.name);
        // The row height must match the _ROW_H that _apply_height multiplies by; the width of -1
        // sets no width.
        item->setSizeHint(0, QSize(-1, _ROW_H));
        if (e.folder) {
            // Shows the expand arrow even on a folder that has no children.
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            _build_items(e.children, item);
        } else {
            item->setData(0, Qt::UserRole, e.index);
        }
    }
}

int _NestedSamplePopup::visible_rows() const {
    // Counts a row and, if it is expanded, its children in turn. An open folder with three samples
    // beside one closed folder gives 1 + 3 + 1 = 5; rows inside a closed folder do not count, even
    // if a subfolder in it is still marked expanded.
    std::function<int(QTreeWidgetItem*)> count = [&](QTreeWidgetItem* item) {
        int n = 1;
        if (item->isExpanded())
            for (int i = 0; i < item->childCount(); ++i) n += count(item->child(i));
        return n;
    };
    int rows = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) rows += count(tree->topLevelItem(i));
    // The lower bound keeps an empty tree one row high, and above _MAX_ROWS the tree scrolls.
    return std::clamp(rows, 1, _MAX_ROWS);
}

// The 4 extra pixels include the layout's margin of 1 above and below. Twelve rows give 12 * 20 +
// 4 = 244 pixels. A popup that has grown may now reach past the screen edge, so its position is
// corrected afterwards.
void _NestedSamplePopup::_apply_height() {
    setFixedHeight(visible_rows() * _ROW_H + 4);
    _clamp_on_screen();
}

// Moves the popup back inside the available area of its screen after a change of height. The top
// and left limits are applied last, so they win when the popup is larger than the area.
void _NestedSamplePopup::_clamp_on_screen() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    int x = pos().x(), y = pos().y();
    if (y + height() > area.bottom()) y = area.bottom() - height();
    y = std::max(y, area.top());
    x = std::max(area.left(), std::min(x, area.right() - width()));
    if (QPoint(x, y) != pos()) move(x, y);
}

// Uses the size already fixed by the constructor, so the position can be settled before the popup
// is visible. With the right edge at 1919 and a click at x = 1800, 1800 + 260 passes the edge and
// x becomes 1659.
void _NestedSamplePopup::show_at(const QPoint& at) {
    // The screen under the point is preferred, because a popup not yet placed may belong to a
    // different one. The popup's own screen and the primary screen are fallbacks for a point
    // outside all screens.
    QScreen* s = QGuiApplication::screenAt(at);
    if (!s) s = screen() ? screen() : QGuiApplication::primaryScreen();
    int x = at.x(), y = at.y();
    if (s) {
        const QRect area = s->availableGeometry();
        if (x + width() > area.right()) x = area.right() - width();
        if (y + height() > area.bottom()) y = area.bottom() - height();
        x = std::max(x, area.left());
        y = std::max(y, area.top());
    }
    move(x, y);
    show();
}

void _NestedSamplePopup::_on_item_clicked(QTreeWidgetItem* item) {
    if (!item) return;
    const QVariant index = item->data(0, Qt::UserRole);
    // A folder row carries no index, so a click on it only opens or closes it and the popup stays.
    if (!index.isValid()) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    // The callback is copied before close(), so the call does not depend on a popup that may be
    // set to delete itself on closing. The pick runs after closing, and an exception from it stops
    // here rather than passing through Qt's event handling.
    const std::function<void(int)> pick = on_pick_;
    close();
    try {
        if (pick) pick(index.toInt());
    } catch (...) {
    }
}

// ---- list box

_FileComboBox::_FileComboBox(NodeFilePicker* picker) : _CustomComboBox(picker), proxy_ref(picker) {}

// Root mode with files opens the nested popup instead of the flat list. The ordinary list remains
// for a single folder and for an empty root.
void _FileComboBox::showPopup() {
    if (proxy_ref && !proxy_ref->sample_root.isEmpty() && !proxy_ref->file_list.isEmpty()) {
        QPointer<NodeFilePicker> picker(proxy_ref);
        // The zero timer lets the current mouse event finish before the popup opens. The picker is
        // both the timer's context and guarded by the QPointer, so nothing runs if it is destroyed
        // in between.
        QTimer::singleShot(0, proxy_ref, [picker] {
            if (picker) picker->_show_nested_menu();
        });
        return;
    }
    _CustomComboBox::showPopup();
}

// ---- picker

NodeFilePicker::FolderChooser& NodeFilePicker::folder_chooser() {
    // The static is returned by reference, so assigning to it replaces the chooser for every
    // picker.
    static FolderChooser chooser = [](QWidget* parent, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
    return chooser;
}

// Stores the default value without scanning it; the list stays empty until update_value_external,
// set_folder or a clear runs _scan_path.
NodeFilePicker::NodeFilePicker(const QString& n, const QString& default_value, int p, const QString& tip,
                               QGraphicsItem* parent)
    : FaceControl(catalogue::WidgetKind::File, n, p, parent), value(default_value) {
    default_val = default_value;
    auto* box = new QWidget;
    QVBoxLayout* layout = titled_column(box, n, label);

    auto* top = new QHBoxLayout;
    // The row adds up to 2 + 174 + 4 + 18 + 2 = 200, the width given to host_in_proxy below.
    top->setContentsMargins(2, 0, 2, 0);
    top->setSpacing(4);
    browse_btn = new QPushButton(QStringLiteral("Browse..."));
    browse_btn->setFixedSize(174, 18);
    const int icon_px = nc::integer("ICON_SIZE_XS");
    browse_btn->setIconSize(QSize(icon_px, icon_px));
    clear_btn = new QPushButton;
    clear_btn->setFixedSize(18, 18);
    clear_btn->setIconSize(QSize(icon_px, icon_px));
    clear_btn->setToolTip(QStringLiteral("Clear loaded sample"));
    top->addWidget(browse_btn);
    top->addWidget(clear_btn);
    layout->addLayout(top);

    auto* steps = new QHBoxLayout;
    steps->setContentsMargins(0, 2, 0, 0);
    steps->setSpacing(2);
    prev_btn = new QPushButton(QStringLiteral("<"));
    prev_btn->setFixedSize(18, 20);
    next_btn = new QPushButton(QStringLiteral(">"));
    next_btn->setFixedSize(18, 20);
    combo = new _FileComboBox(this);
    combo->setFixedSize(156, 20);
    prepare_face_list(combo);
    steps->addStretch();
    steps->addWidget(prev_btn);
    steps->addWidget(combo);
    steps->addWidget(next_btn);
    steps->addStretch();
    layout->addLayout(steps);
    if (!tip.isEmpty()) box->setToolTip(tip);
    host_in_proxy(this, box, 200, 70);

    QObject::connect(browse_btn, &QPushButton::clicked, this, [this] { _on_file_clicked(); });
    QObject::connect(clear_btn, &QPushButton::clicked, this, [this] { _on_clear_clicked(); });
    QObject::connect(prev_btn, &QPushButton::clicked, this, [this] { _on_prev_clicked(); });
    QObject::connect(next_btn, &QPushButton::clicked, this, [this] { _on_next_clicked(); });
    // This signal also fires when code changes the index. The arrows and the popup use that to
    // report a pick, while _scan_path has to block it.
    QObject::connect(combo, &QComboBox::currentIndexChanged, this, [this](int i) { _on_combo_changed(i); });
    // Comes last because it styles the label, the buttons and the combo box, which must all exist
    // by then.
    _rebuild_palette();
}

// The texts are stored before the restyle because _rebuild_palette picks the label's style from
// problem. An empty short text brings the control's name back.
void NodeFilePicker::show_problem(const QString& short_text, const QString& detail) {
    problem = short_text;
    problem_detail = detail;
    label->setText(problem.isEmpty() ? name : QString::fromUtf8("\u26a0 ") + problem);
    label->setToolTip(problem_detail);
    _rebuild_palette();
}

// Reads the colours and icons afresh on each call, so calling it again after a theme change
// restyles the whole control, including a problem still on show.
void NodeFilePicker::_rebuild_palette() {
    const auto c = [](const char* key) { return nc::color(key).name(); };
    label->setStyleSheet(problem.isEmpty()
                             ? face_label_style()
                             : QStringLiteral("color: %1; font-size: 9px; font-weight: bold; background: transparent;")
                                   .arg(c("COLOR_ERROR")));
    browse_btn->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 2px;"
                       " font-size: 10px; font-weight: bold; }"
                       " QPushButton:hover { background: %4; border: 1px solid %5; }")
            .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_BRIGHT"), c("COLOR_BORDER_IDLE"), c("COLOR_HARDWARE_BG"),
                 c("COLOR_AUDIO")));
    browse_btn->setIcon(duderev::icon(nc::text("ICON_BROWSE"), nc::color("COLOR_TEXT_BRIGHT")));
    clear_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 2px; }"
                                            " QPushButton:hover { background: %3; border: 1px solid %4; }")
                                 .arg(c("COLOR_BG_DARK"), c("COLOR_BORDER_IDLE"), c("COLOR_HARDWARE_BG"),
                                      c("COLOR_AUDIO")));
    clear_btn->setIcon(duderev::icon(nc::text("ICON_SAMPLE_CLEAR"), nc::color("COLOR_TEXT_DIM")));
    const QString arrows =
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 2px;"
                       " font-size: 10px; font-weight: bold; }"
                       " QPushButton:hover { background: %4; color: %5; border: 1px solid %6; }")
            .arg(c("COLOR_BG_DARK"), c("COLOR_TEXT_DIM"), c("COLOR_BORDER_IDLE"), c("COLOR_HARDWARE_BG"),
                 c("COLOR_TEXT_BRIGHT"), c("COLOR_AUDIO"));
    prev_btn->setStyleSheet(arrows);
    next_btn->setStyleSheet(arrows);
    ComboStyle style;
    style.background = c("COLOR_BG_DARK");
    style.text = c("COLOR_CONTROL");
    style.border = c("COLOR_BORDER_IDLE");
    style.hover_background = c("COLOR_HARDWARE_BG");
    style.hover_text = c("COLOR_CONTROL");
    style.font_px = 9;
    style.item_padding_px = 4;
    style.base_padding = QStringLiteral("padding: 4px;");
    style.border_radius_px = 2;
    style.hide_dropdown = true;
    style.popup_text = c("COLOR_TEXT_BRIGHT");
    combo->setStyleSheet(combo_stylesheet(style));
}

QStringList NodeFilePicker::_flatten_tree(const QString& root) {
    // Both the listing and the relative paths start from the same cleaned root. With "/s/" as
    // root, top is "/s", and a found "/s/kit/kick.wav" becomes "kit/kick.wav".
    const fs::path top = folder_path(root);
    std::vector<std::string> found;
    std::set<listing::FolderId> seen;
    listing::flatten(top, found, seen, 0);
    QStringList entries;
    entries.reserve(qsizetype(found.size()));
    for (const std::string& f : found) entries << from_path(fs::path(f).lexically_relative(top));
    return entries;
}

SampleMenuTree NodeFilePicker::_build_menu_tree() const { return build_sample_menu_tree(file_list); }

// Walks down the folders of each path, adding those not seen yet, and puts the file's list
// position in the leaf. "kit/a.wav", "kit/b.wav", "c.wav" give a folder kit holding 0 and 1,
// followed by c.wav with 2.
SampleMenuTree build_sample_menu_tree(const QStringList& file_list) {
    SampleMenuTree top;
    const auto find = [](SampleMenuTree& level, const QString& name) -> SampleMenuEntry* {
        for (SampleMenuEntry& e : level)
            if (e.name == name) return &e;
        return nullptr;
    };
    for (int i = 0; i < file_list.size(); ++i) {
        const QStringList parts = file_list[i].split('/');
        SampleMenuTree* level = &top;
        for (int s = 0; s + 1 < parts.size(); ++s) {
            SampleMenuEntry* folder = find(*level, parts[s]);
            if (!folder) {
                level->push_back(SampleMenuEntry{parts[s], true, -1, {}});
                // push_back may move the entries of this level, so the pointer is taken again from
                // the new last one.
                folder = &level->back();
            } else if (!folder->folder) {
                *folder = SampleMenuEntry{parts[s], true, -1, {}};
            }
            level = &folder->children;
        }
        const QString leaf = parts.last();
        if (SampleMenuEntry* e = find(*level, leaf)) *e = SampleMenuEntry{leaf, false, i, {}};
        else level->push_back(SampleMenuEntry{leaf, false, i, {}});
    }
    return top;
}

QString NodeFilePicker::_compose_sample_value(const QString& entry) const {
    if (sample_root.isEmpty()) return entry;
    // A root that ends in "/" gets no second one, so "/" with "a.wav" gives "/a.wav".
    return sample_root.endsWith('/') ? sample_root + entry : sample_root + '/' + entry;
}

QString NodeFilePicker::_display_text(const QString& entry) {
    // 27 characters still fit whole; 28 become 25 plus the two dots, so the result is never longer
    // than 27.
    return entry.size() > 27 ? entry.left(25) + QStringLiteral("..") : entry;
}

// Checks the views of the picker's own scene first, then moves to the scene that holds the owning
// capsule, and so on outwards. The visited set ends the walk should the scenes ever form a loop.
CanvasHost* NodeFilePicker::_resolve_main_app() const {
    QSet<QGraphicsScene*> visited;
    for (QGraphicsScene* s = scene(); s && !visited.contains(s);) {
        visited.insert(s);
        for (QGraphicsView* view : s->views())
            if (auto* canvas = dynamic_cast<canvas::DuderevCanvas*>(view); canvas && canvas->main_app)
                return canvas->main_app;
        auto* inner = dynamic_cast<nodes::CapsuleScene*>(s);
        s = inner && inner->owner_capsule ? inner->owner_capsule->scene() : nullptr;
    }
    return nullptr;
}

// Asks the tool to turn a relative sample path into a usable one. Empty and absolute paths, a
// missing tool, an empty answer and an exception all give the path back unchanged.
QString NodeFilePicker::resolved(const QString& path, CanvasHost* tool) const {
    if (path.isEmpty() || !QFileInfo(path).isRelative() || !tool) return path;
    try {
        const QString answer = tool->_resolve_sample_path(path);
        if (!answer.isEmpty()) return answer;
    } catch (...) {
    }
    return path;
}

void NodeFilePicker::update_value_external(const QVariant& v) {
    // value must be set before the scan, since in root mode _scan_path ignores its argument and
    // looks for value in the tree.
    value = v.isNull() ? QString() : v.toString();
    _scan_path(value);
}

// Rebuilds the list from sample_root in root mode, or else from path, which may name a file or a
// folder. Emits nothing itself; callers that need a signal send it afterwards.
void NodeFilePicker::_scan_path(const QString& path) {
    CanvasHost* tool = _resolve_main_app();
    {
        // Clearing, filling and selecting would each be able to fire currentIndexChanged and so
        // report a pick the user never made. The inner braces end the block before the final
        // _notify_siblings call.
        const QSignalBlocker block(combo);
        combo->clear();
        file_list.clear();
        if (root_mode()) {
            const QString root = resolved(sample_root, tool);
            if (QFileInfo(root).isDir()) {
                current_folder = root;
                file_list = _flatten_tree(root);
                for (const QString& e : file_list) combo->addItem(_display_text(e));
                int selected = -1;
                if (!value.isEmpty()) {
                    // Both sides are made real paths, so a relative value and an absolute root can
                    // still match. With root "samples", "samples/kit/kick.wav" is looked up as
                    // "kit/kick.wav"; a value outside the root matches no entry and gives -1.
                    const fs::path rel = real_path(resolved(value, tool)).lexically_relative(real_path(root));
                    selected = int(file_list.indexOf(from_path(rel)));
                }
                // A value that is empty or not in this tree is replaced by the first file.
                if (selected < 0 && !file_list.isEmpty()) {
                    selected = 0;
                    value = _compose_sample_value(file_list.first());
                }
                current_index = std::max(0, selected);
                if (!file_list.isEmpty()) combo->setCurrentIndex(current_index);
            } else if (!value.isEmpty()) {
                // The root is not a folder at present. The value's file name is shown, but
                // file_list stays empty, so value is kept and the arrows do nothing.
                combo->addItem(_display_text(file_name_of(value)));
                combo->setCurrentIndex(0);
            }
        } else if (!path.isEmpty()) {
            const QString p = resolved(path, tool);
            const QFileInfo info(p);
            // A path to a file lists the folder around it, while a path to a folder lists that
            // folder itself.
            const QString folder = info.isDir() ? p : folder_of(p);
            if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
                current_folder = folder;
                for (const fs::path& f : listing::list_folder(to_path(folder)))
                    file_list << QString::fromStdString(f.filename().string());
                for (const QString& e : file_list) combo->addItem(_display_text(e));
                // A folder, or a file that does not exist, has no position here and selects the
                // first entry.
                const qsizetype at = info.isFile() ? file_list.indexOf(info.fileName()) : -1;
                current_index = at >= 0 ? int(at) : 0;
                if (!file_list.isEmpty()) combo->setCurrentIndex(current_index);
            } else {
                // With no folder to list, only the name is shown and value keeps what it held.
                combo->addItem(_display_text(file_name_of(p)));
                combo->setCurrentIndex(0);
            }
        } else {
            current_index = 0;
        }
    }
    // Writes value back from the selected entry without a signal, so a folder given as the path
    // ends up as the path of its first file. An empty list leaves value alone.
    _notify_siblings(current_index, false);
}

// Takes over entry i as value and, on request, reports it. Root mode sends the path; folder mode
// sends the position scaled to 0..1.
void NodeFilePicker::_notify_siblings(int i, bool emit_signal) {
    if (file_list.isEmpty() || i < 0 || i >= file_list.size()) return;
    if (root_mode()) {
        value = _compose_sample_value(file_list[i]);
        if (emit_signal) emit fileSelected(p_idx, value);
        return;
    }
    value = current_folder.endsWith('/') ? current_folder + file_list[i] : current_folder + '/' + file_list[i];
    if (!emit_signal) return;
    const int n = int(file_list.size());
    // Entry 3 of 7 files gives 3 / 6 = 0.5 and the last gives 1.0. A single file gives 0.0, which
    // avoids dividing by zero.
    emit valueChanged(p_idx, n > 1 ? double(i) / double(n - 1) : 0.0);
}

// Looks for a start folder in the tool's sample folder, then in the last one saved by set_folder.
// A failure on the way only means that the chooser gets an empty start.
void NodeFilePicker::_on_file_clicked() {
    CanvasHost* tool = _resolve_main_app();
    QString start;
    try {
        if (tool) {
            const QString dir = tool->_compute_sample_dir();
            if (!dir.isEmpty() && QFileInfo(dir).isDir()) start = dir;
        }
        if (start.isEmpty() && tool && tool->tool_context()) {
            const auto saved = tool->tool_context()->get_setting("last_sample_dir", "");
            if (saved.is_string()) start = QString::fromStdString(saved.get<std::string>());
        }
    } catch (...) {
        start.clear();
    }
    QWidget* parent = nullptr;
    if (scene() && !scene()->views().isEmpty()) parent = scene()->views().first()->window();
    const QString folder = folder_chooser()(parent, QStringLiteral("Select Sample Folder"), start);
    // An empty answer means the choice was cancelled, and the picker stays as it was.
    if (!folder.isEmpty()) set_folder(folder, tool);
}

void NodeFilePicker::set_folder(const QString& folder, CanvasHost* tool) {
    if (folder.isEmpty()) return;
    if (!tool) tool = _resolve_main_app();
    try {
        // The setting keeps the folder as chosen, before it is made relative below. Failing to
        // save it does not stop the change of folder.
        if (tool && tool->tool_context()) tool->tool_context()->set_setting("last_sample_dir", folder.toStdString());
    } catch (...) {
    }
    QString root = folder;
    try {
        if (tool) root = tool->_relativize_sample(folder);
    } catch (...) {
        root = folder;
    }
    // An empty root would switch root mode off, so the chosen folder stands in for it.
    sample_root = root.isEmpty() ? folder : root;
    // sample_root is already set, so this lists the new tree. A value that also lies in it stays
    // selected; otherwise its first file is taken, and the signal then carries the settled value.
    _scan_path(QString());
    emit fileSelected(p_idx, value);
}

void NodeFilePicker::_on_clear_clicked() {
    value.clear();
    // The root has to go before the scan; otherwise root mode would list the tree again and select
    // its first file.
    sample_root.clear();
    _scan_path(QString());
    emit fileSelected(p_idx, value);
}

void NodeFilePicker::_on_prev_clicked() {
    if (file_list.isEmpty()) return;
    const int n = int(file_list.size());
    // C++ keeps the sign in %, so -1 % 5 is -1; adding n and taking % again gives 4, which wraps
    // from the first entry to the last.
    current_index = ((current_index - 1) % n + n) % n;
    combo->setCurrentIndex(current_index);
}

void NodeFilePicker::_on_next_clicked() {
    if (file_list.isEmpty()) return;
    current_index = (current_index + 1) % int(file_list.size());
    // The index signal does the reporting. With a single file the index does not change, so
    // nothing is emitted.
    combo->setCurrentIndex(current_index);
}

void NodeFilePicker::_on_combo_changed(int index) {
    // A combo box with no selection reports -1, which names no file.
    if (index < 0) return;
    current_index = index;
    _notify_siblings(index, true);
}

void NodeFilePicker::_show_nested_menu() {
    if (QGraphicsScene* s = scene()) {
        // The popup takes over the mouse, so a grab still held by the picker or an item inside it
        // is released first; it could otherwise go on receiving the scene's mouse events.
        if (QGraphicsItem* grabber = s->mouseGrabberItem(); grabber && (grabber == this || isAncestorOf(grabber)))
            grabber->ungrabMouse();
    }
    QWidget* parent = nullptr;
    if (scene() && !scene()->views().isEmpty()) parent = scene()->views().first()->window();
    // The popup belongs to the window, not to the picker, and may outlive it; the guarded pointer
    // turns a late pick into nothing.
    QPointer<NodeFilePicker> self(this);
    auto* popup = new _NestedSamplePopup(
        _build_menu_tree(),
        [self](int i) {
            if (self) self->_on_menu_pick(i);
        },
        parent);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    _nested_popup = popup;
    popup->show_at(QCursor::pos());
}

void NodeFilePicker::_on_menu_pick(int index) {
    // The index comes from the list as it was when the popup opened, so it is checked against the
    // present one.
    if (index < 0 || index >= file_list.size()) return;
    current_index = index;
    // Reports through the combo box like the arrows do; picking the entry already selected emits
    // nothing.
    combo->setCurrentIndex(index);
}

}  // namespace duderev::faces
