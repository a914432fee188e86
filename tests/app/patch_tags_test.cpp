// The Browser's Patch Tags page over the tool's tag model, with the real
// engine library: chips, the subtype block, Clear, the properties, the saved
// patch file's "tags", and projection without an edit.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"

namespace duderev::test {
namespace {

using Json = nlohmann::ordered_json;
using tree::BindingTreeWindow;

// Works one Browser instance through its widgets and follows each edit into the tool's tag model,
// and in some tests on into the saved JSON. The opposite direction, from a model to the widgets,
// is tested by projecting tags and checking that the modified mark, the history and its timer stay
// still. Chips are looked up afresh by label and by block for each use, because the subtype
// sections change with the selected types. The second instance shows which changes reach both
// windows.
class PatchTagsTest : public QtFixture {
protected:
    void SetUp() override {
        shown = std::make_unique<ShownToolWindow>();
        tool = shown->tool;
        ASSERT_NE(tool, nullptr);
        // The cast gives null if the view is of another type, which the assertion below catches
        // before a test uses the pointer.
        page = dynamic_cast<BindingTreeWindow*>(tool->tree_view_detached);
        other = dynamic_cast<BindingTreeWindow*>(tool->tree_view_pinned);
        ASSERT_TRUE(page && other);
    }
    void TearDown() override {
        // Ends the window and with it the tool and pages, so the raw pointers of the fixture must
        // not be used after this.
        shown.reset();
        QtFixture::TearDown();
    }
    // The chip of that label: in the subtype block when `subtype_block`, else
    // among the type and character chips.
    QPushButton* chip(const QString& label, bool subtype_block = false) const {
        // The block's parent is the dividing line: a button somewhere beneath it is a subtype
        // chip, the others are type or character chips.
        QWidget* block_host = page->subtype_block->parentWidget();
        for (QPushButton* button : page->tags_stack->findChildren<QPushButton*>()) {
            // Compares the label and not the button text, which can differ: "Stabs & Hits" is
            // stored on its button as "Stabs && Hits". Buttons that can't be checked are not
            // chips.
            if (tree::_chip_label(button) != label || !button->isCheckable()) continue;
            if (block_host->isAncestorOf(button) == subtype_block) return button;
        }
        // Null means no such chip is shown, for example a subtype whose type is not selected;
        // callers that click the result need it to exist.
        return nullptr;
    }
    // Collects the text of every label under the block's host, so it gives section titles only as
    // long as no other label is placed there.
    QStringList section_titles() const {
        QStringList out;
        for (QLabel* label : page->subtype_block->parentWidget()->findChildren<QLabel*>()) out << label->text();
        return out;
    }
    // Takes the tags from a file written and parsed again, not from memory. Each call overwrites
    // the same file, so a test can save, edit and save once more.
    Json saved_tags() {
        const QString path = home.path() + "/Tagged.json";
        const Json result = tool->_write_save_file(path);
        EXPECT_TRUE(result.contains("ok")) << result.dump();
        const Json document = Json::parse(read_file(path).toStdString());
        return document["tags"];
    }

