// The Automation Lane: its model's two arrays and their parser over every
// form, the curve operations and their answers; the editor offscreen on the
// real model (the mouse on the lane, the loop, zoomed hit boxes, the context
// menu, the playhead, the controls); and, on a canvas, the log lines, the
// size handling, what is sent, the follow feedback and the canvas's
// right-click hook.
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_widget.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
using namespace duderev::automation_ui;
using nodes::Sequence;

namespace {

CurveNodes nodes_of(const AutomationLaneModel& m, int pattern) { return m._patterns[std::size_t(pattern)].nodes; }

// ---- the model

TEST(AutomationLaneModel, NewModelFeedsAndSavesItsDefaults) {
    AutomationLaneModel m;
    const Sequence feed = m.get_data();
    ASSERT_EQ(feed.size(), 155u);
    EXPECT_EQ(Sequence(feed.begin(), feed.begin() + 11), (Sequence{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(Sequence(feed.begin() + 11 + 4 * p, feed.begin() + 15 + 4 * p), (Sequence{0.0, 4.0, 1.0, 0.5}));
        EXPECT_EQ(Sequence(feed.begin() + 75 + 5 * p, feed.begin() + 80 + 5 * p), (Sequence{1.0, 0.0, 0.5, 0.0, 0.0}));
    }
    const Sequence saved = m.get_save_data();
    ASSERT_EQ(saved.size(), 140u);
    EXPECT_EQ(saved.back(), 1.0);
    EXPECT_EQ(Sequence(saved.begin() + 11, saved.begin() + 14), (Sequence{0.0, 4.0, 0.0}));
    EXPECT_EQ(m.reserved_view_size(), QSizeF(564, 460));
    m._size_idx = 1;
    EXPECT_EQ(m.reserved_view_size(), QSizeF(1128, 920));
    m._size_idx = 7;
    EXPECT_EQ(m.reserved_view_size(), QSizeF(564, 460));
}

TEST(AutomationLaneModel, ArraysRoundTripAndTheRasterIsBakedOnlyWhenNotFlat) {
    AutomationLaneModel m;
    m._mode = 1;
    m._polarity = true;
    m._zoom = 2.5;
    *m._nodes = {{0, 0.1, 3, 0.25}, {4, 0.9, 7, -0.75}};
    m.select_pattern(5);
    *m._nodes = {{6.5, 0.3, 14, 2.5}, {2.25, 0.7, 0, 0}, {9, 1.0, 5, 0.5}};
    m._loop_start = 2;
    m._loop_length = 6;
    m.select_pattern(9);
    // Loop length 0 (as from a file): one value, the earliest node's level.
    *m._nodes = {{3, 0.9, 0, 0}, {1, 0.2, 0, 0}};
    m._loop_length = 0.0;

    const Sequence feed = m.get_data();
    // Pattern 0 is baked: 512 values from the level at beat 0 to the level at beat 4.
    EXPECT_EQ(feed[11], 0.0);
    EXPECT_EQ(feed[12], 4.0);
    EXPECT_EQ(feed[13], 512.0);
    EXPECT_DOUBLE_EQ(feed[14], 0.1);
    EXPECT_DOUBLE_EQ(feed[14 + 511], 0.9);
    std::size_t pos = 11 + 3 + 512;
    for (int p = 1; p < 16; ++p) {
        if (p == 5) {
            EXPECT_EQ(feed[pos + 2], 512.0);
            pos += 3 + 512;
        } else if (p == 9) {
            EXPECT_EQ(Sequence(feed.begin() + long(pos), feed.begin() + long(pos) + 4), (Sequence{0.0, 0.0, 1.0, 0.2}));
            pos += 4;
        } else {
            pos += 4;
        }
    }
    EXPECT_EQ(feed.size(), pos + 16 + 4 * (2 + 3 + 2 + 13));

    // Loading the feed restores every node exactly, with zoom 1.0.
    AutomationLaneModel back;
    back._zoom = 2.0;
    back.load_data(feed);
    EXPECT_EQ(back._zoom, 1.0);
    for (int p = 0; p < 16; ++p) EXPECT_EQ(back._patterns[std::size_t(p)], m._patterns[std::size_t(p)]) << p;
    EXPECT_EQ(back._edit_index, 9);
    EXPECT_EQ(back._mode, 1);
    EXPECT_TRUE(back._polarity);
    EXPECT_EQ(back._nodes, &back._patterns[9].nodes);
    EXPECT_EQ(back.get_data(), feed);

    // The saved array carries the zoom.
    const Sequence saved = m.get_save_data();
    AutomationLaneModel again;
    again.load_data(saved);
    EXPECT_EQ(again._zoom, 2.5);
    for (int p = 0; p < 16; ++p) EXPECT_EQ(again._patterns[std::size_t(p)], m._patterns[std::size_t(p)]);
    Sequence big_zoom = saved;
    big_zoom.back() = 7.0;
    again.load_data(big_zoom);
    EXPECT_EQ(again._zoom, 3.0);
    // Without the trailing zoom: zoom 1.0, patterns kept.
    again.load_data(Sequence(saved.begin(), saved.end() - 1));
    EXPECT_EQ(again._zoom, 1.0);
    EXPECT_EQ(again._patterns[5], m._patterns[5]);
}

TEST(AutomationLaneModel, ParserForms) {
    AutomationLaneModel src;
    src._loop_start = 3;
    src._loop_length = 5;
    *src._nodes = {{1, 0.2, 0, 0}, {7, 0.8, 0, 0}};
    const Sequence feed = src.get_data();
    const std::size_t rasters_end = feed.size() - (2 * 4 + 1) - 15 * 5;

    // Header and raster records only: one centred node at each loop start.
    AutomationLaneModel a;
    a.load_data(Sequence(feed.begin(), feed.begin() + long(rasters_end)));
    EXPECT_EQ(nodes_of(a, 0), (CurveNodes{{3, 0.5, 0, 0}}));
    EXPECT_EQ(a._patterns[0].loop_length, 5.0);
    EXPECT_EQ(nodes_of(a, 4), (CurveNodes{{0, 0.5, 0, 0}}));

    // Ending inside the raster records: what was read gets a centred node, the rest the default.
    AutomationLaneModel b;
    *b._nodes = {{9, 0.9, 0, 0}, {10, 0.1, 0, 0}};
    b.load_data(Sequence(feed.begin(), feed.begin() + 11 + 3 + 100));
    EXPECT_EQ(nodes_of(b, 0), (CurveNodes{{3, 0.5, 0, 0}}));
    EXPECT_EQ(b._patterns[1], LanePattern());
    EXPECT_EQ(b._patterns[15], LanePattern());
    EXPECT_EQ(b._zoom, 1.0);

    // Fewer than 11 floats change nothing.
    AutomationLaneModel c;
    c._mode = 1;
    c.load_data(Sequence(10, 0.0));
    EXPECT_EQ(c._mode, 1);

    // Header values: an edit index of 20 reads as 0, a mode of 3 stays 3 and is sent as 3.
    Sequence header = feed;
    header[8] = 20;
    header[1] = 3;
    header[10] = 0.5;
    c.load_data(header);
    EXPECT_EQ(c._edit_index, 0);
    EXPECT_EQ(c._mode, 3);
    EXPECT_TRUE(c._polarity);
    EXPECT_EQ(c.get_data()[1], 3.0);

    // Hostile counts and values: a huge declared count, negative counts, NaN and infinities.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Sequence hostile(11, 0.0);
    hostile.insert(hostile.end(), {0.0, 4.0, 1e300});
    AutomationLaneModel d;
    d.load_data(hostile);
    EXPECT_EQ(nodes_of(d, 0), (CurveNodes{{0, 0.5, 0, 0}}));
    Sequence nodes_nan(11, 0.0);
    for (int p = 0; p < 16; ++p) nodes_nan.insert(nodes_nan.end(), {0.0, 4.0, -5.0});
    nodes_nan.insert(nodes_nan.end(), {3.0, nan, nan, nan, nan, inf, 2.0, inf, -inf, -inf, 0.5, 1e12, 1e300});
    nodes_nan.insert(nodes_nan.end(), {-4.0});
    d.load_data(nodes_nan);
    ASSERT_EQ(d._patterns[0].nodes.size(), 3u);
    EXPECT_EQ(d._patterns[0].nodes[0].v, 0.0);
    EXPECT_EQ(d._patterns[0].nodes[2].curve, std::numeric_limits<int>::max());
    EXPECT_EQ(nodes_of(d, 1), (CurveNodes{{0, 0.5, 0, 0}}));  // a negative count: the centred node
    const Sequence out = d.get_data();
    EXPECT_EQ(out[13], 512.0);
    for (std::size_t i = 14; i < 14 + 512; ++i) EXPECT_TRUE(out[i] >= 0.0 && out[i] <= 1.0) << i;
}

TEST(AutomationLaneModel, CurveOperationsAndTheirAnswers) {
    using Json = nlohmann::ordered_json;
    AutomationLaneModel m;
    Json many = Json::array();
    for (int i = 29; i >= 0; --i) many.push_back({{"beat", i * 2.0}, {"value", 0.5}});
    EXPECT_EQ(m.apply_curve(many), std::make_pair(25, 5));
    EXPECT_EQ(m._nodes->size(), 25u);
    EXPECT_EQ(m._nodes->back().beat, 48.0);
    EXPECT_EQ(m._nodes, &m._patterns[0].nodes);

    EXPECT_EQ(m.apply_curve(Json::array({{{"beat", 80}, {"v", 1.5}, {"curve", 12}, {"tension", 3}}})), std::make_pair(1, 0));
    EXPECT_EQ(*m._nodes, (CurveNodes{{64, 1, 0, 1}}));
    EXPECT_EQ(m.apply_curve(Json::array({{{"beat", 2}}})), std::make_pair(1, 1));
    EXPECT_EQ(*m._nodes, (CurveNodes{{0, 0.5, 0, 0}}));
    EXPECT_EQ(m.apply_curve(Json()), std::make_pair(1, 0));
    // Entries that are not dictionaries or do not convert are dropped.
    const Json mixed = Json::array({5, {{"beat", "x"}, {"value", 1}}, {{"beat", 1}, {"value", nullptr}},
                                    {{"beat", 1}, {"value", 0.5}, {"curve", 2.5}}, {{"beat", "3"}, {"value", true}},
                                    {{"beat", 2}, {"value", 0.25}, {"curve", std::nan("")}}});
    EXPECT_EQ(m.apply_curve(mixed), std::make_pair(2, 4));
    EXPECT_EQ(*m._nodes, (CurveNodes{{1, 0.5, 2, 0}, {3, 1, 0, 0}}));

    m.apply_curve(Json::array({{{"beat", 4.123456}, {"value", 0.987654}, {"curve", 7}, {"tension", -0.33335}},
                               {{"beat", 0.5}, {"value", 1.2}}}));
    m.set_polarity(true);
    const Json dump = m.dump_curve();
    EXPECT_EQ(dump["nodes"][0]["beat"], 0.5);
    EXPECT_EQ(dump["nodes"][0]["value"], 1.0);
    EXPECT_EQ(dump["nodes"][0]["curve_name"], "Single curve");
    EXPECT_EQ(dump["nodes"][1]["beat"], 4.1235);
    EXPECT_EQ(dump["nodes"][1]["value"], 0.9877);
    EXPECT_EQ(dump["nodes"][1]["tension"], -0.3333);  // the binary value lies below the half
    EXPECT_EQ(round_digits(0.125, 2), 0.12);
    EXPECT_EQ(round_digits(0.375, 2), 0.38);
    EXPECT_EQ(dump["nodes"][1]["curve_name"], "Pulse");
    EXPECT_EQ(dump["loop_length"], 4.0);
    EXPECT_EQ(dump["loop_unit"], "beats");
    EXPECT_EQ(dump["polarity"], "bipolar");
    EXPECT_FALSE(dump.contains("loop_start"));
    // A curve index outside the list (from a file) is reported as text.
    m._nodes->front().curve = 14;
    EXPECT_EQ(m.dump_curve()["nodes"][0]["curve_name"], "14");

    EXPECT_EQ(m.set_loop(0)["applied"], 0.001);
    EXPECT_EQ(m.set_loop(100)["applied"], 64.0);
    EXPECT_EQ(m._patterns[0].loop_length, 64.0);
    EXPECT_EQ(m.loop_info(), (Json{{"length", 64.0}, {"unit", "beats"}, {"resolution_beats", nullptr}}));
    EXPECT_EQ(m.set_follow_actions(std::nullopt, std::nullopt, 20.0, 12.0)["applied"],
              (Json{{"order", 0}, {"start", 0}, {"end", 15}, {"repeats", 7}}));
    EXPECT_EQ(m.select_pattern(16), (Json{{"error", "pattern index 16 out of range 0..15"}}));
    EXPECT_EQ(m.set_mode(4)["applied"], 0);
    EXPECT_EQ(m.set_polarity(false), (Json{{"applied", "unipolar"}}));
    const Json rc = m.read_controls();
    EXPECT_EQ(rc["polarity"], "unipolar");
    EXPECT_EQ(rc["num_patterns"], 16);
    EXPECT_EQ(rc["mode_name"], "Gate");

    // value_at writes the live references back first; mirroring skips that.
    m.apply_curve(Json::array({{{"beat", 0}, {"value", 0}}, {{"beat", 4}, {"value", 1}}}));
    EXPECT_DOUBLE_EQ(m.value_at(2.0), 0.5);
    m._mirroring = true;
    m._loop_length = 9.0;
    m.get_data();
    EXPECT_EQ(m._patterns[0].loop_length, 64.0);
    m._mirroring = false;
    m.get_save_data();
    EXPECT_EQ(m._patterns[0].loop_length, 9.0);

    // The assistant's order: fill pattern 3 without an editor, then save.
    AutomationLaneModel a;
    a.select_pattern(3);
    a.apply_curve(Json::array({{{"beat", 1}, {"value", 0.25}}, {{"beat", 3}, {"value", 0.75}}}));
    a.set_loop(8);
    a.select_pattern(0);
    a.commit_live_refs();
    AutomationLaneModel b;
    b.load_data(a.get_save_data());
    EXPECT_EQ(b._patterns[3], (LanePattern{{{1, 0.25, 0, 0}, {3, 0.75, 0, 0}}, 0.0, 8.0}));
}

TEST(AutomationLaneModel, FullBankFeedLength) {
    AutomationLaneModel m;
    for (auto& p : m._patterns) {
        p.nodes.clear();
        for (int i = 0; i < 25; ++i) p.nodes.push_back({i * 2.0, (i % 5) / 4.0, i % 11, 0.1});
        p.loop_length = 16;
    }
    m._sync_live_refs();
    EXPECT_EQ(m.get_data().size(), 9867u);
}

// ---- the editor, offscreen

class AutomationLaneWidgetTest : public QtFixture {
public:
    void SetUp() override {
        widget = std::make_unique<AutomationLaneWidget>();
        widget->show();
        process_events();
        QObject::connect(widget.get(), &helpers::SequencerEditorFrame::sequence_changed, [this] { ++changes; });
    }
    void TearDown() override {
        widget.reset();
        QtFixture::TearDown();
    }
    AutomationLaneModel& m() { return widget->model(); }
    LaneView* lane() { return widget->lane; }

    void send(QEvent::Type type, const QPointF& scene, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* vp = lane()->viewport();
        const QPoint at = lane()->mapFromScene(scene);
        QMouseEvent e(type, QPointF(at), QPointF(vp->mapToGlobal(at)), button, buttons, mods);
        QApplication::sendEvent(vp, &e);
    }
    void drag(const QPointF& from, const QPointF& to, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, mods);
        if (to != from) send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, mods);
        send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, mods);
    }
    void click(const QPointF& at, Qt::KeyboardModifiers mods = Qt::NoModifier) { drag(at, at, mods); }
    QPointF node_point(const CurveNode& n) { return {n.beat * LANE_BEAT_W, lane()->v_to_y(n.v)}; }

