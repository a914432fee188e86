// Module type ids and small conversions shared by the tool's graph and
// parameter sync. UI thread only.
#pragma once

#include <QString>

#include <string>

namespace duderev::sync {

inline constexpr int kMarketTicker = 700;
inline constexpr int kAudioStreamIn = 900;
inline constexpr int kRtlSdrRadio = 901;
inline constexpr int kAudioRecording = 902;
inline constexpr int kWorldClock = 903;

inline bool is_osc_type(int type) { return type == 600 || type == 601 || type == 602; }

inline std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace duderev::sync
