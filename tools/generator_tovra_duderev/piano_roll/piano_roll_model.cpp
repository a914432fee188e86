/*
 * Keeps the roll's patterns as flat number records and turns them into the one list that is saved,
 * and back again. Saving writes the header, the scroll flag and the records end to end, so loading
 * finds each record only through the note count of the one before it. Reading or replacing notes
 * and the loop touches just the pattern at the edit index.
 */
#include "piano_roll_model.h"

#include <algorithm>

#include "tools/generator_tovra_duderev/helpers/py_math.h"

namespace duderev::piano_roll {

using helpers::MidiNote;
using helpers::trunc_int;
using nodes::Sequence;
using Json = nodes::SequencerModel::Json;

PianoRollModel::PianoRollModel() : SequencerHeaderModel(_MAX_REPEATS) { _patterns.assign(NUM_PATTERNS, _default_pattern_flat()); }

Sequence PianoRollModel::get_data() const {
    std::size_t total = _HEADER;
    for (const Sequence& p : _patterns) total += p.size();
    Sequence out;
    out.reserve(total);
    _append_header(out);
    out.push_back(_scroll ? 1.0 : 0.0);
    for (const Sequence& p : _patterns) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns false on a list shorter than the header, before anything has been changed. The scroll
// flag is the header's tenth and last value, so the first record starts right behind it.
std::optional<bool> PianoRollModel::load_data(const Sequence& d) {
    const std::size_t n = d.size();
    if (n < std::size_t(_HEADER)) return false;
    _read_header(d, 0);
    _scroll = d[9] >= 0.5;
    std::size_t offset = _HEADER;
    for (Sequence& pattern : _patterns) {
        // The offset stays put here, so once the list runs out the remaining patterns become the
        // default too.
        if (n - offset < 3) {
            pattern = _default_pattern_flat();
            continue;
        }
        // A count the list cannot hold shrinks to the whole notes it does hold.
        const std::size_t whole = (n - offset - 3) / 4;
        // With 14 values left and a declared count of 5, whole is (14 - 3) / 4 = 2, so two notes
        // are read and the offset moves by 11. A negative count becomes 0. The offset thus never
        // passes n, and the unsigned n - offset cannot wrap.
        const int declared = std::max(0, trunc_int(d[offset + 2]));
        const std::size_t count = std::min(std::size_t(declared), whole);
        pattern.assign(d.begin() + std::ptrdiff_t(offset), d.begin() + std::ptrdiff_t(offset + 2));
        pattern.push_back(double(count));
        const auto notes = d.begin() + std::ptrdiff_t(offset + 3);
        pattern.insert(pattern.end(), notes, notes + std::ptrdiff_t(4 * count));
        offset += 3 + 4 * count;
    }
    _mirroring = false;
    return true;
}

std::optional<QSizeF> PianoRollModel::reserved_view_size() const {
    const double f = (_size_idx == 0 || _size_idx == 1) ? _SIZE_TABLE[_size_idx] : 1.0;
    return QSizeF(_BASE_W * f, _BASE_H * f);
}

nodes::SequencerModel::Notes PianoRollModel::dump_notes() {
    const Sequence& p = _patterns[std::size_t(_edit_index)];
    Notes notes;
    if (p.size() < 3) return notes;
    const int count = trunc_int(p[2]);
    for (int k = 0; k < count; ++k) {
        const std::size_t at = 3 + 4 * std::size_t(k);
        // A count larger than the record ends the list at the last whole note.
        if (at + 4 > p.size()) break;
        notes.push_back(MidiNote{p[at], p[at + 1], trunc_int(p[at + 2]), p[at + 3], 0});
    }
    return notes;
}

// Replaces the notes but keeps the pattern's loop, and returns {kept, dropped}. Notes on channels
// not asked for are skipped without counting as dropped.
std::vector<int> PianoRollModel::apply_notes(const Notes& notes, const std::optional<std::vector<int>>& channels) {
    Notes kept;
    int dropped = 0;
    for (const MidiNote& n : notes) {
        if (channels && std::find(channels->begin(), channels->end(), n.channel) == channels->end()) continue;
        if (n.start_beat >= _max_beat() || n.pitch < 0 || n.pitch > 127) {
            ++dropped;
            continue;
        }
        kept.push_back(n);
    }
    // Stable, so notes with equal start and pitch keep their incoming order.
    std::stable_sort(kept.begin(), kept.end(), [](const MidiNote& a, const MidiNote& b) {
        if (a.start_beat != b.start_beat) return a.start_beat < b.start_beat;
        return a.pitch < b.pitch;
    });
    Sequence& p = _patterns[std::size_t(_edit_index)];
    Sequence record{p.size() > 0 ? p[0] : 0.0, p.size() > 1 ? p[1] : 4.0, double(kept.size())};
    record.reserve(3 + 4 * kept.size());
    for (const MidiNote& n : kept) record.insert(record.end(), {n.start_beat, n.length_beats, double(n.pitch), n.velocity});
    p = std::move(record);
    return {int(kept.size()), dropped};
}

Json PianoRollModel::loop_info() const {
    const Sequence& p = _patterns[std::size_t(_edit_index)];
    Json out;
    out["length"] = p.size() > 1 ? p[1] : 4.0;
    out["unit"] = "beats";
    out["resolution_beats"] = _DEFAULT_RESOLUTION_BEATS;
    return out;
}

Json PianoRollModel::set_loop(double length) {
    // A length of 300 is applied, and reported back, as 256; 0 becomes 0.25.
    const double applied = helpers::clamp_float(length, _DEFAULT_RESOLUTION_BEATS, _max_beat());
    Sequence& p = _patterns[std::size_t(_edit_index)];
    if (p.size() < 2) p = _default_pattern_flat();
    p[1] = applied;
    Json out;
    out["applied"] = applied;
    out["unit"] = "beats";
    out["valid_values"] = nullptr;
    return out;
}

}  // namespace duderev::piano_roll