    std::unique_ptr<AutomationLaneWidget> widget;
    int changes = 0;
};

TEST_F(AutomationLaneWidgetTest, DefaultsAndScreenshot) {
    EXPECT_EQ(widget->size(), QSize(564, 460));
    EXPECT_TRUE(widget->power_btn->isChecked());
    EXPECT_EQ(widget->mode_combo->currentText(), "Gate");
    EXPECT_EQ(widget->size_combo->currentText(), "Small");
    EXPECT_EQ(widget->zoom_slider->value(), 100);
    EXPECT_EQ(widget->zoom_slider->minimum(), 20);
    EXPECT_EQ(widget->pol_btn->text(), "Uni");
    EXPECT_FALSE(widget->pol_btn->isChecked());
    EXPECT_EQ(widget->grid_combo->currentText(), "1/4");
    EXPECT_TRUE(widget->scroll_btn->isChecked());
    EXPECT_FALSE(widget->follow_btn->isChecked());
    EXPECT_EQ(widget->order_combo->currentText(), "Forward");
    EXPECT_EQ(widget->start_combo->currentText(), "1");
    EXPECT_EQ(widget->end_combo->currentText(), "1");
    EXPECT_EQ(widget->repeats_combo->currentText(), "1");
    ASSERT_EQ(widget->bank_buttons.size(), 16u);
    EXPECT_TRUE(widget->bank_buttons[0]->isChecked());
    EXPECT_EQ(*m()._nodes, (CurveNodes{{0, 0.5, 0, 0}}));
    EXPECT_EQ(lane()->curve_path().size(), 2561);
    // Building changes no data and sends nothing.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(m().get_data().size(), 155u);

    widget->_place_node(4, 1.0);
    widget->_place_node(8, 0.2);
    widget->_set_segment_curve(1, 8);
    widget->set_polarity(true);
    process_events();
    const QImage shot = widget->grab().toImage();
    EXPECT_TRUE(shot.save("/tmp/automation_lane_panel.png"));
    // The curve is drawn in the control colour somewhere in the lane.
    const QColor control = node_constants::color("COLOR_CONTROL");
    int hits = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixelColor(x, y) == control) ++hits;
    EXPECT_GT(hits, 100);
}

