// The assistant's global controls: engine power, transport, master tempo,
// master volume and voice count, and the reports of these and of the audio
// setup. Every change goes through the main tool's and the toolbar's own
// operations, as the user's clicks do; the only direct engine read is the
// transport flag. UI thread only.
#pragma once

#include <nlohmann/json.hpp>

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

inline constexpr double _BPM_MIN = 20.0;
inline constexpr double _BPM_MAX = 300.0;
inline constexpr double _VOL_MIN = 0.0;
inline constexpr double _VOL_MAX = 100.0;
inline constexpr int _POLY_MIN = 1;
inline constexpr int _POLY_MAX = 16;

// A truth value the way the transport tools read `on` and `playing`: a text
// is true when it is "true", "1", "on" or "yes" (trimmed, case ignored);
// anything else counts by its truth (null, false, 0 and empty containers
// are false).
bool _coerce_bool(const Json& value);

Json get_transport(canvas::DuderevCanvas* canvas);
Json get_audio_config(canvas::DuderevCanvas* canvas);
Json set_engine(canvas::DuderevCanvas* canvas, const Json& on);
Json set_master_bpm(canvas::DuderevCanvas* canvas, const Json& bpm);
Json set_master_volume(canvas::DuderevCanvas* canvas, const Json& percent);
Json set_polyphony(canvas::DuderevCanvas* canvas, const Json& voices);
Json set_transport(canvas::DuderevCanvas* canvas, const Json& playing);
Json rewind_transport(canvas::DuderevCanvas* canvas);

// Installs the eight handlers into the tool runner's table (once).
void install_patch_transport_handlers();

}  // namespace duderev::claude
