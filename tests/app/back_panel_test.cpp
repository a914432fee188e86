// The back panel: slot and name edits checked across the whole patch, the
// debounce, silent snap-back of text that holds no number, the rejection
// flash on both panels, ticking Automate, and the capsule description rule.
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"

namespace duderev::test {
namespace {

using back_panel::NodeBackPanel;
using nodes::ModuleNode;

// Every test gets the canvas of CanvasFixture plus a count of mapping_changed, so an edit that was
// announced can be told from one that was refused or ignored.
class BackPanelTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // The lambda has no context object, so the connection lasts as long as the canvas itself.
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::mapping_changed, [this] { ++mapping_changes; });
    }
    // Flipping a node is what brings its back panel into being. A node that is already flipped is
    // left alone, since a second toggle would turn it round again. The result is null when the
    // panel is of another type, so callers assert it before use.
    static NodeBackPanel* panel_of(ModuleNode* node) {
        if (!node->is_flipped) node->toggle_flip();
        return dynamic_cast<NodeBackPanel*>(node->back_panel);
    }
    // Types into a field as the user would, then presses Return.
    static void type_and_commit(QLineEdit* field, const QString& text) {
        // setText changes the text but never raises editingFinished, so the signal is emitted by
        // hand. The edit has been handled by the time the emit returns, and callers check the
        // result at once.
        field->setText(text);
        emit field->editingFinished();
    }
    // Counts WARN lines that contain the needle; tests clear logs first when an earlier line could
    // match too.
    int warnings_containing(const QString& needle) const {
        int n = 0;
        for (const auto& [message, level] : logs)
            if (level == "WARN" && message.contains(needle)) ++n;
        return n;
    }
    // A flash is read from the field's own style sheet, so it stays visible to the tests until the
    // style is put back.
    static bool flashed(QLineEdit* field) { return field->styleSheet().contains("#ff4444"); }

    // Never reset between steps: tests copy the value and compare the difference.
    int mapping_changes = 0;
};

// The cases run in order on one field and each starts from the slot the last one left. "7" is
// refused while -1 is stored, so the field returns to -1; "abc" comes after "9", so 9 stays.
TEST_F(BackPanelTest, SlotEditsFollowTheRules) {
    ModuleNode* a = add("VCA", 0, 0);
    ModuleNode* b = add("VCA", 400, 0);
    a->name = "Amp A";
    // b's first row holds slot 7 (active); its second row holds 9 but is inactive.
    b->param_mappings[0].auto_expose = true;
    b->param_mappings[0].auto_id = 7;
    b->param_mappings[1].auto_expose = false;
    b->param_mappings[1].auto_id = 9;
    // b's panel is built as well, so that there is a second field to flash when its slot is asked
    // for.
    NodeBackPanel* other = panel_of(b);
    NodeBackPanel* panel = panel_of(a);
    ASSERT_TRUE(panel && other);
    a->param_mappings[0].auto_expose = true;
    // The flag above was written straight into the mapping, so the panel has to reload to show the
    // row as active.
    panel->update_from_mappings();

    struct Case {
        const char* typed;
        int stored;            // the mapping's slot afterwards
        const char* warning;   // a WARN line containing this, or none
        bool flash;
        const char* field;     // the field's text afterwards
    };
    // Characters that don't belong to a number are dropped before the check, but an accepted field
    // keeps what was typed: "1a2" stores 12 and still reads "1a2". A refused field goes back to
    // the stored slot.
    const Case cases[] = {
        {"512", -1, "Auto ID rejected: auto_id must be -1 (unassigned) or in [0, 512)", true, "-1"},
        {"511", 511, nullptr, false, "511"},
        {"-1", -1, nullptr, false, "-1"},
        {"7", -1, "Auto ID rejected: slot 7 already assigned to VCA / ", true, "-1"},
        {"9", 9, nullptr, false, "9"},  // held only by an inactive mapping
        {"abc", 9, nullptr, false, "9"},
        {"1a2", 12, nullptr, false, "1a2"},
        {"5-", 5, nullptr, false, "5-"},
        {"--3", 5, "auto_id must be -1", true, "5"},  // cleaned to -3: out of range
    };
    QLineEdit* slot = panel->inputs[0].slot;
    for (const Case& c : cases) {
        logs.clear();
        // A flash fades only after a while. Without this reset the red of a refused case would
        // still be there when the next case checks for none.
        slot->setStyleSheet(panel->default_style(true));
        other->inputs[0].slot->setStyleSheet(other->default_style(true));
        const int changes = mapping_changes;
        type_and_commit(slot, c.typed);
        EXPECT_EQ(a->param_mappings[0].auto_id, c.stored) << c.typed;
        EXPECT_EQ(slot->text(), c.field) << c.typed;
        EXPECT_EQ(flashed(slot), c.flash) << c.typed;
        if (c.warning) EXPECT_EQ(warnings_containing(c.warning), 1) << c.typed;
        else EXPECT_TRUE(logs.empty()) << c.typed;
        // "abc" gives no warning but holds no number either, so it must not announce a change. The
        // other cases without a warning announce exactly one.
        const bool accepted = !c.warning && QString(c.typed) != "abc";
        EXPECT_EQ(mapping_changes, changes + (accepted ? 1 : 0)) << c.typed;
    }
    // A minus sign survives only once and only in front, which is why "--3" becomes -3 and fails
    // the range check, while "5-" is simply 5.
    EXPECT_EQ(NodeBackPanel::clean_slot_text("--3"), "-3");
    EXPECT_EQ(NodeBackPanel::clean_slot_text("1a2"), "12");
    EXPECT_EQ(NodeBackPanel::clean_slot_text("5-"), "5");

    // The conflicting panel's field flashes with this one, and both calm down.
    logs.clear();
    // Row a holds 5 by now and slot 7 still belongs to b's active row, so this is a fresh
    // conflict.
    type_and_commit(slot, "7");
    EXPECT_TRUE(flashed(slot));
    EXPECT_TRUE(flashed(other->inputs[0].slot));
    // The styles return on a timer, so the test polls for up to two seconds instead of expecting a
    // fixed moment.
    EXPECT_TRUE(wait_until([&] { return !flashed(slot) && !flashed(other->inputs[0].slot); }, 2000));
}

