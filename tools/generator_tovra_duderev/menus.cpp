/*
 * Builds the tool's main menu anew each time it opens, turns clicks into host calls or saved
 * settings, and runs the update check with its overlays. Items that do more than flip a view
 * option are queued, so they start after the menu has finished with the mouse. A check goes from
 * _on_check_update to a worker on its own thread, whose result returns queued to
 * _handle_update_result, which compares versions and may call _show_overlay. update_thread_ marks
 * a check as running and keeps a second from starting. Apart from the worker's run, everything
 * belongs to the UI thread.
 */
#include "tools/generator_tovra_duderev/menus.h"

#include <QActionGroup>
#include <QDesktopServices>
#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "settings/theme.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {
// What a main menu item starts (a device switch, a theme, a dialog, an
// overlay) runs once the menu's own mouse handler has returned.
constexpr Qt::ConnectionType kAfterTheMenu = Qt::QueuedConnection;
}  // namespace

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// Starts with a slash because update_check_url strips trailing ones from the server it is added
// to.
constexpr const char* kVersionPath = "/tlversion/vsorvanta/version.json";

QString c(const char* name) { return nc::text(name); }

// Whole number of a version field, as Python's int() would take it.
long long version_part(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw std::runtime_error("cannot convert float " + v.dump() + " to integer");
        // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        // raw stays untouched for the error message, while text loses its blanks and its sign.
        const QString raw = QString::fromStdString(v.get<std::string>());
        QString text = raw.trimmed();
        bool ok = !text.isEmpty();
        // Takes off one sign only, so "+-5" fails the digit test that follows.
        if (ok && (text[0] == '+' || text[0] == '-')) text = text.mid(1);
        // Single underscores may stand between digits.
        ok = ok && !text.isEmpty() && text[0].isDigit() && text.back().isDigit() && !text.contains("__");
        // Collects plain ASCII digits, turning other scripts' decimal digits into them and
        // dropping underscores. " -1_000 " becomes "1000" here and returns as -1000. A character
        // that is no digit clears ok, so the 0 added for it is never used.
        QString digits;
        for (QChar ch : text) {
            if (ch == '_') continue;
            if (!ch.isDigit()) ok = false;
            digits.append(QChar('0' + std::max(0, ch.digitValue())));
        }
        bool parsed = false;
        const long long n = ok ? digits.toLongLong(&parsed) : 0;
        // parsed is also false when the digits do not fit a long long, so an oversized number is
        // reported like a malformed one.
        if (!ok || !parsed)
            throw std::runtime_error("invalid literal for int() with base 10: '" + raw.toStdString() + "'");
        return raw.trimmed().startsWith('-') ? -n : n;
    }
    throw std::runtime_error(std::string("int() argument must be a string or a number, not '") + v.type_name() + "'");
}

std::array<long long, 3> local_parts(const QString& version) {
    std::array<long long, 3> parts{0, 0, 0};
    const QStringList pieces = version.split('.');
    // Each piece is wrapped as a JSON string so that local and remote versions go through the same
    // parser.
    for (int i = 0; i < pieces.size() && i < 3; ++i) parts[size_t(i)] = version_part(Json(pieces[i].toStdString()));
    return parts;
}

// libcurl may deliver the body in several blocks, hence the append. Returning any other count than
// the one received would make it abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

// An object is a folder named by its key; a string is a theme named by its value, and its key is
// not used. Other kinds are skipped, and anything but an object at the top gives an empty folder.
// The document's order is kept here; _add_theme_folder does the sorting.
ThemeMenuFolder theme_menu_tree(const Json& tree) {
    ThemeMenuFolder folder;
    if (!tree.is_object()) return folder;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        if (it->is_object()) {
            ThemeMenuFolder sub = theme_menu_tree(*it);
            // The recursive call leaves the name empty, because only the parent knows the key; the
            // top folder stays unnamed.
            sub.name = name;
            folder.folders.push_back(std::move(sub));
        } else if (it->is_string()) {
            folder.themes.append(QString::fromStdString(it->get<std::string>()));
        }
    }
    return folder;
}

