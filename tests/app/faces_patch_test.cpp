// Face controls and items inside a whole patch on the real tool: a Text Book
// keeps its pages and active page through save, load, undo and redo, and a
// theme change reaches the visualizer faces as it reaches the controls.
#include <QGraphicsScene>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <functional>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/analyzers.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/faces/button_styles.h"
#include "tools/generator_tovra_duderev/faces/knob_styles.h"
#include "tools/generator_tovra_duderev/faces/led_styles.h"
#include "tools/generator_tovra_duderev/faces/midi_ui.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
namespace nc = duderev::node_constants;

namespace {

// Runs face controls inside the real tool, where they meet the canvas, the patch file, the history
// and the theme. The book test edits one node, writes it to disk, opens it in a fresh tool and
// then steps through undo and redo, comparing model, value and editor each time. The theme test
// paints items into images and compares pixels before and after a refresh. The last test draws
// style sheets and module faces and saves them as pictures.
class FacesPatchTest : public QtFixture {
protected:
    void SetUp() override {
        // The tool is given a plain pointer into the bundle, so the bundle has to exist first.
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
    }
    void TearDown() override {
        // The tool goes before the bundle whose context it points to, and the base fixture is torn
        // down last.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    template <class T>
    T* only() const {
        // Searches the current scene on each call and returns the first item of the type, or null.
        // Callers ask again after a load or undo because the earlier item may have been replaced.
        for (QGraphicsItem* item : tool->canvas->current_scene()->items())
            if (auto* t = dynamic_cast<T*>(item)) return t;
        return nullptr;
    }
    faces::NodePagedText* book() const { return only<faces::NodePagedText>(); }
    // Waits up to two seconds for the history block to lift. A failed assertion here leaves this
    // helper but doesn't stop the calling test.
    void wait_unblocked() { ASSERT_TRUE(wait_until([this] { return !tool->_block_history; }, 2000)); }

    // Members are destroyed in reverse order, so the tool goes first here as well.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(FacesPatchTest, TextBookKeepsItsPagesAndActivePageThroughSaveLoadUndoAndRedo) {
    // Records the patch before the node is added, so the book's edits form a state of their own.
    tool->_push_state();
    ASSERT_NE(tool->canvas->add_node("Text Book", 100, 100), nullptr);
    faces::NodePagedText* b = book();
    ASSERT_NE(b, nullptr);
    b->editor->setPlainText("first page");
    b->set_active_page(2);
    b->editor->setPlainText("third page");
    ASSERT_EQ(b->model.active, 2);
    tool->_push_state();
    // Keeps a delayed snapshot from landing between the ones the test pushes itself.
    tool->_history_timer->stop();

    const QString path = home.path() + "/Book.json";
    // A result without an "ok" entry counts as a failure.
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
    // Eight pages and the active page make nine entries, written even though most pages are empty.
    ASSERT_EQ(params.size(), 9u);
    EXPECT_EQ(params[0]["name"], "Page 1");
    EXPECT_EQ(params[2]["val"], "third page");
    EXPECT_EQ(params[8]["name"], "Active Page");
    // The active page is stored as a floating-point number counted from 1, so index 2 is written
    // as 3.0.
    EXPECT_TRUE(params[8]["val"].is_number_float());
    EXPECT_EQ(params[8]["val"], 3.0);

    // The old tool is destroyed before the new one is built, so the pages checked next can come
    // from the file alone.
    tool.reset();
    tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
    ASSERT_TRUE(tool->documents->_load_tovra(path).value("ok", false));
    check("after load");
    // Loading can leave history blocked for a while, so the test waits before it pushes a state.
    wait_unblocked();

    // An edit, then undo brings the loaded book back and redo the edit.
    tool->_push_state();
    // The page turn and the new text happen between two pushed states, so a single undo has to
    // take back both.
    book()->set_active_page(0);
    book()->editor->setPlainText("edited");
    tool->_push_state();
    tool->_history_timer->stop();
    tool->undo();
    check("after undo");
    wait_unblocked();
    tool->redo();
    ASSERT_NE(book(), nullptr);
    // Redo restores the turned page as well as its text, and leaves the third page as it was.
    EXPECT_EQ(book()->model.active, 0);
    EXPECT_EQ(book()->value, "edited");
    EXPECT_EQ(book()->model.pages.value(2), "third page");
    wait_unblocked();
    tool->undo();
    // Going back a second time shows that the redo didn't alter the stored earlier state.
    check("after undo again");
}

// Paints one item into its own image, away from the canvas view. The shift by the top left corner
// makes pixel (0, 0) the corner of its bounding rectangle, even when that rectangle starts at
// negative coordinates.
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

