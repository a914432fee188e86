// Small conversions between saved JSON values and Qt values, shared by the
// canvas sources.
#pragma once

#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::canvas {

inline QString json_text(const nlohmann::ordered_json& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

inline std::string std_text(const QString& s) { return s.toStdString(); }

// A number becomes a double, a text a QString, a flag 1.0 or 0.0; anything
// else an invalid variant.
inline QVariant json_to_variant(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return json_text(v);
    return {};
}

inline bool json_bool(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return false;
}

// A whole number when the value is a number with no fraction part to speak of.
inline std::optional<int> json_int(const nlohmann::ordered_json& v) {
    if (v.is_number_integer()) return int(v.get<long long>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == double(int(d))) return int(d);
    }
    return std::nullopt;
}

inline std::vector<double> json_numbers(const nlohmann::ordered_json& v) {
    std::vector<double> out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_number()) out.push_back(e.get<double>());
    return out;
}

}  // namespace duderev::canvas