// Without a theme host or manager the result is an empty folder, which leaves the Themes submenu
// without entries.
ThemeMenuFolder MainMenuHost::theme_tree() {
    ThemeHost* themes = ThemeHost::of(host_window());
    return themes && themes->theme_manager() ? theme_menu_tree(themes->theme_manager()->get_theme_tree())
                                             : ThemeMenuFolder{};
}

bool MainMenuHost::theme_editor_open() const {
    ThemeHost* themes = ThemeHost::of(host_window());
    return themes && themes->theme_editor();
}

// Does nothing when the window has no theme host, as does switch_theme.
void MainMenuHost::open_theme_editor() {
    if (ThemeHost* themes = ThemeHost::of(host_window())) themes->_show_theme_editor();
}

void MainMenuHost::switch_theme(const QString& name) {
    if (ThemeHost* themes = ThemeHost::of(host_window())) themes->_on_theme_changed(name);
}

// The environment variable names a server to use instead of the built-in address. Blanks and
// trailing slashes are removed first, so a value of only those counts as unset.
QString update_check_url() {
    QString server = qEnvironmentVariable("TOVRA_UPDATE_SERVER").trimmed();
    while (server.endsWith('/')) server.chop(1);
    if (server.isEmpty()) return c("URL_UPDATE_CHECK");
    return server + kVersionPath;
}

