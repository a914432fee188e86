// End to end on a private JACK server: the program's main window with the
// real engine library, offscreen. A Sine Osc wired into the Audio Output, the
// JACK device chosen in the Audio menu and the engine switched on: the sine
// reaches JACK at 440 Hz, the wire levels come back from the render thread,
// and one knob move reaches the engine once and retunes the sound.
#include <QAction>
#include <QMenu>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/shell_entry.h"
#include "canvas_mouse_support.h"
#include "tool_window_support.h"
#include "devices/jack_server.h"
#include "tests/support/engine/levels.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_widget.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_widget.h"
#include "tools/generator_tovra_duderev/pattern_seq/pattern_seq_widget.h"
#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include <QPlainTextEdit>

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::wait_until;
using tovra::test::peak_abs;
using namespace duderev::test;

namespace {

constexpr int kRate = 48000;

// The test's JACK client: two inputs that record a stretch of audio on request.
class Capture {
public:
    static constexpr int kFrames = 24000;

    Capture() {
        client_ = jack_client_open("duderev_e2e_probe", JackNoStartServer, nullptr);
        if (!client_) return;
        left_port_ = jack_port_register(client_, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        right_port_ = jack_port_register(client_, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Capture::process, this);
        jack_activate(client_);
    }
    ~Capture() {
        if (!client_) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    bool ok() const { return client_ && left_port_ && right_port_; }

    // Connects every engine output port to ours; the number connected.
    int connect_engine_outputs() {
        const char** ports = jack_get_ports(client_, "^SorvantaDuderev.*:outport", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        if (!ports) return 0;
        std::vector<std::string> names;
        for (int i = 0; ports[i]; ++i) names.push_back(ports[i]);
        jack_free(ports);
        std::sort(names.begin(), names.end());
        const std::string mine[2] = {jack_port_name(left_port_), jack_port_name(right_port_)};
        int connected = 0;
        for (size_t i = 0; i < names.size() && i < 2; ++i) {
            const int r = jack_connect(client_, names[i].c_str(), mine[i].c_str());
            if (r == 0 || r == EEXIST) ++connected;
        }
        return connected;
    }

    // Records kFrames frames; false when they do not arrive in time.
    bool record(std::vector<float>& left, std::vector<float>& right, int timeout_ms = 8000) {
        filled_.store(0);
        capturing_.store(true);
        const bool done = wait_until([&] { return filled_.load() >= kFrames; }, timeout_ms);
        capturing_.store(false);
        left = left_;
        right = right_;
        return done;
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Capture*>(arg);
        if (!self->capturing_.load()) return 0;
        const auto* l = static_cast<const float*>(jack_port_get_buffer(self->left_port_, frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(self->right_port_, frames));
        int at = self->filled_.load();
        for (jack_nframes_t i = 0; i < frames && at < kFrames; ++i, ++at) {
            self->left_[at] = l[i];
            self->right_[at] = r[i];
        }
        self->filled_.store(at);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* left_port_ = nullptr;
    jack_port_t* right_port_ = nullptr;
    std::atomic<bool> capturing_{false};
    std::atomic<int> filled_{0};
    std::vector<float> left_ = std::vector<float>(kFrames);
    std::vector<float> right_ = std::vector<float>(kFrames);
};

// The frequency of a periodic signal: the median distance between rising
// zero crossings (interpolated), robust against a dropped period.
double frequency_of(const std::vector<float>& samples) {
    std::vector<double> crossings;
    for (size_t i = 1; i < samples.size(); ++i) {
        const float a = samples[i - 1];
        const float b = samples[i];
        if (a < 0.0f && b >= 0.0f) crossings.push_back(double(i - 1) + double(-a) / double(b - a));
    }
    if (crossings.size() < 3) return 0.0;
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return kRate / periods[periods.size() / 2];
}

// Counts the parameter sends that reach the real engine, still passing them on.
struct SendCounter {
    static inline void (*real)(int, int, float) = nullptr;
    static inline std::vector<std::array<float, 3>> sends;
    static void install(EngineLibrary& lib) {
        real = lib.engine_set_param;
        lib.engine_set_param = [](int id, int idx, float v) {
            sends.push_back({float(id), float(idx), v});
            real(id, idx, v);
        };
    }
};

class ToolJackEndToEnd : public QtFixture {
protected:
    void SetUp() override {
#ifdef DUDEREV_NO_JACK_TESTS
        GTEST_SKIP() << "JACK tests are left out of sanitizer builds";
#endif
        std::string why;
        if (!server_.start(why, kRate, 256)) GTEST_SKIP() << "jackd cannot start here: " << why;
    }
    void TearDown() override {
        QtFixture::TearDown();
        server_.stop();
    }
    tovra::test::JackServer server_;
};

TEST_F(ToolJackEndToEnd, SineReachesJackAndAKnobMoveRetunesIt) {
    ShownToolWindow shown;
    MainAppWindow& window = shown.window;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    EngineLibrary& engine = *tool->engine_lib;

    // The engine lists the JACK device.
    QStringList outputs;
    for (int i = 0; i < engine.engine_get_audio_output_count(); ++i) {
        char name[ENGINE_NAME_BUFFER] = {};
        engine.engine_get_audio_output_name(i, name, sizeof name);
        outputs << engine_text(name, sizeof name);
    }
    ASSERT_FALSE(outputs.filter(QRegularExpression("^Jack: ")).isEmpty()) << outputs.join(", ").toStdString();

    // Sine Osc into both channels of the Audio Output.
    canvas::DuderevCanvas* view = tool->canvas;
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    nodes::ModuleNode* osc = view->add_node("Sine Osc", centre.x() - 350, centre.y() - 150);
    nodes::ModuleNode* out = view->add_node("Audio Output", centre.x() + 250, centre.y() - 100);
    ASSERT_TRUE(osc && out);
    view->_connect_ports(osc->outlet_ports[0], out->inlet_ports[0], view->current_scene());
    view->_connect_ports(osc->outlet_ports[0], out->inlet_ports[1], view->current_scene());
    view->broadcast_graph();
    process_events();
    ASSERT_EQ(tool->_active_cpp_wires.size(), 2u);

    // The JACK device and the server's rate, chosen in the Audio menu as a user would.
    tool->main_menu->_build_menu();
    QAction* jack = menu_action(tool->main_menu, QStringLiteral("Jack: "));
    ASSERT_NE(jack, nullptr);
    const QString device = jack->text();
    jack->trigger();
    process_events();
    EXPECT_EQ(QString::fromStdString(tool->context->get_setting("audio_device_name").get<std::string>()), device);
    tool->main_menu->_build_menu();
    QAction* rate = menu_action(tool->main_menu, QStringLiteral("48000 Hz"));
    ASSERT_NE(rate, nullptr);
    rate->trigger();
    process_events();
    EXPECT_EQ(tool->_current_sr_idx, 1);

    // The engine switch.
    tool->toolbar->engine_btn->click();
    process_events();
    ASSERT_TRUE(tool->_is_playing) << "standalone audio did not start:\n"
                                   << tool->context->read_log(20).join("\n").toStdString();
    EXPECT_TRUE(tool->toolbar->engine_btn->isChecked());
    EXPECT_TRUE(tool->_ui_timer->isActive());

    Capture capture;
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(wait_until([&] { return capture.connect_engine_outputs() == 2; }, 5000));
    std::vector<float> left, right;
    ASSERT_TRUE(capture.record(left, right));
    // Skip the first period or two, which may predate the connection.
    left.erase(left.begin(), left.begin() + 2048);
    right.erase(right.begin(), right.begin() + 2048);
    ASSERT_GT(peak_abs(left), 0.05f) << "no sound reached JACK";
    ASSERT_GT(peak_abs(right), 0.05f);
    EXPECT_NEAR(frequency_of(left), 440.0, 4.0);
    EXPECT_NEAR(frequency_of(right), 440.0, 4.0);

    // The render thread raised the wire levels of the wired nodes.
    EXPECT_GT(tool->_wire_levels[out->node_id].load(std::memory_order_relaxed), 0.05f);

    // One knob move: Tune up an octave.
    faces::FaceControl* tune = osc->control_named("Tune");
    ASSERT_NE(tune, nullptr);
    SendCounter::install(engine);
    SendCounter::sends.clear();
    tune->update_value_external(12.0);
    emit tune->valueChanged(tune->p_idx, 12.0);
    process_events();
    ASSERT_EQ(SendCounter::sends.size(), 1u);
    EXPECT_EQ(int(SendCounter::sends[0][0]), osc->node_id);
    EXPECT_EQ(int(SendCounter::sends[0][1]), tune->engine_idx);
    EXPECT_FLOAT_EQ(SendCounter::sends[0][2], 12.0f);
    // A UI tick or two later nothing more was sent for it.
    wait_until([] { return false; }, 150);
    EXPECT_EQ(SendCounter::sends.size(), 1u);

    ASSERT_TRUE(capture.record(left, right));
    left.erase(left.begin(), left.begin() + 4096);
    EXPECT_NEAR(frequency_of(left), 880.0, 8.0);

    // Switching off stops the device and zeroes the levels.
    tool->toolbar->engine_btn->click();
    process_events();
    EXPECT_FALSE(tool->_is_playing);
    EXPECT_EQ(tool->_wire_levels[out->node_id].load(), 0.0f);

    const QString shot = qEnvironmentVariable("TOOL_JACK_SHOT");
    if (!shot.isEmpty()) window.grab().save(shot);
    tool->on_unload();
}

// What a new user does first, with the mouse: two modules from the canvas's
// menu, two wires dragged, the JACK device chosen and the engine switched on
// with the stored rate of 44100 Hz against a 48 kHz server; the patch is saved
// zoomed in a little and reopened in a new window at the launch zoom.
TEST_F(ToolJackEndToEnd, FirstSoundWithTheMouseThenTheSavedPatchReopensOnScreen) {
    const QString saved_as = home.path() + "/First";
    {
        ShownToolWindow shown;
        GeneratorTovraDuderevTool* tool = shown.tool;
        ASSERT_NE(tool, nullptr);
        ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
        canvas::DuderevCanvas* view = tool->canvas;
        ASSERT_TRUE(wait_until([&] { return view->zoom_level == canvas::DuderevCanvas::launch_zoom_level(view->devicePixelRatioF(), view->min_zoom_level, view->max_zoom_level); }));
        ASSERT_EQ(tool->_current_sr_idx, 0) << "a fresh start stores 44100 Hz";
        // The engine outlives the windows of this test program: start from an
        // empty engine, as a new process does.
        view->clear_canvas();

        const QSize room = view->viewport()->size();
        nodes::ModuleNode* osc = place_with_menu(view, QPoint(room.width() / 10, room.height() / 4),
                                                 {"Oscillators", "Simple", "Sine Osc"});
        nodes::ModuleNode* out = place_with_menu(view, QPoint(room.width() / 2, room.height() / 4),
                                                 {"IO", "Audio", "Audio Output"});
        ASSERT_TRUE(osc && out);
        drag_wire(view, osc->outlet_ports[0], out->inlet_ports[0]);
        drag_wire(view, osc->outlet_ports[0], out->inlet_ports[1]);
        ASSERT_EQ(tool->_active_cpp_wires.size(), 2u);

        tool->main_menu->_build_menu();
        QAction* jack = menu_action(tool->main_menu, QStringLiteral("Jack: "));
        ASSERT_NE(jack, nullptr);
        jack->trigger();
        process_events();

        QPushButton* power = tool->toolbar->engine_btn;
        QTest::mouseClick(window_of(power), Qt::LeftButton, Qt::NoModifier, in_window(power, power->rect().center()));
        process_events();
        ASSERT_TRUE(tool->_is_playing) << "standalone audio did not start:\n"
                                       << tool->context->read_log(20).join("\n").toStdString();
        EXPECT_EQ(tool->_current_sr_idx, 1) << "the Audio menu shows the server's rate";
        EXPECT_EQ(tool->context->read_log(200).filter("runs only at 48000 Hz: starting at 48000 Hz instead of 44100 Hz.")
                      .size(),
                  1);
        tool->main_menu->_build_menu();
        QAction* rate = menu_action(tool->main_menu, QStringLiteral("48000 Hz"));
        ASSERT_NE(rate, nullptr);
        EXPECT_TRUE(rate->isChecked());

        Capture capture;
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(wait_until([&] { return capture.connect_engine_outputs() == 2; }, 5000))
            << "no client named SorvantaDuderev";
        std::vector<float> left, right;
        ASSERT_TRUE(capture.record(left, right));
        left.erase(left.begin(), left.begin() + 2048);
        right.erase(right.begin(), right.begin() + 2048);
        ASSERT_GT(peak_abs(left), 0.05f) << "no sound reached JACK";
        EXPECT_NEAR(frequency_of(left), 440.0, 4.0);
        EXPECT_NEAR(frequency_of(right), 440.0, 4.0);
        QTest::mouseClick(window_of(power), Qt::LeftButton, Qt::NoModifier, in_window(power, power->rect().center()));
        process_events();
        EXPECT_FALSE(tool->_is_playing);

        // Zoomed in on the patch, saved under a bare name.
        view->set_zoom(-2);
        view->centerOn(osc->visible_face_scene_rect().united(out->visible_face_scene_rect()).center());
        ASSERT_TRUE(fully_on_screen(view, osc) && fully_on_screen(view, out));
        tool->documents->save_file_dialog = [&](const QString&, const QString&, const QString&) { return saved_as; };
        tool->documents->_save_tovra();
        EXPECT_TRUE(QFileInfo::exists(saved_as + ".json"));
        tool->on_unload();
    }
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    canvas::DuderevCanvas* view = tool->canvas;
    ASSERT_TRUE(wait_until([&] { return view->zoom_level == canvas::DuderevCanvas::launch_zoom_level(view->devicePixelRatioF(), view->min_zoom_level, view->max_zoom_level); }));
    tool->documents->open_file_dialog = [&](const QString&, const QString&, const QString&) {
        return saved_as + ".json";
    };
    tool->documents->_load_tovra_dialog();
    process_events();
    int on_screen = 0;
    for (QGraphicsItem* item : view->current_scene()->items())
        if (auto* n = dynamic_cast<nodes::ModuleNode*>(item); n && !n->parentItem() && fully_on_screen(view, n))
            ++on_screen;
    EXPECT_EQ(on_screen, 2) << tool->context->read_log(30).join("\n").toStdString();
    EXPECT_EQ(view->zoom_level, -2);
    tool->on_unload();
}

}  // namespace

namespace {

// A Piano Roll with a two-pattern Follow chain in Play mode, played by the
// transport: on the UI ticks the editor mirrors each pattern as the engine
// starts it, with its bank locked; stopping shows the edit pattern again.
TEST_F(ToolJackEndToEnd, PianoRollFollowChainMirrorsEachPatternAsItStarts) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    canvas::DuderevCanvas* view = tool->canvas;
    view->clear_canvas();
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    nodes::ModuleNode* roll = view->add_node("Piano Roll", centre.x() - 300, centre.y() - 200);
    ASSERT_NE(roll, nullptr);
    auto* proxy = dynamic_cast<piano_roll::NodePianoRoll*>(roll->custom_ui_item);
    ASSERT_NE(proxy, nullptr);
    piano_roll::PianoRollWidget* w = proxy->widget_instance();
    w->set_mode(1);
    w->apply_notes({{0.0, 0.5, 60, 0.8, 0}}, std::nullopt);
    w->set_loop(1.0);
    proxy->select_pattern(1);
    w->apply_notes({{0.0, 0.25, 72, 0.8, 0}, {0.5, 0.25, 74, 0.8, 0}}, std::nullopt);
    w->set_loop(1.0);
    proxy->select_pattern(0);
    w->set_follow_actions(0.0, 0.0, 1.0, 0.0);
    w->set_follow(true);
    view->broadcast_graph();
    process_events();

    ASSERT_TRUE(start_engine_on_jack(tool));
    if (!tool->toolbar->play_btn->isChecked()) tool->toolbar->play_btn->click();
    process_events();

    // Each start of a pattern as the editor shows it: (pattern, notes shown).
    std::vector<std::pair<int, int>> starts;
    bool locked_while_mirroring = true;
    wait_until(
        [&] {
            const auto& m = w->model();
            if (m._mirroring) {
                const std::pair<int, int> now{m._playing_index, int(w->note_items().size())};
                if (starts.empty() || starts.back().first != now.first) starts.push_back(now);
                locked_while_mirroring = locked_while_mirroring && m._follow_locked && !w->bank_buttons[0]->isEnabled() &&
                                         !w->copy_btn->isEnabled();
            }
            return starts.size() >= 4;
        },
        8000);
    ASSERT_GE(starts.size(), 3u) << "the editor did not follow the engine's pattern chain";
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].second, starts[i].first == 0 ? 1 : 2) << i;
        if (i > 0) EXPECT_NE(starts[i].first, starts[i - 1].first) << i;
    }
    EXPECT_TRUE(locked_while_mirroring);
    EXPECT_EQ(w->model()._edit_index, 0);

    // Stopping the transport: the lock goes and the edit pattern comes back.
    tool->toolbar->play_btn->click();
    process_events();
    EXPECT_TRUE(wait_until([&] { return !w->model()._follow_locked && !w->model()._mirroring; }, 3000));
    EXPECT_EQ(w->note_items().size(), 1u);
    EXPECT_TRUE(w->bank_buttons[1]->isEnabled());
    tool->toolbar->engine_btn->click();
    process_events();
    tool->on_unload();
}

TEST_F(ToolJackEndToEnd, AutomationLaneFollowMovesTheEditPatternAsItPlays) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    canvas::DuderevCanvas* view = tool->canvas;
    view->clear_canvas();
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    nodes::ModuleNode* lane = view->add_node("Automation Lane", centre.x() - 300, centre.y() - 200);
    ASSERT_NE(lane, nullptr);
    auto* proxy = dynamic_cast<automation_ui::NodeAutomationLane*>(lane->custom_ui_item);
    ASSERT_NE(proxy, nullptr);
    automation_ui::AutomationLaneWidget* w = proxy->widget_instance();
    w->set_mode(1);
    for (int p = 0; p < 3; ++p) {
        proxy->select_pattern(p);
        w->set_loop(1.0);
    }
    proxy->select_pattern(0);
    w->set_follow_actions(0.0, 0.0, 2.0, 0.0);
    w->set_follow(true);
    view->broadcast_graph();
    process_events();

