// The data faces in the running program: its main window with the real
// engine library on a private JACK server, offscreen. A Looping Sampler
// feeds a Display Multimode in Waveform mode and a Tovra Wavetable one in
// Wavetable 3D mode; a sample is loaded and the engine switched on, and the
// tool's own UI tick fills both faces. The window goes to
// /tmp/55_app_faces.png.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/main_window.h"
#include "devices/jack_server.h"
#include "qt_test_support.h"
#include "samples_test_util.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/osc_monitor_face.h"
#include "tools/generator_tovra_duderev/faces/world_clock_face.h"
#include "tools/generator_tovra_duderev/faces/waveform_display.h"
#include "tools/generator_tovra_duderev/faces/wavetable_scope.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

using namespace duderev;
using namespace duderev::test;

namespace {

nodes::PortItem* port_of(const QList<nodes::PortItem*>& ports, const QString& type) {
    for (nodes::PortItem* p : ports)
        if (p->port_type == type) return p;
    return nullptr;
}

// Sets a face control as the user would: the value, then its signal.
void choose(nodes::ModuleNode* node, int position, double value) {
    faces::FaceControl* c = node->knobs[size_t(position)];
    c->update_value_external(value);
    emit c->valueChanged(c->p_idx, value);
}

class DataFacesEndToEnd : public QtFixture {
protected:
    void SetUp() override {
#ifdef DUDEREV_NO_JACK_TESTS
        GTEST_SKIP() << "JACK tests are left out of sanitizer builds";
#endif
        std::string why;
        if (!server_.start(why, 48000, 256)) GTEST_SKIP() << "jackd cannot start here: " << why;
    }
    void TearDown() override {
        QtFixture::TearDown();
        server_.stop();
    }
    tovra::test::JackServer server_;
};

TEST_F(DataFacesEndToEnd, SamplerAndWavetableFillTheirDisplaysThroughTheUiTick) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    shown.window.resize(1600, 1000);
    canvas::DuderevCanvas* view = tool->canvas;
    ASSERT_TRUE(wait_until([&] { return view->zoom_level == canvas::DuderevCanvas::launch_zoom_level(view->devicePixelRatioF(), view->min_zoom_level, view->max_zoom_level); }));
    view->set_zoom(-2);
    process_events();
    const QPointF c = view->mapToScene(view->viewport()->rect().center());

    nodes::ModuleNode* sampler = view->add_node("Looping Sampler", c.x() - 900, c.y() - 500);
    nodes::ModuleNode* wave_dm = view->add_node("Display Multimode", c.x() - 150, c.y() - 500);
    nodes::ModuleNode* osc = view->add_node("Tovra Wavetable", c.x() - 900, c.y() + 150);
    nodes::ModuleNode* table_dm = view->add_node("Display Multimode", c.x() - 150, c.y() + 150);
    ASSERT_TRUE(sampler && wave_dm && osc && table_dm);
    // An OSC Monitor on a free port, and a World Clock whose weather service
    // is a closed loopback port (so nothing leaves the machine).
    qputenv("TOVRA_WORLD_CLOCK_WEATHER_URL", "http://127.0.0.1:9");
    nodes::ModuleNode* monitor = view->add_node("OSC Monitor", c.x() + 350, c.y() - 500);
    nodes::ModuleNode* clock = view->add_node("World Clock", c.x() + 350, c.y() + 150);
    ASSERT_TRUE(monitor && clock);
    int port = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    faces::FaceControl* port_control = monitor->control_named("Port");
    ASSERT_NE(port_control, nullptr);
    port_control->update_value_external(port);
    emit port_control->valueChanged(port_control->p_idx, port);
    nodes::PortItem* smp_out = port_of(sampler->outlet_ports, "smp");
    nodes::PortItem* smp_in = port_of(wave_dm->inlet_ports, "smp");
    nodes::PortItem* wt_out = port_of(osc->outlet_ports, "wt");
    nodes::PortItem* wt_in = port_of(table_dm->inlet_ports, "wt");
    ASSERT_TRUE(smp_out && smp_in && wt_out && wt_in);
    view->_connect_ports(smp_out, smp_in, view->current_scene());
    view->_connect_ports(wt_out, wt_in, view->current_scene());
    view->broadcast_graph();
    process_events();
    choose(wave_dm, 1, 2);   // Mode: Waveform
    choose(table_dm, 1, 3);  // Mode: Wavetable
    choose(table_dm, 5, 1);  // View Mode: 3D
    process_events();

    // A decaying two-tone sample with a loop.
    const std::filesystem::path wav = std::filesystem::path(home.path().toStdString()) / "tone.wav";
    tovra::test::smp::WavImage w;
    for (int i = 0; i < 96000; ++i)
        w.frames.push_back(float((0.6 * std::sin(i * 0.004) + 0.3 * std::sin(i * 0.031)) * std::exp(-i / 60000.0)));
    w.loop = std::make_pair(uint32_t(20000), uint32_t(70000));
    tovra::test::smp::write_bytes(wav.string(), w.bytes());
    ASSERT_EQ(tool->engine_lib->engine_load_sample(sampler->node_id, wav.c_str()), 1);

    ASSERT_TRUE(start_engine_on_jack(tool));

    auto* wave = dynamic_cast<faces::WaveformDisplayUIItem*>(
        dynamic_cast<faces::DisplayMultimodeUIItem*>(wave_dm->custom_ui_item)->child(2));
    auto* scope = dynamic_cast<faces::WavetableScopeUIItem*>(
        dynamic_cast<faces::DisplayMultimodeUIItem*>(table_dm->custom_ui_item)->child(3));
    ASSERT_TRUE(wave && scope);
    EXPECT_TRUE(wait_until([&] { return wave->_env_min.size() == 2048 && !wave->_playheads.empty(); }, 5000))
        << "calls " << wave->engine_calls;
    EXPECT_TRUE(wave->loop_valid());
    EXPECT_TRUE(wait_until([&] { return scope->_has_data; }, 5000)) << "fetches " << scope->fetches;
    EXPECT_EQ(scope->_last_frame_count, 100);

    // oscsend's messages come through the tool's UI tick, newest at the bottom.
    auto* monitor_face = dynamic_cast<faces::OscMonitorUIItem*>(monitor->custom_ui_item);
    ASSERT_NE(monitor_face, nullptr);
    for (const char* args : {"/app/first f 0.5", "/app/second i 7"}) {
        const std::string cmd = "oscsend localhost " + std::to_string(port) + " " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    EXPECT_TRUE(wait_until([&] { return monitor_face->log.size() >= 2; }, 5000));
    EXPECT_TRUE(monitor_face->shown_text().split('\n').back().contains("/app/second"));

    // The World Clock: four rows and a status from its worker.
    auto* clock_face = dynamic_cast<faces::WorldClockDisplayUIItem*>(clock->custom_ui_item);
    ASSERT_NE(clock_face, nullptr);
    for (int s = 0; s < 4; ++s) EXPECT_TRUE(clock_face->rows[size_t(s)]) << s;
    EXPECT_TRUE(wait_until([&] { return clock_face->status_text.startsWith("Weather offline"); }, 10000))
        << clock_face->status_text.toStdString();
    wait_until([] { return false; }, 4000);  // the start-up animation fades out; the faces keep ticking
    EXPECT_GT(wave->engine_calls, 20);
    shown.window.grab().save("/tmp/55_app_faces.png");

    tool->toolbar->engine_btn->click();
    process_events();
    tool->on_unload();
    qunsetenv("TOVRA_WORLD_CLOCK_WEATHER_URL");
}

}  // namespace
