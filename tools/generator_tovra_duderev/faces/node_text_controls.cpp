/*
 * Provides three text inputs: a plain text area, a notebook with numbered pages and a single-line
 * field. Each control keeps its text in value; user edits update it and emit textChangedSignal,
 * while update_value_external ignores an unchanged text and otherwise sets the widget with its
 * signals blocked, so outside values aren't echoed as edits. In the notebook, PagedTextModel owns
 * the pages and the active index, the editor shows the active page, and the page strip reads the
 * model and reports clicks through two callbacks.
 */
#include "node_text_controls.h"

#include <QGraphicsProxyWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <optional>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;
using catalogue::WidgetKind;

namespace {

QLabel* title_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(face_label_style());
    return label;
}

// The note area's and the notebook's text area, in the theme of the moment
// it is made.
QString text_area_style() {
    return QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                          " border-radius: 4px; font-family: '%4'; font-size: 11px; padding: 4px; }")
        .arg(nc::color("COLOR_BG_DEEP").name(), nc::color("COLOR_SELECTION").name(),
             nc::color("COLOR_BORDER_IDLE").name(), nc::font_mono());
}

}  // namespace

NodeTextEdit::NodeTextEdit(const QString& n, const QString& text, int p, const QString& tip,
                           QGraphicsItem* parent)
    : FaceControl(WidgetKind::Text, n, p, parent), value(text) {
    default_val = text;
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    editor = new QPlainTextEdit;
    editor->setPlainText(text);
    const int h = text_area_height(5);
    editor->setFixedSize(250, h);
    editor->setStyleSheet(text_area_style());
    layout->addWidget(editor);
    if (!tip.isEmpty()) editor->setToolTip(tip);
    host_in_proxy(this, box, 250, h);
    // Connected after the initial text is set, so construction emits nothing.
    QObject::connect(editor, &QPlainTextEdit::textChanged, this, [this] {
        value = editor->toPlainText();
        emit textChangedSignal(p_idx, value);
    });
}

void NodeTextEdit::update_value_external(const QVariant& v) {
    // A null value counts as empty text.
    const QString text = v.isNull() ? QString() : v.toString();
    if (text == value) return;
    value = text;
    const QSignalBlocker block(editor);
    editor->setPlainText(value);
}

// Three rows take 70 pixels and each further row adds one line spacing. With a spacing of 13, five
// rows give 70 + 2 * 13 = 96. The font must match the family and 11-pixel size in text_area_style,
// or the rows won't fit the height.
int text_area_height(int rows) {
    QFont font(nc::font_mono());
    font.setPixelSize(11);
    return int(70 + (rows - 3) * QFontMetricsF(font).lineSpacing());
}

namespace {

QString text_of(const QVariant& v) { return v.isNull() ? QString() : v.toString(); }

// A finite number read from a number or a text.
std::optional<double> finite_number(const QVariant& v) {
    bool ok = false;
    double d = 0.0;
    if (v.typeId() == QMetaType::QString) d = v.toString().trimmed().toDouble(&ok);
    else if (v.canConvert<double>() && !v.isNull()) d = v.toDouble(&ok);
    // The finite test is needed as well as ok, because Qt parses texts such as "nan" and "inf"
    // successfully.
    if (!ok || !std::isfinite(d)) return std::nullopt;
    return d;
}

// The page number after "Page ", blanks and a sign allowed.
std::optional<long long> page_number(const QString& rest) {
    // " 2 " gives 2 and "2.5" gives nothing. Zero and negative numbers pass, so the callers check
    // the range.
    bool ok = false;
    const long long k = rest.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return k;
}

}  // namespace

// At least one page is made even for a count of zero or less, so pages[active] exists from the
// start.
PagedTextModel::PagedTextModel(int page_count) {
    for (int i = 0; i < std::max(1, page_count); ++i) pages.push_back(QString());
}

// Writes to whichever page is active, so it has to run before flip when the old page's text is to
// be kept.
void PagedTextModel::commit(const QString& text) { pages[active] = text; }

// Out-of-range indexes land on the first or last page. The text being left is not saved here.
QString PagedTextModel::flip(int i) {
    active = std::clamp(i, 0, int(pages.size()) - 1);
    return pages[active];
}

// A page holding just blanks counts as empty, so it gets no dot on the strip.
QList<bool> PagedTextModel::non_empty() const {
    QList<bool> out;
    for (const QString& p : pages) out << !p.trimmed().isEmpty();
    return out;
}

// Returns whether the entry was recognised. An "Active Page" value that isn't a number still
// returns true and leaves the page unchanged, while a page number outside the book returns false.
bool PagedTextModel::apply_entry(const QString& name, const QVariant& value) {
    if (name == QLatin1String("Active Page")) {
        // Entries count pages from 1 and active counts from 0: 2.9 is cut to 2 and gives index 1.
        // Clamping as a double before the conversion to int keeps huge values from overflowing, so
        // 99 in a four-page book gives index 3.
        if (const auto n = finite_number(value))
            active = int(std::clamp<double>(std::trunc(*n) - 1, 0, pages.size() - 1));
        return true;
    }
    if (!name.startsWith(QLatin1String("Page "))) return false;
    const auto k = page_number(name.mid(5));
    // Compared as long long before being narrowed to int, so a huge number can't wrap into the
    // valid range.
    if (!k || *k < 1 || *k > pages.size()) return false;
    pages[int(*k - 1)] = text_of(value);
    return true;
}

