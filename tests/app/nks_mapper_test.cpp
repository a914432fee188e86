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
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nks/nks_mapper_window.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::test {
namespace {

using Json = nlohmann::ordered_json;
using nks::NksMapperWindow;

// Drives an NksMapperWindow without the tool around it. The window's warning handler is replaced
// by one that collects "title: text" in warnings, so a refused action can be checked without a
// message box, and changes counts the state_changed signals, which is how the tests tell edits
// from mere selection or loading.
class NksMapperTest : public QtFixture {
protected:
    void SetUp() override {
        window = std::make_unique<NksMapperWindow>(nullptr);
        window->warning = [this](QWidget*, const QString& title, const QString& text) {
            warnings << title + ": " + text;
        };
        // The spy is attached once the window is built, so the counts in the tests start at zero
        // whatever construction does.
        changes = std::make_unique<QSignalSpy>(window.get(), &NksMapperWindow::state_changed);
    }
    // The spy goes before the window it listens to, and both are gone before the base fixture
    // cleans up.
    void TearDown() override {
        changes.reset();
        window.reset();
        QtFixture::TearDown();
    }
    // Gives the stored index of each slot in list order, which need not equal its position: a
    // loaded map may hold other numbers. Like names(), it reads the current group only, so select
    // the group first.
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
    // Replaces a mouse drag: the payload is the dragged row's number as decimal text under
    // NKS_MIME_TYPE, and y is the drop height handed to the table. It expects the drop to be
    // accepted, so a drop that should be refused has to call handle_drop itself.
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
    // Group 0 is fixed: while it is selected, it can be neither renamed nor removed.
    EXPECT_FALSE(window->group_name_edit->isEnabled());
    EXPECT_FALSE(window->remove_group_btn->isEnabled());
    ASSERT_EQ(window->table->rows.size(), 8u);
    EXPECT_EQ(window->table->rows[0]->param_combo->currentText(), "Unassigned");
    EXPECT_EQ(window->table->rows[0]->type_combo->currentText(), "Continuous");
    EXPECT_EQ(window->table->rows[0]->style_combo->currentText(), "Knob");
}

// An added group takes the next number, starts with eight slots and becomes the current one.
// Removal renumbers the groups that follow but leaves their names alone, so number and name can
// drift apart, as with "Group 2" at number 1 below.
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
    // The three edits are the first added group, its renaming to "Filters" and the second added
    // group.
    EXPECT_EQ(changes->count(), 3);  // selecting a group is no edit
    window->remove_group_btn->click();
    ASSERT_EQ(window->groups.size(), 2u);
    EXPECT_EQ(window->groups[1].group_idx, 1);  // renumbered
    EXPECT_EQ(window->groups[1].name, "Group 2");
    EXPECT_EQ(window->_current_group_idx, 0);
    window->remove_group_btn->click();  // disabled on the Performance group
    // A click on a disabled button does nothing, so the method is called directly to show that it
    // refuses group 0 by itself as well.
    window->_remove_group();
    EXPECT_EQ(window->groups.size(), 2u);
}

TEST_F(NksMapperTest, ThePerformanceGroupTakesSixteenSlotsOtherGroupsAny) {
    // Eight slots are there from the start, so eight clicks reach 16 and the ninth is refused with
    // the one warning. Slot numbers count from zero, which makes the last one 15.
    for (int i = 0; i < 9; ++i) window->add_param_btn->click();
    EXPECT_EQ(window->groups[0].params.size(), 16u);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], "Limit Reached: The Performance Group cannot have more than 16 parameters.");
    EXPECT_EQ(indexes().back(), 15);
    window->add_group_btn->click();
    // Eight plus twelve gives 20 slots, past the limit of the first group, and no further warning
    // is added.
    for (int i = 0; i < 12; ++i) window->add_param_btn->click();
    EXPECT_EQ(window->groups[1].params.size(), 20u);
    EXPECT_EQ(warnings.size(), 1);
    window->remove_param_btn->click();
    EXPECT_EQ(window->groups[1].params.size(), 19u);
}

