// The modular tool: the one widget the shell hosts. It owns the engine
// library, the canvas and the windows around it, the open patch, the undo
// history, the engine-facing buffers and the timers. Its operations live in
// components (audio, UI tick, documents, history, tool state) that read and
// write the public state below; the tool forwards the calls other code makes
// on it. UI thread only, except where a member says otherwise.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/base_tool.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileSystemWatcher;
class QMenu;
class QFrame;
class QHBoxLayout;
class QThread;
class QTimer;
class QVBoxLayout;

namespace duderev {

class ToolContext;
class HidBackend;
class TreeDockPanel;
class DockPanel;
namespace canvas {
class DuderevCanvas;
}
namespace nodes {
class ModuleNode;
}
namespace nks {
class NksMapperWindow;
}
using CanvasView = canvas::DuderevCanvas;
class MainToolbar;
class BreadcrumbBar;
class DuderevMainMenu;
class DawRenderManager;
class ToolAudio;
class ToolUiTick;
class MidiPortWatch;
class PatchDocuments;
class UndoHistory;
class ToolStateManager;
class ToolCanvasHost;
class ToolMenuHost;
class ToolRenderLockHost;

// Carries engine log lines to the application log. Created on the UI thread,
// so a line sent from an engine thread is delivered there (queued).
class CppLogEmitter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void log_signal(const QString& text, const QString& level);
};

// Swallows tooltip events while the setting `tooltips_enabled` is false.
class _TooltipBlocker : public QObject {
    Q_OBJECT
public:
    explicit _TooltipBlocker(ToolContext* context, QObject* parent = nullptr);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ToolContext* context_;
};

// A worker thread that outlived its stop budget; kept for the whole run.
struct AbandonedWorker {
    QObject* worker = nullptr;
    QThread* thread = nullptr;
    QString label;
};
std::vector<AbandonedWorker>& _ABANDONED_WORKER_THREADS();

// The live feed worker of a Market Ticker or World Clock node.
struct FeedWorkerRecord {
    QObject* worker = nullptr;
    QThread* thread = nullptr;
    std::function<void()> stop;                                      // sets the worker's stop flag
    std::function<void(const nlohmann::ordered_json&)> set_params;  // hands the face's entries over
};

inline constexpr int SCOPE_BUFFER_SIZE = 8192;

class GeneratorTovraDuderevTool : public BaseTool {
    Q_OBJECT
public:
    static constexpr const char* TOOLID = "generator_tovra_duderev";
    static constexpr const char* TOOLNAME = "Generator Tovra Duderev";
    static constexpr const char* TOOLVERSION = "3.12";
    static constexpr int PRESET_FORMAT_VERSION = 2;
    static constexpr std::array<long long, 8> RTL_TUNE_STEPS_HZ = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    static constexpr QChar _RTL_PRESET_SEP = QChar(0x1F);

    GeneratorTovraDuderevTool(ToolContext* context, QWidget* parent = nullptr);
    ~GeneratorTovraDuderevTool() override;

    // ---- tool contract
    void on_load() override;
    void on_unload() override;
    bool can_unload() override { return !_is_dirty; }
    bool offers_confirm_unload() const override { return true; }
    void confirm_unload(std::function<void()> on_ok, std::function<void()> on_cancel) override;
    bool offers_apply_theme_to_widgets() const override { return true; }
    void apply_theme_to_widgets() override;
    nlohmann::ordered_json patch_tags() const override { return _patch_tags; }

    // The path of the engine library inside the resources.
    QString engine_library_path() const;
    // Where on_load looks for the library; set to engine_library_path() at
    // construction (tests point it elsewhere before on_load).
    QString _engine_library_file;

    // ---- folders and files
    QString modules_dir, tovras_dir, snapshots_dir, screenshots_dir;
    QString factory_tovras_dir;
    QString stream_factory_urls_path, stream_user_urls_path;
    QString rtl_factory_presets_path, rtl_user_presets_path;

    // ---- settings read at construction
    QStringList _recent_files;
    QString _last_module_save_dir, _last_module_load_dir;
    QString _last_tovra_save_dir, _last_tovra_load_dir;

