/*
 * Forwards a tool's requests to the log manager, settings manager and callbacks supplied at
 * construction, and turns captured exceptions into text. A missing manager or callback makes its
 * request a quiet no-op, or yields an empty list or the caller's fallback, so tools need no checks
 * of their own. The exception helpers rethrow the stored pointer, because its type and message can
 * be read only while it is being handled.
 */
#include "tools/tool_context.h"

#include <QDir>
#include <QFileInfo>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "settings/app_paths.h"
#include "settings/logger.h"
#include "settings/settings.h"

namespace duderev {

namespace {

// Must run inside a catch block, as the runtime reports a null type when no exception is being
// handled.
QString demangled_current_exception_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return QStringLiteral("unknown exception");
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so the deleter has to be std::free rather than
    // delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    // If demangling fails, the raw mangled name is used instead.
    return QString::fromUtf8(status == 0 && name ? name.get() : type->name());
}

}  // namespace

DevFlags DevFlags::detect(const QString& app_root, const std::function<void(const QString&, const QString&)>& log) {
    DevFlags flags;
    const QFileInfo marker(QDir(app_root).filePath(DEV_FLAG_FILENAME));
    // A directory of that name does not switch the flag on.
    flags.developer = marker.exists() && marker.isFile();
    if (flags.developer && log) log("Developer mode ENABLED", "INFO");
    return flags;
}

QString exception_text(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        // Anything not derived from std::exception has no message, so its type name stands in:
        // throw 42 gives "int".
        return demangled_current_exception_type();
    }
}

QString exception_trace(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // A std::runtime_error holding "disk full" becomes "std::runtime_error: disk full".
        return demangled_current_exception_type() + ": " + QString::fromUtf8(e.what());
    } catch (...) {
        return demangled_current_exception_type();
    }
}

// Both managers are kept as plain pointers and never deleted here, so when given they must outlive
// this object.
ToolContext::ToolContext(QWidget* tool_parent_widget, QString documents_dir, QString settings_file,
                         SettingsManager* settings, LogManager* log_manager, RunningCallback running_callback,
                         ExceptionCallback exception_callback, LogToggleCallback log_toggle_callback,
                         std::optional<DevFlags> flags)
    : tool_parent(tool_parent_widget),
      app_documents_dir(std::move(documents_dir)),
      settings_path(std::move(settings_file)),
      settings_(settings),
      log_manager_(log_manager),
      running_callback_(std::move(running_callback)),
      exception_callback_(std::move(exception_callback)),
      log_toggle_callback_(std::move(log_toggle_callback)),
      dev_flags_(flags) {}

void ToolContext::log(const QString& message, const QString& level) const {
    if (log_manager_) log_manager_->log(message, level);
}

QStringList ToolContext::read_log(const QVariant& count, const QStringList& levels) const {
    return log_manager_ ? log_manager_->tail(count, levels) : QStringList();
}

void ToolContext::set_running(bool running, const QString& message) const {
    if (running_callback_) running_callback_(running, message);
}

nlohmann::ordered_json ToolContext::get_setting(const std::string& key,
                                                const nlohmann::ordered_json& fallback) const {
    return settings_ ? settings_->get(key, fallback) : fallback;
}

void ToolContext::set_setting(const std::string& key, nlohmann::ordered_json value) const {
    // Without a settings manager the value is dropped and nothing is thrown.
    if (settings_) settings_->set(key, std::move(value));
}

void ToolContext::handle_tool_exception(std::exception_ptr error, const QString& place) const {
    if (exception_callback_) exception_callback_(std::move(error), place);
}

// The leading :: picks the free function; the bare name would find this method and recurse without
// end.
QString ToolContext::resource_path(const QString& relative) const { return ::duderev::resource_path(relative); }

void ToolContext::toggle_logger(bool show) const {
    if (log_toggle_callback_) log_toggle_callback_(show);
}

}  // namespace duderev
