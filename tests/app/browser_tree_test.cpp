// The Browser with the real engine library in the program's main window: the
// frame's two instances, pinning and closing, the Patch Tree's expansion
// memory, its filters and its row editors with the patch-wide checks.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

#include "painted_text.h"
#include "qt_test_support.h"
#include "settings/theme.h"
#include "tool_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"

namespace duderev::test {
namespace {

using nodes::ModuleNode;
using tree::BindingTreeWindow;

// The tests work on a complete main window. Tool, canvas and both Browser instances belong to it;
// the raw pointers here only borrow them. Edits go through the tree's own widgets, and results are
// read from the nodes' mappings and the log.
class BrowserTreeTest : public QtFixture {
protected:
    void SetUp() override {
        shown = std::make_unique<ShownToolWindow>();
        tool = shown->tool;
        ASSERT_NE(tool, nullptr);
        detached = dynamic_cast<BindingTreeWindow*>(tool->tree_view_detached);
        pinned = dynamic_cast<BindingTreeWindow*>(tool->tree_view_pinned);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use these
        // pointers unchecked.
        ASSERT_TRUE(detached && pinned);
        view = tool->canvas;
    }
    void TearDown() override {
        // The window goes first, while the base fixture is still set up. The borrowed pointers are
        // dangling from here on.
        shown.reset();
        QtFixture::TearDown();
    }

    // A failed add is only recorded and null is returned, so tests that depend on a particular
    // node assert it. Callers move x on by 400 to put modules side by side.
    ModuleNode* add(const QString& name, QGraphicsScene* scene = nullptr, double x = 10000, double y = 10000) {
        ModuleNode* node = view->add_node(name, x, y, nullptr, true, scene);
        EXPECT_NE(node, nullptr) << name.toStdString();
        return node;
    }

    // Module rows carry their node id in UserRole and parameter rows carry nothing. The validity
    // check matters because toInt turns a missing value into 0. The iterator visits all levels, so
    // modules inside capsules are found as well.
    static QTreeWidgetItem* module_row(BindingTreeWindow* b, int node_id) {
        for (QTreeWidgetItemIterator it(b->tree); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).isValid() && (*it)->data(0, Qt::UserRole).toInt() == node_id) return *it;
        return nullptr;
    }
    // The row widgets of a module's parameter at `position` among its shown rows.
    struct Row {
        QCheckBox* automate = nullptr;
        QLineEdit* name = nullptr;
        QLineEdit* id = nullptr;
        QCheckBox* preset = nullptr;
    };
    // Positions count the rows on show, so a filter shifts them. The widgets belong to the tree
    // and go with the row when it is rebuilt, so tests fetch them again after a refresh.
    static Row param_row(BindingTreeWindow* b, int node_id, int position) {
        QTreeWidgetItem* module = module_row(b, node_id);
        Row row;
        int seen = 0;
        for (int i = 0; module && i < module->childCount(); ++i) {
            QTreeWidgetItem* child = module->child(i);
            if (child->data(0, Qt::UserRole).isValid()) continue;  // an inner module
            // The count goes up for each parameter row, matching or not, so position 0 is the
            // first one.
            if (seen++ != position) continue;
            row.automate = qobject_cast<QCheckBox*>(b->tree->itemWidget(child, 1));
            row.name = qobject_cast<QLineEdit*>(b->tree->itemWidget(child, 2));
            row.id = qobject_cast<QLineEdit*>(b->tree->itemWidget(child, 3));
            row.preset = qobject_cast<QCheckBox*>(b->tree->itemWidget(child, 4));
        }
        return row;
    }
    QStringList top_texts(BindingTreeWindow* b) const {
        QStringList out;
        for (int i = 0; i < b->tree->topLevelItemCount(); ++i) out << b->tree->topLevelItem(i)->text(0);
        return out;
    }
    // The log is not cleared between steps, so a count covers the whole test. Tests compare with
    // an earlier count or search for text that occurs once.
    int warnings_with(const QString& needle) const {
        return count_log_lines(*tool->context, needle, QStringLiteral("WARN"));
    }