TEST_F(BackPanelTest, NamesAreTrimmedAndCaseSensitive) {
    ModuleNode* a = add("VCA", 0, 0);
    ModuleNode* b = add("VCA", 400, 0);
    b->param_mappings[0].auto_expose = true;
    b->param_mappings[0].auto_name = "Cutoff";
    NodeBackPanel* panel = panel_of(a);
    a->param_mappings[0].auto_expose = true;
    panel->update_from_mappings();
    QLineEdit* name = panel->inputs[0].name;
    const QString initial = a->param_mappings[0].auto_name;  // "VCA Mode"
    // The comparison uses the trimmed text, so the spaces don't hide the clash with "Cutoff".
    // Mapping and field both fall back to the earlier name.
    type_and_commit(name, " Cutoff ");
    EXPECT_EQ(a->param_mappings[0].auto_name, initial);
    EXPECT_EQ(name->text(), initial);
    EXPECT_EQ(warnings_containing("Auto name rejected: name 'Cutoff' already used by VCA / "), 1);
    type_and_commit(name, "cutoff");
    EXPECT_EQ(a->param_mappings[0].auto_name, "cutoff");
    type_and_commit(name, "   ");
    EXPECT_EQ(a->param_mappings[0].auto_name, "   ");  // blanks only: stored as typed
    // An empty name is accepted like any other edit and replaces the blanks.
    type_and_commit(name, "");
    EXPECT_EQ(a->param_mappings[0].auto_name, "");
}

TEST_F(BackPanelTest, QuickTypingAppliesOnceAfterTheDebounce) {
    ModuleNode* a = add("VCA", 0, 0);
    NodeBackPanel* panel = panel_of(a);
    a->param_mappings[0].auto_expose = true;
    panel->update_from_mappings();
    QLineEdit* slot = panel->inputs[0].slot;
    const int changes = mapping_changes;
    // The gaps of 50 ms are shorter than the debounce, so the value must still be unset after the
    // third text.
    for (const char* text : {"1", "12", "123"}) {
        slot->setText(text);
        QTest::qWait(50);
    }
    EXPECT_EQ(a->param_mappings[0].auto_id, -1) << "applied before the last key's 200 ms";
    ASSERT_TRUE(wait_until([&] { return a->param_mappings[0].auto_id == 123; }, 2000));
    // Waiting longer than the 200 ms debounce gives a second, late application time to show up in
    // the count.
    QTest::qWait(300);
    EXPECT_EQ(mapping_changes, changes + 1);
    // Return applies at once and stops the pending timer: still one change.
    slot->setText("124");
    emit slot->editingFinished();
    EXPECT_EQ(a->param_mappings[0].auto_id, 124);
    QTest::qWait(300);
    EXPECT_EQ(mapping_changes, changes + 2);
}