// Accepts only a well-formed https address with a host. Strict parsing refuses a malformed link
// where the default mode would try to repair it. It is applied when the version document is read
// and again before a page is opened.
bool is_safe_download_link(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    return url.isValid() && url.scheme().compare("https", Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
}

// ---------------------------------------------------------- UpdateCheckerWorker

UpdateCheckerWorker::UpdateCheckerWorker(QString link, QObject* parent) : QObject(parent), link_(std::move(link)) {}

// Runs on the check's own thread and blocks there during the transfer. Each path through it emits
// finished once, with either a document or an error text beside an empty object. The ending of the
// thread and the deletion of the worker hang on that signal, so a new early return must emit it
// too.
void UpdateCheckerWorker::run() {
    static std::once_flag curl_ready;
    // Each check has a new thread and worker, but libcurl's global setup belongs to the process,
    // so it is done once.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string body;
    QString error;
    CURL* handle = curl_easy_init();
    if (!handle) {
        emit finished(QByteArray("{}"), QStringLiteral("could not start the HTTP client"));
        return;
    }
    // Zeroed so that an empty first character later means libcurl wrote no message. The buffer
    // must outlive the transfer that points to it.
    char detail[CURL_ERROR_SIZE] = {0};
    const QByteArray url = link_.toUtf8();
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, TIMEOUT_MS);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Turns an HTTP status of 400 or above into a transfer error, so a server's error page is not
    // parsed as a version document.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Limits the request, and on the next line the redirects, to web protocols, so a redirect
    // cannot lead to a local file, for instance.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    if (rc != CURLE_OK) {
        error = detail[0] ? QString::fromUtf8(detail) : QString::fromUtf8(curl_easy_strerror(rc));
        emit finished(QByteArray("{}"), error);
        return;
    }
    try {
        // An empty body also throws here. _handle_update_result shows any error text as a failed
        // connection, so a body that is not JSON appears to the user that way too.
        const Json document = Json::parse(body);  // rejects bodies that are not UTF-8 JSON
        emit finished(QByteArray::fromStdString(document.dump()), QString());
    } catch (const std::exception& e) {
        emit finished(QByteArray("{}"), QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------- SystemOverlayDialog

SystemOverlayDialog::SystemOverlayDialog(QWidget* owner, const QString& title, const QString& message,
                                         const QString& mode, const QString& link, UrlOpener open_url)
    : QDialog(owner), link_(link), open_url_(std::move(open_url)) {
    // Without a frame and with a translucent background, only the card below is visible as the
    // dialog.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    setFixedSize(450, 220);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new QFrame(this);
    card->setObjectName("OverlayCard");
    outer->addWidget(card);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    // This stretch and the one at the end of the layout centre the texts and buttons vertically in
    // the fixed height.
    layout->addStretch();
    auto* title_label = new QLabel(title, card);
    title_label->setObjectName("Title");
    title_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_label);
    auto* message_label = new QLabel(message, card);
    message_label->setObjectName("Message");
    message_label->setAlignment(Qt::AlignCenter);
    message_label->setWordWrap(true);
    layout->addWidget(message_label);
    layout->addSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    // Only this exact mode gives two buttons, and the primary one then goes through _on_download.
    // Any other mode gives a single button that just accepts, and the link is not used.
    if (mode == "DOWNLOAD") {
        dismiss_btn_ = new QPushButton("DISMISS", card);
        dismiss_btn_->setObjectName("Ghost");
        dismiss_btn_->setCursor(Qt::PointingHandCursor);
        connect(dismiss_btn_, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(dismiss_btn_);
        primary_btn_ = new QPushButton("DOWNLOAD UPDATE", card);
        connect(primary_btn_, &QPushButton::clicked, this, &SystemOverlayDialog::_on_download);
    } else {
        primary_btn_ = new QPushButton("PROCEED", card);
        connect(primary_btn_, &QPushButton::clicked, this, &QDialog::accept);
    }
    primary_btn_->setObjectName("Primary");
    primary_btn_->setCursor(Qt::PointingHandCursor);
    // Lets the Enter key press the primary button.
    primary_btn_->setDefault(true);
    buttons->addWidget(primary_btn_);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();

    // The rules find their widgets by the object names set above, so a name must be changed in
    // both places. %2, %3 and %4 are used in several rules and get the same colour in each.
    setStyleSheet(
        QString("QFrame#OverlayCard { background-color: %1; border: 1px solid %2; }"
                "QLabel { background: transparent; border: none; }"
                "QLabel#Title { color: %3; font-weight: bold; font-size: 16px; letter-spacing: 2px; }"
                "QLabel#Message { color: %4; font-size: 12px; letter-spacing: 1px; }"
                "QPushButton#Primary { background-color: %5; color: #000000; font-weight: bold; padding: 10px;"
                " border: none; }"
                "QPushButton#Primary:hover { background-color: %6; }"
                "QPushButton#Ghost { background: transparent; color: %4; border: 1px solid %2; padding: 8px; }"
                "QPushButton#Ghost:hover { color: %3; border: 1px solid %3; }")
            .arg(c("COLOR_BG_DEEP"), c("COLOR_BORDER_IDLE"), c("COLOR_TEXT_BRIGHT"), c("COLOR_TEXT_DIM"),
                 c("COLOR_CONTROL"), c("COLOR_UI_LIGHT")));
}

void SystemOverlayDialog::_on_download() {
    // Only an https page is opened; the link comes from the network.
    if (!link_.isEmpty() && is_safe_download_link(link_)) {
        const QUrl url(link_);
        // The opener handed to the constructor takes precedence; the desktop's own is used when it
        // is empty.
        if (open_url_) open_url_(url); else QDesktopServices::openUrl(url);
    }
    // Accepts whether or not a page was opened, so the caller learns only which button was
    // pressed.
    accept();
}

// -------------------------------------------------------------- DuderevMainMenu

DuderevMainMenu::DuderevMainMenu(MainMenuHost* tool, QWidget* parent) : QMenu(parent), tool_(tool) {
    // The opener and the version source are replaceable functions with real defaults. run_overlay
    // gets none here; while it is empty, _show_overlay uses the real dialog.
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    app_version = [] { return get_app_version(); };
    _apply_style();
    // Filling the menu as it is about to show makes check marks and disabled entries match the
    // settings of that moment. Before the first opening it has no entries.
    connect(this, &QMenu::aboutToShow, this, &DuderevMainMenu::_build_menu);
}

DuderevMainMenu::~DuderevMainMenu() = default;

void DuderevMainMenu::_log(const QString& message, const QString& level) const {
    if (tool_ && tool_->host_context()) tool_->host_context()->log(message, level);
}

// Reads the colours at each call; _build_menu calls it again so that a colour changed since the
// last opening is picked up.
void DuderevMainMenu::_apply_style() {
    setStyleSheet(QString("QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
                          "QMenu::item:selected { background-color: %4; }"
                          "QMenu::item:disabled { color: %5; }"
                          "QMenu::separator { height: 1px; background: %3; margin: 4px 6px; }")
                      .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE"), c("COLOR_AUDIO"),
                           c("COLOR_TEXT_DIM")));
}

// The submenu's parent is this menu, not owner, because addMenu(QMenu*) does not take ownership.
// Each one is listed in submenus_ so that the next build can delete it, whatever its depth.
QMenu* DuderevMainMenu::_submenu(QMenu* owner, const QString& title) {
    auto* menu = new QMenu(title, this);
    owner->addMenu(menu);
    submenus_.emplace_back(menu);
    return menu;
}

// Rebuilds from nothing: entries first, then the old submenus, which clear() does not delete and
// which would otherwise pile up with each opening. deleteLater puts their destruction off until
// the event loop runs again, and the list is emptied so that it holds only the new ones.
void DuderevMainMenu::_build_menu() {
    clear();
    for (const QPointer<QMenu>& menu : submenus_)
        if (menu) menu->deleteLater();
    submenus_.clear();
    _apply_style();
    _build_audio_menu(_submenu(this, "Audio"));
    _build_canvas_menu(_submenu(this, "Canvas"));
    _build_help_menu(_submenu(this, "Help"));
    _build_system_menu(_submenu(this, "System"));
}

// Fills three groups of choices, marks the current one in each and disables them while the engine
// runs. Without a host context the saved values fall back to defaults.
void DuderevMainMenu::_build_audio_menu(QMenu* audio) {
    ToolContext* ctx = tool_->host_context();
    const bool engine_on = tool_->engine_switched_on();

    QMenu* devices = _submenu(audio, "Audio Device");
    auto* device_group = new QActionGroup(devices);
    device_group->setExclusive(true);
    const Json saved_name = ctx ? ctx->get_setting("audio_device_name", "") : Json("");
    const QString wanted = saved_name.is_string() ? QString::fromStdString(saved_name.get<std::string>()) : QString();
    // When the host returns no list, the submenu simply stays empty.
    if (const auto names = tool_->audio_output_names()) {
        for (int i = 0; i < names->size(); ++i) {
            const QString name = names->at(i);
            QAction* action = devices->addAction(name);
            action->setCheckable(true);
            device_group->addAction(action);
            // A listed name matches when it contains the saved one, so a saved "Speakers" marks
            // "Speakers (USB)". An empty saved name is excluded because every string contains the
            // empty one. If several match, the exclusive group leaves the last of them marked.
            if (!wanted.isEmpty() && name.contains(wanted)) action->setChecked(true);
            // Index and name are copied into the handler, which runs after the list is gone. The
            // index is the position in the list as it was when the menu opened.
            connect(action, &QAction::triggered, this, [this, i, name] { _on_device_chosen(i, name); }, kAfterTheMenu);
        }
    }

    audio->addSeparator();
    QMenu* buffers = _submenu(audio, "Buffer Size");
    auto* buffer_group = new QActionGroup(buffers);
    const Json saved_size = ctx ? ctx->get_setting("audio_buffer_size", nc::integer("BUFFER_DEFAULT"))
                                : Json(nc::integer("BUFFER_DEFAULT"));
    for (const Json& entry : nc::get("BUFFER_SIZES")) {
        const int size = entry.get<int>();
        QAction* action = buffers->addAction(QString::number(size));
        action->setCheckable(true);
        buffer_group->addAction(action);
        // Compared as a double, so a setting stored as 512 or 512.0 marks the same entry. A saved
        // size outside the list marks none.
        if (saved_size.is_number() && saved_size.get<double>() == size) action->setChecked(true);
        connect(action, &QAction::triggered, this, [this, size] { _on_buffer_size_chosen(size); }, kAfterTheMenu);
    }

    QMenu* rates = _submenu(audio, "Sample Rate");
    auto* rate_group = new QActionGroup(rates);
    const Json labels = nc::get("SAMPLE_RATES");
    const int current_rate = tool_->current_sample_rate_index();
    for (int i = 0; i < int(labels.size()); ++i) {
        QAction* action = rates->addAction(QString::fromStdString(labels[size_t(i)].get<std::string>()));
        action->setCheckable(true);
        rate_group->addAction(action);
        action->setChecked(i == current_rate);
        connect(action, &QAction::triggered, this, [this, i] { tool_->_set_sample_rate(i); }, kAfterTheMenu);
    }

    // Comes last because it walks the finished entries. It disables them one by one rather than
    // the submenus, which can still be opened to see the current choice.
    if (engine_on) {
        for (QMenu* menu : {devices, buffers, rates})
            for (QAction* action : menu->actions()) action->setEnabled(false);
    }
}

void DuderevMainMenu::_on_device_chosen(int index, const QString& name) {
    // Asked again here although the entries are disabled while the engine runs: the click is
    // queued, and the engine may have started after the menu was built.
    if (tool_->engine_switched_on()) {
        _log("Audio device change ignored: stop the audio engine first.", "WARN");
        return;
    }
    ToolContext* ctx = tool_->host_context();
    if (!ctx) return;
    try {
        // Both values are stored: _build_audio_menu finds the entry again by name, while the index
        // records its place in the list. An exception from either call goes to the host's handler
        // instead of leaving the slot.
        ctx->set_setting("audio_device_index", index);
        ctx->set_setting("audio_device_name", name.toStdString());
    } catch (...) {
        ctx->handle_tool_exception(std::current_exception(), "Audio Device");
    }
}

void DuderevMainMenu::_on_buffer_size_chosen(int size) {
    // Checked at the click for the same reason as in _on_device_chosen.
    if (tool_->engine_switched_on()) {
        _log("Buffer size change ignored: stop the audio engine first.", "WARN");
        return;
    }
    ToolContext* ctx = tool_->host_context();
    if (!ctx) return;
    try {
        ctx->set_setting("audio_buffer_size", size);
    } catch (...) {
        ctx->handle_tool_exception(std::current_exception(), "Buffer Size");
    }
}

// Puts subfolders before themes, each sorted by natural_less, and recurses. All levels share one
// action group, so a single theme is marked across the whole tree.
void DuderevMainMenu::_add_theme_folder(QMenu* menu, const ThemeMenuFolder& folder, QActionGroup* group,
                                        const QString& current) {
    // Sorts pointers, which leaves the const folder as it is and avoids copying whole subtrees.
    // They are used only during this call, while the folder exists.
    std::vector<const ThemeMenuFolder*> folders;
    for (const ThemeMenuFolder& sub : folder.folders) folders.push_back(&sub);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const ThemeMenuFolder* a, const ThemeMenuFolder* b) { return natural_less(a->name, b->name); });
    for (const ThemeMenuFolder* sub : folders) _add_theme_folder(_submenu(menu, sub->name), *sub, group, current);

    QStringList themes = folder.themes;
    std::stable_sort(themes.begin(), themes.end(), natural_less);
    for (const QString& name : themes) {
        QAction* action = menu->addAction(name);
        action->setCheckable(true);
        group->addAction(action);
        action->setChecked(name == current);
        // The name is copied, since the tree passed in by _build_canvas_menu is a temporary that
        // ends with the call.
        connect(action, &QAction::triggered, this, [this, name] { tool_->switch_theme(name); }, kAfterTheMenu);
    }
}

