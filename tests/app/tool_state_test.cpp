// The remembered view state, the toolbar handlers, the tempo shown in DAW
// mode and the boot sequence, on the real tool, toolbar and canvas.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGraphicsEffect>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool_state.h"
#include "tools/generator_tovra_duderev/navigation.h"

using namespace duderev;
using namespace duderev::test;
namespace ts = duderev::tool_state;

// Stands in for the shell's boot animation.
class FakeBootOverlay : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // The signal goes out while the overlay is still whole; deletion waits for the event loop, so
    // receivers may still use the object.
    void finish() {
        emit animation_finished();
        deleteLater();
    }
signals:
    void animation_finished();
};

namespace {

// Off is a real size of 0, while a text without a size gives no value at all. The caller needs
// that difference: 0 switches the grid off, and no value leaves it unchanged.
TEST(ToolStatePureTest, GridTextsGiveTheirSize) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"Grid: Off", 0},           {"Grid: 10x10", 10}, {"Grid: 40x40", 40}, {"Grid: 140x140", 140},
        {"Grid: 260x260", 260},     {"no size", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(ts::grid_size_from_text(text), size) << text;
}

// Both tempi are rounded to one decimal and then compared. 99.96 becomes 100.0 and equals 100,
// while 120.05 as a float is slightly above the half, becomes 120.1 and differs from 120.
TEST(ToolStatePureTest, TempiAreComparedAtOneDecimal) {
    struct Case {
        double a, b;
        bool differs;
    };
    const Case cases[] = {
        {120.04, 120.0, false},
        {121.0, 120.0, true},
        {120.05, 120.0, false},  // 120.05 is stored just below the half
        {double(120.05f), 120.0, true},
        {120.25, 120.2, false},  // an exact half goes to the even digit
        {99.96, 100.0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ts::tempo_differs(c.a, c.b), c.differs) << c.a << " vs " << c.b;
}

// The overlay is a square of at most 833 a side that shrinks to the shorter side of its target: in
// the narrow case of 400 x 900 it must be 399 or 400 wide.
TEST(ToolStatePureTest, TheBootOverlayFitsInsideItsTarget) {
    struct Case {
        const char* label;
        QRect target;
    };
    const Case cases[] = {
        {"roomy", QRect(0, 40, 2000, 1000)},
        {"narrow", QRect(10, 40, 400, 900)},
        {"short", QRect(0, 0, 1200, 300)},
        {"empty", QRect(5, 5, 0, 0)},
    };
    for (const Case& c : cases) {
        const QRect placed = ts::boot_overlay_geometry(c.target);
        EXPECT_EQ(placed.width(), placed.height()) << c.label;
        EXPECT_LE(placed.width(), 833) << c.label;
        // An empty target cannot contain anything, so only the square shape and the upper limit
        // are checked for it.
        if (c.target.width() > 0) {
            EXPECT_TRUE(c.target.contains(placed)) << c.label;
            // One unit less than the best fit is allowed, to leave room for rounding.
            EXPECT_GE(placed.width(), std::min({c.target.width(), c.target.height(), 833}) - 1) << c.label;
        }
    }
    // Centred when it fits unscaled.
    EXPECT_EQ(ts::boot_overlay_geometry(QRect(0, 0, 2000, 1000)), QRect(999 - 416, 499 - 416, 833, 833));
}

// Builds the tool on settings that outlive it within a test, so a state can be stored, the tool
// rebuilt with `make_tool` and the state loaded again. `mgr` belongs to the current tool and
// changes with it.
class ToolStateTest : public QtFixture {
protected:
    void SetUp() override {
        // The fake engine's record is shared by all tests, so calls left from an earlier one are
        // cleared first.
        FakeEngine::reset();
        bundle = std::make_unique<ToolContextBundle>(home);
        bundle->settings->set("check_updates_on_launch", false);
        make_tool();
    }
    void TearDown() override {
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    void make_tool() {
        // The old tool is destroyed first, so two tools never work on the same context at once.
        tool.reset();
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        // The manager of the former tool is gone, so the pointer has to be fetched anew after each
        // rebuild.
        mgr = tool->tool_state_mgr;
        ASSERT_NE(mgr, nullptr);
    }
    void attach_engine(float engine_bpm = 120.0f) {
        // The lambdas capture nothing, so the tempo sits in a static variable that each call
        // overwrites. The getter records no call, which lets a test demand an empty record
        // although the tempo was read.
        static float bpm;
        bpm = engine_bpm;
        tool->engine_lib = FakeEngine::make();
        tool->engine_lib->engine_set_master_volume = [](float v) { FakeEngine::rec("master_volume", v); };
        tool->engine_lib->engine_set_max_polyphony = [](int v) { FakeEngine::rec("max_polyphony", v); };
        tool->engine_lib->engine_set_bpm = [](float v) { FakeEngine::rec("bpm", v); };
        tool->engine_lib->engine_get_bpm = [] { return bpm; };
    }
    Json stored() const { return bundle->settings->get("tool_state"); }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    ToolStateManager* mgr = nullptr;
};

TEST_F(ToolStateTest, FirstRunShowsGridFortyTheMinimapAndAllWires) {
    // False means that nothing was stored, yet the defaults are applied to toolbar and canvas all
    // the same.
    EXPECT_FALSE(mgr->_load_settings());
    EXPECT_EQ(tool->toolbar->grid_combo->currentText(), "Grid: 40x40");
    EXPECT_EQ(tool->canvas->grid(), 40);
    EXPECT_TRUE(tool->toolbar->minimap_btn->isChecked());
    EXPECT_TRUE(tool->canvas->minimap_visible);
    EXPECT_EQ(tool->toolbar->get_wire_mode(), "show");
    mgr->_save_settings();
    const Json expected = Json::parse(R"({"sr_index": 0, "grid_index": 4, "minimap_checked": true,
        "animate_enabled": false, "magnetic_wires": true, "canvas_dark_mode": false, "minimap_size": "Medium",
        "wire_mode": "show"})");
    // The dumped texts are compared, so the order of the keys counts as well as their values. Grid
    // index 4 is the entry for 40.
    EXPECT_EQ(stored().dump(), expected.dump());
}

TEST_F(ToolStateTest, AStoredStateIsRestoredWholeAndReadBackTheSame) {
    const Json state = Json::parse(R"({"sr_index": 2, "grid_index": 6, "minimap_checked": false,
        "animate_enabled": true, "magnetic_wires": false, "canvas_dark_mode": true, "minimap_size": "Large",
        "wire_mode": "solo"})");
    // Every value here differs from its default, so a key that is not restored shows up. Grid
    // index 6 stands for a size of 100.
    bundle->settings->set("tool_state", state);
    EXPECT_TRUE(mgr->_load_settings());
    EXPECT_EQ(tool->_current_sr_idx, 2);
    EXPECT_EQ(tool->canvas->grid(), 100);
    EXPECT_FALSE(tool->canvas->minimap_visible);
    EXPECT_TRUE(tool->_animate_enabled);
    EXPECT_FALSE(tool->canvas->magnetic_wires_enabled);
    EXPECT_TRUE(tool->canvas->dark_mode);
    EXPECT_EQ(tool->canvas->minimap_size, "Large");
    EXPECT_EQ(tool->canvas->wire_mode, "solo");
    EXPECT_EQ(mgr->_get_tool_state().dump(), state.dump());
}

