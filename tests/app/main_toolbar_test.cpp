// The main toolbar: its readout, eliding, preset and wire-mode states, the
// setters that must not echo signals, and its look.
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/tool_context.h"

namespace duderev {
namespace {

using test::process_events;
using test::QtFixture;
namespace nc = node_constants;

// Each test gets a new toolbar, so smoothing, counters and button states start fresh. The context
// is declared first and therefore outlives the toolbar that was given its pointer.
class MainToolbarTest : public QtFixture {
protected:
    // Builds a context without settings or a log, which is enough for the toolbar. The developer
    // flag decides whether the toolbar creates its NKS button.
    std::unique_ptr<ToolContext> make_context(bool developer) {
        DevFlags flags;
        flags.developer = developer;
        return std::make_unique<ToolContext>(nullptr, home.path(), home.path() + "/s.json", nullptr, nullptr, nullptr,
                                             nullptr, ToolContext::LogToggleCallback{}, flags);
    }
    void SetUp() override {
        ctx = make_context(false);
        bar = std::make_unique<MainToolbar>(ctx.get());
        bar->resize(1100, 80);
    }
    // Judges the colour by the style sheet text, so the toolbar needn't be shown or painted.
    bool readout_red() const { return bar->cpu_label->styleSheet().contains(nc::text("COLOR_ERROR")); }

