/*
 * Runs the main window with a small recording tool and follows a theme's colour into the
 * constants, the style sheets of the window and its log views, the tool and the settings file. One
 * test saves a theme name before the window is built and checks the start-up; the other switches
 * themes on a live window. The constants are shared by the whole process and outlast a window, so
 * the start-up cases reset them first.
 */
#include <QDir>
#include <QFile>

#include "app/main_window.h"
#include "qt_test_support.h"
#include "settings/theme.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::read_file;
using Json = nlohmann::ordered_json;
namespace nc = duderev::node_constants;

namespace {

class ThemedTool : public BaseTool {
public:
    using BaseTool::BaseTool;
    bool offers_apply_theme_to_widgets() const override { return true; }
    // Notes the colour as the constants hold it at the moment of the call. If the tool were told
    // before the constants changed, the old colour would be recorded.
    void apply_theme_to_widgets() override { seen_bg.push_back(nc::text("COLOR_BG_MID")); }
    std::vector<QString> seen_bg;
};

class ThemeSwitchTest : public QtFixture {
protected:
    // The factory keeps a plain pointer to the tool it creates, so a test can look inside it; the
    // fixture never deletes it.
    std::unique_ptr<MainAppWindow> make_window() {
        ToolFactory factory = [this](ToolContext* ctx, QWidget* parent) {
            tool = new ThemedTool(ctx, parent);
            return tool;
        };
        return std::make_unique<MainAppWindow>(factory);
    }
    // The file name comes from the APP_NAME constant. The function returns nothing because
    // ASSERT_TRUE leaves it with a bare return, and the file is closed on return, before a window
    // reads it.
    void write_settings(const Json& settings) {
        QDir().mkpath(home.app_dir());
        QFile f(home.app_dir() + "/" + nc::text("APP_NAME") + ".json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(settings.dump()));
    }
    ThemedTool* tool = nullptr;
};

TEST_F(ThemeSwitchTest, StartUpAppliesTheSavedThemeOrFallsBack) {
    struct Case {
        Json saved;
        QString bg;
    };
    // Factory "Midnight" sets the mid background; an unknown or malformed name gives the defaults.
    for (const Case& c : {Case{"Midnight", "#18223a"}, Case{"Gone Theme", "#2e2e2e"}, Case{42, "#2e2e2e"}}) {
        // Without the reset, the #18223a of the Midnight case could still be in the constants when
        // the fallback cases expect #2e2e2e. The settings must be written before make_window, as
        // the saved name takes effect during construction.
        nc::reset_all();
        write_settings({{"current_theme", c.saved}});
        auto w = make_window();
        EXPECT_EQ(nc::text("COLOR_BG_MID"), c.bg) << c.saved.dump();
        EXPECT_TRUE(w->styleSheet().contains("background-color: " + c.bg));
        EXPECT_TRUE(w->log_view_detached()->styleSheet().contains("background-color: " + c.bg));
        EXPECT_EQ(w->centralWidget()->objectName(), "MainAppWindow");
        // The host is found from the central widget and from the detached log view, while a widget
        // with no parent has none.
        EXPECT_NE(ThemeHost::of(w->centralWidget()), nullptr);
        EXPECT_EQ(ThemeHost::of(w->centralWidget())->theme_manager(), w->theme_manager());
        EXPECT_EQ(ThemeHost::of(w->log_view_detached()), static_cast<ThemeHost*>(w.get()));
        QWidget stray;
        EXPECT_EQ(ThemeHost::of(&stray), nullptr);
    }
}

TEST_F(ThemeSwitchTest, SwitchStoresTheNameRefreshesEverythingAndLogs) {
    auto w = make_window();
    ASSERT_NE(tool, nullptr);
    w->_on_theme_changed("Graphite");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#333333");
    // Exactly one entry: the switch told the tool once, and the start without a saved theme did
    // not tell it at all.
    EXPECT_EQ(tool->seen_bg, std::vector<QString>{"#333333"});
    EXPECT_TRUE(w->styleSheet().contains("background-color: #333333"));
    EXPECT_TRUE(w->log_view_pinned()->styleSheet().contains("background-color: #333333"));
    // The file is read before any events are processed, so the name must be on disk when the
    // handler returns.
    const Json on_disk = Json::parse(read_file(w->settings_path()).toStdString());
    EXPECT_EQ(on_disk["current_theme"], "Graphite");
    process_events();
    EXPECT_EQ(w->log_manager()->tail(5).filter("Theme switched to: Graphite").size(), 1);

    // Switching on drops what the previous theme set.
    w->_on_theme_changed("Tovra Default");
    EXPECT_EQ(nc::text("COLOR_BG_MID"), "#2e2e2e");
    EXPECT_EQ(nc::integer("NODE_CORNER_RADIUS"), 8);
}

}  // namespace
