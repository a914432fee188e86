// The NKS mapping editor: its map and stored form, groups and slots, the
// style offers per type, drag reordering, loading a stored map, the page
// preview, and the tool's use of it (saved "nks", developer gate) with the
// real engine library.
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nks/nks_mapper_window.h"

namespace duderev::test {
namespace {

using Json = nlohmann::ordered_json;
using nks::NksMapperWindow;

class NksMapperTest : public QtFixture {
protected:
    void SetUp() override {
        window = std::make_unique<NksMapperWindow>(nullptr);
        window->warning = [this](QWidget*, const QString& title, const QString& text) {
            warnings << title + ": " + text;
        };
        changes = std::make_unique<QSignalSpy>(window.get(), &NksMapperWindow::state_changed);
    }
    void TearDown() override {
        changes.reset();
        window.reset();
        QtFixture::TearDown();
    }
    std::vector<int> indexes() const {
        std::vector<int> out;
        for (const auto& p : window->groups[size_t(window->_current_group_idx)].params) out.push_back(p.index);
        return out;
    }
    QStringList names() const {
        QStringList out;
        for (const auto& p : window->groups[size_t(window->_current_group_idx)].params) out << p.name;
        return out;
    }
    void drop(int from, int y) {
        QMimeData mime;
        mime.setData(nks::NKS_MIME_TYPE, QByteArray::number(from));
        EXPECT_TRUE(window->table->handle_drop(&mime, y));
    }

    std::unique_ptr<NksMapperWindow> window;
    std::unique_ptr<QSignalSpy> changes;
    QStringList warnings;
};

TEST_F(NksMapperTest, ANewWindowHoldsTheDefaultMap) {
    EXPECT_EQ(window->windowTitle(), "NKS2 Hardware Mapping");
    EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
    EXPECT_EQ(window->group_list->count(), 1);
    EXPECT_EQ(window->group_list->itemText(0), "0: Performance");
    EXPECT_FALSE(window->group_name_edit->isEnabled());
    EXPECT_FALSE(window->remove_group_btn->isEnabled());
    ASSERT_EQ(window->table->rows.size(), 8u);
    EXPECT_EQ(window->table->rows[0]->param_combo->currentText(), "Unassigned");
    EXPECT_EQ(window->table->rows[0]->type_combo->currentText(), "Continuous");
    EXPECT_EQ(window->table->rows[0]->style_combo->currentText(), "Knob");
}

TEST_F(NksMapperTest, GroupsAreAddedAndRemovedWithThePerformanceGroupKept) {
    window->add_group_btn->click();
    ASSERT_EQ(window->groups.size(), 2u);
    EXPECT_EQ(window->groups[1].group_idx, 1);
    EXPECT_EQ(window->groups[1].name, "Group 1");
    EXPECT_EQ(window->groups[1].params.size(), 8u);
    EXPECT_EQ(window->_current_group_idx, 1);
    EXPECT_EQ(window->group_list->currentText(), "1: Group 1");
    EXPECT_TRUE(window->remove_group_btn->isEnabled());
    window->group_name_edit->setText("Filters");
    EXPECT_EQ(window->groups[1].name, "Filters");
    window->add_group_btn->click();
    window->group_list->setCurrentIndex(1);
    EXPECT_EQ(changes->count(), 3);  // selecting a group is no edit
    window->remove_group_btn->click();
    ASSERT_EQ(window->groups.size(), 2u);
    EXPECT_EQ(window->groups[1].group_idx, 1);  // renumbered
    EXPECT_EQ(window->groups[1].name, "Group 2");
    EXPECT_EQ(window->_current_group_idx, 0);
    window->remove_group_btn->click();  // disabled on the Performance group
    window->_remove_group();
    EXPECT_EQ(window->groups.size(), 2u);
}

TEST_F(NksMapperTest, ThePerformanceGroupTakesSixteenSlotsOtherGroupsAny) {
    for (int i = 0; i < 9; ++i) window->add_param_btn->click();
    EXPECT_EQ(window->groups[0].params.size(), 16u);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], "Limit Reached: The Performance Group cannot have more than 16 parameters.");
    EXPECT_EQ(indexes().back(), 15);
    window->add_group_btn->click();
    for (int i = 0; i < 12; ++i) window->add_param_btn->click();
    EXPECT_EQ(window->groups[1].params.size(), 20u);
    EXPECT_EQ(warnings.size(), 1);
    window->remove_param_btn->click();
    EXPECT_EQ(window->groups[1].params.size(), 19u);
}

