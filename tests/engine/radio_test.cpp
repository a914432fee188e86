// The RTL-SDR radio without rtl_tcp: the demodulator fed with I/Q bytes made
// here (the worker's own path from received bytes to the audio ring), the
// render's read of the ring, the RF spectrum and the C interface queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "modules/radio/rtl_demod.h"
#include "modules/radio/rtl_process.h"
#include "modules/radio/rtl_sdr.h"
#include "render_harness.h"
#include "spectrum_test_util.h"
#include "tests/support/engine/levels.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::RenderHarness;

// One second is 2048000 I/Q pairs, or 4096000 bytes, and gives 48000 audio frames.
constexpr double kIqRate = 2048000.0;
constexpr float kRate = 48000.0f;

// 8-bit I/Q of a carrier whose frequency offset from the tuned centre is
// hz(t), at 2.048 MS/s.
std::vector<uint8_t> fm_bytes(double seconds, const std::function<double(double)>& hz, double amplitude = 100.0) {
    const size_t n = static_cast<size_t>(seconds * kIqRate);
    std::vector<uint8_t> bytes(2 * n);
    double phase = 0.0;
    for (size_t k = 0; k < n; ++k) {
        // The phase is summed sample by sample, so a changing frequency leaves no jumps. An offset
        // of 100 kHz advances it by 2 pi x 100000 / 2048000 = 0.307 radians per pair.
        phase += 2.0 * M_PI * hz(static_cast<double>(k) / kIqRate) / kIqRate;
        if (phase > M_PI) phase -= 2.0 * M_PI;
        bytes[2 * k] = static_cast<uint8_t>(std::lround(127.5 + amplitude * std::cos(phase)));
        bytes[2 * k + 1] = static_cast<uint8_t>(std::lround(127.5 + amplitude * std::sin(phase)));
    }
    return bytes;
}

// Everything queued in the audio ring, taken as the render thread would.
std::vector<float> take_ring(RtlSdr& radio) {
    RadioAudioRing& ring = radio.audio_ring();
    std::vector<float> out;
    uint32_t r = ring.read.load();
    // The write position is read once, so the loop has a fixed end. Equal positions mean an empty
    // ring.
    const uint32_t w = ring.write.load();
    while (r != w) {
        out.push_back(ring.slots[r]);
        // The mask wraps the index, which needs kSize to be a power of two.
        r = (r + 1) & (RadioAudioRing::kSize - 1);
    }
    // Moving the read position gives the slots back, so the next call returns only what was queued
    // after this one.
    ring.read.store(r);
    return out;
}

// Takes every second value from ch onwards: 0 for left and 1 for right. The list must begin with a
// left value.
std::vector<float> channel(const std::vector<float>& interleaved, int ch) {
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(ch); i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
    return out;
}

// Counts values, not frames, so stereo audio goes through channel() first. Half a second is 24000
// values, and a shorter list is returned whole.
std::vector<float> tail(const std::vector<float>& x, double seconds) {
    const size_t n = std::min(x.size(), static_cast<size_t>(seconds * kRate));
    return std::vector<float>(x.end() - static_cast<std::ptrdiff_t>(n), x.end());
}

using test::rms;

// A radio and its demodulator, fed as the worker feeds them.
struct Receiver {
    // Declared before the demodulator, which is built from a reference to the radio. Members are
    // destroyed in reverse, so the radio also outlives it.
    std::unique_ptr<RtlSdr> radio = std::make_unique<RtlSdr>();
    RtlDemod demod{*radio};

    // The mode is set before the first update, so the demodulator starts out configured for it.
    explicit Receiver(int mode) {
        radio->set_param(RtlSdr::kRadioMode, static_cast<float>(mode));
        demod.begin(kRate);
        demod.update();
    }
    void feed(const std::vector<uint8_t>& bytes, size_t chunk = 16384) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            // Parameters are taken over between chunks. The default 16384 bytes are 8192 pairs, or
            // 4 ms of signal.
            demod.update();
            demod.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        }
    }
};

