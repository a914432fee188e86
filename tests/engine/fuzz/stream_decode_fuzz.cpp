// libFuzzer target of the stream decoder: arbitrary bytes, handed over in
// chunks of varying size as the network would, go through the format sniffing,
// libmpg123, stb_vorbis and the resampler. Nothing may crash, every frame must
// be finite, and the bytes held back never pass the decoder's cap. The first
// byte picks the engine rate and the second the chunk size; the rest is the
// stream (the seeds begin with 1, 40: 48 kHz in chunks of 681 bytes).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "modules/stream/stream_decoder.h"

namespace {

struct Sink {
    uint64_t frames = 0;
};

// Enough output for any input the run feeds; past it frames are dropped, as
// when the module stops.
constexpr uint64_t kMaxFrames = 1u << 24;

bool sink(void* context, float left, float right) {
    auto* s = static_cast<Sink*>(context);
    if (!std::isfinite(left) || !std::isfinite(right)) __builtin_trap();
    return ++s->frames < kMaxFrames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    constexpr float kRates[] = {44100.0f, 48000.0f, 96000.0f, 22050.0f};
    const float rate = kRates[data[0] & 3];
    const size_t chunk = 1 + static_cast<size_t>(data[1]) * 17;
    Sink s;
    tovra::StreamDecoder decoder(rate, &sink, &s);
    for (size_t at = 2; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        decoder.append(data + at, n);
        if (decoder.decode() != tovra::StreamDecoder::Result::kNeedMore) break;
        if (decoder.unread() > tovra::StreamDecoder::kMaxPendingBytes + chunk) __builtin_trap();
        if (decoder.buffered() > decoder.unread() + tovra::StreamDecoder::kCompactAfter + chunk) __builtin_trap();
    }
    return 0;
}
