// Face geometry, rows and cells, slot and show_if visibility, mask and flip.
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::test {
namespace {

using namespace catalogue;

// Pins the geometry and the painting of a node's face to exact numbers and to reference images.
// Most tests make a synthetic blueprint, build a node from it and read positions straight from its
// controls, so row, span, slot and visibility rules can be checked apart from the catalogue. The
// two painting tests draw the same shape in a plain, slower way and compare pixels within a
// tolerance. The last tests use catalogue modules to check masking, flipping and the keyboard,
// where a control or toggle must lay the node out again.
class NodesLayoutTest : public QtFixture {};

// Cells fix the centre of a control, not its left edge, so controls of different widths can be
// checked with the same formula.
double centre_x(faces::FaceControl* c) { return c->pos().x() + c->size().width() / 2; }

// The knobs set no row, span, slot or condition, so they show the default flow.
std::vector<ParamSpec> knobs_named(int n) {
    std::vector<ParamSpec> out;
    for (int i = 0; i < n; ++i) out.push_back(knob(QString("K%1").arg(i), kAutoIndex, 0, 0, 1));
    return out;
}

TEST_F(NodesLayoutTest, WidthFollowsColumnsWideAndExtraColumns) {
    auto plain = synthetic(knobs_named(3));
    auto wide = plain;
    wide.wide_module = true;
    auto extra = plain;
    extra.extra_width_cols = 1;
    EXPECT_DOUBLE_EQ(make_node(plain)->width, 385.0);
    EXPECT_DOUBLE_EQ(make_node(wide)->width, 466.25);
    auto node = make_node(extra);
    // The additional column adds 65 to the 385 of the plain node.
    EXPECT_DOUBLE_EQ(node->width, 450.0);
    // Controls spread over a 385-wide band centred in the face: 32.5 .. 417.5.
    const double unit = 385.0 / 4;
    // Three cells cut the band into four equal parts of 96.25, which puts the centres at 128.75,
    // 225 and 321.25.
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(centre_x(node->knobs[i]), 32.5 + unit * (i + 1));
}

TEST_F(NodesLayoutTest, RowOfTwoCellsCentresAtThirds) {
    auto node = make_node(synthetic(knobs_named(2)));
    // With n cells in a row, cell k is centred at k / (n + 1) of the width. For two cells in 385
    // that is about 128.3 and 256.7.
    EXPECT_DOUBLE_EQ(centre_x(node->knobs[0]), 385.0 / 3);
    EXPECT_DOUBLE_EQ(centre_x(node->knobs[1]), 2 * 385.0 / 3);
    EXPECT_DOUBLE_EQ(node->knobs[0]->pos().y(), 45.0);
}

TEST_F(NodesLayoutTest, RowsWrapAfterFiveUnlessParamOverflow) {
    auto bp = synthetic(knobs_named(6));
    auto node = make_node(bp);
    EXPECT_DOUBLE_EQ(node->knobs[4]->pos().y(), 45.0);
    // The sixth knob opens a second row, one row height of 70 below the first at 45.
    EXPECT_DOUBLE_EQ(node->knobs[5]->pos().y(), 115.0);
    // Five columns take 60 + 5 * 65 = 385, so wrapping keeps the node at this width.
    EXPECT_DOUBLE_EQ(node->width, 385.0);
    // Two rows: 45 + 70 + 70, plus the bottom pad under a full-height row.
    EXPECT_DOUBLE_EQ(node->height, 45 + 70 + 70 + 12);

    bp.param_overflow = true;
    auto overflow = make_node(bp);
    EXPECT_DOUBLE_EQ(overflow->knobs[5]->pos().y(), 45.0);
    // With all six knobs in one row, the width has to grow to 450.
    EXPECT_DOUBLE_EQ(overflow->width, 60 + 6 * 65.0);
}

TEST_F(NodesLayoutTest, NewRowAndColumnSpan) {
    auto params = knobs_named(2);
    params.push_back(combo("Wide", kAutoIndex, 0, {"a", "b"}).row().span(3));
    auto node = make_node(synthetic(params));
    EXPECT_DOUBLE_EQ(node->knobs[2]->pos().y(), 115.0);
    // A span of 3 makes the control three columns of 65 wide.
    EXPECT_DOUBLE_EQ(node->knobs[2]->size().width(), 195.0);
    // One cell of span 3 in a row of span 3: unit 385/4, centre at 4 * unit / 2.
    EXPECT_DOUBLE_EQ(centre_x(node->knobs[2]), 385.0 / 4 * 2);
}

TEST_F(NodesLayoutTest, HeightFromPortsAlone) {
    // The heights fit a first port at 45 and a step of 25: seven ports give 45 + 7 * 25 = 220. A
    // single port would give 70, which is raised to the 90 minimum.
    EXPECT_DOUBLE_EQ(make_node(synthetic({}, 7))->height, 220.0);
    EXPECT_DOUBLE_EQ(make_node(synthetic({}, 1))->height, 90.0);
    auto node = make_node(synthetic({}, 3));
    EXPECT_DOUBLE_EQ(node->outlet_ports[2]->pos().x(), node->width);
    // The third port lies two steps below the first, at 45 + 2 * 25.
    EXPECT_DOUBLE_EQ(node->outlet_ports[2]->pos().y(), 95.0);
}

TEST_F(NodesLayoutTest, EmptyCapsuleIs385By90) {
    auto capsule = make_node("Capsule");
    EXPECT_DOUBLE_EQ(capsule->width, 385.0);
    EXPECT_DOUBLE_EQ(capsule->height, 90.0);
}

// Visibility table: a selector combo "Mode" and members with slots and conditions.
TEST_F(NodesLayoutTest, SlotAndShowIfVisibilityTable) {
    // Members of a slot share one cell, and at most one of them shows. In slot 2 the conditional
    // Fallback wins while its condition holds, and the unconditional Always fills the cell
    // otherwise. Ghost depends on a control that does not exist and therefore stays hidden.
    std::vector<ParamSpec> params = {
        combo("Mode", kAutoIndex, 0, {"A", "B", "C"}),                    // 0
        knob("OnlyA", kAutoIndex, 0, 0, 1).show("Mode", {0}),            // 1
        knob("SlotA", kAutoIndex, 0, 0, 1).in_slot(1).show("Mode", {0}), // 2
        knob("SlotB", kAutoIndex, 0, 0, 1).in_slot(1).show("Mode", {1}), // 3
        knob("Free", kAutoIndex, 0, 0, 1),                               // 4
        knob("Ghost", kAutoIndex, 0, 0, 1).show("Missing", {0}),         // 5
        knob("Fallback", kAutoIndex, 0, 0, 1).in_slot(2).show("Mode", {2}),  // 6
        knob("Always", kAutoIndex, 0, 0, 1).in_slot(2),                  // 7
    };
    auto node = make_node(synthetic(params));
    auto* mode = qobject_cast<faces::NodeCombo*>(node->knobs[0]);
    ASSERT_NE(mode, nullptr);
    struct Case {
        int mode;
        std::vector<bool> visible;
    };
    // Going from mode 0 to 1 hides OnlyA and swaps SlotA for SlotB in slot 1. Mode 2 matches
    // neither of them, so slot 1 is empty while Fallback displaces Always.
    const Case cases[] = {
        {0, {true, true, true, false, true, false, false, true}},
        {1, {true, false, false, true, true, false, false, true}},
        {2, {true, false, false, false, true, false, true, false}},
    };
    // Taken before any mode change, so that it can show a shift caused by controls appearing or
    // vanishing.
    const QPointF free_pos = node->knobs[4]->pos();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode->update_value_external(c.mode);  // refreshes the slots without a signal
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(node->knobs[i]->isVisible(), c.visible[size_t(i)]) << i;
            // An index with no entry in the visibility map counts as visible.
            EXPECT_EQ(node->visibility.value(i, true), c.visible[size_t(i)]) << i;
        }
        EXPECT_EQ(node->knobs[4]->pos(), free_pos);  // geometry does not move
    }
}

