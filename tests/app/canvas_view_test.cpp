// The canvas view: stepped zoom and its signal, the grid tile, marquee zoom
// and fit to content, dark mode, Escape, Space and the wheel, and a look at
// a small patch on the grid.
#include <QComboBox>
#include <QElapsedTimer>
#include <QGraphicsProxyWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <functional>
#include <map>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/script_editor.h"
#include "tools/generator_tovra_duderev/faces/script_node_base.h"
#include "tools/generator_tovra_duderev/helpers/embedded_editors.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_frame.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_models.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/wire_raster.h"

namespace duderev::test {
namespace {

namespace nc = node_constants;
using nodes::ModuleNode;

class CanvasViewTest : public CanvasFixture {
protected:
    std::vector<int> zooms;
    void SetUp() override {
        CanvasFixture::SetUp();
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::zoom_changed, [this](int z) { zooms.push_back(z); });
    }
    // The script faces and sequencer editors some tests install go with them.
    void TearDown() override {
        nodes::node_services().build_module_node = nullptr;
        nodes::node_services().build_sequencer_model = nullptr;
        nodes::node_services().build_sequencer_editor = nullptr;
        CanvasFixture::TearDown();
    }
    double view_scale() const { return canvas->transform().m11(); }
    // A watermark: a white disc filling a square of that side.
    static QPixmap white_disc(int side) {
        QPixmap disc(side, side);
        disc.fill(Qt::transparent);
        QPainter p(&disc);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(disc.rect());
        p.end();
        return disc;
    }
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false) {
        QKeyEvent ev(QEvent::KeyPress, k, mods, QString(), repeat);
        QApplication::sendEvent(canvas.get(), &ev);
    }
    // One wheel event at a viewport point.
    void wheel(int dy, Qt::KeyboardModifiers mods, QPointF at = QPointF(600, 400)) {
        QWheelEvent ev(at, canvas->viewport()->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, mods,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas->viewport(), &ev);
    }
    // The viewport's pixels as the window holds them after the pending
    // paints (what was scrolled and what was painted again), not a fresh
    // paint.
    QImage viewport_on_screen() {
        process_events();
        QWidget* port = canvas->viewport();
        const QPoint corner = port->mapTo(canvas.get(), QPoint());
        return canvas->screen()
            ->grabWindow(canvas->winId(), corner.x(), corner.y(), port->width(), port->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }
};

TEST_F(CanvasViewTest, ZoomStepsClampAndSignalAsDocumented) {
    struct Step {
        const char* label;
        std::function<void()> act;
        int level;
        std::vector<int> emitted;
    };
    auto& c = *canvas;
    const Step steps[] = {
        {"set_zoom is silent", [&] { c.set_zoom(3); }, 3, {}},
        {"set_zoom clamps high", [&] { c.set_zoom(12); }, 5, {}},
        {"zoom_in at the top does nothing", [&] { c.zoom_in(); }, 5, {}},
        {"zoom_out", [&] { c.zoom_out(); }, 4, {4}},
        {"zoom_in", [&] { c.zoom_in(); }, 5, {5}},
        {"set_zoom clamps low", [&] { c.set_zoom(-40); }, -10, {}},
        {"zoom_out at the bottom does nothing", [&] { c.zoom_out(); }, -10, {}},
        {"reset_zoom", [&] { c.reset_zoom(); }, 0, {0}},
        {"reset_zoom at 0 still signals", [&] { c.reset_zoom(); }, 0, {0}},
        {"set_zoom with the current level", [&] { c.set_zoom(0); }, 0, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        zooms.clear();
        s.act();
        EXPECT_EQ(canvas->zoom_level, s.level);
        EXPECT_EQ(zooms, s.emitted);
        EXPECT_NEAR(view_scale(), std::pow(1.2, s.level), 1e-9);
    }
}

TEST_F(CanvasViewTest, GridTileIsWholePixelsAtEveryZoom) {
    struct Case {
        int grid, level, px;
    };
    const Case cases[] = {{40, 0, 40}, {40, -10, 6}, {260, 5, 647}, {5, -10, 2}, {10, 0, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.grid << " at " << c.level);
        canvas->set_zoom(c.level);
        canvas->set_grid(c.grid);
        ASSERT_TRUE(canvas->_grid_tile.has_value());
        EXPECT_EQ(canvas->_grid_tile->width(), c.px);
        EXPECT_EQ(canvas->_grid_tile->height(), c.px);
    }
    canvas->set_grid(0);
    EXPECT_FALSE(canvas->_grid_tile.has_value());
}

TEST_F(CanvasViewTest, MarqueeZoomsInOrOutOrOnlyRecentres) {
    canvas->show();
    process_events();
    canvas->reset_zoom();
    canvas->centerOn(10000, 10000);
    ASSERT_EQ(canvas->viewport()->size(), QSize(1198, 798)) << "the cases below assume this viewport";
    struct Case {
        const char* label;
        QRect band;
        Qt::KeyboardModifiers mods;
        int level_after;
    };
    const Case cases[] = {
        {"tiny band zooms out, Alt", QRect(500, 300, 3, 4), Qt::AltModifier, -1},
        {"tiny band zooms out, Ctrl+Shift", QRect(500, 300, 3, 4), Qt::ControlModifier | Qt::ShiftModifier, -2},
        {"a band as large as the view only recentres", QRect(0, 0, 1200, 800), Qt::AltModifier, -2},
        // ideal = viewport / band in scene units (1198 / 864 at -2): two steps in.
        {"a half-size band zooms in", QRect(300, 200, 600, 400), Qt::AltModifier, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mouse(QEvent::MouseButtonPress, c.band.topLeft(), Qt::LeftButton, Qt::LeftButton, c.mods);
        EXPECT_FALSE(canvas->marquee_band()->isHidden());
        mouse(QEvent::MouseMove, c.band.bottomRight(), Qt::NoButton, Qt::LeftButton, c.mods);
        mouse(QEvent::MouseButtonRelease, c.band.bottomRight(), Qt::LeftButton, Qt::NoButton, c.mods);
        EXPECT_TRUE(canvas->marquee_band()->isHidden());
        EXPECT_EQ(canvas->zoom_level, c.level_after);
    }
}

TEST_F(CanvasViewTest, FitToContentFramesWhatIsVisible) {
    EXPECT_EQ(canvas->fit_to_content(), (Json{{"ok", false}, {"reason", "empty"}}));
    EXPECT_EQ(canvas->visible_content_bounds().second, 0);

    ModuleNode* a = add("VCA", 9000, 9000);
    zooms.clear();
    const Json one = canvas->fit_to_content();
    EXPECT_EQ(one, (Json{{"ok", true}, {"framed", 1}}));
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0], canvas->zoom_level);
    EXPECT_LE(canvas->zoom_level, 5);
    EXPECT_GT(canvas->zoom_level, 0);  // a single small module is framed closer than 1:1

    ModuleNode* b = add("VCA", 11000, 10000);
    wire(a->outlet_ports[0], b->inlet_ports[0]);
    const auto [bounds, count] = canvas->visible_content_bounds();
    EXPECT_EQ(count, 3);  // two modules and the wire
    ASSERT_TRUE(bounds.has_value());
    EXPECT_TRUE(bounds->contains(a->visible_face_scene_rect()));
    EXPECT_TRUE(bounds->contains(b->visible_face_scene_rect()));
    canvas->fit_to_content(0.12);
    const QPointF centre = canvas->mapToScene(canvas->viewport()->rect().center());
    EXPECT_NEAR(centre.x(), bounds->center().x(), 30);
    EXPECT_NEAR(centre.y(), bounds->center().y(), 30);
}

TEST(CanvasViewFraming, ScrollValuesAreReadAtTheZoomThatFramedThem) {
    using canvas::DuderevCanvas;
    // Scroll values are scene coordinates times the scale 1.2^level.
    auto scroll_at = [](const QPointF& top_left, int level) { return top_left * std::pow(1.2, level); };
    const QSizeF viewport(1000, 600);
    const QRectF osc(9000, 9500, 450, 200), out(9500, 9600, 380, 130);
    struct Case {
        const char* label;
        QList<QRectF> modules;
        QPointF scroll;
        int current;
        std::optional<int> level;
    };
    const Case cases[] = {
        {"both modules in view at level 0", {osc, out}, scroll_at({8900, 9400}, 0), -3, 0},
        {"zoomed in on one module", {osc, out}, scroll_at({9000, 9500}, 4), -3, 4},
        {"zoomed out far", {osc, out}, scroll_at({6000, 7000}, -9), -3, -9},
        {"nothing at any level", {osc, out}, scroll_at({100, 15000}, 0), -3, std::nullopt},
        {"no modules", {}, scroll_at({8900, 9400}, 0), -3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DuderevCanvas::zoom_framing(c.modules, c.scroll, viewport, c.current, -10, 5), c.level);
    }
    // Near the scene's origin every level frames the module alike: the current level wins.
    const QList<QRectF> corner{QRectF(10, 10, 50, 50)};
    for (int current : {-4, 0, 3})
        EXPECT_EQ(DuderevCanvas::zoom_framing(corner, QPointF(0, 0), viewport, current, -10, 5), current);
}

TEST_F(CanvasViewTest, EscapeFlipsSelectedModulesThenTurnsThemBack) {
    ModuleNode* a = add("VCA", 9000, 9000);
    ModuleNode* b = add("VCA", 9500, 9000);
    a->setSelected(true);
    b->setSelected(true);
    canvas->_on_escape_pressed();
    EXPECT_TRUE(a->is_flipped);
    EXPECT_TRUE(b->is_flipped);
    canvas->_on_escape_pressed();
    EXPECT_FALSE(a->is_flipped);
    EXPECT_FALSE(b->is_flipped);
    canvas->_on_escape_pressed();
    canvas->root_scene->clearSelection();
    canvas->_on_escape_pressed();  // nothing selected: flipped modules turn back
    EXPECT_FALSE(a->is_flipped);
    EXPECT_FALSE(b->is_flipped);
    a->setSelected(true);
    a->setSelected(false);
    canvas->_on_escape_pressed();  // nothing flipped: the selection is cleared
    EXPECT_TRUE(canvas->root_scene->selectedItems().isEmpty());
}

TEST_F(CanvasViewTest, KeysGoToAFocusedFaceFieldFirst) {
    canvas->show();  // focus lives in an active scene
    canvas->activateWindow();
    process_events();
    ModuleNode* label = add("Text Label", 9000, 9000);
    ModuleNode* vca = add("VCA", 9500, 9000);
    vca->setSelected(true);
    host_calls().clear();
    key(Qt::Key_Space);
    key(Qt::Key_Space, Qt::NoModifier, true);  // auto-repeat is ignored
    key(Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_EQ(host_calls(), std::vector<std::string>{"transport"});

    QGraphicsProxyWidget* field = nullptr;
    for (QGraphicsItem* i : label->childItems())
        for (QGraphicsItem* j : i->childItems())
            if (auto* p = dynamic_cast<QGraphicsProxyWidget*>(j)) field = p;
    ASSERT_NE(field, nullptr);
    canvas->root_scene->setFocusItem(field);
    auto* editor = qobject_cast<QPlainTextEdit*>(field->widget()->focusWidget()
                                                     ? field->widget()->focusWidget()
                                                     : field->widget());
    if (!editor) editor = field->widget()->findChild<QPlainTextEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setFocus(Qt::MouseFocusReason);
    editor->clear();
    ASSERT_EQ(canvas->root_scene->focusItem(), field);
    host_calls().clear();
    const int zoom = canvas->zoom_level;
    QTest::keyClick(canvas.get(), Qt::Key_Minus, Qt::NoModifier);
    QTest::keyClick(canvas.get(), Qt::Key_Equal, Qt::NoModifier);
    key(Qt::Key_Space);
    key(Qt::Key_Delete);
    EXPECT_TRUE(host_calls().empty());
    EXPECT_EQ(canvas->zoom_level, zoom);
    EXPECT_EQ(editor->toPlainText(), "-=");
    EXPECT_EQ(module_count(canvas->root_scene), 2);
    canvas->_on_escape_pressed();  // takes the focus away from the field
    EXPECT_EQ(canvas->root_scene->focusItem(), nullptr);
    EXPECT_TRUE(vca->isSelected());
    key(Qt::Key_Delete);
    EXPECT_EQ(module_count(canvas->root_scene), 1);
}

TEST_F(CanvasViewTest, ModifiedWheelZoomsAndPlainWheelScrolls) {
    wheel(120, Qt::AltModifier);
    EXPECT_EQ(canvas->zoom_level, 1);
    wheel(-120, Qt::ControlModifier);
    wheel(-120, Qt::ControlModifier);
    EXPECT_EQ(canvas->zoom_level, -1);
    const int v = canvas->verticalScrollBar()->value();
    wheel(-120, Qt::NoModifier);
    EXPECT_EQ(canvas->zoom_level, -1);
    EXPECT_NE(canvas->verticalScrollBar()->value(), v);
}

TEST_F(CanvasViewTest, MiddleButtonPansTheView) {
    canvas->centerOn(10000, 10000);
    const int h = canvas->horizontalScrollBar()->value();
    const int v = canvas->verticalScrollBar()->value();
    mouse(QEvent::MouseButtonPress, QPoint(600, 400), Qt::MiddleButton, Qt::MiddleButton);
    mouse(QEvent::MouseMove, QPoint(500, 350), Qt::NoButton, Qt::MiddleButton);
    mouse(QEvent::MouseButtonRelease, QPoint(500, 350), Qt::MiddleButton, Qt::NoButton);
    EXPECT_EQ(canvas->horizontalScrollBar()->value(), h + 100);
    EXPECT_EQ(canvas->verticalScrollBar()->value(), v + 50);
    EXPECT_EQ(canvas->dragMode(), QGraphicsView::NoDrag);
}

TEST_F(CanvasViewTest, DarkModeSurvivesAThemeChange) {
    canvas->set_dark_mode(true);
    EXPECT_EQ(canvas->backgroundBrush().color(), nc::color("COLOR_CANVAS_DARK_MODE_BG"));
    nc::set("COLOR_CANVAS_DARK_MODE_BG", "#101820");
    nc::set("COLOR_UI_DARK", "#303030");
    canvas->_rebuild_palette();
    EXPECT_EQ(canvas->backgroundBrush().color(), QColor("#101820"));
    canvas->set_dark_mode(false);
    EXPECT_EQ(canvas->backgroundBrush().color(), QColor("#303030"));
}

TEST_F(CanvasViewTest, FirstShowFramesTheCentreOnce) {
    canvas->show();
    process_events();
    const int launch = canvas::DuderevCanvas::launch_zoom_level(canvas->devicePixelRatioF(), -10, 5);
    EXPECT_EQ(canvas->zoom_level, launch);
    EXPECT_EQ(zooms, std::vector<int>{launch});
    const QPointF centre = canvas->mapToScene(canvas->viewport()->rect().center());
    EXPECT_NEAR(centre.x(), 10000, 5);
    EXPECT_NEAR(centre.y(), 10000, 5);
    canvas->hide();
    canvas->show();
    process_events();
    EXPECT_EQ(zooms.size(), 1u);
}

// The launch level of screens of ratio 2 is ZOOM_INITIAL; other screens get
// the level that draws the faces with as many screen pixels.
TEST(CanvasViewLaunch, TheLaunchLevelKeepsTheFacesAtTheirSizeInScreenPixels) {
    const struct {
        double ratio;
        int level;
    } cases[] = {{2.0, -3}, {1.0, 1}, {1.25, 0}, {1.5, -1}, {3.0, -5}, {0.0, 1}, {-2.0, 1}, {NAN, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(canvas::DuderevCanvas::launch_zoom_level(c.ratio, -10, 5), c.level) << "ratio " << c.ratio;
        const double on_screen = std::pow(1.2, c.level) * (c.ratio > 0 ? c.ratio : 1.0);
        if (std::isfinite(c.ratio)) EXPECT_NEAR(on_screen, 2.0 * std::pow(1.2, -3), 0.2) << "ratio " << c.ratio;
    }
    EXPECT_EQ(canvas::DuderevCanvas::launch_zoom_level(1.0, -10, 0), 0);
    // Faces are drawn from this level up, not below it.
    const int lowest = canvas::DuderevCanvas::lowest_face_level(-10);
    EXPECT_GE(std::pow(1.2, lowest), nodes::ModuleNode::LOW_DETAIL_SCALE);
    EXPECT_LT(std::pow(1.2, lowest - 1), nodes::ModuleNode::LOW_DETAIL_SCALE);
}

TEST_F(CanvasViewTest, StandardCommandKeysReachTheTool) {
    canvas->show();
    canvas->activateWindow();
    process_events();
    int saves = 0, news = 0, opens = 0, save_as = 0;
    QObject::connect(canvas.get(), &canvas::DuderevCanvas::save_project_requested, [&] { ++saves; });
    QObject::connect(canvas.get(), &canvas::DuderevCanvas::new_project_requested, [&] { ++news; });
    QObject::connect(canvas.get(), &canvas::DuderevCanvas::open_project_requested, [&] { ++opens; });
    QObject::connect(canvas.get(), &canvas::DuderevCanvas::save_as_project_requested, [&] { ++save_as; });
    QTest::keyClick(canvas.get(), Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(canvas.get(), Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(canvas.get(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(canvas.get(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(news, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(save_as, 1);
    const int before = canvas->zoom_level;
    QTest::keyClick(canvas.get(), Qt::Key_Equal);
    EXPECT_EQ(canvas->zoom_level, before + 1);
    QTest::keyClick(canvas.get(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(canvas->zoom_level, 0);
}

// Zoomed far out a module paints as a plain body: its face controls are not
// painted (nor found under the pointer), its ports still are, so wires can be
// drawn at every zoom. Zoomed back in, everything shows again.
TEST_F(CanvasViewTest, FarOutModulesPaintPlainAndComeBackWhenZoomedIn) {
    canvas->resize(1100, 650);
    canvas->show();
    process_events();
    ModuleNode* osc = add("Sine Osc", 10000, 10000);
    // Never in sight: it follows the scale all the same, before any paint.
    ModuleNode* away = add("Sine Osc", 40000, 40000);
    ASSERT_FALSE(osc->knobs.isEmpty());
    faces::FaceControl* control = osc->knobs[0];
    auto shown_at = [&](int level) {
        canvas->set_zoom(level);
        canvas->centerOn(osc);
        canvas->grab();
        process_events();
    };
    shown_at(nc::integer("ZOOM_MIN"));
    EXPECT_TRUE(osc->low_detail());
    EXPECT_TRUE(away->low_detail());
    EXPECT_EQ(away->cacheMode(), QGraphicsItem::NoCache);
    // Far out a module keeps no cached picture; near, it does again.
    EXPECT_EQ(osc->cacheMode(), QGraphicsItem::NoCache);
    EXPECT_EQ(control->effectiveOpacity(), 0.0);
    EXPECT_EQ(osc->outlet_ports[0]->effectiveOpacity(), 1.0);
    const QPointF on_control = control->mapToScene(control->boundingRect().center());
    for (QGraphicsItem* item : canvas->current_scene()->items(on_control)) EXPECT_NE(item, control);
    shown_at(0);
    EXPECT_FALSE(osc->low_detail());
    EXPECT_EQ(osc->cacheMode(), QGraphicsItem::DeviceCoordinateCache);
    EXPECT_FALSE(away->low_detail());
    EXPECT_EQ(away->cacheMode(), QGraphicsItem::DeviceCoordinateCache);
    EXPECT_EQ(away->knobs[0]->effectiveOpacity(), 1.0);
    EXPECT_EQ(control->effectiveOpacity(), 1.0);
    // A level just above the threshold keeps the full face.
    int level = nc::integer("ZOOM_MIN");
    while (std::pow(nc::real("ZOOM_STEP"), level) < ModuleNode::LOW_DETAIL_SCALE) ++level;
    shown_at(level);
    EXPECT_FALSE(osc->low_detail());
}

// A script module that builds its controls anew while zoomed far out (a
// compile at the end of a load) keeps them hidden with the rest of its face.
TEST_F(CanvasViewTest, ScriptControlsBuiltWhileFarOutStayHidden) {
    faces::install_script_faces();
    canvas->resize(1100, 650);
    canvas->show();
    process_events();
    for (const char* name : {"MIDI Script", "DSP Script"}) {
        SCOPED_TRACE(name);
        auto* script = dynamic_cast<faces::ScriptModuleNode*>(add(name, 10000, 10000));
        ASSERT_NE(script, nullptr);
        canvas->set_zoom(nc::integer("ZOOM_MIN"));
        canvas->centerOn(script);
        canvas->grab();
        process_events();
        ASSERT_TRUE(script->low_detail());
        script->compile_script(script->script_code, true);
        process_events();
        ASSERT_FALSE(script->knobs.isEmpty());
        for (faces::FaceControl* control : script->knobs) EXPECT_EQ(control->effectiveOpacity(), 0.0) << qPrintable(control->name);
        canvas->set_zoom(0);
        canvas->centerOn(script);
        canvas->grab();
        process_events();
        for (faces::FaceControl* control : script->knobs) EXPECT_EQ(control->effectiveOpacity(), 1.0) << qPrintable(control->name);
        canvas->set_zoom(0);
    }
}

TEST_F(CanvasViewTest, ScreenshotOfASmallPatchOnTheGrid) {
    canvas->resize(1100, 650);
    canvas->show();
    process_events();
    ModuleNode* keys = add("Virtual Keyboard", 9050, 9600);
    ModuleNode* voice = add("Ping Synth", 9700, 9750);
    ModuleNode* reverb = add("Big Reverb", 10150, 9750);
    ModuleNode* vca = add("VCA", 10150, 10100);
    ModuleNode* out = add("Audio Output", 10600, 9800);
    wire(keys->outlet_ports[0], voice->inlet_ports[1]);
    wire(voice->outlet_ports[0], reverb->inlet_ports[0]);
    wire(reverb->outlet_ports[0], out->inlet_ports[0]);
    wire(reverb->outlet_ports[1], vca->inlet_ports[0]);
    wire(vca->outlet_ports[0], out->inlet_ports[1]);
    canvas->set_grid(40);
    canvas->fit_to_content(0.05);
    const QImage shot = canvas->grab().toImage();
    shot.save("/tmp/canvas_screenshot.png");
    // The grid shows on the empty background: some pixels carry the grid colour.
    const QColor grid = nc::color("COLOR_GRID");
    int grid_pixels = 0;
    for (int x = 0; x < 200; ++x)
        if (shot.pixelColor(x, 5) == grid) ++grid_pixels;
    EXPECT_GT(grid_pixels, 0);
}



// The watermark in the middle of the viewport at its opacity, over the
// background and under the grid, as a plain draw at that opacity puts it;
// after pans (the scrolled pixels kept, only the watermark's pixels and the
// uncovered strips painted again) the screen still shows it in the middle.
TEST_F(CanvasViewTest, WatermarkSitsInTheMiddleAtItsOpacityThroughPans) {
    canvas->resize(900, 700);
    QPixmap logo(nc::integer("WATERMARK_SIZE"), nc::integer("WATERMARK_SIZE"));
    logo.fill(Qt::transparent);
    {
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(80, 40, 300, 420));
        p.drawRect(QRectF(400, 500, 150, 60));
    }
    canvas->_watermark_pixmap = logo;
    canvas->set_grid(40);
    canvas->show();
    process_events();
    QWidget* port = canvas->viewport();
    // The background and the watermark as drawn plainly, then the grid over them.
    auto expected = [&] {
        QImage img(port->size(), QImage::Format_RGB32);
        img.fill(canvas->backgroundBrush().color());
        QPainter p(&img);
        p.setOpacity(nc::real("WATERMARK_OPACITY"));
        p.drawPixmap(canvas->_watermark_rect().topLeft(), logo);
        p.setOpacity(1.0);
        const QPoint origin = canvas->mapFromScene(QPointF(0, 0));
        const int px = canvas->_grid_tile->width();
        auto wrap = [px](int v) { return ((v % px) + px) % px; };
        p.drawTiledPixmap(port->rect(), *canvas->_grid_tile, QPointF(wrap(-origin.x()), wrap(-origin.y())));
        return img;
    };
    const QPoint pans[] = {{0, 0}, {37, 0}, {0, -23}, {-5, 9}, {211, 140}, {1, 1}};
    for (const QPoint& pan : pans) {
        SCOPED_TRACE(testing::Message() << "pan " << pan.x() << "," << pan.y());
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + pan.x());
        canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->value() + pan.y());
        const QImage shown = viewport_on_screen(), want = expected();
        ASSERT_EQ(shown.size(), want.size());
        QImage plain(want.size(), QImage::Format_RGB32);
        plain.fill(canvas->backgroundBrush().color());
        EXPECT_GT(image_difference(want, plain).pixels, 10000);
        EXPECT_LE(image_difference(shown, want).worst, 1);
    }
}

// A sequencer's and a script's editors keep their pixels and paint only
// what is being painted: after an edit, after pans (the watermark painted
// again around the modules that cover it) and after their pixels were
// rendered ahead, the screen shows what a paint of the whole view without
// kept pixels shows; a strip coming into sight paints only the editor's
// widgets within it.
TEST_F(CanvasViewTest, EmbeddedEditorsOnScreenFollowEditsAndPans) {
    canvas->resize(1000, 700);
    canvas->_watermark_pixmap = white_disc(nc::integer("WATERMARK_SIZE"));
    canvas->show();
    process_events();
    faces::install_script_faces();
    helpers::install_sequencer_models();
    helpers::install_sequencer_editors();
    ModuleNode* seq = add("Pattern Sequencer", 9000, 9000);
    auto* script = dynamic_cast<faces::ScriptModuleNode*>(add("MIDI Script", 9000, 9450));
    ASSERT_NE(script, nullptr);
    auto* proxy = dynamic_cast<helpers::SequencerProxy*>(seq->custom_ui_item);
    ASSERT_NE(proxy, nullptr);
    // Room in the shared cache for several viewports of pictures.
    const QSize port = canvas->viewport()->size();
    EXPECT_GE(qint64(QPixmapCache::cacheLimit()) * 1024, qint64(port.width()) * port.height() * 4 * 4);
    canvas->set_zoom(0);
    canvas->centerOn(seq->mapToScene(seq->boundingRect().center()) + QPointF(0, 200));
    process_events();

    // What a paint of the whole viewport shows, the editors' kept pixels
    // dropped first.
    auto fresh = [&] {
        helpers::forget_editor_pictures();
        canvas->viewport()->update();
        return viewport_on_screen();
    };
    auto pan = [&](int dx, int dy) {
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + dx);
        canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->value() + dy);
    };
    struct Step {
        const char* label;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"a note placed", [&] { proxy->apply_notes({{0.0, 0.25, 60, 1.0, 0}, {1.0, 0.5, 64, 1.0, 0}}, std::nullopt); }},
        {"code typed", [&] { script->code_editor->editor->setPlainText("-- an edit\nlocal x = 1\n"); }},
        {"a pan down", [&] { pan(0, 37); }},
        {"a pan left", [&] { pan(-53, 0); }},
        {"a pan that hides most of the editors", [&] { pan(0, 520); }},
        {"notes placed out of sight, rendered ahead, and a pan back",
         [&] {
             proxy->apply_notes({{2.0, 0.25, 67, 1.0, 0}}, std::nullopt);
             QTest::qWait(1500);
             pan(47, -551);
         }},
        {"the notes cleared", [&] { proxy->apply_notes({}, std::nullopt); }},
    };
    QImage before = viewport_on_screen();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.act();
        const QImage shown = viewport_on_screen();
        EXPECT_GT(image_difference(shown, before, 8).pixels, 0);
        const ImageDifference off = image_difference(shown, fresh());
        EXPECT_EQ(off.pixels, 0) << "worst " << off.worst;
        before = shown;
    }

    // The sequencer's editor in the upper half of the viewport and reaching
    // past its top, a small watermark right of it: a scroll paints the
    // strip that comes into sight and the watermark where it was and is,
    // and of the editor only the widgets in that strip.
    canvas->_watermark_pixmap = white_disc(80);
    const QRectF editor_at = proxy->mapRectToScene(proxy->boundingRect());
    canvas->centerOn(QPointF(editor_at.right() + 100, editor_at.top() + 50 + port.height() / 2.0));
    process_events();
    helpers::forget_editor_pictures();
    struct PaintCounter : QObject {
        std::map<QWidget*, int> paints;
        bool eventFilter(QObject* target, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints[static_cast<QWidget*>(target)];
            return false;
        }
    } counter;
    QWidget* editor = proxy->widget();
    const QList<QWidget*> widgets = editor->findChildren<QWidget*>();
    for (QWidget* w : widgets) w->installEventFilter(&counter);
    constexpr int kStrip = 20;
    pan(0, -kStrip);
    process_events();
    const QRect strip(0, 0, port.width(), kStrip);
    int inside = 0;
    for (QWidget* w : widgets) {
        if (!w->isVisible()) continue;
        const QPointF top_left = proxy->mapToScene(QPointF(w->mapTo(editor, QPoint())));
        const QRect at = canvas->mapFromScene(QRectF(top_left, QSizeF(w->size()))).boundingRect();
        if (at.intersects(strip.adjusted(0, 0, 0, 2))) {
            inside += counter.paints[w] > 0;
            continue;
        }
        EXPECT_EQ(counter.paints[w], 0) << w->metaObject()->className() << " at " << at.y();
    }
    EXPECT_GT(inside, 0);
    // Once the view has stood still, the rest of the editor is rendered
    // ahead: the next strip comes in without a paint of any of its widgets.
    auto* settle = canvas->findChild<QTimer*>(QStringLiteral("editor settle"));
    ASSERT_NE(settle, nullptr);
    QTest::qWait(400);
    for (QElapsedTimer waited; !waited.isValid() || (settle->isActive() && waited.elapsed() < 20000);) {
        if (!waited.isValid()) waited.start();
        QTest::qWait(50);
    }
    counter.paints.clear();
    pan(0, -kStrip);
    process_events();
    for (QWidget* w : widgets) EXPECT_EQ(counter.paints[w], 0) << w->metaObject()->className();
    for (QWidget* w : widgets) w->removeEventFilter(&counter);
    const ImageDifference off = image_difference(viewport_on_screen(), fresh());
    EXPECT_EQ(off.pixels, 0) << "worst " << off.worst;
}

// The wheel over an editor's list boxes scrolls the canvas and leaves every
// setting as it was (as over a face's combo); the rest of the editor keeps
// the wheel, as the lane labels do for their pitch.
TEST_F(CanvasViewTest, TheWheelOverAnEditorsListBoxesScrollsTheCanvasAndChangesNothing) {
    canvas->resize(1000, 700);
    canvas->show();
    process_events();
    helpers::install_sequencer_models();
    helpers::install_sequencer_editors();
    ModuleNode* seq = add("Pattern Sequencer", 9000, 9000);
    auto* proxy = dynamic_cast<helpers::SequencerProxy*>(seq->custom_ui_item);
    ASSERT_NE(proxy, nullptr);
    canvas->set_zoom(0);
    canvas->centerOn(seq->mapToScene(seq->boundingRect().center()));
    process_events();
    QWidget* editor = proxy->widget();
    ASSERT_NE(editor, nullptr);
    // Where a widget of the editor has its centre in the viewport.
    auto centre_of = [&](QWidget* target) {
        return canvas->mapFromScene(proxy->mapToScene(target->mapTo(editor, QPointF(target->rect().center()))));
    };
    auto wheel_at = [&](QWidget* target, int dy) {
        wheel(dy, Qt::NoModifier, centre_of(target));
        process_events();
    };
    int tried = 0;
    for (QComboBox* combo : editor->findChildren<QComboBox*>()) {
        if (!combo->isVisibleTo(editor) || combo->count() < 3) continue;
        if (!canvas->viewport()->rect().contains(centre_of(combo))) continue;
        SCOPED_TRACE(combo->toolTip().left(40).toStdString());
        ++tried;
        combo->setCurrentIndex(1);
        const Json before = seq->serialize();
        for (int dy : {-120, 120, 120}) {
            const int scrolled = canvas->verticalScrollBar()->value();
            wheel_at(combo, dy);
            EXPECT_EQ(combo->currentIndex(), 1);
            EXPECT_NE(canvas->verticalScrollBar()->value(), scrolled) << "the canvas scrolls";
        }
        EXPECT_EQ(seq->serialize(), before);
        canvas->centerOn(seq->mapToScene(seq->boundingRect().center()));
        process_events();
    }
    EXPECT_GE(tried, 2);

    // A lane label takes the wheel for its pitch.
    QWidget* label = nullptr;
    for (QWidget* w : editor->findChildren<QWidget*>())
        if (w->isVisibleTo(editor) && QByteArray(w->metaObject()->className()).endsWith("PitchLabel")) {
            label = w;
            break;
        }
    ASSERT_NE(label, nullptr);
    const Json before = seq->serialize();
    wheel_at(label, 120);
    EXPECT_NE(seq->serialize(), before);
}

// The wires on screen after each edit, as the canvas painted them piece by
// piece (the wire layer filled into the exposed bands only), against a fresh
// paint of the whole viewport in which every wire paints itself: the same,
// within the rounding of blending where antialiased edges cross.
TEST_F(CanvasViewTest, WiresOnScreenMatchAFreshPaintAfterEveryEdit) {
    canvas->resize(1000, 640);
    canvas->show();
    process_events();
    ModuleNode* keys = add("Virtual Keyboard", 9300, 9600);
    ModuleNode* voice = add("Ping Synth", 9800, 9750);
    ModuleNode* reverb = add("Big Reverb", 10250, 9650);
    ModuleNode* vca = add("VCA", 10200, 10150);
    ModuleNode* out = add("Audio Output", 10700, 9800);
    wire(keys->outlet_ports[0], voice->inlet_ports[1]);
    wire(voice->outlet_ports[0], reverb->inlet_ports[0]);
    nodes::WireItem* looped = wire(reverb->outlet_ports[0], voice->inlet_ports[0]);
    wire(reverb->outlet_ports[1], vca->inlet_ports[0]);
    nodes::WireItem* last = wire(vca->outlet_ports[0], out->inlet_ports[1]);
    canvas->set_zoom(-2);
    canvas->centerOn(10000, 9900);
    process_events();
    QWidget* port = canvas->viewport();
    auto fresh_without_layer = [&] {
        nodes::use_wire_layer = false;
        const QImage img = port->grab().toImage().convertToFormat(QImage::Format_RGB32);
        nodes::use_wire_layer = true;
        return img;
    };
    auto scroll = [&](int dx, int dy) {
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + dx);
        canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->value() + dy);
    };
    nodes::WireItem* added = nullptr;
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"as loaded", [] {}},
        {"pan right and down", [&] { scroll(37, 23); }},
        {"pan by one pixel", [&] { scroll(-1, 0); }},
        {"pan back up", [&] { scroll(-90, -61); }},
        {"zoom in", [&] { canvas->zoom_in(); }},
        {"zoom far out", [&] { canvas->set_zoom(nc::integer("ZOOM_MIN")); }},
        {"zoom back", [&] {
             canvas->set_zoom(-1);
             canvas->centerOn(10000, 9900);
         }},
        {"module dragged, wires follow", [&] { voice->setPos(voice->pos() + QPointF(140, 60)); }},
        {"two modules far apart moved at once",
         [&] {
             keys->setPos(keys->pos() + QPointF(-30, 40));
             out->setPos(out->pos() + QPointF(20, -50));
         }},
        {"wire added", [&] { added = wire(keys->outlet_ports[0], vca->inlet_ports[1]); }},
        {"wire removed", [&] { canvas->_destroy_wire(looped); }},
        {"wire selected", [&] { last->setSelected(true); }},
        {"wire deselected", [&] { last->setSelected(false); }},
        {"wire active", [&] { added->update_level(1.0); }},
        {"wires hidden", [&] { canvas->apply_wire_mode("hide"); }},
        {"wires shown", [&] { canvas->apply_wire_mode("show"); }},
        {"grid on", [&] { canvas->set_grid(40); }},
        {"theme changed",
         [&] {
             nc::set("COLOR_AUDIO", "#c0392b");
             canvas->_rebuild_palette();
             for (QGraphicsItem* item : canvas->current_scene()->items())
                 if (auto* w = dynamic_cast<nodes::WireItem*>(item)) w->_rebuild_palette();
             canvas->viewport()->update();
         }},
        {"dark mode", [&] { canvas->set_dark_mode(true); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        const QImage shown = viewport_on_screen();
        const QImage expected = fresh_without_layer();
        ASSERT_EQ(shown.size(), expected.size());
        const auto [worst, pixels] = image_difference(shown, expected);
        if (worst > 2) {
            shown.save(QString("/tmp/wires_shown_%1.png").arg(&s - steps));
            expected.save(QString("/tmp/wires_expected_%1.png").arg(&s - steps));
        }
        EXPECT_LE(worst, 2) << pixels << " pixels differ";
        EXPECT_LE(pixels, shown.width() * shown.height() / 500);
    }
}

}  // namespace
}  // namespace duderev::test
