// The linear undo history of whole patch states. Edits restart a 400 ms
// debounce; when it runs out the complete state is compared with the current
// entry and appended when it differs. Undo and redo re-apply a stored state.
// An assistant write turn is bracketed into one step. UI thread only.
#pragma once

#include <QObject>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

class QShortcut;
class QTimer;

namespace duderev {

class GeneratorTovraDuderevTool;

namespace undo_history {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_HISTORY = 50;

// Appends `state` after `index`, dropping the redo entries and the oldest
// entry beyond `cap`. Returns false, changing nothing, when the entry at
// `index` already equals `state`.
bool push_entry(std::vector<Json>& history, int& index, Json state, int cap = MAX_HISTORY);

}  // namespace undo_history

class UndoHistory : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    // Binds the Undo and Redo shortcuts on the tool and the debounce timer's
    // expiry to _push_state.
    explicit UndoHistory(GeneratorTovraDuderevTool& tool);

    void _trigger_history();
    void _push_state();
    void undo();
    void redo();
    void _apply_history_state(const Json& state);
    void _unblock_history();
    void begin_corvi_edit();
    void end_corvi_edit();
    // Empties the list (index -1) and stops the debounce.
    void clear();

    // The debounce (DEBOUNCE_HISTORY) and the recording block after a step
    // (DEBOUNCE_UI) unless set otherwise. A running debounce starts over.
    void set_debounce_ms(int ms);
    void set_unblock_ms(int ms) { unblock_ms_ = ms; }
    int unblock_ms() const { return unblock_ms_; }

    QShortcut* undo_shortcut() const { return undo_shortcut_; }
    QShortcut* redo_shortcut() const { return redo_shortcut_; }

    // The block flag saved when an assistant turn began.
    std::optional<bool> _corvi_prev_block;

private:
    void _step(int delta);

    GeneratorTovraDuderevTool& tool_;
    QShortcut* undo_shortcut_ = nullptr;
    QShortcut* redo_shortcut_ = nullptr;
    QTimer* unblock_timer_ = nullptr;  // unblock_ms_ after the last undo or redo
    int unblock_ms_ = 0;
};

}  // namespace duderev