    ASSERT_TRUE(start_engine_on_jack(tool));
    if (!tool->toolbar->play_btn->isChecked()) tool->toolbar->play_btn->click();
    process_events();

    // The edit pattern as it moves with playback, and whether the bank stayed locked meanwhile.
    std::vector<int> edits;
    bool bank_locked = true;
    wait_until(
        [&] {
            const auto& m = w->model();
            if (m._follow_locked) {
                if (edits.empty() || edits.back() != m._edit_index) edits.push_back(m._edit_index);
                bank_locked = bank_locked && !w->bank_buttons[0]->isEnabled() && !w->bank_buttons[2]->isEnabled();
                EXPECT_EQ(m._nodes, &m._patterns[std::size_t(m._edit_index)].nodes);
            }
            return edits.size() >= 5;
        },
        8000);
    ASSERT_GE(edits.size(), 4u) << "the editor did not move with the engine's pattern chain";
    for (std::size_t i = 1; i < edits.size(); ++i) EXPECT_EQ(edits[i], (edits[i - 1] + 1) % 3) << i;
    EXPECT_TRUE(bank_locked);

    // Stopping the transport: the bank unlocks and the editor stays on the last played pattern.
    tool->toolbar->play_btn->click();
    process_events();
    EXPECT_TRUE(wait_until([&] { return !w->model()._follow_locked; }, 3000));
    const int last = w->model()._edit_index;
    EXPECT_TRUE(w->bank_buttons[0]->isEnabled());
    EXPECT_EQ(lane->engine_sequence_blob().value()[8], double(last));
    tool->toolbar->engine_btn->click();
    process_events();
    tool->on_unload();
}

// A step pattern clocked by a gate the user switches: each step's velocity
// names the step, so the MIDI Monitor's last note says which step the engine
// played. Wherever the gate stops the clock, the editor's playhead stands
// inside that step's column, the loop wrap included; with the transport the
// playhead runs with the steps as they sound.
TEST_F(ToolJackEndToEnd, PatternSequencerPlayheadStandsOnTheStepTheEnginePlayed) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    canvas::DuderevCanvas* view = tool->canvas;
    view->clear_canvas();
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    nodes::ModuleNode* gate = view->add_node("Constant Float", centre.x() - 600, centre.y() - 200);
    nodes::ModuleNode* seq = view->add_node("Pattern Sequencer", centre.x() - 300, centre.y() - 200);
    nodes::ModuleNode* monitor = view->add_node("MIDI Monitor", centre.x() + 500, centre.y() - 200);
    ASSERT_TRUE(gate && seq && monitor);
    auto* proxy = dynamic_cast<pattern_seq::NodePatternSeq*>(seq->custom_ui_item);
    auto* log_face = dynamic_cast<faces::MidiMonitorUIItem*>(monitor->custom_ui_item);
    ASSERT_TRUE(proxy && log_face);
    pattern_seq::PatternSeqWidget* w = proxy->widget_instance();