// WFM broadcast (pilot sin, subcarrier sin of twice its phase): a 1 kHz tone
// on the left channel only, with or without the pilot.
std::vector<uint8_t> wfm_left_tone(double seconds, bool pilot) {
    return fm_bytes(seconds, [pilot](double t) {
        const double left = std::sin(2.0 * M_PI * 1000.0 * t);
        const double pilot_phase = 2.0 * M_PI * 19000.0 * t;
        // With the right channel silent, sum and difference are both equal to the left signal.
        // Half of it is sent directly and half on the 38 kHz subcarrier, so a stereo decoder adds
        // them on the left and cancels them on the right.
        const double mpx = 0.5 * left + 0.5 * left * std::sin(2.0 * pilot_phase);
        // The programme deviates by up to 30 kHz and the pilot adds 15 kHz. Without the pilot the
        // subcarrier is still there, so a receiver must look for the pilot itself.
        return 30000.0 * mpx + (pilot ? 15000.0 * std::sin(pilot_phase) : 0.0);
    });
}

TEST(RadioDemod, NarrowFmToneComesBackAsThatTone) {
    Receiver rx(RtlSdr::kNfm);
    rx.feed(fm_bytes(1.5, [](double t) { return 3000.0 * std::sin(2.0 * M_PI * 1000.0 * t); }));
    const std::vector<float> out = take_ring(*rx.radio);
    // 1.5 s should give about 72000 mono values. The bound of 67200 leaves room for the start of
    // the filters.
    ASSERT_GT(out.size(), static_cast<size_t>(1.4 * kRate));
    // The last half second lies behind the mute of about 0.86 s that follows the first
    // configuration.
    const std::vector<float> last = tail(out, 0.5);
    EXPECT_NEAR(test::peak_frequency(last, kRate, 100.0), 1000.0, 5.0);
    EXPECT_GT(test::tone_amplitude(last, 0, 1000.0, kRate), 0.01);
    EXPECT_FALSE(rx.radio->stereo());
    EXPECT_EQ(rx.radio->bandwidth(), 14000.0f);
}

TEST(RadioDemod, CwCarrierAtTheCentreGives700Hz) {
    Receiver rx(RtlSdr::kCw);
    // A zero offset makes all I/Q pairs the same, so the 700 Hz tone comes from the demodulator
    // and not from the input.
    rx.feed(fm_bytes(1.2, [](double) { return 0.0; }));
    // The last 0.3 s of 1.2 s begin at 0.9 s, after the initial mute.
    const std::vector<float> last = tail(take_ring(*rx.radio), 0.3);
    EXPECT_NEAR(test::peak_frequency(last, kRate, 100.0), 700.0, 4.0);
    EXPECT_GT(rms(last), 0.05);  // the AGC brings it up
}

TEST(RadioDemod, WideFmStereoSeparatesTheChannelsOnlyWithAPilot) {
    {
        Receiver rx(RtlSdr::kWfm);
        // True before any signal has arrived: stereo() follows the mode, while stereo_blend()
        // tells whether a pilot was found.
        EXPECT_TRUE(rx.radio->stereo());
        rx.feed(wfm_left_tone(2.0, true));
        const std::vector<float> out = take_ring(*rx.radio);
        const double left = test::tone_amplitude(tail(channel(out, 0), 0.5), 0, 1000.0, kRate);
        const double right = test::tone_amplitude(tail(channel(out, 1), 0.5), 0, 1000.0, kRate);
        EXPECT_GT(rx.demod.stereo_blend(), 0.9f);
        EXPECT_GT(left, 0.02);
        // -12 dB means the right channel carries at most about a quarter of the left one's
        // amplitude.
        EXPECT_LT(20.0 * std::log10(right / left), -12.0) << left << " " << right;
    }
    {
        Receiver rx(RtlSdr::kWfm);
        rx.feed(wfm_left_tone(1.0, false));
        const std::vector<float> out = take_ring(*rx.radio);
        EXPECT_EQ(rx.demod.stereo_blend(), 0.0f);
        // With the blend at exactly 0 both channels must hold identical values, not just similar
        // ones.
        EXPECT_EQ(channel(out, 0), channel(out, 1));
        EXPECT_GT(rms(tail(channel(out, 0), 0.1)), 0.01);
    }
}