    // ---- state (an empty path means none)
    QString _current_file_path;
    QString _current_preset_path;
    int _current_sr_idx = 0;    // into SAMPLE_RATE_VALS
    int _current_poly_idx = 7;  // voices = index + 1
    nlohmann::ordered_json _patch_tags;  // the patch's tag record
    bool _animate_enabled = false;
    bool _magnetic_wires_enabled = true;
    bool _dark_mode_enabled = false;
    QString _minimap_size = QStringLiteral("Medium");
    bool _is_dirty = false;
    bool _is_loading = false;
    bool _is_loading_preset = false;
    static constexpr bool ENABLE_CPP_LOGGING = false;
    LOG_FUNC_TYPE _cpp_log_cb = nullptr;
    LOG_FUNC_TYPE _cpp_log_null = nullptr;
    bool _cpp_log_null_set = false;  // the null callback was created (engine_set_logger exists)
    nlohmann::ordered_json user_module_cache = nlohmann::ordered_json::object();
    std::vector<nlohmann::ordered_json> _history;  // whole patch states
    int _history_index = -1;
    bool _block_history = false;
    bool _block_tree_refresh = false;
    std::map<int, nlohmann::ordered_json> _slot_publisher_state;
    std::map<int, nlohmann::ordered_json> _slot_target_state;
    bool _is_playing = false;
    bool _shutting_down = false;
    double _sr = 44100.0;
    std::unique_ptr<EngineLibrary> engine_lib;
    int _tick_n = 0;
    bool _daw_mode_active = false;
    int64_t _last_heartbeat = 0;
    int _heartbeat_flatline_count = 0;
    bool _watchdog_initialized = false;
    int _render_stale_count = 0;
    bool _prev_render_engine_state = false;

    // ---- feature flags (true = bound)
    bool _has_get_cpu = false, _has_get_vu = false, _has_get_scope = false, _has_get_probe = false,
         _has_get_range = false, _has_get_pulse = false, _has_get_tuner = false;
    bool _has_get_seq_ui_state = false, _has_rava_state = false, _has_get_spectrum = false,
         _has_rtl_center_freq = false, _has_rtl_bandwidth = false, _has_get_stripchart = false,
         _has_get_goniometer = false, _has_rtl_resolve_source = false, _has_load_sample_rooted = false,
         _has_evict_unused_samples = false, _has_get_max_voices = false, _has_get_sample = false;

    // ---- buffers shared with the engine
    // Written by the engine's audio thread at any time: relaxed atomics here.
    // Registered with the engine once, by on_load.
    std::unique_ptr<std::atomic<float>[]> _wire_levels;
    std::vector<float> scope_buf_l, scope_buf_r;
    int32_t scope_wptr = 0, scope_trig = 0;
    float vu_pl = 0.0f, vu_pr = 0.0f, vu_rl = 0.0f, vu_rr = 0.0f;
    static constexpr int _midi_mon_max_events = 50;
    std::vector<uint8_t> _midi_mon_status, _midi_mon_data1, _midi_mon_data2;
    static constexpr int _osc_mon_max_events = 50;
    static constexpr int _osc_mon_line_max = 256;
    std::vector<char> _osc_mon_buffer;
    static constexpr int _auto_drain_max = 256;
    std::vector<int32_t> _auto_drain_slots;
    std::vector<float> _auto_drain_values;
    std::vector<int32_t> _auto_drain_sources;
    double _seq_ph = -1.0;
    int32_t _seq_adv = -1, _seq_ap = -1;

    // ---- sync caches (what the engine holds)
    using ParamKey = std::pair<int, int>;  // (node id, engine index)
    using WireTuple = std::array<int, 5>;  // src, src_port, dst, dst_port, kind
    std::set<int> _active_cpp_nodes;
    std::map<int, int> _active_cpp_node_types;
    // Per module type: whether the engine can build it (asked once per type).
    std::map<int, bool> _engine_type_builds;
    std::map<ParamKey, float> _active_cpp_params;
    std::map<ParamKey, std::string> _active_cpp_param_strings;
    std::map<int, std::pair<QString, QString>> _active_cpp_files;  // (path, sample root)
    std::map<int, bool> _active_cpp_poly;
    std::map<int, std::vector<double>> _active_cpp_sequences;
    std::set<WireTuple> _active_cpp_wires;
    std::map<int, FeedWorkerRecord> _market_ticker_state, _world_clock_state;
    std::map<int, int> _rec_last_state;