TEST_F(AutomationLaneWidgetTest, WhichControlsEmit) {
    struct Row {
        const char* name;
        std::function<void()> act;
        int emits;
    };
    const Row rows[] = {
        {"Power", [&] { widget->power_btn->click(); }, 1},
        {"Mode", [&] { widget->mode_combo->setCurrentIndex(1); }, 1},
        {"Size", [&] { widget->size_combo->setCurrentIndex(1); }, 0},
        {"Zoom", [&] { widget->zoom_slider->setValue(150); }, 0},
        {"Pol", [&] { widget->pol_btn->click(); }, 1},
        {"Grid", [&] { widget->grid_combo->setCurrentIndex(4); }, 1},
        {"Quantize", [&] { widget->quant_btn->click(); }, 1},
        {"Paste without a copy", [&] { widget->paste_btn->click(); }, 0},
        {"Copy", [&] { widget->copy_btn->click(); }, 0},
        {"Paste", [&] { widget->paste_btn->click(); }, 1},
        {"Clear", [&] { widget->clear_btn->click(); }, 1},
        {"Scroll", [&] { widget->scroll_btn->click(); }, 1},
        {"Follow", [&] { widget->follow_btn->click(); }, 1},
        {"Order", [&] { widget->order_combo->setCurrentIndex(2); }, 1},
        {"Start", [&] { widget->start_combo->setCurrentIndex(3); }, 1},
        {"End", [&] { widget->end_combo->setCurrentIndex(5); }, 1},
        {"Rep", [&] { widget->repeats_combo->setCurrentIndex(7); }, 1},
        {"Bank", [&] { widget->bank_buttons[4]->click(); }, 1},
        {"Bank on the edit pattern", [&] { widget->bank_buttons[4]->click(); }, 1},
    };
    for (const Row& r : rows) {
        changes = 0;
        r.act();
        EXPECT_EQ(changes, r.emits) << r.name;
    }
    EXPECT_EQ(m()._zoom, 1.5);
    EXPECT_EQ(lane()->transform().m11(), 1.5);
    EXPECT_EQ(m()._size_idx, 1);
    EXPECT_EQ(widget->size(), QSize(1128, 920));
    EXPECT_EQ(widget->pol_btn->text(), "Bi");
    EXPECT_EQ(m()._grid_idx, 4);
    EXPECT_EQ(widget->_grid_beats(), 4.0);
    EXPECT_EQ(m()._edit_index, 4);
    const Sequence h = m().get_data();
    EXPECT_EQ(Sequence(h.begin(), h.begin() + 11), (Sequence{0, 1, 1, 1, 2, 3, 5, 7, 4, 0, 1}));
    // Loading pushes the fields back into the controls without a signal.
    AutomationLaneModel other;
    other._zoom = 0.2;
    changes = 0;
    widget->load_data(other.get_save_data());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(widget->power_btn->isChecked());
    EXPECT_EQ(widget->zoom_slider->value(), 20);
    EXPECT_EQ(widget->pol_btn->text(), "Uni");
    EXPECT_EQ(widget->order_combo->currentIndex(), 0);
    EXPECT_EQ(m()._grid_idx, 4);  // the grid is neither sent nor saved
    // A double-click on the zoom slider resets it to 100.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(widget->zoom_slider, &dbl);
    EXPECT_EQ(widget->zoom_slider->value(), 100);
}

