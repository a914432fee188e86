// The fixed vocabulary of what a theme may set: the themable entries of the
// constants table with their value kinds, whole-number ranges, editor labels,
// tooltips and sections, and the functional colours that themes must not
// carry. Pure data plus one consistency check.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::theme_schema {

// The type tags.
inline constexpr const char* TYPE_COLOR = "color";
inline constexpr const char* TYPE_COLOR_ALPHA = "color_alpha";
inline constexpr const char* TYPE_GRADIENT = "gradient";
inline constexpr const char* TYPE_BOOL = "bool";
inline constexpr const char* TYPE_INT = "int";
inline constexpr const char* TYPE_KNOB_STYLE = "knob_style";
inline constexpr const char* TYPE_BUTTON_STYLE = "button_style";
inline constexpr const char* TYPE_LED_STYLE = "led_style";
inline constexpr const char* TYPE_TRIGGER_STYLE = "trigger_style";
inline constexpr const char* TYPE_FONT = "font";

struct Schema {
    // Themable key -> type tag, in the fixed order.
    std::vector<std::pair<std::string, std::string>> key_types;
    std::vector<std::string> functional_keys;
    // Inclusive ranges of the whole-number keys.
    std::map<std::string, std::pair<int, int>> int_ranges;
    std::map<std::string, QString> friendly_names;
    std::map<std::string, QString> tooltips;
    // Editor sections in order, each with its keys in order.
    std::vector<std::pair<QString, std::vector<std::string>>> categories;
};

// The schema, checked once on first use; throws SchemaError when inconsistent.
const Schema& schema();

class SchemaError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The problem lines of the consistency check (empty when consistent).
std::vector<std::string> find_problems(const Schema& schema);
// Throws SchemaError "theme_schema inconsistent:" with one indented line per problem.
void _validate(const Schema& schema);

// Convenience views of schema().
const std::vector<std::pair<std::string, std::string>>& KEY_TYPES();
// The themable keys in order.
const std::vector<std::string>& AESTHETIC_KEYS();
const std::vector<std::string>& FUNCTIONAL_KEYS();
bool is_aesthetic(const std::string& key);
bool is_functional(const std::string& key);
// The type tag of a themable key, or empty.
std::string type_of(const std::string& key);
std::optional<std::pair<int, int>> int_range(const std::string& key);
// The editor label of a key, the key itself when it has none.
QString friendly_name(const std::string& key);
QString tooltip(const std::string& key);

// "#RRGGBB", and "#AARRGGBB" too when `with_alpha`.
bool is_color_text(const std::string& text, bool with_alpha);

// Checks a theme value against a key's type. Returns an empty text when it
// fits, else a short reason ("expected a #RRGGBB colour", ...). A key that is
// not themable never fits.
std::string check_value(const std::string& key, const nlohmann::ordered_json& value);

}  // namespace duderev::theme_schema
