/*
 * Builds small widgets and style strings from the colours and font sizes in node_constants, and
 * empties layouts so that a page can be filled again. The style values are read on each call and
 * baked into the string, so a widget already styled keeps its old look until a new sheet is set on
 * it. A chip carries its plain label as a property, which is how its text can be read back later.
 */
#include "tools/generator_tovra_duderev/tree/tree_styles.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::tree {

namespace nc = node_constants;

QLabel* _tab_title_label(const QString& text) {
    // Created without a parent, so the caller must put it in a layout or delete it.
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: %2px; padding: 0px 4px;")
                             .arg(nc::text("COLOR_TEXT_BRIGHT"))
                             .arg(nc::integer("FONT_SIZE_BODY")));
    return label;
}

QString _section_label_style() {
    return QStringLiteral("color: %1; font-size: %2px; font-weight: bold; letter-spacing: 2px; padding: 2px 0px;")
        .arg(nc::text("COLOR_TEXT_DIM"))
        .arg(nc::integer("FONT_SIZE_TINY"));
}

QString _chip_style() {
    // Each arg call fills the lowest markers still open, so the call order must follow the
    // numbering: three texts take %1 to %3, the size %4, the last three %5 to %7.
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 10px; "
               "padding: 3px 10px; font-size: %4px; }"
               "QPushButton:hover { background-color: %5; }"
               "QPushButton:checked { background-color: %6; border: 1px solid %6; color: %7; font-weight: bold; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_DEFAULT"), nc::text("COLOR_BORDER_IDLE"))
        .arg(nc::integer("FONT_SIZE_BODY"))
        .arg(nc::text("COLOR_BG_HOVER"), nc::text("COLOR_CONTROL"), nc::text("COLOR_BG_DARK"));
}

QPushButton* _make_chip(const QString& label, bool checked, const std::function<void(bool)>& on_toggle) {
    // A lone "&" would mark a shortcut letter instead of showing.
    auto* chip = new QPushButton(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // Keeps the unescaped label for _chip_label, since text() would return "Stabs && Hits" for
    // "Stabs & Hits".
    chip->setProperty("chip_label", label);
    chip->setCheckable(true);
    chip->setChecked(checked);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(_chip_style());
    // Connected after setChecked, so the initial state does not call on_toggle. With the chip as
    // context, the connection ends when the chip is destroyed.
    if (on_toggle) QObject::connect(chip, &QPushButton::toggled, chip, [on_toggle](bool state) { on_toggle(state); });
    return chip;
}

QString _chip_label(const QAbstractButton* button) {
    if (!button) return QString();
    const QVariant label = button->property("chip_label");
    return label.isValid() ? label.toString() : button->text();
}

void _clear_layout(QLayout* layout) {
    if (!layout) return;
    // takeAt passes ownership of the item to this loop and shifts the rest down, so index 0 is
    // right until it returns null.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the parent at once, so that a search of the page no
            // longer finds it; deleted once the event loop runs.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            _clear_layout(child);
        }
        // For a nested layout the item is the layout object itself, so this also frees the child,
        // which must be emptied first.
        delete item;
    }
}

}  // namespace duderev::tree
