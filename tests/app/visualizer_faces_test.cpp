// The meter and visualizer faces: the readings, geometry and power gates of
// the tables they draw from, the multimode wrapper's tick rules, the radio
// waterfall's grid and tuning, the envelope shapes, and a few faces fed by a
// real engine render (saved as a screenshot).
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "canvas_test_support.h"
#include "render_harness.h"
#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/envelope.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/goniometer.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tovra_api.h"

using namespace duderev;
using namespace duderev::faces;
using namespace duderev::test;

namespace {

// A tool stand-in with every visualizer binding and radio tuning.
class VizHost : public RecordingCanvasHost {
public:
    // Answers all five binding queries at once; false makes the host look like an engine without
    // them, even while the function pointers in lib are still set.
    bool flags = true;
    std::vector<std::pair<int, long long>> tunes;
    bool _has_get_spectrum() const override { return flags; }
    bool _has_get_goniometer() const override { return flags; }
    bool _has_get_stripchart() const override { return flags; }
    bool _has_rtl_center_freq() const override { return flags; }
    bool _has_rtl_bandwidth() const override { return flags; }
    bool offers_tune_rtl_from_display() const override { return true; }
    void tune_rtl_from_display(int id, long long hz) override { tunes.emplace_back(id, hz); }
};

// Stub engine answers and a call counter.
int& stub_calls() {
    // The stubs are assigned as plain function pointers and cannot capture anything, so their
    // state lives in statics like this one. It outlasts a test, and SetUp() resets only the call
    // counter.
    static int n = 0;
    return n;
}
double& stub_centre() {
    static double c = 0;
    return c;
}
int& stub_spectrum_shift() {
    static int n = 0;
    return n;
}
void stub_spectrum(int, int, float* l, float* r) {
    ++stub_calls();
    // A ramp from -100 to -1 that repeats every 100 bins. Bin 2 holds -98 with no shift and -91
    // with a shift of 7, so a changed shift gives a row that can be told apart.
    for (int i = 0; i < 1024; ++i) l[i] = r[i] = -100.0f + float((i + stub_spectrum_shift()) % 100);
}
double stub_centre_freq(int) { return stub_centre(); }
double stub_bandwidth(int) { return 200000.0; }
void stub_gonio(int, float* l, float* r, int* w) {
    ++stub_calls();
    for (int i = 0; i < 8192; ++i) l[i] = r[i] = float(std::sin(i * 0.05));
    *w = 100;
}

class VisualizerFaces : public QtFixture {
protected:
    void SetUp() override {
        install_visualizer_faces();
        nodes::ModuleNode::set_node_counter(0);
        // The call counter and the node counter are shared by the whole process, so both start
        // from 0 here whatever ran before.
        stub_calls() = 0;
        // The canvas keeps using the host, which is declared before it and so is destroyed after
        // it.
        canvas = std::make_unique<canvas::DuderevCanvas>(&host);
        canvas->resize(1600, 1200);
    }
    void TearDown() override {
        canvas.reset();
        QtFixture::TearDown();
    }
    nodes::ModuleNode* add(const QString& name, double x = 0, double y = 0) {
        nodes::ModuleNode* n = canvas->add_node(name, x, y, nullptr, true, nullptr);
        EXPECT_NE(n, nullptr) << name.toStdString();
        return n;
    }
    static void set(nodes::ModuleNode* n, const QString& control, double v) {
        // Controls are found by their label, so a renamed control fails here. The ASSERT leaves
        // only this helper, not the calling test.
        faces::FaceControl* c = n->control_named(control);
        ASSERT_NE(c, nullptr) << control.toStdString();
        c->update_value_external(v);
    }
    // Shows the item in the view.
    void show(QGraphicsItem* item) { canvas->centerOn(item); }

