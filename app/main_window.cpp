/*
 * Builds the main window, owns the services a tool works with and takes the tool from loading to
 * shutdown. The constructor creates the log, the settings, the fonts and the theme, wraps the log
 * and the settings in a tool context and calls the tool factory last. Three docks each have a
 * pinned and a detached view, and one shared routine switches which of the two is active. The
 * running flag, an open question and a confirmed quit together decide what a close request does.
 * An accepted close runs a single clean-up that captures the dock state, unloads the tool, writes
 * the settings and closes the log.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

#include <cstdlib>

#include "app/application.h"
#include "app/startup_files.h"
#include "settings/app_paths.h"
#include "settings/theme_editor.h"
#include "settings/user_preset_templates.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/presets/script_presets.h"

namespace duderev {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// Release stage of this build: 0 none, 1 "Alpha", 2 "Beta".
constexpr int kReleaseStage = 0;

// With the stage at 0 the suffix is empty and the window title ends with the version; a stage of 2
// would add " Beta".
QString release_suffix() {
    switch (kReleaseStage) {
        case 1: return QStringLiteral("Alpha");
        case 2: return QStringLiteral("Beta");
        default: return {};
    }
}

// Each byte becomes two hex digits, so the bytes 01 and d9 give "01d9". Raw geometry data is not
// valid JSON text; the restore code turns the digits back with QByteArray::fromHex.
Json hex_of(const QByteArray& blob) { return QString::fromLatin1(blob.toHex()).toStdString(); }

// A stored value that is not a string, such as a number or null, gives the default theme name,
// where get<std::string>() would throw.
QString current_theme_name(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(DEFAULT_THEME_NAME);
}

}  // namespace

// The order of the steps matters. The log comes before the settings so that a failed load can be
// reported, the panels come before the log because it writes into one of them, and the tool comes
// last because its constructor and on_load may already use the context.
MainAppWindow::MainAppWindow(ToolFactory tool_factory, QWidget* parent) : ShellWindow(parent) {
    // std::_Exit ends the process without running destructors or exit handlers, so a quit by this
    // route skips the final clean-up and its settings writes.
    hard_exit = [](int status) { std::_Exit(status); };
    setObjectName("MainAppWindow");
    const QString app_name = nc::text("APP_NAME");

    // 1. The per-user folder and the two files in it.
    app_dir_ = get_documents_app_dir();
    settings_path_ = QDir(app_dir_).filePath(app_name + ".json");
    log_file_path_ = QDir(app_dir_).filePath(app_name + ".log");

    // 2. Central area and tool host.
    central_ = new QWidget(this);
    auto* central_layout = new QVBoxLayout(central_);
    central_layout->setContentsMargins(8, 8, 8, 8);
    central_layout->setSpacing(8);
    setCentralWidget(central_);
    tool_host_ = new ToolHostView(central_);

    // 3. The two log panels; the detached one starts active.
    const int dock_height = nc::integer("LOG_DOCK_HEIGHT_PX");
    // The detached view is a child of the window itself, while the pinned one belongs to the
    // central widget and joins its layout further down.
    log_dock_.detached = new LogView(false, dock_height, this);
    log_dock_.pinned = new LogView(true, dock_height, central_);
    log_dock_.detached->hide();
    log_dock_.pinned->hide();
    log_dock_.active = log_dock_.detached;
    log_dock_.pin_flag = false;

    // 4. The log.
    log_manager_ = std::make_unique<LogManager>(log_dock_.active->text, log_file_path_);
    log_manager_->log("Welcome to Sorvanta Duderev", "INFO");
    // The callback holds the LogManager pointer directly, so it must not be called after
    // log_manager_ has released that object.
    LogManager* log = log_manager_.get();
    const LogFunction log_fn = [log](const QString& message, const QString& level) { log->log(message, level); };

    // 5. Settings.
    settings_manager_ = std::make_unique<SettingsManager>(settings_path_, log_fn);
    // A failed load is logged and the start goes on.
    try {
        settings_manager_->load();
    } catch (const std::exception& e) {
        log_manager_->log(QString("Settings file could not be written: %1").arg(e.what()), "ERROR");
    }

    // 6. Developer flags.
    dev_flags_ = DevFlags::detect(_resolve_app_root_dir(), log_fn);

    // 7.-11. Folders, fonts and the user preset lists.
    QDir().mkpath(QDir(app_dir_).filePath("Themes"));
    QDir().mkpath(QDir(app_dir_).filePath("Fonts"));
    font_manager_ = std::make_unique<FontManager>(resource_path("settings/fonts"), QDir(app_dir_).filePath("Fonts"));
    font_manager_->load();
    theme_manager_ = std::make_unique<ThemeManager>(resource_path("settings/themes"), QDir(app_dir_).filePath("Themes"));
    const QString starting_theme = current_theme_name(settings_manager_->get("current_theme", DEFAULT_THEME_NAME));
    theme_manager_->apply_theme(starting_theme);
    // Once the window is up, so that the notice has a window to cover.
    QTimer::singleShot(0, this, [this, starting_theme] { _show_theme_problems(starting_theme); });
    // Both panels were built before a theme was applied, so they get their style sheet now, as
    // does the log text after them.
    for (LogView* panel : {log_dock_.detached.data(), log_dock_.pinned.data()}) ThemeManager::apply_theme_stylesheet(panel);
    log_manager_->apply_theme();
    _create_user_folders();

    // 12. Factory snapshots.
    try {
        // A failure here is swallowed, so the window still opens when the snapshots cannot be
        // copied.
        sync_factory_snapshots(resource_path("assets/factory/snapshots"), QDir(app_dir_).filePath("Snapshots"),
                               get_app_version(), log_fn);
    } catch (...) {
    }

    // 13.-14. Log panel state and wiring.
    _restore_log_settings();
    _connect_log_panel(log_dock_.detached);
    _connect_log_panel(log_dock_.pinned);

    // 15. The tool context.
    context_ = std::make_unique<ToolContext>(
        tool_host_->tool_content, app_dir_, settings_path_, settings_manager_.get(), log_manager_.get(),
        [this](bool running, const QString& message) { _set_running_state(running, message); },
        [this](std::exception_ptr error, const QString& place) { _handle_tool_exception(error, place); },
        [this](bool show) { _toggle_logger_window(show); }, dev_flags_);

    // 16. Layout; a pinned log reopens when it was visible.
    central_layout->addWidget(tool_host_, 1);
    // Stretch 0 keeps the pinned log at its own height, while the tool host with stretch 1 takes
    // the remaining space.
    central_layout->addWidget(log_dock_.pinned, 0);
    // Only a pinned log needs a switch, because the detached panel is already active. If the log
    // was pinned but hidden, the pinned view becomes active without being shown.
    if (_setting_flag("log_view_pinned", false))
        _switch_active_log_view(true, _setting_flag("log_view_visible", false));

    // 17. Close-flow state.
    running_ = false;
    shutdown_requested_ = false;
    quit_confirmed_ = false;
    current_tool_ = nullptr;

    // 18.-21. Title, icon and size.
    QString title = app_name + " " + get_app_version();
    if (!release_suffix().isEmpty()) title += " " + release_suffix();
    setWindowTitle(title);
    _load_window_icon();
    ThemeManager::apply_theme_stylesheet(this);
    // int() drops the fraction: a width of 1001 with a scale of 0.5 would give a minimum of 500.
    setMinimumSize(int(nc::integer("APP_LAYOUT_WIDTH") * nc::real("MIN_SIZE_SCALE")),
                   int(nc::integer("APP_LAYOUT_HEIGHT") * nc::real("MIN_SIZE_SCALE")));

    // 22.-23. Geometry and window state.
    _restore_window_geometry();

    // 24. Exceptions that escape event handlers.
    if (DuderevApplication* app = DuderevApplication::instance()) {
        // The former handler is kept for two uses: _handle_unhandled_exception passes errors on to
        // it, and the destructor puts it back.
        previous_exception_handler_ = app->set_unhandled_exception_handler(
            [this](std::exception_ptr error) { _handle_unhandled_exception(error); });
    }

    // 25. The tool.
    _load_tool(tool_factory);
}

// The former handler goes back first, because the installed one captures this window and must not
// be called once its members are being taken down.
MainAppWindow::~MainAppWindow() {
    if (DuderevApplication* app = DuderevApplication::instance())
        app->set_unhandled_exception_handler(previous_exception_handler_);
    // Child widgets (the tool first) go before the services they use.
    delete current_tool_.data();
    // Left to the QWidget base destructor, these children would be deleted only after the members
    // of this class, among them the log and the settings, were already gone. Only direct children
    // are listed, since each one deletes its own descendants.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    context_.reset();
}

// Runs at each start. mkpath creates missing parent folders and also succeeds when the folder
// already exists, so no check is needed before it.
void MainAppWindow::_create_user_folders() {
    const QDir dir(app_dir_);
    // The script preset registry of the module faces records these folders.
    QDir().mkpath(dir.filePath("MIDI Scripts"));
    QDir().mkpath(dir.filePath("DSP Scripts"));
    presets::script::register_kind("midi", resource_path("assets/factory/script/midi"), dir.filePath("MIDI Scripts"),
                                   ".lua");
    presets::script::register_kind("dsp", resource_path("assets/factory/script/dsp"), dir.filePath("DSP Scripts"),
                                   ".txt");
    write_template_if_missing(dir.filePath("Presets/Stream/Stream In User URLs.txt"), kStreamUserFileTemplate);
    write_template_if_missing(dir.filePath("Presets/RTL-SDR/RTL-SDR Presets.txt"), kRtlUserFileTemplate);
    QDir().mkpath(dir.filePath("Recordings"));
}

// The value passes through json_truthy, because get<bool>() would throw for a stored value that is
// not a boolean.
bool MainAppWindow::_setting_flag(const std::string& key, bool fallback) const {
    return json_truthy(settings_manager_->get(key, fallback));
}

// A failed write is logged and goes no further, so a changed check box or pin still takes effect
// in the window when the file cannot be written.
void MainAppWindow::_store_setting(const std::string& key, Json value) {
    try {
        settings_manager_->set(key, std::move(value));
    } catch (const std::exception& e) {
        log_manager_->log(QString("Settings file could not be written: %1").arg(e.what()), "ERROR");
    }
}

void MainAppWindow::_restore_log_settings() {
    const bool color = _setting_flag("log_color_enabled", false);
    const bool info = _setting_flag("log_show_info", true);
    const bool warn = _setting_flag("log_show_warn", true);
    const bool error = _setting_flag("log_show_error", true);
    for (LogView* panel : {log_dock_.detached.data(), log_dock_.pinned.data()}) {
        // The blockers last until the end of each pass, so filling the boxes emits no toggled
        // signal and stores nothing. The log gets the same values directly after the loop.
        const QSignalBlocker b1(panel->color_chk), b2(panel->info_chk), b3(panel->warn_chk), b4(panel->error_chk);
        panel->color_chk->setChecked(color);
        panel->info_chk->setChecked(info);
        panel->warn_chk->setChecked(warn);
        panel->error_chk->setChecked(error);
    }
    log_manager_->set_color_enabled(color);
    log_manager_->set_filters(info, warn, error);
}

// Both panels get the same wiring, so either can be the active one. The colour handler is told
// which panel changed, while the filter handler reads the active panel and needs no argument.
void MainAppWindow::_connect_log_panel(LogView* panel) {
    connect(panel->color_chk, &QCheckBox::toggled, this, [this, panel](bool on) { _on_log_color_toggled(panel, on); });
    for (QCheckBox* box : {panel->info_chk, panel->warn_chk, panel->error_chk})
        connect(box, &QCheckBox::toggled, this, [this] { _on_log_filter_toggled(); });
    connect(panel->clear_btn, &QPushButton::clicked, this, [this] { _on_clear_log(); });
    connect(panel->copy_btn, &QPushButton::clicked, this, [this] { _on_copy_log(); });
    connect(panel->save_btn, &QPushButton::clicked, this, [this] { _on_save_log(); });
    connect(panel, &DockPanel::pin_toggled, this, &MainAppWindow::_on_pin_toggled);
}

void MainAppWindow::_on_log_color_toggled(LogView* source, bool on) {
    _store_setting("log_color_enabled", on);
    log_manager_->set_color_enabled(on);
    LogView* other = source == log_dock_.pinned ? log_dock_.detached.data() : log_dock_.pinned.data();
    // Without the blocker, the box in the other panel would emit toggled too, and this handler
    // would run and store the value a second time.
    const QSignalBlocker block(other->color_chk);
    other->color_chk->setChecked(on);
}

// The three filters are read, stored and applied as one set. Clearing the info box while the other
// two are checked stores false, true, true, hands the same three values to the log and copies them
// to the panel that is not active.
void MainAppWindow::_on_log_filter_toggled() {
    LogView* active = log_dock_.active;
    const bool info = active->info_chk->isChecked();
    const bool warn = active->warn_chk->isChecked();
    const bool error = active->error_chk->isChecked();
    _store_setting("log_show_info", info);
    _store_setting("log_show_warn", warn);
    _store_setting("log_show_error", error);
    log_manager_->set_filters(info, warn, error);
    LogView* other = active == log_dock_.pinned ? log_dock_.detached.data() : log_dock_.pinned.data();
    const QSignalBlocker b1(other->info_chk), b2(other->warn_chk), b3(other->error_chk);
    other->info_chk->setChecked(info);
    other->warn_chk->setChecked(warn);
    other->error_chk->setChecked(error);
}

void MainAppWindow::_on_clear_log() { log_manager_->clear(); }

void MainAppWindow::_on_copy_log() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        log_manager_->log("Failed to copy log: no clipboard", "ERROR");
        return;
    }
    // The text comes from the active view, so the copy holds what that panel contains. The
    // confirmation is logged afterwards and is not part of the copy.
    clipboard->setText(log_dock_.active->text->toPlainText());
    log_manager_->log("Copied log to clipboard", "INFO");
}

void MainAppWindow::_on_save_log() {
    // The time stamp runs from the year down to the second, so proposed names sort by time and
    // differ when the logs are saved in different seconds.
    const QString proposed = nc::text("APP_NAME") + "_Log_" +
                             QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".txt";
    const QString path = QFileDialog::getSaveFileName(this, "Save Log", QDir(app_dir_).filePath(proposed),
                                                      "Text Files (*.txt);;All Files (*)");
    // The dialog returns an empty path when the user cancels it.
    if (path.isEmpty()) return;
    _save_log_to(path);
}

void MainAppWindow::_save_log_to(const QString& path) {
    try {
        // The confirmation follows the export, so a throw skips it and the failure line is logged
        // in its place.
        log_manager_->export_current_ui_log(path);
        log_manager_->log(QString("Saved log to: %1").arg(path), "INFO");
    } catch (const std::exception& e) {
        log_manager_->log(QString("Failed to save log: %1").arg(e.what()), "ERROR");
    }
}

// Works in three steps: the window's own geometry, the geometry of the detached log, then the
// window state. The state comes last so that it applies on top of the restored normal size.
void MainAppWindow::_restore_window_geometry() {
    const Json saved = settings_manager_->get("window_geometry");
    bool have_geometry = false;
    if (saved.is_string() && !saved.get<std::string>().empty()) {
        have_geometry = restoreGeometry(QByteArray::fromHex(QByteArray::fromStdString(saved.get<std::string>())));
    }
    // restoreGeometry returns false for data it cannot use, so damaged data is treated like a
    // first start and the window gets the layout size.
    if (!have_geometry) resize(nc::integer("APP_LAYOUT_WIDTH"), nc::integer("APP_LAYOUT_HEIGHT"));
    const Json log_geometry = settings_manager_->get("log_window_geometry");
    if (log_geometry.is_string() && !log_geometry.get<std::string>().empty()) {
        log_dock_.detached->restoreGeometry(QByteArray::fromHex(QByteArray::fromStdString(log_geometry.get<std::string>())));
    }
    // Full screen wins over maximized. Without usable geometry the window opens maximized even if
    // window_is_maximized reads false.
    if (_setting_flag("window_is_fullscreen", false)) {
        showFullScreen();
    } else if (_setting_flag("window_is_maximized", false) || !have_geometry) {
        showMaximized();
    }
}

// Tries the candidates in order and stops at the first that loads. If none does, no icon is set
// and the window still opens.
void MainAppWindow::_load_window_icon() {
#if defined(Q_OS_MACOS)
    const QStringList candidates = {"assets/icons/logo.icns", "assets/icons/logo.png"};
#elif defined(Q_OS_WIN)
    const QStringList candidates = {"assets/icons/logo.ico", "assets/icons/logo.png"};
#else
    const QStringList candidates = {"assets/icons/logo.png"};
#endif
    for (const QString& candidate : candidates) {
        const QString path = resource_path(candidate);
        if (!QFileInfo::exists(path)) continue;
        const QIcon window_icon(path);
        // A QIcon made from a file that cannot be decoded may still not be null, so an empty list
        // of sizes also moves on to the next candidate.
        if (window_icon.isNull() || window_icon.availableSizes().isEmpty()) continue;
        setWindowIcon(window_icon);
        // Setting it on the application as well gives the icon to windows that have none of their
        // own.
        QGuiApplication::setWindowIcon(window_icon);
        return;
    }
}

// Writes the message and the trace to the log, then offers the same exception to the handler that
// was installed before. If that one is empty the log lines are the only output, because
// DuderevApplication::notify prints to stderr only when no handler is installed.
void MainAppWindow::_handle_unhandled_exception(std::exception_ptr error) {
    log_manager_->log(QString("Unhandled exception: %1").arg(exception_text(error)), "ERROR");
    log_manager_->log(exception_trace(error), "ERROR");
    if (previous_exception_handler_) {
        try {
            previous_exception_handler_(error);
        } catch (...) {
        }
    }
}

// Besides logging, this ends the running state. Otherwise a tool that threw in the middle of an
// operation would keep its status text, and each close request would ask about an operation that
// is no longer there. If a quit was waiting for the operation, _set_running_state now queues the
// close.
void MainAppWindow::_handle_tool_exception(std::exception_ptr error, const QString& where) {
    log_manager_->log(QString("Tool error in %1: %2").arg(where, exception_text(error)), "ERROR");
    log_manager_->log(exception_trace(error), "ERROR");
    try {
        _set_running_state(false, QString());
    } catch (...) {
    }
}

void MainAppWindow::_clear_tool_content() {
    QWidget* content = tool_host_->tool_content;
    for (QWidget* child : content->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        // Removing the parent takes the widget out of the content area at once, while deleteLater
        // waits for the event loop, so code of the child that is still on the call stack can
        // finish first.
        child->setParent(nullptr);
        child->deleteLater();
    }
}

// The two failure cases end differently. A throw in the factory leaves the host empty with no
// current tool, while a throw in on_load is logged and the tool stays in place. A null factory or
// a null tool leaves the host empty without a log line.
void MainAppWindow::_load_tool(const ToolFactory& factory) {
    _clear_tool_content();
    tool_host_->set_status(QString());
    if (!factory) return;
    QWidget* content = tool_host_->tool_content;
    BaseTool* tool = nullptr;
    try {
        tool = factory(context_.get(), content);
    } catch (...) {
        _handle_tool_exception(std::current_exception(), "tool constructor");
        return;
    }
    if (!tool) return;
    // A widget can hold only one layout, so one is created only when the content area has none.
    if (!content->layout()) {
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    content->layout()->addWidget(tool);
    // Set before on_load, so that anything the tool triggers while loading already finds it as the
    // current tool.
    current_tool_ = tool;
    try {
        tool->on_load();
    } catch (...) {
        _handle_tool_exception(std::current_exception(), "on_load");
    }
}

// ---- Dock views ----

template <class Panel>
void MainAppWindow::_toggle_dock(DockPair<Panel>& dock, bool show) {
    // A pinned view is part of the window's layout and only changes its visibility. A detached one
    // is also raised and activated, because it may lie behind other windows.
    if (!dock.installed() || !dock.active) return;
    if (dock.pin_flag) {
        dock.active->setVisible(show);
    } else if (show) {
        dock.detached->show();
        dock.detached->raise();
        dock.detached->activateWindow();
    } else {
        dock.detached->hide();
    }
}

// Makes the pinned or the detached view the active one and returns true only if that changed
// something. The outgoing view is hidden but the incoming one is not shown here; on true, the
// caller does its own follow-up work and then shows it if `summon` is set.
template <class Panel>
bool MainAppWindow::_switch_dock(DockPair<Panel>& dock, bool pinned, bool summon, const char* geometry_key,
                                 const std::function<void(Panel*)>& toggle,
                                 const std::function<void(Panel*, Panel*)>& carry) {
    if (!dock.installed()) return false;
    Panel* incoming = pinned ? dock.pinned.data() : dock.detached.data();
    // Example: the detached view is active and the call asks for `pinned` false. Nothing is
    // switched, `summon` brings the view to the front, and false tells the caller to skip its
    // follow-up work.
    if (pinned == dock.pin_flag && dock.active == incoming) {
        if (summon) toggle(incoming);
        return false;
    }
    // The geometry is stored while the detached window is still on the screen, since it is hidden
    // a few lines below. A window that was already hidden does not overwrite the stored value.
    if (pinned && !dock.pin_flag && dock.detached->isVisible()) {
        _store_setting(geometry_key, hex_of(dock.detached->saveGeometry()));
    }
    Panel* outgoing = dock.active;
    // Runs before the outgoing view is hidden and before the active pointer moves, so both views
    // are still in their old state.
    if (carry && outgoing) carry(outgoing, incoming);
    if (outgoing) outgoing->hide();
    dock.active = incoming;
    dock.pin_flag = pinned;
    return true;
}

void MainAppWindow::_toggle_logger_window(bool show) { _toggle_dock(log_dock_, show); }
void MainAppWindow::_toggle_tree_window(bool show) { _toggle_dock(tree_dock_, show); }
void MainAppWindow::_toggle_claude_window(bool show) { _toggle_dock(claude_dock_, show); }

void MainAppWindow::_switch_active_log_view(bool pinned, bool summon) {
    const bool switched = _switch_dock<LogView>(log_dock_, pinned, summon, "log_window_geometry",
                                                [this](LogView*) { _toggle_logger_window(true); }, {});
    if (!switched) return;
    // The log has to follow the active view, or new lines would keep going to the hidden panel.
    // This comes before the panel is shown.
    log_manager_->set_text_view(log_dock_.active->text);
    if (summon) _toggle_logger_window(true);
}

void MainAppWindow::_switch_active_tree_view(bool pinned, bool summon) {
    auto carry_filter = [](TreeDockPanel* outgoing, TreeDockPanel* incoming) {
        try {
            QComboBox* from = outgoing->filter_combo();
            QComboBox* to = incoming->filter_combo();
            if (from && to) {
                // The index is copied without emitting a signal; the filter mode is then passed on
                // explicitly below.
                const QSignalBlocker block(to);
                to->setCurrentIndex(from->currentIndex());
            }
            incoming->set_filter_mode(outgoing->filter_mode());
        } catch (...) {
        }
    };
    const bool switched = _switch_dock<TreeDockPanel>(tree_dock_, pinned, summon, "tree_window_geometry",
                                                      [this](TreeDockPanel*) { _toggle_tree_window(true); },
                                                      carry_filter);
    if (!switched) return;
    TreeDockPanel* incoming = tree_dock_.active;
    // The refresh comes before the tags so that these are applied to the refreshed tree. Each step
    // has its own try block, so a failed refresh does not keep the tags from being applied.
    try {
        incoming->refresh_tree();
    } catch (...) {
    }
    try {
        if (current_tool_) {
            const Json tags = current_tool_->patch_tags();
            // A null result means there are no tags to hand over, and the panel's tag state is
            // left alone.
            if (!tags.is_null()) incoming->apply_tag_state(tags);
        }
    } catch (...) {
    }
    if (summon) _toggle_tree_window(true);
}

void MainAppWindow::_switch_active_claude_view(bool pinned, bool summon) {
    const bool switched = _switch_dock<DockPanel>(claude_dock_, pinned, summon, "claude_window_geometry",
                                                  [this](DockPanel*) { _toggle_claude_window(true); }, {});
    if (switched && summon) _toggle_claude_window(true);
}

// A signal that reports the state the dock already has is ignored, so nothing is stored or
// switched twice. On a real change `summon` is true, so the log also appears in its new place.
void MainAppWindow::_on_pin_toggled(bool pinned) {
    if (pinned == log_dock_.pin_flag) return;
    _store_setting("log_view_pinned", pinned);
    _switch_active_log_view(pinned, true);
}

void MainAppWindow::_on_tree_pin_toggled(bool pinned) {
    if (pinned == tree_dock_.pin_flag) return;
    _store_setting("tree_view_pinned", pinned);
    _switch_active_tree_view(pinned, true);
}

void MainAppWindow::_on_claude_pin_toggled(bool pinned) {
    if (pinned == claude_dock_.pin_flag) return;
    _store_setting("claude_view_pinned", pinned);
    _switch_active_claude_view(pinned, true);
}

namespace {

// A value that is missing, empty or not a string leaves the panel's geometry as it is.
template <class Panel>
void restore_detached_geometry(Panel* detached, const Json& saved) {
    if (saved.is_string() && !saved.get<std::string>().empty())
        detached->restoreGeometry(QByteArray::fromHex(QByteArray::fromStdString(saved.get<std::string>())));
}

}  // namespace

// Both pointers must be valid, since they are used at once. The dock starts detached and hidden
// like the log, and the saved geometry is applied before any switch to the pinned view. The
// detached view is hidden at that point, so the switch does not write its geometry back.
void MainAppWindow::install_tree_dock(TreeDockPanel* pinned_view, TreeDockPanel* detached_view) {
    tree_dock_.pinned = pinned_view;
    tree_dock_.detached = detached_view;
    pinned_view->hide();
    detached_view->hide();
    tree_dock_.active = detached_view;
    tree_dock_.pin_flag = false;
    for (TreeDockPanel* panel : {pinned_view, detached_view})
        connect(panel, &DockPanel::pin_toggled, this, &MainAppWindow::_on_tree_pin_toggled);
    restore_detached_geometry(detached_view, settings_manager_->get("tree_window_geometry"));
    if (_setting_flag("tree_view_pinned", false))
        _switch_active_tree_view(true, _setting_flag("tree_view_visible", false));
}

// Takes the same steps as install_tree_dock with its own setting keys, and also needs both
// pointers to be valid.
void MainAppWindow::install_claude_dock(DockPanel* pinned_view, DockPanel* detached_view) {
    claude_dock_.pinned = pinned_view;
    claude_dock_.detached = detached_view;
    pinned_view->hide();
    detached_view->hide();
    claude_dock_.active = detached_view;
    claude_dock_.pin_flag = false;
    for (DockPanel* panel : {pinned_view, detached_view})
        connect(panel, &DockPanel::pin_toggled, this, &MainAppWindow::_on_claude_pin_toggled);
    restore_detached_geometry(detached_view, settings_manager_->get("claude_window_geometry"));
    if (_setting_flag("claude_view_pinned", false))
        _switch_active_claude_view(true, _setting_flag("claude_view_visible", false));
}

// ---- Close and quit flow ----

void MainAppWindow::_show_close_prompt(const QString& title, const QString& message,
                                       const std::vector<PromptButton>& buttons,
                                       std::function<void(const QString&)> on_choice) {
    auto* prompt = new OverlayPrompt(this, central_);
    // As long as this is set, closeEvent ignores further close requests.
    close_prompt_ = prompt;
    QPointer<MainAppWindow> self(this);
    prompt->show_prompt(
        title, message, buttons,
        [self, on_choice](const QString& role) {
            // The QPointer becomes null when the window is destroyed, so an answer that arrives
            // later does nothing.
            if (!self) return;
            // Cleared before the choice is acted on, because acting on it may lead to another
            // close request, which an open question would block.
            self->close_prompt_ = nullptr;
            on_choice(role);
        },
        [self] {
            if (self) self->close_prompt_ = nullptr;
        });
}

// The checks run in a fixed order. An open question ignores the request, a confirmed quit cleans
// up and closes, an idle window first lets the tool ask its own question, and a running operation
// leads to the prompt at the end. Only the two paths that accept the event run the clean-up.
void MainAppWindow::closeEvent(QCloseEvent* event) {
    // While a close question is open a second close request is ignored, so
    // the clean-up cannot run twice.
    if (close_prompt_ || awaiting_tool_answer_) {
        event->ignore();
        return;
    }
    if (quit_confirmed_) {
        _do_final_cleanup();
        event->accept();
        return;
    }
    if (!running_) {
        BaseTool* tool = current_tool_;
        if (tool && tool->offers_confirm_unload()) {
            event->ignore();
            // Set before the call, because the tool may answer while confirm_unload is still
            // running. Set afterwards, it would overwrite that answer and block later close
            // requests.
            awaiting_tool_answer_ = true;
            QPointer<MainAppWindow> self(this);
            try {
                tool->confirm_unload(
                    [self] {
                        if (!self) return;
                        self->awaiting_tool_answer_ = false;
                        self->_proceed_with_close();
                    },
                    [self] {
                        if (self) self->awaiting_tool_answer_ = false;
                    });
            } catch (...) {
                // Without this reset, each later close request would be ignored, as no answer may
                // ever come from a tool that threw.
                awaiting_tool_answer_ = false;
                _handle_tool_exception(std::current_exception(), "confirm_unload");
            }
            return;
        }
        // Reached when there is no tool or the tool has no question to ask, so the window can
        // close within this event.
        _do_final_cleanup();
        event->accept();
        return;
    }
    event->ignore();
    _show_close_prompt("Operation in Progress", "An operation is currently running. What do you want to do?",
                       {{"Don't Quit", "wait", BUTTON_NEUTRAL},
                        {"Cancel Operation & Quit", "force", BUTTON_DESTRUCTIVE}},
                       [this](const QString& role) { _on_quit_during_op_choice(role); });
}

void MainAppWindow::_proceed_with_close() {
    // The next closeEvent sees this flag and goes to the clean-up without asking the tool again.
    quit_confirmed_ = true;
    // Never close from inside the close event that asked the tool: that
    // request would produce no new close event.
    QTimer::singleShot(0, this, [this] { close(); });
}

void MainAppWindow::_on_quit_during_op_choice(const QString& role) {
    // The role "wait" leaves the operation running and the window open.
    if (role != "force") return;
    // Set before request_cancel, because the tool may report the end of the operation from inside
    // that call. _set_running_state would then find no pending quit and the window would stay
    // open.
    shutdown_requested_ = true;
    if (current_tool_) {
        try {
            current_tool_->request_cancel();
        } catch (...) {
            _handle_tool_exception(std::current_exception(), "request_cancel");
        }
    }
    // One single-shot timer is created on first use and kept. Starting it again while it runs
    // begins the wait anew.
    if (!cancel_timer_) {
        cancel_timer_ = new QTimer(this);
        cancel_timer_->setSingleShot(true);
        connect(cancel_timer_, &QTimer::timeout, this, &MainAppWindow::_on_cancel_timeout);
    }
    cancel_timer_->start(nc::integer("SHUTDOWN_TIMEOUT_MS"));
}

void MainAppWindow::_on_cancel_timeout() {
    // The operation may have ended in the meantime, or another question may already be open;
    // neither case needs a second prompt.
    if (!running_ || close_prompt_) return;
    _show_close_prompt("Still Running", "The operation is still running. What do you want to do?",
                       {{"Keep Waiting", "wait", BUTTON_NEUTRAL}, {"Force Quit", "force", BUTTON_DESTRUCTIVE}},
                       [this](const QString& role) { _on_cancel_timeout_choice(role); });
}

void MainAppWindow::_on_cancel_timeout_choice(const QString& role) {
    // "Keep Waiting" changes nothing. shutdown_requested_ is still set, so the window closes on
    // its own once the operation ends.
    if (role == "force") hard_exit(0);
}

// A tool reports the start and end of its work through this method. An empty message while running
// shows the default text, and the end of the work clears the status.
void MainAppWindow::_set_running_state(bool running, const QString& message) {
    running_ = running;
    if (running) {
        tool_host_->set_status(message.isEmpty() ? QStringLiteral("Working\u2026") : message);
        return;
    }
    tool_host_->set_status(QString());
    // Traced for "Cancel Operation & Quit": the flag was set by the choice, the tool now reports
    // false, the flag is cleared and one close is queued. closeEvent then finds running_ false and
    // goes on to the tool's own question or the clean-up.
    if (shutdown_requested_) {
        shutdown_requested_ = false;
        // The close is queued because this call may come from inside the tool, which would
        // otherwise be unloaded while its own code is still running.
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void MainAppWindow::_do_final_cleanup() {
    // The flag is set before any work starts, so a second call returns at once even if it arrives
    // during the first.
    if (cleanup_done_) return;
    cleanup_done_ = true;

    // 1.-2. Capture the Browser and assistant state before the tool unloads.
    const bool tree_installed = tree_dock_.installed();
    bool tree_visible = false;
    Json tree_geometry, tree_split;
    if (tree_installed) {
        // Each value is captured in its own try block, so a failure loses only that value. A
        // geometry or split state that could not be read stays null and is not written below,
        // which keeps the stored one.
        try {
            tree_visible = tree_dock_.active && tree_dock_.active->isVisible();
        } catch (...) {
        }
        try {
            tree_geometry = hex_of(tree_dock_.detached->saveGeometry());
        } catch (...) {
        }
        try {
            if (tree_dock_.active) {
                if (QSplitter* split = tree_dock_.active->lib_split()) tree_split = hex_of(split->saveState());
            }
        } catch (...) {
        }
    }
    const bool claude_installed = claude_dock_.installed();
    bool claude_visible = false;
    Json claude_geometry;
    if (claude_installed) {
        claude_visible = claude_dock_.active && claude_dock_.active->isVisible();
        claude_geometry = hex_of(claude_dock_.detached->saveGeometry());
    }

    // 3. Unload the tool.
    if (BaseTool* tool = current_tool_) {
        // If on_unload throws, the content is not cleared here and the tool remains the current
        // one, but the shutdown goes on.
        try {
            tool->on_unload();
            _clear_tool_content();
            current_tool_ = nullptr;
        } catch (...) {
            _handle_tool_exception(std::current_exception(), "on_unload (shutdown)");
        }
    }

    // 4. Window and dock state; every write saves the file.
    try {
        // A throw from one write skips the remaining ones in this block, while the log file below
        // is still closed.
        SettingsManager& s = *settings_manager_;
        s.set("window_geometry", hex_of(saveGeometry()));
        s.set("window_is_maximized", isMaximized());
        s.set("window_is_fullscreen", isFullScreen());
        s.set("log_view_pinned", log_dock_.pin_flag);
        s.set("log_view_visible", log_dock_.active && log_dock_.active->isVisible());
        s.set("log_window_geometry", hex_of(log_dock_.detached->saveGeometry()));
        if (tree_installed) {
            s.set("tree_view_pinned", tree_dock_.pin_flag);
            s.set("tree_view_visible", tree_visible);
            if (!tree_geometry.is_null()) s.set("tree_window_geometry", tree_geometry);
            if (!tree_split.is_null()) s.set("tree_library_split_state", tree_split);
        }
        if (claude_installed) {
            s.set("claude_view_pinned", claude_dock_.pin_flag);
            s.set("claude_view_visible", claude_visible);
            if (!claude_geometry.is_null()) s.set("claude_window_geometry", claude_geometry);
        }
        s.save();
    } catch (...) {
    }

    // 5. Close the log file.
    log_manager_->shutdown();
}

void MainAppWindow::_show_theme_problems(const QString& theme_name) {
    if (!theme_manager_) return;
    const QStringList& refused = theme_manager_->refused();
    const QStringList& unreadable = theme_manager_->unreadable_files();
    if (refused.isEmpty() && unreadable.isEmpty()) return;
    // The message lists at most eight refused values and four unreadable files. With 11 refused
    // values the first eight appear, followed by "(and 3 more)".
    QString message;
    if (!refused.isEmpty())
        message += QString("Theme '%1': these values were refused; their defaults are drawn instead:\n").arg(theme_name) +
                   refused.mid(0, 8).join("\n") + (refused.size() > 8 ? QString("\n(and %1 more)").arg(refused.size() - 8)
                                                                       : QString()) +
                   "\n";
    if (!unreadable.isEmpty())
        message += unreadable.mid(0, 4).join("\n") +
                   (unreadable.size() > 4 ? QString("\n(and %1 more)").arg(unreadable.size() - 4) : QString()) + "\n";
    message += "Correct the values in the theme file or in the theme editor, then choose the theme again.";
    // This notice is not recorded in close_prompt_, so it does not make closeEvent ignore a close
    // request.
    auto* prompt = new OverlayPrompt(this, central_);
    prompt->show_prompt("Theme Values Refused", message, {{"OK", "ok", BUTTON_PRIMARY}}, [](const QString&) {}, {},
                        nullptr, QSize(620, 340));
}

void MainAppWindow::_on_theme_changed(const QString& theme_name) {
    // The theme is applied before the style sheets, the log and the widgets are refreshed, since
    // those steps are there to pick up its values. The choice is stored even when some values were
    // refused.
    theme_manager_->apply_theme(theme_name);
    _show_theme_problems(theme_name);
    _store_setting("current_theme", theme_name.toStdString());
    ThemeManager::apply_theme_stylesheet(this);
    for (LogView* panel : {log_dock_.detached.data(), log_dock_.pinned.data()})
        if (panel) ThemeManager::apply_theme_stylesheet(panel);
    log_manager_->apply_theme();
    ThemeManager::reapply_themed_widgets(this);
    // The tool restyles its own widgets after the window has done its part, and only if it offers
    // to.
    if (current_tool_ && current_tool_->offers_apply_theme_to_widgets()) current_tool_->apply_theme_to_widgets();
    log_manager_->log(QString("Theme switched to: %1").arg(theme_name), "INFO");
}

void MainAppWindow::_show_theme_editor() {
    // An editor that is already open is brought to the front instead of creating a second one.
    if (theme_editor_) {
        theme_editor_->raise();
        theme_editor_->activateWindow();
        return;
    }
    auto* editor = new ThemeEditor(this);
    theme_editor_ = editor;
    editor->show();
}

}  // namespace duderev
