// The tool's forwarding methods: each hands the call to the component that
// owns the operation, and does nothing (or answers the neutral value) while
// that component is absent.
#include "tools/generator_tovra_duderev/main/tool.h"

#include <utility>

#include "tools/generator_tovra_duderev/main/tool_audio.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/main/tool_state.h"

namespace duderev {

// ---- audio

void GeneratorTovraDuderevTool::_toggle_engine(bool on) {
    // The pointer is tested at each call, so these methods can be called before the component
    // exists. The cast to void on the neutral path has no effect at run time; it only marks the
    // argument as ignored.
    if (audio) {
        audio->_toggle_engine(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_transport_toggle(bool playing) {
    if (audio) {
        audio->_transport_toggle(playing);
        return;
    }
    (void)playing;
}

// Takes no state, unlike _transport_toggle, which is told whether to play; the choice is left to
// the audio component.
void GeneratorTovraDuderevTool::toggle_transport_from_shortcut() {
    if (audio) {
        audio->toggle_transport_from_shortcut();
        return;
    }
}

void GeneratorTovraDuderevTool::_transport_rewind() {
    if (audio) {
        audio->_transport_rewind();
        return;
    }
}

// Without the audio component the answer is the same false as for a start that failed. The reason
// for a failure is kept in ToolAudio's start_failure_title and start_failure_text, so a caller
// must check that audio exists before reading them.
bool GeneratorTovraDuderevTool::_start_audio() {
    if (audio) return audio->_start_audio();
    return false;
}

void GeneratorTovraDuderevTool::_stop_audio() {
    if (audio) {
        audio->_stop_audio();
        return;
    }
}

void GeneratorTovraDuderevTool::_handle_virtual_midi(int node_id, int note, bool pressed) {
    if (audio) {
        audio->_handle_virtual_midi(node_id, note, pressed);
        return;
    }
    (void)node_id;
    (void)note;
    (void)pressed;
}

// The one audio forwarder with real work on its neutral path: `work` still runs, directly, because
// a caller that replaces the patch here relies on it being done. An empty function is skipped,
// since calling one throws std::bad_function_call. When audio handles the call, the caller must
// not expect the engine to be switched on again afterwards.
void GeneratorTovraDuderevTool::_with_engine_stopped(const std::function<void()>& work, const QString& label) {
    if (audio) {
        audio->_with_engine_stopped(work, label);
        return;
    }
    (void)label;
    if (work) work();
}

// Zero is also what the audio component answers for an unset or invalid setting, so callers need a
// single test for "no buffer size given" and must not use 0 as a frame count.
int GeneratorTovraDuderevTool::_get_shell_buffer_size() {
    if (audio) return audio->_get_shell_buffer_size();
    return 0;
}

void GeneratorTovraDuderevTool::_check_watchdog() {
    if (audio) {
        audio->_check_watchdog();
        return;
    }
}

// This and _transition_to_internal_mode are the two directions of one switch; neither touches the
// tool's mode flag here, so without audio the mode stays as it is.
void GeneratorTovraDuderevTool::_transition_to_daw_mode() {
    if (audio) {
        audio->_transition_to_daw_mode();
        return;
    }
}

void GeneratorTovraDuderevTool::_transition_to_internal_mode() {
    if (audio) {
        audio->_transition_to_internal_mode();
        return;
    }
}

// ---- UI tick

void GeneratorTovraDuderevTool::_ui_tick() {
    if (ui_tick) {
        ui_tick->_ui_tick();
        return;
    }
}

// ---- documents

void GeneratorTovraDuderevTool::_new_tovra() {
    if (documents) {
        documents->_new_tovra();
        return;
    }
}

void GeneratorTovraDuderevTool::_save_tovra() {
    if (documents) {
        documents->_save_tovra();
        return;
    }
}

void GeneratorTovraDuderevTool::_save_as_tovra() {
    if (documents) {
        documents->_save_as_tovra();
        return;
    }
}

void GeneratorTovraDuderevTool::_load_tovra_dialog() {
    if (documents) {
        documents->_load_tovra_dialog();
        return;
    }
}

// Returns nothing, so the caller cannot see from here whether the load worked; _load_tovra below
// is the variant that hands back a result.
void GeneratorTovraDuderevTool::_safe_load_tovra(const QString& path) {
    if (documents) {
        documents->_safe_load_tovra(path);
        return;
    }
    (void)path;
}

// With no document component the answer is an object holding an "error" text, not an empty object,
// so a caller can tell that nothing was loaded.
nlohmann::ordered_json GeneratorTovraDuderevTool::_load_tovra(const QString& path) {
    if (documents) return documents->_load_tovra(path);
    (void)path;
    return nlohmann::ordered_json{{"error", "no document handler"}};
}

// Reports in the same form as _load_tovra: an "error" entry here means that no file was written.
nlohmann::ordered_json GeneratorTovraDuderevTool::_write_save_file(const QString& path) {
    if (documents) return documents->_write_save_file(path);
    (void)path;
    return nlohmann::ordered_json{{"error", "no document handler"}};
}

// The neutral answer is an empty object and not a JSON null, so a caller may still look up keys
// with a default; value() throws on null.
nlohmann::ordered_json GeneratorTovraDuderevTool::_get_patch_state() {
    if (documents) return documents->_get_patch_state();
    return nlohmann::ordered_json::object();
}

void GeneratorTovraDuderevTool::_set_patch_state(const nlohmann::ordered_json& state, bool preserve_view) {
    if (documents) {
        documents->_set_patch_state(state, preserve_view);
        return;
    }
    (void)state;
    (void)preserve_view;
}

// The callbacks arrive by value and are moved on, so they must not be used here after the
// hand-over. With no document component there is nobody to ask, so the action runs at once and
// on_cancel is dropped without being called.
void GeneratorTovraDuderevTool::_confirm_unsaved_then(std::function<void()> action, std::function<void()> on_cancel) {
    if (documents) {
        documents->_confirm_unsaved_then(std::move(action), std::move(on_cancel));
        return;
    }
    (void)on_cancel;
    if (action) action();
}

// Marks the patch only; an undo step is a separate request through _trigger_history, as
// ToolCanvasHost::sync_sequence shows by calling both.
void GeneratorTovraDuderevTool::_mark_dirty() {
    if (documents) {
        documents->_mark_dirty();
        return;
    }
}

void GeneratorTovraDuderevTool::_update_title() {
    if (documents) {
        documents->_update_title();
        return;
    }
}

void GeneratorTovraDuderevTool::_update_engine_resource_path() {
    if (documents) {
        documents->_update_engine_resource_path();
        return;
    }
}

void GeneratorTovraDuderevTool::_add_to_recents(const QString& path) {
    if (documents) {
        documents->_add_to_recents(path);
        return;
    }
    (void)path;
}

// The component answers with an optional; the missing value becomes an empty string here, so from
// this point on callers test isEmpty(). "No directory" and "no component" look the same to them.
QString GeneratorTovraDuderevTool::_compute_sample_dir() {
    if (documents) return documents->_compute_sample_dir().value_or(QString());
    return QString();
}

// An empty list is a valid neutral answer: a loop over the directories simply does nothing.
QStringList GeneratorTovraDuderevTool::_recognized_sample_dirs() {
    if (documents) return documents->_recognized_sample_dirs();
    return QStringList();
}

// The fallback hands the path back unchanged instead of empty, so a caller that stores the result
// does not lose the sample: "drums/kick.wav" comes back as "drums/kick.wav". _resolve_sample_path
// below does the same.
QString GeneratorTovraDuderevTool::_relativize_sample(const QString& path) {
    if (documents) return documents->_relativize_sample(path);
    return path;
}

QString GeneratorTovraDuderevTool::_resolve_sample_path(const QString& path) {
    if (documents) return documents->_resolve_sample_path(path);
    return path;
}

// Needs no component test, because the call goes to a static method; default tags are available
// even while `documents` is null.
nlohmann::ordered_json GeneratorTovraDuderevTool::_default_patch_tags() {
    return PatchDocuments::_default_patch_tags();
}

void GeneratorTovraDuderevTool::_project_tags_to_views() {
    if (documents) {
        documents->_project_tags_to_views();
        return;
    }
}

void GeneratorTovraDuderevTool::_reassert_all_hardware_links() {
    if (documents) {
        documents->_reassert_all_hardware_links();
        return;
    }
}

void GeneratorTovraDuderevTool::_reapply_all_script_compiles() {
    if (documents) {
        documents->_reapply_all_script_compiles();
        return;
    }
}

// ---- undo history

void GeneratorTovraDuderevTool::_trigger_history() {
    // Without the history component the edit itself still stands, but no undo step comes from it.
    if (history) {
        history->_trigger_history();
        return;
    }
}

void GeneratorTovraDuderevTool::_push_state() {
    if (history) {
        history->_push_state();
        return;
    }
}

void GeneratorTovraDuderevTool::undo() {
    if (history) {
        history->undo();
        return;
    }
}

void GeneratorTovraDuderevTool::redo() {
    if (history) {
        history->redo();
        return;
    }
}

// No nesting count is kept at this level; matching each begin with an end_corvi_edit is left to
// the callers and the history component.
void GeneratorTovraDuderevTool::begin_corvi_edit() {
    if (history) {
        history->begin_corvi_edit();
        return;
    }
}

void GeneratorTovraDuderevTool::end_corvi_edit() {
    if (history) {
        history->end_corvi_edit();
        return;
    }
}

// The block flag is a field of the tool, not of the history component. So it is cleared here even
// when that component is absent; otherwise a block set earlier would stay in force.
void GeneratorTovraDuderevTool::_unblock_history() {
    if (history) {
        history->_unblock_history();
        return;
    }
    _block_history = false;
}

// ---- tool state

bool GeneratorTovraDuderevTool::_load_settings() {
    if (tool_state_mgr) return tool_state_mgr->_load_settings();
    return false;
}

void GeneratorTovraDuderevTool::_save_settings() {
    if (tool_state_mgr) {
        tool_state_mgr->_save_settings();
        return;
    }
}

// The argument is a position in a list of choices, not a rate in hertz; ToolMenuHost reads the
// current one back from _current_sr_idx. On the neutral path that field is left alone, so the menu
// goes on showing the old choice.
void GeneratorTovraDuderevTool::_set_sample_rate(int index) {
    if (tool_state_mgr) {
        tool_state_mgr->_set_sample_rate(index);
        return;
    }
    (void)index;
}

void GeneratorTovraDuderevTool::_set_polyphony(int index) {
    if (tool_state_mgr) {
        tool_state_mgr->_set_polyphony(index);
        return;
    }
    (void)index;
}

// `on` is the wanted state and not a request to flip, here and in the other toggles of this group,
// so the caller decides which way it goes.
void GeneratorTovraDuderevTool::_toggle_animation(bool on) {
    if (tool_state_mgr) {
        tool_state_mgr->_toggle_animation(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_toggle_magnetic_wires(bool on) {
    if (tool_state_mgr) {
        tool_state_mgr->_toggle_magnetic_wires(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_set_minimap_size(const QString& size) {
    if (tool_state_mgr) {
        tool_state_mgr->_set_minimap_size(size);
        return;
    }
    (void)size;
}

void GeneratorTovraDuderevTool::_on_grid_changed(const QString& text) {
    if (tool_state_mgr) {
        tool_state_mgr->_on_grid_changed(text);
        return;
    }
    (void)text;
}

void GeneratorTovraDuderevTool::_on_zoom_slider_changed(int level) {
    if (tool_state_mgr) {
        tool_state_mgr->_on_zoom_slider_changed(level);
        return;
    }
    (void)level;
}

void GeneratorTovraDuderevTool::_sync_zoom_slider(int level) {
    if (tool_state_mgr) {
        tool_state_mgr->_sync_zoom_slider(level);
        return;
    }
    (void)level;
}

void GeneratorTovraDuderevTool::_on_master_vol_changed(double value) {
    if (tool_state_mgr) {
        tool_state_mgr->_on_master_vol_changed(value);
        return;
    }
    (void)value;
}

void GeneratorTovraDuderevTool::_on_global_bpm_changed(double value) {
    if (tool_state_mgr) {
        tool_state_mgr->_on_global_bpm_changed(value);
        return;
    }
    (void)value;
}

void GeneratorTovraDuderevTool::_reflect_daw_bpm() {
    if (tool_state_mgr) {
        tool_state_mgr->_reflect_daw_bpm();
        return;
    }
}

void GeneratorTovraDuderevTool::_toggle_tree(bool on) {
    if (tool_state_mgr) {
        tool_state_mgr->_toggle_tree(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_toggle_claude(bool on) {
    if (tool_state_mgr) {
        tool_state_mgr->_toggle_claude(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_toggle_logger(bool on) {
    if (tool_state_mgr) {
        tool_state_mgr->_toggle_logger(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_toggle_nks(bool on) {
    if (tool_state_mgr) {
        tool_state_mgr->_toggle_nks(on);
        return;
    }
    (void)on;
}

void GeneratorTovraDuderevTool::_on_canvas_mapping_changed() {
    if (tool_state_mgr) {
        tool_state_mgr->_on_canvas_mapping_changed();
        return;
    }
}

// Null is a regular answer, given at least while the state manager is absent, so the result must
// be tested before use.
TreeDockPanel* GeneratorTovraDuderevTool::_active_tree() {
    if (tool_state_mgr) return tool_state_mgr->_active_tree();
    return nullptr;
}

void GeneratorTovraDuderevTool::_refresh_active_tree() {
    if (tool_state_mgr) {
        tool_state_mgr->_refresh_active_tree();
        return;
    }
}

void GeneratorTovraDuderevTool::_connect_logger_signal() {
    if (tool_state_mgr) {
        tool_state_mgr->_connect_logger_signal();
        return;
    }
}

void GeneratorTovraDuderevTool::_sync_tree_btn_to_visibility() {
    if (tool_state_mgr) {
        tool_state_mgr->_sync_tree_btn_to_visibility();
        return;
    }
}

void GeneratorTovraDuderevTool::_sync_claude_btn_to_visibility() {
    if (tool_state_mgr) {
        tool_state_mgr->_sync_claude_btn_to_visibility();
        return;
    }
}

// The bool matches the argument of a Qt button's clicked signal, so the method can be connected to
// one directly; it is passed on unread.
void GeneratorTovraDuderevTool::_show_about_dialog(bool checked) {
    if (tool_state_mgr) {
        tool_state_mgr->_show_about_dialog(checked);
        return;
    }
    (void)checked;
}

// Has no fallback: while the state manager is absent the call starts nothing, and it is not
// remembered for later.
void GeneratorTovraDuderevTool::_start_boot_sequence() {
    if (tool_state_mgr) {
        tool_state_mgr->_start_boot_sequence();
        return;
    }
}

}  // namespace duderev
