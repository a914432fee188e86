// libFuzzer target of the application's own WAV readers (the sample picker's
// header and loop reader, and the waveform peaks): any file gives a result
// inside the file and in range, never a crash or a read past the end.
#include <QString>

#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"
#include "tools/generator_tovra_duderev/helpers/sample_paths.h"

namespace helpers = duderev::helpers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString path = duderev::fuzzing::scratch_dir() + "/sample.wav";
    duderev::fuzzing::write_bytes(path, data, size);

    const helpers::WavInfo info = helpers::parse_wav_info(path);
    if (info.data_offset > std::int64_t(size) || info.data_size < 0) __builtin_trap();
    if (info.loops.size() > size) __builtin_trap();
    if (info.data_offset < 0) return 0;
    for (const int count : {1, 200}) {
        const std::vector<double> peaks = helpers::extract_wav_peaks(path, info.data_offset, info.data_size, count);
        if (peaks.size() > size_t(count)) __builtin_trap();
        for (const double p : peaks)
            if (!(p >= 0.0 && p <= 1.0)) __builtin_trap();
    }
    return 0;
}