TEST_F(NodesLayoutTest, EmptySlotKeepsItsCell) {
    // Both slot members want mode 1 while the node starts in mode 0, so slot 5 has nobody to show.
    std::vector<ParamSpec> params = {
        combo("Mode", kAutoIndex, 0, {"A", "B"}),
        knob("S1", kAutoIndex, 0, 0, 1).in_slot(5).show("Mode", {1}),
        knob("S2", kAutoIndex, 0, 0, 1).in_slot(5).show("Mode", {1}),
        knob("After", kAutoIndex, 0, 0, 1),
    };
    auto node = make_node(synthetic(params));
    EXPECT_FALSE(node->knobs[1]->isVisible());
    EXPECT_FALSE(node->knobs[2]->isVisible());
    // Three cells (the slot's two members share one): After is the third.
    EXPECT_DOUBLE_EQ(centre_x(node->knobs[3]), 3 * 385.0 / 4);
    EXPECT_DOUBLE_EQ(node->knobs[1]->pos().x(), node->knobs[2]->pos().x());
}

TEST_F(NodesLayoutTest, CollapseHiddenRowsDropsInvisibleRows) {
    std::vector<ParamSpec> params = {
        combo("Mode", kAutoIndex, 0, {"A", "B"}),
        knob("B1", kAutoIndex, 0, 0, 1).row().show("Mode", {1}),
        knob("B2", kAutoIndex, 0, 0, 1).show("Mode", {1}),
        knob("Last", kAutoIndex, 0, 0, 1).row(),
    };
    auto bp = synthetic(params);
    auto kept = make_node(bp);
    // The hidden middle row still takes its space here: the rows start at 45, 115 and 185.
    EXPECT_DOUBLE_EQ(kept->knobs[3]->pos().y(), 185.0);
    bp.collapse_hidden_rows = true;
    auto collapsed = make_node(bp);
    // With the middle row dropped, the last knob moves up by one row height, from 185 to 115.
    EXPECT_DOUBLE_EQ(collapsed->knobs[3]->pos().y(), 115.0);
    EXPECT_LT(collapsed->height, kept->height);
}

