#include "node_text_controls.h"

#include <QGraphicsProxyWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;
using catalogue::WidgetKind;

namespace {

QLabel* title_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 9px; font-weight: bold; background: transparent;")
                             .arg(nc::color("COLOR_TEXT_DIM").name()));
    return label;
}

QWidget* framed(QGraphicsWidget* owner, QWidget* content, double w, double h) {
    content->setAttribute(Qt::WA_TranslucentBackground);
    content->setFixedSize(int(w), int(h));
    auto* proxy = new QGraphicsProxyWidget(owner);
    proxy->setWidget(content);
    owner->resize(w, h);
    owner->setZValue(nc::integer("Z_POPUP"));
    return content;
}

}  // namespace

NodeTextEdit::NodeTextEdit(const QString& n, const QString& text, int p, const QString& tip,
                           QGraphicsItem* parent)
    : FaceControl(WidgetKind::Text, n, p, parent), value(text) {
    default_val = text;
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    editor = new QPlainTextEdit(text);
    layout->addWidget(title_label(n));
    layout->addWidget(editor);
    if (!tip.isEmpty()) box->setToolTip(tip);
    framed(this, box, 250, 16 + 5 * 16 + 8);
    QObject::connect(editor, &QPlainTextEdit::textChanged, this, [this] {
        value = editor->toPlainText();
        emit textChangedSignal(p_idx, value);
    });
}

void NodeTextEdit::update_value_external(const QVariant& v) {
    value = v.toString();
    const QSignalBlocker block(editor);
    editor->setPlainText(value);
}

NodePagedText::NodePagedText(const QString& n, const QString& text, int p, const QString& tip,
                             QGraphicsItem* parent, int pages, int rows)
    : FaceControl(WidgetKind::PagedText, n, p, parent) {
    default_val = text;
    for (int i = 0; i < std::max(1, pages); ++i) model.pages.push_back(QString());
    model.pages[0] = text;
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* strip = new QHBoxLayout;
    strip->setSpacing(1);
    for (int i = 0; i < model.pages.size(); ++i) {
        auto* b = new QPushButton(QString::number(i + 1));
        b->setFixedHeight(16);
        strip->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, this, [this, i] {
            set_active_page(i);
            emit textChangedSignal(p_idx, model.pages[model.active]);
        });
    }
    editor = new QPlainTextEdit(text);
    layout->addLayout(strip);
    layout->addWidget(editor);
    if (!tip.isEmpty()) box->setToolTip(tip);
    framed(this, box, 250, 20 + std::max(1, rows) * 14 + 8);
    QObject::connect(editor, &QPlainTextEdit::textChanged, this, [this] {
        model.pages[model.active] = editor->toPlainText();
        emit textChangedSignal(p_idx, model.pages[model.active]);
    });
}

void NodePagedText::set_active_page(int page) {
    if (page < 0 || page >= model.pages.size()) return;
    model.active = page;
    const QSignalBlocker block(editor);
    editor->setPlainText(model.pages[page]);
}

void NodePagedText::update_value_external(const QVariant& v) {
    model.pages[model.active] = v.toString();
    const QSignalBlocker block(editor);
    editor->setPlainText(model.pages[model.active]);
}

bool NodePagedText::apply_serialized_entry(const QString& entry_name, const QVariant& v) {
    if (entry_name == QLatin1String("Active Page")) {
        set_active_page(int(_as_float(v, 1.0)) - 1);
        return true;
    }
    static const QRegularExpression page_re(QStringLiteral("^Page (\\d+)$"));
    const auto m = page_re.match(entry_name);
    if (!m.hasMatch()) return false;
    const int page = m.captured(1).toInt() - 1;
    if (page >= 0 && page < model.pages.size()) {
        model.pages[page] = v.toString();
        if (page == model.active) {
            const QSignalBlocker block(editor);
            editor->setPlainText(model.pages[page]);
        }
    }
    return true;
}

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
        QObject::connect(down, &QPushButton::clicked, this, [this] { emit stepSignal(p_idx, -1); });
        QObject::connect(up, &QPushButton::clicked, this, [this] { emit stepSignal(p_idx, +1); });
        QObject::connect(field, &QLineEdit::editingFinished, this, [this] {
            value = field->text();
            emit textChangedSignal(p_idx, value);
        });
    } else {
        row->addWidget(field);
        QObject::connect(field, &QLineEdit::textEdited, this, [this](const QString& t) {
            value = t;
            emit textChangedSignal(p_idx, value);
        });
    }
    layout->addLayout(row);
    if (show_host) {
        auto* host_line = title_label(QUrl(text).host());
        layout->addWidget(host_line);
        QObject::connect(field, &QLineEdit::textChanged, host_line,
                         [host_line](const QString& t) { host_line->setText(QUrl(t).host()); });
    }
    if (!tip.isEmpty()) box->setToolTip(tip);
    framed(this, box, 65.0 * std::max(1, col_span), show_host ? 57 : 45);
}

void NodeLineEdit::update_value_external(const QVariant& v) {
    value = v.toString();
    const QSignalBlocker block(field);
    field->setText(value);
}

NodeStringCombo::NodeStringCombo(const QString& n, const QString& text, int p, const QString& tip,
                                 QGraphicsItem* parent, int col_span, bool can_save,
                                 const QString& mode)
    : NodeCombo(n, {}, 0.0, p, tip, parent, col_span),
      text_value(text),
      savable(can_save),
      save_mode(mode) {
    set_kind(WidgetKind::StringCombo);
    default_val = text;
    QObject::disconnect(combo, nullptr, this, nullptr);
    QObject::connect(combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        text_value = combo->itemData(index).toString();
        emit textChangedSignal(p_idx, text_value);
    });
    set_items({});
}

void NodeStringCombo::set_items(const QList<QPair<QString, QString>>& items) {
    const QSignalBlocker block(combo);
    combo->clear();
    int match = -1;
    for (const auto& [shown, payload] : items) {
        if (payload == text_value) match = combo->count();
        combo->addItem(shown, payload);
    }
    if (match < 0 && !text_value.isEmpty()) {
        match = combo->count();
        combo->addItem(text_value, text_value);
    }
    combo->setCurrentIndex(match);
}

void NodeStringCombo::update_value_external(const QVariant& v) {
    text_value = v.toString();
    const QSignalBlocker block(combo);
    int match = combo->findData(text_value);
    if (match < 0 && !text_value.isEmpty()) {
        combo->addItem(text_value, text_value);
        match = combo->count() - 1;
    }
    combo->setCurrentIndex(match);
}

}  // namespace duderev::faces
