/*
 * Lets the user map parameters exposed on a canvas to pages of eight hardware controls and
 * previews the current page. The window owns the groups; table rows and the preview are rebuilt or
 * refilled from them, and edits travel back through the handlers made in _connect_row. Changes to
 * the number or order of groups and parameters go through _refresh_ui_from_state, which recreates
 * the rows, while edits inside a field only repaint the preview. _block_updates mutes the handlers
 * while widgets are filled by code, and the list of groups has to stay non-empty because
 * current_group indexes into it. get_state and read_map share one set of JSON keys.
 */
#include "tools/generator_tovra_duderev/nks/nks_mapper_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::nks {

namespace nc = node_constants;

// ---------------------------------------------------------------- vocabularies

const std::vector<std::pair<QString, QString>>& nks_types() {
    // Built once on first use and returned by reference. The order here is the order of the type
    // combo in each row.
    static const std::vector<std::pair<QString, QString>> list = {
        {QStringLiteral("$NI_NKS_TYPE_CONTINUOUS_UNI"), QStringLiteral("Continuous")},
        {QStringLiteral("$NI_NKS_TYPE_CONTINUOUS_BI"), QStringLiteral("Continuous Bipolar")},
        {QStringLiteral("$NI_NKS_TYPE_DISCRETE_UNI"), QStringLiteral("Discrete")},
        {QStringLiteral("$NI_NKS_TYPE_DISCRETE_BI"), QStringLiteral("Discrete Bipolar")},
        {QStringLiteral("$NI_NKS_TYPE_TOGGLE"), QStringLiteral("Toggle")},
    };
    return list;
}

// Display texts must stay unique in this table, because style_constant turns the combo's text back
// into a constant and takes the first match.
const std::vector<std::pair<QString, QString>>& nks_styles() {
    static const std::vector<std::pair<QString, QString>> list = {
        {QStringLiteral("$NI_NKS_STYLE_KNOB"), QStringLiteral("Knob")},
        {QStringLiteral("$NI_NKS_STYLE_VALUE"), QStringLiteral("Value")},
        {QStringLiteral("$NI_NKS_STYLE_MENU"), QStringLiteral("Menu")},
        {QStringLiteral("$NI_NKS_STYLE_WAVEFORM"), QStringLiteral("Waveform")},
        {QStringLiteral("$NI_NKS_STYLE_FILTERTYPE"), QStringLiteral("Filter Type")},
        {QStringLiteral("$NI_NKS_STYLE_POWER"), QStringLiteral("Power")},
        {QStringLiteral("$NI_NKS_STYLE_TEMPOSYNC"), QStringLiteral("Tempo Sync")},
    };
    return list;
}

// The result is never empty: an unknown or blank type still yields KNOB. refill_styles relies on
// that when it falls back to the first entry, so the first style listed for a type is also its
// default.
std::vector<QString> styles_for_type(const QString& type) {
    auto s = [](const char* name) { return QStringLiteral("$NI_NKS_STYLE_") + QLatin1String(name); };
    if (type == QLatin1String("$NI_NKS_TYPE_CONTINUOUS_UNI") || type == QLatin1String("$NI_NKS_TYPE_CONTINUOUS_BI"))
        return {s("KNOB"), s("VALUE")};
    if (type == QLatin1String("$NI_NKS_TYPE_DISCRETE_UNI"))
        return {s("VALUE"), s("MENU"), s("WAVEFORM"), s("FILTERTYPE")};
    if (type == QLatin1String("$NI_NKS_TYPE_DISCRETE_BI")) return {s("VALUE")};
    if (type == QLatin1String("$NI_NKS_TYPE_TOGGLE")) return {s("VALUE"), s("POWER"), s("TEMPOSYNC")};
    return {s("KNOB")};
}

namespace {

// Scans linearly in either direction and gives an empty string when nothing matches. Callers test
// for that, for example to show "Continuous" for an unknown type or to keep the old type.
QString lookup(const std::vector<std::pair<QString, QString>>& table, const QString& key, bool by_constant) {
    for (const auto& [constant, display] : table)
        if ((by_constant ? constant : display) == key) return by_constant ? display : constant;
    return QString();
}

}  // namespace

QString type_display(const QString& constant) { return lookup(nks_types(), constant, true); }
QString type_constant(const QString& display) { return lookup(nks_types(), display, false); }
QString style_display(const QString& constant) { return lookup(nks_styles(), constant, true); }
QString style_constant(const QString& display) { return lookup(nks_styles(), display, false); }

// Gives eight unassigned slots with indices 0 to 7, exactly one page. _add_group starts from the
// same layout and then replaces the index and the name.
Nks2Group default_group() {
    Nks2Group group;
    group.group_idx = 0;
    group.name = QStringLiteral("Performance");
    for (int i = 0; i < 8; ++i) {
        Nks2Parameter p;
        p.index = i;
        group.params.push_back(p);
    }
    return group;
}