    // Loop 8 at 1/8: a 4-beat span, each step half a beat and 30 pixels wide.
    // Lane 0 plays every step of the loop, step s at MIDI velocity 12 + 11 s.
    w->rate_combo->setCurrentText("1/8");
    w->set_loop(8);
    const auto velocity_of_step = [](int s) { return 12 + 11 * s; };
    for (int s = 0; s < 8; ++s) w->grid->steps[0][std::size_t(s)]->velocity = (velocity_of_step(s) + 0.5) / 127.0;
    w->grid->_emit_changed();
    ASSERT_DOUBLE_EQ(w->model().resolution, 0.5);
    ASSERT_EQ(w->model().loop_length, 8);

    const auto set = [](nodes::ModuleNode* node, const char* name, double value) {
        faces::FaceControl* c = node->control_named(QString::fromLatin1(name));
        ASSERT_NE(c, nullptr) << name;
        c->update_value_external(value);
        emit c->valueChanged(c->p_idx, value);
    };
    view->_connect_ports(gate->outlet_ports[0], seq->inlet_ports[0], view->current_scene());
    view->_connect_ports(seq->outlet_ports[0], monitor->inlet_ports[0], view->current_scene());
    view->broadcast_graph();
    process_events();
    set(gate, "Type", 1.0);  // Switch: off gives -1, on gives 1
    ASSERT_TRUE(start_engine_on_jack(tool));