// The strip stores no page state: flags_ is asked for the active index and the filled pages at
// every paint, so the owner has to call update() when either changes.
_PageStrip::_PageStrip(int count, std::function<void(int)> on_click, Flags flags, QWidget* parent)
    : QWidget(parent), count_(std::max(1, count)), on_click_(std::move(on_click)), flags_(std::move(flags)) {
    setFixedSize(250, 22);
    QFont font(nc::font_mono());
    font.setPixelSize(11);
    setFont(font);
    setAttribute(Qt::WA_TranslucentBackground);
}

// After this the strip can still be painted and clicked, but it no longer reaches its owner.
void _PageStrip::detach() {
    on_click_ = nullptr;
    flags_ = nullptr;
}

void _PageStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto [active, filled] = flags_ ? flags_() : std::pair<int, QList<bool>>{0, {}};
    // Four pages give cells 62.5 wide, starting at 0, 62.5, 125 and 187.5; each is drawn one pixel
    // narrower to leave a gap.
    const double w = 250.0 / count_;
    const QColor sel = nc::color("COLOR_SELECTION"), deep = nc::color("COLOR_BG_DEEP");
    for (int i = 0; i < count_; ++i) {
        const QRectF r(i * w, 0, w - 1, 21);
        const bool on = i == active;
        p.setPen(QPen(nc::color("COLOR_BORDER_IDLE"), 1));
        p.setBrush(on ? sel : deep);
        p.drawRect(r);
        p.setPen(on ? deep : sel);
        // Cutting four pixels off the bottom moves the number up and leaves room for the dot.
        p.drawText(r.adjusted(0, 0, 0, -4), Qt::AlignCenter, QString::number(i + 1));
        // value(i) gives false past the end of the list, so a short or empty list just means no
        // dots.
        if (filled.value(i)) {
            p.setPen(Qt::NoPen);
            p.setBrush(on ? deep : nc::color("COLOR_CONTROL"));
            p.drawEllipse(QPointF(r.center().x(), 17.5), 1.5, 1.5);
        }
    }
}

void _PageStrip::mousePressEvent(QMouseEvent* event) {
    // With four pages, x = 130 gives 130 / 62.5 = 2.08 and so index 2. The clamp catches positions
    // on or beyond the edges, such as x = 250, which would give index 4.
    const int i = std::clamp(int(std::floor(event->position().x() / (250.0 / count_))), 0, count_ - 1);
    if (on_click_) on_click_(i);
    event->accept();
}

NodePagedText::NodePagedText(const QString& n, const QString& text, int p, const QString& tip,
                             QGraphicsItem* parent, int pages, int rows)
    : FaceControl(WidgetKind::PagedText, n, p, parent), model(pages) {
    default_val = text;  // stored only: the pages start empty
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // Both callbacks capture this control, so the destructor has to detach them.
    strip = new _PageStrip(
        page_count(), [this](int i) { set_active_page(i); },
        [this] { return std::pair<int, QList<bool>>(model.active, model.non_empty()); });
    editor = new QPlainTextEdit;
    const int area_h = text_area_height(rows);
    editor->setFixedSize(250, area_h);
    editor->setStyleSheet(text_area_style());
    layout->addWidget(strip);
    layout->addWidget(editor);
    if (!tip.isEmpty()) editor->setToolTip(tip);
    // 26 is the strip's height of 22 plus the layout spacing of 4.
    host_in_proxy(this, box, 250, 26 + area_h);
    // The model is updated before the strip, whose repaint reads it to decide on the page's dot.
    QObject::connect(editor, &QPlainTextEdit::textChanged, this, [this] {
        value = editor->toPlainText();
        model.commit(value);
        strip->update();
        emit textChangedSignal(p_idx, value);
    });
}

// The members of this class, the model among them, are destroyed before its base classes, so a
// strip that is still alive by then must not call back into them.
NodePagedText::~NodePagedText() {
    if (strip) strip->detach();
}

// Brings the editor, value and strip in line with the model. It emits nothing, so a caller that
// needs to report the change does so itself.
void NodePagedText::show_active() {
    {
        const QSignalBlocker block(editor);
        editor->setPlainText(model.pages[model.active]);
    }
    value = model.pages[model.active];
    strip->update();
}

void NodePagedText::set_active_page(int page) {
    if (page == model.active) return;
    // Committing after the flip would write the old page's text over the new page.
    model.commit(editor->toPlainText());
    model.flip(page);
    show_active();
    // The control's value is the active page's text, so turning the page changes it and is
    // reported like an edit.
    emit textChangedSignal(p_idx, value);
}