// Zero-based number of the last page. 8 parameters give 7 / 8 = 0, 9 give 8 / 8 = 1 and 16 give 15
// / 8 = 1; an empty group still has page 0.
int last_page(const Nks2Group& group) { return std::max(0, (int(group.params.size()) - 1) / 8); }

// ---------------------------------------------------------------- preview

Nks2VisualizerWidget::Nks2VisualizerWidget(QWidget* parent) : QWidget(parent) {
    // The vertical positions in paintEvent are absolute pixels, so the height is fixed and only
    // the column width follows the widget.
    setFixedHeight(150);
    bg_ = nc::color("COLOR_BG_DEEP");
    header_ = nc::color("COLOR_BG_DARK");
    text_ = nc::color("COLOR_TEXT_BRIGHT");
    dim_ = nc::color("COLOR_TEXT_DIM");
    track_ = nc::color("COLOR_BORDER_IDLE");
    accent_ = nc::color("COLOR_AUDIO");
    base_font_ = QFont(QStringLiteral("Arial"), 9);
    header_font_ = QFont(QStringLiteral("Arial"), 10, QFont::Bold);
}

// Keeps its own copy of the group, so a later edit shows up only after another call;
// _update_preview makes it. The clamp keeps the preview on an existing page when the group has
// become shorter.
void Nks2VisualizerWidget::set_group_and_page(const Nks2Group& g, int p) {
    group = g;
    page = std::clamp(p, 0, last_page(g));
    update();
}

void Nks2VisualizerWidget::paintEvent(QPaintEvent*) {
    // Until the first set_group_and_page there is nothing to draw.
    if (!group) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    // Kept as a fraction so that rounding does not add up across the columns: at width 850 a
    // column is 106.25 wide and column 3 starts at int(318.75) = 318, not at 3 * 106.
    const double sw = w / 8.0;
    // 1.
    painter.fillRect(rect(), bg_);
    painter.fillRect(QRect(0, 0, w, 35), header_);
    painter.setPen(QPen(track_, 1));
    painter.drawLine(0, 35, w, 35);

    const auto& params = group->params;
    const int first = page * 8;
    // 2. Sections.
    QString last_section;
    painter.setFont(base_font_);
    for (int i = 0; i < 8; ++i) {
        const int at = first + i;
        const int x = int(i * sw);
        if (at < int(params.size())) {
            const QString& section = params[size_t(at)].section;
            // A title is drawn only where the section differs from the last non-empty one, so
            // slots "A", "", "A" show a single title. last_section starts empty on each paint,
            // which makes a second page repeat the title of a section that runs over from the
            // first.
            if (!section.isEmpty() && section != last_section) {
                painter.setPen(dim_);
                painter.drawText(x + 10, 16, section.toUpper());
                // Column 0 gets no divider, since it would fall on the widget's left edge.
                if (i > 0) {
                    painter.setPen(QPen(track_, 1));
                    painter.drawLine(x, 0, x, h);
                }
                last_section = section;
            }
        } else if (i > 0) {
            // Columns past the last parameter are still separated, so a partly filled page shows
            // eight places.
            painter.setPen(QPen(track_, 1));
            painter.drawLine(x, 0, x, h);
        }
    }

    // 3. Controls.
    auto centred = [&](const QString& text, const QFont& font, const QColor& colour, double cx, int baseline) {
        painter.setFont(font);
        painter.setPen(colour);
        // The width is measured with the same font that draws the text, otherwise the centring
        // would be off. A 40 pixel text around 56.25 starts at int(36.25) = 36.
        const int tw = QFontMetrics(font).horizontalAdvance(text);
        painter.drawText(int(cx - tw / 2.0), baseline, text);
    };
    for (int i = 0; i < 8; ++i) {
        const int at = first + i;
        if (at >= int(params.size())) break;
        const Nks2Parameter& slot = params[size_t(at)];
        // An unassigned slot leaves its column blank, but the column is not closed up, so later
        // controls keep their positions.
        if (slot.ui_var.isEmpty()) continue;
        const double cx = i * sw + sw / 2.0;
        const QString label = slot.name.isEmpty() ? QStringLiteral("Param %1").arg(slot.index) : slot.name;
        centred(label, header_font_, text_, cx, 55);

        const QString& style = slot.nks_style;
        const QString& type = slot.nks_type;
        QStringList entries;
        // Splitting an empty string would give one empty entry. The test keeps the list empty
        // instead, so that the menu can fall back to "Item 1". "Sine, Saw" becomes "Sine" and
        // "Saw".
        if (!slot.values.isEmpty())
            for (const QString& part : slot.values.split(QLatin1Char(','))) entries << part.trimmed();
        painter.setBrush(Qt::NoBrush);
        // The order of these tests matters. TEMPOSYNC is offered for toggles, so it has to come
        // before the test on the TOGGLE type, which would otherwise draw the power symbol. That
        // second test also catches a toggle whose style is VALUE.
        if (style.contains(QLatin1String("TEMPOSYNC"))) {
            painter.setPen(QPen(accent_, 2));
            painter.setBrush(accent_);
            painter.drawEllipse(QPointF(cx - 2, 98), 3, 3);
            // The brush is needed only for the note head; left on, it would fill the open flag
            // path as well.
            painter.setBrush(Qt::NoBrush);
            painter.drawLine(QPointF(cx + 1, 98), QPointF(cx + 1, 86));
            QPainterPath flag(QPointF(cx + 1, 86));
            flag.quadTo(QPointF(cx + 7, 88), QPointF(cx + 5, 95));
            painter.drawPath(flag);
        } else if (style.contains(QLatin1String("POWER")) || type.contains(QLatin1String("TOGGLE"))) {
            painter.setPen(QPen(accent_, 2));
            painter.drawEllipse(QPointF(cx, 95), 12, 12);
            painter.drawLine(QPointF(cx, 85), QPointF(cx, 95));
        } else if (style.contains(QLatin1String("VALUE"))) {
            painter.setFont(header_font_);
            painter.setPen(text_);
            // A fixed sample number, as a parameter here carries no current value.
            painter.drawText(int(cx - 10), 95, QStringLiteral("50"));
            painter.setPen(QPen(track_, 2));
            painter.drawLine(QPointF(cx - 15, 110), QPointF(cx + 15, 110));
        } else if (style.contains(QLatin1String("MENU"))) {
            centred(entries.isEmpty() ? QStringLiteral("Item 1") : entries[0], header_font_, text_, cx, 95);
            // Only the first two entries are shown: the first as the selected item, the second
            // dimmed below it.
            if (entries.size() > 1) centred(entries[1], base_font_, dim_, cx, 110);
        } else if (style.contains(QLatin1String("WAVEFORM"))) {
            painter.setPen(QPen(text_, 2));
            const QPointF zig[] = {{cx - 15, 100}, {cx - 5, 85}, {cx + 5, 100}, {cx + 15, 85}};
            painter.drawPolyline(zig, 4);
            if (!entries.isEmpty()) centred(entries[0], base_font_, dim_, cx, 115);
        } else if (style.contains(QLatin1String("FILTERTYPE"))) {
            painter.setPen(QPen(text_, 2));
            QPainterPath curve(QPointF(cx - 15, 85));
            curve.lineTo(QPointF(cx, 85));
            curve.quadTo(QPointF(cx + 10, 85), QPointF(cx + 15, 100));
            painter.drawPath(curve);
            if (!entries.isEmpty()) centred(entries[0], base_font_, dim_, cx, 115);
        } else {
            // The dial takes half a column but at most 45 pixels: a column of 106 gives 53, cut to
            // 45, while a column of 75 gives 37.5.
            const double k = std::min(sw / 2.0, 45.0);
            const QRectF box(cx - k / 2.0, 80, k, k);
            QPen track(track_, 4);
            track.setCapStyle(Qt::RoundCap);
            painter.setPen(track);
            // Qt measures arcs in sixteenths of a degree, counterclockwise from three o'clock.
            // -720 is -45 degrees and 4320 is 270, so the track runs from lower right over the top
            // to lower left and leaves the gap at the bottom.
            painter.drawArc(box, -720, 4320);
            QPen value(accent_, 4);
            value.setCapStyle(Qt::RoundCap);
            painter.setPen(value);
            // A bipolar value starts at the top, 1440 / 16 = 90 degrees, and turns 45 degrees
            // clockwise. A unipolar one starts at the lower left, 225 degrees, and turns 180
            // clockwise. Both end at 45 degrees.
            if (type.contains(QLatin1String("_BI")))
                painter.drawArc(box, 1440, -720);
            else
                painter.drawArc(box, 3600, -2880);
        }
    }
}