TEST_F(AutomationLaneWidgetTest, PlacingSelectingMovingAndTheNodeLimit) {
    ASSERT_EQ(widget->_grid_beats(), 1.0);
    click({70, 100});
    ASSERT_EQ(m()._nodes->size(), 2u);
    EXPECT_EQ((*m()._nodes)[1].beat, 2.0);
    EXPECT_NEAR((*m()._nodes)[1].v, lane()->y_to_v(100), 1e-9);
    EXPECT_EQ(m()._selection, std::set<int>{1});
    EXPECT_EQ(changes, 1);
    // x 60 is beat 1.5: the tie goes to the even beat 2; the node at beat 2 is
    // at another height, so this places a second one.
    click({60, 200});
    ASSERT_EQ(m()._nodes->size(), 3u);
    EXPECT_EQ((*m()._nodes)[2].beat, 2.0);
    // A click in the ruler outside the loop does nothing.
    click({400, 10});
    EXPECT_EQ(m()._nodes->size(), 3u);

    // Shift-click extends over a contiguous range of beats.
    *m()._nodes = {{0, 0.5, 0, 0}, {8, 0.5, 0, 0}, {2, 0.5, 0, 0}, {6, 0.5, 0, 0}, {4, 0.5, 0, 0}, {10, 0.9, 0, 0}};
    widget->_rebake();
    click(node_point((*m()._nodes)[2]));
    EXPECT_EQ(m()._selection, std::set<int>{2});
    click(node_point((*m()._nodes)[1]), Qt::ShiftModifier);  // the fifth in beat order
    EXPECT_EQ(m()._selection, (std::set<int>{2, 4, 3, 1}));

    // A Shift drag moves the whole selection by the same offset, with one signal at the release.
    changes = 0;
    drag(node_point((*m()._nodes)[2]), {3 * LANE_BEAT_W, lane()->v_to_y(0.75)}, Qt::ShiftModifier);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ((*m()._nodes)[2].beat, 3.0);
    EXPECT_EQ((*m()._nodes)[1].beat, 9.0);
    EXPECT_NEAR((*m()._nodes)[4].v, 0.75, 0.02);
    EXPECT_EQ((*m()._nodes)[0].beat, 0.0);  // not selected

    // Zoom 2.0: a node 15 scene pixels away (30 device pixels) is missed, 4 away is hit.
    widget->zoom_slider->setValue(200);
    EXPECT_EQ(m()._zoom, 2.0);
    lane()->horizontalScrollBar()->setValue(0);
    const QPointF at10 = node_point((*m()._nodes)[5]);
    EXPECT_FALSE(lane()->_node_at(at10 + QPointF(15, 0)).has_value());
    EXPECT_EQ(lane()->_node_at(at10 + QPointF(4, 0)), 5);
    widget->zoom_slider->setValue(100);

    // The 26th node is refused (the log line goes to the canvas, absent here).
    m()._nodes->resize(25);
    widget->_rebake();
    changes = 0;
    widget->_place_node(30, 0.5);
    EXPECT_EQ(m()._nodes->size(), 25u);
    EXPECT_EQ(changes, 0);
    // The last node cannot be deleted.
    *m()._nodes = {{1, 0.5, 0, 0}};
    widget->_delete_node(0);
    EXPECT_EQ(m()._nodes->size(), 1u);
}

