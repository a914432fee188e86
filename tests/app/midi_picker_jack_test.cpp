// The MIDI port picker with the real engine on a private JACK server (dummy
// driver): a port chosen and saved is found by its name after it moved to
// another index; gone, the picker shows "(None)", keeps the name in the saved
// patch, and finds the port again after "↻".
#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QPushButton>

#include <gtest/gtest.h>
#include <jack/jack.h>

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
