// The one table of named values that the whole application reads: palette,
// geometry, timings, choices, icon names, links and lookup tables. Themes and
// the theme editor overwrite entries by name, so readers look an entry up at
// the moment they use it. UI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::node_constants {

using Json = nlohmann::ordered_json;

// Size options of the display modules.
constexpr int SIZE_SMALL = 0;
constexpr int SIZE_BIG = 1;
constexpr int SIZE_TINY = 2;

// The current value of an entry. Derived entries (CANVAS_CENTER, the display
// dimension tables, the combo option lists) are computed from their sources
// on every read. Throws std::out_of_range for a name the table lacks.
Json get(std::string_view name);

bool contains(std::string_view name);

// Overwrites a stored entry, unchanged and unchecked. Returns false and does
// nothing for a name the table lacks or for a derived entry.
bool set(std::string_view name, Json value);

// The value an entry held at start-up.
Json default_value(std::string_view name);

// Puts every entry back to its start-up value.
void reset_all();

// Every entry name, stored and derived, in table order.
std::vector<std::string> names();

// Typed reads. A value of another kind converts where it can (a real read as
// a whole number is truncated); a colour that does not parse is invalid.
QString text(std::string_view name);
QColor color(std::string_view name);
int integer(std::string_view name);
double real(std::string_view name);
bool flag(std::string_view name);
std::pair<double, double> pair(std::string_view name);

// Parses "#RRGGBB" or "#AARRGGBB" (alpha first).
QColor parse_color(const QString& text);

// (width, height) of a display family ("STRIP_DISPLAY_DIMS", "ENV_DISPLAY_DIMS",
// "WF_DISPLAY_DIMS" or "WT_SCOPE_DIMS") for a size option; an unknown option
// gives the small size.
std::pair<int, int> display_dims(std::string_view table, int size_option);

// Font roles: the family of the body, header and monospace roles.
QString font_app();
QString font_header();
QString font_mono();

// A font of the role's family at an exact pixel size, regular or bold.
QFont font_app_px(int px, bool bold = false);
QFont font_header_px(int px, bool bold = false);

// Picks the platform monospace family: the system fixed family unless it is
// empty or the generic "monospace"; else the first probe candidate that the
// font system resolves to itself; else the system family, else "Courier".
// `resolved_family` answers which family the font system would really use.
QString resolve_platform_mono(const QString& system_fixed_family,
                              const std::function<QString(const QString&)>& resolved_family);

// The probe list of resolve_platform_mono, in order.
const std::vector<QString>& mono_probe_candidates();

}  // namespace duderev::node_constants