void DuderevMainMenu::_build_canvas_menu(QMenu* canvas) {
    ToolContext* ctx = tool_->host_context();
    QMenu* theme = _submenu(canvas, "Theme");
    QAction* editor = theme->addAction("Theme Editor...");
    connect(editor, &QAction::triggered, this, [this] { tool_->open_theme_editor(); }, kAfterTheMenu);

    // While the editor is open the themes cannot be chosen, and the submenu's title tells the user
    // why.
    const bool editor_open = tool_->theme_editor_open();
    QMenu* themes = _submenu(theme, editor_open ? "Themes (disabled while Editor is open)" : "Themes");
    themes->setEnabled(!editor_open);
    const Json saved = ctx ? ctx->get_setting("current_theme", "Tovra Default") : Json("Tovra Default");
    // A saved value that is not text gives an empty name, so normally no theme is marked.
    const QString current = saved.is_string() ? QString::fromStdString(saved.get<std::string>()) : QString();
    auto* theme_group = new QActionGroup(themes);
    _add_theme_folder(themes, tool_->theme_tree(), theme_group, current);

    canvas->addSeparator();
    QMenu* minimap = _submenu(canvas, "Mini Map Size");
    auto* size_group = new QActionGroup(minimap);
    const QString size_now = tool_->minimap_size();
    // The labels are also the values: they are compared with minimap_size() and passed to
    // _set_minimap_size, so rewording one changes what the host receives.
    for (const char* size : {"Small", "Medium", "Large"}) {
        QAction* action = minimap->addAction(size);
        action->setCheckable(true);
        size_group->addAction(action);
        action->setChecked(size_now == size);
        const QString name = size;
        connect(action, &QAction::triggered, this, [this, name] { tool_->_set_minimap_size(name); });
    }

    canvas->addSeparator();
    QAction* animate = canvas->addAction("Animate Wires");
    animate->setCheckable(true);
    // Set before toggled is connected; the other way round, opening the menu would call the host
    // as if the user had clicked. The wire option below and the flags of the System menu keep the
    // same order.
    animate->setChecked(tool_->animate_enabled());
    connect(animate, &QAction::toggled, this, [this](bool on) { tool_->_toggle_animation(on); });
    QAction* magnetic = canvas->addAction("Magnetic Wires");
    magnetic->setCheckable(true);
    magnetic->setChecked(tool_->magnetic_wires_enabled());
    connect(magnetic, &QAction::toggled, this, [this](bool on) { tool_->_toggle_magnetic_wires(on); });
}

