// Face controls and items inside a whole patch on the real tool: a Text Book
// keeps its pages and active page through save, load, undo and redo, and a
// theme change reaches the visualizer faces as it reaches the controls.
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
namespace nc = duderev::node_constants;

namespace {

class FacesPatchTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
    }
    void TearDown() override {
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    template <class T>
    T* only() const {
        for (QGraphicsItem* item : tool->canvas->current_scene()->items())
            if (auto* t = dynamic_cast<T*>(item)) return t;
        return nullptr;
    }
    faces::NodePagedText* book() const { return only<faces::NodePagedText>(); }
    void wait_unblocked() { ASSERT_TRUE(wait_until([this] { return !tool->_block_history; }, 2000)); }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(FacesPatchTest, TextBookKeepsItsPagesAndActivePageThroughSaveLoadUndoAndRedo) {
    tool->_push_state();
    ASSERT_NE(tool->canvas->add_node("Text Book", 100, 100), nullptr);
    faces::NodePagedText* b = book();
    ASSERT_NE(b, nullptr);
    b->editor->setPlainText("first page");
    b->set_active_page(2);
    b->editor->setPlainText("third page");
    ASSERT_EQ(b->model.active, 2);
    tool->_push_state();
    tool->_history_timer->stop();

    const QString path = home.path() + "/Book.json";
    ASSERT_TRUE(tool->documents->_write_save_file(path).value("ok", false));
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        faces::NodePagedText* shown = book();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->model.pages.value(0), "first page");
        EXPECT_EQ(shown->model.pages.value(1), "");
        EXPECT_EQ(shown->model.pages.value(2), "third page");
        EXPECT_EQ(shown->model.active, 2);
        EXPECT_EQ(shown->value, "third page");
        EXPECT_EQ(shown->editor->toPlainText(), "third page");
        EXPECT_EQ(shown->model.non_empty(), (QList<bool>{true, false, true, false, false, false, false, false}));
    };

    // The document holds one entry per page, then the active page.
    const Json doc = Json::parse(read_file(path).toStdString());
    const Json& params = doc["canvas"]["nodes"][0]["params"];
    ASSERT_EQ(params.size(), 9u);
    EXPECT_EQ(params[0]["name"], "Page 1");
    EXPECT_EQ(params[2]["val"], "third page");
    EXPECT_EQ(params[8]["name"], "Active Page");
    EXPECT_TRUE(params[8]["val"].is_number_float());
    EXPECT_EQ(params[8]["val"], 3.0);

    tool.reset();
    tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
    ASSERT_TRUE(tool->documents->_load_tovra(path).value("ok", false));
    check("after load");
    wait_unblocked();

    // An edit, then undo brings the loaded book back and redo the edit.
    tool->_push_state();
    book()->set_active_page(0);
    book()->editor->setPlainText("edited");
    tool->_push_state();
    tool->_history_timer->stop();
    tool->undo();
    check("after undo");
    wait_unblocked();
    tool->redo();
    ASSERT_NE(book(), nullptr);
    EXPECT_EQ(book()->model.active, 0);
    EXPECT_EQ(book()->value, "edited");
    EXPECT_EQ(book()->model.pages.value(2), "third page");
    wait_unblocked();
    tool->undo();
    check("after undo again");
}

QImage grab(QGraphicsItem* item) {
    const QRectF r = item->boundingRect();
    QImage img(r.size().toSize(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.translate(-r.topLeft());
    QStyleOptionGraphicsItem option;
    item->paint(&p, &option, nullptr);
    return img;
}

TEST_F(FacesPatchTest, AThemeChangeRepaintsTheVisualizersInTheNewColours) {
    nodes::ModuleNode* sd = tool->canvas->add_node("Spectral Display", 100, 100);
    ASSERT_NE(sd, nullptr);
    auto* spectrum = dynamic_cast<faces::SpectrumUIItem*>(sd->custom_ui_item);
    ASSERT_NE(spectrum, nullptr);
    nodes::ModuleNode* debug = tool->canvas->add_node("Debug Box", 900, 100);
    ASSERT_NE(debug, nullptr);
    auto* readout = dynamic_cast<faces::DebugItem*>(debug->custom_ui_item);
    ASSERT_NE(readout, nullptr);

    const QPoint inside(20, 20);
    const QColor before_spectrum = grab(spectrum).pixelColor(inside);
    const QColor before_debug = grab(readout).pixelColor(inside);

    const std::string old_dark = nc::text("COLOR_BG_DARK").toStdString();
    const std::string old_deep = nc::text("COLOR_BG_DEEP").toStdString();
    nc::set("COLOR_BG_DARK", "#ff123456");
    nc::set("COLOR_BG_DEEP", "#ff123456");
    // Without the refresh the faces keep their cached colours.
    EXPECT_EQ(grab(spectrum).pixelColor(inside), before_spectrum);
    tool->apply_theme_to_widgets();
    const QColor after_spectrum = grab(spectrum).pixelColor(inside);
    const QColor after_debug = grab(readout).pixelColor(inside);
    nc::set("COLOR_BG_DARK", old_dark);
    nc::set("COLOR_BG_DEEP", old_deep);
    tool->apply_theme_to_widgets();

    EXPECT_NE(after_spectrum, before_spectrum);
    EXPECT_EQ(after_spectrum.rgb(), QColor(0x12, 0x34, 0x56).rgb()) << after_spectrum.name().toStdString();
    EXPECT_NE(after_debug, before_debug);
    EXPECT_EQ(grab(spectrum).pixelColor(inside), before_spectrum) << "and back";
}

}  // namespace
