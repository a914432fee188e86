/*
 * Builds, wires, starts and shuts down the tool's main widget. The constructor makes the state,
 * buffers, components, toolbar and canvas and connects their signals; the engine library is loaded
 * later, in on_load, so code here tests the library and its function pointers before calling them.
 * Edits travel as signals from the canvas and toolbar to handlers that sync the engine, mark the
 * patch as modified and trigger the history. Engine log lines go the other way, from a plain
 * callback through one process-wide emitter to the context's log. on_unload stops whatever uses
 * the engine step by step, and the destructor deletes the widgets that borrow the host adapters.
 */
#include "tools/generator_tovra_duderev/main/tool.h"

#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/script_node_base.h"
#include "tools/generator_tovra_duderev/faces/style_registries.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

#include "settings/hid_backend.h"
#include "settings/loading.h"
#include "settings/render.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/panel.h"
#include "tools/generator_tovra_duderev/claude/session.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_models.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/main/tool_hosts.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/nks/nks_mapper_window.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/shell_window.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"
#include "tools/tool_context.h"

#include "tools/generator_tovra_duderev/main/tool_audio.h"
#include "tools/generator_tovra_duderev/main/midi_port_watch.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "settings/app_paths.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/main/tool_state.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tools/generator_tovra_duderev/faces/data_faces.h"

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;

// The emitter the engine's log callback reaches; set while a forwarding
// callback is installed. The callback has no user data, so it is process-wide.
std::atomic<CppLogEmitter*> g_engine_log_emitter{nullptr};

// Put in front of the text before the signal is emitted, so receivers get lines already marked as
// the engine's.
const QString kEngineLogMarker = QStringLiteral("[Engine Core] ");

// Shared by the engine callback and _cpp_log_handler. The level is tested first, so a dropped line
// costs no string conversion, and a null text becomes an empty message after the marker.
void forward_engine_line(CppLogEmitter* emitter, const char* text, int level) {
    try {
        if (!emitter || !GeneratorTovraDuderevTool::engine_log_level_forwarded(level)) return;
        const QString message = QString::fromUtf8(text ? text : "");
        // Level 2 gives WARN, 3 and anything above it ERROR, the rest INFO. The INFO branch is
        // reached only with ENABLE_CPP_LOGGING on, because the filter above has already dropped
        // levels below 2 otherwise.
        const QString level_text = level == 2 ? QStringLiteral("WARN")
                                   : level >= 3 ? QStringLiteral("ERROR")
                                                : QStringLiteral("INFO");
        emit emitter->log_signal(kEngineLogMarker + message, level_text);
    } catch (...) {
        // Never throw into the engine.
    }
}

// Any engine thread.
void engine_log_callback(const char* text, int level) {
    // The acquire load pairs with the release store in _install_engine_logger, so an engine thread
    // that sees the emitter also sees it fully built. After a shutdown the slot is null and the
    // line is dropped.
    forward_engine_line(g_engine_log_emitter.load(std::memory_order_acquire), text, level);
}

// Reads a text setting. A value of another type and a failed read both give an empty string, which
// dir_or in _build_state treats as not set.
QString setting_text(ToolContext* context, const char* key) {
    try {
        const Json value = context->get_setting(key, "");
        return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    } catch (...) {
        return QString();
    }
}

}  // namespace

// ---- module-level pieces

std::vector<AbandonedWorker>& _ABANDONED_WORKER_THREADS() {
    // A function-local static lives until the process ends, so the records outlast the tool that
    // parked them. Callers get the vector itself and append to it directly.
    static std::vector<AbandonedWorker> parked;
    return parked;
}

_TooltipBlocker::_TooltipBlocker(ToolContext* context, QObject* parent) : QObject(parent), context_(context) {}

// Reads the setting again at each tooltip event, so a change takes effect without reinstalling the
// filter. A null context, a value that is not a boolean or a failed read leaves tooltips on.
// Returning true consumes the event; everything else goes on to the base class.
bool _TooltipBlocker::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        bool enabled = true;
        try {
            if (context_) {
                const Json value = context_->get_setting("tooltips_enabled", true);
                if (value.is_boolean()) enabled = value.get<bool>();
            }
        } catch (...) {
            enabled = true;
        }
        if (!enabled) return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- construction

