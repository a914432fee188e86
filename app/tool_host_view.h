// The central area's tool host: a status line above the tool content area.
#pragma once

#include <QWidget>

class QLabel;

namespace duderev {

class ToolHostView : public QWidget {
    Q_OBJECT
public:
    explicit ToolHostView(QWidget* parent = nullptr);

    // Shows the trimmed text; the line is visible only while it is not empty.
    void set_status(const QString& text);

    QLabel* status_label;
    QWidget* tool_content;
};

}  // namespace duderev
