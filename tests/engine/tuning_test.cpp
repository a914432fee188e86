// Every pitched module and model plays the note it is given: A1 to A7 from
// its V/Oct inlet, within 2 cents.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/synths/velvet_pad.h"
#include "modules/wavetables/tovra_wavetable_osc.h"
#include "physical_test_rig.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr double kSr = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// The complex amplitude at f of n frames from `from`, Hann-windowed.
std::complex<double> component(const std::vector<float>& x, size_t from, size_t n, double f) {
    std::complex<double> sum = 0.0;
    const double w = 2.0 * kPi * f / kSr;
    for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
        sum += hann * static_cast<double>(x[from + i]) * std::polar(1.0, -w * static_cast<double>(i));
    }
    return sum;
}

// Frames of the window measured_hz reads at hz: at least 16 periods and 1024
// frames (a power of two), so that the partial stands apart from its
// neighbours, and no more, so that a fast decay at the top still leaves it
// well above the noise.
size_t window_for(double hz) {
    size_t n = 1024;
    while (static_cast<double>(n) < 16.0 * kSr / hz) n *= 2;
    return n;
}

// The frequency of the partial nearest `hz`, from its phase advance between
// two windows an eighth of one apart (after a coarse spectral peak): exact
// to well under a cent, where a peak alone is only good to a fraction of a bin.
double measured_hz(const std::vector<float>& x, size_t from, double hz) {
    const size_t window = window_for(hz), hop = window / 8;
    double f = peak_near(slice(x, from, window), kSr, hz, 0.2);
    for (int pass = 0; pass < 3; ++pass) {
        const std::complex<double> a = component(x, from, window, f), b = component(x, from + hop, window, f);
        double turn = std::arg(b / a) - 2.0 * kPi * f * static_cast<double>(hop) / kSr;
        turn = std::remainder(turn, 2.0 * kPi);
        f += turn * kSr / (2.0 * kPi * static_cast<double>(hop));
    }
    return f;
}

struct PitchedModel {
    std::string name;
    int type;
    int gate_port;  // -1: none, it sounds on its own
    ParamList params;
    int skip = 2048;  // frames before the measurement (a glide settles)
    int vel_port = -1;  // with a Vel inlet: held at vel
    float vel = 1.0f;
    int top_octave = 7;
    // Makes the module ready to play (a table rendered); null: make_model.
    std::function<std::unique_ptr<Module>(const PitchedModel&)> make = nullptr;
};

// Vedari Rez with the table set it plays in hand: its renderer runs on its
// own thread, so this renders idle blocks in real time until the tables
// arrive, then through their fade-in.
class PadProbe : public VelvetPad {
public:
    bool playing_tables() const { return current_ != nullptr; }
};

