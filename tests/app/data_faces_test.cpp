// The Display Multimode's Waveform and Wavetable children and the OSC
// Monitor face: their tick rules, caches and geometry, fed by the real
// engine (a Looping Sampler with a loaded sample, a Tovra Wavetable, an OSC
// Monitor receiving oscsend's packets). Pictures go to /tmp/55_*.png.
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QPainter>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "canvas_test_support.h"
#include "render_harness.h"
#include "samples_test_util.h"
#include "tools/generator_tovra_duderev/faces/data_faces.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/osc_monitor_face.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tools/generator_tovra_duderev/faces/waveform_display.h"
#include "tools/generator_tovra_duderev/faces/wavetable_scope.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tovra_api.h"

using namespace duderev;
using namespace duderev::faces;
using namespace duderev::test;

namespace {

// Cable kind codes handed to the harness as the last argument of wire and unwired by port numbers
// alone; they go with the smp and wt ports.
constexpr int kSampleCable = 2, kWavetableCable = 1;

// Puts a canvas and the real engine in one process without an audio server. Nodes made on the
// canvas are added by hand to a RenderHarness under the same node ids, and a test moves time
// forward itself, calling render for audio blocks and tl_viz_tick for the UI.
class DataFaces : public QtFixture {
protected:
    void SetUp() override {
        // Both installs run before any node is added, because the tests expect custom_ui_item to
        // be a working face as soon as add returns.
        install_visualizer_faces();
        install_data_faces();
        nodes::ModuleNode::set_node_counter(0);
        canvas = std::make_unique<canvas::DuderevCanvas>(&host);
        canvas->resize(1600, 1200);
        // The cast makes the compiler accept a signature that differs from the field's type, so a
        // later change to either side will not be reported here. The two plain assignments below
        // are still checked.
        host.lib.engine_get_sample = reinterpret_cast<decltype(host.lib.engine_get_sample)>(&::engine_get_sample);
        host.lib.engine_get_max_voices = &::engine_get_max_voices;
        host.lib.engine_get_wavetable = &::engine_get_wavetable;
        // The process id keeps test processes that run at the same time out of each other's sample
        // files, since TearDown deletes the whole directory.
        dir = std::filesystem::temp_directory_path() / ("i55_faces_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // The canvas was given a pointer to host, so it goes first, while the host and the Qt
        // fixture are still alive.
        canvas.reset();
        std::filesystem::remove_all(dir);
        QtFixture::TearDown();
    }
    nodes::ModuleNode* add(const QString& name, double x = 0, double y = 0) {
        nodes::ModuleNode* n = canvas->add_node(name, x, y, nullptr, true, nullptr);
        EXPECT_NE(n, nullptr) << name.toStdString();
        return n;
    }
    // Stores the value without emitting valueChanged here, so a test that uses it shows that the
    // faces read the control themselves on a tick or a paint.
    static void set_at(nodes::ModuleNode* n, int position, double v) { n->knobs[size_t(position)]->update_value_external(v); }
    static DisplayMultimodeUIItem* wrapper(nodes::ModuleNode* n) {
        return dynamic_cast<DisplayMultimodeUIItem*>(n->custom_ui_item);
    }
    // A sine sample with a loop region, mono or stereo (right at half level).
    std::string write_sample(const char* name, int frames, int channels, double cycles) {
        tovra::test::smp::WavImage w;
        w.channels = channels;
        for (int i = 0; i < frames; ++i) {
            // The amplitude falls in a straight line from 0.8 to about 0.24, which makes the start
            // and end of the sample easy to tell apart in the pictures.
            const float v = float(0.8 * std::sin(2 * M_PI * cycles * i / frames) * (1.0 - 0.7 * i / frames));
            w.frames.push_back(v);
            // Stereo frames are interleaved, left then right, so the vector holds twice as many
            // values as there are frames.
            if (channels == 2) w.frames.push_back(0.5f * v);
        }
        // The loop covers the middle half, counted in frames and not in values: 48000 frames give
        // 12000 to 36000, whatever the channel count.
        w.loop = std::make_pair(uint32_t(frames / 4), uint32_t(frames * 3 / 4));
        const std::string path = (dir / name).string();
        tovra::test::smp::write_bytes(path, w.bytes());
        return path;
    }
    QImage shot(QGraphicsItem* item) {
        // Renders the item's rectangle of the scene, so the item must already be in a scene, and
        // children or neighbours inside that rectangle are painted too.
        const QRectF r = item->sceneBoundingRect();
        QImage img(r.size().toSize(), QImage::Format_ARGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        item->scene()->render(&p, QRectF(), r);
        return img;
    }

    // Declared before the canvas that points to it: members are destroyed in reverse order, so the
    // host outlives the canvas even without TearDown.
    RecordingCanvasHost host;
    std::unique_ptr<canvas::DuderevCanvas> canvas;
    std::filesystem::path dir;
};

// ---- waveform display

TEST(WaveformDisplay, HeadsMergePerPixelAndGrainAlphaRoundsHalfToEven) {
    qt_app();
    // The Small face is 400 wide with a margin of 24 on both sides, which leaves the 352; a head
    // at position p lands at x = 24 + p x 352.
    WaveformDisplayUIItem wf(1, 0);  // draw width 352
    // Alpha is the grain's level times 220, rounded and capped at 255, and -1 means do not draw. A
    // rounded result of 3 still counts as invisible, as the 0.0125 case shows.
    EXPECT_EQ(WaveformDisplayUIItem::grain_alpha(0.01), -1);   // 2.2: not drawn
    EXPECT_EQ(WaveformDisplayUIItem::grain_alpha(1.2), 255);   // 264: capped
    EXPECT_EQ(WaveformDisplayUIItem::grain_alpha(0.5), 110);
    EXPECT_EQ(WaveformDisplayUIItem::grain_alpha(0.0125), -1);  // 2.75 rounds to 3
    // NaN has to be caught before the conversion, because turning it into an integer is undefined
    // in C++.
    EXPECT_EQ(WaveformDisplayUIItem::grain_alpha(NAN), -1);
    // 24 + 0.5 x 352 = 200; 200.4 rounds to the same column; 201.5 to 202 (even).
    const DisplayHead heads[] = {
        {0.5f, 1.0f, 0, 0},
        {float(176.4 / 352), 1.0f, 0, 1},  // same pixel, plays backwards: dropped with its flag
        {float(177.5 / 352), 1.0f, 0, 1},
        {0.25f, 0.01f, 1, 0},   // faint grain: dropped
        {0.25f, 1.2f, 1, 0},    // grains are never merged
        {0.25f, 0.5f, 1, 0},
    };
    // Of the six heads, the first and third become playheads and the last two become grains. When
    // playheads share a pixel column the earlier one wins along with its direction flag, so the
    // order of the input matters.
    wf.set_heads(heads, 6);
    ASSERT_EQ(wf._playheads.size(), 2u);
    EXPECT_DOUBLE_EQ(wf._playheads[0].first, 200.0);
    EXPECT_FALSE(wf._playheads[0].second);
    EXPECT_TRUE(wf._playheads[1].second);
    ASSERT_EQ(wf._grains.size(), 2u);
    EXPECT_EQ(wf._grains[0].second, 255);
    EXPECT_EQ(wf._grains[1].second, 110);
    // A count of zero empties both lists, which shows that each call replaces the earlier heads
    // instead of adding to them.
    wf.set_heads(heads, 0);
    EXPECT_TRUE(wf._playheads.empty() && wf._grains.empty());

    // Sizes: Small, Big, Tiny and an unknown option.
    EXPECT_EQ(wf.render_buckets, 512);
    WaveformDisplayUIItem big(1, 1), tiny(1, 2), odd(1, 9);
    EXPECT_EQ(big.boundingRect(), QRectF(0, 0, 700, 500));
    EXPECT_EQ(big.render_buckets, 1024);
    EXPECT_EQ(big.grain_radius, 4.0);
    EXPECT_EQ(tiny.boundingRect(), QRectF(0, 0, 240, 168));
    EXPECT_EQ(odd.boundingRect(), QRectF(0, 0, 400, 280));
}

TEST(WaveformDisplay, LoopValidity) {
    qt_app();
    WaveformDisplayUIItem wf(1, 0);
    struct Case {
        bool has;
        int total, start, end;
        bool valid;
    };
    // A valid loop needs the flag, a positive total, a start of at least 0 and an end after the
    // start. The first two cases mark the edge: 0 to 0 is empty and fails, 0 to 1 is a single
    // frame and passes.
    for (const Case& c : {Case{true, 1000, 0, 0, false}, {true, 1000, 0, 1, true}, {false, 1000, 0, 500, false},
                          {true, 0, 0, 10, false}, {true, 1000, -1, 10, false}, {true, 1000, 500, 400, false}}) {
        wf._has_loop = c.has;
        wf._total_frames = c.total;
        wf._loop_start = c.start;
        wf._loop_end = c.end;
        EXPECT_EQ(wf.loop_valid(), c.valid) << c.start << " " << c.end;
    }
}

TEST_F(DataFaces, LoopingSamplerFeedsTheWaveformThroughPowerCycles) {
    nodes::ModuleNode* dm = add("Display Multimode", 0, 0);
    nodes::ModuleNode* sampler = add("Looping Sampler", 800, 0);
    DisplayMultimodeUIItem* wrap = wrapper(dm);
    ASSERT_NE(wrap, nullptr);
    auto* wf = dynamic_cast<WaveformDisplayUIItem*>(wrap->child(2));
    ASSERT_NE(wf, nullptr);
    EXPECT_NE(dynamic_cast<WavetableScopeUIItem*>(wrap->child(3)), nullptr);
    set_at(dm, 1, 2);  // Mode: Waveform
    canvas->centerOn(dm);

    tovra::test::RenderHarness h;
    h.add(sampler->node_id, sampler->cpp_type);
    h.add(dm->node_id, dm->cpp_type);
    // The cable exists only in the engine's graph and not on the canvas, so whatever the face
    // learns about its source comes from the engine. Changes to the wiring are followed by
    // publish.
    h.wire(sampler->node_id, 0, dm->node_id, 2, kSampleCable);
    h.publish();
    // Wired, nothing loaded: a source without a sample.
    wrap->tl_viz_tick();
    EXPECT_TRUE(wf->isVisible());
    EXPECT_TRUE(wf->_has_source);
    EXPECT_TRUE(wf->_env_min.empty());
    // The head buffer has its full 256 entries even before a sample is loaded.
    EXPECT_EQ(wf->heads.size(), 16u * 16u);

    ASSERT_EQ(::engine_load_sample(sampler->node_id, write_sample("a.wav", 48000, 1, 6).c_str()), 1);
    for (int b = 0; b < 8; ++b) h.render(256);
    wrap->tl_viz_tick();
    EXPECT_EQ(wf->_sampler_type, 122);
    EXPECT_GT(wf->_cached_version, 0);
    // The envelope has 2048 buckets whatever the sample's length; the 24000 frame file below gives
    // the same size.
    EXPECT_EQ(wf->_env_min.size(), 2048u);
    EXPECT_EQ(wf->_total_frames, 48000);
    EXPECT_TRUE(wf->loop_valid());
    EXPECT_EQ(wf->_loop_start, 12000);
    ASSERT_FALSE(wf->_playheads.empty());  // the parked head
    // The earlier tick found a source without a sample and copied nothing, so this is the first
    // copy.
    EXPECT_EQ(wf->envelope_copies, 1);
    const float peak = *std::max_element(wf->_env_max.begin(), wf->_env_max.end());
    // The first crest of six cycles in 48000 frames is near frame 2000, where the decay has
    // already brought 0.8 down to about 0.78; the tolerance covers that.
    EXPECT_NEAR(peak, 0.8f, 0.05f);
    EXPECT_TRUE(shot(wf).save("/tmp/55_waveform.png"));

    // Ticks without a new version copy no envelope.
    for (int i = 0; i < 3; ++i) wrap->tl_viz_tick();
    EXPECT_EQ(wf->envelope_copies, 1);
    // One engine call per tick: one before the load, one after it and three here. A tick with an
    // unchanged version still asks the engine but skips the copy.
    EXPECT_EQ(wf->engine_calls, 5);

    // Power off blanks once and makes no engine calls.
    set_at(dm, 0, 0.0);
    wrap->tl_viz_tick();
    wrap->tl_viz_tick();
    EXPECT_FALSE(wf->_has_source);
    EXPECT_TRUE(wf->_env_min.empty());
    // Resetting the version to -1 is what makes the envelope return after power on. The engine's
    // version has not changed meanwhile, so a kept number would match and the copy would be
    // skipped.
    EXPECT_EQ(wf->_cached_version, -1);
    EXPECT_EQ(wf->engine_calls, 5);
    EXPECT_TRUE(shot(wf).save("/tmp/55_waveform_off.png"));

    // Power on: the envelope is back without reloading the sample.
    set_at(dm, 0, 1.0);
    wrap->tl_viz_tick();
    EXPECT_EQ(wf->_env_min.size(), 2048u);
    EXPECT_EQ(wf->envelope_copies, 2);

    // Another sample (stereo) replaces the envelope on the next tick; Split shows two lanes.
    const int old_version = wf->_cached_version;
    // No block is rendered between this load and the tick, so a new envelope reaches the face
    // without any audio running.
    ASSERT_EQ(::engine_load_sample(sampler->node_id, write_sample("b.wav", 24000, 2, 3).c_str()), 1);
    wrap->tl_viz_tick();
    EXPECT_NE(wf->_cached_version, old_version);
    EXPECT_EQ(wf->_channels, 2);
    EXPECT_EQ(wf->_left_min.size(), 2048u);
    EXPECT_EQ(wf->envelope_copies, 3);
    set_at(dm, 4, 1);  // Waveform View Mode: Split
    wf->update();
    EXPECT_TRUE(shot(wf).save("/tmp/55_waveform_split.png"));

    // Hidden behind another Mode: no fetching; back: the cached picture stays.
    set_at(dm, 1, 0);
    wrap->tl_viz_tick();
    const int calls = wf->engine_calls;
    // Ticks the child directly, past the wrapper, to show that the child itself refuses to fetch
    // while hidden.
    wf->tl_viz_tick();
    EXPECT_EQ(wf->engine_calls, calls);
    set_at(dm, 1, 2);
    wrap->tl_viz_tick();
    // Unlike power off, hiding keeps the cache and its version, so coming back needs no fourth
    // copy.
    EXPECT_EQ(wf->envelope_copies, 3);

    // The wire removed: no source, caches cleared.
    h.unwire(sampler->node_id, 0, dm->node_id, 2);
    h.publish();
    wrap->tl_viz_tick();
    EXPECT_FALSE(wf->_has_source);
    EXPECT_EQ(wf->_cached_version, -1);

    // The wrapper has to pass a new id on to its children, since the waveform face keeps its own
    // node_id.
    wrap->set_node_id(77);
    EXPECT_EQ(wf->node_id, 77);
}

// ---- wavetable scope

TEST(WavetableScope, DecimationRidgeRowsAndClipping) {
    qt_app();
    std::vector<float> table(100 * 2048);
    for (int f = 0; f < 100; ++f)
        for (int s = 0; s < 2048; ++s) table[size_t(f) * 2048 + size_t(s)] = float(f * 10000 + s);

    WavetableScopeUIItem small(1, 0), big(1, 1);
    small._build_decimation_caches(table.data(), 100, 2048);
    big._build_decimation_caches(table.data(), 100, 2048);
    EXPECT_EQ(small._cache_2d.rows, 100);
    EXPECT_EQ(small._cache_2d.cols, 512);
    EXPECT_EQ(small._cache_2d.at(3, 5), 3 * 10000 + 20);  // every fourth sample
    EXPECT_EQ(big._cache_2d.at(3, 5), 3 * 10000 + 10);   // every second
    // The 3D strides are whole numbers. Small takes 100 / 50 = 2 frames and 2048 / 64 = 32 samples
    // per step; Big's 100 / 80 and 2048 / 96 drop to 1 and 21, so its ridge view holds frames 0 to
    // 79.
    EXPECT_EQ(small._cache_3d.rows, 50);
    EXPECT_EQ(small._cache_3d.cols, 64);
    EXPECT_EQ(small._cache_3d.at(1, 1), 2 * 10000 + 32);  // frames 0, 2, ...; step 32
    EXPECT_EQ(big._cache_3d.rows, 80);
    EXPECT_EQ(big._cache_3d.cols, 96);
    EXPECT_EQ(big._cache_3d.at(79, 1), 79 * 10000 + 21);  // frames 0 ... 79; step 21
    EXPECT_DOUBLE_EQ(big.dx, 2.4);
    EXPECT_NEAR(big.dy, -3.3, 1e-12);

    struct Row {
        double pos;
        int rows, row;
    };
    // The row is position x (rows - 1), rounded half to even and clamped to the table: 0.5 x 99 =
    // 49.5 gives 50, while 0.5 x 49 = 24.5 gives 24. A NaN position falls back to row 0.
    for (const Row& r : {Row{0.5, 100, 50}, {0.5, 50, 24}, {1.0, 100, 99}, {1.0, 50, 49}, {1.0, 80, 79},
                         {-0.3, 100, 0}, {1.7, 100, 99}, {0.5, 1, 0}, {NAN, 100, 0}}) {
        EXPECT_EQ(WavetableScopeUIItem::row_for_position(r.pos, r.rows), r.row) << r.pos << " " << r.rows;
    }

    // Worked geometry of the Small 3D view: frame 0's baseline and spacing.
    std::vector<float> flat(100 * 2048, 0.0f);
    small._build_decimation_caches(flat.data(), 100, 2048);
    const QPolygonF row0 = small.wire_point_row(0);
    ASSERT_EQ(row0.size(), 64);
    EXPECT_NEAR(row0[0].y(), 206.32, 1e-9);
    // A row is 273.6 wide because the last of the 50 rows is shifted right by 49 x 1.6 = 78.4, and
    // 24 + 78.4 + 273.6 = 376 is exactly the right inner edge.
    EXPECT_NEAR(row0[63].x(), 24 + 273.6, 1e-9);
    const QPolygonF row49 = small.wire_point_row(49);
    EXPECT_NEAR(row49[0].x(), 24 + 49 * 1.6, 1e-9);
    // Y grows downwards, so each later row sits 2.2 higher as well as 1.6 further right.
    EXPECT_NEAR(row49[0].y(), 206.32 - 49 * 2.2, 1e-9);

    // Values beyond +-1 are clipped in 2D only.
    std::vector<float> loud(100 * 2048, 3.0f);
    small._build_decimation_caches(loud.data(), 100, 2048);
    // Set by hand because the caches were built directly and no fetch has run on this scope.
    small._last_frame_count = 100;
    // The 2D centre is 140 and the amplitude 116, so a value of 3 clipped to 1 lands at 140 - 116
    // = 24; unclipped it would be at -208.
    EXPECT_NEAR(small.trace_2d()[0].y(), 24.0, 1e-9);                   // the top of the inner area
    EXPECT_NEAR(small.wire_point_row(0)[0].y(), 206.32 - 3 * 49.68, 1e-9);  // unclipped
}

TEST_F(DataFaces, TovraWavetableFeedsTheScope) {
    nodes::ModuleNode* dm = add("Display Multimode", 0, 0);
    nodes::ModuleNode* osc = add("Tovra Wavetable", 800, 0);
    DisplayMultimodeUIItem* wrap = wrapper(dm);
    auto* scope = dynamic_cast<WavetableScopeUIItem*>(wrap->child(3));
    ASSERT_NE(scope, nullptr);
    set_at(dm, 1, 3);  // Mode: Wavetable
    canvas->centerOn(dm);

    tovra::test::RenderHarness h;
    h.add(osc->node_id, osc->cpp_type);
    h.add(dm->node_id, dm->cpp_type);
    h.wire(osc->node_id, 0, dm->node_id, 3, kWavetableCable);
    h.publish();
    h.param(osc->node_id, 5, 0.5f);  // table position
    // The position travels through the engine, so blocks must be rendered before the face can read
    // 0.5 back.
    for (int b = 0; b < 4; ++b) h.render(256);

    // The slow rate: one fetch every second wrapper tick.
    for (int i = 0; i < 4; ++i) wrap->tl_viz_tick();
    EXPECT_EQ(scope->fetches, 2);
    ASSERT_TRUE(scope->_has_data);
    EXPECT_EQ(scope->_last_frame_count, 100);
    EXPECT_FLOAT_EQ(scope->_last_positions[0], 0.5f);

    // 2D: frame 50, every fourth sample, clamped.
    const QPolygonF trace = scope->trace_2d();
    ASSERT_EQ(trace.size(), 512);
    const double centre = 24 + 232 / 2.0, amp = 232 / 2.0;
    double worst = 0, swing = 0;
    for (int i = 0; i < 512; ++i) {
        // Frame 50 is position 0.5 over 100 rows. The face's table keeps the raw values, so the
        // clamp that the trace applies is repeated here.
        const double v = std::clamp(double(scope->table[50 * 2048 + size_t(i) * 4]), -1.0, 1.0);
        worst = std::max(worst, std::abs(trace[i].y() - (centre - v * amp)));
        swing = std::max(swing, std::abs(v));
    }
    EXPECT_LT(worst, 1e-9);
    // Without this check an all-zero table would pass the comparison above, since a flat line
    // matches itself.
    EXPECT_GT(swing, 0.5);  // a real frame, not silence
    EXPECT_TRUE(shot(scope).save("/tmp/55_wavetable_2d.png"));

    // 3D (the second "View Mode", control 5): ridge row 24 in the Small size.
    set_at(dm, 5, 1);
    // The same position picks another row here because the ridge view has only 50: 0.5 x 49 = 24.5
    // rounds to the even 24.
    EXPECT_EQ(scope->ridge_row(), 24);
    scope->update();
    EXPECT_TRUE(shot(scope).save("/tmp/55_wavetable_3d.png"));

    // Removing the WT wire blanks the scope at the next fetch.
    h.unwire(osc->node_id, 0, dm->node_id, 3);
    h.publish();
    // Two ticks, because the scope fetches on every second one and a single tick might fall on the
    // idle one.
    wrap->tl_viz_tick();
    wrap->tl_viz_tick();
    EXPECT_FALSE(scope->_has_data);
    EXPECT_EQ(scope->_last_frame_count, 0);
    EXPECT_TRUE(shot(scope).save("/tmp/55_wavetable_none.png"));

    // Power off: no engine calls.
    set_at(dm, 0, 0.0);
    const int before = scope->fetches;
    // With power on, four ticks would bring two fetches.
    for (int i = 0; i < 4; ++i) wrap->tl_viz_tick();
    EXPECT_EQ(scope->fetches, before);
}

// ---- OSC Monitor face

TEST(OscMonitorFace, LogKeepsTheNewest256AndShowsTheTail) {
    qt_app();
    OscMonitorUIItem face;
    EXPECT_EQ(face.boundingRect(), QRectF(0, 0, 280, 160));
    EXPECT_TRUE(face.flags() & QGraphicsItem::ItemClipsChildrenToShape);
    EXPECT_EQ(face.text_item->pos(), QPointF(4, 4));
    const int fits = face.visible_count();
    // The line height depends on the installed font, so the expected count is worked out from it.
    // The 152 is the face's 160 less 4 above and below; a height of 15 would give 10 lines.
    EXPECT_EQ(fits, std::max(1, int(std::floor(152 / face.line_height))));

    const int refreshes = face.refreshes;
    // An empty batch must not rebuild the text, which spares the face work on ticks without
    // messages.
    face.append_messages({});
    EXPECT_EQ(face.refreshes, refreshes);

    face.append_messages({"/a 1", "/b 2"});
    EXPECT_EQ(face.shown_text(), "/a 1\n/b 2");  // from the top
    QStringList batch;
    for (int i = 0; i < 300; ++i) batch << QString("/m %1").arg(i);
    face.append_messages(batch);
    ASSERT_EQ(face.log.size(), 256);
    // 302 lines have arrived and 256 are kept, so the oldest 46 are gone: the two first ones and
    // /m 0 to /m 43.
    EXPECT_EQ(face.log.front(), "/m 44");
    EXPECT_EQ(face.log.back(), "/m 299");
    const QStringList shown = face.shown_text().split('\n');
    ASSERT_EQ(shown.size(), fits);
    EXPECT_EQ(shown.back(), "/m 299");  // newest at the bottom

    face.append_messages({"/n"});
    EXPECT_EQ(face.log.size(), 256);
    EXPECT_EQ(face.log.front(), "/m 45");

    face.clear_monitor();
    EXPECT_TRUE(face.log.isEmpty());
    EXPECT_EQ(face.shown_text(), "");
    face.append_messages({"/after"});
    EXPECT_EQ(face.shown_text(), "/after");

    // The theme refresh reaches the face through the tool's hook.
    ASSERT_TRUE(node_constants::set("COLOR_BG_DEEP", "#ff0000"));
    EXPECT_TRUE(rebuild_data_face_palette(&face));
    QImage img(280, 160, QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    // Calling paint directly leaves out the child text item, so the middle pixel is pure
    // background. It also means paint has to cope with a null option and widget.
    face.paint(&p, nullptr, nullptr);
    p.end();
    EXPECT_EQ(img.pixel(140, 80), qRgb(255, 0, 0));
    // The colour constants are shared by the whole process, so the red must be undone before
    // another test paints.
    node_constants::reset_all();
    QGraphicsRectItem other;
    EXPECT_FALSE(rebuild_data_face_palette(&other));
}

TEST_F(DataFaces, OscsendLinesReachTheMonitorFaceAndClearEmptiesIt) {
    nodes::ModuleNode* mon = add("OSC Monitor", 0, 0);
    auto* face = dynamic_cast<OscMonitorUIItem*>(mon->custom_ui_item);
    ASSERT_NE(face, nullptr);

    // A free UDP port for the monitor.
    int port = 0;
    {
        // Binding to port 0 lets the system choose a free port. The block closes the probe again,
        // so the engine can bind the same number.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    tovra::test::RenderHarness h;
    h.add(mon->node_id, mon->cpp_type);
    h.publish();
    h.param(mon->node_id, 2, float(port));
    // This has to come before the sends: a UDP packet to a port on which nobody listens is lost
    // and never sent again.
    ASSERT_EQ(::engine_osc_sync(mon->node_id), 0);

    const std::vector<std::string> sends = {"/synth/cutoff f 0.25", "/synth/note i 60", "/text s hello"};
    // Room for 50 events of 256 bytes; the 50 must match the limit passed to the engine call
    // below.
    std::vector<char> buffer(50 * 256);
    QStringList all;
    for (const std::string& args : sends) {
        const std::string cmd = "oscsend localhost " + std::to_string(port) + " " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Drain as the UI tick does until all three arrived.
    ASSERT_TRUE(wait_until([&] {
        const int n = ::engine_get_osc_monitor_events(mon->node_id, buffer.data(), 50);
        // The three messages may come in over several polls, so each poll appends to the log and
        // the wait looks at its total size.
        if (n > 0) face->append_messages(osc_monitor_lines(buffer.data(), n));
        return face->log.size() >= 3;
    }, 5000));
    ASSERT_EQ(face->log.size(), 3);
    EXPECT_TRUE(face->log[0].contains("/synth/cutoff"));
    EXPECT_TRUE(face->log[2].contains("/text"));
    EXPECT_TRUE(face->shown_text().split('\n').back().contains("/text"));  // newest at the bottom
    QGraphicsScene* scene = mon->scene();
    {
        const QRectF r = mon->sceneBoundingRect();
        QImage img(r.size().toSize(), QImage::Format_ARGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        scene->render(&p, QRectF(), r);
        p.end();
        EXPECT_TRUE(img.save("/tmp/55_osc_monitor.png"));
    }

    // The node's Clear trigger: 0.5 does nothing, above empties the face.
    faces::FaceControl* clear = mon->knobs[1];
    // The signal alone drives the trigger, without storing a value in the control. The level has
    // to be above 0.5, so exactly 0.5 leaves the log as it is.
    emit clear->valueChanged(clear->p_idx, 0.5);
    EXPECT_EQ(face->log.size(), 3);
    emit clear->valueChanged(clear->p_idx, 1.0);
    EXPECT_TRUE(face->log.isEmpty());
    EXPECT_EQ(face->shown_text(), "");
}

}  // namespace