    // The step of the newest note-on the monitor shows (-1 none).
    const auto last_played = [&]() {
        const QStringList lines = log_face->view->toPlainText().split('\n');
        static const QRegularExpression note_on(QStringLiteral("^Note On : Ch 01 \\| Key 036 \\| Vel (\\d+)$"));
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const auto m = note_on.match(*it);
            if (!m.hasMatch()) continue;
            const int vel = m.captured(1).toInt();
            for (int s = 0; s < 8; ++s)
                if (velocity_of_step(s) == vel) return s;
            ADD_FAILURE() << "a note-on at a velocity no step has: " << it->toStdString();
            return -2;
        }
        return -1;
    };
    const auto note_ons = [&]() { return log_face->view->toPlainText().count(QStringLiteral("Note On")); };
    pattern_seq::PatternPlayheadItem* playhead = w->grid->playhead;
    const auto settle = [] { wait_until([] { return false; }, 300); };

    // With the gate low from the start the first step sounds, the clock stands
    // at 0 and no playhead is shown.
    ASSERT_TRUE(wait_until([&] { return last_played() == 0; }, 5000)) << "the engine played no step";
    settle();
    EXPECT_EQ(note_ons(), 1);
    EXPECT_FALSE(playhead->isVisible());

    // Run the clock for a few steps, stop it, compare; the runs pass the end of the loop.
    int total = note_ons();
    int wraps = 0;
    for (int run = 0; run < 4; ++run) {
        const int before = last_played();
        set(gate, "Switch", 1.0);
        ASSERT_TRUE(wait_until([&] { return note_ons() >= total + 3; }, 5000)) << "run " << run;
        set(gate, "Switch", 0.0);
        settle();
        const int step = last_played();
        total = note_ons();
        ASSERT_GE(step, 0);
        if (step < before) ++wraps;
        ASSERT_TRUE(playhead->isVisible()) << "run " << run;
        const double x = playhead->pos().x();
        EXPECT_GE(x, step * pattern_seq::STEP_W) << "run " << run << " step " << step;
        EXPECT_LT(x, (step + 1) * pattern_seq::STEP_W) << "run " << run << " step " << step;
        EXPECT_DOUBLE_EQ(playhead->pos().y(), pattern_seq::LOOP_BAND_H);
        // The clock stays stopped: no more steps, the playhead stays put.
        settle();
        EXPECT_EQ(note_ons(), total) << "run " << run;
        EXPECT_DOUBLE_EQ(playhead->pos().x(), x) << "run " << run;
    }
    EXPECT_GE(wraps, 1) << "the runs never passed the end of the loop";
    w->grab().save("/tmp/pattern_seq_jack_playhead.png");

    // Play mode: the transport clocks the pattern. At every look the playhead's
    // column is the step last played, or a neighbour while a block that crosses
    // a step boundary is the newest; mostly the step itself.
    w->set_mode(1);
    process_events();
    if (!tool->toolbar->play_btn->isChecked()) tool->toolbar->play_btn->click();
    process_events();
    ASSERT_TRUE(wait_until([&] { return note_ons() >= total + 2; }, 5000)) << "the transport played no step";
    int looks = 0, exact = 0;
    std::vector<int> columns_seen;
    wait_until(
        [&] {
            if (!playhead->isVisible()) return false;
            const int step = last_played();
            const int column = int(std::floor(playhead->pos().x() / pattern_seq::STEP_W));
            ++looks;
            if (column == step) ++exact;
            EXPECT_TRUE(column == step || column == (step + 1) % 8 || column == (step + 7) % 8)
                << "column " << column << " step " << step;
            if (std::find(columns_seen.begin(), columns_seen.end(), column) == columns_seen.end())
                columns_seen.push_back(column);
            return columns_seen.size() == 8u && looks >= 100;
        },
        8000);
    EXPECT_EQ(columns_seen.size(), 8u);
    EXPECT_GT(exact, looks / 2) << exact << " of " << looks;

    // Stopping the transport hides the playhead.
    tool->toolbar->play_btn->click();
    EXPECT_TRUE(wait_until([&] { return !playhead->isVisible(); }, 3000));
    tool->toolbar->engine_btn->click();
    process_events();
    tool->on_unload();
}

