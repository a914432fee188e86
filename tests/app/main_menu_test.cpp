// The main menu: audio choices and their settings, themes, canvas switches,
// links, system switches, the rebuild on every opening, and its look over
// the main window.
#include <QGraphicsBlurEffect>
#include <QRegularExpression>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "qt_test_support.h"
#include "settings/logger.h"
#include "settings/settings.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/tool_context.h"

namespace duderev {
namespace {

using test::process_events;
using test::QtFixture;
using Json = nlohmann::ordered_json;

// Stands in for the modular tool and records what the menu asks of it.
class RecordingMenuHost : public MainMenuHost {
public:
    // The queries answer from the public fields below, so a test sets a field and rebuilds the
    // menu to see its effect. The actions append a line to calls and leave the fields alone: with
    // the default fields, animate_enabled() still returns true after _toggle_animation(false).
    ToolContext* host_context() const override { return ctx; }
    QWidget* host_canvas() const override { return canvas; }
    QWidget* host_window() const override { return window; }
    std::optional<QStringList> audio_output_names() const override { return devices; }
    bool engine_switched_on() const override { return engine_on; }
    int current_sample_rate_index() const override { return sr_index; }
    // The argument goes into the recorded text, so index 3 becomes "sample_rate 3" and a test can
    // check call and value with one string.
    void _set_sample_rate(int index) override { calls << QString("sample_rate %1").arg(index); }
    QString minimap_size() const override { return minimap; }
    void _set_minimap_size(const QString& size) override { calls << "minimap " + size; }
    bool animate_enabled() const override { return animate; }
    // arg() writes a bool as 0 or 1, so switching the animation off is recorded as "animate 0".
    void _toggle_animation(bool on) override { calls << QString("animate %1").arg(on); }
    bool magnetic_wires_enabled() const override { return magnetic; }
    void _toggle_magnetic_wires(bool on) override { calls << QString("magnetic %1").arg(on); }
    // This is a query, yet it is recorded too, so "theme_tree" turns up in calls between the
    // actions. That is why the tests filter calls or use contains() instead of comparing the whole
    // list.
    ThemeMenuFolder theme_tree() override {
        calls << "theme_tree";
        return themes;
    }
    bool theme_editor_open() const override { return editor_open; }
    void open_theme_editor() override { calls << "theme_editor"; }
    void switch_theme(const QString& name) override { calls << "theme " + name; }

    ToolContext* ctx = nullptr;
    QWidget* canvas = nullptr;
    QWidget* window = nullptr;
    // No value stands for a host that has no device names to give. The menu must still offer the
    // Audio Device submenu then, just without entries.
    std::optional<QStringList> devices;
    bool engine_on = false;
    // A position in the Sample Rate submenu, not a rate: 1 is 48000 Hz and 2 is 88200 Hz.
    int sr_index = 1;
    // CanvasSwitches relies on these starting values: Medium and Animate Wires must come up
    // checked, Magnetic Wires unchecked.
    QString minimap = "Medium";
    bool animate = true;
    bool magnetic = false;
    bool editor_open = false;
    ThemeMenuFolder themes;
    QStringList calls;
};

class MainMenuTest : public QtFixture {
protected:
    // The order follows the pointers: the context takes the settings and the log, the host takes
    // the context, and the menu takes the host. The members are declared in that order as well, so
    // those still alive at the end are destroyed users first.
    void SetUp() override {
        settings = std::make_unique<SettingsManager>(home.path() + "/settings.json", SettingsManager::Reporter{});
        settings->load();
        logs = std::make_unique<LogManager>(nullptr, home.path() + "/log.txt");
        ctx = std::make_unique<ToolContext>(nullptr, home.path(), settings->path(), settings.get(), logs.get(),
                                            nullptr, [this](std::exception_ptr, const QString& place) {
                                                errors << place;
                                            });
        host.ctx = ctx.get();
        menu = std::make_unique<DuderevMainMenu>(&host);
        // Replaces the real launch, so no browser starts during the tests. The return value tells
        // the menu whether the launch worked; HelpLinksOpenAndLog later swaps in a version that
        // returns false.
        menu->open_url = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
    }
    void TearDown() override {
        // The menu points to the host, and through it to the context, so it goes before the base
        // fixture takes its own state down.
        menu.reset();
        QtFixture::TearDown();
    }