    // ---- widgets, windows and helpers (null where not built)
    QVBoxLayout* _layout = nullptr;
    QHBoxLayout* _canvas_row = nullptr;
    _TooltipBlocker* _tooltip_blocker = nullptr;
    CppLogEmitter* cpp_log_emitter = nullptr;
    QFileSystemWatcher* _file_watcher = nullptr;
    MainToolbar* toolbar = nullptr;
    QFrame* _toolbar_separator = nullptr;
    BreadcrumbBar* breadcrumb_bar = nullptr;
    CanvasView* canvas = nullptr;
    DawRenderManager* render_manager = nullptr;
    DuderevMainMenu* main_menu = nullptr;
    TreeDockPanel* tree_view_detached = nullptr;
    TreeDockPanel* tree_view_pinned = nullptr;
    QObject* claude_session = nullptr;
    DockPanel* claude_view_detached = nullptr;
    DockPanel* claude_view_pinned = nullptr;
    nks::NksMapperWindow* nks_window = nullptr;
    // Made right after engine_init when the engine is loaded; owned here.
    std::unique_ptr<HidBackend> hid_backend;

    // ---- timers
    QTimer* _history_timer = nullptr;  // single-shot DEBOUNCE_HISTORY
    QTimer* _ui_timer = nullptr;       // UI_TICK_INTERVAL_MS while audio or DAW mode runs
    QTimer* watchdog_timer = nullptr;  // 250 ms from on_load to on_unload

    // ---- components
    ToolAudio* audio = nullptr;
    MidiPortWatch* midi_port_watch = nullptr;
    ToolUiTick* ui_tick = nullptr;
    PatchDocuments* documents = nullptr;
    UndoHistory* history = nullptr;
    ToolStateManager* tool_state_mgr = nullptr;

    // What the canvas, the main menu and the render lock hold of the tool.
    ToolCanvasHost* canvas_host() const { return canvas_host_.get(); }
    ToolMenuHost* menu_host() const { return menu_host_.get(); }
    ToolRenderLockHost* render_lock_host() const { return render_lock_host_.get(); }

    // ---- worker parking and engine log
    void _abandon_worker_thread(QObject* worker, QThread* thread, const QString& label,
                                const std::function<void(const QString&, const QString&)>& log = {});
    // Any thread. Converts one engine line and sends it through cpp_log_emitter.
    void _cpp_log_handler(const char* text, int level);
    // Whether an engine line of this level reaches the application log.
    static bool engine_log_level_forwarded(int level);

    // ---- graph sync
    void _sync_cpp_graph(const nlohmann::ordered_json& nodes, const nlohmann::ordered_json& wires,
                         const std::vector<int>& order);
    bool _sync_cpp_file(int node_id, const QString& path, const QString& root = QString());
    // The engine's half of a sample load (from any thread) and the tool's:
    // the file cache on success, else the warning.
    static bool _load_sample(EngineLibrary* lib, int node_id, const QString& path, const QString& root);
    void _note_sample_load(int node_id, const QString& path, const QString& root, bool ok);
    // Why a sample file cannot be played: a short text for the sampler's
    // face and a sentence with what to do.
    static std::pair<QString, QString> sample_problem(const QString& path, const QString& root);
    // Whether the engine reports that it can build modules of `type` (true
    // when the engine cannot be asked); the answer is kept per type.
    bool _engine_builds_type(int type);
    void _sync_cpp_sequence(int node_id, const std::vector<double>& data);

    // ---- data feeds (tool_feeds.cpp)
    void _sync_market_ticker(int node_id, const nlohmann::ordered_json& params);
    void _sync_world_clock(int node_id, const nlohmann::ordered_json& params);
    // How long a feed worker's thread may take to end once stopped.
    int _market_ticker_join_ms = 18050;
    int _world_clock_join_ms = 20000;
    // A node left the graph: its worker is told to stop and its thread to
    // quit; a thread still running after the budget is parked. Never waits.
    void _stop_feed_on_removal(int node_id);
    // Shut-down: every stop flag first, then each thread waited for until its
    // own budget from now has passed; the maps end empty.
    void _stop_all_feeds_for_shutdown(const std::function<void(const QString&, const QString&)>& log);

