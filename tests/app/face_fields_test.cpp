// Knob value fields and combo boxes on module faces are painted until the
// user reaches for them; the real line edit or combo box is built on first
// use and then behaves as it always did.
#include <QAbstractItemView>
#include <QGraphicsProxyWidget>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstdlib>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"

namespace duderev::test {
namespace {

using faces::NodeCombo;
using faces::NodeKnob;

class FaceFieldsTest : public CanvasFixture {
protected:
    nodes::ModuleNode* place() {
        canvas->show();
        canvas->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(canvas.get()));
        nodes::ModuleNode* node = canvas->add_node("Hello Perc", 10000, 10000);
        EXPECT_NE(node, nullptr);
        canvas->centerOn(node);
        QCoreApplication::processEvents();
        return node;
    }
    template <typename T>
    QList<T*> controls(nodes::ModuleNode* node) {
        QList<T*> out;
        for (faces::FaceControl* c : node->knobs)
            if (auto* t = qobject_cast<T*>(c)) out << t;
        return out;
    }
    QPoint at(QGraphicsItem* item, QPointF local) {
        return canvas->mapFromScene(item->mapToScene(local));
    }
    static int proxies_under(QGraphicsItem* item) {
        int n = dynamic_cast<QGraphicsProxyWidget*>(item) ? 1 : 0;
        for (QGraphicsItem* child : item->childItems()) n += proxies_under(child);
        return n;
    }
    // The node as the canvas shows it.
    QImage shown(nodes::ModuleNode* node) {
        const QRect rect = canvas->mapFromScene(node->sceneBoundingRect()).boundingRect();
        return canvas->viewport()->grab(rect).toImage().convertToFormat(QImage::Format_ARGB32);
    }
};

TEST_F(FaceFieldsTest, UnusedFieldsBuildNoWidgetsAndUsedOnesBuildOnlyTheirOwn) {
    nodes::ModuleNode* node = place();
    shown(node);
    const QList<NodeKnob*> knobs = controls<NodeKnob>(node);
    const QList<NodeCombo*> combos = controls<NodeCombo>(node);
    ASSERT_GE(knobs.size(), 3);
    ASSERT_EQ(combos.size(), 1);
    EXPECT_EQ(proxies_under(node), 0);
    for (NodeKnob* k : knobs) EXPECT_TRUE(!k->line_edit && !k->proxy) << k->name.toStdString();
    EXPECT_TRUE(!combos[0]->combo && !combos[0]->proxy);

    // A press on the knob's disc drags it and builds nothing.
    NodeKnob* decay = knobs[0];
    QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at(decay, {32, 32}));
    EXPECT_EQ(proxies_under(node), 0);

    // The pointer over one field builds that field alone.
    QTest::mouseMove(canvas->viewport(), at(knobs[1], NodeKnob::field_rect().center()));
    QCoreApplication::processEvents();
    EXPECT_NE(knobs[1]->line_edit, nullptr);
    EXPECT_EQ(proxies_under(node), 1);
    EXPECT_EQ(knobs[1]->line_edit->text(), knobs[1]->value_text());
    EXPECT_EQ(knobs[1]->line_edit->toolTip(), knobs[1]->toolTip());
    EXPECT_FALSE(knobs[1]->line_edit->toolTip().isEmpty());
}

TEST_F(FaceFieldsTest, FirstClickOnAFieldLandsInItAndATypedValueReachesTheParameter) {
    nodes::ModuleNode* node = place();
    NodeKnob* cutoff = nullptr;
    for (NodeKnob* k : controls<NodeKnob>(node))
        if (k->name == "Cutoff") cutoff = k;
    ASSERT_NE(cutoff, nullptr);
    ASSERT_EQ(cutoff->line_edit, nullptr);
    QSignalSpy changed(canvas.get(), &canvas::DuderevCanvas::parameter_changed);
    QSignalSpy grabs(cutoff, &faces::FaceControl::grabStateChanged);

    // A click straight on the painted field.
    QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at(cutoff, NodeKnob::field_rect().center()));
    QLineEdit* field = cutoff->line_edit;
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(grabs.count(), 0);  // a click on the field is no knob drag
    EXPECT_EQ(changed.count(), 0);

    field->selectAll();
    QTest::keyClicks(field, "440");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toInt(), node->node_id);
    EXPECT_EQ(changed[0][1].toInt(), cutoff->p_idx);
    EXPECT_DOUBLE_EQ(changed[0][2].toDouble(), 440.0);
    EXPECT_EQ(field->text(), "440.00Hz");

    // From then on the value moves the real field; a later click lands in it too.
    cutoff->update_value_external(1000.0);
    EXPECT_EQ(field->text(), "1000.00Hz");
    QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at(cutoff, NodeKnob::field_rect().center()));
    EXPECT_EQ(cutoff->line_edit, field);
    EXPECT_TRUE(field->hasFocus());
}