TEST_F(AutomationLaneWidgetTest, LoopDragsTensionDragAndQuantize) {
    // Right edge by 30 scene pixels (0.75 beats) with the grid at 1 beat: length 5.
    drag({160, 10}, {190, 10});
    EXPECT_EQ(m()._loop_length, 5.0);
    EXPECT_EQ(m()._patterns[0].loop_length, 5.0);
    EXPECT_EQ(changes, 1);
    // The centre moves the loop; the left edge stops one step before the right one.
    drag({100, 10}, {180, 10});
    EXPECT_EQ(m()._loop_start, 2.0);
    EXPECT_EQ(m()._loop_length, 5.0);
    drag({80, 10}, {600, 10});
    EXPECT_EQ(m()._loop_start, 6.0);
    EXPECT_EQ(m()._loop_length, 1.0);
    drag({240, 10}, {0, 10});
    EXPECT_EQ(m()._loop_start, 0.0);
    EXPECT_EQ(m()._loop_length, 7.0);
    // A loop starting at 62 can grow to 2 beats at most.
    m()._loop_start = 62;
    m()._loop_length = 1;
    widget->_on_loop_changed();
    lane()->horizontalScrollBar()->setValue(lane()->horizontalScrollBar()->maximum());
    drag({63 * 40, 10}, {63 * 40 + 200, 10});
    EXPECT_EQ(m()._loop_length, 2.0);
    lane()->horizontalScrollBar()->setValue(0);

    // Tension: 80 pixels up raise it by 1 (clamped), one signal at the release.
    *m()._nodes = {{0, 0.0, 0, 0}, {4, 1.0, 0, 0}};
    widget->_rebake();
    const QPointF handle = lane()->_tension_pos(widget->_sorted_nodes(), 0);
    EXPECT_EQ(handle.x(), 80.0);
    changes = 0;
    drag(handle, handle + QPointF(0, -40));
    EXPECT_DOUBLE_EQ((*m()._nodes)[0].tension, 0.5);
    EXPECT_EQ(changes, 1);

    // Quantize at "1/2" with nothing selected: 1.2 and 3.0 go to 2 and 4, 1.0 to 0 (ties to even).
    widget->grid_combo->setCurrentIndex(3);
    *m()._nodes = {{1.2, 0.5, 0, 0}, {3.0, 0.5, 0, 0}, {1.0, 0.5, 0, 0}};
    m()._selection.clear();
    widget->quant_btn->click();
    EXPECT_EQ((*m()._nodes)[0].beat, 2.0);
    EXPECT_EQ((*m()._nodes)[1].beat, 4.0);
    EXPECT_EQ((*m()._nodes)[2].beat, 0.0);

    // Clear keeps the loop; Copy on pattern 1, Paste on pattern 3.
    *m()._nodes = {{1, 0.2, 3, 0.5}, {5, 0.8, 0, 0}};
    m()._loop_start = 1;
    m()._loop_length = 3;
    widget->copy_btn->click();
    widget->bank_buttons[2]->click();
    EXPECT_EQ(m()._edit_index, 2);
    widget->paste_btn->click();
    EXPECT_EQ(m()._patterns[2], (LanePattern{{{1, 0.2, 3, 0.5}, {5, 0.8, 0, 0}}, 1.0, 3.0}));
    EXPECT_EQ(m()._loop_length, 3.0);
    widget->clear_btn->click();
    EXPECT_EQ(m()._patterns[2], (LanePattern{{{0, 0.5, 0, 0}}, 1.0, 3.0}));
    EXPECT_TRUE(m()._selection.empty());
}