// The drawn shadow of a node, whatever its size, is the soft shadow of its
// rounded body: the same pixels as blurring a pixmap of the node's own size.
TEST_F(NodesLayoutTest, ShadowMatchesAFullBlurAtEverySize) {
    namespace nc = node_constants;
    // Rounded to whole pixels so that the reference pixmap and the drawn image place the body at
    // the same offset.
    const int pad = int(std::lround(nc::real("NODE_SHADOW_BLUR")));
    const double r = nc::real("NODE_CORNER_RADIUS");
    const double lift = nc::real("NODE_SHADOW_Y_OFFSET");
    // Draws the expected shadow the direct way: a rounded rectangle in a pixmap as large as the
    // node plus padding on all sides, blurred by a graphics effect. The padding gives the blur
    // room to fade out before the pixmap ends.
    auto reference = [&](double w, double h) {
        const QSize size(int(w + 2 * pad), int(h + 2 * pad));
        QPixmap base(size);
        base.fill(Qt::transparent);
        {
            // The enclosing block ends this painter, so the drawing is complete before the pixmap
            // goes to the item.
            QPainter p(&base);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, nc::integer("NODE_SHADOW_ALPHA")));
            p.drawRoundedRect(QRectF(pad, pad, w, h), r, r);
        }
        QGraphicsScene throwaway;
        // The item takes ownership of the effect and the scene of the item, so both go when the
        // scene leaves scope.
        auto* item = new QGraphicsPixmapItem(base);
        auto* blur = new QGraphicsBlurEffect;
        blur->setBlurRadius(nc::real("NODE_SHADOW_BLUR"));
        blur->setBlurHints(QGraphicsBlurEffect::PerformanceHint);
        item->setGraphicsEffect(blur);
        throwaway.addItem(item);
        QImage out(size, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter p(&out);
        // Source and target are the same rectangle, so the scene is rendered without any scaling.
        throwaway.render(&p, QRectF(0, 0, size.width(), size.height()), QRectF(0, 0, size.width(), size.height()));
        return out;
    };
    // At the canvas's scale too, where the shadow is laid out in device pixels.
    for (const double scale : {1.0, 0.45, 0.8, 1.5}) {
        // These counts wrap into one, two and three rows, which gives bodies of different heights.
        for (const int knob_count : {1, 7, 12}) {
            auto node = make_node(synthetic(knobs_named(knob_count), 2));
            SCOPED_TRACE(QString("%1 x %2 at %3").arg(node->width).arg(node->height).arg(scale).toStdString());
            const QSize size(int(std::ceil((node->width + 2 * pad) * scale)), int(std::ceil((node->height + 2 * pad) * scale)));
            QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
            drawn.fill(Qt::transparent);
            {
                QPainter p(&drawn);
                p.scale(scale, scale);
                // The node draws its shadow lower than its body by lift. Moving the node up by
                // that amount lands the shadow at (pad, pad), where the reference has it.
                p.translate(pad, pad - lift);
                node->paint(&p, nullptr, nullptr);
            }
            QImage want(size, QImage::Format_ARGB32_Premultiplied);
            want.fill(Qt::transparent);
            {
                QPainter p(&want);
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.scale(scale, scale);
                // The reference is made at scale 1 and then resampled, while the node paints at
                // the target scale itself.
                p.drawImage(QPointF(0, 0), reference(node->width, node->height));
            }
            // Compared outside the body, where only the shadow shows.
            const QRectF body(pad * scale, (pad - lift) * scale, node->width * scale, node->height * scale);
            int worst = 0;
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x) {
                    // Two more pixels around the body are left out to keep its border and soft
                    // edge away from the comparison. The added 0.5 tests the centre of a pixel,
                    // not its corner.
                    if (body.adjusted(-2, -2, 2, 2).contains(QPointF(x + 0.5, y + 0.5))) continue;
                    // The shadow is pure black, so alpha alone carries its shape.
                    const int got = qAlpha(drawn.pixel(x, y));
                    worst = std::max(worst, std::abs(got - qAlpha(want.pixel(x, y))));
                }
            // At scale 1 the reference is not resampled and must match closely; at other scales
            // smoothing adds differences, so the limit is wider.
            EXPECT_LE(worst, scale == 1.0 ? 3 : 12);
        }
    }
}

