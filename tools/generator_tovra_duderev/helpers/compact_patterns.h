// The compact array of the Pattern Sequencer and the Tracker: a marker, the
// nine header values, then per pattern its metadata, a flag and, only when
// the flag is 1.0, its step values. Empty patterns shrink to their metadata
// and the flag.
#pragma once

#include "tools/generator_tovra_duderev/helpers/sequencer_header.h"

namespace duderev::helpers {

class CompactPatternModel : public SequencerHeaderModel {
public:
    // The array the engine is fed and the patch saves.
    Sequence _emit_compact() const;
    Sequence get_data() const override { return _emit_compact(); }
    bool has_save_data() const override { return true; }
    Sequence get_save_data() const override { return _emit_compact(); }
    // The edit pattern; a stored record shorter than a full one is first
    // replaced by the default record.
    Sequence& _edit_pat();

protected:
    CompactPatternModel(int max_repeats, double marker, int meta_floats, int step_floats)
        : SequencerHeaderModel(max_repeats), marker_(marker), meta_(meta_floats), steps_(step_floats) {}
    virtual Sequence default_record() const = 0;
    // The value of step position i of an empty pattern.
    virtual double empty_step(std::size_t i) const = 0;
    // Whether a pattern's steps hold anything worth sending.
    virtual bool has_steps(Sequence::const_iterator steps, Sequence::const_iterator end) const = 0;
    // Appends a pattern's compact body; a short record reads as its default past its end.
    void append_body(const Sequence& pattern, Sequence& out) const;
    // Reads a compact array (first value the marker): false for fewer than 10
    // values. A pattern that has no room for its metadata and flag, and every
    // later one, takes the default; steps cut short keep what is there and
    // are filled with empty values.
    bool read_compact(const Sequence& data);

private:
    double marker_;
    std::size_t meta_;
    std::size_t steps_;
};

}  // namespace duderev::helpers