TEST_F(AutomationLaneWidgetTest, ContextMenuNodeAgainstHandle) {
    *m()._nodes = {{0, 0.0, 0, 0.6}, {4, 1.0, 0, 0}, {8, 0.0, 0, 0}};
    widget->_rebake();
    // A right-click on a handle resets its tension: one signal, no menu.
    const QPointF handle = lane()->_tension_pos(widget->_sorted_nodes(), 0);
    changes = 0;
    EXPECT_TRUE(lane()->show_context_menu(handle, QPoint(0, 0)));
    EXPECT_EQ((*m()._nodes)[0].tension, 0.0);
    EXPECT_EQ(changes, 1);
    // Empty lane: the canvas's menu.
    EXPECT_FALSE(lane()->show_context_menu({600, 150}, QPoint(0, 0)));
    EXPECT_FALSE(lane()->show_context_menu({100, 10}, QPoint(0, 0)));

    // On a node the menu holds "Delete", and "Curve" only with one node selected
    // and an earlier neighbour.
    QStringList seen;
    QString pick;
    auto answer = [&] {
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            QStringList texts;
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) texts << a->text();
            seen = texts;
            for (QAction* a : menu->actions()) {
                if (a->text() == pick) {
                    menu->close();
                    a->trigger();
                    return;
                }
                if (a->menu() && !pick.isEmpty())
                    for (QAction* sub : a->menu()->actions())
                        if (sub->text() == pick) {
                            for (QAction* c : a->menu()->actions())
                                if (c->isChecked()) seen << "checked:" + c->text();
                            menu->close();
                            sub->trigger();
                            return;
                        }
            }
            menu->close();
        });
    };
    m()._selection = {1};
    pick = "Pulse";
    answer();
    EXPECT_TRUE(lane()->show_context_menu(node_point((*m()._nodes)[1]), QPoint(10, 10)));
    // The menu shows without a loop of its own; the choice runs after its handler.
    EXPECT_EQ((*m()._nodes)[0].curve, 0);
    process_events();
    EXPECT_EQ(seen, (QStringList{"Delete", "Curve", "checked:Single curve"}));
    EXPECT_EQ((*m()._nodes)[0].curve, 7);
    // The earliest node, or two selected: "Delete" alone.
    pick.clear();
    answer();
    EXPECT_TRUE(lane()->show_context_menu(node_point((*m()._nodes)[0]), QPoint(10, 10)));
    process_events();
    EXPECT_EQ(seen, QStringList{"Delete"});
    m()._selection = {1, 2};
    answer();
    lane()->show_context_menu(node_point((*m()._nodes)[2]), QPoint(10, 10));
    process_events();
    EXPECT_EQ(seen, QStringList{"Delete"});
    pick = "Delete";
    answer();
    lane()->show_context_menu(node_point((*m()._nodes)[2]), QPoint(10, 10));
    process_events();
    EXPECT_EQ(m()._nodes->size(), 2u);

    // A node and a handle both in reach: the node wins at equal distance, the
    // handle when it is nearer.
    *m()._nodes = {{0, 0.5, 4, 0.4}, {0.5, 0.5, 0, 0}};
    widget->_rebake();
    const QPointF h = lane()->_tension_pos(widget->_sorted_nodes(), 0);
    const QPointF n0 = node_point((*m()._nodes)[0]);
    ASSERT_EQ(h, n0 + QPointF(10, 0));
    ASSERT_TRUE(lane()->_tension_at(n0 + QPointF(5, 0)).has_value());
    ASSERT_EQ(lane()->_node_at(n0 + QPointF(5, 0)), 0);
    m()._selection.clear();
    seen.clear();
    pick.clear();
    answer();
    EXPECT_TRUE(lane()->show_context_menu(n0 + QPointF(5, 0), QPoint(10, 10)));
    process_events();
    EXPECT_EQ(seen, QStringList{"Delete"});
    EXPECT_EQ((*m()._nodes)[0].tension, 0.4);
    EXPECT_TRUE(lane()->show_context_menu(n0 + QPointF(6, 0), QPoint(10, 10)));
    EXPECT_EQ((*m()._nodes)[0].tension, 0.0);
}