// A module's body is filled in pieces (the body, its border as a ring, the
// header band cut to the outline): the pixels of the outline stroked over the
// fill and the header drawn clipped to it, at every scale and corner radius,
// near and far out.
TEST_F(NodesLayoutTest, TheBodyPaintsAsAStrokedOutlineAndAClippedHeaderWould) {
    namespace nc = node_constants;
    const double header = nc::real("NODE_HEADER_HEIGHT");
    const QColor border = nc::color("COLOR_BORDER_IDLE"), fill = nc::color("COLOR_BG_MID");
    // The gradient runs from a 30 percent lighter tone at the top to the plain colour at the
    // bottom of the header, with the colour chosen by is_poly.
    auto header_brush = [&](const nodes::ModuleNode& node) {
        const QColor c = nc::color(node.is_poly ? "COLOR_AUDIO" : "COLOR_MONO_AUDIO");
        QLinearGradient g(0, 0, 0, header);
        g.setColorAt(0, c.lighter(130));
        g.setColorAt(1, c);
        return QBrush(g);
    };
    struct Case {
        const char* module;
        bool masked;
    };
    for (const int radius : {8, 4, 24}) {
        ASSERT_TRUE(nc::set("NODE_CORNER_RADIUS", radius));
        for (const Case& c : {Case{"VCA", false}, Case{"Text Label", true}}) {
            auto node = make_node(c.module);
            if (c.masked) node->toggle_mask();  // a body no taller than its header
            node->_rebuild_palette();
            const double w = node->width, h = node->height, r = radius;
            for (const double scale : {0.1, 0.3, 1.0, 1.75}) {
                SCOPED_TRACE(QString("%1, radius %2, at %3").arg(c.module).arg(radius).arg(scale).toStdString());
                // Below this scale the node is painted by a simpler routine, which needs its own
                // reference drawing.
                const bool far_out = scale < nodes::ModuleNode::LOW_DETAIL_SCALE;
                const int margin = 4;  // the border's outer half and its edge
                // The margin is added after scaling, so it stays 4 device pixels at all scales.
                const QSize size(int(std::ceil(w * scale)) + 2 * margin, int(std::ceil(h * scale)) + 2 * margin);
                // Runs a drawing on an opaque dark background, so half-covered edge pixels become
                // plain colours that can be compared channel by channel. Translating before
                // scaling keeps the margin in device pixels; the other order would shrink or
                // stretch it.
                auto canvas_of = [&](auto draw) {
                    QImage image(size, QImage::Format_ARGB32_Premultiplied);
                    image.fill(QColor(20, 20, 20));
                    QPainter p(&image);
                    p.setRenderHint(QPainter::Antialiasing);
                    p.translate(margin, margin);
                    p.scale(scale, scale);
                    draw(p);
                    return image;
                };
                const QImage drawn = canvas_of([&](QPainter& p) {
                    if (far_out) node->paint_plain(&p);
                    else node->paint(&p, nullptr, nullptr);
                });
                const QImage want = canvas_of([&](QPainter& p) {
                    if (far_out) {
                        p.setPen(QPen(border, 2));
                        p.setBrush(fill);
                        p.drawRoundedRect(QRectF(0, 0, w, h), r, r);
                        p.setPen(Qt::NoPen);
                        p.setBrush(header_brush(*node));
                        // Far out there is no clipping. The header is instead inset by 1, which is
                        // the inner half of the border's width of 2.
                        p.drawRect(QRectF(1, 1, std::max(0.0, w - 2), header));
                        return;
                    }
                    // The node's own shadow routine is used in the reference too, so shadow
                    // differences cancel out and only the body is judged here.
                    node->draw_shadow(&p);
                    QPainterPath outline;
                    outline.addRoundedRect(QRectF(0, 0, w, h), r, r);
                    p.setPen(QPen(border, 2));
                    p.setBrush(fill);
                    p.drawPath(outline);
                    // The clip is set after the border is stroked, because the outer half of the
                    // stroke lies beyond the outline and would be cut away. The header then covers
                    // the inner half of the border along its band.
                    p.setClipPath(outline);
                    p.setPen(Qt::NoPen);
                    p.setBrush(header_brush(*node));
                    p.drawRect(QRectF(0, 0, w, header));
                    p.setPen(QPen(nc::color("COLOR_NODE_SEAM_SHADOW"), 1));
                    p.drawLine(QPointF(0, header), QPointF(w, header));
                });
                // Near, the title, icons and labels lie more than 4 units
                // inside the edge: the rim is compared there.
                const QRectF body(margin, margin, w * scale, h * scale);
                // Far out the huge inset leaves no inner area, so the whole image is compared.
                const double inset = far_out ? 1e9 : 4 * scale;
                const QRectF inner = body.adjusted(inset, inset, -inset, -inset);
                int worst = 0, compared = 0, over = 0;
                for (int y = 0; y < size.height(); ++y)
                    for (int x = 0; x < size.width(); ++x) {
                        if (!far_out && inner.isValid() && inner.contains(QPointF(x + 0.5, y + 0.5))) continue;
                        ++compared;
                        const QRgb a = drawn.pixel(x, y), b = want.pixel(x, y);
                        // The largest difference among the three colour channels stands for the
                        // pixel, so a shift in a single channel is not averaged away.
                        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                          std::abs(qBlue(a) - qBlue(b))});
                        if (d > 12) ++over;
                        worst = std::max(worst, d);
                    }
                // The header's edge pixels are shaded a little differently
                // by a fill than by a clip; a misplaced edge differs all along.
                EXPECT_GT(compared, 0);
                EXPECT_LE(worst, 48);
                // Up to one pixel in a hundred may differ by more than 12. With 5000 compared
                // pixels that allows 50, and with fewer than 100 it allows none.
                EXPECT_LE(over, compared / 100) << worst;
            }
        }
    }
    // The radius is a shared setting, so it is put back to its default for the tests that follow.
    nc::set("NODE_CORNER_RADIUS", nc::default_value("NODE_CORNER_RADIUS"));
}

