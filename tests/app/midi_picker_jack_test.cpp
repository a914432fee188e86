// The MIDI port picker with the real engine on a private JACK server (dummy
// driver): a port chosen and saved is found by its name after it moved to
// another index; gone, the picker shows "(None)", keeps the name in the saved
// patch, and finds the port again after "↻".
#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "devices/jack_server.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/midi_ui.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
using faces::NodeMidiPicker;

namespace {

// A JACK client of the test whose MIDI outputs the engine lists as inputs.
class MidiPorts {
public:
    MidiPorts() { client_ = jack_client_open("duderev_midi_probe", JackNoStartServer, nullptr); }
    ~MidiPorts() {
        if (client_) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }
    bool add(const std::string& name) {
        jack_port_t* p = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (p) ports_[name] = p;
        return p != nullptr;
    }
    void remove(const std::string& name) {
        auto it = ports_.find(name);
        if (it == ports_.end()) return;
        jack_port_unregister(client_, it->second);
        ports_.erase(it);
    }

private:
    jack_client_t* client_ = nullptr;
    std::map<std::string, jack_port_t*> ports_;
};

// A JACK client of the test that plays a note-on on its MIDI output each
// period while asked to; it can be closed and opened again under its name.
class Keys {
public:
    explicit Keys(const char* name) : name_(name) { open(); }
    ~Keys() { close(); }
    bool open() {
        client_ = jack_client_open(name_, JackNoStartServer, nullptr);
        if (!client_) return false;
        port_ = jack_port_register(client_, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &Keys::process, this);
        return port_ && jack_activate(client_) == 0;
    }
    void close() {
        if (!client_) return;
        jack_deactivate(client_);
        jack_client_close(client_);
        client_ = nullptr;
    }
    std::atomic<bool> playing{false};

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* k = static_cast<Keys*>(self);
        void* buffer = jack_port_get_buffer(k->port_, frames);
        jack_midi_clear_buffer(buffer);
        if (k->playing.load()) {
            const jack_midi_data_t on[3] = {0x90, 60, 100};
            jack_midi_event_write(buffer, 0, on, 3);
        }
        return 0;
    }
    const char* name_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
};

class MidiPickerJackTest : public QtFixture {
protected:
    void SetUp() override {
#ifdef DUDEREV_NO_JACK_TESTS
        GTEST_SKIP() << "JACK tests are left out of sanitizer builds";
#endif
        std::string why;
        if (!server_.start(why)) GTEST_SKIP() << "jackd cannot start here: " << why;
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
        tool->on_load();
    }
    void TearDown() override {
        if (tool) tool->on_unload();
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
        server_.stop();
    }

    NodeMidiPicker* picker() const {
        for (QGraphicsItem* item : tool->canvas->current_scene()->items())
            if (auto* n = dynamic_cast<nodes::ModuleNode*>(item); n && n->base_name == "MIDI In Raw")
                return qobject_cast<NodeMidiPicker*>(n->control_named("Port"));
        return nullptr;
    }
    // The device index the engine gives the port now, or -1.
    int engine_index(const QString& full_name) const {
        EngineLibrary& e = *tool->engine_lib;
        const int n = e.engine_get_midi_input_count();
        for (int i = 0; i < n; ++i) {
            char name[ENGINE_NAME_BUFFER] = {};
            e.engine_get_midi_input_name(i, name, sizeof name);
            if (engine_text(name, sizeof name) == full_name) return i;
        }
        return -1;
    }
    Json saved_port(const QString& path) const {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return Json();
        const Json doc = Json::parse(f.readAll().toStdString());
        for (const Json& node : doc["canvas"]["nodes"])
            if (node.value("base_name", std::string()) == "MIDI In Raw")
                for (const Json& p : node["params"])
                    if (p.value("name", std::string()) == "Port") return p;
        return Json();
    }

    tovra::test::JackServer server_;
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(MidiPickerJackTest, ASavedPortIsFoundByNameAfterItMovedAndAfterItCameBack) {
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    MidiPorts ports;
    ASSERT_TRUE(ports.ok());
    ASSERT_TRUE(ports.add("keys"));

    ASSERT_NE(tool->canvas->add_node("MIDI In Raw", 100, 100), nullptr);
    NodeMidiPicker* p = picker();
    ASSERT_NE(p, nullptr);
    // The first population comes from the deferred refresh through the canvas and the tool.
    ASSERT_TRUE(wait_until([&] { return p->_populated_once; }));
    int row = -1;
    for (int i = 1; i < p->combo->count(); ++i)
        if (p->_full_names.value(p->combo->itemData(i).toInt()).endsWith("duderev_midi_probe:keys")) row = i;
    ASSERT_GT(row, 0) << "the engine lists the test's port";
    const QString full = p->_full_names.value(p->combo->itemData(row).toInt());
    const int first_index = p->combo->itemData(row).toInt();
    p->combo->setCurrentIndex(row);
    EXPECT_EQ(p->saved_port_name, full);

    const QString path = home.path() + "/Midi.json";
    ASSERT_TRUE(tool->documents->_write_save_file(path).value("ok", false));
    EXPECT_EQ(saved_port(path).value("port_name", std::string()), full.toStdString());
    EXPECT_EQ(saved_port(path).value("val", -2.0), double(first_index));

    // The port moves: two others take the places before it.
    ports.remove("keys");
    ASSERT_TRUE(ports.add("early_one"));
    ASSERT_TRUE(ports.add("early_two"));
    ASSERT_TRUE(ports.add("keys"));
    const int moved_index = engine_index(full);
    ASSERT_GE(moved_index, 0);
    ASSERT_NE(moved_index, first_index) << "the port did not move";

    ASSERT_TRUE(tool->documents->_load_tovra(path).value("ok", false));
    p = picker();
    ASSERT_NE(p, nullptr);
    EXPECT_DOUBLE_EQ(p->value, moved_index);
    EXPECT_EQ(p->selected_port_name, full);
    EXPECT_EQ(p->_full_names.value(p->combo->currentData().toInt()), full);

    // Gone: "(None)", value -1, and the saved patch still names the port.
    ports.remove("keys");
    p->refresh_btn->click();
    EXPECT_EQ(p->combo->currentText(), "(None)");
    EXPECT_DOUBLE_EQ(p->value, -1);
    EXPECT_EQ(p->selected_port_name, full);
    ASSERT_TRUE(tool->documents->_write_save_file(path).value("ok", false));
    EXPECT_EQ(saved_port(path).value("port_name", std::string()), full.toStdString());

    // Back again: "↻" finds it.
    ASSERT_TRUE(ports.add("keys"));
    p->refresh_btn->click();
    EXPECT_DOUBLE_EQ(p->value, engine_index(full));
    EXPECT_EQ(p->_full_names.value(p->combo->currentData().toInt()), full);
    EXPECT_EQ(p->selected_port_name, full);
}

}  // namespace