TEST(RadioDemod, RetuneMutesForAbout085Seconds) {
    Receiver rx(RtlSdr::kNfm);
    const std::vector<uint8_t> tone =
        fm_bytes(1.4, [](double t) { return 3000.0 * std::sin(2.0 * M_PI * 1000.0 * t); });
    // Time until the 5 ms level first reaches half the settled level.
    auto muted_for = [](const std::vector<float>& x, double settled) {
        // 240 values are 5 ms at 48 kHz, which is the resolution of the measured time.
        const size_t w = 240;
        for (size_t at = 0; at + w <= x.size(); at += w)
            if (rms(x, at, at + w) > 0.5 * settled) return static_cast<double>(at) / kRate;
        // A level that is never reached gives a value far outside the tolerance, so the check
        // fails.
        return 1e9;
    };
    rx.feed(tone);
    const std::vector<float> first = take_ring(*rx.radio);
    // Measured over 1.1 to 1.4 s, when the mute is over.
    const double settled = rms(tail(first, 0.3));
    ASSERT_GT(settled, 0.005);
    EXPECT_NEAR(muted_for(first, settled), 0.86, 0.02);  // the first configuration mutes too
    // The ring was emptied just before, so the second measurement counts from this call. It shows
    // that the mute also works in the middle of reception and that the level returns afterwards.
    rx.demod.start_retune_mute();
    rx.feed(tone);
    const std::vector<float> second = take_ring(*rx.radio);
    EXPECT_NEAR(muted_for(second, settled), 0.86, 0.02);
    EXPECT_NEAR(rms(tail(second, 0.3)), settled, 0.2 * settled);
}

TEST(RadioDemod, OddReceiveSizesKeepTheIqPairing) {
    const std::vector<uint8_t> bytes =
        fm_bytes(0.3, [](double t) { return 3000.0 * std::sin(2.0 * M_PI * 700.0 * t); });
    Receiver even(RtlSdr::kNfm), odd(RtlSdr::kNfm);
    even.feed(bytes, 16384);
    odd.feed(bytes, 4093);
    const std::vector<float> a = take_ring(*even.radio), b = take_ring(*odd.radio);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

TEST(RadioDemod, SquelchClosesOnNoiseOnlyWhenSet) {
    std::vector<uint8_t> noise(static_cast<size_t>(2 * 1.3 * kIqRate));
    // A fixed seed gives the same noise in both passes and in each run.
    uint32_t s = 12345;
    for (uint8_t& b : noise) {
        s = s * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<uint8_t>(s >> 24);
    }
    double level[2];
    // The first threshold leaves the squelch open and gives the reference level. The second must
    // bring the same noise below one hundredth of it, which is 40 dB down.
    const float squelch[2] = {-100.0f, 0.0f};
    for (int k = 0; k < 2; ++k) {
        Receiver rx(RtlSdr::kNfm);
        rx.radio->set_param(RtlSdr::kSquelch, squelch[k]);
        rx.feed(noise);
        level[k] = rms(tail(take_ring(*rx.radio), 0.3));
    }
    EXPECT_GT(level[0], 0.01);
    EXPECT_LT(level[1], 0.01 * level[0]);
}

TEST(RadioDemod, ModeTableSetsStageTwoAndTheShownBandwidth) {
    // khz is the bandwidth parameter and shown the reported width in Hz. Zero selects the mode's
    // default, such as 3000 for USB. LSB limits 9 kHz to 3500. CW and AM report both sides of the
    // carrier, so 0.5 becomes 1000 and 8 becomes 16000. NFM and WFM ignore the AM parameter, and
    // WFM has no second stage, hence 0 taps.
    struct Case {
        int mode;
        int param;
        float khz;
        int taps;
        float shown;
    } cases[] = {
        {RtlSdr::kUsb, RtlSdr::kUsbBw, 0.0f, 95, 3000.0f},  {RtlSdr::kLsb, RtlSdr::kLsbBw, 9.0f, 95, 3500.0f},
        {RtlSdr::kCw, RtlSdr::kCwBw, 0.5f, 127, 1000.0f},   {RtlSdr::kAm, RtlSdr::kAmBw, 8.0f, 63, 16000.0f},
        {RtlSdr::kAm, RtlSdr::kAmBw, 0.0f, 63, 10000.0f},   {RtlSdr::kUsb, RtlSdr::kUsbBw, 1.5f, 111, 1500.0f},
        {RtlSdr::kNfm, RtlSdr::kAmBw, 0.0f, 63, 14000.0f},  {RtlSdr::kWfm, RtlSdr::kAmBw, 0.0f, 0, 150000.0f},
    };
    for (const Case& c : cases) {
        Receiver rx(c.mode);
        // The receiver is already configured at this point, so the update below must notice the
        // changed parameter.
        rx.radio->set_param(c.param, c.khz);
        rx.demod.update();
        EXPECT_EQ(rx.demod.stage2_taps(), c.taps) << c.mode << " " << c.khz;
        EXPECT_EQ(rx.radio->bandwidth(), c.shown) << c.mode << " " << c.khz;
    }
    Receiver rx(RtlSdr::kNfm);
    rx.radio->set_param(RtlSdr::kRadioMode, 9.0f);  // no such mode: silence
    rx.demod.update();
    EXPECT_EQ(rx.radio->bandwidth(), 0.0f);
    rx.feed(fm_bytes(0.1, [](double) { return 1000.0; }));
    // The ring stays empty: an unknown mode queues nothing at all, not even zeros.
    EXPECT_TRUE(take_ring(*rx.radio).empty());
}

TEST(RadioDemod, DecimatorPassesTheBandAndStopsAboveIt) {
    DecimatingFirComplex fir;
    fir.configure(2048000.0f, 120000.0f, 30);
    // An order of 30 gives 31 coefficients.
    EXPECT_EQ(fir.taps(), 31);
    double sum = 0.0;
    for (float h : fir.coefficients()) sum += h;
    // The sum of the coefficients is the gain at 0 Hz, so 1 keeps the level of a centred signal.
    EXPECT_NEAR(sum, 1.0, 1e-5);
    auto gain_at = [&](double hz) {
        // Clears the samples of the previous frequency, which would leak into this measurement.
        fir.reset();
        double power = 0.0;
        int outputs = 0;
        for (int k = 0; k < 16384; ++k) {
            const double ph = 2.0 * M_PI * hz * k / 2048000.0;
            float i, q;
            // push must stand first in the condition: it has to take every input sample, also
            // those whose output is not counted. It returns true when a decimated output is ready.
            // The first 513 inputs are left out while the filter fills.
            if (fir.push(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)), i, q) && k > 512) {
                power += static_cast<double>(i) * i + static_cast<double>(q) * q;
                ++outputs;
            }
        }
        // The input has power 1, as cos and sin squared add up to 1, so the mean output power is
        // directly the gain.
        return 10.0 * std::log10(power / outputs);
    };
    EXPECT_NEAR(gain_at(20000.0), 0.0, 0.5);
    EXPECT_LT(gain_at(400000.0), -30.0);
}