    // ---- parameter sync
    void _sync_cpp_param(int node_id, int p_idx, double value);
    void _on_text_parameter_changed(int node_id, int p_idx, const QString& text);
    void _sync_midi_port(int node_id, int port_idx);
    void _sync_midi_output_port(int node_id, int port_idx);
    // After a click on a picker's "↻": its named port, when listed, is opened afresh.
    void _reopen_after_rescan(QObject* picker);
    // The picker gets the (index, name) list through its populate_ports.
    void _handle_midi_refresh(int node_id, QObject* picker);
    void _handle_midi_output_refresh(int node_id, QObject* picker);
    // The engine's MIDI devices of one direction as (index, name) pairs, as
    // the refreshes above hand them to a picker; nothing when the engine
    // cannot list them or the listing failed (logged as the refresh logs it).
    std::optional<QVariantList> _midi_port_list(bool output);
    // The same listing without the log line, from any thread (a failure throws).
    static std::optional<QVariantList> _list_midi_ports(const EngineLibrary* lib, bool output);
    // That listing started on a thread of its own.
    static std::future<std::optional<QVariantList>> _list_midi_ports_apart(const EngineLibrary* lib, bool output);
    void _populate_midi_picker(QObject* picker, const QVariantList& ports);
    // The engine index of a control: its engine_idx, else the position.
    int _engine_index_of(int node_id, int p_idx) const;
    // Documents / APP_NAME / "Recordings", created on every use.
    static QString _recordings_dir();

    // ---- radio tuning and preset handlers (tool_radio.cpp)
    // Whole hertz of a unit-aware text ("100.3M", "4625k", "134.6"); none
    // when it does not read as a frequency.
    static std::optional<long long> _parse_frequency_hz(const QString& text);
    static QString _format_frequency(double hz);
    long long _rtl_tune_step_hz(const nodes::ModuleNode* radio) const;
    // Tunes the radio and shows the frequency in its Center Freq field (the
    // control at `p_idx` when given, else the first with engine index 7).
    void _apply_rtl_frequency(nodes::ModuleNode* radio, int node_id, double hz, int p_idx = -1);
    void _on_line_edit_step(int node_id, int p_idx, int direction);
    void tune_rtl_from_display(int display_node_id, long long hz);
    void _on_rtl_preset_save(int node_id, int p_idx, const QString& name);
    void _on_rtl_preset_delete(int node_id, int p_idx);
    void _on_stream_preset_save(int node_id, int p_idx, const QString& url, const QString& name);
    void _on_stream_preset_delete(int node_id, int p_idx);
    void _ensure_rtl_preset_pickers_wired();
    void _ensure_stream_pickers_wired();
    // Graph sync: a Center Freq text that reads as a frequency other than
    // the one last sent goes to the radio as engine parameter 7.
    void _sync_rtl_center_freq(int node_id, const QString& text);
    // The centre frequency to send when it parses and differs from the last
    // one sent (then taken as sent), else nothing.
    std::optional<float> _rtl_center_freq_to_send(int node_id, const QString& text);