GeneratorTovraDuderevTool::GeneratorTovraDuderevTool(ToolContext* tool_context, QWidget* parent)
    : BaseTool(tool_context, parent) {
    // The face and style registries are filled before _build_toolbar_and_canvas makes the canvas,
    // so no node can be built ahead of them.
    faces::install_visualizer_faces();
    faces::install_data_faces();
    faces::install_style_registries();
    faces::install_script_faces();
    // The canvas, the menu and the render manager receive raw pointers to these adapters. They
    // must exist before those three are built and outlive them, which the order in the destructor
    // takes care of.
    canvas_host_ = std::make_unique<ToolCanvasHost>(*this);
    menu_host_ = std::make_unique<ToolMenuHost>(*this);
    render_lock_host_ = std::make_unique<ToolRenderLockHost>(*this);

    // 1.
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);

    // 2.
    _tooltip_blocker = new _TooltipBlocker(context, this);
    cpp_log_emitter = new CppLogEmitter(this);
    ToolContext* ctx = context;
    // The emitter is also the receiver, so a line emitted on an engine thread is queued and logged
    // on the thread the emitter lives in. A line emitted on that thread itself is logged at once.
    connect(cpp_log_emitter, &CppLogEmitter::log_signal, cpp_log_emitter,
            [ctx](const QString& text, const QString& level) {
                if (ctx) ctx->log(text, level);
            });
    setAcceptDrops(true);

    // The sequencer nodes build their data models with themselves.
    helpers::install_sequencer_models();
    helpers::install_sequencer_editors();

    // 3. + 4. + 7.
    _engine_library_file = engine_library_path();
    // State comes first because the later stages read it: the canvas step, for example, sets up
    // side views and a toolbar that work with the tool's folders and components.
    _build_state();
    _build_shared_buffers();
    _build_components();

    // 5. The watcher over "Modules" (filled by the first scan, in _wire_module_files).
    _file_watcher = new QFileSystemWatcher(this);

    // 8. to 13.
    _build_toolbar_and_canvas();
    // Zero-delay timers fire once the event loop runs, after construction has ended, so the two
    // buttons are set from the visibility the panels ended up with.
    QTimer::singleShot(0, this, [this] { _sync_tree_btn_to_visibility(); });
    QTimer::singleShot(0, this, [this] { _sync_claude_btn_to_visibility(); });
    main_menu = new DuderevMainMenu(menu_host_.get(), this);
    _wire_toolbar();
    _wire_canvas();
    _wire_module_files();
    if (toolbar && canvas && toolbar->zoom_slider) {
        // The range goes first, because a slider clamps setValue to the range in force at that
        // moment; a zoom level outside the old range would otherwise be cut.
        toolbar->zoom_slider->setRange(canvas->min_zoom_level, canvas->max_zoom_level);
        toolbar->zoom_slider->setValue(canvas->zoom_level);
    }
    if (toolbar && toolbar->voices_combo) {
        // _wire_toolbar has already connected the polyphony signal. Without the blocker, showing
        // the current index would count as a choice by the user and run _set_polyphony. The index
        // starts at 0 for one voice.
        const QSignalBlocker blocker(toolbar->voices_combo);
        toolbar->voices_combo->setCurrentIndex(_current_poly_idx);
    }

    // 15.
    QTimer::singleShot(0, this, [this] { _connect_logger_signal(); });

    // 16.
    _ui_timer = new QTimer(this);
    connect(_ui_timer, &QTimer::timeout, this, [this] { _ui_tick(); });
    watchdog_timer = new QTimer(this);
    // Four checks a second once it runs. It is not started here but in on_load, after the first
    // two groups of engine functions are bound.
    watchdog_timer->setInterval(250);
    connect(watchdog_timer, &QTimer::timeout, this, [this] { _check_watchdog(); });

    // 17.
    _install_tooltip_blocker();
}

// Must work both after on_unload and without it. on_unload leaves nks_window and cpp_log_emitter
// null, and the tests and deletes below accept null.
GeneratorTovraDuderevTool::~GeneratorTovraDuderevTool() {
    // A port listing under way uses the engine library, which goes with this object.
    if (midi_port_watch) midi_port_watch->stop();
    CppLogEmitter* expected = cpp_log_emitter;
    // Clears the process-wide slot only when it still holds this tool's emitter, so an emitter
    // that another tool has installed since then stays in place.
    if (expected) g_engine_log_emitter.compare_exchange_strong(expected, nullptr);
    // The canvas, the menu and the render lock hold the host adapters, which
    // go with this object: they leave first.
    delete render_manager;
    render_manager = nullptr;
    // The detached Browser belongs to the main window, which outlives the tool.
    if (tree_view_detached && tree_view_detached->parent() != this) delete tree_view_detached;
    // Without a main window the detached Browser is a child of this tool and Qt deletes it with
    // the other children; in that case just the pointer is dropped here.
    tree_view_detached = nullptr;
    // The NKS window was built on the canvas and keeps working with it, so it goes before the
    // canvas does.
    delete nks_window;
    nks_window = nullptr;
    delete main_menu;
    main_menu = nullptr;
    delete canvas;
    canvas = nullptr;
}

// Sets the folders and files the tool works with, then the recent files and the remembered dialog
// folders. The user folders come first because the remembered ones fall back to them.
void GeneratorTovraDuderevTool::_build_state() {
    const QDir user(context->app_documents_dir);
    modules_dir = user.filePath(QStringLiteral("Modules"));
    tovras_dir = user.filePath(QStringLiteral("Tovras"));
    snapshots_dir = user.filePath(QStringLiteral("Snapshots"));
    screenshots_dir = user.filePath(QStringLiteral("Screenshots"));
    // mkpath creates missing parents and accepts a folder that already exists, so a first start
    // and a later one take the same route.
    for (const QString& dir : {modules_dir, tovras_dir, snapshots_dir, screenshots_dir}) QDir().mkpath(dir);
    factory_tovras_dir = context->resource_path(QStringLiteral("assets/factory/tovras"));
    stream_factory_urls_path =
        context->resource_path(QStringLiteral("assets/factory/presets/stream/stream_in_urls.txt"));
    // Only the path is set. The loop above does not create the Presets folders, so a writer cannot
    // count on them being there.
    stream_user_urls_path = user.filePath(QStringLiteral("Presets/Stream/Stream In User URLs.txt"));
    rtl_factory_presets_path =
        context->resource_path(QStringLiteral("assets/factory/presets/rtl/rtl_sdr_presets.txt"));
    rtl_user_presets_path = user.filePath(QStringLiteral("Presets/RTL-SDR/RTL-SDR Presets.txt"));

    // Entries that are not strings are skipped and the stored order is kept. A failed read leaves
    // the list with what was taken so far, so a damaged setting does not stop the start.
    try {
        const Json recent = context->get_setting("recent_files", Json::array());
        if (recent.is_array())
            for (const Json& entry : recent)
                if (entry.is_string()) _recent_files << QString::fromStdString(entry.get<std::string>());
    } catch (...) {
    }
    // Only an empty value brings the fallback. Whether a remembered folder still exists on disk is
    // not tested here.
    auto dir_or = [this](const char* key, const QString& fallback) {
        const QString value = setting_text(context, key);
        return value.isEmpty() ? fallback : value;
    };
    _last_module_save_dir = dir_or("last_module_save_dir", modules_dir);
    _last_module_load_dir = dir_or("last_module_load_dir", modules_dir);
    _last_tovra_save_dir = dir_or("last_tovra_save_dir", tovras_dir);
    // A start folder inside the program's own folders (from an older save) is not kept.
    if (inside_program_resources(_last_tovra_save_dir) ||
        patch_documents::path_inside(_last_tovra_save_dir, factory_tovras_dir))
        _last_tovra_save_dir = tovras_dir;
    // No test against the program's folders here, unlike the save folder: patches may be opened
    // from the factory library, they just may not be saved there.
    _last_tovra_load_dir = dir_or("last_tovra_load_dir", tovras_dir);

    // Starting a running QTimer restarts its countdown. With a single shot, edits that follow each
    // other faster than DEBOUNCE_HISTORY therefore end in one timeout after the last of them.
    _history_timer = new QTimer(this);
    _history_timer->setSingleShot(true);
    _history_timer->setInterval(node_constants::integer("DEBOUNCE_HISTORY"));
}