// The render's side of the ring.
class RadioRender : public ::testing::Test {
protected:
    void SetUp() override {
        h_.add(1, 901, 0, 3);
        h_.publish();
        // The cast is unchecked and relies on node type 901 being the radio.
        radio_ = static_cast<RtlSdr*>(h_.module(1));
        ASSERT_NE(radio_, nullptr);
    }
    // Runs one block on the radio itself and copies one port. Each call uses up ring data, so two
    // ports of the same block cannot be read with two calls.
    std::vector<float> render(int frames, int port) {
        radio_->process(frames, kRate);
        return std::vector<float>(radio_->out(port, 0), radio_->out(port, 0) + frames);
    }
    RenderHarness h_;
    RtlSdr* radio_ = nullptr;
};

TEST_F(RadioRender, ModeChangeAtAnOddSlotNeverSwapsTheChannels) {
    RtlDemod demod(*radio_);
    // An unpowered radio does not read the ring, so the draining loops below would not end without
    // this.
    radio_->powered_flag().store(1);
    radio_->set_param(RtlSdr::kRadioMode, RtlSdr::kNfm);
    demod.begin(kRate);
    demod.update();
    const std::vector<uint8_t> carrier = fm_bytes(0.002, [](double) { return 500.0; });
    // 2 ms are about 96 mono values. The loop below adds 64 pairs at a time, about 1.5 values,
    // until the write position is odd.
    demod.feed(carrier.data(), carrier.size());
    while ((radio_->audio_ring().write.load() & 1u) == 0) demod.feed(carrier.data(), 128);
    // The render reads the mono samples, ending at an odd slot.
    while (radio_->audio_ring().read.load() != radio_->audio_ring().write.load()) render(256, 0);
    // Stereo pairs need a fixed place for the left value. If a pair started at this odd slot while
    // the reader expected left at even slots, the channels would be swapped.
    ASSERT_EQ(radio_->audio_ring().read.load() & 1u, 1u);
    radio_->set_param(RtlSdr::kRadioMode, RtlSdr::kWfm);
    const std::vector<uint8_t> wfm = wfm_left_tone(1.6, true);
    for (size_t at = 0; at < wfm.size(); at += 16384) {
        demod.update();
        demod.feed(wfm.data() + at, std::min<size_t>(16384, wfm.size() - at));
    }
    std::vector<float> left, right;
    while (radio_->audio_ring().read.load() != radio_->audio_ring().write.load()) {
        // Both ports are copied from the same block, which render() cannot do.
        radio_->process(512, kRate);
        left.insert(left.end(), radio_->out(0, 0), radio_->out(0, 0) + 512);
        right.insert(right.end(), radio_->out(1, 0), radio_->out(1, 0) + 512);
    }
    left.resize(left.size() - 512);  // the last block ran out
    right.resize(right.size() - 512);
    const double l = test::tone_amplitude(tail(left, 0.3), 0, 1000.0, kRate);
    const double r = test::tone_amplitude(tail(right, 0.3), 0, 1000.0, kRate);
    EXPECT_GT(l, 0.02);
    // The tone was sent on the left only, so swapped channels would turn this relation round.
    EXPECT_LT(r, 0.2 * l);
}

