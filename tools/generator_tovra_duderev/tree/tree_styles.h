// The small style pieces every Browser page shares: page titles, section
// headers, checkable chips and the emptying of a layout. UI thread only.
#pragma once

#include <QString>

#include <functional>

class QAbstractButton;
class QLabel;
class QLayout;
class QPushButton;

namespace duderev::tree {

// A bold title label in the bright text colour at body size.
QLabel* _tab_title_label(const QString& text);
// Style text of the small capitalised section headers.
QString _section_label_style();
// Style text of the checkable chips.
QString _chip_style();
// A checkable chip with the chip style; its toggles reach `on_toggle`. The
// label is shown as written ("Stabs & Hits" keeps its ampersand).
QPushButton* _make_chip(const QString& label, bool checked, const std::function<void(bool)>& on_toggle);
// The label a button shows: a chip's own label, else the button's text.
QString _chip_label(const QAbstractButton* button);
// Removes every item of a layout and deletes its widgets (and nested layouts).
void _clear_layout(QLayout* layout);

}  // namespace duderev::tree