// ---------------------------------------------------------------- rows

namespace {

// Stretch factors of the columns, shared by the header and the rows.
constexpr int kStretch[] = {0, 1, 3, 3, 3, 4, 4, 4};

}  // namespace

// Fills one row from a parameter without keeping a reference to it. Edits reach the model only
// through _connect_row, which is called after construction, so the signals fired while filling the
// combos here have no handler yet. slot_index is what a drag of this row carries.
ParamRowWidget::ParamRowWidget(const Nks2Parameter& param, const std::vector<std::pair<QString, QString>>& exposed,
                               QWidget* parent)
    : QWidget(parent), slot_index(param.index) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(6);
    handle = new QLabel(QStringLiteral("\u2630"), this);
    handle->setFixedWidth(20);
    handle->setAlignment(Qt::AlignCenter);
    handle->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px; font-weight: bold;").arg(nc::text("COLOR_TEXT_DIM")));
    index_label = new QLabel(QString::number(param.index), this);
    section_edit = new QLineEdit(param.section, this);
    param_combo = new QComboBox(this);
    param_combo->addItem(QStringLiteral("Unassigned"), QString());
    // An unassigned slot shows "Unassigned", also when an offered parameter
    // has no id (it cannot be told apart from "Unassigned" by its id).
    int selected = 0;
    // The id travels as item data and the visible text is only a label. If two offered parameters
    // share an id, the later one is selected. An id that is not offered shows as "Unassigned",
    // while the stored ui_var is left as it was.
    for (const auto& [display, id] : exposed) {
        param_combo->addItem(QStringLiteral("%1 (%2)").arg(display, id), id);
        if (!param.ui_var.isEmpty() && id == param.ui_var) selected = param_combo->count() - 1;
    }
    param_combo->setCurrentIndex(selected);
    name_edit = new QLineEdit(param.name, this);
    type_combo = new QComboBox(this);
    for (const auto& entry : nks_types()) type_combo->addItem(entry.second);
    const QString shown_type = type_display(param.nks_type);
    // A type missing from the table is shown as "Continuous"; the stored value does not change
    // until the user picks another type.
    type_combo->setCurrentText(shown_type.isEmpty() ? QStringLiteral("Continuous") : shown_type);
    style_combo = new QComboBox(this);
    // The returned style is dropped here on purpose of display only: when the stored style does
    // not suit the type, the combo shows the fallback and the model keeps its value.
    refill_styles(param.nks_type, param.nks_style);
    values_edit = new QLineEdit(param.values, this);
    QWidget* cells[] = {handle, index_label, section_edit, param_combo, name_edit, type_combo, style_combo, values_edit};
    // Stretch factors come from the table that the header also uses, so the cells and their titles
    // share the same proportions.
    for (int i = 0; i < 8; ++i) layout->addWidget(cells[i], kStretch[i]);
}

