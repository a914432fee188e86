// The application-wide input aids installed by the entry function: the
// tooltip blocker, the Tab arbiter and the tooltip-delay style. UI thread only.
#pragma once

#include <QObject>
#include <QProxyStyle>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace duderev {

// Swallows tooltip events while the setting `tooltips_enabled` reads false;
// a failing read lets the tooltip through.
class TooltipBlocker : public QObject {
    Q_OBJECT
public:
    using GetSetting = std::function<nlohmann::ordered_json(const std::string&, const nlohmann::ordered_json&)>;

    explicit TooltipBlocker(GetSetting get_setting, QObject* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    GetSetting get_setting_;
};

// Lets Tab and Backtab reach text fields, text edits and spin boxes as plain
// key presses, so that the canvas's window-wide Tab shortcut does not take them.
class TabFocusArbiter : public QObject {
    Q_OBJECT
public:
    explicit TabFocusArbiter(QObject* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Answers the tooltip wake-up delay with TOOLTIP_DELAY_TIME; every other hint
// goes to the base style.
class TooltipDelayStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Takes ownership of `base`; null means the platform's default style.
    explicit TooltipDelayStyle(QStyle* base = nullptr);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* return_data = nullptr) const override;
};

// Sets the application style to `base_style_key` (the platform default when
// empty) wrapped in TooltipDelayStyle. Call it again whenever the style changes.
void install_tooltip_delay_style(const QString& base_style_key = {});

}  // namespace duderev