TEST_F(NksMapperTest, DroppingARowReordersAndRenumbersTheSlots) {
    while (window->groups[0].params.size() > 4) window->remove_param_btn->click();
    // Each slot is named after its starting position, so the names show the order after a move,
    // while the indexes show the renumbering.
    for (int i = 0; i < 4; ++i) window->table->rows[size_t(i)]->name_edit->setText(QString::number(i));
    // The rows get their final geometry only when the window is laid out, so it has to be shown
    // and its events handled before the row positions are read.
    window->resize(900, 600);
    window->show();
    process_events();
    const QRect row2 = window->table->rows[2]->geometry();
    const QRect row3 = window->table->rows[3]->geometry();
    // Halfway between the centres of rows 2 and 3 means "insert before row 3". Without the dragged
    // row 0 the list is 1, 2, 3, so the row lands at position 2 and the names read 1, 2, 0, 3.
    const int between = (row2.center().y() + row3.center().y()) / 2;
    const int before = changes->count();
    drop(0, between);
    EXPECT_EQ(names(), (QStringList{"1", "2", "0", "3"}));
    EXPECT_EQ(indexes(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(changes->count(), before + 1);
    // Below every row: the end; onto itself: nothing.
    window->_on_row_moved(1, 1);
    EXPECT_EQ(changes->count(), before + 1);
    // The target is a position in the list after the dragged row has been taken out, so with four
    // rows the end is 3 and not 4.
    EXPECT_EQ(window->table->drop_target(0, 10000), 3);
    EXPECT_EQ(window->table->drop_target(3, 0), 0);
    QMimeData other;
    // The text "0" would be a valid row number; the drop is refused because the data is not under
    // NKS_MIME_TYPE.
    other.setText("0");
    EXPECT_FALSE(window->table->handle_drop(&other, between));  // another kind of drag
    // Row 7 exists in the default map of eight slots, but only four are left here, so the move is
    // ignored.
    window->_on_row_moved(7, 0);  // outside the group
    EXPECT_EQ(names(), (QStringList{"1", "2", "0", "3"}));
}

// A style survives a type change when the new type offers it too. Otherwise the type's fallback is
// stored: Value for Discrete, Knob for Continuous. The combos show short labels, while the slot
// stores the "$NI_NKS_" strings.
TEST_F(NksMapperTest, ATypeChangeKeepsAnOfferedStyleOrFallsBack) {
    nks::ParamRowWidget* row = window->table->rows[0];
    row->type_combo->setCurrentText("Discrete");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_VALUE");  // Knob is not offered
    row = window->table->rows[0];
    row->style_combo->setCurrentText("Menu");
    EXPECT_EQ(window->groups[0].params[0].nks_style, "$NI_NKS_STYLE_MENU");
    // Continuous does not offer Menu, so the style falls back to Knob. Going back to Discrete
    // gives Value and not the earlier Menu: the lost choice is not remembered.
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
    // The 7 among the slots and the "junk" among the groups are not objects and are dropped one by
    // one, which leaves two groups and a single slot. The slot has no "nks_style", so it gets the
    // Knob style.
    const Json custom = Json::parse(R"({"groups": [
        {"group_idx": 0, "name": "Perf", "params": [{"index": 4, "name": "Cut", "nks_type": "X"}, 7]},
        {"group_idx": 3, "name": "Env", "params": []}, "junk"], "current_group_idx": 5})");
    window->set_state(custom);
    // Loading a map is no edit and sends no state_changed.
    EXPECT_EQ(changes->count(), 0);
    ASSERT_EQ(window->groups.size(), 2u);
    // The current group is a position in the list and not a group_idx: 5 is clamped to position 1,
    // where the group numbered 3 sits.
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
    // A field of the wrong type is treated more strictly than a stray entry: one such field makes
    // the window give up the whole map and take the default one.
    const Case malformed[] = {
        {"not an object", R"([1, 2])"},
        {"fractional group index", R"({"groups": [{"group_idx": 1.5}]})"},
        {"text current group", R"({"groups": [], "current_group_idx": "1"})"},
        {"text slot index", R"({"groups": [{"params": [{"index": "0"}]}]})"},
        {"number as a name", R"({"groups": [{"params": [{"name": 3}]}]})"},
    };
    for (const Case& c : malformed) {
        SCOPED_TRACE(c.name);
        // Loading the custom map first makes the window differ from the default, so a set_state
        // that simply kept the old map on bad input would fail the check.
        window->set_state(custom);
        window->set_state(Json::parse(c.text));
        EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
        EXPECT_EQ(window->_hw_page, 0);
    }
    window->set_state(Json::object());  // no groups: the default group
    EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
}

