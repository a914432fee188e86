// Module type ids the tool treats specially, and small conversions shared by
// its sync, audio and tick code. UI thread only.
#pragma once

#include <QString>

#include <string>

#include "engine_src/src/module_types.h"

namespace duderev::module_types {

namespace type_ids = tovra::module_type;

inline constexpr int kMarketTicker = type_ids::MarketTicker;
inline constexpr int kAudioStreamIn = type_ids::AudioStreamIn;
inline constexpr int kRtlSdrRadio = type_ids::RtlSdr;
inline constexpr int kAudioRecording = type_ids::AudioRecording;
inline constexpr int kWorldClock = type_ids::WorldClockLFO;

// The modules that carry a sequence blob; the standard ones leave out the game.
inline bool is_sequencer_type(int type) {
    switch (type) {
        case type_ids::DSP_PianoRoll: case type_ids::DSP_PatternSeqSmall: case type_ids::DSP_PatternSeq:
        case type_ids::DSP_Tracker: case type_ids::DSP_Rava: case type_ids::DSP_AutoLane: return true;
        default: return false;
    }
}
inline bool is_standard_sequencer(int type) { return is_sequencer_type(type) && type != type_ids::DSP_Rava; }

inline bool is_osc_type(int type) {
    return type == type_ids::OscClient || type == type_ids::OscServer || type == type_ids::OscMonitor;
}

inline std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace duderev::module_types