// Offers the styles of a type, selects keep if it is among them and otherwise the first, and
// returns the constant now shown so that the caller can store it. Going from a discrete MENU to
// TOGGLE, MENU is not offered and VALUE comes back.
QString ParamRowWidget::refill_styles(const QString& type, const QString& keep) {
    // Without the blocker, clearing and refilling would fire currentTextChanged, and the style
    // handler from _connect_row would write the passing values into the parameter.
    const QSignalBlocker block(style_combo);
    style_combo->clear();
    const std::vector<QString> offered = styles_for_type(type);
    for (const QString& constant : offered) style_combo->addItem(style_display(constant));
    const auto found = std::find(offered.begin(), offered.end(), keep);
    const QString shown = found != offered.end() ? keep : offered.front();
    style_combo->setCurrentText(style_display(shown));
    return shown;
}

void ParamRowWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Kept in row coordinates: it is both the origin for the drag distance and later the hot
        // spot in the picture of the row.
        press_pos_ = event->position().toPoint();
        pressed_ = true;
    }
    QWidget::mousePressEvent(event);
}

void ParamRowWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    // A small movement during a click is not a drag; the platform's start distance has to be
    // covered first.
    if ((event->position().toPoint() - press_pos_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the drag starts, so that further move events cannot start a second one from
    // the same press.
    pressed_ = false;
    auto* mime = new QMimeData();
    // The payload is the slot index as decimal text, which handle_drop parses again.
    mime->setData(QString::fromLatin1(NKS_MIME_TYPE), QByteArray::number(slot_index));
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(grab());
    // The pixmap shows the whole row, so using the press point as hot spot keeps the row under the
    // cursor where it was grabbed.
    drag->setHotSpot(press_pos_);
    // The drop is handled while exec is still running and may schedule this row for deletion.
    // Nothing after this call should use the row.
    drag->exec(Qt::MoveAction);
}

DragDropTableWidget::DragDropTableWidget(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    rows_layout = new QVBoxLayout(this);
    // Keeps a short list packed at the top instead of spreading the rows over the height of the
    // scroll area.
    rows_layout->setAlignment(Qt::AlignTop);
    rows_layout->setSpacing(2);
    rows_layout->setContentsMargins(0, 0, 0, 0);
}

// Turns a height in table coordinates into the index the row will have after the move. The gap is
// the one before the first row whose middle lies below y, or the end if there is none.
int DragDropTableWidget::drop_target(int from, int y) const {
    int to = int(rows.size());
    for (int i = 0; i < int(rows.size()); ++i) {
        const QRect g = rows[size_t(i)]->geometry();
        if (y < g.top() + g.height() / 2.0) {
            to = i;
            break;
        }
    }
    // Taking the row out shifts everything behind it up by one. With four rows of height 30 and
    // spacing 2, dragging row 0 to y = 70 passes the middles 15 and 47 but not 79, so the gap is 2
    // and the target is 1.
    if (to > from) --to;
    return to;
}

// Only the format is checked while dragging; the payload itself is parsed at the drop.
void DragDropTableWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(NKS_MIME_TYPE)))
        event->acceptProposedAction();
    else
        event->ignore();
}

void DragDropTableWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(NKS_MIME_TYPE)))
        event->acceptProposedAction();
    else
        event->ignore();
}

// Validates the payload and reports the move, but does not reorder anything: the window changes
// the model and rebuilds the rows. False means a missing or foreign format, or a payload that is
// not a number. A drop onto the row's own place still returns true.
bool DragDropTableWidget::handle_drop(const QMimeData* data, int y) {
    const QString type = QString::fromLatin1(NKS_MIME_TYPE);
    if (!data || !data->hasFormat(type)) return false;
    bool ok = false;
    const int from = data->data(type).toInt(&ok);
    if (!ok) return false;
    emit row_moved(from, drop_target(from, y));
    return true;
}