namespace {

// A MIDI client that goes away and comes back under the same name: the
// picker says the port is absent meanwhile, and once it is back the notes
// it sends reach the patch within a second, with no user action; "↻" on a
// listed port opens it afresh.
TEST_F(MidiPickerJackTest, APortThatGoesAwayAndComesBackIsOpenedAgainByItself) {
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    EngineLibrary& engine = *tool->engine_lib;
    Keys keys("duderev_midi_keys");
    nodes::ModuleNode* in = tool->canvas->add_node("MIDI In Raw", 100, 100);
    nodes::ModuleNode* monitor = tool->canvas->add_node("MIDI Monitor", 500, 100);
    ASSERT_TRUE(in && monitor);
    tool->canvas->_connect_ports(in->outlet_ports[0], monitor->inlet_ports[0], tool->canvas->current_scene());
    tool->canvas->broadcast_graph();
    NodeMidiPicker* p = picker();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_until([&] { return p->_populated_once; }));
    int row = -1;
    for (int i = 1; i < p->combo->count(); ++i)
        if (p->_full_names.value(p->combo->itemData(i).toInt()).endsWith("duderev_midi_keys:keys")) row = i;
    ASSERT_GT(row, 0);
    p->combo->setCurrentIndex(row);
    const QString full = p->saved_port_name;

    // The engine runs on the JACK server, as the user starts it.
    int jack = -1;
    for (int i = 0; i < engine.engine_get_audio_output_count(); ++i) {
        char name[ENGINE_NAME_BUFFER] = {};
        engine.engine_get_audio_output_name(i, name, sizeof name);
        if (engine_text(name, sizeof name).startsWith("Jack")) {
            bundle->context->set_setting("audio_device_name", engine_text(name, sizeof name).toStdString());
            jack = i;
        }
    }
    ASSERT_GE(jack, 0);
    tool->_toggle_engine(true);
    ASSERT_TRUE(tool->_is_playing) << tool->context->read_log(10).join("\n").toStdString();

    // Whether a note-on from the keys reached the monitor.
    const auto heard = [&] {
        uint8_t status[64], d1[64], d2[64];
        const int n = engine.engine_get_monitor_events(monitor->node_id, status, d1, d2, 64);
        for (int i = 0; i < n; ++i)
            if ((status[i] & 0xF0) == 0x90 && d1[i] == 60) return true;
        return false;
    };
    const auto heard_within = [&](int ms) {
        keys.playing = true;
        const bool got = wait_until(heard, ms);
        keys.playing = false;
        process_events();
        while (heard()) process_events();
        return got;
    };
    ASSERT_TRUE(heard_within(2000)) << "the notes did not arrive before the port went away";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        keys.close();
        ASSERT_TRUE(wait_until([&] { return p->port_absent; }, 2000)) << "the face did not see the port go";
        EXPECT_TRUE(p->label->text().contains("absent")) << p->label->text().toStdString();
        EXPECT_TRUE(p->label->toolTip().contains(full)) << p->label->toolTip().toStdString();
        EXPECT_EQ(p->saved_port_name, full);
        ASSERT_TRUE(keys.open());
        const auto back = std::chrono::steady_clock::now();
        keys.playing = true;
        ASSERT_TRUE(wait_until(heard, 1000)) << "no note within a second of the port's return";
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count();
        EXPECT_LT(waited, 1000);
        keys.playing = false;
        process_events();
        EXPECT_FALSE(p->port_absent);
        EXPECT_EQ(p->label->text(), p->name);
        EXPECT_EQ(p->_full_names.value(int(p->value)), full);
        while (heard()) process_events();
    }

    // "↻" on a port that is there opens it afresh, and it goes on sounding.
    p->refresh_btn->click();
    EXPECT_TRUE(heard_within(1000));
    tool->_toggle_engine(false);
}

}  // namespace