// Allocates the buffers at their full size before the engine is loaded. They are meant to keep
// that size, since native code works on their memory directly.
void GeneratorTovraDuderevTool::_build_shared_buffers() {
    // The engine writes the wire levels as plain floats from its audio thread.
    static_assert(sizeof(std::atomic<float>) == sizeof(float), "atomic float has the layout of float");
    // An atomic that fell back on a lock would be useless here: the engine writes plain floats and
    // knows nothing of such a lock.
    static_assert(std::atomic<float>::is_always_lock_free, "atomic float is lock-free");
    // on_load hands this address to the engine, which goes on writing through it. Replacing or
    // resizing the array after that would leave the engine with a stale pointer.
    _wire_levels = std::make_unique<std::atomic<float>[]>(WIRE_LEVEL_COUNT);
    // Relaxed order is enough because no other thread knows the array yet.
    for (int i = 0; i < WIRE_LEVEL_COUNT; ++i) _wire_levels[i].store(0.0f, std::memory_order_relaxed);
    scope_buf_l.assign(SCOPE_BUFFER_SIZE, 0.0f);
    scope_buf_r.assign(SCOPE_BUFFER_SIZE, 0.0f);
    // The three MIDI arrays share one length, so the same index in each belongs to the same event.
    // A change of size has to cover all three.
    _midi_mon_status.assign(_midi_mon_max_events, 0);
    _midi_mon_data1.assign(_midi_mon_max_events, 0);
    _midi_mon_data2.assign(_midi_mon_max_events, 0);
    _osc_mon_buffer.assign(size_t(_osc_mon_max_events) * _osc_mon_line_max, 0);
    // Slots, values and sources run in parallel as well, with _auto_drain_max entries each.
    _auto_drain_slots.assign(_auto_drain_max, 0);
    _auto_drain_values.assign(_auto_drain_max, 0.0f);
    _auto_drain_sources.assign(_auto_drain_max, 0);
}

// Each component receives just the tool and reaches the others through its members. The toolbar
// and the canvas are made after this, so a component's constructor must not use them.
void GeneratorTovraDuderevTool::_build_components() {
    documents = new PatchDocuments(*this);
    _patch_tags = PatchDocuments::_default_patch_tags();
    history = new UndoHistory(*this);
    tool_state_mgr = new ToolStateManager(*this);
    // The overlay is created when the manager calls this, not now, because the main window it
    // covers and belongs to is passed in then.
    tool_state_mgr->make_boot_overlay = [this](QWidget* main_window) -> QWidget* {
        return new BootAnimationOverlay(context, main_window);
    };
    audio = new ToolAudio(*this);
    ui_tick = new ToolUiTick(*this);
    midi_port_watch = new MidiPortWatch(*this);
}

// Fills the layout from top to bottom: toolbar, separator line, breadcrumb bar, canvas row. The
// canvas is made before the render manager, the side views and the assistant, since each of them
// is handed its pointer.
void GeneratorTovraDuderevTool::_build_toolbar_and_canvas() {
    toolbar = new MainToolbar(context, this);
    _layout->addWidget(toolbar);
    _toolbar_separator = new QFrame(this);
    _toolbar_separator->setFixedHeight(1);
    _toolbar_separator->setStyleSheet(
        QStringLiteral("background-color: %1; border: none;").arg(node_constants::text("COLOR_BORDER_IDLE")));
    _layout->addWidget(_toolbar_separator);
    breadcrumb_bar = new BreadcrumbBar(this);
    _layout->addWidget(breadcrumb_bar);

    canvas = new canvas::DuderevCanvas(canvas_host_.get(), this);
    render_manager = new DawRenderManager(render_lock_host_.get(), canvas, this);
    canvas->set_magnetic_wires(_magnetic_wires_enabled);

    // Made without a parent; addLayout below hands the row to _layout, which owns it from then on.
    _canvas_row = new QHBoxLayout();
    _canvas_row->setContentsMargins(0, 0, 0, 0);
    _canvas_row->setSpacing(8);
    _build_side_views();
    // The stretch of 1 gives the row the height that the toolbar, the separator and the breadcrumb
    // bar leave over.
    _layout->addLayout(_canvas_row, 1);
    // Must follow _build_side_views. addWidget appends to the row, so this order puts the pinned
    // assistant to the right of the canvas; the reverse would put it on the far left.
    _build_claude_views();
}

// The pinned and the detached panel share one session, so changing between them continues the same
// session instead of starting a second one.
void GeneratorTovraDuderevTool::_build_claude_views() {
    auto* session = new claude::ClaudeSession(context, canvas, this);
    claude_session = session;
    ShellWindow* window = ShellWindow::of(this);
    auto* detached = new claude::ClaudePanel(session, this, false, window ? static_cast<QWidget*>(window) : nullptr);
    auto* pinned = new claude::ClaudePanel(session, this, true, this);
    claude_view_detached = detached;
    claude_view_pinned = pinned;
    _canvas_row->addWidget(pinned);
    // Closing the window by its own frame does not pass through the toolbar, so the button is
    // unchecked here to match.
    connect(detached, &DockPanel::window_closed, this, [this] {
        if (toolbar && toolbar->claude_btn) toolbar->claude_btn->setChecked(false);
    });
    if (window) {
        window->install_claude_dock(pinned, detached);
    } else {
        // With a main window the dock manages both panels. Without one they are hidden explicitly;
        // the pinned panel would otherwise appear together with the tool, being its child.
        pinned->hide();
        detached->hide();
    }
}