    // Keeps the old colours as copies, because the constants are shared and must be put back for
    // later tests.
    const std::string old_dark = nc::text("COLOR_BG_DARK").toStdString();
    const std::string old_deep = nc::text("COLOR_BG_DEEP").toStdString();
    // The text is read with alpha first: ff is opaque, then 12, 34 and 56 for red, green and blue.
    // Both backgrounds get the same colour, so the two items can be checked with one sample point
    // each.
    nc::set("COLOR_BG_DARK", "#ff123456");
    nc::set("COLOR_BG_DEEP", "#ff123456");
    // Without the refresh the faces keep their cached colours.
    EXPECT_EQ(grab(spectrum).pixelColor(inside), before_spectrum);
    tool->apply_theme_to_widgets();
    const QColor after_spectrum = grab(spectrum).pixelColor(inside);
    const QColor after_debug = grab(readout).pixelColor(inside);
    // Restores the theme before the comparisons, which work on colours already sampled. The last
    // check then samples again to see that the refresh works in the other direction too.
    nc::set("COLOR_BG_DARK", old_dark);
    nc::set("COLOR_BG_DEEP", old_deep);
    tool->apply_theme_to_widgets();

    EXPECT_NE(after_spectrum, before_spectrum);
    // rgb() leaves out the alpha value, so the check is about the colour itself.
    EXPECT_EQ(after_spectrum.rgb(), QColor(0x12, 0x34, 0x56).rgb()) << after_spectrum.name().toStdString();
    EXPECT_NE(after_debug, before_debug);
    EXPECT_EQ(grab(spectrum).pixelColor(inside), before_spectrum) << "and back";
}

// A grid of every style of a registry at 64 x 64, on and off (or two
// positions), as the theme paints them.
QImage style_sheet(const QStringList& names, const std::function<void(QPainter&, const QString&, const QRectF&, int)>& paint) {
    const int cols = 10, cell = 72;
    // Rounds up so that a partly filled last row gets its space: 11 styles need 2 rows.
    const int rows = int((names.size() + cols - 1) / cols);
    QImage img(cols * cell * 2, rows * cell, QImage::Format_ARGB32);
    img.fill(nc::color("COLOR_BG_MID"));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < names.size(); ++i)
        for (int state = 0; state < 2; ++state) {
            // Each style takes two cells of 72 side by side, one per state, and the 4 pixel inset
            // centres the 64 pixel square. The second state of the first style therefore starts at
            // x = 76.
            const QRectF r((i % cols) * cell * 2 + state * cell + 4, (i / cols) * cell + 4, 64, 64);
            paint(p, names[i], r, state);
        }
    return img;
}

