// The main menu behind the toolbar's menu button (audio device, block size
// and sample rate, themes, canvas switches, documentation links, system
// switches) and the update check with its result card. UI thread only,
// except UpdateCheckerWorker::run, which runs on the check's own thread.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

class QActionGroup;
class QPushButton;


namespace duderev {

class ToolContext;

// One folder level of the theme tree: its sub-folders and its themes.
struct ThemeMenuFolder {
    QString name;
    std::vector<ThemeMenuFolder> folders;
    QStringList themes;
};

// What the menu needs of the modular tool. The tool implements it.
class MainMenuHost {
public:
    virtual ~MainMenuHost() = default;

    // Log and settings.
    virtual ToolContext* host_context() const = 0;
    // The canvas (blurred under the result card) and the window that owns
    // the card; either may be null.
    virtual QWidget* host_canvas() const = 0;
    virtual QWidget* host_window() const = 0;

    // The engine's output device names, or none while no engine library is
    // loaded or it lacks the device calls.
    virtual std::optional<QStringList> audio_output_names() const = 0;
    // Whether the toolbar's engine power button is on.
    virtual bool engine_switched_on() const = 0;

    virtual int current_sample_rate_index() const = 0;
    virtual void _set_sample_rate(int index) = 0;
    virtual QString minimap_size() const = 0;
    virtual void _set_minimap_size(const QString& size) = 0;
    virtual bool animate_enabled() const = 0;
    virtual void _toggle_animation(bool on) = 0;
    virtual bool magnetic_wires_enabled() const = 0;
    virtual void _toggle_magnetic_wires(bool on) = 0;

    // Themes. By default they go to the main window's theme services
    // (the ThemeHost that is the top-level window of host_window()).
    // The theme tree after a rescan of both theme folders (the root's name
    // is unused).
    virtual ThemeMenuFolder theme_tree();
    virtual bool theme_editor_open() const;
    virtual void open_theme_editor();
    virtual void switch_theme(const QString& name);
};

// The menu form of the theme manager's display tree (an object whose object
// values are folders and whose text values are themes).
ThemeMenuFolder theme_menu_tree(const nlohmann::ordered_json& tree);

// The address the update check fetches: the environment variable
// TOVRA_UPDATE_SERVER (scheme and host) with the version document's path
// when it is set, else the built-in URL_UPDATE_CHECK. Read at every check.
QString update_check_url();

// Whether `link` may be opened as a download page (an https address).
bool is_safe_download_link(const QString& link);

// Fetches the version document; lives on the check's thread.
class UpdateCheckerWorker : public QObject {
    Q_OBJECT
public:
    static constexpr const char* USER_AGENT = "TovraLorvi-KVB-Updater/1.0";
    static constexpr long TIMEOUT_MS = 5000;

    explicit UpdateCheckerWorker(QString link, QObject* parent = nullptr);

    // One GET of the link; emits `finished` with the parsed document (as
    // compact JSON text) and an empty error, or "{}" and the failure's text.
    void run();

signals:
    void finished(const QByteArray& document, const QString& error);

private:
    QString link_;
};

// The frameless result card of the update check.
class SystemOverlayDialog : public QDialog {
    Q_OBJECT
public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    SystemOverlayDialog(QWidget* owner, const QString& title, const QString& message,
                        const QString& mode = QStringLiteral("PROCEED"), const QString& link = QString(),
                        UrlOpener open_url = {});

    QPushButton* primary_button() const { return primary_btn_; }
    QPushButton* dismiss_button() const { return dismiss_btn_; }

    void _on_download();

private:
    QString link_;
    UrlOpener open_url_;
    QPushButton* primary_btn_ = nullptr;
    QPushButton* dismiss_btn_ = nullptr;
};

class DuderevMainMenu : public QMenu {
    Q_OBJECT
public:
    // Shows a result card modally: (title, message, mode, link) → accepted.
    using OverlayRunner = std::function<bool(const QString&, const QString&, const QString&, const QString&)>;

    DuderevMainMenu(MainMenuHost* tool, QWidget* parent = nullptr);
    ~DuderevMainMenu() override;

    // Rebuilds every item; runs on every about-to-show.
    void _build_menu();

    // Starts an update check unless one runs.
    void _on_check_update(bool silent = false);
    bool update_check_running() const { return update_thread_ != nullptr; }
    // The result of a check (UI thread).
    void _on_update_result(const nlohmann::ordered_json& document, const QString& error);

    // Blurs the canvas, runs the card and removes the blur.
    bool _show_overlay(const QString& title, const QString& message, const QString& mode = QStringLiteral("PROCEED"),
                       const QString& link = QString());

    // Replaceable for tests: opens a link in the desktop browser, runs a
    // card, and gives the running version.
    SystemOverlayDialog::UrlOpener open_url;
    OverlayRunner run_overlay;
    std::function<QString()> app_version;

    // The refusals of the Audio menu (the items are disabled while the
    // engine is on; a choice that still arrives is refused).
    void _on_device_chosen(int index, const QString& name);
    void _on_buffer_size_chosen(int size);

private:
    QMenu* _submenu(QMenu* owner, const QString& title);
    void _build_audio_menu(QMenu* audio);
    void _build_canvas_menu(QMenu* canvas);
    void _build_help_menu(QMenu* help);
    void _build_system_menu(QMenu* system);
    void _add_theme_folder(QMenu* menu, const ThemeMenuFolder& folder, QActionGroup* group,
                           const QString& current);
    void _open_link(const char* url_key, const QString& name);
    void _apply_style();
    void _log(const QString& message, const QString& level = QStringLiteral("INFO")) const;

    void _handle_update_result(const nlohmann::ordered_json& document, const QString& error, bool silent);

    MainMenuHost* tool_;
    std::vector<QPointer<QMenu>> submenus_;
    QPointer<QThread> update_thread_;
    bool update_silent_ = false;
};

}  // namespace duderev