// A page shows eight slots and pages count from zero, so nine slots give last page 1. The extra
// click at either end leaves the page where it is.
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
    // Only exact matches count, so edge pixels blended by antialiasing are left out. QRect's
    // right() and bottom() are the last column and row inside the rectangle, hence the <= in both
    // loops.
    int n = 0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (image.pixelColor(x, y) == colour) ++n;
    return n;
}

TEST_F(NksMapperTest, ThePreviewDrawsEachGlyph) {
    // One slot of the page to draw. With assigned false the slot gets an empty ui_var, which is
    // what makes it unassigned.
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
    // The default group has eight slots, exactly one page, so each of them is overwritten and
    // nothing of the defaults shows through in these fields.
    for (int i = 0; i < 8; ++i) {
        auto& p = group.params[size_t(i)];
        p.section = shapes[i].section;
        p.nks_type = shapes[i].type;
        p.nks_style = shapes[i].style;
        p.values = shapes[i].values;
        p.ui_var = shapes[i].assigned ? QStringLiteral("v%1").arg(i) : QString();
    }
    nks::Nks2VisualizerWidget preview;
    // Eight slots share 800 pixels, so each column is 100 wide; the regions below rely on this.
    preview.resize(800, 150);
    preview.set_group_and_page(group, 0);
    // grab() renders the widget without it being shown.
    const QImage image = preview.grab().toImage();
    image.save(QStringLiteral("/tmp/i61_nks_preview.png"));
    const QColor accent = node_constants::color("COLOR_AUDIO");
    const QColor text = node_constants::color("COLOR_TEXT_BRIGHT");
    // The area of a slot's control, five pixels in from either side of its column: slot 2 covers x
    // 205 to 294 and y 70 to 129.
    auto control_box = [](int i) { return QRect(i * 100 + 5, 70, 90, 60); };
    EXPECT_GT(pixels_of(image, control_box(0), accent), 0);   // knob value arc
    EXPECT_GT(pixels_of(image, control_box(1), accent), 0);   // bipolar arc
    EXPECT_GT(pixels_of(image, control_box(2), accent), 20);  // Toggle + Value: the power sign
    EXPECT_GT(pixels_of(image, control_box(3), accent), 0);   // note sign
    EXPECT_GT(pixels_of(image, control_box(5), text), 0);     // zigzag
    EXPECT_GT(pixels_of(image, control_box(6), text), 0);     // filter curve
    // The unassigned slot shows no name and no control, but its section.
    EXPECT_EQ(pixels_of(image, QRect(705, 40, 90, 100), text), 0);
    // The region belongs to slot 7, the only one with an empty ui_var, and reaches from y 40 to
    // 139, so it takes in both the name and the control.
    EXPECT_EQ(pixels_of(image, QRect(705, 40, 90, 100), accent), 0);
    const QRect header_of_last(705, 2, 90, 30);
    // The header region has 90 * 30 = 2700 pixels. Fewer than that in the background colour means
    // that something was drawn there, although the slot is unassigned.
    EXPECT_LT(pixels_of(image, header_of_last, node_constants::color("COLOR_BG_DARK")), header_of_last.width() * header_of_last.height());
    // The bipolar arc starts at the top: accent above the box middle, none low right.
    EXPECT_GT(pixels_of(image, QRect(125, 76, 50, 10), accent), 0);
}

// Runs the mapping window inside the whole tool. The ShownToolWindow owns the tool; the tool
// pointer here is borrowed and must not be used once shown is reset. A failed ASSERT in SetUp
// keeps the test body from running, so the tests may use nks_window without checking it.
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
    // An edit in the mapping window counts as an edit of the patch: it marks the patch dirty and
    // starts the history timer.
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
    // A state without "nks" must leave the window's map alone. To make that visible the window is
    // changed afterwards to one group with nine slots, which matches neither the map in the file
    // nor the default one.
    state.erase("nks");
    window->remove_group_btn->click();
    window->add_param_btn->click();
    const Json custom = window->get_state();
    tool->_set_patch_state(state);
    EXPECT_EQ(window->get_state(), custom);
    // With the key present the same state does replace the map.
    state["nks"] = patch_documents::default_nks_map();
    tool->_set_patch_state(state);
    EXPECT_EQ(window->get_state(), patch_documents::default_nks_map());
}