// Replaces the active page alone; the other pages keep their text.
void NodePagedText::update_value_external(const QVariant& v) {
    const QString text = text_of(v);
    if (text == model.pages[model.active]) return;
    model.commit(text);
    show_active();
}

// Loads one saved entry without emitting a signal. On false neither the model nor the display has
// changed.
bool NodePagedText::apply_serialized_entry(const QString& entry_name, const QVariant& v) {
    if (!model.apply_entry(entry_name, v)) return false;
    show_active();
    return true;
}

// The result is true when applied, false when the name isn't a page entry at all, and an error
// text when the name or value is bad. Unlike apply_serialized_entry, it reports a non-numeric
// active page and an out-of-range page number.
std::variant<bool, QString> NodePagedText::apply_page_entry(const QString& entry_name, const QVariant& v) {
    if (entry_name == QLatin1String("Active Page")) {
        if (!finite_number(v)) return QStringLiteral("Active Page must be a number");
        model.apply_entry(entry_name, v);
        show_active();
        return true;
    }
    if (!entry_name.startsWith(QLatin1String("Page "))) return false;
    const auto k = page_number(entry_name.mid(5));
    if (!k)
        return QStringLiteral("'%1' isn't a page name \u2014 use 'Page 1'..'Page %2'").arg(entry_name).arg(page_count());
    if (*k < 1 || *k > page_count())
        return QStringLiteral("page %1 is out of range \u2014 this book has %2 pages").arg(*k).arg(page_count());
    const int page = int(*k - 1);
    model.pages[page] = text_of(v);
    // Writing to a page that isn't on show must leave the editor and value alone.
    if (page == model.active) {
        const QSignalBlocker block(editor);
        editor->setPlainText(model.pages[page]);
        value = model.pages[page];
    }
    // The written page may have become empty or filled, which changes its dot.
    strip->update();
    return true;
}

// The two variants report edits differently: without steppers every keystroke emits
// textChangedSignal, while with steppers typing just updates value and the signal waits for
// editingFinished.
NodeLineEdit::NodeLineEdit(const QString& n, const QString& text, int p, const QString& tip,
                           QGraphicsItem* parent, int col_span, bool show_host, bool with_steppers)
    : FaceControl(WidgetKind::LineEdit, n, p, parent), value(text), steppers(with_steppers) {
    default_val = text;
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(title_label(n));
    auto* row = new QHBoxLayout;
    row->setSpacing(1);
    field = new QLineEdit(text);
    if (steppers) {
        auto* down = new QPushButton(QStringLiteral("\u25c4"));
        auto* up = new QPushButton(QStringLiteral("\u25ba"));
        down->setFixedWidth(14);
        up->setFixedWidth(14);
        row->addWidget(down);
        row->addWidget(field);
        row->addWidget(up);
        // The arrows don't change the text themselves. They send -1 or +1, and the receiver has to
        // supply the new value.
        QObject::connect(down, &QPushButton::clicked, this, [this] { emit stepSignal(p_idx, -1); });
        QObject::connect(up, &QPushButton::clicked, this, [this] { emit stepSignal(p_idx, +1); });
        QObject::connect(field, &QLineEdit::textEdited, this, [this](const QString& t) { value = t; });
        QObject::connect(field, &QLineEdit::editingFinished, this, [this] {
            value = field->text();
            emit textChangedSignal(p_idx, value);
        });
    } else {
        row->addWidget(field);
        QObject::connect(field, &QLineEdit::textEdited, this, [this](const QString& t) {
            value = t;
            if (host_label) host_label->setText(_parse_host(value));
            emit textChangedSignal(p_idx, value);
        });
    }
    layout->addLayout(row);
    if (show_host) {
        host_label = title_label(_parse_host(text));
        layout->addWidget(host_label);
    }
    if (!tip.isEmpty()) box->setToolTip(tip);
    // The width is 65 per column, so a span of 2 gives 130 and a span below 1 counts as 1. The
    // host line adds 12 to the height.
    host_in_proxy(this, box, 65.0 * std::max(1, col_span), show_host ? 57 : 45);
}

void NodeLineEdit::update_value_external(const QVariant& v) {
    const QString text = text_of(v);
    if (text == value) return;
    value = text;
    {
        const QSignalBlocker block(field);
        field->setText(value);
    }
    if (host_label) host_label->setText(_parse_host(value));
}

QString NodeLineEdit::_parse_host(const QString& text) {
    if (text.isEmpty()) return QString();
    QString rest = text.trimmed();
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*://"));
    const auto m = scheme.match(rest);
    if (m.hasMatch()) rest = rest.mid(m.capturedLength());
    const qsizetype at = rest.indexOf('@');
    if (at >= 0) rest = rest.mid(at + 1);
    static const QRegularExpression cut(QStringLiteral("[/?#]"));
    const qsizetype end = rest.indexOf(cut);
    return end >= 0 ? rest.left(end) : rest;
}

}  // namespace duderev::faces
