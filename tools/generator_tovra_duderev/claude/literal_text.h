// How the assistant's tool texts write values: numbers in their shortest
// exact decimal form (a whole real with a trailing ".0"), and values the
// model sent as literals (texts quoted, flags as True and False, lists in
// square brackets).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace duderev::claude {

// The shortest decimal text that reads back as `value`: "75.0", "0.1",
// "1e-05", "1e+16", "inf", "nan".
std::string real_text(double value);
// An integer plainly, a real as real_text.
std::string number_text(const nlohmann::ordered_json& value);
// A text between single quotes, or between double quotes when it holds a
// single quote and no double quote.
std::string quoted_text(const std::string& text);
// A value written as a literal: texts quoted, numbers as number_text, flags
// True and False, null None, lists and objects with their items as literals.
std::string literal_text(const nlohmann::ordered_json& value);
// A value written plainly: a text as it is, anything else as a literal.
std::string plain_text(const nlohmann::ordered_json& value);
// The type name of a value as the messages give it: "int", "float", "bool",
// "str", "list", "dict", "NoneType".
std::string value_type_name(const nlohmann::ordered_json& value);

}  // namespace duderev::claude