// The two Browser instances (the detached one first, as a window of the main
// window, then the one pinned left of the canvas) and the NKS window.
void GeneratorTovraDuderevTool::_build_side_views() {
    ShellWindow* shell = ShellWindow::of(this);
    // The parent falls back to the tool when there is no main window. The destructor compares the
    // parent with the tool to decide whether it must delete this panel itself, so the two places
    // have to agree.
    auto* detached = new tree::BindingTreeWindow(canvas, this, false, shell ? static_cast<QWidget*>(shell) : this);
    auto* pinned = new tree::BindingTreeWindow(canvas, this, true, this);
    tree_view_detached = detached;
    tree_view_pinned = pinned;
    _canvas_row->addWidget(pinned);
    // Only the canvas has a stretch factor, so it takes the width the pinned panels do not need.
    _canvas_row->addWidget(canvas, 1);
    connect(detached, &DockPanel::window_closed, this, [this] {
        if (toolbar && toolbar->tree_btn) toolbar->tree_btn->setChecked(false);
    });
    if (shell) {
        shell->install_tree_dock(pinned, detached);
    } else {
        pinned->hide();
        detached->hide();
    }

    // Built right away and kept hidden rather than made on first use, because from here on the
    // patch's NKS map is taken from this window, shown or not.
    nks_window = new nks::NksMapperWindow(canvas, this);
    nks_window->hide();
    // The map is saved with the patch, so an edit in this window counts as an edit of the patch.
    connect(nks_window, &nks::NksMapperWindow::state_changed, this, [this] {
        _mark_dirty();
        _trigger_history();
    });
    connect(nks_window, &nks::NksMapperWindow::window_closed, this, [this] {
        if (toolbar && toolbar->nks_btn) toolbar->nks_btn->setChecked(false);
    });
}

// A hidden window is left as it is. An exception during the refresh is swallowed, so a display
// problem cannot break the edit that asked for it.
void GeneratorTovraDuderevTool::_refresh_visible_nks() {
    if (!nks_window || !nks_window->isVisible()) return;
    try {
        nks_window->refresh_from_canvas();
    } catch (...) {
    }
}

// Needs both the toolbar and the canvas, since the last two connections join the canvas to the
// breadcrumb bar directly: a changed path updates the bar, a clicked depth moves the canvas.
// Toggles and value changes run inside the signal, while requests that open something are queued.
void GeneratorTovraDuderevTool::_wire_toolbar() {
    MainToolbar* tb = toolbar;
    connect(tb, &MainToolbar::menu_clicked, this, [this] {
        if (!main_menu || !toolbar || !toolbar->menu_btn) return;
        // Opens the menu at the button's lower left corner. For a button 32 pixels high that is
        // (0, 31) in its own coordinates, and mapToGlobal turns it into the screen position that
        // popup takes.
        main_menu->popup(toolbar->menu_btn->mapToGlobal(toolbar->menu_btn->rect().bottomLeft()));
    });
    // What opens a dialog, a menu or a patch runs after the button's handler
    // has returned (queued), never inside it.
    const auto later = Qt::QueuedConnection;
    connect(tb, &MainToolbar::patch_new_requested, this, guarded([this] { _new_tovra(); }, "_new_tovra"), later);
    connect(tb, &MainToolbar::patch_load_requested, this,
            guarded([this] { _load_tovra_dialog(); }, "_load_tovra_dialog"), later);
    connect(tb, &MainToolbar::patch_save_requested, this, guarded([this] { _save_tovra(); }, "_save_tovra"), later);
    connect(tb, &MainToolbar::patch_save_as_requested, this,
            guarded([this] { _save_as_tovra(); }, "_save_as_tovra"), later);
    connect(tb, &MainToolbar::tree_toggled, this, guarded([this](bool on) { _toggle_tree(on); }, "_toggle_tree"));
    connect(tb, &MainToolbar::nks_toggled, this, guarded([this](bool on) { _toggle_nks(on); }, "_toggle_nks"));
    connect(tb, &MainToolbar::log_toggled, this,
            guarded([this](bool on) { _toggle_logger(on); }, "_toggle_logger"));
    connect(tb, &MainToolbar::claude_toggled, this,
            guarded([this](bool on) { _toggle_claude(on); }, "_toggle_claude"));
    connect(tb, &MainToolbar::engine_toggled, this,
            guarded([this](bool on) { _toggle_engine(on); }, "_toggle_engine"));
    connect(tb, &MainToolbar::rewind_clicked, this,
            guarded([this] { _transport_rewind(); }, "_transport_rewind"));
    connect(tb, &MainToolbar::play_toggled, this,
            guarded([this](bool on) { _transport_toggle(on); }, "_transport_toggle"));
    connect(tb, &MainToolbar::bpm_changed, this, [this](double bpm) { _on_global_bpm_changed(bpm); });
    connect(tb, &MainToolbar::vol_changed, this, [this](double vol) { _on_master_vol_changed(vol); });
    connect(tb, &MainToolbar::grid_changed, this, [this](const QString& text) { _on_grid_changed(text); });
    connect(tb, &MainToolbar::polyphony_changed, this,
            guarded([this](int index) { _set_polyphony(index); }, "_set_polyphony"));
    connect(tb, &MainToolbar::minimap_toggled, this, [this](bool on) {
        if (canvas) canvas->toggle_minimap(on);
    });
    // One half of a two-way link: the canvas's own zoom_changed, connected in _wire_canvas, moves
    // the slider when the zoom changes elsewhere.
    connect(tb, &MainToolbar::zoom_changed, this, [this](int level) { _on_zoom_slider_changed(level); });
    connect(tb, &MainToolbar::about_clicked, this,
            guarded([this] { _show_about_dialog(); }, "_show_about_dialog"), later);
    connect(tb, &MainToolbar::tovras_menu_requested, this, guarded([this] { _show_tovras_menu(); }, "_show_tovras_menu"),
            later);
    connect(tb, &MainToolbar::presets_menu_requested, this,
            guarded([this] { _show_presets_menu(); }, "_show_presets_menu"), later);
    connect(tb, &MainToolbar::preset_save_requested, this,
            guarded([this] { _save_preset_dialog(); }, "_save_preset_dialog"), later);
    connect(tb, &MainToolbar::preset_step_requested, this,
            guarded([this](int step) { _on_preset_step(step); }, "_on_preset_step"), later);
    connect(tb, &MainToolbar::wire_mode_changed, this, [this](const QString& mode) {
        if (canvas) canvas->apply_wire_mode(mode);
    });
    connect(canvas, &canvas::DuderevCanvas::path_changed, breadcrumb_bar, &BreadcrumbBar::update_path);
    connect(breadcrumb_bar, &BreadcrumbBar::depth_clicked, canvas, &canvas::DuderevCanvas::jump_to_depth);
}