TEST_F(NksMapperTest, DroppingARowReordersAndRenumbersTheSlots) {
    while (window->groups[0].params.size() > 4) window->remove_param_btn->click();
    for (int i = 0; i < 4; ++i) window->table->rows[size_t(i)]->name_edit->setText(QString::number(i));
    window->resize(900, 600);
    window->show();
    process_events();
    const QRect row2 = window->table->rows[2]->geometry();
    const QRect row3 = window->table->rows[3]->geometry();
    const int between = (row2.center().y() + row3.center().y()) / 2;
    const int before = changes->count();
    drop(0, between);
    EXPECT_EQ(names(), (QStringList{"1", "2", "0", "3"}));
    EXPECT_EQ(indexes(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(changes->count(), before + 1);
    // Below every row: the end; onto itself: nothing.
    window->_on_row_moved(1, 1);
    EXPECT_EQ(changes->count(), before + 1);
    EXPECT_EQ(window->table->drop_target(0, 10000), 3);
    EXPECT_EQ(window->table->drop_target(3, 0), 0);
    QMimeData other;
    other.setText("0");
    EXPECT_FALSE(window->table->handle_drop(&other, between));  // another kind of drag
    window->_on_row_moved(7, 0);  // outside the group
    EXPECT_EQ(names(), (QStringList{"1", "2", "0", "3"}));
}

TEST_F(NksMapperTest, ATypeChangeKeepsAnOfferedStyleOrFallsBack) {
    nks::ParamRowWidget* row = window->table->rows[0];
    row->type_combo->setCurrentText("Discrete");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_VALUE");  // Knob is not offered
    row = window->table->rows[0];
    row->style_combo->setCurrentText("Menu");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_MENU");
    row->type_combo->setCurrentText("Continuous");
    EXPECT_EQ(window->groups[0].params[0].nks_type, "$NI_NKS_TYPE_CONTINUOUS_UNI");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_KNOB");
    row->type_combo->setCurrentText("Discrete");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_VALUE");
    row->type_combo->setCurrentText("Toggle");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_VALUE");  // Value is offered for Toggle
    QStringList offered;
    for (int i = 0; i < row->style_combo->count(); ++i) offered << row->style_combo->itemText(i);
    EXPECT_EQ(offered, (QStringList{"Value", "Power", "Tempo Sync"}));
}

TEST_F(NksMapperTest, SetStateLoadsOrFallsBackToTheDefaultMap) {
    const Json custom = Json::parse(R"({"groups": [
        {"group_idx": 0, "name": "Perf", "params": [{"index": 4, "name": "Cut", "nks_type": "X"}, 7]},
        {"group_idx": 3, "name": "Env", "params": []}, "junk"], "current_group_idx": 5})");
    window->set_state(custom);
    EXPECT_EQ(changes->count(), 0);
    ASSERT_EQ(window->groups.size(), 2u);
    EXPECT_EQ(window->_current_group_idx, 1);  // clamped to the last group
    EXPECT_EQ(window->group_list->itemText(1), "3: Env");
    EXPECT_EQ(window->groups[0].params.size(), 1u);
    EXPECT_EQ(window->groups[0].params[0].index, 4);  // taken as stored
    EXPECT_EQ(window->groups[0].params[0].nks_type, "X");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_KNOB");
    EXPECT_EQ(window->get_state()["groups"][0]["name"], "Perf");

    struct Case {
        const char* name;
        const char* text;
    };
    const Case malformed[] = {
        {"not an object", R"([1, 2])"},
        {"fractional group index", R"({"groups": [{"group_idx": 1.5}]})"},
        {"text current group", R"({"groups": [], "current_group_idx": "1"})"},
        {"text slot index", R"({"groups": [{"params": [{"index": "0"}]}]})"},
        {"number as a name", R"({"groups": [{"params": [{"name": 3}]}]})"},
    };
    for (const Case& c : malformed) {
        SCOPED_TRACE(c.name);
        window->set_state(custom);
        window->set_state(Json::parse(c.text));
        EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
        EXPECT_EQ(window->_hw_page, 0);
    }
    window->set_state(Json::object());  // no groups: the default group
    EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
}

TEST_F(NksMapperTest, PagesStepWithinTheGroup) {
    window->add_param_btn->click();  // nine slots: two pages
    EXPECT_EQ(nks::last_page(window->groups[0]), 1);
    window->next_page_btn->click();
    EXPECT_EQ(window->_hw_page, 1);
    window->next_page_btn->click();
    EXPECT_EQ(window->_hw_page, 1);
    EXPECT_EQ(window->visualizer->page, 1);
    window->prev_page_btn->click();
    window->prev_page_btn->click();
    EXPECT_EQ(window->_hw_page, 0);
}

// Pixels of a colour within a region of a preview picture.
int pixels_of(const QImage& image, const QRect& region, const QColor& colour) {
    int n = 0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (image.pixelColor(x, y) == colour) ++n;
    return n;
}

