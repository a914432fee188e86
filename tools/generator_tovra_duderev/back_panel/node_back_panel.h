// The back face of a module: its name field and one row per parameter, where
// the user exposes parameters to the DAW's automation slots (name and slot
// number) and picks which ones presets and snapshots recall. The rows edit the
// node's own mapping records in place; the canvas keeps slots and names
// unique across the patch. UI thread only.
#pragma once

#include <QGraphicsProxyWidget>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QCheckBox;
class QLineEdit;
class QTimer;
class QLabel;

namespace duderev::nodes {
class ModuleNode;
struct ParamMapping;
}  // namespace duderev::nodes

namespace duderev::canvas {
class DuderevCanvas;
struct MappingCheck;
}  // namespace duderev::canvas

namespace duderev::back_panel {

class NodeBackPanel : public QGraphicsProxyWidget {
    Q_OBJECT
public:
    struct Row {
        QCheckBox* automate = nullptr;
        QLineEdit* name = nullptr;
        QLineEdit* slot = nullptr;
        QCheckBox* preset_bind = nullptr;
    };

    NodeBackPanel(const QString& node_name, std::vector<nodes::ParamMapping>& mappings, nodes::ModuleNode* parent);

    std::vector<nodes::ParamMapping>& mappings;  // the node's own list
    std::function<void(const QString&)> rename_callback;
    QLineEdit* title_input = nullptr;
    QString _accepted_title;
    std::vector<Row> inputs;
    std::vector<QTimer*> _auto_name_timers;
    std::vector<QTimer*> _auto_id_timers;
    bool _is_updating = false;

    // Reloads every row from the mapping list; nothing is notified.
    void update_from_mappings();
    void _rebuild_palette();
    // Writes a name into the field without signalling and accepts it.
    void set_title_silently(const QString& name);

    // Handlers (public so the patch assistant and tests can drive them).
    void _on_title_changed(const QString& text);
    void _on_title_committed();
    void _on_auto_check(int row, bool checked);
    void _on_preset_check(int row, bool checked);
    void _restart_auto_name_timer(int row);
    void _restart_auto_id_timer(int row);
    void _apply_auto_name(int row);
    void _apply_auto_id(int row);

    // The slot text cleaned: digits only, a minus sign kept in first place.
    static QString clean_slot_text(const QString& text);

    canvas::DuderevCanvas* _get_canvas() const;
    // The slot field's and the name field's resting style sheets.
    QString default_style(bool slot_field) const;
    // Flashes the field in the reject colour for the flash time.
    void _flash_field(QLineEdit* field, bool slot_field);
    void _flash_remote_field(nodes::ModuleNode* other, int index, bool slot_field);

private:
    nodes::ModuleNode* node_ = nullptr;
    QLabel* title_label_ = nullptr;
    std::vector<QLabel*> row_labels_;
    std::vector<QLabel*> headings_;
    int _find_param_idx(int row) const;
    void _reject(int row, bool slot_field, const QString& previous, const canvas::MappingCheck& check);
    void _notify_canvas();
    void _log_warning(const QString& text) const;
};

// Installs the back-panel builder into the node services.
void install_back_panel_service();

}  // namespace duderev::back_panel