void DragDropTableWidget::dropEvent(QDropEvent* event) {
    if (handle_drop(event->mimeData(), int(event->position().y())))
        event->acceptProposedAction();
    else
        event->ignore();
}

// ---------------------------------------------------------------- window

NksMapperWindow::NksMapperWindow(canvas::DuderevCanvas* canvas_view, QWidget* parent)
    : QWidget(parent, Qt::Window), canvas(canvas_view) {
    // The message box goes through a callable member, which _add_param tests before calling, so it
    // may be empty. The box shown here is modal and holds up the caller until it is dismissed.
    warning = [](QWidget* owner, const QString& title, const QString& text) {
        QMessageBox::warning(owner, title, text);
    };
    setWindowTitle(QStringLiteral("NKS2 Hardware Mapping"));
    resize(900, 600);
    setStyleSheet(QStringLiteral(
                      "QLabel, QLineEdit, QComboBox, QPushButton { font-size: 10px; padding: 2px 4px; }"
                      "QPushButton { min-height: 18px; background-color: %1; color: %2; border: 1px solid %3; "
                      "border-radius: 3px; }"
                      "QPushButton:hover { background-color: %3; }"
                      "QLineEdit, QComboBox { background-color: %4; border: 1px solid %3; }")
                      .arg(nc::text("COLOR_HARDWARE_BG"), nc::text("COLOR_UI_LIGHT"), nc::text("COLOR_BORDER_IDLE"),
                           nc::text("COLOR_BG_DARK")));
    // Has to come before the refresh at the end of the constructor, because current_group needs at
    // least one group.
    groups.push_back(default_group());

    auto* root = new QVBoxLayout(this);
    // 1.
    auto* group_row = new QHBoxLayout();
    group_row->addWidget(new QLabel(QStringLiteral("NKS Page Group:"), this));
    group_list = new QComboBox(this);
    group_row->addWidget(group_list, 1);
    group_name_edit = new QLineEdit(this);
    group_name_edit->setPlaceholderText(QStringLiteral("Group Name (N/A for Perf Group)"));
    group_row->addWidget(group_name_edit, 1);
    add_group_btn = new QPushButton(QStringLiteral("+ Group"), this);
    remove_group_btn = new QPushButton(QStringLiteral("- Group"), this);
    group_row->addWidget(add_group_btn);
    group_row->addWidget(remove_group_btn);
    root->addLayout(group_row);
    // 2.
    auto* preview_row = new QHBoxLayout();
    prev_page_btn = new QPushButton(QStringLiteral("<"), this);
    prev_page_btn->setFixedWidth(25);
    next_page_btn = new QPushButton(QStringLiteral(">"), this);
    next_page_btn->setFixedWidth(25);
    visualizer = new Nks2VisualizerWidget(this);
    preview_row->addWidget(prev_page_btn);
    preview_row->addWidget(visualizer, 1);
    preview_row->addWidget(next_page_btn);
    root->addLayout(preview_row);
    // 3.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 16, 0);
    // The spacing and the 20 pixel first column repeat the values in ParamRowWidget. Change them
    // in both places, or titles and cells drift apart.
    header->setSpacing(6);
    const QStringList titles = {QString(),          QStringLiteral("Idx"),       QStringLiteral("Section Name"),
                                QStringLiteral("UI Variable ID"), QStringLiteral("Short Name"), QStringLiteral("NKS Type"),
                                QStringLiteral("NKS Style"),      QStringLiteral("Values / Icons")};
    for (int i = 0; i < titles.size(); ++i) {
        auto* label = new QLabel(titles[i], this);
        if (i == 0) label->setFixedWidth(20);
        header->addWidget(label, kStretch[i]);
    }
    root->addLayout(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    root->addWidget(line);
    // 4.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    // Created without a parent because QScrollArea::setWidget takes ownership of it.
    table = new DragDropTableWidget();
    scroll->setWidget(table);
    root->addWidget(scroll, 1);
    // 5.
    auto* buttons = new QHBoxLayout();
    add_param_btn = new QPushButton(QStringLiteral("+ Add Parameter to Group"), this);
    remove_param_btn = new QPushButton(QStringLiteral("- Remove Last Parameter"), this);
    buttons->addWidget(add_param_btn);
    buttons->addWidget(remove_param_btn);
    buttons->addStretch();
    root->addLayout(buttons);

    connect(group_list, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int row) { _on_group_selected(row); });
    connect(group_name_edit, &QLineEdit::textChanged, this, [this](const QString& t) { _on_group_name_changed(t); });
    connect(add_group_btn, &QPushButton::clicked, this, [this] { _add_group(); });
    connect(remove_group_btn, &QPushButton::clicked, this, [this] { _remove_group(); });
    connect(add_param_btn, &QPushButton::clicked, this, [this] { _add_param(); });
    connect(remove_param_btn, &QPushButton::clicked, this, [this] { _remove_param(); });
    connect(prev_page_btn, &QPushButton::clicked, this, [this] { _change_page(-1); });
    connect(next_page_btn, &QPushButton::clicked, this, [this] { _change_page(1); });
    connect(table, &DragDropTableWidget::row_moved, this, [this](int from, int to) { _on_row_moved(from, to); });

    // Fills the widgets for the first time. The connections already exist, so it depends on
    // _block_updates to keep the handlers quiet.
    _refresh_ui_from_state();
}