TEST_F(RadioRender, PanicSilencesAndDrainsAndAnUnpoweredRadioIsSilent) {
    RadioAudioRing& ring = radio_->audio_ring();
    for (int i = 0; i < 1000; ++i) ring.put(0.5f);
    EXPECT_EQ(render(64, 0), std::vector<float>(64, 0.0f));  // off: nothing is read
    radio_->powered_flag().store(1);
    EXPECT_EQ(render(64, 1), std::vector<float>(64, 0.5f));
    std::vector<float> partial = render(2048, 0);
    // 64 of the 1000 values are gone, so 936 remain: index 935 is the last one and index 936 is
    // silent.
    EXPECT_EQ(partial[1000 - 64 - 1], 0.5f);
    EXPECT_EQ(partial[1000 - 64], 0.0f);  // an empty ring: zeros for the rest of the block
    for (int i = 0; i < 100; ++i) ring.put(0.25f);
    h_.param(1, RtlSdr::kPower, 1.0f);  // the Power parameter is not a switch
    engine_panic();
    EXPECT_FALSE(radio_->powered());
    // Sets the flag directly, without starting a worker. The 100 values queued before the panic
    // must still not be heard.
    radio_->powered_flag().store(1);
    EXPECT_EQ(render(64, 0), std::vector<float>(64, 0.0f));  // drained at the block
}

TEST(RadioParams, CenterFrequencyIsSaturated) {
    // Converting a float outside the range of uint32_t is undefined, so limits and NaN are handled
    // first. The last case is float precision: near 123 million floats are 8 apart, so 123456789
    // is already 123456792 when it arrives.
    struct Case {
        float value;
        uint32_t hz;
    } cases[] = {{100300000.0f, 100300000u},
                 {1e7f, 10000000u},
                 {-5.0f, 0u},
                 {std::numeric_limits<float>::quiet_NaN(), 0u},
                 {1e12f, 4294967295u},
                 {std::numeric_limits<float>::infinity(), 4294967295u},
                 {-std::numeric_limits<float>::infinity(), 0u},
                 {123456789.0f, 123456792u}};
    for (const Case& c : cases) EXPECT_EQ(RtlSdr::frequency_from_param(c.value), c.hz) << c.value;
}