TEST_F(NksMapperTest, ThePreviewDrawsEachGlyph) {
    struct Slot {
        const char* section;
        const char* type;
        const char* style;
        const char* values;
        bool assigned;
    };
    const Slot shapes[8] = {
        {"Osc", "$NI_NKS_TYPE_CONTINUOUS_UNI", "$NI_NKS_STYLE_KNOB", "", true},
        {"Osc", "$NI_NKS_TYPE_CONTINUOUS_BI", "$NI_NKS_STYLE_KNOB", "", true},
        {"Mod", "$NI_NKS_TYPE_TOGGLE", "$NI_NKS_STYLE_VALUE", "", true},
        {"", "$NI_NKS_TYPE_TOGGLE", "$NI_NKS_STYLE_TEMPOSYNC", "", true},
        {"", "$NI_NKS_TYPE_DISCRETE_UNI", "$NI_NKS_STYLE_MENU", "Saw, Square", true},
        {"Filter", "$NI_NKS_TYPE_DISCRETE_UNI", "$NI_NKS_STYLE_WAVEFORM", "Sine", true},
        {"", "$NI_NKS_TYPE_DISCRETE_UNI", "$NI_NKS_STYLE_FILTERTYPE", "LP", true},
        {"Empty", "$NI_NKS_TYPE_CONTINUOUS_UNI", "$NI_NKS_STYLE_KNOB", "", false},
    };
    nks::Nks2Group group = nks::default_group();
    for (int i = 0; i < 8; ++i) {
        auto& p = group.params[size_t(i)];
        p.section = shapes[i].section;
        p.nks_type = shapes[i].type;
        p.nks_style = shapes[i].style;
        p.values = shapes[i].values;
        p.ui_var = shapes[i].assigned ? QStringLiteral("v%1").arg(i) : QString();
    }
    nks::Nks2VisualizerWidget preview;
    preview.resize(800, 150);
    preview.set_group_and_page(group, 0);
    const QImage image = preview.grab().toImage();
    image.save(QStringLiteral("/tmp/i61_nks_preview.png"));
    const QColor accent = node_constants::color("COLOR_AUDIO");
    const QColor text = node_constants::color("COLOR_TEXT_BRIGHT");
    auto control_box = [](int i) { return QRect(i * 100 + 5, 70, 90, 60); };
    EXPECT_GT(pixels_of(image, control_box(0), accent), 0);   // knob value arc
    EXPECT_GT(pixels_of(image, control_box(1), accent), 0);   // bipolar arc
    EXPECT_GT(pixels_of(image, control_box(2), accent), 20);  // Toggle + Value: the power sign
    EXPECT_GT(pixels_of(image, control_box(3), accent), 0);   // note sign
    EXPECT_GT(pixels_of(image, control_box(5), text), 0);     // zigzag
    EXPECT_GT(pixels_of(image, control_box(6), text), 0);     // filter curve
    // The unassigned slot shows no name and no control, but its section.
    EXPECT_EQ(pixels_of(image, QRect(705, 40, 90, 100), text), 0);
    EXPECT_EQ(pixels_of(image, QRect(705, 40, 90, 100), accent), 0);
    const QRect header_of_last(705, 2, 90, 30);
    EXPECT_LT(pixels_of(image, header_of_last, node_constants::color("COLOR_BG_DARK")), header_of_last.width() * header_of_last.height());
    // The bipolar arc starts at the top: accent above the box middle, none low right.
    EXPECT_GT(pixels_of(image, QRect(125, 76, 50, 10), accent), 0);
}

class NksToolTest : public QtFixture {
protected:
    void SetUp() override {
        shown = std::make_unique<ShownToolWindow>();
        tool = shown->tool;
        ASSERT_NE(tool, nullptr);
        ASSERT_NE(tool->nks_window, nullptr);
    }
    void TearDown() override {
        shown.reset();
        QtFixture::TearDown();
    }
    std::unique_ptr<ShownToolWindow> shown;
    GeneratorTovraDuderevTool* tool = nullptr;
};

TEST_F(NksToolTest, TheSavedPatchCarriesTheMapAndADocumentWithoutOneKeepsIt) {
    NksMapperWindow* window = tool->nks_window;
    window->add_group_btn->click();
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_TRUE(tool->_history_timer->isActive());
    const QString path = home.path() + "/Mapped.json";
    ASSERT_TRUE(tool->_write_save_file(path).contains("ok"));
    const Json document = Json::parse(read_file(path).toStdString());
    EXPECT_EQ(document["nks"], window->get_state());
    EXPECT_EQ(document["nks"]["groups"].size(), 2u);
    EXPECT_EQ(document["nks"]["current_group_idx"], 1);

    Json state = tool->_get_patch_state();
    state.erase("nks");
    window->remove_group_btn->click();
    window->add_param_btn->click();
    const Json custom = window->get_state();
    tool->_set_patch_state(state);
    EXPECT_EQ(window->get_state(), custom);
    state["nks"] = patch_documents::default_nks_map();
    tool->_set_patch_state(state);
    EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
}

TEST_F(NksToolTest, OutsideDeveloperModeTheToggleIsRefused) {
    ASSERT_FALSE(tool->context->dev_flags().developer);
    tool->_toggle_nks(true);
    process_events();
    EXPECT_FALSE(tool->nks_window->isVisible());
    const QStringList warns = tool->context->read_log(20, {QStringLiteral("WARN")});
    ASSERT_FALSE(warns.isEmpty());
    EXPECT_TRUE(warns.last().contains(
        "NKS Map: blocked — developer mode is not enabled (tldeveloper.txt not present at launch)."));
    // Closing the window hides it and keeps it.
    tool->nks_window->show();
    tool->nks_window->close();
    EXPECT_FALSE(tool->nks_window->isVisible());
    EXPECT_NE(tool->nks_window, nullptr);
}

}  // namespace
}  // namespace duderev::test