// Corrects the stored index as well as returning the group. It requires a non-empty list, as the
// upper bound would otherwise be -1. The reference is good only until groups is changed.
Nks2Group& NksMapperWindow::current_group() {
    _current_group_idx = std::clamp(_current_group_idx, 0, int(groups.size()) - 1);
    return groups[size_t(_current_group_idx)];
}

// The shown hardware page is not part of the state; set_state starts again at page 0. Keys written
// here must match those in read_map.
Json NksMapperWindow::get_state() const {
    Json list = Json::array();
    for (const Nks2Group& group : groups) {
        Json params = Json::array();
        for (const Nks2Parameter& p : group.params)
            params.push_back(Json{{"index", p.index},
                                  {"ui_var", p.ui_var.toStdString()},
                                  {"name", p.name.toStdString()},
                                  {"section", p.section.toStdString()},
                                  {"nks_type", p.nks_type.toStdString()},
                                  {"nks_style", p.nks_style.toStdString()},
                                  {"values", p.values.toStdString()}});
        list.push_back(Json{{"group_idx", group.group_idx}, {"name", group.name.toStdString()}, {"params", params}});
    }
    return Json{{"groups", list}, {"current_group_idx", _current_group_idx}};
}

namespace {

// Reads a stored map; nothing when it is malformed.
std::optional<std::pair<std::vector<Nks2Group>, int>> read_map(const Json& state) {
    // Two degrees of strictness follow: list entries that are not objects are skipped, while a
    // known field of the wrong type rejects the entire map. Absent fields keep the defaults of the
    // structs.
    if (!state.is_object()) return std::nullopt;
    // A number stored as floating point, such as 1.0, does not count as whole and leads to
    // rejection.
    auto whole = [](const Json& v) { return v.is_number_integer(); };
    std::vector<Nks2Group> groups;
    const Json list = state.contains("groups") ? state["groups"] : Json::array();
    if (list.is_array()) {
        for (const Json& entry : list) {
            if (!entry.is_object()) continue;
            Nks2Group group;
            if (entry.contains("group_idx")) {
                if (!whole(entry["group_idx"])) return std::nullopt;
                group.group_idx = entry["group_idx"].get<int>();
            }
            if (entry.contains("name")) {
                if (!entry["name"].is_string()) return std::nullopt;
                group.name = QString::fromStdString(entry["name"].get<std::string>());
            }
            if (entry.contains("params") && entry["params"].is_array()) {
                for (const Json& raw : entry["params"]) {
                    if (!raw.is_object()) continue;
                    Nks2Parameter p;
                    if (raw.contains("index")) {
                        if (!whole(raw["index"])) return std::nullopt;
                        p.index = raw["index"].get<int>();
                    }
                    // Pairs each JSON key with the member it fills, so all text fields get the
                    // same check. The pointers refer to the local p, which is copied into the
                    // group only after the loop.
                    const std::pair<const char*, QString*> texts[] = {{"ui_var", &p.ui_var},
                                                                      {"name", &p.name},
                                                                      {"section", &p.section},
                                                                      {"nks_type", &p.nks_type},
                                                                      {"nks_style", &p.nks_style},
                                                                      {"values", &p.values}};
                    for (const auto& [key, field] : texts) {
                        if (!raw.contains(key)) continue;
                        if (!raw[key].is_string()) return std::nullopt;
                        *field = QString::fromStdString(raw[key].get<std::string>());
                    }
                    group.params.push_back(p);
                }
            }
            groups.push_back(std::move(group));
        }
    }
    // A missing, empty or non-array "groups" ends up here and yields the default group, which
    // keeps the list non-empty for the clamp below.
    if (groups.empty()) groups.push_back(default_group());
    int current = 0;
    if (state.contains("current_group_idx")) {
        if (!whole(state["current_group_idx"])) return std::nullopt;
        current = state["current_group_idx"].get<int>();
    }
    // An index outside the list is pulled in rather than rejected: 5 with two groups becomes 1.
    current = std::clamp(current, 0, int(groups.size()) - 1);
    return std::make_pair(std::move(groups), current);
}

}  // namespace

// Replaces the whole map, falling back to a single default group when the state cannot be read;
// the former groups are not kept in that case. It does not emit state_changed, so loading does not
// count as an edit.
void NksMapperWindow::set_state(const Json& state) {
    _block_updates = true;
    std::optional<std::pair<std::vector<Nks2Group>, int>> map;
    // Conversions in the JSON library can throw. The result is assigned to groups only after
    // reading has finished, so a failure midway leaves no half-read map.
    try {
        map = read_map(state);
    } catch (...) {
        map.reset();
    }
    if (map) {
        groups = std::move(map->first);
        _current_group_idx = map->second;
    } else {
        groups = {default_group()};
        _current_group_idx = 0;
    }
    _hw_page = 0;
    _block_updates = false;
    _refresh_ui_from_state();
}