// A newcomer's first start: the factory snapshots are installed, the patches
// menu lists the factory library, the drum kit opens from it and, with the
// engine and the transport on, plays on JACK; the kick's snapshot arrow
// applies its first factory snapshot.
TEST_F(ToolJackEndToEnd, FirstStartOpensTheFactoryDrumKitFromThePatchesMenuAndItPlays) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    EXPECT_TRUE(QFileInfo::exists(tool->snapshots_dir + "/Cyan Kick/Factory/Deep 808 Kick.json"));

    std::unique_ptr<QMenu> menu(tool->_build_tovras_menu());
    QAction* kit = nullptr;
    for (QAction* a : menu->actions())
        if (a->menu() && a->text() == "Drums")
            for (QAction* b : a->menu()->actions())
                if (b->text() == "Pattern Kit") kit = b;
    ASSERT_NE(kit, nullptr) << "the patches menu lists no factory drum kit";
    kit->trigger();
    process_events();
    EXPECT_EQ(QFileInfo(tool->_current_file_path).fileName(), "Pattern Kit.json");

    ASSERT_TRUE(start_engine_on_jack(tool));
    if (!tool->toolbar->play_btn->isChecked()) tool->toolbar->play_btn->click();
    process_events();
    Capture capture;
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(wait_until([&] { return capture.connect_engine_outputs() == 2; }, 5000));
    std::vector<float> left, right;
    double sum = 0.0;
    double peak = 0.0;
    for (int take = 0; take < 4; ++take) {  // two seconds: every drum of the bar
        ASSERT_TRUE(capture.record(left, right));
        for (float v : left) sum += double(v) * v;
        peak = std::max(peak, peak_abs(left));
    }
    const double rms_db = 10.0 * std::log10(sum / (4.0 * Capture::kFrames) + 1e-30);
    std::printf("Pattern Kit on JACK: rms %.1f dBFS, peak %.1f dBFS\n", rms_db, 20.0 * std::log10(peak + 1e-30));
    EXPECT_GT(rms_db, -50.0) << "the factory kit is silent on JACK";
    EXPECT_LT(peak, 1.0f);

    nodes::ModuleNode* kick = nullptr;
    for (nodes::ModuleNode* n : tool->canvas->all_modules())
        if (n->base_name == "Cyan Kick") kick = n;
    ASSERT_NE(kick, nullptr);
    tool->_handle_cycle_snapshot(kick, +1);
    process_events();
    EXPECT_EQ(kick->snapshot_cursor, "Factory/Deep 808 Kick.json");
    ASSERT_TRUE(capture.record(left, right));
    EXPECT_GT(peak_abs(left), 0.01f);

    tool->toolbar->play_btn->click();
    tool->toolbar->engine_btn->click();
    process_events();
    tool->on_unload();
}

}  // namespace