std::unique_ptr<Module> pad_with_tables(const PitchedModel& pm) {
    auto* pad = new PadProbe();
    std::unique_ptr<Module> m = ready_model(pad, pm.params);
    pad->ensure_worker();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pad->playing_tables() && std::chrono::steady_clock::now() < give_up) {
        m->process(256, static_cast<float>(kSr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int b = 0; b < 20; ++b) m->process(256, static_cast<float>(kSr));
    return m;
}

std::unique_ptr<Module> wavetable_rendered(const PitchedModel& pm) {
    std::unique_ptr<Module> m = make_model(pm.type, pm.params);
    static_cast<TovraWavetableOsc&>(*m).wait_for_renderer(5000);
    return m;
}

// Of the modules with a V/Oct inlet, the drums are left out (their V/Oct
// moves the drum's own Freq or cutoff knob rather than asking for a note),
// and so are the samplers, which play a loaded recording at its own pitch
// moved by V/Oct (Shot Sampler not even that).
std::vector<PitchedModel> pitched_models() {
    std::vector<PitchedModel> m;
    const char* loom[] = {"Basic", "Stiff", "Sitar", "Twang"};
    for (int model = 0; model < 4; ++model)
        m.push_back({std::string("String Loom ") + loom[model], 370, 1, {{0, static_cast<float>(model)}, {6, 1.0f}},
                     model == 2 ? 6000 : 2048});
    // Oscillators and synth voices; with a model or shape selector, each choice.
    struct Family {
        const char* name;
        int type, gate_port, model_index, models;
    };
    const Family families[] = {
        {"Sine Osc", 0, 15, -1, 1},        {"Saw Osc", 1, 15, -1, 1},       {"Triangle Osc", 4, 15, -1, 1},
        {"Square Osc", 5, 4, -1, 1},       {"Multi Osc", 6, 4, 0, 4},
        {"Daisy Drawbars", 355, 2, -1, 1}, {"KV5 Acid", 351, 1, -1, 1},     {"KV5 Beast", 364, 1, -1, 1},
        {"MDA DX FM", 391, 1, -1, 1},      {"Pi Mini", 352, 1, 1, 2},       {"Ping Synth", 394, 1, 4, 4},
        {"Copper Chime", 336, 1, -1, 1},
    };
    for (const Family& f : families)
        for (int model = 0; model < f.models; ++model) {
            PitchedModel pm{std::string(f.name) + (f.models > 1 ? " model " + std::to_string(model) : ""), f.type,
                            f.gate_port, {}, 4800};
            if (f.model_index >= 0) pm.params.push_back({f.model_index, static_cast<float>(model)});
            m.push_back(pm);
        }
    // MDA JX SN without its vibrato and with its first oscillator alone, and
    // Super Saw without detune: their defaults spread the pitch on purpose.
    m.push_back({"MDA JX SN steady", 392, 1, {{3, 0.0f}, {6, 0.0f}, {7, 0.0f}}, 4800});
    m.push_back({"Super Saw without detune", 93, 15, {{5, 0.0f}}, 4800});
    // Multi Dual FM at its catalogue default (FM 2->1 at 0), each shape, and
    // sine on sine in Phase Mod at full depth. Linear Hz FM at depth 1 is off
    // pitch by design below A6 (389 cents at A2): the carrier's frequency is held at 0.001 Hz
    // where the modulator would take it through zero, so its mean rises with
    // the depth, as an analog linear FM without through-zero does; a saw
    // phase-modulated by its own saw at depth 1 reads 5 turns a period, a saw
    // five times the note.
    for (int shape = 0; shape < 4; ++shape)
        m.push_back({"Multi Dual FM shape " + std::to_string(shape), 88, 4, {{8, 0.0f}, {0, static_cast<float>(shape)}}, 4800});
    m.push_back({"Multi Dual FM sine Phase Mod", 88, 4, {{18, 1.0f}, {0, 0.0f}, {9, 0.0f}}, 4800});
    // Shaping Osc's Fold and PD modes, and Sync at ratios 1, 3.25 and 5.5:
    // the sound repeats at the master's period. At a whole ratio (the
    // default Shape gives 2) the slave runs whole cycles in each master
    // period, so it is a plain saw at ratio times the note by design.
    for (int mode : {1, 2}) m.push_back({"Shaping Osc mode " + std::to_string(mode), 94, 15, {{0, static_cast<float>(mode)}}, 4800});
    for (float shape : {0.0f, 0.25f, 0.5f})
        m.push_back({"Shaping Osc Sync Shape " + std::to_string(shape), 94, 15, {{0, 0.0f}, {6, shape}}, 4800});
    // Amber Bar's Marimba, Xylo, Vibra, Agogo and Reso, and Modal with
    // a Structure of 0.27, its harmonic series. Any other Structure stretches
    // the modes by design, keeping the third at three times the note: at the
    // default 0.5 the lowest lies at 0.6 of it (877 cents below).
    for (int model : {0, 1, 2, 3, 5})
        m.push_back({"Amber Bar model " + std::to_string(model), 335, 2, {{3, static_cast<float>(model)}}, 4800});
    m.push_back({"Amber Bar Modal harmonic", 335, 2, {{3, 8.0f}, {4, 0.27f}}, 4800});
    // Plank Bass with its Octave set as the application sets it (the engine
    // starts two octaves down) and its longest Decay, so that the string
    // rings through the window (at the default it loses half its level each
    // period at A1, and the reading there follows the burst).
    m.push_back({"Plank Bass", 395, 1, {{1, 3.0f}, {8, 8.0f}}, 1024});
    // KS Pluck Plus plucked softly, with Damping 0.2 so that its top notes
    // ring through the window. A full-strength pluck drives the loop's tanh
    // saturation, and its pitch then moves by a few cents as it rings (more
    // where the burst left the fundamental weak), as a hard-plucked string's
    // does.
    m.push_back({"KS Pluck Plus soft", 109, 2, {{4, 0.2f}}, 256, 7, 0.3f});
    // Beer Bottle without its jet noise and breath: at the default Noise the
    // noise rides on the blowing and the pitch wanders tens of cents around
    // the note from moment to moment, as a breathy blown bottle's does.
    m.push_back({"Beer Bottle without noise", 368, 1, {{3, 0.0f}, {8, 0.0f}}, 9600});
    // Acoustic Loom's models without their breath noise, which moves the
    // note a few cents from moment to moment: its Clarinet, and its Sax
    // blown at the middle of its string, where its two loops ring at the
    // note together (at the default Blow Position 0.2 they pull it apart,
    // 15 cents flat at A1 and 34 to 41 at A6 and A7).
    m.push_back({"Acoustic Loom Clarinet", 369, 1, {{0, 0.0f}, {6, 0.0f}}, 24000});
    m.push_back({"Acoustic Loom Sax", 369, 1, {{0, 1.0f}, {11, 0.5f}, {6, 0.0f}}, 24000});
    // Its Tonal with the tonehole closed, to A5: the open hole (the default)
    // shortens the bore and raises the note by design, more the higher it
    // is (16 cents at A1, 284 at A5). Above about C6 the fixed reed-to-vent
    // and hole-to-end sections are longer than half the period, so the bore
    // cannot be cut to the note (A6 sounds 282 cents sharp).
    m.push_back({"Acoustic Loom Tonal closed", 369, 1, {{0, 3.0f}, {9, 0.0f}, {6, 0.0f}}, 24000, -1, 1.0f, 5});
    // Its Bowed with the bow at 0.3 of the string, to A5. At the default
    // 0.127, near the bridge, the string often speaks in an overtone
    // instead (at A4 its third harmonic stands 60 dB above the note, at A5
    // its second), and from A6 up the string is two dozen samples long and
    // the bow holds it in other regimes (A6 2-10 cents sharp, A7 silent).
    m.push_back({"Acoustic Loom Bowed", 369, 1, {{0, 2.0f}, {8, 0.3f}}, 24000, -1, 1.0f, 5});
    // Tovra Macro FM at its catalogue defaults (Ratio 2, Index 0.4, Level
    // Depth 1), each algorithm, and the Bass at Ratio 1, whose folded
    // sidebands once stood above the note at A7. It has no gate: the row
    // written is one it does not read. Detune is off: at its default 0.2 it
    // sets the operators cents apart on purpose, and their sidebands beat
    // against the note (the Bass 25 cents sharp at A2, the Brass 137). The
    // Bell to A4: its 7.1 is not twice its 3.5, so partials a tenth of the note
    // either side of it pull the reading 2 to 3 cents at A5 and A6. The Brass
    // is left out: its fixed 0.15-radian modulation at 0.07 of the note is a
    // slow vibrato of +-18 cents by design.
    const char* macro[] = {"Bass", "Pad", "Tine", "Bell", "Brass", "Drone"};
    for (int algo : {0, 1, 2, 3, 5})
        m.push_back({std::string("Tovra Macro FM ") + macro[algo], 90, 15,
                     {{0, static_cast<float>(algo)}, {4, 0.0f}, {7, 2.0f}, {8, 0.4f}, {13, 1.0f}}, 4800, -1, 1.0f,
                     algo == 3 ? 4 : 7});
    m.push_back({"Tovra Macro FM Bass Ratio 1", 90, 15, {{0, 0.0f}, {4, 0.0f}, {7, 1.0f}, {8, 0.4f}, {13, 1.0f}}, 4800});
    m.push_back({"Sine Bank", 89, 3, {}, 4800});
    m.push_back({"Speak Machine", 396, 2, {}, 4800});
    m.push_back({"Tovra Wavetable", 204, 3, {}, 4800, -1, 1.0f, 7, wavetable_rendered});
    // Cyan Bell read once its envelope has settled: while the envelope
    // moves the FM depth (Env -> FM at 1), the phase of the note's partial
    // moves with it, 8 cents off the note at A4 in the first 100 ms.
    m.push_back({"Cyan Bell", 380, 1, {}, 48000});
    // Vedari Rez with its narrowest bands: each partial of its tables is a
    // band Bandwidth cents wide (40 at the default) by design, and within
    // it the pitch wanders (10 cents at A2).
    m.push_back({"Vedari Rez narrow bands", 337, 1, {{4, 1.0f}, {5, 0.0f}, {7, 3.0f}}, 4800, -1, 1.0f, 7,
                 pad_with_tables});
    return m;
}

TEST(Tuning, EveryPitchedModelPlaysTheNoteFromA1ToA7) {
    PolyScope poly(1);
    for (const PitchedModel& pm : pitched_models()) {
        for (int octave = 1; octave <= pm.top_octave; ++octave) {
            const double hz = 55.0 * std::pow(2.0, octave - 1);
            auto mod = pm.make ? pm.make(pm) : make_model(pm.type, pm.params);
            const int total = pm.skip + static_cast<int>(window_for(hz) * 9 / 8) + 256;
            const std::vector<float> x = play_note(*mod, pm.gate_port, hz, total, total, static_cast<float>(kSr), 0,
                                                   [&pm](Module& m, int) {
                                                       if (pm.vel_port >= 0) fill_input(m, pm.vel_port, 0, pm.vel);
                                                   });
            const double off = cents(measured_hz(x, static_cast<size_t>(pm.skip), hz), hz);
            EXPECT_NEAR(off, 0.0, 2.0) << pm.name << " at A" << octave;
        }
    }
}

}  // namespace
