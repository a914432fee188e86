// The seam of a second audio driver backend that another platform provides.
// Here every call reports that it is not supported.
#pragma once

namespace tovra::dsp_asio {

int start(const char* device_name, int sample_rate, int buffer_frames);  // always -2 here
void stop();
bool is_running();
const char* last_error();

}  // namespace tovra::dsp_asio