    // Owns the window; the three pointers below only borrow from it.
    std::unique_ptr<ShownToolWindow> shown;
    GeneratorTovraDuderevTool* tool = nullptr;
    BindingTreeWindow* page = nullptr;
    BindingTreeWindow* other = nullptr;
};

TEST_F(PatchTagsTest, ANewPatchShowsTheDefaults) {
    EXPECT_EQ(page->tag_product->text(), "Sorvanta Duderev");
    EXPECT_TRUE(page->tag_product->isReadOnly());
    EXPECT_EQ(page->tag_brand->text(), "Tovra Lorvi Synthesis");
    EXPECT_EQ(page->tag_author->text(), "Tovra Lorvi");
    EXPECT_TRUE(page->tag_bank->text().isEmpty());
    EXPECT_TRUE(page->tag_sub_bank->text().isEmpty());
    EXPECT_TRUE(page->tag_comment->toPlainText().isEmpty());
    int checked = 0, chips = 0;
    for (QPushButton* b : page->tags_stack->findChildren<QPushButton*>())
        if (b->isCheckable()) {
            ++chips;
            checked += b->isChecked();
        }
    // The total is 64 checkable buttons, so one extra chip, such as a subtype shown without a
    // selected type, would fail here.
    EXPECT_EQ(chips, 18 + 46);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(page->tags_stack->currentIndex(), 0);  // Properties first
    // Reading the untouched widgets must give back exactly the default model, or the first edit
    // would change tags the user never touched.
    EXPECT_EQ(page->_read_tag_widgets(), patch_documents::default_patch_tags());
}

TEST_F(PatchTagsTest, ChipEditsReachTheSavedPatchInCharacterCodeOrder) {
    // Clicked out of order on purpose: the titles and the saved list must come out as Bass, Brass,
    // Synth Lead whatever the click order.
    chip("Synth Lead")->click();
    chip("Brass")->click();
    chip("Bass")->click();
    EXPECT_EQ(section_titles(), (QStringList{"BASS", "BRASS", "SYNTH LEAD"}));
    ASSERT_NE(chip("Synth", true), nullptr);  // Bass's Synth comes first in taxonomy order
    chip("Synth", true)->click();
    chip("Trumpet", true)->click();
    chip("Wet")->click();
    chip("Analog")->click();
    ASSERT_NE(chip("Stabs & Hits"), nullptr);
    // Qt takes a single ampersand in a button's text as a shortcut mark, so it has to be doubled
    // to be shown.
    EXPECT_EQ(chip("Stabs & Hits")->text(), "Stabs && Hits");  // shown with its ampersand
    chip("Stabs & Hits")->click();
    EXPECT_TRUE(tool->_is_dirty);
    Json tags = saved_tags();
    EXPECT_EQ(tags["types"], Json::array({"Bass", "Brass", "Synth Lead"}));
    // A subtype is stored as a pair with its type, since the name alone is ambiguous. Synth Lead
    // has no subtype chosen and so adds no pair.
    EXPECT_EQ(tags["subtypes"], Json::parse(R"([["Bass", "Synth"], ["Brass", "Trumpet"]])"));
    EXPECT_EQ(tags["characters"], Json::array({"Analog", "Stabs & Hits", "Wet"}));

    // Unchecking Bass drops its section and its pair.
    chip("Bass")->click();
    EXPECT_EQ(section_titles(), (QStringList{"BRASS", "SYNTH LEAD"}));
    tags = saved_tags();
    EXPECT_EQ(tags["types"], Json::array({"Brass", "Synth Lead"}));
    EXPECT_EQ(tags["subtypes"], Json::parse(R"([["Brass", "Trumpet"]])"));
}

TEST_F(PatchTagsTest, SubtypesAndCharactersOfTheSameNameStayApart) {
    chip("Guitar")->click();
    chip("Electric", true)->click();
    // The subtype chip was clicked, and the character chip of the same name must not follow it.
    EXPECT_FALSE(chip("Electric")->isChecked());
    chip("Electric")->click();
    EXPECT_TRUE(chip("Electric", true)->isChecked());
    EXPECT_EQ(tool->_patch_tags["subtypes"], Json::parse(R"([["Guitar", "Electric"]])"));
    EXPECT_EQ(tool->_patch_tags["characters"], Json::array({"Electric"}));
    // Unchecking is tested as well: only the pair goes, and the character stays checked.
    chip("Electric", true)->click();
    EXPECT_TRUE(chip("Electric")->isChecked());
    EXPECT_EQ(tool->_patch_tags["subtypes"], Json::array());
}

TEST_F(PatchTagsTest, ClearEmptiesTheTagsAndLeavesTheProperties) {
    // Sent key by key, so the text goes through the field's own input handling as a user's typing
    // would.
    QTest::keyClicks(page->tag_bank, QStringLiteral("Factory"));
    // Goes in behind the default author, which is why the saved value is "Tovra Lorvi X".
    QTest::keyClicks(page->tag_author, QStringLiteral(" X"));
    page->tag_comment->setPlainText(QStringLiteral("Warm pad"));
    chip("Bass")->click();
    // With a type, a subtype and a character chosen, Clear has something to remove from each of
    // the three lists.
    chip("Fretless", true)->click();
    chip("Dark")->click();
    page->tags_clear_btn->click();
    const Json tags = saved_tags();
    EXPECT_EQ(tags["types"], Json::array());
    EXPECT_EQ(tags["subtypes"], Json::array());
    EXPECT_EQ(tags["characters"], Json::array());
    EXPECT_EQ(tags["bank"], "Factory");
    EXPECT_EQ(tags["author"], "Tovra Lorvi X");
    EXPECT_EQ(tags["comment"], "Warm pad");
    EXPECT_EQ(tags["product"], "Sorvanta Duderev");
    EXPECT_FALSE(chip("Bass")->isChecked());
    EXPECT_FALSE(chip("Dark")->isChecked());
    EXPECT_TRUE(section_titles().isEmpty());
    // Typing in one instance does not reach the other until it is projected.
    EXPECT_TRUE(other->tag_bank->text().isEmpty());
}

TEST_F(PatchTagsTest, ProjectionShowsAModelWithoutAnEdit) {
    // The window's own first snapshot may still be pending after its start.
    ASSERT_TRUE(wait_until([&] { return !tool->_history_timer->isActive(); }));
    // Reset by hand, so that a mark found after the projection can only come from the projection.
    tool->_is_dirty = false;
    const size_t history = tool->_history.size();
    Json model = patch_documents::default_patch_tags();
    // Replaces or adds top-level members of the defaults. The values include a type without a
    // chip, a pair with one element only, a pair whose type is not selected and an unknown member.
    model.update(Json::parse(R"({
        "bank": "B", "types": ["Bass", "Not A Type"], "subtypes": [["Bass", "Upright"], ["Drums"], ["Organ", "Pipe"]],
        "characters": ["Dark"], "extra": 1})"));
    model.erase("brand");
    page->apply_tag_state(model);
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_FALSE(tool->_history_timer->isActive());
    EXPECT_EQ(tool->_history.size(), history);
    // The flag must be down again once the projection ends, before the edit below.
    EXPECT_FALSE(page->_applying_tags);
    EXPECT_EQ(page->tag_bank->text(), "B");
    EXPECT_TRUE(page->tag_brand->text().isEmpty());  // a missing member shows empty
    EXPECT_TRUE(chip("Bass")->isChecked());
    EXPECT_TRUE(chip("Dark")->isChecked());
    EXPECT_TRUE(chip("Upright", true)->isChecked());
    EXPECT_EQ(section_titles(), QStringList{"BASS"});  // Organ is not selected: no section

    // The next edit writes back what has no chip, and drops the malformed pair.
    chip("Wet")->click();
    EXPECT_EQ(tool->_patch_tags["types"], Json::array({"Bass", "Not A Type"}));
    EXPECT_EQ(tool->_patch_tags["subtypes"], Json::parse(R"([["Bass", "Upright"], ["Organ", "Pipe"]])"));
    // An edit rebuilds the tags from what the page knows, so an unknown member is not carried
    // along.
    EXPECT_FALSE(tool->_patch_tags.contains("extra"));
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_TRUE(tool->_history_timer->isActive());

    // A loaded patch whose tags lack the brand shows the default one in both instances.
    Json state = tool->_get_patch_state();
    // Replaces all the tags, so the brand and the other members are absent. Through the tool they
    // are filled from the defaults, unlike the direct projection above, which showed an empty
    // brand.
    state["tags"] = Json{{"bank", "Loaded"}};
    tool->_set_patch_state(state);
    for (BindingTreeWindow* b : {page, other}) {
        EXPECT_EQ(b->tag_bank->text(), "Loaded");
        EXPECT_EQ(b->tag_brand->text(), "Tovra Lorvi Synthesis");
    }
}

TEST_F(PatchTagsTest, ABrowserWithoutAToolStoresNothing) {
    BindingTreeWindow lone(tool->canvas, nullptr, false, nullptr);
    const Json before = tool->_patch_tags;
    for (QPushButton* b : lone.tags_stack->findChildren<QPushButton*>())
        if (b->text() == "Bass") b->click();
    // The window still keeps the selection for itself; only the way to the tool is absent.
    EXPECT_EQ(lone._sel_types, (std::set<QString>{"Bass"}));
    EXPECT_EQ(tool->_patch_tags, before);
    lone.tags_stack->setCurrentIndex(1);
    lone.resize(700, 600);
    // Rendering the page is part of the exercise, but the result of the save is not checked, so an
    // unwritable folder does not fail the test.
    lone.grab().save(QStringLiteral("/tmp/i61_patch_tags.png"));
}

}  // namespace
}  // namespace duderev::test