    // Finds a direct submenu by its exact title; plain entries with the same text are passed over.
    // The menu passed in must not be null, which path() checks before each step.
    QMenu* sub(QMenu* in, const QString& title) {
        for (QAction* a : in->actions())
            if (a->menu() && a->text() == title) return a->menu();
        return nullptr;
    }
    // Walks down from the top menu one title at a time. Once a title isn't found the result stays
    // null, so a test can also use it to prove that a submenu is absent. An empty list gives the
    // top menu itself.
    QMenu* path(const QStringList& titles) {
        QMenu* at = menu.get();
        for (const QString& t : titles) {
            at = at ? sub(at, t) : nullptr;
        }
        return at;
    }
    // Accepts null so that the result of path() can be passed straight in; a missing menu and a
    // missing entry both give null. With equal texts the first entry wins.
    QAction* item(QMenu* in, const QString& text) {
        if (!in) return nullptr;
        for (QAction* a : in->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Separators become "---", so one comparison covers the titles, their order and the grouping.
    QStringList texts(QMenu* in) {
        QStringList out;
        if (!in) return out;
        for (QAction* a : in->actions()) out << (a->isSeparator() ? "---" : a->text());
        return out;
    }
    // Lists the checked entries from top to bottom. Unlike texts() it needs a real menu, so tests
    // that are unsure of the path assert on it first.
    QStringList checked(QMenu* in) {
        QStringList out;
        for (QAction* a : in->actions())
            if (a->isChecked()) out << a->text();
        return out;
    }
    // Pending events run first, so that messages arriving through the event loop are counted. Each
    // record becomes its level, a space and its message, such as "WARN Buffer size change ignored:
    // stop the audio engine first."
    QStringList log_lines() {
        process_events();
        QStringList out;
        for (const LogRecord& r : logs->records()) out << r.level + " " + r.message;
        return out;
    }

    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<LogManager> logs;
    std::unique_ptr<ToolContext> ctx;
    RecordingMenuHost host;
    std::unique_ptr<DuderevMainMenu> menu;
    QStringList opened;
    QStringList errors;
};

TEST_F(MainMenuTest, FourSubmenusInOrder) {
    // Emitting the signal by hand starts the same build as a real opening, without putting a popup
    // on the screen.
    emit menu->aboutToShow();
    EXPECT_EQ(texts(menu.get()), (QStringList{"Audio", "Canvas", "Help", "System"}));
    EXPECT_EQ(texts(path({"Audio"})), (QStringList{"Audio Device", "---", "Buffer Size", "Sample Rate"}));
}

TEST_F(MainMenuTest, DeviceListChecksTheSavedNameInsideADeviceName) {
    struct Case {
        std::optional<QStringList> devices;
        std::string saved;
        QStringList checked;
    };
    const Case cases[] = {
        {QStringList{"Built-in Output", "USB Audio"}, "USB Audio", {"USB Audio"}},
        // A saved name that is only part of the device's name still checks it.
        {QStringList{"Built-in Output", "Pro USB Audio"}, "USB Audio", {"Pro USB Audio"}},
        // Several matches: the last one ends checked.
        {QStringList{"USB Audio", "USB Audio 2"}, "USB Audio", {"USB Audio 2"}},
        {QStringList{"Built-in Output"}, "", {}},
        {QStringList{"Built-in Output"}, "Gone", {}},
        {std::nullopt, "USB Audio", {}},
    };
    // The menu reads the host and the settings while it builds, so both are set before
    // _build_menu(). The submenu is looked up again in each round because a rebuild replaces the
    // earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        host.devices = c.devices;
        settings->set("audio_device_name", c.saved);
        menu->_build_menu();
        QMenu* devices = path({"Audio", "Audio Device"});
        ASSERT_NE(devices, nullptr);
        EXPECT_EQ(texts(devices), c.devices.value_or(QStringList{}));
        EXPECT_EQ(checked(devices), c.checked);
    }
}

TEST_F(MainMenuTest, ChoicesStoreSettingsAndCallTheTool) {
    host.devices = QStringList{"Built-in Output", "USB Audio"};
    settings->set("audio_buffer_size", 512);
    // Index 2 selects the third rate, so 88200 Hz must be checked below.
    host.sr_index = 2;
    menu->_build_menu();

    EXPECT_EQ(texts(path({"Audio", "Buffer Size"})), (QStringList{"64", "128", "256", "512", "1024", "2048"}));
    EXPECT_EQ(checked(path({"Audio", "Buffer Size"})), QStringList{"512"});
    EXPECT_EQ(texts(path({"Audio", "Sample Rate"})), (QStringList{"44100 Hz", "48000 Hz", "88200 Hz", "96000 Hz"}));
    EXPECT_EQ(checked(path({"Audio", "Sample Rate"})), QStringList{"88200 Hz"});

    item(path({"Audio", "Audio Device"}), "USB Audio")->trigger();
    item(path({"Audio", "Buffer Size"}), "1024")->trigger();
    item(path({"Audio", "Sample Rate"}), "96000 Hz")->trigger();
    process_events();  // the choices run once the menu's handler has returned
    EXPECT_EQ(settings->get("audio_device_name"), Json("USB Audio"));
    // The index is the device's place in the host's list: "USB Audio" comes second, so 1 is stored
    // next to the name.
    EXPECT_EQ(settings->get("audio_device_index"), Json(1));
    EXPECT_EQ(settings->get("audio_buffer_size"), Json(1024));
    // Filtered because calls also holds the "theme_tree" entry from the build. 96000 Hz is the
    // fourth rate, hence index 3.
    EXPECT_EQ(host.calls.filter("sample_rate"), QStringList{"sample_rate 3"});
    // The store is the file, too.
    const Json on_disk = Json::parse(test::read_file(settings->path()).toStdString());
    EXPECT_EQ(on_disk["audio_device_name"], "USB Audio");
    EXPECT_EQ(on_disk["audio_buffer_size"], 1024);
}

TEST_F(MainMenuTest, EngineOnDisablesAudioChoicesAndRefusesLateOnes) {
    host.devices = QStringList{"Built-in Output", "USB Audio"};
    settings->set("audio_device_name", "USB Audio");
    settings->set("audio_device_index", 1);
    host.engine_on = true;
    menu->_build_menu();
    for (const char* name : {"Audio Device", "Buffer Size", "Sample Rate"}) {
        QMenu* m = path({"Audio", name});
        ASSERT_NE(m, nullptr);
        ASSERT_FALSE(m->actions().isEmpty());
        for (QAction* a : m->actions()) EXPECT_FALSE(a->isEnabled()) << name << " " << a->text().toStdString();
        EXPECT_EQ(checked(m).size(), 1) << name;  // the current choice still shows
    }
    // trigger() does nothing on a disabled action, so the handlers are called directly. This is
    // the case of a choice that is carried out after the engine has started: the handler has to
    // check the engine itself and can't rely on the disabled entry.
    menu->_on_device_chosen(0, "Built-in Output");
    menu->_on_buffer_size_chosen(64);
    EXPECT_EQ(settings->get("audio_device_name"), Json("USB Audio"));
    EXPECT_EQ(settings->get("audio_device_index"), Json(1));
    // This test never stores a buffer size, so 256 is the default, and the refused 64 must leave
    // it in place.
    EXPECT_EQ(settings->get("audio_buffer_size"), Json(256));
    const QStringList lines = log_lines();
    EXPECT_TRUE(lines.contains("WARN Audio device change ignored: stop the audio engine first."));
    EXPECT_TRUE(lines.contains("WARN Buffer size change ignored: stop the audio engine first."));
}

// Names compare without regard to case and with digits read as numbers: "pack 9 Dark" comes before
// "Pack 10 Dark", although a plain comparison would put the 1 first. Folders precede themes on
// each level, so both packs stand above "alpha".
TEST_F(MainMenuTest, ThemesInNaturalOrderFoldersFirst) {
    host.themes.themes = {"theme 10", "Tovra Default", "Theme 9", "alpha"};
    ThemeMenuFolder ten{"Pack 10 Dark", {}, {"B2", "b10"}};
    ThemeMenuFolder nine{"pack 9 Dark", {ThemeMenuFolder{"Nested", {}, {"Deep"}}}, {"Z"}};
    // The folders are handed over in the wrong order on purpose, so the sorting has to come from
    // the menu.
    host.themes.folders = {ten, nine};
    settings->set("current_theme", "b10");
    menu->_build_menu();

    QMenu* themes = path({"Canvas", "Theme", "Themes"});
    ASSERT_NE(themes, nullptr);
    EXPECT_EQ(texts(themes), (QStringList{"pack 9 Dark", "Pack 10 Dark", "alpha", "Theme 9", "theme 10",
                                          "Tovra Default"}));
    EXPECT_EQ(texts(sub(themes, "pack 9 Dark")), (QStringList{"Nested", "Z"}));
    EXPECT_EQ(texts(sub(themes, "Pack 10 Dark")), (QStringList{"B2", "b10"}));
    EXPECT_EQ(checked(sub(themes, "Pack 10 Dark")), QStringList{"b10"});

    // One exclusive group over the whole tree.
    item(sub(sub(themes, "pack 9 Dark"), "Nested"), "Deep")->trigger();
    process_events();
    // "Deep" and "b10" sit in different submenus, so the check mark can only move if both belong
    // to the same group.
    EXPECT_FALSE(item(sub(themes, "Pack 10 Dark"), "b10")->isChecked());
    // The space after "theme" keeps "theme_tree" and "theme_editor" out of the filter.
    EXPECT_EQ(host.calls.filter("theme "), QStringList{"theme Deep"});

    item(path({"Canvas", "Theme"}), "Theme Editor...")->trigger();
    process_events();
    EXPECT_TRUE(host.calls.contains("theme_editor"));

    host.editor_open = true;
    menu->_build_menu();
    // The submenu's title changes while the editor is open, so the lookup under the usual title
    // has to fail. The themes pointer from the first build must not be used after this rebuild.
    EXPECT_EQ(path({"Canvas", "Theme", "Themes"}), nullptr);
    QMenu* locked = path({"Canvas", "Theme", "Themes (disabled while Editor is open)"});
    ASSERT_NE(locked, nullptr);
    EXPECT_FALSE(locked->isEnabled());
}

TEST_F(MainMenuTest, ThemeTreeFromTheThemeManagersDocument) {
    // An object is a folder and a string is a theme. "Dark" therefore becomes a folder with the
    // theme "Neon" and a subfolder holding "X", while "Tovra Default" stays at the root. A
    // document that isn't an object, like the array below, gives an empty tree.
    const Json tree = Json::parse(R"({"Dark": {"Neon": "Neon", "Sub": {"X": "X"}}, "Tovra Default": "Tovra Default"})");
    const ThemeMenuFolder folder = theme_menu_tree(tree);
    EXPECT_EQ(folder.themes, QStringList{"Tovra Default"});
    ASSERT_EQ(folder.folders.size(), 1u);
    EXPECT_EQ(folder.folders[0].name, "Dark");
    EXPECT_EQ(folder.folders[0].themes, QStringList{"Neon"});
    ASSERT_EQ(folder.folders[0].folders.size(), 1u);
    EXPECT_EQ(folder.folders[0].folders[0].themes, QStringList{"X"});
    EXPECT_TRUE(theme_menu_tree(Json::array()).themes.isEmpty());
}

TEST_F(MainMenuTest, CanvasSwitches) {
    menu->_build_menu();
    EXPECT_EQ(texts(path({"Canvas"})),
              (QStringList{"Theme", "---", "Mini Map Size", "---", "Animate Wires", "Magnetic Wires"}));
    EXPECT_EQ(checked(path({"Canvas", "Mini Map Size"})), QStringList{"Medium"});
    EXPECT_EQ(checked(path({"Canvas"})), QStringList{"Animate Wires"});
    item(path({"Canvas", "Mini Map Size"}), "Large")->trigger();
    item(path({"Canvas"}), "Animate Wires")->trigger();
    item(path({"Canvas"}), "Magnetic Wires")->trigger();
    // No events are processed before these checks: the canvas switches must reach the host inside
    // trigger(), unlike the audio choices, which run later. Animate starts on and Magnetic off,
    // hence 0 and 1.
    EXPECT_TRUE(host.calls.contains("minimap Large"));
    EXPECT_TRUE(host.calls.contains("animate 0"));
    EXPECT_TRUE(host.calls.contains("magnetic 1"));
}

TEST_F(MainMenuTest, HelpLinksOpenAndLog) {
    menu->_build_menu();
    struct Case {
        QStringList where;
        const char* title;
        const char* key;
    };
    const Case cases[] = {
        {{"Help", "Docs"}, "Component Reference", "URL_COMPONENTS"},
        {{"Help", "Docs"}, "Sorvanta Manual", "URL_MANUAL"},
        {{"Help", "Docs"}, "DSP Script Manual", "URL_DSP_SCRIPT"},
        {{"Help", "Docs"}, "MIDI Script Manual", "URL_MIDI_SCRIPT"},
        {{"Help", "Docs"}, "Quick Start Guide", "URL_QUICKSTART"},
        {{"Help", "Docs"}, "Theme Editor Manual", "URL_THEME_EDITOR"},
        {{"Help"}, "Module Reference", "URL_ONLINE_MODULE_REF"},
        {{"Help"}, "Patch Library", "URL_ONLINE_PATCH_LIB"},
    };
    for (const Case& c : cases) {
        QAction* a = item(path(c.where), c.title);
        ASSERT_NE(a, nullptr) << c.title;
        opened.clear();
        a->trigger();
        process_events();
        // The expected address goes through QUrl as well, so both sides are written in the same
        // form. opened was cleared for this round, so a second launch would also fail here.
        EXPECT_EQ(opened, QStringList{QUrl(node_constants::text(c.key)).toString()});
        EXPECT_TRUE(log_lines().contains(QString("INFO Launched %1 in web browser.").arg(c.title)));
    }
    EXPECT_EQ(texts(path({"Help"})), (QStringList{"Docs", "Module Reference", "Patch Library"}));

    // A desktop without a browser: a warning, never a launch reported.
    menu->open_url = [this](const QUrl& url) {
        opened << url.toString();
        return false;
    };
    const QString launched("INFO Launched Quick Start Guide in web browser.");
    // The loop above has already launched this guide once and that line is still in the log. The
    // count before and after is compared, since a check for absence would fail.
    const qsizetype before = log_lines().count(launched);
    item(path({"Help", "Docs"}), "Quick Start Guide")->trigger();
    process_events();
    EXPECT_EQ(log_lines().count(launched), before);
    EXPECT_EQ(log_lines().filter(QRegularExpression("^WARN Could not open Quick Start Guide: ")).size(), 1)
        << log_lines().join("\n").toStdString();
}

TEST_F(MainMenuTest, SystemSwitchesStoreAtOnce) {
    settings->set("tooltips_enabled", false);
    menu->_build_menu();
    EXPECT_EQ(texts(path({"System"})),
              (QStringList{"Check for Updates", "Check on Launch", "---", "Enable Tooltips", "Loading Animation"}));
    // Two of the three switches are on without being stored by this test, so their default is on.
    // Each one is flipped once below, which leaves Enable Tooltips as the only one checked.
    EXPECT_EQ(checked(path({"System"})), (QStringList{"Check on Launch", "Loading Animation"}));
    struct Case {
        const char* title;
        const char* key;
        bool after;
    };
    for (const Case& c : {Case{"Check on Launch", "check_updates_on_launch", false},
                          Case{"Enable Tooltips", "tooltips_enabled", true},
                          Case{"Loading Animation", "loading_animation_enabled", false}}) {
        item(path({"System"}), c.title)->trigger();
        // Read straight after trigger() with no events in between, so the value has to be stored
        // within the click itself.
        EXPECT_EQ(settings->get(c.key), Json(c.after)) << c.key;
    }
    // The next opening shows the stored state.
    emit menu->aboutToShow();
    EXPECT_EQ(checked(path({"System"})), QStringList{"Enable Tooltips"});
}

TEST_F(MainMenuTest, RebuildReplacesEverything) {
    menu->_build_menu();
    process_events();
    const int first = int(menu->findChildren<QMenu*>().size());
    // If each build left its submenus behind, these five extra builds would raise the count to six
    // times the first one. Events run before both counts, so that deletions left to the event loop
    // are finished.
    for (int i = 0; i < 5; ++i) menu->_build_menu();
    process_events();
    EXPECT_EQ(int(menu->findChildren<QMenu*>().size()), first);
    EXPECT_EQ(texts(menu.get()).size(), 4);
}

TEST_F(MainMenuTest, ScreenshotOverTheMainWindow) {
    QWidget window;
    // The name ties the background rule to the window itself. A plain QWidget rule would reach the
    // toolbar, the breadcrumbs and the menus below it too.
    window.setObjectName("MainAppWindow");
    window.setStyleSheet(QString("QWidget#MainAppWindow { background: %1; }").arg(node_constants::text("COLOR_BG_DARK")));
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* toolbar = new MainToolbar(ctx.get(), &window);
    auto* crumbs = new BreadcrumbBar(&window);
    auto* canvas = new QLabel("canvas", &window);
    canvas->setAlignment(Qt::AlignCenter);
    canvas->setStyleSheet(QString("background: %1; color: #444;").arg(node_constants::text("COLOR_UI_DARK")));
    column->addWidget(toolbar);
    column->addWidget(crumbs);
    column->addWidget(canvas, 1);
    window.resize(1280, 600);
    // The screen grab below takes 1280 by 600 pixels from the corner of the screen, so the window
    // has to lie exactly there.
    window.move(0, 0);
    toolbar->update_filename("Deep Space Drone", true);
    crumbs->update_path({"Tovra", "Drums", "Kick"});
    host.window = &window;
    host.canvas = canvas;
    host.devices = QStringList{"Built-in Output", "USB Audio Interface"};
    settings->set("audio_device_name", "USB Audio");
    window.show();
    process_events();

    // A second menu next to the fixture's, with the window as its parent. It is declared after the
    // window and so destroyed first; otherwise the window would try to delete an object on the
    // stack.
    DuderevMainMenu shown(&host, &window);
    // popup() returns at once, where exec() would block the test. It also emits aboutToShow, which
    // builds the entries, so the submenus are looked up only after this call.
    shown.popup(toolbar->menu_btn->mapToGlobal(toolbar->menu_btn->rect().bottomLeft()));
    process_events();
    QMenu* audio = sub(&shown, "Audio");
    ASSERT_NE(audio, nullptr);
    shown.setActiveAction(audio->menuAction());
    audio->popup(shown.mapToGlobal(QPoint(shown.width(), 0)));
    process_events();
    QMenu* devices = sub(audio, "Audio Device");
    devices->popup(audio->mapToGlobal(QPoint(audio->width(), 0)));
    process_events();
    // Gives the three open menus time to be painted before the pictures are taken.
    QTest::qWait(50);

    // The menus are windows of their own, so just a grab of the screen shows them over the main
    // window. Where the platform gives no screen picture, the window alone is saved.
    QPixmap screen = window.screen()->grabWindow(0, 0, 0, 1280, 600);
    if (screen.isNull()) screen = window.grab();
    screen.save("/tmp/nav_menu_window.png");
    shown.grab().save("/tmp/nav_menu.png");
    audio->grab().save("/tmp/nav_menu_audio.png");
    // The pictures are for the eye and aren't compared. What can fail the test is the menu's
    // visibility and the device check, where "USB Audio" must be found inside "USB Audio
    // Interface".
    EXPECT_TRUE(shown.isVisible());
    EXPECT_EQ(checked(devices), QStringList{"USB Audio Interface"});
    devices->hide();
    audio->hide();
    shown.hide();
}

}  // namespace
}  // namespace duderev
