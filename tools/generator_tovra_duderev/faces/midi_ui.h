// The MIDI port picker of the MIDI modules: lists the ports the tool hands
// it, finds a remembered port again by its full name after the device
// indexes moved, and reports each user choice. It never calls the engine.
// UI thread only.
#pragma once

#include <QMap>
#include <QVariantList>

#include "face_control.h"
#include "node_combo.h"

class QLabel;
class QPushButton;

namespace duderev::faces {

class NodeMidiPicker : public FaceControl {
    Q_OBJECT
public:
    NodeMidiPicker(catalogue::WidgetKind kind, const QString& name, double value, int p_idx,
                   const QString& tooltip = QString(), QGraphicsItem* parent = nullptr);

    double value = -1.0;
    QString saved_port_name;
    QString selected_port_name;
    QString direction;  // "input" or "output"
    QMap<int, QString> _full_names;
    bool _populated_once = false;
    bool _populating = false;
    // True while the remembered port is not among the listed ports: the
    // label says so until it returns.
    bool port_absent = false;
    // True while the refresh a click on "↻" asks for runs: the tool then
    // opens the remembered port again when it is listed.
    bool rescan_asked = false;

    QLabel* label = nullptr;
    QPushButton* refresh_btn = nullptr;
    _CustomComboBox* combo = nullptr;

    QVariant current_value() const override { return value; }
    // Shows the row of that device index (or "(None)"); the names stay; emits nothing.
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;

    // Asks the tool for the current ports (refreshRequested).
    void refresh_ports();
    // Fills the list from (device index, full name) pairs and resolves the
    // choice, by remembered name first; emits nothing.
    void populate_ports(const QList<QPair<int, QString>>& ports);
    // The same from [index, name] lists, as the tool hands them over.
    Q_INVOKABLE void populate_ports(const QVariantList& ports);

    // A row's text: names longer than 20 characters cut to 18 and "..".
    static QString _row_text(const QString& name);

private:
    void _show_port_state();
    void _initial_refresh();
    void _on_index_changed(int row);
};

}  // namespace duderev::faces
