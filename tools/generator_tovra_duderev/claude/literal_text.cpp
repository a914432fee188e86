/*
 * Turns JSON values into Python-style literal text for the assistant's tool messages. literal_text
 * is the centre: it recurses through lists and objects, quotes strings with quoted_text and sends
 * numbers through number_text to real_text. The functions share no state.
 */
#include "literal_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace duderev::claude {

std::string real_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    const bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int n = int(digits.size());
    std::string out;
    // The exponent places the point among the digits. 75 arrives as 7.5e+01: digits "75", exponent
    // 1, no zeros to add, so "75.0". 1234.5 has five digits and exponent 3, so the split falls
    // after four. 0.00012 has exponent -4 and gets three zeros after "0.".
    if (exponent >= -5 && exponent < 16) {
        if (exponent >= 0) {
            if (n <= exponent + 1) {
                out = digits + std::string(size_t(exponent + 1 - n), '0') + ".0";
            } else {
                out = digits.substr(0, size_t(exponent + 1)) + "." + digits.substr(size_t(exponent + 1));
            }
        } else {
            out = "0." + std::string(size_t(-exponent - 1), '0') + digits;
        }
        // Python switches to exponent form below 1e-4.
        if (exponent < -4) out.clear();
    }
    // An empty `out` means exponent form: 1.5e16 gives "1.5e+16", and a single digit gets no
    // point, as in "1e-05".
    if (out.empty()) {
        out = digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    }
    return negative ? "-" + out : out;
}

std::string number_text(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return real_text(value.get<double>());
    // This cannot recurse endlessly, because literal_text passes back numbers alone and those are
    // handled above.
    return literal_text(value);
}

std::string quoted_text(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // it's becomes "it's" without an escape; a text holding both kinds of quote goes between
    // single quotes with its single quotes escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == quote) out += std::string("\\") + c;
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    out += quote;
    return out;
}

std::string literal_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return quoted_text(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    if (value.is_number()) return number_text(value);
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            out += literal_text(item);
        }
        return out + "]";
    }
    // What is left is treated as an object; {"a": [1, 2.0, null]} comes out as {'a': [1, 2.0,
    // None]}, in the document's own key order.
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quoted_text(it.key()) + ": " + literal_text(it.value());
    }
    return out + "}";
}

std::string plain_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return literal_text(value);
}

std::string value_type_name(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return "bool";
    if (value.is_number_integer()) return "int";
    if (value.is_number_float()) return "float";
    if (value.is_string()) return "str";
    if (value.is_array()) return "list";
    if (value.is_object()) return "dict";
    return "NoneType";
}

}  // namespace duderev::claude
