// The panels that the main window shows either pinned in its layout or
// detached as a window of their own: the log, the Browser and the assistant.
// Each kind is built twice, once per mode; the mode is fixed at construction.
#pragma once

#include <QVariant>
#include <QWidget>

#include <nlohmann/json.hpp>

class QCloseEvent;
class QComboBox;
class QSplitter;

namespace duderev {

class DockPanel : public QWidget {
    Q_OBJECT
public:
    // A detached panel is a window of its own owned by `parent`.
    DockPanel(bool pinned, QWidget* parent);

    bool is_pinned() const { return pinned_; }

signals:
    // Asks for the other mode: a pinned panel asks for false, a detached one for true.
    void pin_toggled(bool pinned);
    // The user closed the detached window; it is only hidden.
    void window_closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Emits pin_toggled with the opposite of this panel's mode.
    void request_pin_toggle();

private:
    bool pinned_;
};

// What the shell needs of a Browser panel when it swaps the two instances and
// when it saves the Browser's state at shut-down.
class TreeDockPanel : public DockPanel {
    Q_OBJECT
public:
    using DockPanel::DockPanel;

    virtual QComboBox* filter_combo() { return nullptr; }
    virtual QVariant filter_mode() const { return {}; }
    virtual void set_filter_mode(const QVariant&) {}
    virtual void refresh_tree() {}
    virtual void apply_tag_state(const nlohmann::ordered_json&) {}
    virtual QSplitter* lib_split() { return nullptr; }

    // True while the panel rebuilds its tables or announces its own mapping
    // edit, and while the tool applies an undo or redo state: the panel then
    // ignores its widgets' signals and the tool does not refresh it.
    bool _is_building = false;
};

}  // namespace duderev
