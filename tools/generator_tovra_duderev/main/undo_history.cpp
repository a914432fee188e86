#include "tools/generator_tovra_duderev/main/undo_history.h"

#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <exception>
#include <optional>

#include "tools/dock_panel.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/shell_window.h"
#include "tools/tool_context.h"

namespace duderev {

namespace undo_history {

bool push_entry(std::vector<Json>& history, int& index, Json state, int cap) {
    index = std::clamp(index, -1, int(history.size()) - 1);
    if (index >= 0 && history[size_t(index)] == state) return false;
    history.erase(history.begin() + (index + 1), history.end());
    history.push_back(std::move(state));
    while (int(history.size()) > std::max(cap, 1)) history.erase(history.begin());
    index = int(history.size()) - 1;
    return true;
}

}  // namespace undo_history

namespace {

// Marks both Browser views as rebuilding so that they ignore the signals of
// a state being applied.
void set_browser_building(GeneratorTovraDuderevTool& tool, bool building) {
    for (TreeDockPanel* view : {tool.tree_view_pinned, tool.tree_view_detached})
        if (view) view->_is_building = building;
}

// The platform's sequences for a command, or `fallback` where the platform
// names none.
QList<QKeySequence> standard_keys(QKeySequence::StandardKey key, const QKeySequence& fallback) {
    QList<QKeySequence> keys = QKeySequence::keyBindings(key);
    if (keys.isEmpty()) keys << fallback;
    return keys;
}

}  // namespace

UndoHistory::UndoHistory(GeneratorTovraDuderevTool& tool)
    : QObject(&tool), tool_(tool), unblock_ms_(node_constants::integer("DEBOUNCE_UI")) {
    // One binding per command: the platform's Redo sequence already carries
    // Ctrl+Shift+Z where the platform uses it.
    undo_shortcut_ = new QShortcut(&tool);
    undo_shortcut_->setKeys(standard_keys(QKeySequence::Undo, QKeySequence(Qt::CTRL | Qt::Key_Z)));
    // A step rebuilds the patch and turns the event loop meanwhile: it runs
    // after the key's handler has returned.
    connect(undo_shortcut_, &QShortcut::activated, this, &UndoHistory::undo, Qt::QueuedConnection);
    redo_shortcut_ = new QShortcut(&tool);
    redo_shortcut_->setKeys(standard_keys(QKeySequence::Redo, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)));
    connect(redo_shortcut_, &QShortcut::activated, this, &UndoHistory::redo, Qt::QueuedConnection);
    unblock_timer_ = new QTimer(this);
    unblock_timer_->setSingleShot(true);
    connect(unblock_timer_, &QTimer::timeout, this, &UndoHistory::_unblock_history);
    if (tool._history_timer) connect(tool._history_timer, &QTimer::timeout, this, &UndoHistory::_push_state);
}

void UndoHistory::set_debounce_ms(int ms) {
    if (tool_._history_timer) tool_._history_timer->setInterval(ms);
}

void UndoHistory::_trigger_history() {
    if (tool_._block_history || !tool_._history_timer) return;
    tool_._history_timer->start();
}

void UndoHistory::_push_state() {
    if (tool_._block_history) return;
    Json state = tool_._get_patch_state();
    if (undo_history::push_entry(tool_._history, tool_._history_index, std::move(state))) tool_._save_settings();
}

void UndoHistory::undo() { _step(-1); }

void UndoHistory::redo() { _step(+1); }

void UndoHistory::_step(int delta) {
    const int target = tool_._history_index + delta;
    if (target < 0 || target >= int(tool_._history.size())) return;
    // Reached from a call handled while a patch is rebuilt: nothing to step on yet.
    if (tool_.canvas && tool_.canvas->building()) return;
    tool_._history_index = target;
    const Json state = tool_._history[size_t(target)];
    _apply_history_state(state);
}

void UndoHistory::_apply_history_state(const Json& state) {
    if (tool_.on_patch_work_start) tool_.on_patch_work_start(QStringLiteral("undo step"));
    tool_._block_history = true;
    if (tool_._history_timer) tool_._history_timer->stop();
    const bool tick_paused = tool_._is_playing && tool_._ui_timer && tool_._ui_timer->isActive();
    if (tick_paused) tool_._ui_timer->stop();
    set_browser_building(tool_, true);
    // A big step is rebuilt as a load is, with the window kept alive.
    std::optional<canvas::DuderevCanvas::BuildHold> hold(std::in_place, tool_.canvas, true);
    try {
        tool_._set_patch_state(state, true);
        tool_._reassert_all_hardware_links();
        tool_._reapply_all_script_compiles();
        tool_._mark_dirty();
    } catch (const std::exception& error) {
        tool_.context->log(QStringLiteral("Undo/Redo hydration error: %1").arg(QString::fromUtf8(error.what())),
                           QStringLiteral("ERROR"));
    } catch (...) {
        tool_.context->log(QStringLiteral("Undo/Redo hydration error: unknown error"), QStringLiteral("ERROR"));
    }
    hold.reset();
    set_browser_building(tool_, false);
    tool_._refresh_active_tree();
    if (tick_paused) tool_._ui_timer->start(node_constants::integer("UI_TICK_INTERVAL_MS"));
    // The rebuild's own signals arrive meanwhile and must record nothing.
    unblock_timer_->start(unblock_ms_);
}

void UndoHistory::_unblock_history() { tool_._block_history = false; }

void UndoHistory::begin_corvi_edit() {
    _corvi_prev_block = tool_._block_history;
    tool_._block_history = true;
    if (tool_._history_timer) tool_._history_timer->stop();
}

void UndoHistory::end_corvi_edit() {
    tool_._block_history = _corvi_prev_block.value_or(false);
    _push_state();
}

void UndoHistory::clear() {
    tool_._history.clear();
    tool_._history_index = -1;
    if (tool_._history_timer) tool_._history_timer->stop();
}

}  // namespace duderev