    // ---- forwarders: audio (ToolAudio)
    void _toggle_engine(bool on);
    void _transport_toggle(bool playing);
    void toggle_transport_from_shortcut();
    void _transport_rewind();
    bool _start_audio();
    void _stop_audio();
    void _handle_virtual_midi(int node_id, int note, bool pressed);
    void _with_engine_stopped(const std::function<void()>& work, const QString& label = QStringLiteral("operation"));
    void _with_engine_stopped(const QString& label, const std::function<void()>& work) {
        _with_engine_stopped(work, label);
    }
    int _get_shell_buffer_size();
    void _check_watchdog();
    void _transition_to_daw_mode();
    void _transition_to_internal_mode();
    // ---- forwarders: UI tick (ToolUiTick)
    void _ui_tick();
    // ---- forwarders: documents (PatchDocuments)
    void _new_tovra();
    void _save_tovra();
    void _save_as_tovra();
    void _load_tovra_dialog();
    void _safe_load_tovra(const QString& path);
    // Dialog-free cores: {"ok": true, ...} or {"error": text}.
    nlohmann::ordered_json _load_tovra(const QString& path);
    nlohmann::ordered_json _write_save_file(const QString& path);
    nlohmann::ordered_json _get_patch_state();
    void _set_patch_state(const nlohmann::ordered_json& state, bool preserve_view = false);
    void _confirm_unsaved_then(std::function<void()> action, std::function<void()> on_cancel = {});
    void _mark_dirty();
    void _update_title();
    void _update_engine_resource_path();
    void _add_to_recents(const QString& path);
    QString _compute_sample_dir();  // empty without a patch path
    QStringList _recognized_sample_dirs();
    QString _relativize_sample(const QString& path);
    QString _resolve_sample_path(const QString& path);
    nlohmann::ordered_json _default_patch_tags();
    void _project_tags_to_views();
    void _reassert_all_hardware_links();
    void _reapply_all_script_compiles();
    // ---- forwarders: undo history (UndoHistory)
    void _trigger_history();
    void _push_state();
    void undo();
    void redo();
    void begin_corvi_edit();
    void end_corvi_edit();
    void _unblock_history();
    // ---- forwarders: tool state (ToolStateManager)
    bool _load_settings();
    void _save_settings();
    void _set_sample_rate(int index);
    void _set_polyphony(int index);
    void _toggle_animation(bool on);
    void _toggle_magnetic_wires(bool on);
    void _set_minimap_size(const QString& size);
    void _on_grid_changed(const QString& text);
    void _on_zoom_slider_changed(int level);
    void _sync_zoom_slider(int level);
    void _on_master_vol_changed(double value);
    void _on_global_bpm_changed(double value);
    void _reflect_daw_bpm();
    void _toggle_tree(bool on);
    void _toggle_claude(bool on);
    void _toggle_logger(bool on);
    void _toggle_nks(bool on);
    void _on_canvas_mapping_changed();
    // Re-reads the patch into the NKS window while it is shown.
    void _refresh_visible_nks();
    TreeDockPanel* _active_tree();
    void _refresh_active_tree();
    void _connect_logger_signal();
    void _sync_tree_btn_to_visibility();
    void _sync_claude_btn_to_visibility();
    // Builds the assistant's session and its two chat panels and hands them to the shell.
    void _build_claude_views();
    void _show_about_dialog(bool checked = false);
    void _start_boot_sequence();
    // ---- host automation (tool_automation.cpp)
    // Publishes the exposed slots' names (one finish when any changed) and
    // targets where they differ from what the engine was last given.
    void _sync_automation_slots();
    void _on_param_changed_for_automation(int node_id, int p_idx, double value);
    void _on_knob_grab_state_changed(int node_id, int p_idx, bool grabbed);
    // A value's place on its knob's travel, 0..1 (the cube root for a log knob).
    static double automation_position(double value, double min, double max, bool is_log);