TEST_F(NodesLayoutTest, MaskKeepsSizeAndTextLabelShrinks) {
    auto vca = make_node("VCA");
    const double h = vca->height;
    vca->toggle_mask();
    EXPECT_TRUE(vca->is_masked);
    // Masking hides the controls but not the ports, and the face keeps its height.
    EXPECT_DOUBLE_EQ(vca->height, h);
    for (auto* c : vca->knobs) EXPECT_FALSE(c->isVisible());
    EXPECT_TRUE(vca->inlet_ports[0]->isVisible());
    vca->toggle_mask();
    EXPECT_TRUE(vca->knobs[0]->isVisible());

    auto label = make_node("Text Label");
    label->toggle_mask();
    // Unlike the VCA, a masked text label gives up its height.
    EXPECT_DOUBLE_EQ(label->height, 25.0);
}

TEST_F(NodesLayoutTest, FlippedNodeHidesPortsButWiresEndAtTheEdges) {
    QGraphicsScene scene;
    auto vca = make_node("VCA");
    // The scene takes over the node through addItem, so the smart pointer has to let go of it.
    auto* node = vca.release();
    scene.addItem(node);
    node->setPos(100, 100);
    auto* wire = new nodes::WireItem(node->outlet_ports[0]);
    scene.addItem(wire);
    // The wire is entered in the port's list by hand, since the test makes it directly and not by
    // dragging.
    node->outlet_ports[0]->wires.push_back(wire);
    wire->update_path(QPointF(900, 100));
    node->toggle_flip();
    EXPECT_FALSE(node->outlet_ports[0]->isVisible());
    EXPECT_GE(node->width, 380.0);
    // A hidden port is still placed on the right edge of the flipped face, which gives the wire a
    // sensible point to start from.
    EXPECT_DOUBLE_EQ(node->outlet_ports[0]->pos().x(), node->width);
    // The wire was routed before the flip, so this holds only if the flip also updates its start.
    EXPECT_EQ(wire->start_pos, node->outlet_ports[0]->scenePos());
    EXPECT_DOUBLE_EQ(node->boundingRect().width(), node->width + 30);
    EXPECT_DOUBLE_EQ(node->boundingRect().height(), node->height + 36);
}

