// Voices that sound nothing: the synth voices and physical models skip the
// work of a voice whose output is silent and cannot sound in the block (Gain
// 0, no gate, its strings and filters at rest). Each case renders one
// timeline twice, with the skipping on and off, from a soft reset of one
// instance or on two new instances of one seed (the same noise both times):
// the output of every voice is the same, sample for sample (a zero may
// differ in sign only), at 1 and 16 voices and blocks of 1, 64 and 256
// frames, and the skipping must have happened. The last test plays two
// instances side by side through the block render.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "modules/oscillators/daisy_drawbars.h"
#include "modules/drums/speak_machine.h"
#include "modules/physical/acoustic_loom.h"
#include "modules/physical/amber_bar.h"
#include "modules/physical/ks_pluck_plus.h"
#include "modules/physical/string_loom.h"
#include "modules/synths/mda_dx10.h"
#include "modules/synths/mda_jx10.h"
#include "modules/synths/ping_synth.h"
#include "modules/synths/plank_bass.h"
#include "modules/synths/velvet_pad.h"
#include "modules/midi/midi_parse.h"
#include "render/node_access.h"
#include "render_harness.h"
#include "test_modules.h"

namespace tovra::test {
namespace {

constexpr float kRate = 48000.0f;

// At frame `at` (rounded up to a block start): a parameter change, or the
// gate of every voice rising (with its V/Oct and velocity) or falling.
struct Step {
    enum Kind { kParam, kGateOn, kGateOff } kind;
    int at;
    int index = 0;
    float value = 0.0f;
};

struct Case {
    const char* name;
    // Every parameter a step changes starts from a value given in `params`.
    std::function<std::unique_ptr<Module>()> make;
    std::function<void(Module&, bool)> skipping;
    std::function<uint64_t(const Module&)> skipped;
    int voct_port, gate_port, vel_port;  // -1: none
    std::vector<std::pair<int, float>> params;
    std::vector<Step> steps;
    int total;        // frames
    bool voct_held;   // V/Oct stays on the inlet after the gate falls
    int outputs = 1;  // output ports compared
    // Brings a new instance to where the timeline starts (tables made).
    std::function<void(Module&)> ready = nullptr;
    // Each run on a new instance: its soft reset leaves the smoothers where
    // they stood, and its noise (if any) starts from a seed `make` fixes.
    bool fresh = false;
    // What the gate inlet holds between notes: 0 leaves the row unwritten
    // (known to be zero); a low value is written there every block.
    float gate_rest = 0.0f;
};

// The render's FTZ/DAZ mode for the length of a run.
struct FlushToZero {
    unsigned saved = _mm_getcsr();
    FlushToZero() { _mm_setcsr(saved | 0x8040); }
    ~FlushToZero() { _mm_setcsr(saved); }
};

// One input row of one voice, written as the render would: a row it wrote
// nothing to stays zero and known to be zero.
void drive_row(Module& m, int port, int v, float value, int frames) {
    if (port < 0) return;
    NodeRows& r = rows_of(m);
    float* row = m.in_buffers + port_offset(port, v);
    if (value != 0.0f) {
        for (int i = 0; i < frames; ++i) row[i] = value;
        r.in_extent[port][v] = static_cast<uint16_t>(frames);
    } else if (r.in_extent[port][v] != 0) {
        std::memset(row, 0, sizeof(float) * kMaxFrames);
        r.in_extent[port][v] = 0;
    }
}

float voct_of(int v) { return -0.75f + 0.1f * static_cast<float>(v); }

// The outputs of every voice below `voices`, frame after frame, of one run
// of the timeline from a soft reset: the same instance plays it again with
// the same noise.
std::vector<std::vector<float>> run(const Case& c, Module& mod, bool skipping, int voices, int block,
                                    uint64_t* skipped) {
    Module* m = &mod;
    for (const auto& [i, value] : c.params) m->set_param(i, value);
    m->panic();
    c.skipping(*m, skipping);
    const uint64_t skipped_before = c.skipped(*m);
    current_polyphony.store(voices);
    std::vector<std::vector<float>> out(static_cast<size_t>(voices * c.outputs));
    bool gate = false, voct = false;
    size_t next = 0;
    for (int done = 0; done < c.total; done += block) {
        const int n = std::min(block, c.total - done);
        for (; next < c.steps.size() && c.steps[next].at <= done; ++next) {
            const Step& s = c.steps[next];
            if (s.kind == Step::kParam) m->set_param(s.index, s.value);
            gate = s.kind == Step::kGateOn ? true : (s.kind == Step::kGateOff ? false : gate);
            voct = gate || (voct && c.voct_held);
        }
        for (int v = 0; v < voices; ++v) {
            drive_row(*m, c.gate_port, v, gate ? 1.0f : c.gate_rest, n);
            drive_row(*m, c.vel_port, v, gate ? 0.8f : 0.0f, n);
            drive_row(*m, c.voct_port, v, voct ? voct_of(v) : 0.0f, n);
        }
        m->process(n, kRate);
        // The render keeps a voice active while its gate is high or it
        // reports itself active.
        for (int v = 0; v < voices; ++v)
            m->set_voice_active(v, gate || (m->reports_activity && m->is_voice_internally_active(v)));
        for (int p = 0; p < c.outputs; ++p)
            for (int v = 0; v < voices; ++v) {
                auto& row = out[static_cast<size_t>(p * voices + v)];
                row.insert(row.end(), m->out(p, v), m->out(p, v) + n);
            }
    }
    *skipped = c.skipped(*m) - skipped_before;
    current_polyphony.store(kMaxVoices);
    return out;
}

// Equal samples, bit for bit; a zero of either sign matches a zero.
bool same_sample(float a, float b) {
    if (a == 0.0f && b == 0.0f) return true;
    uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

std::unique_ptr<Module> ready_instance(const Case& c) {
    std::unique_ptr<Module> m = c.make();
    m->allocate_ports(16, 16);
    rows_of(*m).inputs_tracked = true;
    for (int v = 0; v < kMaxVoices; ++v) awake_of(*m)[v] = true;
    if (c.ready) c.ready(*m);
    return m;
}

void expect_same_with_and_without_skipping(const Case& c) {
    FlushToZero ftz;
    std::unique_ptr<Module> m = ready_instance(c);
    for (int voices : {1, 16}) {
        for (int block : {1, 64, 256}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << voices << " voices, blocks of " << block
                                            << (c.gate_rest != 0.0f ? ", low gate written" : ""));
            uint64_t skipped = 0, never = 0;
            if (c.fresh) m = ready_instance(c);
            const auto fast = run(c, *m, true, voices, block, &skipped);
            if (c.fresh) m = ready_instance(c);
            const auto plain = run(c, *m, false, voices, block, &never);
            EXPECT_GT(skipped, 0u) << "no silent stretch was skipped";
            EXPECT_EQ(never, 0u);
            double energy = 0.0;
            for (size_t v = 0; v < plain.size(); ++v) {
                for (size_t i = 0; i < plain[v].size(); ++i) {
                    energy += static_cast<double>(plain[v][i]) * plain[v][i];
                    if (!same_sample(fast[v][i], plain[v][i])) {
                        ADD_FAILURE() << "row " << v << " frame " << i << ": " << fast[v][i] << " against "
                                      << plain[v][i];
                        break;
                    }
                }
            }
            EXPECT_GT(energy, 1e-3) << "the timeline sounds";
        }
    }
}

template <class T>
T& as(Module& m) {
    return static_cast<T&>(m);
}
template <class T>
const T& as(const Module& m) {
    return static_cast<const T&>(m);
}

// Daisy Drawbars at Gain 0 runs its phase on: when the Gain comes up, the
// bank goes on where the silent frames left it, across retriggers and a
// held V/Oct.
std::vector<Case> drawbars_cases() {
    auto make = [] { return std::unique_ptr<Module>(new DaisyDrawbars()); };
    auto off = [](Module& m, bool on) { as<DaisyDrawbars>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<DaisyDrawbars>(m).silent_chunks(); };
    const std::vector<std::pair<int, float>> organ = {{12, 0.0f}, {5, 1.0f}, {6, 0.5f}, {9, 0.7f},
                                                       {11, 0.3f}, {4, 0.0f}, {2, 0.0f}};
    return {
        {"drawbars, Gain up after a silent stretch", make, off, skipped, 0, 2, -1, organ,
         {{Step::kParam, 3000, 12, 1.0f}, {Step::kParam, 9000, 12, 0.0f}, {Step::kParam, 15000, 12, 0.6f}},
         20000, false},
        {"drawbars, retrig and held V/Oct", make, off, skipped, 0, 2, -1, organ,
         {{Step::kParam, 0, 4, 1.0f},
          {Step::kGateOn, 1000},
          {Step::kGateOff, 2500},
          {Step::kParam, 6000, 12, 1.0f},
          {Step::kParam, 8000, 2, 40.0f},
          {Step::kParam, 11000, 12, 0.0f},
          {Step::kGateOn, 13000},
          {Step::kParam, 15000, 12, 0.8f}},
         18000, true},
    };
}

// Each model of a loom: silence, a note on every voice, its ring-out to rest,
// and a second note long after: the skipped blocks kept the noise, the
// vibrato, the line positions and the follower where the frames would have
// left them.
template <class Loom>
std::vector<Case> loom_cases(const char* name, std::vector<std::pair<int, float>> extra) {
    auto make = [] { return std::unique_ptr<Module>(new Loom()); };
    auto off = [](Module& m, bool on) { as<Loom>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<Loom>(m).silent_blocks(); };
    std::vector<Case> cases;
    for (int model = 0; model < 4; ++model) {
        std::vector<std::pair<int, float>> params = {{0, static_cast<float>(model)}};
        params.insert(params.end(), extra.begin(), extra.end());
        cases.push_back({name, make, off, skipped, 0, 1, 2, params,
                         {{Step::kGateOn, 3000}, {Step::kGateOff, 9000}, {Step::kGateOn, 150000}, {Step::kGateOff, 156000}},
                         162000, false});
    }
    return cases;
}

// Vedari Rez with its tables made before the timeline starts.
class PadProbe : public VelvetPad {
public:
    bool has_tables() const { return published_.load() != nullptr; }
};

void make_pad_tables(Module& m) {
    auto& pad = static_cast<PadProbe&>(m);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pad.has_tables() && std::chrono::steady_clock::now() < give_up) {
        pad.process(64, kRate);
        pad.set_param(2, 1.0f);  // carries out the renderer's start
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(pad.has_tables());
    pad.process(64, kRate);  // takes the tables up
}

// Vedari Rez between notes: a voice whose envelope rests plays nothing, and
// a note starts at a table position of its own drawing.
std::vector<Case> pad_cases() {
    auto make = [] { return std::unique_ptr<Module>(new PadProbe()); };
    auto off = [](Module& m, bool on) { as<VelvetPad>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<VelvetPad>(m).silent_blocks(); };
    const std::vector<std::pair<int, float>> adsr = {{7, 20.0f}, {8, 100.0f}, {9, 0.5f}, {10, 150.0f}, {11, 0.5f}};
    std::vector<std::pair<int, float>> with_power = adsr;
    with_power.push_back({0, 1.0f});
    return {
        {"vedari rez, notes apart", make, off, skipped, 0, 1, 2, adsr,
         {{Step::kGateOn, 3000}, {Step::kGateOff, 12000}, {Step::kGateOn, 40000}, {Step::kGateOff, 46000}},
         60000, true, 2, make_pad_tables},
        {"vedari rez, power off and on between notes", make, off, skipped, 0, 1, 2, with_power,
         {{Step::kGateOn, 1000}, {Step::kGateOff, 4000}, {Step::kParam, 20000, 0, 0.0f},
          {Step::kParam, 24000, 0, 1.0f}, {Step::kGateOn, 30000}, {Step::kGateOff, 34000}},
         44000, false, 2, make_pad_tables},
    };
}

// Plank Bass: a pluck rings out to rest, the line is skipped while it holds
// zeros, and the next pluck lands at the write position the frames would
// have reached (Power off between them holds the positions still).
std::vector<Case> plank_cases() {
    auto make = [] {
        auto* p = new PlankBass();
        p->instance_seed = 0x5EEDu;
        return std::unique_ptr<Module>(p);
    };
    auto off = [](Module& m, bool on) { as<PlankBass>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<PlankBass>(m).silent_blocks(); };
    return {
        {"plank bass, plucks apart", make, off, skipped, 0, 1, 2, {{9, 30.0f}},
         {{Step::kGateOn, 3000}, {Step::kGateOff, 12000}, {Step::kGateOn, 80000}, {Step::kGateOff, 90000}},
         100000, true},
        {"plank bass, power off between plucks", make, off, skipped, 0, 1, 2, {{9, 20.0f}, {4, 0.8f}, {0, 1.0f}},
         {{Step::kGateOn, 2000},
          {Step::kGateOff, 6000},
          {Step::kParam, 50000, 0, 0.0f},
          {Step::kParam, 56000, 0, 1.0f},
          {Step::kParam, 60000, 4, 0.2f},
          {Step::kGateOn, 70000},
          {Step::kGateOff, 76000}},
         84000, false, 1, nullptr, true},
    };
}

// KS Pluck Plus, in its eight-lane and its one-voice form: a pluck rings out
// to rest and the next one starts from where the frames would have left the
// lines and the follower; a control moved between plucks is taken up.
std::vector<Case> pluck_cases() {
    std::vector<Case> cases;
    for (bool scalar : {false, true}) {
        auto make = [scalar] {
            auto* p = new KSPluckPlus();
            p->use_scalar_voices(scalar);
            return std::unique_ptr<Module>(p);
        };
        auto off = [](Module& m, bool on) { as<KSPluckPlus>(m).skip_silence(on); };
        auto skipped = [](const Module& m) { return as<KSPluckPlus>(m).silent_blocks(); };
        cases.push_back({scalar ? "ks pluck, one voice at a time" : "ks pluck, eight lanes", make, off, skipped, 0, 2, 7,
                         {{3, 0.3f}, {5, 0.5f}, {4, 0.5f}},
                         {{Step::kGateOn, 3000},
                          {Step::kGateOff, 6000},
                          {Step::kParam, 40000, 5, 0.8f},
                          {Step::kParam, 44000, 4, 0.2f},
                          {Step::kGateOn, 60000},
                          {Step::kGateOff, 64000}},
                         80000, true});
    }
    return cases;
}

// Speak Machine, both models: a voice that has faded out after its release
// is skipped until its next gate, which speaks as before.
std::vector<Case> speak_cases() {
    auto make = [] { return std::unique_ptr<Module>(new SpeakMachine()); };
    auto off = [](Module& m, bool on) { as<SpeakMachine>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<SpeakMachine>(m).silent_blocks(); };
    std::vector<Case> cases;
    for (float model : {0.0f, 1.0f})
        cases.push_back({"speak machine", make, off, skipped, 0, 2, 5, {{4, model}, {5, 0.3f}},
                         {{Step::kGateOn, 3000},
                          {Step::kGateOff, 9000},
                          {Step::kParam, 20000, 5, 0.7f},
                          {Step::kGateOn, 30000},
                          {Step::kGateOff, 36000}},
                         48000, true, 1, nullptr, true});
    return cases;
}

// Ping Synth, its pitched and its noise waves: between pings nothing of a
// voice moves, so the next ping starts where the last one left it.
std::vector<Case> ping_cases() {
    auto make = [] {
        auto* p = new PingSynth();
        p->instance_seed = 0x5EEDu;
        return std::unique_ptr<Module>(p);
    };
    auto off = [](Module& m, bool on) { as<PingSynth>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<PingSynth>(m).silent_blocks(); };
    std::vector<Case> cases;
    for (float wave : {0.0f, 3.0f, 5.0f})
        cases.push_back({"ping synth", make, off, skipped, 0, 1, 2, {{4, wave}, {5, 80.0f}, {0, 1.0f}},
                         {{Step::kGateOn, 3000},
                          {Step::kGateOff, 3500},
                          {Step::kParam, 12000, 0, 0.0f},
                          {Step::kParam, 14000, 0, 1.0f},
                          {Step::kGateOn, 20000},
                          {Step::kGateOff, 21000}},
                         30000, true, 1, nullptr, true});
    return cases;
}

// The two MDA synths: once a voice's envelope has fallen to rest nothing of
// it moves until its next gate.
template <class Synth>
Case mda_case(const char* name) {
    auto make = [] { return std::unique_ptr<Module>(new Synth()); };
    auto off = [](Module& m, bool on) { as<Synth>(m).skip_silence(on); };
    auto skipped = [](const Module& m) { return as<Synth>(m).silent_blocks(); };
    return {name, make, off, skipped, 0, 1, 2, {{0, 1.0f}},
            {{Step::kGateOn, 3000},
             {Step::kGateOff, 8000},
             {Step::kParam, 40000, 0, 0.0f},
             {Step::kParam, 44000, 0, 1.0f},
             {Step::kGateOn, 60000},
             {Step::kGateOff, 64000}},
            90000, true, 1, nullptr, true};
}

// Amber Bar, a fixed bar and the Modal body, eight lanes and one voice at a
// time: once the modes have rung down to rest the voice is skipped, and the
// next strike (after the controls moved) rings as before.
std::vector<Case> bar_cases() {
    std::vector<Case> cases;
    for (float model : {2.0f, 8.0f})
        for (bool scalar : {false, true}) {
            auto make = [scalar] {
                auto* b = new AmberBar();
                b->use_scalar_voices(scalar);
                return std::unique_ptr<Module>(b);
            };
            auto off = [](Module& m, bool on) { as<AmberBar>(m).skip_silence(on); };
            auto skipped = [](const Module& m) { return as<AmberBar>(m).silent_blocks(); };
            cases.push_back({"amber bar", make, off, skipped, 0, 2, 3, {{3, model}, {5, 0.1f}, {4, 0.5f}, {6, 0.5f}},
                             {{Step::kGateOn, 3000},
                              {Step::kGateOff, 4000},
                              {Step::kParam, 50000, 5, 0.2f},
                              {Step::kParam, 52000, 6, 0.7f},
                              {Step::kGateOn, 70000},
                              {Step::kGateOff, 71000}},
                             100000, true});
        }
    return cases;
}

// Every case again with a low gate written between the notes, as a wired
// gate source leaves it: the gate is read to stay low, not taken for zero.
std::vector<Case> with_low_gates(std::vector<Case> cases) {
    const size_t n = cases.size();
    for (size_t i = 0; i < n; ++i) {
        Case low = cases[i];
        low.gate_rest = 0.3f;
        cases.push_back(low);
    }
    return cases;
}

class SilentVoices : public testing::TestWithParam<Case> {};

TEST_P(SilentVoices, SameOutputWithAndWithoutSkipping) { expect_same_with_and_without_skipping(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AcousticLoom, SilentVoices,
                         testing::ValuesIn(with_low_gates(loom_cases<AcousticLoom>("acoustic loom", {{13, 0.3f}}))),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(StringLoom, SilentVoices, testing::ValuesIn(with_low_gates(loom_cases<StringLoom>("string loom", {{6, 0.3f}}))),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(VedariRez, SilentVoices, testing::ValuesIn(with_low_gates(pad_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(PlankBass, SilentVoices, testing::ValuesIn(with_low_gates(plank_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(KSPluckPlus, SilentVoices, testing::ValuesIn(with_low_gates(pluck_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(SpeakMachine, SilentVoices, testing::ValuesIn(with_low_gates(speak_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(PingSynth, SilentVoices, testing::ValuesIn(with_low_gates(ping_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(Mda, SilentVoices,
                         testing::ValuesIn(with_low_gates({mda_case<MdaDX10>("mda dx10"), mda_case<MdaJX10>("mda jx10")})),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.index % 2 == 0 ? "DX10" : "JX10") + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(AmberBar, SilentVoices, testing::ValuesIn(with_low_gates(bar_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });
INSTANTIATE_TEST_SUITE_P(DaisyDrawbars, SilentVoices, testing::ValuesIn(with_low_gates(drawbars_cases())),
                         [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// Through the block render: a keyboard's notes parsed into V/Oct, gate and
// velocity play two instances side by side, one skipping its silent voices
// and one not, across notes, releases, sleep and wake. Every block of both
// is the same, with the voices left to sleep and with a module that keeps
// every voice awake (as a busy patch does), under which the silent voices
// are skipped. (Modules whose noise follows a per-instance seed are left to
// the cases above.)
struct EngineCase {
    const char* name;
    std::function<Module*(bool skipping)> make;
    std::function<uint64_t(const Module&)> skipped;
    int gate_port, vel_port;
};

class SilentVoicesInTheRender : public testing::TestWithParam<EngineCase> {};

TEST_P(SilentVoicesInTheRender, SameBlocksWithAndWithoutSkipping) {
    const EngineCase& c = GetParam();
    constexpr int kKeys = 1, kParse = 2, kFast = 3, kPlain = 4, kOut = 5, kKeeper = 6;
    for (int voices : {1, 16}) {
        for (bool kept : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << voices << " voices" << (kept ? ", kept awake" : ""));
            RenderHarness h;
            engine_set_max_polyphony(voices);
            h.add(kKeys, 14);
            h.add(kParse, 319);
            h.add_module(kFast, c.make(true));
            h.add_module(kPlain, c.make(false));
            h.add(kOut, 3);
            if (kept) {
                auto* keeper = new ProbeModule();
                keeper->is_poly = true;
                keeper->reports_activity = true;  // every voice, every block
                h.add_module(kKeeper, keeper);
            }
            h.wire(kKeys, 0, kParse, 0);
            for (int id : {kFast, kPlain}) {
                h.wire(kParse, MidiParseCore::kVOct, id, 0);
                h.wire(kParse, MidiParseCore::kGate, id, c.gate_port);
                h.wire(kParse, MidiParseCore::kVelocity, id, c.vel_port);
            }
            h.wire(kFast, 0, kOut, 0);
            h.wire(kPlain, 0, kOut, 1);
            h.publish();
            const Module* fast = h.module(kFast);
            const Module* plain = h.module(kPlain);
            int differ = 0;
            double energy = 0.0;
            auto blocks = [&](int n, int frames) {
                for (int b = 0; b < n; ++b) {
                    h.render(frames);
                    for (int v = 0; v < voices; ++v)
                        for (int i = 0; i < frames; ++i) {
                            const float a = fast->out_buffers[port_offset(0, v) + i];
                            const float want = plain->out_buffers[port_offset(0, v) + i];
                            energy += static_cast<double>(want) * want;
                            differ += !same_sample(a, want);
                        }
                }
            };
            blocks(40, 128);
            for (uint8_t note : {48, 55, 60}) engine_send_raw_midi(kKeys, 0x90, note, 90);
            blocks(40, 128);
            for (uint8_t note : {48, 55, 60}) engine_send_raw_midi(kKeys, 0x80, note, 0);
            blocks(600, 128);
            engine_send_raw_midi(kKeys, 0x90, 62, 70);
            blocks(30, 64);
            engine_send_raw_midi(kKeys, 0x80, 62, 0);
            blocks(100, 256);
            EXPECT_EQ(differ, 0);
            EXPECT_GT(energy, 1e-3);
            if (kept) EXPECT_GT(c.skipped(*fast), 0u);
            EXPECT_EQ(c.skipped(*plain), 0u);
        }
    }
}

template <class T>
std::function<Module*(bool)> maker() {
    return [](bool on) {
        T* m = new T();
        m->skip_silence(on);
        return static_cast<Module*>(m);
    };
}
template <class T>
std::function<uint64_t(const Module&)> counter() {
    return [](const Module& m) { return static_cast<const T&>(m).silent_blocks(); };
}

INSTANTIATE_TEST_SUITE_P(
    Synths, SilentVoicesInTheRender,
    testing::Values(EngineCase{"ping synth", maker<PingSynth>(), counter<PingSynth>(), 1, 2},
                    EngineCase{"mda dx10", maker<MdaDX10>(), counter<MdaDX10>(), 1, 2},
                    EngineCase{"mda jx10", maker<MdaJX10>(), counter<MdaJX10>(), 1, 2},
                    EngineCase{"speak machine", maker<SpeakMachine>(), counter<SpeakMachine>(), 2, 5},
                    EngineCase{"plank bass",
                               [](bool on) {
                                   auto* m = new PlankBass();
                                   m->instance_seed = 0x5EEDu;
                                   m->skip_silence(on);
                                   m->panic();
                                   return static_cast<Module*>(m);
                               },
                               counter<PlankBass>(), 1, 2}),
    [](const testing::TestParamInfo<EngineCase>& i) { return "case" + std::to_string(i.index); });

}  // namespace
}  // namespace tovra::test
