// What the shell hands its tool: the one door to the log, the settings, the
// running state, exception reporting, resources, the log window and the
// launch-time developer flags. Built once by the main window.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QWidget;

namespace duderev {

class LogManager;
class SettingsManager;

inline constexpr const char* DEV_FLAG_FILENAME = "tldeveloper.txt";

// Launch-time flags, fixed for the life of the process.
struct DevFlags {
    bool developer = false;

    // `developer` is on when a regular file "tldeveloper.txt" exists in
    // `app_root`; then "Developer mode ENABLED" goes to `log` when given.
    static DevFlags detect(const QString& app_root,
                           const std::function<void(const QString&, const QString&)>& log = {});
};

// The message of an exception, and its formatted trace ("type: message").
QString exception_text(const std::exception_ptr& error);
QString exception_trace(const std::exception_ptr& error);

class ToolContext {
public:
    using RunningCallback = std::function<void(bool running, const QString& message)>;
    using ExceptionCallback = std::function<void(std::exception_ptr error, const QString& place)>;
    using LogToggleCallback = std::function<void(bool show)>;

    ToolContext(QWidget* tool_parent, QString app_documents_dir, QString settings_path, SettingsManager* settings,
                LogManager* log_manager, RunningCallback running_callback, ExceptionCallback exception_callback,
                LogToggleCallback log_toggle_callback = {}, std::optional<DevFlags> dev_flags = std::nullopt);

    QWidget* const tool_parent;
    const QString app_documents_dir;
    const QString settings_path;

    // Any thread.
    void log(const QString& message, const QString& level = QStringLiteral("INFO")) const;
    QStringList read_log(const QVariant& count = 30, const QStringList& levels = {}) const;
    void set_running(bool running, const QString& message = {}) const;
    nlohmann::ordered_json get_setting(const std::string& key, const nlohmann::ordered_json& fallback = nullptr) const;
    // Saved at once; a failed save throws.
    void set_setting(const std::string& key, nlohmann::ordered_json value) const;
    void handle_tool_exception(std::exception_ptr error, const QString& place = {}) const;
    QString resource_path(const QString& relative) const;
    void toggle_logger(bool show) const;
    DevFlags dev_flags() const { return dev_flags_.value_or(DevFlags{}); }

private:
    SettingsManager* settings_;
    LogManager* log_manager_;
    RunningCallback running_callback_;
    ExceptionCallback exception_callback_;
    LogToggleCallback log_toggle_callback_;
    std::optional<DevFlags> dev_flags_;
};

}  // namespace duderev
