// The RTL-SDR Radio and Audio Stream In handlers of the tool: frequency texts
// read and written, tuning from the field, the steppers, a preset and the
// waterfall (engine_set_param 7 seen on the recording engine), a loaded
// Center Freq reaching the radio through graph sync, and user presets saved
// and deleted through the pickers' providers.
#include <QFile>
#include <QTest>
#include <QTextStream>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "nodes_test_support.h"
#include "painted_text.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_string_combo.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/presets/rtl_presets.h"
#include "tools/generator_tovra_duderev/presets/stream_presets.h"

using namespace duderev;
using namespace duderev::test;
using Tool = GeneratorTovraDuderevTool;

namespace {

TEST(RadioFrequencyText, ParsesUnitsAndBareNumbers) {
    const std::vector<std::pair<QString, std::optional<long long>>> cases = {
        {"100.3M", 100300000},   {"100.3 MHz", 100300000}, {"100300000", 100300000}, {"100300000 Hz", 100300000},
        {"4625k", 4625000},      {"1.42G", 1420000000},    {"134.6", 134600000},     {"30000", 30000},
        {"29999", 29999000000},  {"5 Hz", 5},              {"-5", -5000000},         {"  1e2k ", 100000},
        {"hz", std::nullopt},    {"", std::nullopt},       {"abc", std::nullopt},    {"1.2.3M", std::nullopt},
        {"nan", std::nullopt},   {"inf", std::nullopt},    {"M", std::nullopt},      {"0.5", 500000},
        // Halves go to the even neighbour.
        {"2.5hz", 2},            {"3.5hz", 4},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Tool::_parse_frequency_hz(text), expected) << text.toStdString();
}

TEST(RadioFrequencyText, FormatsWithUnitLetters) {
    const std::vector<std::pair<double, QString>> cases = {
        {100300000, "100.3M"}, {4625000, "4.625M"}, {1000000, "1M"},   {999999, "999.999k"},
        {1500, "1.5k"},        {999, "999"},        {1900000000, "1900M"}, {0, "0"},
        {100250001, "100.250001M"}, {100.5, "100.5"},
    };
    for (const auto& [hz, expected] : cases) EXPECT_EQ(Tool::_format_frequency(hz), expected) << hz;
}

class RadioToolTest : public FakeEngineToolFixture {
protected:
    void SetUp() override {
        FakeEngineToolFixture::SetUp();
        tool->rtl_factory_presets_path = home.path() + "/factory_rtl.txt";
        tool->rtl_user_presets_path = home.path() + "/user/RTL-SDR Presets.txt";
        tool->stream_factory_urls_path = home.path() + "/factory_stream.txt";
        tool->stream_user_urls_path = home.path() + "/user/Stream In User URLs.txt";
        write(tool->rtl_factory_presets_path, "\"Airband\", \"118.1M\", \"AM\"\n\"Local FM\", \"99.5M\", \"WFM\"\n");
        write(tool->stream_factory_urls_path, "\"Factory Radio\", \"https://radio.example/live\"\n");
        tool->engine_lib->engine_rtl_resolve_source = [](int id) { return id == 50 ? 7 : id == 7 ? 7 : -1; };
    }
    void TearDown() override {
        for (auto& [id, node] : live) tool->canvas->active_node_index.erase(id);
        live.clear();
        FakeEngineToolFixture::TearDown();
    }
    static void write(const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    nodes::ModuleNode* place(const QString& name, int id) {
        auto node = make_node(name);
        node->node_id = id;
        tool->canvas->active_node_index[id] = node.get();
        live[id] = std::move(node);
        return live[id].get();
    }
    static faces::FaceControl* by_engine(nodes::ModuleNode* node, int eidx) {
        for (faces::FaceControl* c : node->knobs)
            if (!c->is_icon() && (c->engine_idx >= 0 ? c->engine_idx : c->p_idx) == eidx) return c;
        return nullptr;
    }
    std::vector<std::string> freq_calls() const { return FakeEngine::only({"set_param"}); }
    static QString field_text(nodes::ModuleNode* radio) { return by_engine(radio, 7)->current_value().toString(); }

    std::map<int, std::unique_ptr<nodes::ModuleNode>> live;
};

TEST_F(RadioToolTest, TypedStepperPresetAndWaterfallTuning) {
    nodes::ModuleNode* radio = place("RTL-SDR Radio", 7);
    tool->canvas->root_scene->addItem(radio);  // the waterfall finds radios in the scene
    faces::FaceControl* field = by_engine(radio, 7);
    ASSERT_NE(field, nullptr);

    // Typed entry is exact and reflected in the field's own form.
    tool->_on_text_parameter_changed(7, field->p_idx, "100.3 MHz");
    EXPECT_EQ(freq_calls(), (std::vector<std::string>{"set_param(7,7,1.003e+08)"}));
    EXPECT_EQ(field_text(radio), "100.3M");
    EXPECT_TRUE(FakeEngine::only({"set_param_string"}).empty());

    FakeEngine::reset();
    tool->_on_text_parameter_changed(7, field->p_idx, "-5");  // applies as 0
    tool->_on_text_parameter_changed(7, field->p_idx, "29999");  // clamped to the top of the range
    tool->_on_text_parameter_changed(7, field->p_idx, "not a frequency");
    EXPECT_EQ(freq_calls(), (std::vector<std::string>{"set_param(7,7,0)", "set_param(7,7,1.9e+09)"}));
    EXPECT_EQ(field_text(radio), "1900M");

    // Steppers: snapped to the step grid, halves to even.
    field->update_value_external(QStringLiteral("100.25M"));
    by_engine(radio, 8)->update_value_external(5.0);  // 100 kHz
    FakeEngine::reset();
    tool->_on_line_edit_step(7, field->p_idx, +1);
    EXPECT_EQ(field_text(radio), "100.4M");
    EXPECT_EQ(freq_calls(), (std::vector<std::string>{"set_param(7,7,1.004e+08)"}));
    field->update_value_external(QStringLiteral("100.25M"));
    by_engine(radio, 8)->update_value_external(0.0);  // 1 Hz
    tool->_on_line_edit_step(7, field->p_idx, +1);
    EXPECT_EQ(field_text(radio), "100.250001M");
    tool->_on_line_edit_step(7, field->p_idx, -1);
    EXPECT_EQ(field_text(radio), "100.25M");
    // Unreadable text and other controls ignore the steppers.
    field->update_value_external(QStringLiteral("garbage"));
    FakeEngine::reset();
    tool->_on_line_edit_step(7, field->p_idx, +1);
    tool->_on_line_edit_step(7, by_engine(radio, 8)->p_idx, +1);
    EXPECT_TRUE(freq_calls().empty());
    EXPECT_EQ(field_text(radio), "garbage");

    // A preset tunes and sets the mode without a string parameter.
    FakeEngine::reset();
    tool->_on_text_parameter_changed(7, by_engine(radio, 6)->p_idx, QStringLiteral("118.1M\x1F" "AM"));
    EXPECT_EQ(freq_calls(), (std::vector<std::string>{"set_param(7,7,1.181e+08)", "set_param(7,9,4)"}));
    EXPECT_EQ(field_text(radio), "118.1M");
    EXPECT_EQ(by_engine(radio, 9)->current_value().toDouble(), 4.0);

    // The waterfall of a display fed by the radio tunes it, snapped to the step.
    by_engine(radio, 8)->update_value_external(3.0);  // 1 kHz
    FakeEngine::reset();
    tool->tune_rtl_from_display(50, 97712500);
    EXPECT_EQ(freq_calls(), (std::vector<std::string>{"set_param(7,7,9.7712e+07)"}));
    EXPECT_EQ(field_text(radio), "97.712M");
    tool->tune_rtl_from_display(51, 90000000);  // fed by no radio
    EXPECT_EQ(freq_calls().size(), 1u);
}

TEST_F(RadioToolTest, GraphSyncTunesTheRadioToALoadedFrequencyOnce) {
    nodes::ModuleNode* radio = place("RTL-SDR Radio", 7);
    const int field_pos = by_engine(radio, 7)->p_idx;
    (void)field_pos;
    auto publish = [&](const std::string& freq) {
        Json params = Json::array({param(0.0, 0), param(freq, 7, "line_edit"), param(3.0, 8), param(1.0, 9)});
        tool->_sync_cpp_graph(Json::array({node_record(7, 901, params)}), Json::array(), {7});
    };
    publish("100.3M");
    auto sent = FakeEngine::only({"set_param"});
    EXPECT_NE(std::find(sent.begin(), sent.end(), "set_param(7,7,1.003e+08)"), sent.end());
    // The same text again sends nothing; a step then an undo back to the
    // saved text retunes the radio.
    FakeEngine::reset();
    publish("100.3M");
    EXPECT_TRUE(FakeEngine::only({"set_param"}).empty());
    by_engine(radio, 7)->update_value_external(QStringLiteral("100.3M"));
    tool->_on_line_edit_step(7, by_engine(radio, 7)->p_idx, +1);
    FakeEngine::reset();
    publish("100.3M");
    EXPECT_EQ(FakeEngine::only({"set_param"}), (std::vector<std::string>{"set_param(7,7,1.003e+08)"}));
    // Unreadable text leaves the radio where it is.
    FakeEngine::reset();
    publish("hz");
    EXPECT_TRUE(FakeEngine::only({"set_param"}).empty());
}

TEST_F(RadioToolTest, RadioPresetsSaveSelectAndDelete) {
    nodes::ModuleNode* radio = place("RTL-SDR Radio", 7);
    tool->_sync_cpp_graph(Json::array({node_record(7, 901)}), Json::array(), {7});
    auto* picker = dynamic_cast<faces::NodeStringCombo*>(by_engine(radio, 6));
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(picker->provider_wired);
    ASSERT_EQ(picker->_items.size(), 2);
    EXPECT_EQ(picker->_items[0].first, "Airband");
    EXPECT_EQ(picker->_items[0].second, QStringLiteral("118.1M\x1F" "AM"));

    // An unnamed preset takes "frequency - mode" and shows as selected.
    by_engine(radio, 7)->update_value_external(QStringLiteral("100.3M"));
    by_engine(radio, 9)->update_value_external(1.0);  // WFM
    FakeEngine::reset();
    tool->_on_rtl_preset_save(7, picker->p_idx, "  ");
    EXPECT_EQ(presets::rtl::is_user_preset(tool->rtl_user_presets_path, "100.3M - WFM"), true);
    EXPECT_EQ(picker->current_selected_name(), "100.3M - WFM");
    EXPECT_EQ(picker->text_value, QStringLiteral("100.3M\x1F" "WFM"));
    EXPECT_TRUE(FakeEngine::calls().empty());  // the radio is not retuned

    // Saving from a control that is not the Preset picker does nothing.
    tool->_on_rtl_preset_save(7, by_engine(radio, 7)->p_idx, "Other");
    EXPECT_FALSE(presets::rtl::is_user_preset(tool->rtl_user_presets_path, "Other"));

    // A factory preset is refused with the warning and kept.
    picker->update_value_external(QStringLiteral("118.1M\x1F" "AM"));
    tool->_on_rtl_preset_delete(7, picker->p_idx);
    EXPECT_EQ(bundle->count_containing("'Airband' is a factory preset and can't be removed.", "WARN"), 1);
    EXPECT_EQ(picker->_items.size(), 3);

    // A user preset goes; the picker lands on the row before it, silently.
    picker->update_value_external(QStringLiteral("100.3M\x1F" "WFM"));
    int signals_seen = 0;
    QObject::connect(picker, &faces::FaceControl::textChangedSignal, [&] { ++signals_seen; });
    tool->_on_rtl_preset_delete(7, picker->p_idx);
    EXPECT_FALSE(presets::rtl::is_user_preset(tool->rtl_user_presets_path, "100.3M - WFM"));
    EXPECT_EQ(picker->_items.size(), 2);
    EXPECT_EQ(picker->current_selected_name(), "Airband");
    EXPECT_EQ(signals_seen, 0);
    EXPECT_TRUE(FakeEngine::calls().empty());
}

// A station saved on a factory station's frequency and mode shows by its own
// name, also after the list is read again when it opens.
TEST_F(RadioToolTest, SavedStationIsSelectedByName) {
    nodes::ModuleNode* radio = place("RTL-SDR Radio", 7);
    tool->_sync_cpp_graph(Json::array({node_record(7, 901)}), Json::array(), {7});
    auto* picker = dynamic_cast<faces::NodeStringCombo*>(by_engine(radio, 6));
    ASSERT_NE(picker, nullptr);
    QObject::connect(picker, &faces::FaceControl::presetSaveRequested,
                     [&](int p, const QString& name) { tool->_on_rtl_preset_save(7, p, name); });
    by_engine(radio, 7)->update_value_external(QStringLiteral("99.5M"));
    by_engine(radio, 9)->update_value_external(1.0);  // WFM, as "Local FM"
    // "+", the name typed, Return.
    ASSERT_NE(picker->add_button, nullptr);
    picker->add_button->click();
    QTest::keyClicks(picker->name_field, "Night Owl");
    QTest::keyClick(picker->name_field, Qt::Key_Return);
    ASSERT_TRUE(presets::rtl::is_user_preset(tool->rtl_user_presets_path, "Night Owl"));
    EXPECT_EQ(picker->current_selected_name(), "Night Owl");
    picker->_pre_popup_refresh();
    EXPECT_EQ(picker->current_selected_name(), "Night Owl");
    EXPECT_TRUE(test::painted_texts(test::painted_runs(picker->combo)).contains("Night Owl"));
    // Choosing the factory row still shows the factory name.
    picker->combo->setCurrentIndex(1);
    picker->_pre_popup_refresh();
    EXPECT_EQ(picker->current_selected_name(), "Local FM");
}

TEST_F(RadioToolTest, StreamPresetsNameByHostAndDelete) {
    nodes::ModuleNode* stream = place("Audio Stream In", 9);
    tool->_sync_cpp_graph(Json::array({node_record(9, 900)}), Json::array(), {9});
    auto* picker = dynamic_cast<faces::NodeStringCombo*>(by_engine(stream, 1));
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(picker->provider_wired);
    ASSERT_EQ(picker->_items.size(), 1);

    tool->_on_stream_preset_save(9, picker->p_idx, "  Jazz.Example.ORG:8000/stream ", "");
    EXPECT_TRUE(presets::stream::is_user_stream_url(tool->stream_user_urls_path, "jazz.example.org"));
    tool->_on_stream_preset_save(9, picker->p_idx, "", "Empty");  // no URL, nothing saved
    EXPECT_FALSE(presets::stream::is_user_stream_url(tool->stream_user_urls_path, "Empty"));
    EXPECT_EQ(picker->_items.size(), 2);

    // The radio's delete handler ignores the stream picker and vice versa.
    picker->update_value_external(QStringLiteral("Jazz.Example.ORG:8000/stream"));
    tool->_on_rtl_preset_delete(9, picker->p_idx);
    EXPECT_TRUE(presets::stream::is_user_stream_url(tool->stream_user_urls_path, "jazz.example.org"));
    tool->_on_stream_preset_delete(9, picker->p_idx);
    EXPECT_FALSE(presets::stream::is_user_stream_url(tool->stream_user_urls_path, "jazz.example.org"));
    EXPECT_EQ(picker->_items.size(), 1);
}

}  // namespace