std::vector<std::pair<QString, QString>> NksMapperWindow::get_exposed_params() const {
    // The mappings marked for UI exposure ("ui_expose", kept from the loaded
    // patch), capsule contents included, in the canvas's item order.
    std::vector<std::pair<QString, QString>> out;
    // Without a canvas the list is empty and the rows offer only "Unassigned". Each pair is
    // display name first, id second, the order in which ParamRowWidget unpacks it.
    if (!canvas) return out;
    for (const nodes::ModuleNode* node : canvas->all_modules())
        for (const nodes::ParamMapping& m : node->param_mappings)
            if (m.ui_expose()) out.emplace_back(m.auto_name, m.ui_id());
    return out;
}

// Rebuilding the rows is what brings a changed set of exposed parameters into their combos; the
// stored assignments are not altered.
void NksMapperWindow::refresh_from_canvas() { _refresh_ui_from_state(); }

// Rebuilds every widget from groups. The flag is set to false at the end rather than restored, so
// a caller cannot keep updates blocked across this call.
void NksMapperWindow::_refresh_ui_from_state() {
    _block_updates = true;
    // 1.
    group_list->clear();
    for (const Nks2Group& group : groups) {
        const QString text = group.group_idx > 0 ? QStringLiteral("%1: %2").arg(group.group_idx).arg(group.name)
                                                 : QStringLiteral("0: Performance");
        group_list->addItem(text, group.group_idx);
    }
    // 2.
    Nks2Group& group = current_group();
    // Combo rows follow the order of groups, so the position in the vector serves directly as the
    // combo index.
    group_list->setCurrentIndex(_current_group_idx);
    // 3.
    const bool named = group.group_idx > 0;
    group_name_edit->setEnabled(named);
    remove_group_btn->setEnabled(named);
    group_name_edit->setText(named ? group.name : QString());
    // 4.
    for (ParamRowWidget* row : table->rows) {
        table->rows_layout->removeWidget(row);
        row->hide();
        // Deletion is deferred because this can run from a drop, while the mouseMoveEvent of the
        // dragged row is still waiting in QDrag::exec. Deleting at once would destroy an object in
        // use.
        row->deleteLater();
    }
    table->rows.clear();
    // Collected once per refresh and shared by all rows, since it walks every module on the
    // canvas.
    const auto exposed = get_exposed_params();
    for (int i = 0; i < int(group.params.size()); ++i) {
        auto* row = new ParamRowWidget(group.params[size_t(i)], exposed, table);
        table->rows_layout->addWidget(row);
        table->rows.push_back(row);
        _connect_row(row, i);
    }
    // 5.
    _block_updates = false;
    _update_preview();
}

void NksMapperWindow::_connect_row(ParamRowWidget* row, int position) {
    // The parameter is looked up by position at each edit. A stored pointer would dangle as soon
    // as either vector grows or shrinks; a position past the end gives null.
    auto slot = [this, position]() -> Nks2Parameter* {
        Nks2Group& group = current_group();
        return position < int(group.params.size()) ? &group.params[size_t(position)] : nullptr;
    };
    // Builds one handler per text field from a pointer to member, so section, name and values
    // share the same guard and notification.
    auto text_edit = [this, slot](QString Nks2Parameter::*field) {
        return [this, slot, field](const QString& text) {
            if (_block_updates) return;
            if (Nks2Parameter* p = slot()) p->*field = text;
            _edited();
        };
    };
    connect(row->section_edit, &QLineEdit::textChanged, this, text_edit(&Nks2Parameter::section));
    connect(row->name_edit, &QLineEdit::textChanged, this, text_edit(&Nks2Parameter::name));
    connect(row->values_edit, &QLineEdit::textChanged, this, text_edit(&Nks2Parameter::values));
    connect(row->param_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, slot, row](int index) {
        if (_block_updates) return;
        // Choosing "Unassigned" stores the empty id, which paintEvent treats as a blank slot.
        if (Nks2Parameter* p = slot()) p->ui_var = row->param_combo->itemData(index).toString();
        _edited();
    });
    connect(row->style_combo, &QComboBox::currentTextChanged, this, [this, slot](const QString& display) {
        if (_block_updates) return;
        if (Nks2Parameter* p = slot()) p->nks_style = style_constant(display);
        _edited();
    });
    connect(row->type_combo, &QComboBox::currentTextChanged, this, [this, slot, row](const QString& display) {
        if (_block_updates) return;
        Nks2Parameter* p = slot();
        if (!p) return;
        const QString constant = type_constant(display);
        // An unknown display text would give an empty constant, in which case the old type stays.
        if (!constant.isEmpty()) p->nks_type = constant;
        // refill_styles blocks the combo's signals, so the style handler does not run and the new
        // style has to be stored from the return value. From Continuous with KNOB to Discrete
        // Bipolar, this stores VALUE. The type must be set first, as it decides which styles are
        // offered.
        p->nks_style = row->refill_styles(p->nks_type, p->nks_style);
        _edited();
    });
}

