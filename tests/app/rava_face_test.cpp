// The Voro Vodaz face offscreen: the 8-float feed and its neutralised disk
// form, loading, the game state handed over by the UI tick (repaints only on a
// change, no ball while idle), and on a canvas the face built with the node,
// the push through the node's sync and the saved form.
#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/rava_ui/rava_widget.h"

using namespace duderev;
using namespace duderev::test;
using namespace duderev::rava_ui;

namespace {

class RavaFaceTest : public QtFixture {
public:
    void SetUp() override {
        face = std::make_unique<RavaWidget>();
        face->show();
        process_events();
        QObject::connect(face.get(), &RavaWidget::sequence_changed, [this] { ++changes; });
    }
    void TearDown() override {
        face.reset();
        QtFixture::TearDown();
    }
    // Whether the field shows the ball's colour at a game point.
    bool ball_drawn_at(double gx, double gy) {
        const QImage img = face->field->grab().toImage();
        return img.pixelColor(int(gx * 0.75), int(gy * 0.75)) == QColor(0, 255, 102);
    }
    std::unique_ptr<RavaWidget> face;
    int changes = 0;
};

TEST_F(RavaFaceTest, FeedSaveFormAndLoading) {
    EXPECT_EQ(face->size(), QSize(348, 384));
    EXPECT_EQ(face->field->size(), QSize(300, 300));
    EXPECT_EQ(face->get_data(), (nodes::Sequence{0, 3, 10, 1, 0, 60, 62, 64}));
    EXPECT_EQ(face->speed_combo->currentText(), "20 FPS");
    for (int i = 0; i < 3; ++i) face->reset_btn->click();
    face->run_btn->click();
    EXPECT_EQ(face->run_btn->text(), "Start");
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(face->get_data()[3], 0.0);
    EXPECT_EQ(face->get_data()[4], 3.0);
    EXPECT_EQ(face->get_save_data()[3], 1.0);
    EXPECT_EQ(face->get_save_data()[4], 0.0);
    // The counter wraps at 30 bits.
    face->_reset_seq = 1073741823;
    face->reset_btn->click();
    EXPECT_EQ(face->get_data()[4], 0.0);

    changes = 0;
    face->load_data({1, 5, 0, 0, 7, 36, 38, 42});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(face->mode_combo->currentText(), "Play");
    EXPECT_EQ(face->speed_combo->currentText(), "30 FPS");
    EXPECT_EQ(face->top_spin->value(), 0);
    EXPECT_EQ(face->run_btn->text(), "Start");
    EXPECT_FALSE(face->run_btn->isChecked());
    EXPECT_EQ(face->red_spin->value(), 36);
    EXPECT_EQ(face->get_data(), (nodes::Sequence{1, 5, 0, 0, 7, 36, 38, 42}));
    face->load_data({0, 1, 2, 3, 4, 5, 6});
    face->load_data({});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(face->get_data()[4], 7.0);
    // Each control writes its field and signals.
    face->win_spin->setValue(70);
    face->mode_combo->setCurrentIndex(0);
    EXPECT_EQ(face->get_data()[7], 70.0);
    EXPECT_EQ(face->get_data()[0], 0.0);
    EXPECT_EQ(changes, 3);
}

TEST_F(RavaFaceTest, GameStateRepaintsOnlyOnAChange) {
    // Until the first poll: paddles centred, no ball.
    EXPECT_FALSE(ball_drawn_at(200, 200));
    face->field->repaint();
    const int base = face->field->paints;
    EXPECT_TRUE(face->update_game_state(100, 120, 40, 280, 12, 7, ST_PLAYING));
    process_events();
    EXPECT_EQ(face->field->paints, base + 1);
    EXPECT_FALSE(face->update_game_state(100, 120, 40, 280, 12, 7, ST_PLAYING));
    process_events();
    EXPECT_EQ(face->field->paints, base + 1);
    EXPECT_TRUE(ball_drawn_at(100, 120));
    face->grab().save("/tmp/rava_face_playing.png");
    // State 0 hides the ball; the paddles stay.
    EXPECT_TRUE(face->update_game_state(100, 120, 40, 280, 12, 7, ST_IDLE));
    EXPECT_FALSE(ball_drawn_at(100, 120));
    const QImage img = face->field->grab().toImage();
    EXPECT_EQ(img.pixelColor(int(80 * 0.75), int(24 * 0.75)), QColor(255, 68, 68));
    EXPECT_EQ(img.pixelColor(int(320 * 0.75), int(376 * 0.75)), QColor(37, 150, 190));
}

// ---- on a canvas

class RavaNodeTest : public FakeEngineToolFixture {};

TEST_F(RavaNodeTest, FaceBuiltWithTheNodeFeedsAndSaves) {
    nodes::ModuleNode* node = tool->canvas->add_node("Voro Vodaz", 9000, 10000, nullptr, true);
    ASSERT_NE(node, nullptr);
    auto* proxy = dynamic_cast<NodeRava*>(node->custom_ui_item);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->parentItem(), node);
    EXPECT_EQ(proxy->zValue(), 10);
    EXPECT_EQ(node->engine_sequence_blob().value(), (nodes::Sequence{0, 3, 10, 1, 0, 60, 62, 64}));
    FakeEngine::reset();
    RavaWidget* face = proxy->widget_instance();
    face->reset_btn->click();
    face->run_btn->click();
    const auto calls = FakeEngine::only({"update_sequence"});
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(node->engine_sequence_blob().value(), (nodes::Sequence{0, 3, 10, 0, 1, 60, 62, 64}));
    EXPECT_EQ(node->sequence_save_blob().value(), (nodes::Sequence{0, 3, 10, 1, 0, 60, 62, 64}));
    // The UI tick's hand-over through the face interface.
    UiTickFaceApi* tick = dynamic_cast<UiTickFaceApi*>(node->custom_ui_item);
    ASSERT_NE(tick, nullptr);
    EXPECT_TRUE(tick->offers_game_state());
    tick->update_game_state(200, 100, 160, 160, 1, 2, ST_SERVE);
    EXPECT_EQ(face->field->red_score, 1);
    EXPECT_EQ(face->field->state, ST_SERVE);
    // A saved patch loads back into the face.
    node->load_sequence({1, 2, 3, 1, 0, 61, 63, 65});
    EXPECT_EQ(face->get_data(), (nodes::Sequence{1, 2, 3, 1, 0, 61, 63, 65}));
    node->scene()->views().front()->grab().save("/tmp/rava_node.png");
}

}  // namespace