// The address is looked up by its key at the click. The log line depends on the opener's result;
// an empty opener counts as a failure.
void DuderevMainMenu::_open_link(const char* url_key, const QString& name) {
    const QUrl url(c(url_key));
    // The desktop may have no browser to start: only a started one is reported as launched.
    if (open_url && open_url(url))
        _log(QString("Launched %1 in web browser.").arg(name), "INFO");
    else
        _log(QString("Could not open %1: no web browser could be started for %2").arg(name, url.toString()), "WARN");
}

void DuderevMainMenu::_build_help_menu(QMenu* help) {
    struct Link {
        const char* title;
        const char* key;
    };
    auto add_link = [this](QMenu* menu, const Link& link) {
        QAction* action = menu->addAction(link.title);
        // The pointer refers to a string literal, so the handler may keep it after the temporary
        // list of links is gone.
        const char* key = link.key;
        const QString title = link.title;
        connect(action, &QAction::triggered, this, [this, key, title] { _open_link(key, title); }, kAfterTheMenu);
    };
    QMenu* docs = _submenu(help, "Docs");
    for (const Link& link : {Link{"Component Reference", "URL_COMPONENTS"}, Link{"Sorvanta Manual", "URL_MANUAL"},
                             Link{"DSP Script Manual", "URL_DSP_SCRIPT"}, Link{"MIDI Script Manual", "URL_MIDI_SCRIPT"},
                             Link{"Quick Start Guide", "URL_QUICKSTART"},
                             Link{"Theme Editor Manual", "URL_THEME_EDITOR"}})
        add_link(docs, link);
    add_link(help, Link{"Module Reference", "URL_ONLINE_MODULE_REF"});
    add_link(help, Link{"Patch Library", "URL_ONLINE_PATCH_LIB"});
}

