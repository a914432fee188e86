// The payload pick list of a module face: rows of (label, payload) from a
// provider the tool injects, the payload as the parameter's text value, and
// an optional "+" / "−" row with an inline save flow. The control never
// touches the preset files itself. UI thread only.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <functional>

#include "node_combo.h"

class QPushButton;
class QWidget;

namespace duderev::faces {

class NodeStringCombo : public NodeCombo {
    Q_OBJECT
public:
    using Rows = QList<QPair<QString, QString>>;
    // Returns the rows in display order; may throw (read as no rows).
    using Provider = std::function<Rows()>;

    NodeStringCombo(const QString& name, const QString& text, int p_idx, const QString& tooltip = QString(),
                    QGraphicsItem* parent = nullptr, int col_span = 1, bool savable = false,
                    const QString& save_mode = QStringLiteral("name"));

    // The current payload (the parameter's text value); empty when nothing
    // is selected.
    QString text_value;
    bool savable = false;
    QString save_mode;  // "name" or "url_name"
    Provider populate_provider;
    Rows _items;
    int _save_stage = 0;
    QString _pending_url;
    bool _save_committing = false;
    // Set by the tool once it has wired its provider and handlers.
    bool provider_wired = false;
    // The name of the row chosen or saved last, preferred among rows that
    // share the payload.
    QString _selected_name;

    QPushButton* add_button = nullptr;
    QPushButton* delete_button = nullptr;
    _SavePresetLineEdit* name_field = nullptr;
    QWidget* combo_row = nullptr;

    QVariant current_value() const override { return text_value; }
    // Stores the value and rebuilds the rows when it changed; emits nothing.
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;
    void _pre_popup_refresh() override;

    // Stores the provider and rebuilds the rows at once.
    void set_populate_provider(Provider provider);
    // Re-reads the provider; a value without a row shows as an extra
    // (transient) row. Never signals.
    void _rebuild_items();
    // The label of the current row ("" when none).
    QString current_selected_name() const;
    // Shows the row of that name and payload (after a save), without signalling.
    void select_named(const QString& name, const QString& payload);
    // After the tool deleted the selected preset: lands on the previous row
    // (or the new first one), silently.
    void refresh_after_delete();

    void _begin_save();
    void _on_save_return();
    void _commit_save();
    void _cancel_save();

private:
    bool url_mode() const { return save_mode == QLatin1String("url_name"); }
    Rows call_provider() const;
    void _on_change(int index);
    void show_combo_row();
};

}  // namespace duderev::faces
