// The commented templates written to the user preset lists when they are
// missing: "Presets/RTL-SDR/RTL-SDR Presets.txt" and
// "Presets/Stream/Stream In User URLs.txt".
#pragma once

namespace duderev {

extern const char* const kRtlUserFileTemplate;
extern const char* const kStreamUserFileTemplate;

}  // namespace duderev
