// The text-valued face controls: multi-line text, paged text, one-line field
// and the payload pick list.
#pragma once

#include "face_control.h"
#include "node_combo.h"

class QGraphicsProxyWidget;
class QPlainTextEdit;
class QLineEdit;
class QLabel;

namespace duderev::faces {

class NodeTextEdit : public FaceControl {
    Q_OBJECT
public:
    NodeTextEdit(const QString& name, const QString& text, int p_idx,
                 const QString& tooltip = QString(), QGraphicsItem* parent = nullptr);

    QString value;
    QPlainTextEdit* editor = nullptr;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
};

struct PagedTextModel {
    QStringList pages;
    int active = 0;  // 0-based
};

class NodePagedText : public FaceControl {
    Q_OBJECT
public:
    NodePagedText(const QString& name, const QString& text, int p_idx,
                  const QString& tooltip = QString(), QGraphicsItem* parent = nullptr,
                  int pages = 8, int rows = 20);

    PagedTextModel model;
    QPlainTextEdit* editor = nullptr;

    QVariant current_value() const override { return model.pages.value(model.active); }
    void update_value_external(const QVariant& v) override;
    // Takes an "Active Page" or "Page N" entry; false for any other name.
    bool apply_serialized_entry(const QString& entry_name, const QVariant& value);
    void set_active_page(int page);
};

class NodeLineEdit : public FaceControl {
    Q_OBJECT
public:
    NodeLineEdit(const QString& name, const QString& text, int p_idx,
                 const QString& tooltip = QString(), QGraphicsItem* parent = nullptr,
                 int col_span = 1, bool show_host = false, bool steppers = false);

    QString value;
    bool steppers = false;
    QLineEdit* field = nullptr;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
};

// A pick list whose value is the hidden text of the chosen entry.
class NodeStringCombo : public NodeCombo {
    Q_OBJECT
public:
    NodeStringCombo(const QString& name, const QString& text, int p_idx,
                    const QString& tooltip = QString(), QGraphicsItem* parent = nullptr,
                    int col_span = 1, bool savable = false,
                    const QString& save_mode = QStringLiteral("name"));

    QString text_value;
    bool savable = false;
    QString save_mode;

    // (shown text, payload) pairs; the current value stays when no item matches.
    void set_items(const QList<QPair<QString, QString>>& items);
    QVariant current_value() const override { return text_value; }
    void update_value_external(const QVariant& v) override;
};

}  // namespace duderev::faces