// Connects what the canvas reports to the engine sync, the modified mark and the history. A new
// signal that changes what the patch stores needs the modified mark here too, or the change could
// be lost without a question on closing.
void GeneratorTovraDuderevTool::_wire_canvas() {
    using canvas::DuderevCanvas;
    DuderevCanvas* view = canvas;
    // The engine receives the new graph first; the modified mark and the history follow in the
    // same call, so both act on a graph that has already been synced.
    connect(view, &DuderevCanvas::graph_changed, this,
            [this](const Json& nodes, const Json& wires, const std::vector<int>& order) {
                _sync_cpp_graph(nodes, wires, order);
                _mark_dirty();
                _trigger_history();
            });
    connect(view, &DuderevCanvas::corvi_edit_began, this, [this] { begin_corvi_edit(); });
    connect(view, &DuderevCanvas::corvi_edit_ended, this, [this] { end_corvi_edit(); });
    // A knob drag sends a stream of these. The value goes to the engine at once, and this handler
    // itself triggers no history step, unlike the graph, text, file and mapping handlers.
    connect(view, &DuderevCanvas::parameter_changed, this, [this](int node_id, int p_idx, double value) {
        _sync_cpp_param(node_id, p_idx, value);
        _mark_dirty();
        _on_param_changed_for_automation(node_id, p_idx, value);
        _on_param_changed_for_preset(node_id, p_idx, value);
    });
    connect(view, &DuderevCanvas::knob_grab_state_changed, this,
            [this](int node_id, int p_idx, bool grabbed) { _on_knob_grab_state_changed(node_id, p_idx, grabbed); });
    connect(view, &DuderevCanvas::text_parameter_changed, this,
            [this](int node_id, int p_idx, const QString& text) {
                _mark_dirty();
                _trigger_history();
                _on_text_parameter_changed(node_id, p_idx, text);
            });
    connect(view, &DuderevCanvas::parameter_stepped, this,
            [this](int node_id, int p_idx, int direction) { _on_line_edit_step(node_id, p_idx, direction); });
    connect(view, &DuderevCanvas::preset_save_requested, this,
            [this](int node_id, int p_idx, const QString& name) { _on_rtl_preset_save(node_id, p_idx, name); });
    connect(view, &DuderevCanvas::stream_preset_save_requested, this,
            [this](int node_id, int p_idx, const QString& url, const QString& name) {
                _on_stream_preset_save(node_id, p_idx, url, name);
            });
    // Each delete handler ignores the other module type.
    connect(view, &DuderevCanvas::preset_delete_requested, this,
            [this](int node_id, int p_idx) { _on_rtl_preset_delete(node_id, p_idx); });
    connect(view, &DuderevCanvas::preset_delete_requested, this,
            [this](int node_id, int p_idx) { _on_stream_preset_delete(node_id, p_idx); });
    connect(view, &DuderevCanvas::midi_port_changed, this,
            [this](int node_id, int port) { _sync_midi_port(node_id, port); });
    connect(view, &DuderevCanvas::midi_refresh_requested, this,
            [this](int node_id, QObject* picker) { _handle_midi_refresh(node_id, picker); });
    connect(view, &DuderevCanvas::midi_output_port_changed, this,
            [this](int node_id, int port) { _sync_midi_output_port(node_id, port); });
    connect(view, &DuderevCanvas::midi_output_refresh_requested, this,
            [this](int node_id, QObject* picker) { _handle_midi_output_refresh(node_id, picker); });
    ToolContext* ctx = context;
    connect(view, &DuderevCanvas::log_requested, this, [ctx](const QString& message, const QString& level) {
        if (ctx) ctx->log(message, level);
    });
    connect(view, &DuderevCanvas::zoom_changed, this, [this](int level) { _sync_zoom_slider(level); });
    // Loading a file changes no wiring, so graph_changed cannot be relied on for it; this handler
    // does the engine sync, the mark and the history itself and then refreshes the Browser.
    connect(view, &DuderevCanvas::file_loaded, this,
            [this](int node_id, const QString& path, const QString& root) {
                _sync_cpp_file(node_id, path, root);
                _mark_dirty();
                _trigger_history();
                _refresh_active_tree();
            });
    connect(view, &DuderevCanvas::virtual_midi_event, this,
            [this](int node_id, int note, bool pressed) { _handle_virtual_midi(node_id, note, pressed); });
    // The canvas's keys and context menu: the dialog or the load runs once
    // their handler has returned.
    connect(view, &DuderevCanvas::save_project_requested, this, [this] { _save_tovra(); }, Qt::QueuedConnection);
    connect(view, &DuderevCanvas::new_project_requested, this, [this] { _new_tovra(); }, Qt::QueuedConnection);
    connect(view, &DuderevCanvas::open_project_requested, this, [this] { _load_tovra_dialog(); }, Qt::QueuedConnection);
    connect(view, &DuderevCanvas::save_as_project_requested, this, [this] { _save_as_tovra(); }, Qt::QueuedConnection);
    // The automation slots are synced last, so they follow the mapping as it stands once the edit
    // has been taken over.
    connect(view, &DuderevCanvas::mapping_changed, this, [this] {
        _on_canvas_mapping_changed();
        _mark_dirty();
        _trigger_history();
        _sync_automation_slots();
    });
}