TEST_F(AutomationLaneWidgetTest, PlayheadAndPainting) {
    m()._loop_start = 2;
    m()._loop_length = 4;
    widget->_rebake();
    widget->set_playhead_beat(10.5);
    EXPECT_TRUE(lane()->playhead->isVisible());
    EXPECT_EQ(lane()->playhead->pos(), QPointF(180, 20));
    widget->set_playhead_beat(-1);
    EXPECT_FALSE(lane()->playhead->isVisible());
    widget->set_playhead_beat(1.0);
    EXPECT_EQ(lane()->playhead->pos(), QPointF(120, 20));
    widget->power_btn->setChecked(false);
    widget->set_playhead_beat(1.0);
    EXPECT_FALSE(lane()->playhead->isVisible());
    widget->power_btn->setChecked(true);

    // A load only marks the path stale; the next paint rebuilds it.
    Sequence data = m().get_data();
    widget->load_data(data);
    EXPECT_EQ(lane()->curve_path_height(), -1.0);
    lane()->viewport()->repaint();
    EXPECT_EQ(lane()->curve_path_height(), lane()->_lane_h());
    // The curve is flat before the first node and after the last, whatever the loop.
    *m()._nodes = {{10, 0.25, 0, 0}, {20, 0.75, 0, 0}};
    widget->_rebake();
    const QPolygonF& path = lane()->curve_path();
    ASSERT_EQ(path.size(), 2561);
    EXPECT_EQ(path[0].y(), lane()->v_to_y(0.25));
    EXPECT_EQ(path[399].y(), lane()->v_to_y(0.25));
    EXPECT_EQ(path[2560].y(), lane()->v_to_y(0.75));
    EXPECT_EQ(path[600].y(), lane()->v_to_y(0.5));
}

// ---- on a canvas

class AutomationLaneNodeTest : public FakeEngineToolFixture {
protected:
    static NodeAutomationLane* proxy_of(nodes::ModuleNode* node) {
        return dynamic_cast<NodeAutomationLane*>(node->custom_ui_item);
    }
    nodes::ModuleNode* add_lane() {
        nodes::ModuleNode* node = tool->canvas->add_node("Automation Lane", 9000, 10000, nullptr, true);
        process_events();
        return node;
    }
};

