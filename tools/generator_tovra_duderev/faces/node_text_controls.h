// The text-valued face controls: multi-line text, paged text, one-line field
// and the payload pick list.
#pragma once

#include <QWidget>

#include <functional>
#include <utility>
#include <variant>

#include "face_control.h"
#include "node_combo.h"
#include "node_string_combo.h"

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

// The height of a text area showing `rows` lines in the monospace family at
// 11 px: 70 for three lines, one line spacing more per further line.
int text_area_height(int rows);

// A notebook's whole page state: the page texts and the visible page.
struct PagedTextModel {
    explicit PagedTextModel(int page_count = 8);
    QStringList pages;
    int active = 0;  // 0-based

    // The active page's text becomes `text`.
    void commit(const QString& text);
    // Makes page i (clamped) active; returns its text.
    QString flip(int i);
    // Per page: holds anything but blanks.
    QList<bool> non_empty() const;
    // The load path's router: "Active Page" and "Page N" entries; false
    // for an entry it does not take.
    bool apply_entry(const QString& name, const QVariant& value);
};
using _PageModel = PagedTextModel;

// The notebook's row of page buttons, painted as one widget.
class _PageStrip : public QWidget {
public:
    using Flags = std::function<std::pair<int, QList<bool>>()>;
    _PageStrip(int count, std::function<void(int)> on_click, Flags flags, QWidget* parent = nullptr);
    int count() const { return count_; }
    // Drops the callbacks (their owner is going away).
    void detach();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    int count_;
    std::function<void(int)> on_click_;
    Flags flags_;
};

class NodePagedText : public FaceControl {
    Q_OBJECT
public:
    NodePagedText(const QString& name, const QString& text, int p_idx,
                  const QString& tooltip = QString(), QGraphicsItem* parent = nullptr,
                  int pages = 8, int rows = 20);

    ~NodePagedText() override;

    PagedTextModel model;
    QString value;
    QPlainTextEdit* editor = nullptr;
    _PageStrip* strip = nullptr;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    // Takes an "Active Page" or "Page N" entry of a loaded patch; false for
    // any other name. Emits nothing.
    bool apply_serialized_entry(const QString& entry_name, const QVariant& value);
    // The assistant's write of one entry: true, false (not a page entry) or
    // the message that refuses it. Emits nothing.
    std::variant<bool, QString> apply_page_entry(const QString& entry_name, const QVariant& value);
    int page_count() const { return int(model.pages.size()); }
    // Flips to a page as a click on its button does.
    void set_active_page(int page);

private:
    void show_active();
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

    QLabel* host_label = nullptr;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    // The host of a URL-like text, with its port; scheme, user information
    // and path dropped.
    static QString _parse_host(const QString& text);
};

}  // namespace duderev::faces