    std::unique_ptr<ShownToolWindow> shown;
    GeneratorTovraDuderevTool* tool = nullptr;
    BindingTreeWindow* detached = nullptr;
    BindingTreeWindow* pinned = nullptr;
    canvas::DuderevCanvas* view = nullptr;
};

TEST_F(BrowserTreeTest, FrameHasTheTabsInPageOrderAndStartsOnTheLibrary) {
    // Both instances are of one class and must agree in everything but their frame: only the
    // pinned one has a header, and each pin button offers the opposite move.
    for (BindingTreeWindow* b : {detached, pinned}) {
        ASSERT_EQ(b->pages->count(), 4);
        EXPECT_EQ(b->current_page(), BindingTreeWindow::_PAGE_LIBRARY);
        EXPECT_TRUE(b->tab_buttons[0]->isChecked());
        QStringList tips;
        for (QPushButton* button : b->tab_buttons) tips << button->toolTip();
        EXPECT_EQ(tips, (QStringList{"Library", "Patch Tree", "Sample Assets", "Patch Tags"}));
        EXPECT_EQ(b->tree->topLevelItemCount(), 0);  // nothing filled at construction
        EXPECT_EQ(b->tree->headerItem()->text(0), "Node / Parameter");
        EXPECT_EQ(b->filter_combo_->count(), 4);
    }
    EXPECT_TRUE(detached->isWindow());
    EXPECT_EQ(detached->windowTitle(), "Browser");
    EXPECT_EQ(pinned->width(), 700);
    EXPECT_EQ(pinned->pinned_header->text(), "Browser");
    EXPECT_EQ(detached->pinned_header, nullptr);
    EXPECT_EQ(detached->pin_btn->toolTip(), "Pin Browser to the left of the canvas");
    EXPECT_EQ(pinned->pin_btn->toolTip(), "Detach Browser to its own window");
    // The pinned instance sits left of the canvas in the tool's row.
    EXPECT_EQ(tool->_canvas_row->indexOf(pinned), 0);
    EXPECT_EQ(tool->_canvas_row->indexOf(view), 1);
    EXPECT_EQ(tool->_canvas_row->spacing(), 8);
    // The detached one is active at first and hidden; the button shows that.
    EXPECT_EQ(shown->window.tree_view(), detached);
    EXPECT_FALSE(tool->toolbar->tree_btn->isChecked());
}

TEST_F(BrowserTreeTest, TheShellsThemeWalkReachesBothInstances) {
    const QString before = detached->filter_combo_->styleSheet();
    // Makes sure that the combo uses this colour at all; otherwise the check after the change
    // would prove little.
    ASSERT_TRUE(before.contains(node_constants::text("COLOR_BG_DARK")));
    node_constants::set("COLOR_BG_DARK", "#123456");
    // The style sheets hold the colour as text, so a changed constant shows only after this walk.
    // It starts at the main window and must still reach the detached Browser, which is a window of
    // its own.
    ThemeManager::reapply_themed_widgets(&shown->window);
    for (BindingTreeWindow* b : {detached, pinned}) EXPECT_TRUE(b->filter_combo_->styleSheet().contains("#123456"));
}

TEST_F(BrowserTreeTest, ExpansionIsRememberedAcrossRefreshes) {
    ModuleNode* a = add("VCA");
    ModuleNode* b = add("VCA", nullptr, 10400);
    detached->refresh_tree();
    ASSERT_EQ(detached->tree->topLevelItemCount(), 2);
    EXPECT_TRUE(module_row(detached, a->node_id)->isExpanded());
    EXPECT_TRUE(module_row(detached, b->node_id)->isExpanded());
    EXPECT_EQ(top_texts(detached)[0], QStringLiteral("%1 (ID: %2)").arg(a->name).arg(a->node_id));
    EXPECT_EQ(module_row(detached, a->node_id)->child(0)->text(0),
              QStringLiteral("  \u21b3 %1").arg(a->param_mappings[0].base_name));

    // The collapse has to outlast a rebuild of the rows, so each check looks the row up again
    // instead of keeping its pointer.
    module_row(detached, a->node_id)->setExpanded(false);
    ModuleNode* c = add("VCA", nullptr, 10800);
    detached->refresh_tree();
    EXPECT_FALSE(module_row(detached, a->node_id)->isExpanded());  // the user's collapse stays
    EXPECT_TRUE(module_row(detached, b->node_id)->isExpanded());
    EXPECT_TRUE(module_row(detached, c->node_id)->isExpanded());  // a new module opens
    EXPECT_FALSE(detached->_is_building);
}

// The patch has one module outside and two inside a capsule, so a filter has to decide about the
// modules and about the capsule that holds them.
TEST_F(BrowserTreeTest, FiltersLeaveOnlyMatchingRowsAndKeepCapsulesWithMatchingInsides) {
    ModuleNode* outer = add("VCA");
    auto* capsule = dynamic_cast<nodes::CapsuleNode*>(add("Capsule", nullptr, 10400));
    ASSERT_NE(capsule, nullptr);
    ModuleNode* inner = add("VCA", capsule->inner_scene, 0, 0);
    ModuleNode* inner_idle = add("VCA", capsule->inner_scene, 0, 300);
    ASSERT_TRUE(outer && inner && inner_idle);
    ASSERT_GE(inner->param_mappings.size(), 2u);
    // The row counts below are worked out from this, whatever number of parameters the module has.
    const int inner_count = int(inner->param_mappings.size());

    detached->filter_combo_->setCurrentIndex(1);  // "Automation IDs"
    EXPECT_EQ(detached->_filter_mode, "automation");
    EXPECT_EQ(detached->tree->topLevelItemCount(), 0);  // nothing exposed: empty

    // Written straight into the mapping, so the tree learns of it only through the refresh.
    inner->param_mappings[1].auto_expose = true;
    detached->refresh_tree();
    // The outer VCA has no match and disappears. The capsule stays for the sake of the one module
    // inside that has a match.
    ASSERT_EQ(detached->tree->topLevelItemCount(), 1);
    QTreeWidgetItem* capsule_row = detached->tree->topLevelItem(0);
    EXPECT_EQ(capsule_row->data(0, Qt::UserRole).toInt(), capsule->node_id);
    ASSERT_EQ(capsule_row->childCount(), 1);  // only the inner module with a match
    EXPECT_EQ(capsule_row->child(0)->data(0, Qt::UserRole).toInt(), inner->node_id);
    EXPECT_EQ(capsule_row->child(0)->childCount(), 1);

    // Preset Binds (all on by default), Either, and an unknown mode (all rows).
    inner->param_mappings[0].preset_bind = false;
    inner->param_mappings[1].preset_bind = false;  // exposed, so Either keeps it
    detached->filter_combo_->setCurrentIndex(2);
    // Rows 0 and 1 have lost their preset bind, so two are missing. "Either" brings row 1 back
    // because it is exposed, and only row 0 stays out: of 5 parameters, 3 show here and 4 there.
    EXPECT_EQ(module_row(detached, inner->node_id)->childCount(), inner_count - 2);
    detached->filter_combo_->setCurrentIndex(3);
    EXPECT_EQ(module_row(detached, inner->node_id)->childCount(), inner_count - 1);
    // The combo has four entries, so 9 is beyond the last and falls back to "all".
    detached->_on_filter_changed(9);
    EXPECT_EQ(detached->_filter_mode, "all");
    // With "Show All" the capsule lists its inner modules before its own rows.
    EXPECT_EQ(module_row(detached, capsule->node_id)->child(0)->data(0, Qt::UserRole).toInt(), inner->node_id);
    EXPECT_EQ(module_row(detached, capsule->node_id)->child(1)->data(0, Qt::UserRole).toInt(), inner_idle->node_id);
}

// Here setText alone applies an edit, with no Return and no waiting. Slots are compared across the
// patch, but only with active rows.
TEST_F(BrowserTreeTest, AutoIdEditsAreCheckedAcrossThePatch) {
    ModuleNode* a = add("VCA");
    ModuleNode* b = add("VCA", nullptr, 10400);
    b->param_mappings[0].auto_expose = true;
    b->param_mappings[0].auto_id = 7;
    b->param_mappings[1].auto_expose = false;  // holds 9, but inactive
    b->param_mappings[1].auto_id = 9;
    a->param_mappings[0].auto_expose = true;
    a->param_mappings[0].auto_id = 3;
    detached->refresh_tree();

    struct Case {
        const char* typed;
        int stored;
        const char* shown;  // the field afterwards
        const char* warning;  // empty: none
    };
    // The cases build on each other. "1-2" is cleaned to 12, and that is the slot the next three
    // leave in place: "-" and the empty text hold no number, and "12a" is 12 again. The refused
    // "7" puts "12" back into the field, while accepted or ignored text stays as typed.
    const Case cases[] = {
        {"600", 3, "3", "Auto ID rejected: auto_id must be -1 (unassigned) or in [0, 512)"},
        {"1-2", 12, "1-2", ""},
        {"-", 12, "-", ""},
        {"", 12, "", ""},
        {"12a", 12, "12a", ""},
        {"7", 12, "12", "Auto ID rejected: slot 7 already assigned to "},
        {"9", 9, "9", ""},
        {"-1", -1, "-1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Fetched anew for each case, so that no case relies on a widget from before the last
        // edit.
        Row row = param_row(detached, a->node_id, 0);
        ASSERT_TRUE(row.id);
        const int before = warnings_with(QStringLiteral("Auto ID rejected"));
        row.id->setText(QString::fromLatin1(c.typed));
        EXPECT_EQ(a->param_mappings[0].auto_id, c.stored);
        EXPECT_EQ(row.id->text(), QString::fromLatin1(c.shown));
        // An empty string stands for no warning, so looking at its first character is enough.
        if (*c.warning) {
            EXPECT_EQ(warnings_with(QString::fromLatin1(c.warning)), 1 + (std::string(c.typed) == "600" ? 0 : 0))
                << tool->context->read_log(5).join("\n").toStdString();
            EXPECT_EQ(warnings_with(QStringLiteral("Auto ID rejected")), before + 1);
        } else {
            EXPECT_EQ(warnings_with(QStringLiteral("Auto ID rejected")), before);
        }
    }
    // The warning names the holder as module and parameter, and it appears once in the whole run
    // because only "7" asked for that slot.
    EXPECT_EQ(warnings_with(QStringLiteral("slot 7 already assigned to %1 / %2")
                                .arg(b->name, b->param_mappings[0].base_name)),
              1);
    // An accepted edit marks the patch changed and schedules an undo step.
    EXPECT_TRUE(tool->_is_dirty);
}

TEST_F(BrowserTreeTest, AutoNamesAreCheckedOnEveryKeystroke) {
    ModuleNode* a = add("VCA");
    ModuleNode* b = add("VCA", nullptr, 10400);
    b->param_mappings[0].auto_expose = true;
    b->param_mappings[0].auto_name = QStringLiteral("Cut");
    a->param_mappings[0].auto_expose = true;
    detached->refresh_tree();
    Row row = param_row(detached, a->node_id, 0);
    ASSERT_TRUE(row.name);
    // Starts from an empty field, so the typed letters are the whole name.
    row.name->clear();
    // Each key is an edit of its own: "C" and "Cu" pass, and "Cut" is refused and the field put
    // back. The later letters then land on what is left, so only the beginning of the text is
    // checked.
    QTest::keyClicks(row.name, QStringLiteral("Cutoff"));
    // "Cut" is refused, so the field never gets past "Cu".
    EXPECT_FALSE(row.name->text().startsWith(QStringLiteral("Cut")));
    EXPECT_TRUE(row.name->text().startsWith(QStringLiteral("Cu")));
    // Mapping and field must agree after every accepted key, whatever the refused one did.
    EXPECT_EQ(a->param_mappings[0].auto_name, row.name->text());
    EXPECT_GE(warnings_with(QStringLiteral("Auto name rejected: name 'Cut' already used by %1 / %2")
                                .arg(b->name, b->param_mappings[0].base_name)),
              1);
    // Names are compared with regard to case, so "cut" can stand next to "Cut".
    row.name->setText(QStringLiteral("cut"));  // other letter case
    EXPECT_EQ(a->param_mappings[0].auto_name, "cut");
    row.name->setText(QStringLiteral("  "));  // blanks: stored as typed
    EXPECT_EQ(a->param_mappings[0].auto_name, "  ");
}

TEST_F(BrowserTreeTest, TurningAutomateOnRefusesAStoredSlotOrNameThatIsTaken) {
    ModuleNode* a = add("VCA");
    ModuleNode* b = add("VCA", nullptr, 10400);
    b->param_mappings[0].auto_expose = true;
    b->param_mappings[0].auto_id = 7;
    b->param_mappings[0].auto_name = QStringLiteral("Level");
    struct Case {
        int id;
        const char* name;
        bool accepted;
        const char* warning;
    };
    // An inactive row may hold a taken slot or name; the clash counts once the row is switched on.
    // Spaces around " Level " are ignored in the comparison. The last case has neither clash and
    // goes through.
    const Case cases[] = {
        {7, "Other", false, "Auto ID rejected: slot 7 already assigned to "},
        {8, " Level ", false, "Auto name rejected: name 'Level' already used by "},
        {8, "Other", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Switched off directly in the mapping, so that each click below is an attempt to switch
        // on. The refresh then gives the row these values.
        a->param_mappings[0].auto_expose = false;
        a->param_mappings[0].auto_id = c.id;
        a->param_mappings[0].auto_name = QString::fromLatin1(c.name);
        detached->refresh_tree();
        Row row = param_row(detached, a->node_id, 0);
        ASSERT_TRUE(row.automate);
        const int before = warnings_with(QString::fromLatin1(c.accepted ? "rejected" : c.warning));
        // A refused tick is taken back before click returns, so mapping and box can be compared
        // right away.
        row.automate->click();
        EXPECT_EQ(a->param_mappings[0].auto_expose, c.accepted);
        EXPECT_EQ(row.automate->isChecked(), c.accepted);
        // Slot and name can be edited only while the row is automated.
        EXPECT_EQ(row.id->isEnabled(), c.accepted);
        EXPECT_EQ(row.name->isEnabled(), c.accepted);
        if (!c.accepted) EXPECT_EQ(warnings_with(QString::fromLatin1(c.warning)), before + 1);
    }
    // Unticking needs no check; Preset Bind stores its state.
    Row row = param_row(detached, a->node_id, 0);
    // The last case was accepted, so the box is ticked and this click clears it.
    row.automate->click();
    EXPECT_FALSE(a->param_mappings[0].auto_expose);
    // Preset Bind is on by default, so one click turns it off.
    row.preset->click();
    EXPECT_FALSE(a->param_mappings[0].preset_bind);
}

TEST_F(BrowserTreeTest, AnEditInsideACapsuleReloadsTheBackPanelAndResyncsThePorts) {
    auto* capsule = dynamic_cast<nodes::CapsuleNode*>(add("Capsule"));
    ASSERT_NE(capsule, nullptr);
    ModuleNode* inner = add("VCA", capsule->inner_scene, 0, 0);
    ModuleNode* port_source = add("Capsule In", capsule->inner_scene, -300, 0);
    ASSERT_TRUE(inner && port_source);
    // Gives the capsule its inlet from the "Capsule In" node while that still has its first name.
    capsule->sync_ports();
    ASSERT_EQ(capsule->inlet_ports.size(), 1);
    // A name changed behind the capsule's back shows only after a resync.
    port_source->name = QStringLiteral("Renamed In");
    inner->toggle_flip();  // builds the back panel
    auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(inner->back_panel);
    ASSERT_NE(panel, nullptr);
    inner->param_mappings[0].auto_expose = true;
    // The panel was built before the row was exposed, so it reloads once here. The later change to
    // "42" must then come from the edit in the tree.
    panel->update_from_mappings();
    detached->refresh_tree();
    int changes = 0;
    QObject::connect(view, &canvas::DuderevCanvas::mapping_changed, view, [&] {
        ++changes;
        // Checked in the middle of the announcement: the flag must be up while listeners run and
        // down again once the edit is done.
        EXPECT_TRUE(detached->_is_building);  // raised under the building flag
    });
    Row row = param_row(detached, inner->node_id, 0);
    ASSERT_TRUE(row.id);
    row.id->setText(QStringLiteral("42"));
    EXPECT_EQ(inner->param_mappings[0].auto_id, 42);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(detached->_is_building);
    // One edit in the tree has to reach three places: the mapping, the open back panel and the
    // ports of the surrounding capsule.
    EXPECT_EQ(panel->inputs[0].slot->text(), "42");
    EXPECT_EQ(capsule->inlet_ports[0]->port_name, "Renamed In");
    // The row being edited survived its own announcement.
    EXPECT_EQ(param_row(detached, inner->node_id, 0).id, row.id);
}

TEST_F(BrowserTreeTest, PinAndDetachSwapInstancesCarryingFilterAndTags) {
    ModuleNode* a = add("VCA");
    a->param_mappings[0].auto_expose = true;
    tool->toolbar->tree_btn->click();  // shows the detached window
    process_events();
    ASSERT_TRUE(detached->isVisible());
    // Page and filter are both changed before the swap, because the filter is carried over to the
    // other instance and the page is not.
    detached->_switch_page(BindingTreeWindow::_PAGE_TREE);
    detached->filter_combo_->setCurrentIndex(1);
    tool->_patch_tags["bank"] = "Carried";

    detached->pin_btn->click();
    process_events();
    // tree_view names the instance in use, so it has to change along with the visible one.
    EXPECT_EQ(shown->window.tree_view(), pinned);
    EXPECT_FALSE(detached->isVisible());
    EXPECT_TRUE(pinned->isVisible());
    EXPECT_EQ(pinned->filter_combo_->currentIndex(), 1);
    EXPECT_EQ(pinned->_filter_mode, "automation");
    // The test never refreshes the pinned tree itself, so this row shows that the swap did it.
    EXPECT_EQ(pinned->tree->topLevelItemCount(), 1);  // refreshed with the carried filter
    EXPECT_EQ(pinned->tag_bank->text(), "Carried");
    EXPECT_EQ(pinned->current_page(), BindingTreeWindow::_PAGE_LIBRARY);  // its own page

    pinned->pin_btn->click();
    process_events();
    EXPECT_EQ(shown->window.tree_view(), detached);
    EXPECT_TRUE(detached->isVisible());
    // The detached window was only hidden in the meantime, so it comes back on the page it was
    // left on.
    EXPECT_EQ(detached->current_page(), BindingTreeWindow::_PAGE_TREE);

    // Closing the detached window hides it and unticks the button; showing it
    // again shows the same page and expansion.
    module_row(detached, a->node_id)->setExpanded(false);
    ASSERT_TRUE(tool->toolbar->tree_btn->isChecked());
    // Closing must hide the window and not destroy it, since the same object is shown again below.
    detached->close();
    process_events();
    EXPECT_FALSE(detached->isVisible());
    EXPECT_FALSE(tool->toolbar->tree_btn->isChecked());
    tool->toolbar->tree_btn->click();
    process_events();
    EXPECT_TRUE(detached->isVisible());
    EXPECT_EQ(detached->current_page(), BindingTreeWindow::_PAGE_TREE);
    EXPECT_FALSE(module_row(detached, a->node_id)->isExpanded());
    detached->grab().save(QStringLiteral("/tmp/i61_browser_tree.png"));
}

TEST_F(BrowserTreeTest, AnUndoMarksBothInstancesBuildingWhileTheStateIsApplied) {
    add("VCA");
    bool seen_building = false;
    // The signal may come several times, so the result is latched: one emission with both flags up
    // is enough, and later ones can't undo it.
    QObject::connect(view, &canvas::DuderevCanvas::graph_changed, view,
                     [&] { seen_building = seen_building || (detached->_is_building && pinned->_is_building); });
    // The first stored state has one module and the second has two, so the undo has a real change
    // to apply.
    tool->_push_state();
    add("VCA", nullptr, 10400);
    tool->_push_state();
    tool->undo();
    process_events();
    EXPECT_TRUE(seen_building);
    EXPECT_FALSE(detached->_is_building);
    EXPECT_FALSE(pinned->_is_building);
}

// A long automation name shows from both ends with an ellipsis in the middle,
// in the Patch Tree and on the back panel, while the field is not being
// edited.
TEST_F(BrowserTreeTest, LongAutoNamesShowBothEnds) {
    const QString long_name = QStringLiteral("Filter Cutoff Envelope Amount Left Channel");
    ModuleNode* a = add("VCA");
    a->param_mappings[0].auto_expose = true;
    a->param_mappings[0].auto_name = long_name;
    // The name was written directly into the mapping, so the tree needs a refresh before its row
    // shows it.
    detached->refresh_tree();
    detached->resize(700, 500);
    detached->show();
    process_events();
    // The back panel is there only after a flip, and its name field is the second one to check.
    if (!a->is_flipped) a->toggle_flip();
    auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(a->back_panel);
    ASSERT_NE(panel, nullptr);
    ASSERT_FALSE(panel->inputs.empty());
    Row row = param_row(detached, a->node_id, 0);
    ASSERT_TRUE(row.name);
    struct Case {
        const char* where;
        QLineEdit* field;
    } cases[] = {{"patch tree", row.name}, {"back panel", panel->inputs[0].name}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        ASSERT_NE(c.field, nullptr);
        // Shortening concerns the painting alone; the field still holds the full name, so a later
        // edit starts from it.
        EXPECT_EQ(c.field->text(), long_name);
        // Looks at the text actually drawn, because text() would return the full name either way.
        const QStringList painted = test::painted_texts(test::painted_runs(c.field));
        ASSERT_EQ(painted.size(), 1) << painted.join("|").toStdString();
        const QString shown = painted[0];
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Fil"))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("nel"))) << shown.toStdString();
        // The shortened text must also fit, with 4 pixels of the field's width to spare.
        EXPECT_LE(QFontMetricsF(c.field->font()).horizontalAdvance(shown), c.field->width() - 4);
    }
}

}  // namespace
}  // namespace duderev::test