TEST_F(NksToolTest, OutsideDeveloperModeTheToggleIsRefused) {
    // The refusal can only be seen while the developer flag is off, so the test stops here if it
    // is on.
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
    // show() is called on the window directly and so does not pass through the gate in
    // _toggle_nks.
    tool->nks_window->close();
    EXPECT_FALSE(tool->nks_window->isVisible());
    EXPECT_NE(tool->nks_window, nullptr);
}

// Mapping keys that no editor here writes ("ui_expose", "ui_id" and any
// other) come in with a loaded patch, are saved again in their order after
// the automation keys, and survive an undo and a copy; the mappings with a
// true "ui_expose" are the slot's parameter choices, and a choice is saved in
// the "nks" map.
TEST_F(NksToolTest, LoadedMappingKeysRoundTripAndTheExposedOnesAreTheSlotChoices) {
    canvas::DuderevCanvas* view = tool->canvas;
    view->clear_canvas();
    // The canvas was just cleared, so this module is the only one and its mappings are found under
    // node 0 of the state.
    ASSERT_NE(view->add_node("Cyan Kick", 10000, 10000), nullptr);
    Json doc = tool->_get_patch_state();
    Json& mappings = doc["canvas"]["nodes"][0]["mappings"];
    // Case i is written to mapping i + 1, so the seven cases need mappings 1 to 7; mapping 0 stays
    // without added keys.
    ASSERT_GE(mappings.size(), 8u);

    struct Case {
        Json ui_expose;  // null: no "ui_expose" key
        Json ui_id;      // null: no "ui_id" key
        bool offered;
        const char* shown_id;
    };
    // The flag is judged by its truth and not its type: true, 1 and "yes" offer the mapping, while
    // false, 0, an empty string and a missing key do not. Three of the seven are offered.
    const std::vector<Case> cases = {
        {true, "kick_freq", true, "kick_freq"},
        {1, 7, true, "7"},                    // a number counts as true, a numeric id shows in decimal
        {"yes", nullptr, true, ""},           // no id: offered with an empty one
        {false, "kick_off", false, ""},
        {0, "kick_zero", false, ""},
        {"", "kick_blank", false, ""},
        {nullptr, "kick_no_flag", false, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json& m = mappings[i + 1];
        if (!cases[i].ui_expose.is_null()) m["ui_expose"] = cases[i].ui_expose;
        if (!cases[i].ui_id.is_null()) m["ui_id"] = cases[i].ui_id;
    }
    // A nested value under a key of its own shows that unknown data is carried whole, and not only
    // plain values.
    mappings[1]["hw_note"] = Json{{"page", 2}, {"tags", {"a", "b"}}};
    // What the saved entries must hold: the automation keys, the loaded keys in their order, "engine_idx".
    const auto key_order = [](const Json& entry) {
        // ordered_json iterates its keys in the order they were inserted, so this gives the order
        // in which a parsed file holds them.
        std::vector<std::string> keys;
        for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
        return keys;
    };
    // A copy, taken before the load, to compare each later save against.
    const Json written = mappings;
    const QString loaded_path = home.path() + "/Exposed.json";
    {
        // The inner block ends the file's life here: closing it flushes the data, so the load that
        // follows reads the complete document.
        QFile f(loaded_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(doc.dump(2)));
    }
    ASSERT_TRUE(tool->documents->_load_tovra(loaded_path).value("ok", false));
    process_events();
    // Saves the patch under the given name in the test's home directory and returns the whole
    // document read back from disk, not just the mappings.
    const auto saved_mappings = [&](const char* name) {
        const QString path = home.path() + "/" + name;
        EXPECT_TRUE(tool->_write_save_file(path).contains("ok"));
        return Json::parse(read_file(path).toStdString());
    };
    // Compares a saved document with the mappings as written. "engine_idx" is taken out of both
    // sides, so its number is not compared, but it has to be the last key of each saved entry. A
    // failed ASSERT in here leaves only the lambda; the test itself goes on.
    const auto expect_kept = [&](const Json& saved, const char* when) {
        const Json& back = saved["canvas"]["nodes"][0]["mappings"];
        ASSERT_EQ(back.size(), written.size()) << when;
        for (std::size_t i = 0; i < written.size(); ++i) {
            Json without_engine = back[i];
            without_engine.erase("engine_idx");
            Json expected = written[i];
            expected.erase("engine_idx");
            EXPECT_EQ(without_engine, expected) << when << " entry " << i;
            std::vector<std::string> order = key_order(expected);
            order.push_back("engine_idx");
            EXPECT_EQ(key_order(back[i]), order) << when << " entry " << i;
        }
    };
    const Json first_save = saved_mappings("Saved.json");
    expect_kept(first_save, "saved");

    // The slot's choices: "Unassigned", then each exposed mapping's name and id, in mapping order.
    NksMapperWindow* window = tool->nks_window;
    // The window offers what it last read from the canvas, so it has to be refreshed after the
    // load before the choices are compared.
    window->refresh_from_canvas();
    const nodes::ModuleNode* kick = view->all_modules().value(0);
    ASSERT_NE(kick, nullptr);
    QStringList expected_texts{QStringLiteral("Unassigned")};
    QStringList expected_ids{QString()};
    // Gives four rows: "Unassigned" and the mappings of the first three cases. The third has no
    // id, so its text ends in " ()" and its data is empty, the same as that of "Unassigned".
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].offered) continue;
        const QString id = QString::fromLatin1(cases[i].shown_id);
        expected_texts << kick->param_mappings[i + 1].auto_name + " (" + id + ")";
        expected_ids << id;
    }
    ASSERT_FALSE(window->table->rows.empty());
    QComboBox* choice = window->table->rows[0]->param_combo;
    QStringList texts, ids;
    for (int i = 0; i < choice->count(); ++i) {
        texts << choice->itemText(i);
        ids << choice->itemData(i).toString();
    }
    EXPECT_EQ(texts, expected_texts);
    EXPECT_EQ(ids, expected_ids);
    // Unassigned slots show "Unassigned", not the offered parameter that has no id.
    for (const nks::ParamRowWidget* row : window->table->rows) EXPECT_EQ(row->param_combo->currentIndex(), 0);

    // Choosing a parameter stores its id in the slot and in the saved map.
    choice->setCurrentIndex(2);
    EXPECT_EQ(window->groups[0].params[0].ui_var, "7");
    EXPECT_TRUE(tool->_is_dirty);
    window->resize(900, 600);
    window->show();
    process_events();
    window->grab().save(QStringLiteral("/tmp/i61_nks_choice.png"));
    const Json chosen = saved_mappings("Chosen.json");
    EXPECT_EQ(chosen["nks"]["groups"][0]["params"][0]["ui_var"], "7");
    // Rebuilt rows show the stored choice again.
    window->refresh_from_canvas();
    EXPECT_EQ(window->table->rows[0]->param_combo->currentIndex(), 2);
    window->hide();

    // An undo that brings the module back brings its mapping keys back.
    ASSERT_TRUE(wait_until([this] { return !tool->_block_history; }, 2000));
    // Two states are pushed, one with the module and one with the empty canvas, so a single undo
    // leads back to the module. The timer is stopped before the undo so that it cannot fire in
    // between.
    tool->_push_state();
    view->clear_canvas();
    tool->_push_state();
    tool->_history_timer->stop();
    tool->undo();
    process_events();
    ASSERT_EQ(view->all_modules().size(), 1);
    expect_kept(saved_mappings("Undone.json"), "after undo");

    // A pasted copy carries them too (the paste leaves the automation slot and exposure out).
    view->all_modules()[0]->setSelected(true);
    view->copy_selected();
    view->paste_selected();
    ASSERT_EQ(view->all_modules().size(), 2);
    // The larger node_id is taken to be the newer module, so the test does not depend on the order
    // in which all_modules() lists the two.
    const nodes::ModuleNode* copy = view->all_modules()[1]->node_id > view->all_modules()[0]->node_id
                                        ? view->all_modules()[1]
                                        : view->all_modules()[0];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Checked in both directions: a key that was loaded must be in the copy, and one that was
        // missing must not appear there. Case 2, for instance, has "ui_expose" but no "ui_id".
        const Json& extra = copy->param_mappings[i + 1].extra;
        EXPECT_EQ(extra.contains("ui_expose"), !cases[i].ui_expose.is_null()) << i;
        EXPECT_EQ(extra.contains("ui_id"), !cases[i].ui_id.is_null()) << i;
    }
    EXPECT_EQ(copy->param_mappings[1].extra["hw_note"], written[1]["hw_note"]);
}

}  // namespace
}  // namespace duderev::test