TEST(RadioQueries, AnswerForTheRadioAndThroughADisplayLink) {
    RenderHarness h;
    h.add(1, 901, 0, 3);
    h.add(2, 416, 2, 0);
    h.add(3, 416, 2, 0);  // not linked
    h.wire(1, 2, 2, 0, 3);
    h.publish();
    h.render(64);
    h.param(1, RtlSdr::kCenterFreq, 100300000.0f);
    // NaN replaces the valid frequency set just before and reads back as 0, so the old value is
    // not kept.
    h.param(1, RtlSdr::kCenterFreq, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(engine_rtl_get_center_freq(1), 0.0);
    h.param(1, RtlSdr::kCenterFreq, 100300000.0f);
    EXPECT_EQ(engine_rtl_get_center_freq(1), 100300000.0);
    EXPECT_EQ(engine_rtl_get_center_freq(2), 100300000.0);
    EXPECT_EQ(engine_rtl_get_center_freq(3), 0.0);
    // A radio resolves to itself and a linked display to its radio; an unlinked display or an
    // unknown id gives -1.
    EXPECT_EQ(engine_rtl_resolve_source(1), 1);
    EXPECT_EQ(engine_rtl_resolve_source(2), 1);
    EXPECT_EQ(engine_rtl_resolve_source(3), -1);
    EXPECT_EQ(engine_rtl_resolve_source(99), -1);
    EXPECT_EQ(engine_rtl_get_bandwidth(2), 0.0);  // nothing configured yet
    EXPECT_EQ(engine_rtl_get_powered(1), 0);
    EXPECT_EQ(engine_rtl_get_connected(1), 0);
    // Power and connection calls want the radio's own id. The link that answers the frequency for
    // display 2 does not apply here.
    for (int id : {2, 99}) {
        EXPECT_EQ(engine_rtl_set_power(id, 0), -1);
        EXPECT_EQ(engine_rtl_get_powered(id), -1);
        EXPECT_EQ(engine_rtl_get_connected(id), -1);
    }
    EXPECT_EQ(engine_rtl_set_power(1, 0), 0);  // off already: nothing to do

    // A radio that never received anything: the floor everywhere.
    std::vector<float> out(1024, 1.0f), copy(1024, 1.0f);
    engine_get_spectrum(2, 1, out.data(), copy.data());
    EXPECT_EQ(out, std::vector<float>(1024, -100.0f));
    EXPECT_EQ(copy, out);
    std::vector<float> small(256, 1.0f);
    // The second argument selects the size: 1 fills 1024 values and 0 fills 256. The copy may be
    // null.
    engine_get_spectrum(2, 0, small.data(), nullptr);
    EXPECT_EQ(small, std::vector<float>(256, -100.0f));
}

TEST(RadioSpectrum, CarrierShowsAtItsOffsetAndDecaysSlowly) {
    auto radio = std::make_unique<RtlSdr>();
    IqSnapshot& iq = radio->iq_snapshot();
    auto put_tone = [&](double hz, double amplitude) {
        // Enough samples that the silent call further down leaves nothing of the first tone in the
        // next spectrum.
        for (int k = 0; k < 8192; ++k) {
            const double ph = 2.0 * M_PI * hz * k / kIqRate;
            iq.put(static_cast<float>(amplitude * std::cos(ph)), static_cast<float>(amplitude * std::sin(ph)));
        }
    };
    put_tone(100000.0, 0.5);  // +100 kHz: value 512 + 100 at 1 kHz per value
    std::vector<float> db(1024);
    radio->fetch_spectrum(db.data(), 1);
    const int peak = static_cast<int>(std::max_element(db.begin(), db.end()) - db.begin());
    EXPECT_EQ(peak, 612);
    EXPECT_NEAR(db[612], 20.0 * std::log10(0.5), 1.0);  // 2/N times Hann's coherent gain of N/2
    EXPECT_LT(db[300], -60.0f);
    std::vector<float> coarse(256);
    radio->fetch_spectrum(coarse.data(), 0);
    // The 256 values cover the same span at 4 kHz each, so 100 kHz lies 25 values above the
    // centre.
    EXPECT_EQ(std::max_element(coarse.begin(), coarse.end()) - coarse.begin(), 128 + 25);
    // The carrier goes: the value falls by a fifth of the gap per read.
    put_tone(0.0, 0.0);
    const float before = db[612];
    radio->fetch_spectrum(db.data(), 1);
    // From about -6 dB one read goes a fifth of the way to -100, to about -24.8 dB. The coarse
    // read in between must not count as a step for the fine spectrum.
    EXPECT_NEAR(db[612], before + 0.2f * (-100.0f - before), 0.01f);
    radio->fetch_spectrum(nullptr, 1);  // nothing to fill
}

TEST(RadioProgram, FoundInTheFirstFolderThatHoldsAnExecutable) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/tovra_find_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    for (const char* d : {"/a", "/b", "/c", "/d"}) fs::create_directory(root + d);
    std::ofstream(root + "/a/rtl_tcp") << "not executable";
    // Folders normally carry execute permission too, so a test of that bit alone would accept this
    // one.
    fs::create_directory(root + "/b/rtl_tcp");  // a folder of that name
    std::ofstream(root + "/c/rtl_tcp") << "#!/bin/sh\n";
    ::chmod((root + "/c/rtl_tcp").c_str(), 0755);
    std::ofstream(root + "/d/rtl_tcp") << "#!/bin/sh\n";
    ::chmod((root + "/d/rtl_tcp").c_str(), 0755);
    // Both c and d hold a usable program, so the order of the list decides.
    EXPECT_EQ(find_rtl_tcp({root + "/a", root + "/b", root + "/c", root + "/d"}), root + "/c/rtl_tcp");
    EXPECT_EQ(find_rtl_tcp({root + "/a", root + "/b"}), "");
    EXPECT_EQ(find_rtl_tcp({"", root + "/d"}), root + "/d/rtl_tcp");
    // Linked into a program, the engine looks only in /usr/bin.
    EXPECT_EQ(rtl_tcp_folders(), std::vector<std::string>{"/usr/bin"});
    fs::remove_all(root);
}

}  // namespace
}  // namespace tovra