// A bad key costs only itself. With a grid index of 99 the grid falls back to 40, while the "hide"
// stored beside it is still used.
TEST_F(ToolStateTest, MissingOrUnusableKeysFallBackOneByOne) {
    struct Case {
        const char* label;
        Json record;
        int grid;
        const char* wire_mode;
        const char* minimap_size;
    };
    const Case cases[] = {
        {"only the grid", {{"grid_index", 0}}, 0, "show", "Medium"},
        {"kinds that do not fit", {{"grid_index", "big"}, {"wire_mode", 3}, {"minimap_size", "Huge"}}, 40, "show",
         "Medium"},
        {"grid index out of range", {{"grid_index", 99}, {"wire_mode", "hide"}}, 40, "hide", "Medium"},
        {"sample rate out of range", {{"sr_index", 9}, {"minimap_size", "Small"}}, 40, "show", "Small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        bundle->settings->set("tool_state", c.record);
        // A new tool for each record, so that no value from the previous case can pass for a
        // default.
        make_tool();
        EXPECT_TRUE(mgr->_load_settings());
        EXPECT_EQ(tool->canvas->grid(), c.grid);
        EXPECT_EQ(tool->toolbar->get_wire_mode(), c.wire_mode);
        EXPECT_EQ(tool->_minimap_size, c.minimap_size);
        EXPECT_EQ(tool->_current_sr_idx, 0);
        EXPECT_TRUE(tool->_magnetic_wires_enabled);
        EXPECT_FALSE(tool->_dark_mode_enabled);
        EXPECT_FALSE(tool->_animate_enabled);
    }
    // Falling back key by key is silent; only a state that is no record at all is reported.
    EXPECT_EQ(bundle->count_containing("Failed to load previous patch state"), 0);
}

TEST_F(ToolStateTest, AStoredStateThatIsNotARecordIsReportedAndSkipped) {
    // The whole entry is a plain string, so there are no keys to fall back on: loading reports
    // failure and logs one warning.
    bundle->settings->data()["tool_state"] = "junk";
    EXPECT_FALSE(mgr->_load_settings());
    EXPECT_EQ(bundle->count_containing("Failed to load previous patch state: ", "WARN"), 1);
}

TEST_F(ToolStateTest, VoiceCountChangesOnlyWhileTheEngineIsOff) {
    attach_engine();
    tool->toolbar->set_engine_state(true);
    mgr->_set_polyphony(3);
    // Index 7 is the eight voices set at the start, and it stays while the engine runs. The
    // refused call reaches neither the engine nor the dirty flag.
    EXPECT_EQ(tool->_current_poly_idx, 7);
    EXPECT_EQ(bundle->count_containing("Polyphony change ignored: stop the audio engine first.", "WARN"), 1);
    EXPECT_TRUE(FakeEngine::only({"max_polyphony"}).empty());
    EXPECT_FALSE(tool->_is_dirty);

    tool->toolbar->set_engine_state(false);
    mgr->_set_polyphony(3);
    EXPECT_EQ(tool->_current_poly_idx, 3);
    // The index counts from 0, so index 3 is sent as 4 voices.
    EXPECT_EQ(FakeEngine::only({"max_polyphony"}), std::vector<std::string>{"max_polyphony(4)"});
    EXPECT_TRUE(tool->_is_dirty);
    // The change is not put into the history at once; it starts the timer that records it later.
    EXPECT_TRUE(tool->_history_timer->isActive());
}

TEST_F(ToolStateTest, VolumeAndTempoReachTheEngineAndMarkThePatch) {
    attach_engine();
    mgr->_on_master_vol_changed(80);
    // The control works in percent and the engine in a share of 1, so 80 becomes 0.8.
    EXPECT_EQ(FakeEngine::only({"master_volume"}), std::vector<std::string>{"master_volume(0.8)"});
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_TRUE(tool->_history_timer->isActive());

    // The marks left by the volume change are cleared, or they would hide what the tempo change
    // does.
    tool->_is_dirty = false;
    tool->_history_timer->stop();
    // In DAW mode the tempo comes from the host, so a change in the toolbar is not sent to the
    // engine and does not mark the patch.
    tool->_daw_mode_active = true;
    mgr->_on_global_bpm_changed(133);
    EXPECT_TRUE(FakeEngine::only({"bpm"}).empty());
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_FALSE(tool->_history_timer->isActive());

    tool->_daw_mode_active = false;
    mgr->_on_global_bpm_changed(133);
    EXPECT_EQ(FakeEngine::only({"bpm"}), std::vector<std::string>{"bpm(133)"});
    EXPECT_TRUE(tool->_is_dirty);
}

TEST_F(ToolStateTest, TheHostTempoIsShownWithoutBeingSentMarkedOrRecorded) {
    struct Case {
        float host;
        double shown;
    };
    const Case cases[] = {{120.04f, 120.0}, {121.0f, 121.0}, {87.5f, 87.5}};
    for (const Case& c : cases) {
        // Each case starts from 120. Setting the box can itself mark the patch and start the
        // timer, so both are cleared afterwards.
        tool->toolbar->bpm_spinbox->setValue(120.0);
        tool->_is_dirty = false;
        tool->_history_timer->stop();
        attach_engine(c.host);
        FakeEngine::reset();
        tool->_daw_mode_active = true;
        // The box shows the host's tempo, but its change must not be taken for the user's: it
        // would be sent back to the engine, mark the patch and add to the history. 120.04 equals
        // 120.0 at one decimal, so the box stays at 120.
        mgr->_reflect_daw_bpm();
        EXPECT_DOUBLE_EQ(tool->toolbar->bpm_spinbox->value(), c.shown) << c.host;
        EXPECT_FALSE(tool->_is_dirty);
        EXPECT_FALSE(tool->_history_timer->isActive());
        EXPECT_TRUE(FakeEngine::calls().empty());
    }
}

TEST_F(ToolStateTest, ViewHandlersSaveTheStateOrWaitForTheNextSave) {
    mgr->_set_sample_rate(1);
    // The sample rate marks the patch and is stored at once, before any call to `_save_settings`.
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(stored()["sr_index"], 1);

    mgr->_toggle_animation(true);
    EXPECT_EQ(stored()["animate_enabled"], true);
    mgr->_toggle_magnetic_wires(false);
    EXPECT_FALSE(tool->canvas->magnetic_wires_enabled);
    EXPECT_EQ(stored()["magnetic_wires"], false);
    mgr->_set_minimap_size("Small");
    EXPECT_EQ(tool->canvas->minimap_size, "Small");
    EXPECT_EQ(stored()["minimap_size"], "Small");

    mgr->_on_grid_changed("Grid: 140x140");
    EXPECT_EQ(tool->canvas->grid(), 140);
    // A text without a size is ignored, so the grid keeps its 140 instead of being switched off.
    mgr->_on_grid_changed("no size here");
    EXPECT_EQ(tool->canvas->grid(), 140);
    mgr->_on_grid_changed("Grid: Off");
    EXPECT_EQ(tool->canvas->grid(), 0);

    mgr->_sync_zoom_slider(3);
    EXPECT_EQ(tool->toolbar->zoom_slider->value(), 3);
}

TEST_F(ToolStateTest, TheNksMapNeedsDeveloperMode) {
    // Without developer mode the request ends in a single warning.
    mgr->_toggle_nks(true);
    EXPECT_EQ(bundle->count_containing("NKS Map: blocked — developer mode is not enabled "
                                       "(tldeveloper.txt not present at launch).",
                                       "WARN"),
              1);
}

TEST_F(ToolStateTest, TheBootSequenceBlursTheCanvasOnlyWhileTheAnimationPlays) {
    tool->resize(1200, 800);
    // The window has to be shown, because a child widget only counts as visible when its parents
    // are.
    tool->show();
    // The overlay deletes itself after the animation, and a QPointer turns null then instead of
    // dangling.
    QPointer<FakeBootOverlay> overlay;
    // The manager creates its overlay through this hook, so the test can put in one that ends on
    // command.
    mgr->make_boot_overlay = [&overlay](QWidget* parent) {
        overlay = new FakeBootOverlay(parent);
        return overlay.data();
    };
    mgr->_start_boot_sequence();
    ASSERT_TRUE(overlay);
    // The blur is already in place when the call returns, before any event is processed.
    EXPECT_NE(tool->canvas->graphicsEffect(), nullptr);
    process_events();
    EXPECT_TRUE(overlay->isVisible());
    // The canvas is mapped into window coordinates so that its rectangle can be compared with the
    // overlay's geometry, which is relative to the overlay's parent.
    const QRect canvas_rect(tool->canvas->mapTo(tool->window(), QPoint(0, 0)), tool->canvas->size());
    EXPECT_TRUE(canvas_rect.contains(overlay->geometry()));
    overlay->finish();
    process_events();
    EXPECT_EQ(tool->canvas->graphicsEffect(), nullptr);

    // With the animation switched off nothing is blurred.
    bundle->settings->set("loading_animation_enabled", false);
    // Emptied by hand, so that a value found after the next call would mean a second overlay was
    // made.
    overlay = nullptr;
    mgr->_start_boot_sequence();
    EXPECT_FALSE(overlay);
    EXPECT_EQ(tool->canvas->graphicsEffect(), nullptr);
    process_events();
    // Checked again after the events have run, in case the blur was only put off.
    EXPECT_EQ(tool->canvas->graphicsEffect(), nullptr);
}

}  // namespace

#include "tool_state_test.moc"