TEST_F(NodesLayoutTest, KeyboardSizeFollowsTheThirdControl) {
    const auto& bp = blueprint_named("Virtual Keyboard");
    ASSERT_GE(bp.params.size(), 3u);
    auto node = make_node(bp);
    ASSERT_NE(node->kb_item, nullptr);
    // Default size "Large" scales the 240 x 80 keyboard by 2.
    EXPECT_DOUBLE_EQ(node->kb_item->kb_width, 480.0);
    EXPECT_DOUBLE_EQ(node->kb_item->kb_height, 160.0);
    // The keyboard has 20 on either side: 480 + 2 * 20 = 520.
    EXPECT_DOUBLE_EQ(node->width, 520.0);
    EXPECT_DOUBLE_EQ(node->kb_item->pos().x(), 20.0);
    EXPECT_EQ(node->kb_item->octaves, 3);
    auto* size = qobject_cast<faces::NodeCombo*>(node->knobs[2]);
    size->pick(0);
    EXPECT_DOUBLE_EQ(node->kb_item->kb_width, 240.0);
    // The small keyboard would need only 240 + 40 = 280, so the minimum width of 385 applies.
    EXPECT_DOUBLE_EQ(node->width, 385.0);
    auto* shift = qobject_cast<faces::NodeCombo*>(node->knobs[1]);
    shift->pick(5);
    // The shift is not the picked index itself: entry 5 stands for a shift of 2.
    EXPECT_EQ(node->kb_item->shift, 2);
}

}  // namespace
}  // namespace duderev::test
