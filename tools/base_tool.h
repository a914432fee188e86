// The contract between the shell and the one tool it hosts.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/tool_context.h"

namespace duderev {

// Calls the wrapped callable with the caller's arguments and returns its
// result (void, or an optional that is empty after an exception). An
// exception goes to the context's handle_tool_exception with the place
// ("callback" when none was given) instead of the event loop.
template <class F>
class GuardedCall {
public:
    GuardedCall(const ToolContext* context, F fn, QString place)
        : context_(context), fn_(std::move(fn)), place_(place.isEmpty() ? QStringLiteral("callback") : place) {}

    template <class... Args, class R = std::invoke_result_t<const F&, Args...>>
    auto operator()(Args&&... args) const -> std::conditional_t<std::is_void_v<R>, void, std::optional<R>> {
        try {
            if constexpr (std::is_void_v<R>) {
                fn_(std::forward<Args>(args)...);
                return;
            } else {
                return std::optional<R>(fn_(std::forward<Args>(args)...));
            }
        } catch (...) {
            if (context_) context_->handle_tool_exception(std::current_exception(), place_);
        }
        if constexpr (!std::is_void_v<R>) return std::nullopt;
    }

private:
    const ToolContext* context_;
    F fn_;
    QString place_;
};

class BaseTool : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* TOOLID = "base";
    static constexpr const char* TOOLNAME = "Base Tool";
    static constexpr const char* TOOLVERSION = "0.0";

    BaseTool(ToolContext* tool_context, QWidget* parent);

    ToolContext* const context;

    virtual void on_load() {}
    virtual void on_unload() {}
    virtual bool can_unload() { return true; }
    // Asked when the user cancels a running operation to quit; safe at any time.
    virtual void request_cancel() {}

    // Optional operations: the shell calls them only when the tool offers them.
    // confirm_unload calls exactly one of the two callbacks, now or later.
    virtual bool offers_confirm_unload() const { return false; }
    virtual void confirm_unload(std::function<void()> on_ok, std::function<void()> on_cancel) {
        (void)on_cancel;
        on_ok();
    }
    virtual bool offers_apply_theme_to_widgets() const { return false; }
    virtual void apply_theme_to_widgets() {}

    // The tag mapping of the open patch, or null; handed to the incoming
    // Browser panel when the shell swaps the two.
    virtual nlohmann::ordered_json patch_tags() const { return nullptr; }

    template <class F>
    GuardedCall<std::decay_t<F>> guarded(F&& fn, const QString& place = {}) const {
        return GuardedCall<std::decay_t<F>>(context, std::forward<F>(fn), place);
    }
};

// Builds the shell's tool inside `parent` (the tool content area).
using ToolFactory = std::function<BaseTool*(ToolContext* context, QWidget* parent)>;

}  // namespace duderev