TEST_F(BackPanelTest, TickingAutomateOnAHeldSlotIsRefused) {
    ModuleNode* a = add("VCA", 0, 0);
    ModuleNode* b = add("VCA", 400, 0);
    b->param_mappings[0].auto_expose = true;
    b->param_mappings[0].auto_id = 7;
    a->param_mappings[0].auto_id = 7;  // stored while inactive
    NodeBackPanel* panel = panel_of(a);
    QCheckBox* automate = panel->inputs[0].automate;
    // The refusal happens inside setChecked: the box is already unticked again when the call
    // returns.
    automate->setChecked(true);
    EXPECT_FALSE(automate->isChecked());
    EXPECT_FALSE(a->param_mappings[0].auto_expose);
    EXPECT_EQ(warnings_containing("Auto ID rejected: slot 7 already assigned"), 1);
    EXPECT_TRUE(flashed(panel->inputs[0].slot));
    // A free slot but the same default name ("VCA Mode") as b's active row.
    a->param_mappings[0].auto_id = 8;
    // The names clashed from the start; with a on slot 8 that is now the only reason to refuse.
    logs.clear();
    automate->setChecked(true);
    EXPECT_FALSE(a->param_mappings[0].auto_expose);
    EXPECT_EQ(warnings_containing("Auto name rejected: name 'VCA Mode' already used by VCA / Mode"), 1);
    // With a free slot and name the tick is taken and announced.
    a->param_mappings[0].auto_name = "Amp Mode";
    const int changes = mapping_changes;
    automate->setChecked(true);
    EXPECT_TRUE(a->param_mappings[0].auto_expose);
    EXPECT_TRUE(panel->inputs[0].slot->isEnabled());
    EXPECT_EQ(mapping_changes, changes + 1);
    // Preset Bind goes straight into the mapping.
    panel->inputs[0].preset_bind->setChecked(false);
    EXPECT_FALSE(a->param_mappings[0].preset_bind);
}

TEST_F(BackPanelTest, ASecondCapsuleDescriptionIsRevertedOnReturn) {
    ModuleNode* v = add("VCA", 0, 0);
    v->setSelected(true);
    canvas->group_to_capsule();
    nodes::CapsuleNode* capsule = nullptr;
    // Each item that is not a capsule sets the pointer back to null, so after the loop it is
    // non-null only if a capsule was found.
    for (QGraphicsItem* item : canvas->root_scene->items())
        if ((capsule = dynamic_cast<nodes::CapsuleNode*>(item))) break;
    ASSERT_NE(capsule, nullptr);
    canvas->enter_capsule(capsule);
    ModuleNode* first = add("Text Label", 0, 0, capsule->inner_scene);
    first->set_custom_name(nodes::CAPSULE_DESCRIPTION_NAME);
    ModuleNode* second = add("Text Label", 0, 300, capsule->inner_scene);
    NodeBackPanel* panel = panel_of(second);
    ASSERT_NE(panel, nullptr);
    // Typing in the title renames the node at once and the rule is checked only on Return, so the
    // earlier name must be noted before the text changes.
    const QString before = second->name;
    panel->title_input->setText(nodes::CAPSULE_DESCRIPTION_NAME);
    EXPECT_EQ(second->name, nodes::CAPSULE_DESCRIPTION_NAME) << "the header follows the typing";
    emit panel->title_input->editingFinished();
    EXPECT_EQ(second->name, before);
    EXPECT_EQ(panel->title_input->text(), before);
    EXPECT_EQ(warnings_containing("Only one Capsule Description allowed per Capsule"), 1);

    // On the root scene the same rename stays.
    canvas->exit_capsule();
    ModuleNode* label = add("Text Label", 800, 0);
    NodeBackPanel* root_panel = panel_of(label);
    root_panel->title_input->setText(nodes::CAPSULE_DESCRIPTION_NAME);
    emit root_panel->title_input->editingFinished();
    EXPECT_EQ(label->name, nodes::CAPSULE_DESCRIPTION_NAME);
}

TEST_F(BackPanelTest, APanelBuiltLateAndAReloadShowTheMappings) {
    ModuleNode* a = add("VCA", 0, 0);
    a->param_mappings[1].auto_expose = true;
    a->param_mappings[1].auto_id = 42;
    a->param_mappings[1].auto_name = "Gain";
    // The mapping was filled before the first flip, so the values checked below must be read while
    // the panel is being built.
    NodeBackPanel* panel = panel_of(a);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->zValue(), 1000);
    EXPECT_EQ(panel->pos(), QPointF(5, 30));
    EXPECT_EQ(panel->inputs.size(), a->param_mappings.size());
    EXPECT_EQ(panel->inputs[1].slot->text(), "42");
    EXPECT_EQ(panel->inputs[1].name->text(), "Gain");
    EXPECT_TRUE(panel->inputs[1].automate->isChecked());
    EXPECT_FALSE(panel->inputs[0].slot->isEnabled());
    a->param_mappings[1].auto_id = 43;
    const int changes = mapping_changes;
    // Reloading sets the field's text, which must not be taken for typing: no change is announced
    // now, and none after the debounce time has passed.
    panel->update_from_mappings();
    EXPECT_EQ(panel->inputs[1].slot->text(), "43");
    EXPECT_EQ(mapping_changes, changes);
    QTest::qWait(300);
    EXPECT_EQ(a->param_mappings[1].auto_id, 43) << "a reload starts no timer";
    canvas->centerOn(a);
    canvas->grab().save("/tmp/52_back_panel.png");
}

}  // namespace
}  // namespace duderev::test