    VizHost host;
    std::unique_ptr<canvas::DuderevCanvas> canvas;
};

TEST(VisualizerReadings, TunerTable) {
    struct Case {
        double hz;
        const char* note;
        bool in_tune;
    };
    const double up3 = 440.0 * std::pow(2.0, 3.0 / 1200.0), down3 = 440.0 * std::pow(2.0, -3.0 / 1200.0);
    // Readings exist from 10 to 20000 Hz, both ends included; outside that, or for NaN and
    // infinity, the note is empty. 10 Hz lies 65.5 semitones below A4, at note number 3.49, which
    // rounds to 3, a D# in octave -1. Three cents off is already out of tune. The in_tune column
    // is ignored where the note is empty.
    const Case cases[] = {{440.0, "A4", true},     {up3, "A4", false},       {down3, "A4", false},
                          {10.0, "D#-1", false},    {20000.0, "D#10", false}, {9.999, "", false},
                          {20000.01, "", false},   {NAN, "", false},         {INFINITY, "", false},
                          {261.6256, "C4", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        const auto r = TunerUIItem::reading(c.hz);
        EXPECT_EQ(r.note.toStdString(), c.note);
        if (*c.note) EXPECT_EQ(r.in_tune, c.in_tune);
    }
    EXPECT_EQ(TunerUIItem::cents_text(TunerUIItem::reading(440.0).cents), "+0.0 ct");
    EXPECT_NEAR(TunerUIItem::reading(up3).cents, 3.0, 1e-9);
}

TEST(VisualizerReadings, ColourTableAndRadioWindows) {
    const auto lut = SpectrogramUIItem::_create_lut_argb();
    struct Entry {
        int i, r, g, b;
    };
    // The waterfall indexes this table with magnitude + 100, so entry 0 is the colour of -100 and
    // entry 100 that of 0.
    for (const Entry& e : {Entry{10, 20, 0, 40}, {37, 112, 9, 76}, {62, 216, 68, 26}, {87, 255, 184, 96},
                           {0, 0, 0, 0}, {100, 255, 255, 200}}) {
        SCOPED_TRACE(e.i);
        EXPECT_EQ(lut[size_t(e.i)], qRgba(e.r, e.g, e.b, 255));
    }
    EXPECT_EQ(radio_bins(1, 1).first, 0);
    EXPECT_EQ(radio_bins(1, 1).count, 1024);
    // The window is centred on bin 512 and shrinks with the zoom: 1024 / 32 = 32 bins, starting at
    // 512 - 16 = 496. At zoom 1000 the division would leave a single bin, so a minimum of 4
    // applies.
    EXPECT_EQ(radio_bins(1, 32).first, 496);
    EXPECT_EQ(radio_bins(1, 32).count, 32);  // bins 496 ... 527
    EXPECT_EQ(radio_bins(1, 1000).count, 4);
    EXPECT_EQ(spectrum_bins(1).count, 612);
    EXPECT_EQ(spectrum_bins(0).count, 151);

    struct Grid {
        double zoom;
        int step, first, last;
    };
    // The argument is half the visible span in kHz, and the ticks are the multiples of the step
    // that fit in it. Zoom 32 gives 512 / 32 = 16, so with a step of 5 they run from -15 to 15.
    for (const Grid& g : {Grid{1, 125, -500, 500}, {2, 100, -200, 200}, {32, 5, -15, 15}}) {
        SCOPED_TRACE(g.zoom);
        const RadioGrid grid = radio_grid(512000.0 / g.zoom / 1000.0);
        EXPECT_EQ(grid.step, g.step);
        EXPECT_EQ(grid.ticks.front(), g.first);
        EXPECT_EQ(grid.ticks.back(), g.last);
    }
    EXPECT_EQ(radio_label(0), "0");
    EXPECT_EQ(radio_label(125), "+125");
    EXPECT_EQ(radio_label(-250), "-250");
}

TEST(VisualizerReadings, EnvelopeShapes) {
    const EnvShape adsr = EnvelopeDisplayUIItem::_adsr_linear(3.7, 500, 0.85, 100, 256);
    ASSERT_EQ(adsr.breakpoints.size(), 5u);
    // The held sustain takes a fifth of the width and the three times share the rest: 3.7 + 500 +
    // 100 = 603.7, and 603.7 / 0.8 = 754.6 for the whole. The attack then ends at 3.7 / 754.6 =
    // 0.0049, the decay at 503.7 / 754.6 = 0.6675, and the sustain 0.2 later.
    EXPECT_NEAR(adsr.breakpoints[1].first, 0.0049, 5e-5);
    EXPECT_NEAR(adsr.breakpoints[2].first, 0.6675, 5e-5);
    EXPECT_NEAR(adsr.breakpoints[3].first, 0.8675, 5e-5);
    EXPECT_EQ(adsr.points.size(), 256u);
    EXPECT_NEAR(adsr.points.back().second, 0.0, 1e-12);

    const EnvShape ahd = EnvelopeDisplayUIItem::_ahd_linear(3.7, 0, 500, 256);
    // A hold of 0 still gets a strip: 0.05 is added to a width of 1 and the sum is scaled back,
    // which leaves about 0.048.
    EXPECT_NEAR(ahd.breakpoints[2].first - ahd.breakpoints[1].first, 0.05 / 1.05, 1e-9);

    // Curve value 1 is u^5, -1 is u^0.2; curved with zero curves equals linear.
    EXPECT_NEAR(EnvelopeDisplayUIItem::_shape_curve_digital(0.5, 1), std::pow(0.5, 5), 1e-12);
    EXPECT_NEAR(EnvelopeDisplayUIItem::_shape_curve_digital(0.5, -1), std::pow(0.5, 0.2), 1e-12);
    const EnvShape curved = EnvelopeDisplayUIItem::_adsr_curved(3.7, 500, 0.85, 100, 0, 0, 0, 256);
    for (size_t i = 0; i < curved.points.size(); ++i)
        EXPECT_NEAR(curved.points[i].second, adsr.points[i].second, 1e-12);

    // The renderer table: type 192 is curved whatever its kind control says.
    std::vector<double> v(22, 0.0);
    v[0] = 3;
    v[4] = 3.7, v[8] = 500, v[10] = 0.85, v[11] = 100, v[12] = 1;  // Analog
    v[16] = 1;                                                        // ADSR attack curve
    const auto analog = EnvelopeDisplayUIItem::_render_for_type(8, v, 256);
    const auto curved192 = EnvelopeDisplayUIItem::_render_for_type(192, v, 256);
    ASSERT_TRUE(analog && curved192);
    // With 256 points, point 1 lies at 1/255 = 0.0039. For these times the linear attack ends at
    // 0.0049, so this is the one sample between start and peak, about 0.8 of the way up the
    // attack. The analog curve gives roughly 0.91 there and the fifth power roughly 0.33, so the
    // two kinds cannot be confused.
    EXPECT_NEAR(analog->points[1].second, std::min(1.0, 1.2 * (1 - std::exp(-1.79 * (1.0 / 255) / analog->breakpoints[1].first))), 1e-9);
    EXPECT_NEAR(curved192->points[1].second, std::pow((1.0 / 255) / curved192->breakpoints[1].first, 5), 1e-9);
    // A list that is too short gives an empty result: type 8 needs 22 values, one more than here.
    // An unsupported v[0], such as 4 below, does the same.
    EXPECT_FALSE(EnvelopeDisplayUIItem::_render_for_type(8, std::vector<double>(21, 0.0), 256));
    EXPECT_FALSE(EnvelopeDisplayUIItem::_render_for_type(191, v, 256));  // needs 24 values
    v[0] = 4;
    EXPECT_FALSE(EnvelopeDisplayUIItem::_render_for_type(8, v, 256));

    EnvelopeDisplayUIItem tiny(1, 2);
    // The plot keeps a margin of 24 on each side, so the tiny face measures 240 by 168.
    EXPECT_EQ(tiny.width - 2 * 24, 192);
    EXPECT_EQ(tiny.height - 2 * 24, 120);
    EXPECT_EQ(tiny._n_samples, 256);
    EXPECT_EQ(EnvelopeDisplayUIItem(1, 1)._n_samples, 512);
}

TEST_F(VisualizerFaces, NodesBuildTheirFacesAndTheVuGeometry) {
    nodes::ModuleNode* sd = add("Spectral Display");
    EXPECT_NE(dynamic_cast<SpectrumUIItem*>(sd->custom_ui_item), nullptr);
    EXPECT_NE(dynamic_cast<VectorScopeUIItem*>(add("Vector Scope")->custom_ui_item), nullptr);
    EXPECT_NE(dynamic_cast<DisplayMultimodeUIItem*>(add("Display Multimode")->custom_ui_item), nullptr);
    EXPECT_NE(dynamic_cast<DebugItem*>(add("Debug Box")->custom_ui_item), nullptr);
    EXPECT_NE(dynamic_cast<MidiMonitorUIItem*>(add("MIDI Monitor")->custom_ui_item), nullptr);

    // These meters are built by hand but get the real node as their module, so its Power control
    // also gates them further down.
    VUMeterItem stereo(1, true, 0, false, sd), mono(1, false, 0, false, sd);
    const auto s = stereo.bar_spans();
    ASSERT_EQ(s.size(), 2u);
    // A span is a start and a width, here on a face 400 wide. The stereo bars cover 60 to 180 and
    // 220 to 340, and the single mono bar 116 to 284.
    EXPECT_NEAR(s[0].first / 400, 0.15, 1e-12);
    EXPECT_NEAR((s[0].first + s[0].second) / 400, 0.45, 1e-12);
    EXPECT_NEAR(s[1].first / 400, 0.55, 1e-12);
    EXPECT_NEAR((s[1].first + s[1].second) / 400, 0.85, 1e-12);
    const auto m = mono.bar_spans();
    EXPECT_NEAR(m[0].first / 400, 0.29, 1e-12);
    EXPECT_NEAR((m[0].first + m[0].second) / 400, 0.71, 1e-12);

    // Non-finite levels are stored as 0; Power off blanks once and ignores values.
    stereo.set_levels(NAN, INFINITY, 0.5f, 0.25f);
    EXPECT_EQ(stereo.peak_l, 0.0f);
    EXPECT_EQ(stereo.peak_r, 0.0f);
    EXPECT_EQ(stereo.rms_l, 0.5f);
    set(sd, "Power", 0.0);
    // Power is looked up when a reading arrives. With it off, this call clears the stored levels
    // and drops the new ones; after it is back on, the next call stores values again.
    stereo.set_levels(0.9f, 0.9f, 0.9f, 0.9f);
    EXPECT_TRUE(stereo.gate.blanked());
    EXPECT_EQ(stereo.rms_l, 0.0f);
    set(sd, "Power", 1.0);
    stereo.set_levels(0.9f, 0.9f, 0.9f, 0.9f);
    EXPECT_FALSE(stereo.gate.blanked());
    EXPECT_EQ(stereo.rms_l, 0.9f);
}

// A face that counts its paints.
template <class Face>
struct Counting : Face {
    using Face::Face;
    int paints = 0;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* o, QWidget* w) override {
        ++paints;
        Face::paint(p, o, w);
    }
};

// The UI tick hands the meters their readings every 33 ms; a reading that did
// not move (silence, a held tone) paints nothing, a new one paints once.
TEST_F(VisualizerFaces, UnchangedMeterReadingsPaintNothing) {
    QGraphicsScene scene;
    auto* vu = new Counting<VUMeterItem>(1, true);
    auto* tuner = new Counting<TunerUIItem>(1);
    scene.addItem(vu);
    scene.addItem(tuner);
    // The view repaints the items that touch a changed area. Without the gap an update of one
    // meter could paint the other and spoil its count.
    tuner->setPos(0, vu->boundingRect().height() + 20);
    QGraphicsView view(&scene);
    view.resize(900, 900);
    view.show();
    process_events();
    vu->set_levels(0.5f, 0.4f, 0.3f, 0.2f);
    tuner->set_freq(440.0f);
    process_events();
    // The baseline is taken after the first exposure and the first real readings have been
    // painted, so later paints can only come from the ticks.
    const int vu_before = vu->paints, tuner_before = tuner->paints;
    for (int tick = 0; tick < 5; ++tick) {
        vu->set_levels(0.5f, 0.4f, 0.3f, 0.2f);
        tuner->set_freq(440.0f);
        // Repaint requests are merged until events run. Processing them on each tick keeps five
        // needless repaints from hiding as one.
        process_events();
    }
    EXPECT_EQ(vu->paints, vu_before);
    EXPECT_EQ(tuner->paints, tuner_before);
    vu->set_levels(0.6f, 0.4f, 0.3f, 0.2f);
    tuner->set_freq(441.0f);
    process_events();
    EXPECT_GT(vu->paints, vu_before);
    EXPECT_GT(tuner->paints, tuner_before);
    EXPECT_EQ(vu->peak_l, 0.6f);
}

TEST_F(VisualizerFaces, ScopeSamplesWrapAndGain) {
    nodes::ModuleNode* sd = add("Spectral Display");
    std::vector<float> ring(8192, 0.0f);
    // A rising ramp makes each sample unique, so a height in the path tells which ring index it
    // came from. Its top of 0.4 stays below the limit of 1 even after the 6 dB gain, where
    // ring[8000] = 0.39 becomes 0.78.
    for (int i = 0; i < 8192; ++i) ring[size_t(i)] = float(i) / 8192.0f * 0.4f;
    ScopeItem big(1, false, 1, sd), small(1, false, 0, sd), tiny(1, false, 2, sd);
    EXPECT_EQ(big.samples, 2048);
    EXPECT_EQ(small.samples, 1024);
    EXPECT_EQ(tiny.samples, 1024);
    // Drawing starts at index 8000, and 8192 - 8000 = 192 samples remain before the end, so
    // element 192 is the first one after the wrap.
    big.set_buffers(ring.data(), ring.data(), 8000);
    ASSERT_EQ(big.path_l.elementCount(), 2048);
    const double mid = big.height / 2;
    // Turns a path height back into a sample value: full scale reaches 90 % of the half height,
    // and y grows downwards.
    auto value_at = [&](const QPainterPath& p, int i) { return (mid - p.elementAt(i).y) / (0.9 * mid); };
    EXPECT_NEAR(value_at(big.path_l, 0), ring[8000], 1e-6);
    EXPECT_NEAR(value_at(big.path_l, 192), ring[0], 1e-6);  // wrapped to the ring's start
    EXPECT_EQ(big.path_r.elementCount(), 0);                // mono builds one trace

    set(sd, "Disp Gain", 6.0);
    big.set_buffers(ring.data(), ring.data(), 8000);
    EXPECT_NEAR(value_at(big.path_l, 0), ring[8000] * std::pow(10.0, 6.0 / 20.0), 1e-5);
    std::vector<float> odd(8192, 0.0f);
    // Non-finite samples must still give a drawable height: NaN becomes the centre line and the
    // infinities the two limits. The 6 dB gain from above is still set.
    odd[0] = NAN, odd[1] = INFINITY, odd[2] = -INFINITY, odd[3] = 0.9f;
    big.set_buffers(odd.data(), odd.data(), 0);
    EXPECT_NEAR(value_at(big.path_l, 0), 0.0, 1e-9);
    EXPECT_NEAR(value_at(big.path_l, 1), 1.0, 1e-9);
    EXPECT_NEAR(value_at(big.path_l, 2), -1.0, 1e-9);
    EXPECT_NEAR(value_at(big.path_l, 3), 1.0, 1e-9);  // 0.9 x 1.995 limited
}

TEST_F(VisualizerFaces, DebugRepaintRuleAndMidiMonitorLines) {
    DebugItem d;
    d.set_probe_values(0.5f, 0.7f);
    d.set_probe_values(0.5f, 0.7f);
    d.set_probe_values(0.5f + 5e-7f, 0.7f);
    // The first call paints, the second brings the same values, and the third moves by 5e-7, which
    // is too little to count as a change.
    EXPECT_EQ(d.repaints, 1);
    d.set_range_values(-1, 1, 0, true);
    d.set_probe_values(0.5f, 0.7f);
    // The probe values are the ones shown before, yet both calls repaint, because each one also
    // switches the mode between range and probe.
    EXPECT_EQ(d.repaints, 3);
    EXPECT_EQ(d.mode, 0);

    MidiMonitorUIItem mon;
    QStringList lines;
    for (int i = 0; i < 150; ++i) lines << QStringLiteral("line %1").arg(i);
    mon.append_messages(lines);
    EXPECT_EQ(mon.view->document()->blockCount(), 100);
    // Only the newest 100 lines are kept, so of 150 lines the first 50, numbered 0 to 49, drop
    // out.
    EXPECT_EQ(mon.view->document()->firstBlock().text(), "line 50");
    mon.clear_monitor();
    EXPECT_TRUE(mon.view->toPlainText().isEmpty());
}

TEST_F(VisualizerFaces, CorrelationSmoothsAndGoniometerGeometry) {
    nodes::ModuleNode* vs = add("Vector Scope");
    VectorScopeUIItem corr(vs->node_id, 0, false, true, vs);
    std::fill(corr.ring_l.begin(), corr.ring_l.end(), 0.5f);
    corr.ring_r = corr.ring_l;
    // Equal channels have a correlation of 1, and each call closes 30 % of the gap to it: 0 + 0.3
    // x 1 = 0.3, then 0.3 + 0.3 x 0.7 = 0.51, then 0.51 + 0.3 x 0.49 = 0.657.
    const double expected[] = {0.3, 0.51, 0.657};
    for (double e : expected) {
        corr._compute_correlation();
        EXPECT_NEAR(corr.correlation, e, 1e-9);
    }
    for (float& x : corr.ring_r) x = -x;
    VectorScopeUIItem anti(vs->node_id, 0, false, true, vs);
    anti.ring_l = corr.ring_l;
    anti.ring_r = corr.ring_r;
    // After 40 steps the remaining gap is 0.7^40, about 6e-7, which is well inside the tolerance
    // of 1e-5.
    for (int i = 0; i < 40; ++i) anti._compute_correlation();
    EXPECT_NEAR(anti.correlation, -1.0, 1e-5);

    VectorScopeUIItem gonio(vs->node_id, 0, false, false, vs), xy(vs->node_id, 0, true, false, vs);
    // The centre of the plot is (200, 140), and a smaller y is higher on the screen. Equal
    // channels go straight up here, while the xy variant below sends them to the upper right.
    const QPointF g = gonio.plot_point(0.5, 0.5, 1.0, 200, 140, 140);
    EXPECT_DOUBLE_EQ(g.x(), 200);  // mono: vertical line
    EXPECT_LT(g.y(), 140);
    const QPointF left_only = gonio.plot_point(0.5, 0.0, 1.0, 200, 140, 140);
    EXPECT_LT(left_only.x(), 200);
    EXPECT_LT(left_only.y(), 140);
    const QPointF d = xy.plot_point(0.5, 0.5, 1.0, 200, 140, 140);
    EXPECT_GT(d.x(), 200);  // the diagonal up to the right
    EXPECT_LT(d.y(), 140);
    const QPointF bad = gonio.plot_point(NAN, INFINITY, 1.0, 200, 140, 140);
    EXPECT_TRUE(std::isfinite(bad.x()) && std::isfinite(bad.y()));

    // Polls only while visible in the view and bound.
    host.lib.engine_get_goniometer = &stub_gonio;
    auto* face = dynamic_cast<VectorScopeUIItem*>(vs->custom_ui_item);
    ASSERT_NE(face, nullptr);
    canvas->centerOn(vs);
    face->tl_viz_tick();
    EXPECT_EQ(stub_calls(), 1);
    // The call counter must stay at 1 through the three skipped polls that follow: the node
    // scrolled far out of the view, the face hidden as well, and finally a visible face whose host
    // reports no binding.
    canvas->centerOn(QPointF(100000, 100000));
    face->tl_viz_tick();
    face->setVisible(false);
    face->tl_viz_tick();
    EXPECT_EQ(stub_calls(), 1);
    face->setVisible(true);
    host.flags = false;
    canvas->centerOn(vs);
    face->tl_viz_tick();
    EXPECT_EQ(stub_calls(), 1);
}

TEST_F(VisualizerFaces, MultimodeModesAndSlowDecimation) {
    nodes::ModuleNode* dm = add("Display Multimode");
    auto* wrap = dynamic_cast<DisplayMultimodeUIItem*>(dm->custom_ui_item);
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(wrap->left_inset, 0.0);
    host.lib.engine_get_spectrum = &stub_spectrum;
    canvas->centerOn(dm);
    set(dm, "Mode", 4);
    auto* spectro = dynamic_cast<SpectrogramUIItem*>(wrap->child(4));
    ASSERT_NE(spectro, nullptr);
    std::vector<int> after;
    for (int i = 0; i < 4; ++i) {
        wrap->tl_viz_tick();
        after.push_back(spectro->polls);
    }
    // The spectrogram polls on every second tick. Tick 1 only switches the mode, tick 2 polls,
    // tick 3 is skipped and tick 4 polls again.
    EXPECT_EQ(after, (std::vector<int>{0, 1, 1, 2}));
    EXPECT_TRUE(spectro->isVisible());
    EXPECT_FALSE(wrap->child(0)->isVisible());
    set(dm, "Mode", 1);
    wrap->tl_viz_tick();
    set(dm, "Mode", 4);
    wrap->tl_viz_tick();
    EXPECT_EQ(spectro->polls, 2);  // the first tick after a switch is skipped
    wrap->tl_viz_tick();
    EXPECT_EQ(spectro->polls, 3);
    set(dm, "Mode", 7);
    wrap->tl_viz_tick();
    // Mode 7 has no face here, so the wrapper falls back to mode 0 and does not go blank.
    EXPECT_EQ(wrap->active_mode, 0);
    EXPECT_TRUE(wrap->child(0)->isVisible());
    wrap->set_node_id(42);
    // The new id must reach hidden children too: mode 0 is showing, and the spectrogram has to
    // follow all the same.
    EXPECT_EQ(spectro->node_id, 42);
}

TEST_F(VisualizerFaces, WaterfallRowsGridAndTuning) {
    nodes::ModuleNode* dm = add("Display Multimode");
    auto* wrap = dynamic_cast<DisplayMultimodeUIItem*>(dm->custom_ui_item);
    auto* s = dynamic_cast<SpectrogramUIItem*>(wrap->child(4));
    set(dm, "Mode", 4);
    // The mode change takes effect on a tick. From here on the test calls update_spectrum()
    // directly, so each call adds a row and the every-second-tick rule plays no part.
    wrap->tl_viz_tick();
    canvas->centerOn(dm);
    host.lib.engine_get_spectrum = &stub_spectrum;
    host.lib.engine_rtl_get_center_freq = &stub_centre_freq;
    host.lib.engine_rtl_get_bandwidth = &stub_bandwidth;

    // Plain spectrogram: one table step per dB, the whole image scrolls.
    stub_centre() = 0;
    s->update_spectrum();
    const int top_plain = 0;
    // Column 0 shows bin 2. The stub puts -98 there, so the pixel takes table entry -98 + 100 = 2.
    EXPECT_EQ(s->pixel(0, top_plain), s->_lut_argb[size_t(int(s->mags_l[2] + 100))]);
    s->update_spectrum();
    EXPECT_EQ(s->pixel(0, 1), s->pixel(0, 0));
    // The painted image shows the rows in scrolled order (inside the border).
    for (int k = 1; k <= 10; ++k) {
        // A new shift for each row makes neighbours differ; with equal rows, a wrong scroll order
        // would go unnoticed.
        stub_spectrum_shift() = 7 * k;
        s->update_spectrum();
    }
    stub_spectrum_shift() = 0;
    {
        QImage shot(s->img_w, s->img_h, QImage::Format_ARGB32);
        shot.fill(Qt::black);
        QPainter p(&shot);
        s->paint(&p, nullptr, nullptr);
        p.end();
        const int x = s->img_w / 4;
        EXPECT_NE(s->pixel(x, 0), s->pixel(x, 1));
        // Three rows at the top and bottom are left out because the border is painted over them.
        for (int y = 3; y < s->img_h - 3; ++y) ASSERT_EQ(shot.pixel(x, y), s->pixel(x, y)) << y;
    }

    // Radio: the waterfall band below the panadapter scrolls.
    stub_centre() = 100.3e6;
    std::vector<uint32_t> before;  // column 5 as shown
    for (int y = 0; y < s->img_h; ++y) before.push_back(s->pixel(5, y));
    s->update_spectrum();
    const int band = int(s->img_h * 0.34);
    EXPECT_EQ(s->_rtl_bw_hz, 200000.0);
    // The top 34 % of the image belongs to the panadapter, and the scroll must not touch it. The
    // new row goes in at index band, and what was shown from there on moves down by one.
    for (int y = 0; y < band; ++y) EXPECT_EQ(s->pixel(5, y), before[size_t(y)]);
    EXPECT_EQ(s->pixel(5, band + 1), before[size_t(band)]);
    for (int y = band + 1; y < s->img_h; ++y) EXPECT_EQ(s->pixel(5, y), before[size_t(y - 1)]) << y;

    ASSERT_EQ(s->img_w, 400);
    // The width spans 1024000 Hz over 399 pixel steps, with the centre frequency in the middle.
    // Pixel 0 is therefore -512000 and pixel 399 is +512000, while pixel 200 gives 200 / 399 x
    // 1024000 - 512000 = 1283 Hz, as no pixel falls exactly on the centre.
    s->_tune_to_x(200);
    s->_tune_to_x(0);
    s->_tune_to_x(399);
    ASSERT_EQ(host.tunes.size(), 3u);
    EXPECT_EQ(host.tunes[0].second, 100300000LL + 1283);
    EXPECT_EQ(host.tunes[1].second, 100300000LL - 512000);
    EXPECT_EQ(host.tunes[2].second, 100300000LL + 512000);

    // Power off blanks once.
    set(dm, "Power", 0.0);
    s->update_spectrum();
    EXPECT_TRUE(s->_powered_off_blanked);
    EXPECT_EQ(s->pixel(5, s->img_h - 1), s->_bg_argb);
}

// A 440 Hz sine through the real render: the tuner reads A4, the vector scope
// sees identical channels, the spectrum peaks; the faces are saved as a picture.
TEST_F(VisualizerFaces, RealEngineRenderFeedsTheFaces) {
    nodes::ModuleNode* tuner = add("Spectral Display", 0, 0);
    set(tuner, "Display", 5);
    // Changing the control does not suffice here; this call rebuilds the face for the chosen
    // display, so custom_ui_item must be fetched after it.
    tuner->_on_sized_vis_size_changed();
    nodes::ModuleNode* spectrum = add("Spectral Display", 900, 0);
    nodes::ModuleNode* vs = add("Vector Scope", 0, 700);
    nodes::ModuleNode* corr = add("Vector Scope", 900, 700);
    nodes::ModuleNode* sd_scope = add("Spectral Display", 0, 1400);

    tovra::test::RenderHarness h;
    engine_set_max_polyphony(1);
    const int osc = 900;
    h.add(osc, 0);
    h.param(osc, 0, 3.0f);  // octave 3: 440 Hz
    // The engine modules reuse the canvas node ids, because the faces ask the engine for data by
    // node id. The oscillator's 900 keeps clear of those low numbers.
    for (nodes::ModuleNode* n : {tuner, spectrum, vs, corr, sd_scope}) h.add(n->node_id, n->cpp_type);
    // The harness has its own module graph that knows nothing of the canvas controls, so the
    // display choice is given to the engine as well.
    h.param(tuner->node_id, 5, 5.0f);
    h.param(sd_scope->node_id, 5, 3.0f);
    // Both inputs get the same output, which is why a vertical line and a correlation near 1 are
    // expected below.
    for (nodes::ModuleNode* n : {tuner, spectrum, vs, corr, sd_scope}) {
        h.wire(osc, 0, n->node_id, 0);
        h.wire(osc, 0, n->node_id, 1);
    }
    h.publish();
    // 200 blocks of 256 are 51200 samples, enough to fill an 8192-sample ring more than six times.
    for (int b = 0; b < 200; ++b) h.render(256);

    host.lib.engine_get_spectrum = &::engine_get_spectrum;
    host.lib.engine_get_goniometer = &::engine_get_goniometer;

    float hz = 0;
    ::engine_get_tuner_freq(tuner->node_id, 0, &hz);
    auto* tface = dynamic_cast<TunerUIItem*>(tuner->custom_ui_item);
    ASSERT_NE(tface, nullptr);
    tface->set_freq(hz);
    EXPECT_EQ(TunerUIItem::reading(tface->freq).note, "A4");

    auto* gonio = dynamic_cast<VectorScopeUIItem*>(vs->custom_ui_item);
    ASSERT_NE(gonio, nullptr);
    canvas->centerOn(vs);
    gonio->tl_viz_tick();
    ASSERT_EQ(gonio->polls, 1);
    double max_dx = 0, max_dy = 0;
    for (int i = 0; i < VectorScopeUIItem::N; ++i) {
        // last_index() turns a count of recent samples into a ring position, so the loop need not
        // handle the wrap itself.
        const int k = gonio->last_index(i);
        const QPointF pt = gonio->plot_point(gonio->ring_l[k], gonio->ring_r[k], 1.0, 200, 140, 140);
        max_dx = std::max(max_dx, std::abs(pt.x() - 200));
        max_dy = std::max(max_dy, std::abs(pt.y() - 140));
    }
    EXPECT_LT(max_dx, 1e-3);  // a vertical line
    EXPECT_GT(max_dy, 5.0);

    set(corr, "Mode", 0);
    corr->_on_sized_vis_size_changed();
    auto* cface = dynamic_cast<VectorScopeUIItem*>(corr->custom_ui_item);
    ASSERT_TRUE(cface && cface->is_correlation);
    canvas->centerOn(corr);
    // With 30 % of the gap closed per tick, 30 ticks leave about 0.00002 of it, so 0.99 is well
    // within reach.
    for (int i = 0; i < 30; ++i) cface->tl_viz_tick();
    EXPECT_GT(cface->correlation, 0.99);

    auto* sface = dynamic_cast<SpectrumUIItem*>(spectrum->custom_ui_item);
    ASSERT_NE(sface, nullptr);
    canvas->centerOn(spectrum);
    sface->tl_viz_tick();
    // The search skips the two lowest bins and covers 612, the number that spectrum_bins(1) gives.
    const auto peak = std::max_element(sface->mags_l.begin() + 2, sface->mags_l.begin() + 614);
    EXPECT_GT(*peak, -30.0f);

    set(sd_scope, "Display", 3);
    sd_scope->_on_sized_vis_size_changed();
    auto* scope = dynamic_cast<ScopeItem*>(sd_scope->custom_ui_item);
    ASSERT_NE(scope, nullptr);
    std::vector<float> l(8192), r(8192);
    int wpos = 0, trig = 0;
    ::engine_get_scope(sd_scope->node_id, l.data(), r.data(), &wpos, &trig);
    scope->set_buffers(l.data(), r.data(), trig);
    EXPECT_EQ(scope->path_l.elementCount(), 1024);

    QGraphicsScene* scene = tuner->scene();
    const QRectF all = scene->itemsBoundingRect();
    QImage img(all.size().toSize(), QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    scene->render(&p, QRectF(), all);
    p.end();
    EXPECT_TRUE(img.save("/tmp/53_faces_engine.png"));
}

// Every face at Small, Big and Tiny, for checking by eye.
TEST_F(VisualizerFaces, ScreenshotsAtEverySize) {
    QGraphicsScene scene;
    std::vector<float> ring(8192);
    for (int i = 0; i < 8192; ++i) ring[size_t(i)] = float(0.8 * std::sin(i * 0.02));
    double y = 0;
    for (int size : {0, 1, 2}) {
        double x = 0, row_h = 0;
        std::vector<QGraphicsItem*> items;
        auto* vu = new VUMeterItem(1, true, size);
        vu->set_levels(0.9f, 0.6f, 0.7f, 0.4f);
        auto* tuner = new TunerUIItem(1, false, size);
        tuner->set_freq(446.0f);
        auto* scope = new ScopeItem(1, true, size);
        scope->set_buffers(ring.data(), ring.data(), 0);
        auto* gonio = new VectorScopeUIItem(1, size);
        // The right channel has half the level and runs 40 samples ahead, which is 40 x 0.02 = 0.8
        // radians, so the figure opens into a tilted ellipse and not a line.
        for (int i = 0; i < 8192; ++i) gonio->ring_l[size_t(i)] = ring[size_t(i)], gonio->ring_r[size_t(i)] = 0.5f * ring[size_t((i + 40) % 8192)];
        gonio->write_pos = 2048;
        auto* corr = new VectorScopeUIItem(1, size, false, true);
        corr->correlation = 0.87;
        auto* spec = new SpectrumUIItem(1, true, size);
        // The left trace is a bell that peaks at -90 + 60 = -30 on bin 100; the right one is flat
        // at -80, so the two are easy to tell apart.
        for (int i = 0; i < 1024; ++i) spec->mags_l[size_t(i)] = -90 + 60 * std::exp(-std::pow((i - 100) / 20.0, 2)), spec->mags_r[size_t(i)] = -80.0f;
        auto* env = new EnvelopeDisplayUIItem(1, size);
        const EnvShape shape = EnvelopeDisplayUIItem::_adsr_analog(3.7, 500, 0.6, 100, env->_n_samples);
        // There is no module to read an envelope from, so the cached shape and the flags that
        // allow drawing it are set by hand.
        env->_cached_points = shape.points;
        env->_cached_breakpoints = shape.breakpoints;
        env->_has_source = true;
        env->_fill_enabled = true;
        items = {vu, tuner, scope, gonio, corr, spec, env};
        for (QGraphicsItem* item : items) {
            // The scene takes ownership of the item, so nothing is deleted here. Items sit side by
            // side with a gap of 10, and the tallest one sets the distance to the next row.
            scene.addItem(item);
            item->setPos(x, y);
            x += item->boundingRect().width() + 10;
            row_h = std::max(row_h, item->boundingRect().height());
        }
        y += row_h + 10;
    }
    auto* dbg = new DebugItem;
    dbg->set_range_values(-0.5f, 0.75f, 0.01f, true);
    scene.addItem(dbg);
    dbg->setPos(0, y);
    QImage img(scene.itemsBoundingRect().size().toSize(), QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    scene.render(&p, QRectF(), scene.itemsBoundingRect());
    p.end();
    EXPECT_TRUE(img.save("/tmp/53_faces_sizes.png"));
}

}  // namespace