TEST_F(FaceFieldsTest, FirstClickOnAComboOpensItsListAndAPickReachesTheParameter) {
    nodes::ModuleNode* node = place();
    NodeCombo* type = controls<NodeCombo>(node).value(0);
    ASSERT_NE(type, nullptr);
    QSignalSpy changed(canvas.get(), &canvas::DuderevCanvas::parameter_changed);

    // Values set while it is painted show once it is built.
    type->update_value_external(2.0);
    EXPECT_EQ(type->shown_index(), 2);
    EXPECT_EQ(changed.count(), 0);

    QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at(type, {32, 35}));
    ASSERT_NE(type->combo, nullptr);
    EXPECT_EQ(type->combo->currentIndex(), 2);
    EXPECT_EQ(type->combo->count(), type->options.size());
    ASSERT_TRUE(wait_until([&] { return type->combo->view()->isVisible(); }, 5000));
    QAbstractItemView* list = type->combo->view();
    if (list->currentIndex().row() == 3) QTest::keyClick(list, Qt::Key_Down);
    while (list->currentIndex().row() > 3) QTest::keyClick(list, Qt::Key_Up);
    while (list->currentIndex().row() < 3) QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][1].toInt(), type->p_idx);
    EXPECT_DOUBLE_EQ(changed[0][2].toDouble(), 3.0);
    EXPECT_DOUBLE_EQ(type->value, 3.0);

    // A press on the title above the box is the module's, as on the box's own title.
    nodes::ModuleNode* second = canvas->add_node("Hello Perc", 10500, 10000);
    NodeCombo* other = controls<NodeCombo>(second).value(0);
    canvas->centerOn(second);
    QCoreApplication::processEvents();
    QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at(other, {32, 5}));
    EXPECT_TRUE(second->isSelected());
}

TEST_F(FaceFieldsTest, PaintedFieldsLookLikeTheRealWidgets) {
    nodes::ModuleNode* node = place();
    for (NodeKnob* k : controls<NodeKnob>(node)) k->update_value_external(k->max_val);
    const QImage painted = shown(node);
    for (NodeKnob* k : controls<NodeKnob>(node)) ASSERT_NE(k->editor(), nullptr);
    for (NodeCombo* c : controls<NodeCombo>(node)) ASSERT_NE(c->editor(), nullptr);
    QCoreApplication::processEvents();
    ASSERT_GT(proxies_under(node), 3);
    const QImage real = shown(node);
    ASSERT_EQ(painted.size(), real.size());
    const ImageDifference d = image_difference(painted, real, 24);
    EXPECT_LE(d.pixels, real.width() * real.height() / 1000) << "worst channel difference " << d.worst;
    if (const QString dir = qEnvironmentVariable("FACE_FIELDS_SHOTS"); !dir.isEmpty()) {
        painted.save(dir + "/painted.png");
        real.save(dir + "/real.png");
    }
}

// Unused fields of one kind share their pictures and their stand-in: whatever
// was painted before, after a zoom step (which repaints every face) each field
// shows its own value. Two modules at whole
// pixels apart at level 0, their values swapped: each shows what the other
// showed before, pixel for pixel.
TEST_F(FaceFieldsTest, EveryPaintedFieldShowsItsOwnValueAfterAZoomStep) {
    canvas->show();
    canvas->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(canvas.get()));
    QCoreApplication::processEvents();  // the launch framing
    canvas->reset_zoom();
    nodes::ModuleNode* a = canvas->add_node("Hello Perc", 10000, 10000);
    ASSERT_NE(a, nullptr);
    nodes::ModuleNode* b = canvas->add_node("Hello Perc", 10000 + a->boundingRect().width() + 40, 10000);
    ASSERT_NE(b, nullptr);
    canvas->centerOn(QRectF(a->sceneBoundingRect() | b->sceneBoundingRect()).center());
    QCoreApplication::processEvents();
    ASSERT_FALSE(controls<NodeKnob>(a).isEmpty());
    ASSERT_FALSE(controls<NodeCombo>(a).isEmpty());
    // High values on one, low ones on the other; the combos on different rows.
    auto set = [&](nodes::ModuleNode* node, bool high) {
        for (NodeKnob* k : controls<NodeKnob>(node)) k->update_value_external(high ? k->max_val : k->min_val);
        for (NodeCombo* c : controls<NodeCombo>(node))
            c->update_value_external(high ? double(c->options.size() - 1) : 0.0);
    };
    set(a, true);
    set(b, false);
    const QPointF middle = QRectF(a->sceneBoundingRect() | b->sceneBoundingRect()).center();
    // In and back to level 0 (the identity, so whole units are whole pixels).
    auto zoom_step = [&] {
        canvas->zoom_in();
        QCoreApplication::processEvents();
        canvas->reset_zoom();
        canvas->centerOn(middle);
        QCoreApplication::processEvents();
    };
    zoom_step();
    const QImage a_high = shown(a), b_low = shown(b);
    if (const QString dir = qEnvironmentVariable("FACE_FIELDS_SHOTS"); !dir.isEmpty()) {
        a_high.save(dir + "/a_high.png");
        b_low.save(dir + "/b_low.png");
    }
    ASSERT_FALSE(a_high.isNull());
    ASSERT_EQ(a_high.size(), b_low.size());
    ASSERT_NE(a_high, b_low);
    set(a, false);
    set(b, true);
    zoom_step();
    EXPECT_EQ(shown(a), b_low);
    EXPECT_EQ(shown(b), a_high);
    for (NodeKnob* k : controls<NodeKnob>(a) + controls<NodeKnob>(b)) EXPECT_EQ(k->proxy, nullptr);
}

}  // namespace
}  // namespace duderev::test