void DuderevMainMenu::_build_system_menu(QMenu* system) {
    QAction* check = system->addAction("Check for Updates");
    // A check from the menu is not silent, so its outcome is shown in an overlay as well as
    // logged.
    connect(check, &QAction::triggered, this, [this] { _on_check_update(false); }, kAfterTheMenu);

    ToolContext* ctx = tool_->host_context();
    // Adds a checkable entry tied to one boolean setting. A missing context or a value that is not
    // a boolean counts as on.
    auto add_flag = [this, ctx, system](const char* title, const char* key) {
        QAction* action = system->addAction(title);
        action->setCheckable(true);
        bool on = true;
        if (ctx) {
            const Json v = ctx->get_setting(key, true);
            on = v.is_boolean() ? v.get<bool>() : true;
        }
        action->setChecked(on);
        const std::string setting = key;
        // Captures the context pointer itself, so the context has to outlive the menu's entries.
        // The setting is written at each toggle, and a failure is reported under the entry's
        // title.
        connect(action, &QAction::toggled, this, [ctx, setting, title](bool state) {
            if (!ctx) return;
            try {
                ctx->set_setting(setting, state);
            } catch (...) {
                ctx->handle_tool_exception(std::current_exception(), title);
            }
        });
    };
    add_flag("Check on Launch", "check_updates_on_launch");
    system->addSeparator();
    add_flag("Enable Tooltips", "tooltips_enabled");
    add_flag("Loading Animation", "loading_animation_enabled");
}