void GeneratorTovraDuderevTool::_install_tooltip_blocker() {
    // findChildren descends through the whole widget tree but sees just the widgets that exist
    // now. That is why this is the constructor's last step; a widget created later needs the
    // filter installed separately.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(_tooltip_blocker);
    // Tooltips of scene items arrive as events of the viewport, not of the items. Installing the
    // same filter twice on one object does not make it run twice, because Qt drops the earlier
    // entry.
    if (canvas && canvas->viewport()) canvas->viewport()->installEventFilter(_tooltip_blocker);
}

// ---- start-up

QString GeneratorTovraDuderevTool::engine_library_path() const {
    // Joins the engine's resource folder with the library's file name. It does not check the disk;
    // on_load does.
    return QDir(context->resource_path(QString::fromUtf8(ASSET_ENGINE_CORE))).filePath(engine_library_file_name());
}

// Brings up the engine in a fixed order, then the settings and the boot sequence. A missing
// library gives a warning and a failing one an error, and in both cases the tool still opens,
// without a working engine. The order inside the try matters: functions are bound in groups, and
// each call follows the group that provides it.
void GeneratorTovraDuderevTool::on_load() {
    const QString lib_path = _engine_library_file;
    if (QFileInfo::exists(lib_path)) {
        try {
            // An exception after this line leaves engine_lib set with just some groups bound. A
            // non-null library therefore does not mean that a given function is there, and callers
            // test the function pointer as well.
            engine_lib = EngineLibrary::load(lib_path);
            EngineLibrary& lib = *engine_lib;
            lib.bind_first_group();
            register_wire_levels(lib, _wire_levels.get());
            lib.bind_second_group();
            for (const QString& line : host_automation_warnings(lib)) context->log(line, QStringLiteral("WARN"));
            if (lib.engine_start_ipc_server) {
                lib.engine_start_ipc_server();
                // Both records are emptied for the new server, so the sync that follows starts
                // from nothing instead of from entries left by an earlier one.
                _slot_publisher_state.clear();
                _slot_target_state.clear();
                _sync_automation_slots();
            }
            watchdog_timer->start();
            // The logger is bound and installed before engine_init is called, so that messages
            // from the initialisation already reach the log.
            lib.bind_logger_and_init();
            _install_engine_logger();
            if (lib.engine_init) lib.engine_init();
            _start_hid_backend();
            lib.bind_third_group();
            midi_port_watch->start();
            _seq_ph = -1.0;
            _seq_adv = -1;
            _seq_ap = -1;
            apply_engine_feature_flags(*this, engine_lib.get());
            // Stays set through the starting values below and through _load_settings, and is
            // cleared right after that.
            _is_loading = true;
            // The index counts from 0 and the engine wants a number of voices: index 0 gives 1
            // voice, index 7 gives 8.
            if (lib.engine_set_max_polyphony) lib.engine_set_max_polyphony(_current_poly_idx + 1);
            // The toolbar was built and wired before there was an engine, so its volume and tempo
            // are pushed once by hand here.
            if (toolbar && toolbar->vol_dial) _on_master_vol_changed(toolbar->vol_dial->value);
            if (toolbar && toolbar->bpm_spinbox) _on_global_bpm_changed(toolbar->bpm_spinbox->value());
        } catch (...) {
            context->log(QStringLiteral("Engine Core failure: %1").arg(exception_text(std::current_exception())),
                         QStringLiteral("ERROR"));
            // The flags are applied after a failure as well, from whatever was bound until then.
            // If the load itself threw on a first start, the pointer passed here is null.
            apply_engine_feature_flags(*this, engine_lib.get());
        }
    } else {
        context->log(QStringLiteral("Engine Core not found at '%1'; running without the audio engine.").arg(lib_path),
                     QStringLiteral("WARN"));
    }
    // Runs with or without an engine, so the user's settings are restored in both cases.
    _load_settings();
    _is_loading = false;
    // Gives the event loop half a second before the state is pushed. With the tool as context
    // object, Qt drops the call if the tool is destroyed in the meantime.
    QTimer::singleShot(500, this, [this] { _push_state(); });
    _start_boot_sequence();
}

// Has its own try block so that a controller failure costs just the controllers. Passed on to
// on_load, the exception would skip the third binding group, the MIDI port watch and the starting
// values.
void GeneratorTovraDuderevTool::_start_hid_backend() {
    ToolContext* ctx = context;
    try {
        hid_backend = std::make_unique<HidBackend>(engine_lib.get(), [ctx](const QString& m, const QString& l) {
            if (ctx) ctx->log(m, l);
        });
        hid_backend->start();
    } catch (...) {
        // Drops a backend that failed halfway, so a non-null hid_backend means that its start went
        // through.
        hid_backend.reset();
        context->log(QStringLiteral("HID backend init failed: %1").arg(exception_trace(std::current_exception())),
                     QStringLiteral("WARN"));
    }
}

bool GeneratorTovraDuderevTool::engine_log_level_forwarded(int level) {
    return level >= 2 || ENABLE_CPP_LOGGING;
}