// Deliberately leaves the rows alone: rebuilding them on each keystroke would delete the line edit
// being typed in.
void NksMapperWindow::_edited() {
    _update_preview();
    emit state_changed();
}

void NksMapperWindow::_update_preview() {
    if (visualizer && !groups.empty()) visualizer->set_group_and_page(current_group(), _hw_page);
}

void NksMapperWindow::_on_group_selected(int row) {
    // A negative row means the combo has no selection, as after clear.
    if (_block_updates || row < 0) return;
    _current_group_idx = row;
    // The new group may have fewer pages, so viewing starts at the first. Changing the selection
    // does not emit state_changed.
    _hw_page = 0;
    _refresh_ui_from_state();
}

void NksMapperWindow::_on_group_name_changed(const QString& text) {
    if (_block_updates) return;
    Nks2Group& group = current_group();
    if (group.group_idx <= 0) return;
    group.name = text;
    {
        const QSignalBlocker block(group_list);
        // The text format must match the one in _refresh_ui_from_state, or the entry would change
        // its look at the next refresh. Only the label is replaced, so the name field keeps its
        // cursor.
        group_list->setItemText(_current_group_idx, QStringLiteral("%1: %2").arg(group.group_idx).arg(text));
    }
    _edited();
}

void NksMapperWindow::_add_group() {
    Nks2Group group = default_group();
    // Taken before the push, so it equals the new group's position: with only the Performance
    // group present, the new one gets index 1 and the name "Group 1".
    group.group_idx = int(groups.size());
    group.name = QStringLiteral("Group %1").arg(group.group_idx);
    groups.push_back(std::move(group));
    _current_group_idx = int(groups.size()) - 1;
    _refresh_ui_from_state();
    emit state_changed();
}

void NksMapperWindow::_remove_group() {
    // The group at position 0 cannot be removed, which also keeps the list from becoming empty.
    if (_current_group_idx <= 0) return;
    groups.erase(groups.begin() + _current_group_idx);
    // Closes the gap so that indices match positions again. Names are not touched: after removing
    // the group at 1, "Group 2" has index 1 but keeps its name. The selection then moves to the
    // group before the removed one.
    for (int i = 0; i < int(groups.size()); ++i) groups[size_t(i)].group_idx = i;
    _current_group_idx -= 1;
    _refresh_ui_from_state();
    emit state_changed();
}

void NksMapperWindow::_add_param() {
    Nks2Group& group = current_group();
    // Sixteen parameters fill exactly two pages. The limit applies to the group with index 0;
    // other groups may grow further here.
    if (group.group_idx == 0 && group.params.size() >= 16) {
        if (warning)
            warning(this, QStringLiteral("Limit Reached"),
                    QStringLiteral("The Performance Group cannot have more than 16 parameters."));
        return;
    }
    Nks2Parameter p;
    p.index = int(group.params.size());
    group.params.push_back(p);
    _refresh_ui_from_state();
    emit state_changed();
}

void NksMapperWindow::_remove_param() {
    Nks2Group& group = current_group();
    // Removal goes down to an empty group, for which last_page still reports page 0.
    if (group.params.empty()) return;
    group.params.pop_back();
    _refresh_ui_from_state();
    emit state_changed();
}

// Steps outside 0 to last_page are ignored, so there is no wrap-around. Only the preview changes,
// as the table lists all parameters of the group and the page is not saved.
void NksMapperWindow::_change_page(int step) {
    const int next = _hw_page + step;
    if (next < 0 || next > last_page(current_group())) return;
    _hw_page = next;
    _update_preview();
}

// Expects to as the final index, already adjusted by drop_target for the removed row. With A B C
// D, a move from 0 to 2 first leaves B C D and then inserts at 2, giving B C A D.
void NksMapperWindow::_on_row_moved(int from, int to) {
    if (_block_updates || from == to) return;
    Nks2Group& group = current_group();
    const int count = int(group.params.size());
    if (from < 0 || from >= count || to < 0 || to > count) return;
    // Copied before the erase, which destroys the original element.
    Nks2Parameter moved = group.params[size_t(from)];
    group.params.erase(group.params.begin() + from);
    // A target equal to the old count would lie one past the shortened vector; the minimum turns
    // it into an append.
    group.params.insert(group.params.begin() + std::min(to, int(group.params.size())), moved);
    // Indices must follow positions again, because the rebuilt rows carry the index as drag
    // payload and it is used here as a vector position.
    for (int i = 0; i < int(group.params.size()); ++i) group.params[size_t(i)].index = i;
    _refresh_ui_from_state();
    emit state_changed();
}

// Closing only hides the window, so the object and its map live on and it can be shown again.
// window_closed is emitted first, while the window is still visible.
void NksMapperWindow::closeEvent(QCloseEvent* event) {
    emit window_closed();
    event->ignore();
    hide();
}

}  // namespace duderev::nks