    std::unique_ptr<ToolContext> ctx;
    std::unique_ptr<MainToolbar> bar;
};

TEST_F(MainToolbarTest, DspReadoutSmoothsRefreshesEverySixthAndHasHysteresis) {
    EXPECT_EQ(bar->cpu_label->text(), "DSP: 0.0%");
    struct Step {
        double load;
        int calls;
        QString shown;
        bool red;
    };
    // The rows build on each other, since smoothing, refresh count and colour carry over. The
    // values fit a step of 15 % towards the load per call: six calls at 90 give 90 * (1 - 0.85^6)
    // = 56.1, twelve give 77.2 and eighteen give 85.2. At 82 the readout lies between the two
    // limits and keeps its red; from there six calls at 60 give 68.3.
    const Step steps[] = {
        {90.0, 5, "DSP: 0.0%", false},   // nothing shown before the sixth call
        {90.0, 1, "DSP: 56.1%", false},  // six smoothing steps
        {90.0, 6, "DSP: 77.2%", false},
        {90.0, 5, "DSP: 77.2%", false},
        {90.0, 1, "DSP: 85.2%", true},   // engages at 85
        {82.0, 30, "DSP: 82.0%", true},  // stays above 80
        {60.0, 6, "DSP: 68.3%", false},  // falls below 80: dim again
    };
    for (const Step& s : steps) {
        for (int i = 0; i < s.calls; ++i) bar->update_cpu(s.load);
        EXPECT_EQ(bar->cpu_label->text(), s.shown);
        EXPECT_EQ(readout_red(), s.red) << s.shown.toStdString();
    }
}

TEST_F(MainToolbarTest, DspReadoutZeroResets) {
    // Eighteen calls end on a refresh, with the smoothed value at about 89.9 and so above the
    // limit of 85.
    for (int i = 0; i < 18; ++i) bar->update_cpu(95.0);
    ASSERT_TRUE(readout_red());
    // A load of zero skips both the smoothing and the wait for the sixth call: text, colour and
    // value reset within this one call.
    bar->update_cpu(0.0);
    EXPECT_EQ(bar->cpu_label->text(), "DSP: 0.0%");
    EXPECT_FALSE(readout_red());
    EXPECT_EQ(bar->smoothed_cpu(), 0.0);
    // The count starts over too: five more calls show nothing new.
    for (int i = 0; i < 5; ++i) bar->update_cpu(50.0);
    EXPECT_EQ(bar->cpu_label->text(), "DSP: 0.0%");
    // The sixth call after the reset shows 50 * (1 - 0.85^6) = 31.1. Had the old 89.9 been kept,
    // the readout would stand at about 65.
    bar->update_cpu(50.0);
    EXPECT_EQ(bar->cpu_label->text(), "DSP: 31.1%");
}

TEST_F(MainToolbarTest, PatchNameElidesInTheMiddleAndKeepsTheDirtyMark) {
    // The button needs its real width from the layout, and a hidden widget would get its resize
    // event only once it is shown, which the last part of this test depends on.
    bar->show();
    process_events();
    const QString long_name = "A very long patch name that will never fit into the patch button of the toolbar at all";
    struct Case {
        QString name;
        bool dirty;
        bool elided;
    };
    for (const Case& c : {Case{"Pad", false, false}, Case{"Pad", true, false}, Case{long_name, true, true},
                          Case{long_name, false, true}}) {
        SCOPED_TRACE(c.name.toStdString() + (c.dirty ? " dirty" : ""));
        bar->update_filename(c.name, c.dirty);
        const QString shown = bar->tovras_btn->text();
        EXPECT_EQ(shown.endsWith("*"), c.dirty);
        EXPECT_EQ(shown.contains(QStringLiteral("…")), c.elided);
        if (!c.elided) EXPECT_EQ(shown, c.name + (c.dirty ? "*" : ""));
        // The text may use the button's width less 32 pixels, but never less than 88: a width of
        // 200 leaves 168, and a width of 100 still gives 88. The dirty mark counts towards this
        // width, so room for it must be kept when the name is cut.
        const int budget = std::max(bar->tovras_btn->width() - 32, 88);
        EXPECT_LE(bar->tovras_btn->fontMetrics().horizontalAdvance(shown), budget);
        if (c.elided) EXPECT_TRUE(shown.startsWith("A very"));
    }
    // Narrowing the button re-elides on resize.
    bar->update_filename(long_name, true);
    const QString wide = bar->tovras_btn->text();
    // Resized directly, without a new update_filename(), so the toolbar must remember the full
    // name and the dirty flag to cut the text again.
    bar->tovras_btn->resize(200, 30);
    EXPECT_LT(bar->tovras_btn->text().size(), wide.size());
    EXPECT_TRUE(bar->tovras_btn->text().endsWith("*"));
}

TEST_F(MainToolbarTest, PresetsState) {
    const QString no_presets = QStringLiteral("No presets for this tovra yet — save one with +");
    struct Case {
        bool enabled;
        QString label;
        std::optional<int> count;
        bool steps;
        QString shown;
        QString presets_tip, plus_tip, step_tip;
    };
    // A count of 0 turns stepping off, while an unknown count leaves it on. The last row shows
    // that a disabled state wins over the rest: the label "Warm" and the count 5 are ignored and
    // the button falls back to "Presets".
    const Case cases[] = {
        {true, "Warm", 0, false, "Warm", "Browse Presets", "Save current state as a preset for this tovra", no_presets},
        {true, "Warm", 3, true, "Warm", "Browse Presets", "Save current state as a preset for this tovra",
         "Previous preset (wraps)"},
        {true, "Presets", std::nullopt, true, "Presets", "Browse Presets",
         "Save current state as a preset for this tovra", "Previous preset (wraps)"},
        {false, "Warm", 5, false, "Presets", "Save the tovra first to enable presets",
         "Save the tovra first to enable preset saving", "Save the tovra first to enable preset browsing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString() + " " + c.step_tip.toStdString());
        // The same toolbar takes one row after another, so each call must replace texts, tips and
        // states left by the row before.
        bar->set_presets_state(c.enabled, c.label, c.count);
        EXPECT_EQ(bar->presets_btn->isEnabled(), c.enabled);
        EXPECT_EQ(bar->preset_save_btn->isEnabled(), c.enabled);
        EXPECT_EQ(bar->preset_prev_btn->isEnabled(), c.steps);
        EXPECT_EQ(bar->preset_next_btn->isEnabled(), c.steps);
        EXPECT_EQ(bar->presets_btn->text(), c.shown);
        EXPECT_EQ(bar->presets_btn->toolTip(), c.presets_tip);
        EXPECT_EQ(bar->preset_save_btn->toolTip(), c.plus_tip);
        EXPECT_EQ(bar->preset_prev_btn->toolTip(), c.step_tip);
    }
}

TEST_F(MainToolbarTest, StartsWithPresetsDisabled) {
    // A braced list in a for loop needs a single element type, so the cast brings presets_btn to
    // the type of the other three.
    for (QPushButton* b : {static_cast<QPushButton*>(bar->presets_btn), bar->preset_save_btn, bar->preset_prev_btn,
                           bar->preset_next_btn})
        EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(bar->tovras_btn->text(), "Untitled");
}

TEST_F(MainToolbarTest, WireModeSettersAreSilentClicksAreNot) {
    QSignalSpy modes(bar.get(), &MainToolbar::wire_mode_changed);
    EXPECT_EQ(bar->get_wire_mode(), "show");
    struct Case {
        QString set, got;
    };
    // An unknown or empty mode falls back to "show" instead of keeping the current one: "bogus"
    // follows "hide" and still ends in "show".
    for (const Case& c : {Case{"solo", "solo"}, Case{"hide", "hide"}, Case{"bogus", "show"}, Case{"", "show"}})
        {
        bar->set_wire_mode(c.set);
        EXPECT_EQ(bar->get_wire_mode(), c.got) << c.set.toStdString();
    }
    EXPECT_EQ(modes.count(), 0);
    // The setters above left the mode at "show", so the first click is a real change. Three clicks
    // with one repeat give two signals.
    bar->wire_solo_btn->click();
    bar->wire_solo_btn->click();  // already checked: no second emission
    bar->wire_hide_btn->click();
    ASSERT_EQ(modes.count(), 2);
    EXPECT_EQ(modes[0][0].toString(), "solo");
    EXPECT_EQ(modes[1][0].toString(), "hide");
}

TEST_F(MainToolbarTest, EnginePlayAndDawSetters) {
    QSignalSpy engine(bar.get(), &MainToolbar::engine_toggled);
    QSignalSpy play(bar.get(), &MainToolbar::play_toggled);

    bar->set_engine_state(true);
    EXPECT_TRUE(bar->engine_btn->isChecked());
    // The voice count can't be changed while the engine runs; the setter locks the list and frees
    // it again.
    EXPECT_FALSE(bar->voices_combo->isEnabled());
    bar->set_engine_state(false);
    EXPECT_TRUE(bar->voices_combo->isEnabled());
    // Without keyboard focus the button can't be toggled by a space key pressed while working
    // elsewhere.
    EXPECT_EQ(bar->engine_btn->focusPolicy(), Qt::NoFocus);

    bar->set_play_state(true);
    EXPECT_TRUE(bar->play_btn->isChecked());
    EXPECT_EQ(bar->play_btn->toolTip(), "Stop Transport");
    bar->set_play_state(false);
    EXPECT_EQ(bar->play_btn->toolTip(), "Play Transport");
    // Counts can't be negative, so a sum of zero proves that neither setter emitted its signal.
    EXPECT_EQ(engine.count() + play.count(), 0);

    // The setter left the engine off, so this click switches it on and the signal carries true.
    bar->engine_btn->click();
    ASSERT_EQ(engine.count(), 1);
    EXPECT_TRUE(engine[0][0].toBool());

    EXPECT_EQ(bar->clock_btn->toolTip(), "Clock source: Internal (the app's own transport)");
    bar->set_daw_mode(true);
    EXPECT_EQ(bar->clock_btn->toolTip(), "Clock source: DAW Sync (synced to the host's transport)");
    // In this mode the tempo and transport come from the host, so their controls are locked. The
    // engine button stays usable.
    EXPECT_FALSE(bar->bpm_spinbox->isEnabled());
    EXPECT_FALSE(bar->play_btn->isEnabled());
    EXPECT_FALSE(bar->rewind_btn->isEnabled());
    EXPECT_TRUE(bar->engine_btn->isEnabled());
    bar->_apply_theme();  // keeps the DAW look
    EXPECT_EQ(bar->clock_btn->toolTip(), "Clock source: DAW Sync (synced to the host's transport)");
    EXPECT_FALSE(bar->play_btn->isEnabled());
    bar->set_daw_mode(false);
    EXPECT_TRUE(bar->bpm_spinbox->isEnabled() && bar->play_btn->isEnabled() && bar->rewind_btn->isEnabled());
}

TEST_F(MainToolbarTest, NksToggleOnlyInDeveloperMode) {
    // Outside developer mode the button isn't created at all, rather than hidden, so code that
    // uses nks_btn must check for null.
    EXPECT_EQ(bar->nks_btn, nullptr);
    auto dev_ctx = make_context(true);
    MainToolbar dev_bar(dev_ctx.get());
    ASSERT_NE(dev_bar.nks_btn, nullptr);
    QSignalSpy nks(&dev_bar, &MainToolbar::nks_toggled);
    dev_bar.nks_btn->click();
    ASSERT_EQ(nks.count(), 1);
    EXPECT_TRUE(nks[0][0].toBool());
}

TEST_F(MainToolbarTest, DropDownsTempoAndVolume) {
    QStringList grid;
    for (int i = 0; i < bar->grid_combo->count(); ++i) grid << bar->grid_combo->itemText(i);
    EXPECT_EQ(grid, (QStringList{"Grid: Off", "Grid: 10x10", "Grid: 20x20", "Grid: 30x30", "Grid: 40x40",
                                 "Grid: 60x60", "Grid: 100x100", "Grid: 140x140", "Grid: 200x200", "Grid: 260x260"}));
    QSignalSpy grid_spy(bar.get(), &MainToolbar::grid_changed);
    // The grid signal carries the text of the entry, not its index.
    bar->grid_combo->setCurrentIndex(4);
    ASSERT_EQ(grid_spy.count(), 1);
    EXPECT_EQ(grid_spy[0][0].toString(), "Grid: 40x40");

    ASSERT_EQ(bar->voices_combo->count(), 16);
    EXPECT_EQ(bar->voices_combo->itemText(0), "1");
    EXPECT_EQ(bar->voices_combo->itemText(15), "16");
    QSignalSpy poly(bar.get(), &MainToolbar::polyphony_changed);
    bar->voices_combo->setCurrentIndex(7);
    ASSERT_EQ(poly.count(), 1);
    // Here the signal carries the row, not the number of voices: the list starts at "1", so row 7
    // means 8 voices.
    EXPECT_EQ(poly[0][0].toInt(), 7);

    EXPECT_EQ(bar->bpm_spinbox->minimum(), 20.0);
    EXPECT_EQ(bar->bpm_spinbox->maximum(), 300.0);
    EXPECT_EQ(bar->bpm_spinbox->decimals(), 1);
    EXPECT_EQ(bar->bpm_spinbox->value(), 120.0);
    QSignalSpy bpm(bar.get(), &MainToolbar::bpm_changed);
    bar->bpm_spinbox->setValue(133.3);
    ASSERT_EQ(bpm.count(), 1);
    EXPECT_DOUBLE_EQ(bpm[0][0].toDouble(), 133.3);

    QSignalSpy vol(bar.get(), &MainToolbar::vol_changed);
    KnobWidget* dial = bar->vol_dial;
    EXPECT_EQ(dial->value, 80.0);
    EXPECT_EQ(dial->size(), QSize(30, 30));
    // Values outside 0 to 100 are clamped, so 140 becomes 100 and -3 becomes 0. Setting the dial
    // from code emits nothing, in contrast to the tempo box above.
    dial->setValue(140.0);
    EXPECT_EQ(dial->value, 100.0);
    dial->setValue(-3.0);
    EXPECT_EQ(dial->value, 0.0);
    EXPECT_EQ(vol.count(), 0);
    // A double click restores 80 and does emit, as it comes from the user. It also brings press
    // and release events, so the test looks at the last signal and not at an exact count.
    QTest::mouseDClick(dial, Qt::LeftButton);
    ASSERT_GE(vol.count(), 1);
    EXPECT_EQ(vol.last()[0].toDouble(), 80.0);
    // Dragging up 20 px adds 10 % of the range.
    vol.clear();
    // The drag starts from the 80 that the double click restored, so 10 % of the 0 to 100 range
    // ends at 90.
    QTest::mousePress(dial, Qt::LeftButton, {}, QPoint(15, 25));
    // The move event is built by hand because QTest::mouseMove() can't say that a button is held,
    // and a drag needs the left button in its state.
    QMouseEvent move(QEvent::MouseMove, QPointF(15, 5), dial->mapToGlobal(QPointF(15, 5)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dial, &move);
    QTest::mouseRelease(dial, Qt::LeftButton, {}, QPoint(15, 5));
    // Only the move changes the value; the press and the release must not add signals.
    ASSERT_EQ(vol.count(), 1);
    EXPECT_NEAR(vol[0][0].toDouble(), 90.0, 1e-9);
}

TEST_F(MainToolbarTest, ZoomSliderDoubleClickReturnsToZero) {
    QSignalSpy zoom(bar.get(), &MainToolbar::zoom_changed);
    // The range comes first, since a slider clamps its value to the range and -4 needs a minimum
    // below zero. Setting -4 emits once and the return to 0 emits again, hence at least two
    // signals.
    bar->zoom_slider->setRange(-10, 5);
    bar->zoom_slider->setValue(-4);
    QTest::mouseDClick(bar->zoom_slider, Qt::LeftButton);
    EXPECT_EQ(bar->zoom_slider->value(), 0);
    ASSERT_GE(zoom.count(), 2);
    EXPECT_EQ(zoom.last()[0].toInt(), 0);
}

TEST_F(MainToolbarTest, ButtonSignals) {
    struct Case {
        // A pointer to member doesn't convert between field types, so just the fields declared as
        // QPushButton* fit in this table.
        QPushButton* MainToolbar::*button;
        // Signals are named by text, so ones with and without a bool argument can share the table.
        const char* signal;
    };
    const Case cases[] = {
        {&MainToolbar::menu_btn, SIGNAL(menu_clicked())},
        {&MainToolbar::rewind_btn, SIGNAL(rewind_clicked())},
        {&MainToolbar::about_btn, SIGNAL(about_clicked())},
        {&MainToolbar::new_btn, SIGNAL(patch_new_requested())},
        {&MainToolbar::load_btn, SIGNAL(patch_load_requested())},
        {&MainToolbar::save_btn, SIGNAL(patch_save_requested())},
        {&MainToolbar::save_as_btn, SIGNAL(patch_save_as_requested())},
        {&MainToolbar::tree_btn, SIGNAL(tree_toggled(bool))},
        {&MainToolbar::claude_btn, SIGNAL(claude_toggled(bool))},
        {&MainToolbar::log_btn, SIGNAL(log_toggled(bool))},
        {&MainToolbar::minimap_btn, SIGNAL(minimap_toggled(bool))},
        {&MainToolbar::play_btn, SIGNAL(play_toggled(bool))},
    };
    for (const Case& c : cases) {
        QSignalSpy spy(bar.get(), c.signal);
        (bar.get()->*c.button)->click();
        EXPECT_EQ(spy.count(), 1) << c.signal;
    }
    // click() does nothing on a disabled button and the preset buttons start disabled. A count of
    // 2 also enables the two step buttons.
    bar->set_presets_state(true, "Warm", 2);
    QSignalSpy steps(bar.get(), &MainToolbar::preset_step_requested);
    QSignalSpy tovras(bar.get(), &MainToolbar::tovras_menu_requested);
    QSignalSpy presets(bar.get(), &MainToolbar::presets_menu_requested);
    QSignalSpy save(bar.get(), &MainToolbar::preset_save_requested);
    bar->preset_prev_btn->click();
    bar->preset_next_btn->click();
    bar->tovras_btn->click();
    bar->presets_btn->click();
    bar->preset_save_btn->click();
    ASSERT_EQ(steps.count(), 2);
    // The signal gives the direction: -1 for the previous preset, 1 for the next.
    EXPECT_EQ(steps[0][0].toInt(), -1);
    EXPECT_EQ(steps[1][0].toInt(), 1);
    EXPECT_EQ(tovras.count() + presets.count() + save.count(), 3);
}

TEST_F(MainToolbarTest, Screenshot) {
    QWidget window;
    window.setStyleSheet(QString("QWidget { background: %1; }").arg(nc::text("COLOR_BG_DARK")));
    auto* toolbar = new MainToolbar(ctx.get(), &window);
    window.resize(1280, 90);
    // The window has no layout, so the toolbar gets its place and size by hand.
    toolbar->setGeometry(0, 0, 1280, 90);
    toolbar->update_filename("Deep Space Drone", true);
    toolbar->set_presets_state(true, "Warm Pad", 0);
    toolbar->set_engine_state(true);
    // The readout changes on the sixth call, so fewer would leave 0.0% in the picture. Six calls
    // at 42 show 26.2%.
    for (int i = 0; i < 6; ++i) toolbar->update_cpu(42.0);
    window.show();
    process_events();
    window.grab().save("/tmp/nav_toolbar.png");
    EXPECT_TRUE(toolbar->isVisible());
}

}  // namespace
}  // namespace duderev