// Does nothing when there is no library or the library takes no logger. In that case
// _cpp_log_null_set is not raised here.
void GeneratorTovraDuderevTool::_install_engine_logger() {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_set_logger) return;
    // on_unload gives this null callback to the engine to detach the logger, and does so only when
    // the flag shows that one was installed.
    _cpp_log_null = nullptr;
    _cpp_log_null_set = true;
    // Warnings and errors always reach the log; informational lines only
    // with ENABLE_CPP_LOGGING (the handler drops them otherwise).
    g_engine_log_emitter.store(cpp_log_emitter, std::memory_order_release);
    _cpp_log_cb = &engine_log_callback;
    lib->engine_set_logger(_cpp_log_cb);
    if (ENABLE_CPP_LOGGING)
        context->log(QStringLiteral("Engine Core log bridge attached: engine lines are forwarded to this log."),
                     QStringLiteral("INFO"));
}

// Applies the same filter and marker as the engine callback but uses this tool's own emitter, so
// it does not depend on the process-wide slot. Once on_unload has cleared the emitter, lines are
// dropped.
void GeneratorTovraDuderevTool::_cpp_log_handler(const char* text, int level) {
    forward_engine_line(cpp_log_emitter, text, level);
}

// Lets go of a worker thread without waiting for it. Destroying a QThread that still runs aborts
// the program, so the thread is left to finish and then deletes itself. The worker object is
// recorded but not deleted here.
void GeneratorTovraDuderevTool::_abandon_worker_thread(QObject* worker, QThread* thread, const QString& label,
                                                       const std::function<void(const QString&, const QString&)>& log) {
    try {
        if (thread) connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    } catch (...) {
    }
    auto& parked = _ABANDONED_WORKER_THREADS();
    // Recorded before the message is written, so the count in the text includes this thread: the
    // first one reports 1. The record is made even without a log function.
    parked.push_back({worker, thread, label});
    if (!log) return;
    try {
        log(QStringLiteral("Abandoned worker thread (%1); it will self-reclaim when its in-flight operation returns "
                           "(%2 abandoned this session)")
                .arg(label)
                .arg(parked.size()),
            QStringLiteral("WARN"));
    } catch (...) {
    }
}

// Answers through one of the two callbacks, possibly much later, so the caller must not expect a
// result on return. Both are moved along, first into the waiting call and then into the
// unsaved-changes question.
void GeneratorTovraDuderevTool::confirm_unload(std::function<void()> on_ok, std::function<void()> on_cancel) {
    // A close asked while a load lets the event loop turn is answered once the
    // patch is whole; the window waits for the answer meanwhile.
    if (canvas && canvas->building()) {
        // The tool may be gone by the time the build ends; the guarded pointer is null then and
        // neither callback runs. Otherwise the whole check starts over, including the test for a
        // build under way.
        QPointer<GeneratorTovraDuderevTool> self(this);
        canvas->after_build([self, on_ok = std::move(on_ok), on_cancel = std::move(on_cancel)]() mutable {
            if (self) self->confirm_unload(std::move(on_ok), std::move(on_cancel));
        });
        return;
    }
    if (documents) {
        documents->_confirm_unsaved_then(std::move(on_ok), std::move(on_cancel),
                                         QStringLiteral("The quit was stopped: the program stays open."));
        return;
    }
    // Without the documents component there is no one to ask the user: an unmodified patch counts
    // as yes, a modified one as no. Either callback may be empty.
    if (!_is_dirty) {
        if (on_ok) on_ok();
    } else if (on_cancel) {
        on_cancel();
    }
}

// ---- shut-down