    // ---- patches menu and presets (tool_presets.cpp)
    // Natural order: digit runs compare as numbers, the rest without case.
    static std::vector<std::pair<bool, QString>> _natural_sort_key(const QString& text);
    static bool natural_less(const QString& a, const QString& b);
    // "<stem> Presets" beside the patch file; empty without a patch file.
    QString _compute_preset_dir() const;
    QStringList _flat_preset_paths() const;
    // The patches menu (recent files, then the merged user and factory tree),
    // built without showing it.
    QMenu* _build_tovras_menu(QWidget* parent = nullptr);
    void _show_tovras_menu();
    QMenu* _build_presets_menu(QWidget* parent = nullptr);
    void _show_presets_menu();
    void _on_preset_step(int direction);
    void _save_preset_dialog();
    // {"ok": true, "path": ...} or {"error": text}. With `free_choice` false
    // (the assistant's path) only files inside the open patch's preset folder
    // are taken.
    nlohmann::ordered_json _save_preset(const QString& path, bool free_choice = true);
    nlohmann::ordered_json _load_preset(const QString& path, bool free_choice = true);
    // True, with a WARN line "<what> refused: another patch is still loading.",
    // when reached from a call handled while a patch is rebuilt.
    bool _refused_while_loading(const QString& what);
    // Runs `work` once the handler that asks for it (a menu, a prompt card,
    // a drop, a button) has returned to the event loop: a load, a preset, a
    // snapshot or an undo step turns the event loop while it builds, and
    // must not do so on the stack of a widget that loop may delete. A patch
    // still being built takes the work once it is whole.
    void _after_this_handler(std::function<void()> work);
    // Called as a patch load, a preset, a snapshot or an undo step begins
    // (what, the file or the step); a test hook, empty in the program.
    std::function<void(const QString&)> on_patch_work_start;
    void _refresh_preset_ui_state();
    void _on_param_changed_for_preset(int node_id, int p_idx, double value);
    void _safe_load_tovra_then_preset(const QString& patch_path, const QString& preset_path);
    // Sets one face control without its signal, then sends exactly one
    // notification of its kind (text, file or value) with the value it took.
    void _apply_control_value(nodes::ModuleNode* node, int position, const nlohmann::ordered_json& value,
                              const QString& root = QString());
    // Sets a value a reshapeable module's ports follow the way a pick on its
    // face does: ports rebuilt, cables moved, one publication, then the value.
    void _apply_shape_value(nodes::ModuleNode* node, int position, double value);
    // The shape parameters a reshapeable type's port layout reads (empty for
    // a fixed type): presets apply them before the other values, snapshots
    // leave them alone.
    static QSet<QString> shape_names_read(int type);

    // ---- module files and drops (tool_modules.cpp)
    // Rebuilds user_module_cache from "Modules" and points the watcher at
    // it and every folder below it; the argument is ignored.
    void _scan_user_modules(const QString& changed_path = QString());
    void _handle_save_module(const nlohmann::ordered_json& record);
    // An empty path asks for one.
    void _handle_load_module(const QPointF& scene_pos, const QString& path);
    void _on_canvas_file_dropped(const QString& path, const QPointF& scene_pos);

    // ---- snapshots (tool_snapshots.cpp)
    // "Snapshots"/{base name}: where a module kind's snapshots live.
    QString _snapshot_folder(const QString& base_name) const;
    static nlohmann::ordered_json _build_snapshot_envelope(const QString& base_name, int cpp_type,
                                                           const nlohmann::ordered_json& params,
                                                           const nlohmann::ordered_json* sequence_data = nullptr);
    // Dialog-free cores: {"ok": true, ...} or {"error": text}, no log line.
    // With `free_choice` false (the assistant's path) only files inside the
    // module kind's snapshot folder are taken.
    nlohmann::ordered_json _write_snapshot_file(nodes::ModuleNode* node, const QString& path,
                                                bool free_choice = false);
    nlohmann::ordered_json _apply_snapshot_to_node(nodes::ModuleNode* node, const QString& path,
                                                   bool free_choice = false);
    void _handle_save_snapshot(nodes::ModuleNode* node);
    void _handle_browse_snapshot(nodes::ModuleNode* node);
    void _handle_cycle_snapshot(nodes::ModuleNode* node, int direction);

    // ---- screenshots (tool_screenshots.cpp)
    QString _screenshot_stem(const nlohmann::ordered_json& name = nullptr) const;
    // margin and longest edge fall back to 0.08 and 4096 when not numbers.
    nlohmann::ordered_json _capture_canvas_png(const nlohmann::ordered_json& name = nullptr,
                                               const nlohmann::ordered_json& margin = 0.08,
                                               const nlohmann::ordered_json& longest_edge = 4096,
                                               bool skip_if_exists = false);
    nlohmann::ordered_json _list_screenshots() const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _wire_module_files();
    void _build_state();
    void _build_shared_buffers();
    void _build_components();
    void _build_toolbar_and_canvas();
    void _build_side_views();
    void _wire_toolbar();
    void _wire_canvas();
    void _install_tooltip_blocker();
    void _install_engine_logger();
    void _start_hid_backend();
    void _after_graph_sync();
    void _forget_node_caches(int node_id, bool keep_type);

    std::unique_ptr<ToolCanvasHost> canvas_host_;
    std::unique_ptr<ToolMenuHost> menu_host_;
    std::unique_ptr<ToolRenderLockHost> render_lock_host_;
};

}  // namespace duderev