// ------------------------------------------------------------------ update check

void DuderevMainMenu::_on_check_update(bool silent) {
    // A request during a running check is dropped, even one from the menu while a silent check
    // runs; the running one keeps its own silent flag.
    if (update_thread_) return;
    // Kept for _on_update_result. The worker's handler carries its own copy, which does not change
    // when the thread ends.
    update_silent_ = silent;
    _log("Checking for updates...", "INFO");

    // Neither object gets a parent: the worker has to move to the thread, and both delete
    // themselves through the connections below.
    auto* thread = new QThread();
    auto* worker = new UpdateCheckerWorker(update_check_url());
    worker->moveToThread(thread);
    update_thread_ = thread;
    connect(thread, &QThread::started, worker, &UpdateCheckerWorker::run);
    connect(worker, &UpdateCheckerWorker::finished, this,
            [this, silent](const QByteArray& document, const QString& error) {
                // Stays an empty object when the text cannot be parsed, which
                // _handle_update_result would read as version 0.0.0. If the worker reported an
                // error, the document is not looked at.
                Json parsed = Json::object();
                try {
                    parsed = Json::parse(document.toStdString());
                } catch (const std::exception&) {
                }
                _handle_update_result(parsed, error, silent);
            },
            Qt::QueuedConnection);
    // quit is thread-safe: the thread ends even while the UI thread is busy.
    connect(worker, &UpdateCheckerWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    // Qt still carries out deferred deletions while a thread finishes, so the worker is freed even
    // though quit was called just before.
    connect(worker, &UpdateCheckerWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, [this, thread] {
        // Only the thread that is still the current one may clear the marker and so allow the next
        // check.
        if (update_thread_ == thread) {
            update_thread_ = nullptr;
            update_silent_ = false;
        }
    });
    thread->start();
}

// Takes a result without a flag of its own and uses that of the check in progress; once the
// check's thread has ended, the flag is false and overlays are shown.
void DuderevMainMenu::_on_update_result(const Json& document, const QString& error) {
    _handle_update_result(document, error, update_silent_);
}

// Ends in one of four ways: no connection, newer version, up to date or unreadable data. Each is
// logged, and the overlay follows only when the check is not silent.
void DuderevMainMenu::_handle_update_result(const Json& document, const QString& error, bool silent) {
    if (!error.isEmpty()) {
        _log("Update check failed. Could not connect to server.", "WARN");
        if (!silent)
            _show_overlay("CONNECTION ERROR", "Could not connect to the update server.\nPlease check your connection.");
        return;
    }
    try {
        const QString local_version = app_version ? app_version() : get_app_version();
        // Inside the try block because a malformed local version throws too and ends in the same
        // data error as a bad document.
        const std::array<long long, 3> local = local_parts(local_version);
        if (!document.is_object())
            throw std::runtime_error(std::string("the version document is a JSON ") + document.type_name() +
                                     ", not an object");
        auto field = [&document](const char* key) {
            // An absent field counts as 0, so a document with only "major": 2 means 2.0.0. A field
            // that is present but not a number throws.
            return document.contains(key) ? version_part(document.at(key)) : 0LL;
        };
        const std::array<long long, 3> remote{field("major"), field("minor"), field("micro")};
        const QString remote_version_str =
            QString("%1.%2.%3").arg(remote[0]).arg(remote[1]).arg(remote[2]);
        // Arrays compare from the first element on, as numbers: 1.10.0 is newer than 1.9.5. An
        // equal or older remote version counts as up to date.
        const bool newer = remote > local;

        _log(QString("Version Check: Local is v%1. Remote is v%2.").arg(local_version, remote_version_str), "INFO");
        if (newer) {
            // The document's page is offered only as an https address.
            QString dl_url = c("URL_HOMEPAGE");
            const auto url = document.find("url");
            if (url != document.end() && url->is_string()) {
                // A link that is missing, not text or refused by the check leaves the homepage as
                // the address.
                const QString offered = QString::fromStdString(url->get<std::string>());
                if (is_safe_download_link(offered)) dl_url = offered;
            }
            _log(QString("A newer version of Sorvanta Duderev is available! Download it here: %1").arg(dl_url), "INFO");
            if (!silent)
                _show_overlay("UPDATE AVAILABLE",
                              QString("A newer version (v%1) is available!\n\nWould you like to download it now?")
                                  .arg(remote_version_str),
                              "DOWNLOAD", dl_url);
        } else {
            _log("You are currently running the latest version.", "INFO");
            if (!silent)
                _show_overlay("SYSTEM UP TO DATE",
                              QString("You are currently running the latest version (v%1).").arg(local_version));
        }
    } catch (const std::exception& e) {
        const QString what = QString::fromUtf8(e.what());
        _log(QString("Failed to parse remote version data: %1").arg(what), "ERROR");
        if (!silent) _show_overlay("DATA ERROR", QString("Failed to parse version data:\n%1").arg(what));
    }
}

// Blurs the canvas while the overlay is open and returns whether it was accepted. The call comes
// back only after the overlay is closed, but events keep being handled meanwhile, so the canvas
// may change or vanish before the last lines run.
bool DuderevMainMenu::_show_overlay(const QString& title, const QString& message, const QString& mode,
                                    const QString& link) {
    QWidget* canvas = tool_ ? tool_->host_canvas() : nullptr;
    // The canvas owns the effect once it is set and deletes it when another replaces it or when
    // the canvas itself is destroyed. The QPointer then turns null.
    QPointer<QGraphicsBlurEffect> blur;
    if (canvas) {
        blur = new QGraphicsBlurEffect();
        blur->setBlurRadius(12);
        canvas->setGraphicsEffect(blur);
    }
    bool accepted = false;
    if (run_overlay) {
        // When set, this function stands in for the dialog and its answer is returned.
        accepted = run_overlay(title, message, mode, link);
    } else {
        SystemOverlayDialog dialog(tool_ ? tool_->host_window() : nullptr, title, message, mode, link, open_url);
        accepted = dialog.exec() == QDialog::Accepted;
    }
    // The order of the tests matters: if the canvas was destroyed meanwhile, blur is null and the
    // canvas pointer is not used. The comparison leaves an effect set by someone else in place,
    // and passing null deletes ours.
    if (canvas && blur && canvas->graphicsEffect() == blur) canvas->setGraphicsEffect(nullptr);
    return accepted;
}

}  // namespace duderev