TEST_F(AutomationLaneNodeTest, LogLinesSizesAndWhatIsSent) {
    nodes::ModuleNode* node = add_lane();
    ASSERT_NE(node, nullptr);
    NodeAutomationLane* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->zValue(), 10);
    AutomationLaneWidget* w = proxy->widget_instance();
    EXPECT_EQ(&w->model(), node->sequencer_model.get());
    const int id = node->node_id;
    FakeEngine::reset();

    w->_delete_node(0);
    EXPECT_EQ(bundle->count_containing("An Automation Lane always needs at least one node.", "WARN"), 1);
    for (int i = 1; i < 25; ++i) w->_place_node(i, 0.5);
    EXPECT_EQ(pushes(id), 24);
    w->_place_node(30, 0.5);
    EXPECT_EQ(bundle->count_containing("An Automation Lane can have at most 25 nodes.", "WARN"), 1);
    EXPECT_EQ(pushes(id), 24);

    // A Size change alone sends nothing; a Grid change sends the array.
    FakeEngine::reset();
    w->size_combo->setCurrentIndex(1);
    EXPECT_EQ(proxy->size().toSize(), QSize(1128, 920));
    EXPECT_EQ(pushes(id), 0);
    w->grid_combo->setCurrentIndex(0);
    EXPECT_EQ(pushes(id), 1);
    EXPECT_EQ(node->sequence_save_blob().value()[2], 1.0);

    // Loading a saved Big lane into a small editor resizes it and emits nothing.
    const Sequence saved = node->sequence_save_blob().value();
    w->size_combo->setCurrentIndex(0);
    EXPECT_EQ(proxy->size().toSize(), QSize(564, 460));
    FakeEngine::reset();
    int changes = 0;
    QObject::connect(proxy, &helpers::SequencerProxy::sequence_changed, [&] { ++changes; });
    proxy->load_data(saved);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(proxy->size().toSize(), QSize(1128, 920));
    EXPECT_EQ(w->size_combo->currentText(), "Big");
    EXPECT_EQ(w->model()._nodes->size(), 25u);

    // The proxy passes the panel's answers through.
    EXPECT_EQ(proxy->select_pattern(16)["error"], "pattern index 16 out of range 0..15");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(proxy->select_pattern(0)["applied"], 0);  // the edit pattern too
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(proxy->apply_curve(nlohmann::ordered_json::array({{{"beat", 1}, {"value", 0.3}, {"curve", 7}}})),
              std::make_pair(1, 0));
    EXPECT_EQ(proxy->dump_curve()["nodes"][0]["curve_name"], "Pulse");
    EXPECT_EQ(proxy->set_polarity(true)["applied"], "bipolar");
    EXPECT_EQ(w->pol_btn->text(), "Bi");
    EXPECT_EQ(proxy->read_controls()["polarity"], "bipolar");
    EXPECT_EQ(changes, 3);
}

TEST_F(AutomationLaneNodeTest, FollowMovesTheEditPatternAndLocksTheBank) {
    nodes::ModuleNode* node = add_lane();
    NodeAutomationLane* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    AutomationLaneWidget* w = proxy->widget_instance();
    proxy->set_follow(true);
    const int id = node->node_id;
    FakeEngine::reset();

    proxy->set_active_pattern(3, true);
    proxy->set_follow_locked(true);
    EXPECT_EQ(w->model()._edit_index, 3);
    EXPECT_EQ(w->model()._nodes, &w->model()._patterns[3].nodes);
    EXPECT_FALSE(w->model()._mirroring);
    EXPECT_TRUE(w->bank_buttons[3]->isChecked());
    for (QPushButton* b : w->bank_buttons) EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(pushes(id), 0);
    // A bank click while locked is undone.
    w->bank_buttons[5]->setEnabled(true);
    w->bank_buttons[5]->click();
    EXPECT_EQ(w->model()._edit_index, 3);
    EXPECT_FALSE(w->bank_buttons[5]->isChecked());
    EXPECT_EQ(pushes(id), 0);
    // Edits while following go into the playing pattern and are sent.
    w->_place_node(6, 0.9);
    EXPECT_EQ(w->model()._patterns[3].nodes.size(), 2u);
    EXPECT_EQ(pushes(id), 1);
    // The engine's -1: no playing colours, reported as -1.
    proxy->set_active_pattern(-1, true);
    EXPECT_EQ(w->read_controls()["playing_index"], -1);
    EXPECT_EQ(w->model()._edit_index, 3);
    // Stopping leaves the editor on the last played pattern, sent as the edit index.
    proxy->set_active_pattern(4, true);
    proxy->set_follow_locked(false);
    for (QPushButton* b : w->bank_buttons) EXPECT_TRUE(b->isEnabled());
    EXPECT_EQ(w->model()._edit_index, 4);
    EXPECT_EQ(node->engine_sequence_blob().value()[8], 4.0);
    node->update_transport(10.5, true);
    EXPECT_TRUE(w->lane->playhead->isVisible());
}

TEST_F(AutomationLaneNodeTest, CanvasRightClickReachesTheLane) {
    nodes::ModuleNode* node = add_lane();
    NodeAutomationLane* proxy = proxy_of(node);
    ASSERT_NE(proxy, nullptr);
    AutomationLaneWidget* w = proxy->widget_instance();
    canvas::DuderevCanvas* view = tool->canvas;
    view->resize(1400, 1000);
    view->show();
    *w->model()._nodes = {{0, 0.0, 0, 0.7}, {4, 1.0, 0, 0}};
    w->_rebake();
    process_events();
    // The handle of the segment, as a canvas point.
    const QPointF handle_scene = w->lane->_tension_pos(w->_sorted_nodes(), 0);
    const QPoint in_lane = w->lane->mapFromScene(handle_scene);
    const QPoint in_panel = w->lane->viewport()->mapTo(w, in_lane);
    const QPointF canvas_scene = proxy->mapToScene(QPointF(in_panel));
    view->centerOn(canvas_scene);
    process_events();
    const QPoint at = view->mapFromScene(canvas_scene);
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &e);
    EXPECT_EQ((*w->model()._nodes)[0].tension, 0.0);
    EXPECT_TRUE(e.isAccepted());
}

}  // namespace
