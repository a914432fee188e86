// Module type ids the tool treats specially, and small conversions shared by
// its sync, audio and tick code. UI thread only.
#pragma once

#include <QString>

#include <string>

namespace duderev::module_types {

inline constexpr int kMarketTicker = 700;
inline constexpr int kAudioStreamIn = 900;
inline constexpr int kRtlSdrRadio = 901;
inline constexpr int kAudioRecording = 902;
inline constexpr int kWorldClock = 903;

// The modules that carry a sequence blob; the standard ones leave out the game.
inline bool is_sequencer_type(int type) {
    switch (type) {
        case 350: case 353: case 356: case 357: case 358: case 359: return true;
        default: return false;
    }
}
inline bool is_standard_sequencer(int type) { return is_sequencer_type(type) && type != 358; }

inline bool is_osc_type(int type) { return type == 600 || type == 601 || type == 602; }

inline std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace duderev::module_types