TEST_F(FacesPatchTest, ScreenshotsOfEveryFaceFamily) {
    using namespace duderev::faces;
    // A knob has no on and off, so its two cells show it at 0.3 and at 0.8 of its travel.
    const QImage knobs = style_sheet(knob::style_names(), [](QPainter& p, const QString& n, const QRectF& r, int s) {
        knob::paint_for_style(n, p, r, s ? 0.8 : 0.3, false, s ? 0.8 : 0.3, 0.0, 1.0);
    });
    const QImage buttons = style_sheet(button::style_names(), [](QPainter& p, const QString& n, const QRectF& r, int s) {
        button::paint_for_style(n, p, r, s != 0);
    });
    const QImage leds = style_sheet(led::style_names(), [](QPainter& p, const QString& n, const QRectF& r, int s) {
        led::paint_for_style(n, p, r, s != 0);
    });
    EXPECT_TRUE(knobs.save("/tmp/49_knob_styles.png"));
    EXPECT_TRUE(buttons.save("/tmp/49_button_styles.png"));
    EXPECT_TRUE(leds.save("/tmp/49_led_styles.png"));
    // The lit "Default Green" LED (first style, second cell) is a disc of the selection colour.
    const QColor sel = nc::color("COLOR_SELECTION");
    // The second cell starts at 72; the inset of 4 and half of 64 lead to the centre at (108, 36).
    const QColor centre = leds.pixelColor(72 + 4 + 32, 4 + 32);
    EXPECT_EQ(centre.rgb(), sel.rgb()) << centre.name().toStdString();

    // The text, sample and MIDI faces on modules of the canvas.
    const QString lib = home.path() + "/Lib";
    // Empty files are enough, since the picker is shown for its names. They cover natural order, a
    // subfolder and a name too long for its row.
    for (const char* f : {"Kicks/k2.wav", "Kicks/k10.wav", "A very long sample name for the list.wav"}) {
        QDir().mkpath(QFileInfo(lib + "/" + f).absolutePath());
        QFile file(lib + "/" + f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The window has to be shown so that the viewport has a laid-out view to grab.
    tool->show();
    canvas::DuderevCanvas* view = tool->canvas;
    view->set_zoom(0);
    struct Shot {
        const char* module;
        const char* file;
    };
    const Shot shots[] = {{"Shot Sampler", "/tmp/49_sample_picker.png"},
                          {"MIDI In Raw", "/tmp/49_midi_picker.png"},
                          {"Text Label", "/tmp/49_text_label.png"},
                          {"Text Book", "/tmp/49_text_book.png"},
                          {"Virtual Keyboard", "/tmp/49_keyboard.png"}};
    double x = 0;
    for (const Shot& s : shots) {
        nodes::ModuleNode* n = view->add_node(s.module, x, 0);
        ASSERT_NE(n, nullptr) << s.module;
        // Places the modules 900 apart so that a neighbour doesn't get into the picture.
        x += 900;
        // Each module is probed for each kind of control; a missing one gives null and its step is
        // skipped.
        if (auto* picker = qobject_cast<NodeFilePicker*>(n->control_named("Sample"))) picker->set_folder(lib);
        // Fixed port names keep the picture independent of the MIDI devices of the machine.
        if (auto* midi = qobject_cast<NodeMidiPicker*>(n->control_named("Port")))
            midi->populate_ports(QList<QPair<int, QString>>{{0, "JACK: a very long port name:out"}, {1, "ALSA: Thru"}});
        // This looks through the whole scene, so a book placed in an earlier round is found and
        // filled again, ending with the same visible text.
        if (auto* b = only<NodePagedText>()) {
            b->editor->setPlainText("page one");
            b->set_active_page(2);
            b->editor->setPlainText("third page\nwith two lines");
        }
        if (auto* t = only<NodeTextEdit>()) t->editor->setPlainText("A note on the patch.");
        // Lets the pending layout and repaints finish before the view is centred; the second call
        // does the same for the scrolling.
        process_events();
        view->centerOn(n->sceneBoundingRect().center());
        process_events();
        // Converts the module's scene rectangle into viewport pixels, which is what the grab
        // expects, with 8 pixels of canvas around it. This has to follow the centring, as
        // scrolling changes the mapping.
        const QRect face = view->mapFromScene(n->sceneBoundingRect()).boundingRect().adjusted(-8, -8, 8, 8);
        EXPECT_TRUE(view->viewport()->grab(face).save(s.file)) << s.file;
    }
}

}  // namespace
