/*
 * Stacks a status line above the area for the tool's widgets, with the line hidden until
 * set_status gets text that is not blank.
 */
#include "app/tool_host_view.h"

#include <QLabel>
#include <QVBoxLayout>

namespace duderev {

ToolHostView::ToolHostView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    status_label = new QLabel(this);
    status_label->setObjectName("statusLabel");
    status_label->hide();
    tool_content = new QWidget(this);
    tool_content->setObjectName("toolContent");
    auto* content_layout = new QVBoxLayout(tool_content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    layout->addWidget(status_label);
    // Stretch 1 against the label's 0 gives the spare height to the content; a hidden label takes
    // no room in the layout.
    layout->addWidget(tool_content, 1);
}

void ToolHostView::set_status(const QString& text) {
    const QString trimmed = text.trimmed();
    status_label->setText(trimmed);
    status_label->setVisible(!trimmed.isEmpty());
}

}  // namespace duderev
