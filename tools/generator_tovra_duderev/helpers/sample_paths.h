// Where a sample path stored in a patch points on this machine, and two small
// readers of WAV files. Patches travel between machines and systems, so a
// stored path that names nothing here is looked for by its longest tail under
// the patch's folder. None of these raises: file system errors count as a
// missing file, read errors end the reading.
#pragma once

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace duderev::helpers {

// The absolute form of a path with symbolic links and ".." parts resolved as
// far as the path exists; the rest is joined on (it need not exist).
QString real_path(const QString& path);

// An absolute path, the stored text unchanged (relative, no patch folder), or
// "" for an empty text. An empty patch folder means none.
QString resolve_sample_path(const QString& stored, const QString& patch_dir);

// The longest tail of the stored path that exists under the patch folder as a
// file (as a folder with expect_dir), not made canonical; "" when none does.
QString recover_portable_sample_path(const QString& stored, const QString& patch_dir, bool expect_dir = false);

struct WavInfo {
    std::int64_t data_offset = -1;
    std::int64_t data_size = 0;
    int block_align = 2;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loops;  // (start, end) of each "smpl" loop
};

// The data chunk, block alignment and sampler loops of a RIFF WAVE file, as
// far as they could be read.
WavInfo parse_wav_info(const QString& path);

// At most num_peaks peaks in 0..1 of the data read as 16-bit samples.
std::vector<double> extract_wav_peaks(const QString& path, std::int64_t data_offset, std::int64_t data_size,
                                      int num_peaks = 200);

}  // namespace duderev::helpers