void GeneratorTovraDuderevTool::on_unload() {
    // A failing log must not interrupt the shutdown, so its exceptions end here.
    auto log = [this](const QString& message, const QString& level) {
        try {
            if (context) context->log(message, level);
        } catch (...) {
        }
    };
    // Runs one part of the shutdown on its own, so an exception in it is logged and the parts
    // after it still run. An empty name means that a failure passes without a log line.
    auto step = [&](const QString& what, const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            if (!what.isEmpty())
                log(QStringLiteral("Shutdown: %1 raised: %2").arg(what, exception_text(std::current_exception())),
                    QStringLiteral("WARN"));
        }
    };
    // May be null when the engine did not load, which is why the steps test it. The library itself
    // is not released in this method.
    EngineLibrary* lib = engine_lib.get();

    // The assistant goes first: its shutdown pumps events while its worker
    // finishes a tool call or closes its undo bracket.
    try {
        if (auto* session = qobject_cast<claude::ClaudeSession*>(claude_session)) session->shutdown();
    } catch (...) {
    }
    // Raised after the assistant has finished, so the tool calls it was still completing did not
    // run under this flag.
    _shutting_down = true;
    // Stopped before the engine is taken apart, so that no check falls on an engine that is
    // halfway down.
    step(QStringLiteral("watchdog_timer.stop"), [&] {
        if (watchdog_timer) watchdog_timer->stop();
    });
    _stop_all_feeds_for_shutdown(log);
    // Render mode is left while audio and engine are still up, since the following steps take them
    // away. The overlay is told to accept a close from code before it is hidden.
    step(QStringLiteral("render_manager teardown"), [&] {
        if (!render_manager) return;
        if (render_manager->cooldown_timer) render_manager->cooldown_timer->stop();
        if (render_manager->is_rendering) render_manager->force_exit_render_mode();
        if (render_manager->overlay) {
            render_manager->overlay->allow_programmatic_close();
            render_manager->overlay->hide();
        }
    });
    step(QStringLiteral("engine_stop_ipc_server"), [&] {
        if (!lib) return;
        // An engine without a stop call for the server is at least told to leave DAW mode.
        if (lib->engine_stop_ipc_server)
            lib->engine_stop_ipc_server();
        else if (lib->engine_set_daw_mode)
            lib->engine_set_daw_mode(0);
    });
    step(QStringLiteral("_stop_audio"), [&] { _stop_audio(); });
    // A script compile still running on its worker returns within the
    // engine's init limit; nothing of the engine may go before it has.
    step(QStringLiteral("wait_for_script_compiles"), [&] { faces::wait_for_script_compiles(); });
    // After audio, so no module reads controller state while SDL closes;
    // before the bridge memory goes.
    step(QStringLiteral("hid_backend.stop"), [&] {
        if (hid_backend) hid_backend->stop();
    });
    step(QStringLiteral("engine_shutdown_ipc_memory"), [&] {
        if (lib && lib->engine_shutdown_ipc_memory) lib->engine_shutdown_ipc_memory();
    });
    step(QStringLiteral("midi_port_watch.stop"), [&] {
        // Comes before the MIDI ports are closed, because a port listing under way still works
        // inside the engine library. The destructor stops the watch again, for a tool that was not
        // unloaded.
        if (midi_port_watch) midi_port_watch->stop();
    });
    step(QStringLiteral("engine_close_midi_input"), [&] {
        if (lib && lib->engine_close_midi_input) lib->engine_close_midi_input();
    });
    step(QStringLiteral("engine_close_midi_output"), [&] {
        if (lib && lib->engine_close_midi_output) lib->engine_close_midi_output();
    });
    step(QString(), [&] {
        // The engine is detached before the emitter goes, so that new lines stop at the source.
        // This step has no name, so a failure in it is not logged.
        if (lib && lib->engine_set_logger && _cpp_log_null_set) lib->engine_set_logger(_cpp_log_null);
    });
    _cpp_log_cb = nullptr;
    step(QStringLiteral("cpp_log_emitter teardown"), [&] {
        if (!cpp_log_emitter) return;
        CppLogEmitter* expected = cpp_log_emitter;
        g_engine_log_emitter.compare_exchange_strong(expected, nullptr);
        disconnect(cpp_log_emitter, &CppLogEmitter::log_signal, nullptr, nullptr);
        // deleteLater leaves the deletion to the event loop instead of doing it inside this call.
        // With the pointer null, the destructor skips its own detaching.
        cpp_log_emitter->deleteLater();
        cpp_log_emitter = nullptr;
    });
    step(QStringLiteral("_ui_timer.stop"), [&] {
        if (_ui_timer) _ui_timer->stop();
    });
    step(QStringLiteral("_history_timer.stop"), [&] {
        if (_history_timer) _history_timer->stop();
    });
    step(QStringLiteral("file_watcher cleanup"), [&] {
        if (!_file_watcher) return;
        // Qt prints a warning when removePaths is given an empty list, so both lists are tested
        // first.
        if (!_file_watcher->directories().isEmpty()) _file_watcher->removePaths(_file_watcher->directories());
        if (!_file_watcher->files().isEmpty()) _file_watcher->removePaths(_file_watcher->files());
    });
    step(QStringLiteral("nks_window teardown"), [&] {
        if (!nks_window) return;
        // Disconnected before it is hidden, so that a signal sent while closing cannot mark the
        // patch as modified, trigger the history or touch the toolbar.
        disconnect(nks_window, nullptr, this, nullptr);
        nks_window->hide();
        delete nks_window;
        nks_window = nullptr;
    });
    // Runs even if earlier steps failed. By now nks_window and cpp_log_emitter are null, so
    // whatever _save_settings uses must cope without them.
    step(QStringLiteral("_save_settings"), [&] { _save_settings(); });
    log(QStringLiteral("Shutdown: on_unload completed"), QStringLiteral("INFO"));
}

// Goes from the shared to the single: the style palettes and the icon cache are rebuilt first,
// because the items take their look from them. Each stage catches its own exceptions, so one
// failure leaves the others to run.
void GeneratorTovraDuderevTool::apply_theme_to_widgets() {
    try {
        faces::rebuild_style_palettes();
    } catch (...) {
    }
    try {
        nodes::ModuleNode::rebuild_header_icon_cache();
    } catch (...) {
    }
    if (!canvas) return;
    try {
        canvas->_rebuild_palette();
    } catch (...) {
    }
    if (canvas->root_scene) {
        for (QGraphicsItem* item : canvas->_get_all_items(canvas->root_scene)) {
            // Inside the loop, so one item that fails keeps its old look and the rest are still
            // updated.
            try {
                // The first matching type wins, so an item that is both a FaceControl and a
                // UiTickFaceApi is handled as a FaceControl. What matches none of the types goes
                // to the data-face function. A new kind of item with its own palette needs a
                // branch here.
                if (auto* node = dynamic_cast<nodes::ModuleNode*>(item))
                    node->_rebuild_palette();
                else if (auto* wire = dynamic_cast<nodes::WireItem*>(item))
                    wire->_rebuild_palette();
                else if (auto* port = dynamic_cast<nodes::PortItem*>(item))
                    port->_rebuild_palette();
                else if (auto* control = dynamic_cast<faces::FaceControl*>(item))
                    control->_rebuild_palette();
                else if (auto* keyboard = dynamic_cast<faces::KeyboardItem*>(item))
                    keyboard->_rebuild_palette();
                else if (auto* face = dynamic_cast<UiTickFaceApi*>(item))
                    face->_rebuild_palette();
                else
                    faces::rebuild_data_face_palette(item);
                item->update();
            } catch (...) {
            }
        }
        if (!_dark_mode_enabled) canvas->setBackgroundBrush(node_constants::color("COLOR_UI_DARK"));
        // The scene on show need not be root_scene, so it is invalidated separately. That also
        // discards cached background and foreground layers, which would otherwise keep the old
        // colours.
        if (QGraphicsScene* scene = canvas->scene()) scene->invalidate();
        canvas->viewport()->update();
    }
    // The knobs are just repainted; no palette is rebuilt for them here.
    for (KnobWidget* knob : findChildren<KnobWidget*>()) knob->update();
    try {
        // The colour was written into the style sheet as text when the separator was made, so a
        // repaint would not change it and the sheet has to be set again.
        if (_toolbar_separator)
            _toolbar_separator->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                                                  .arg(node_constants::text("COLOR_BORDER_IDLE")));
    } catch (...) {
    }
}

}  // namespace duderev
