// Script preset folders: the merged folder tree and its menu, loading a pick,
// the pop-up position through the graphics proxy, and the save flow with its
// dialogs answered by the test.
#include <QDir>
#include <QFile>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/presets/script_presets.h"

namespace duderev::test {
namespace {

namespace sp = presets::script;

// The folders on the way to the file are made first, because QFile::open creates a file but not
// its parent folders. The function returns void since ASSERT_TRUE needs that; a failed open leaves
// this helper only, and the calling test runs on.
void put(const QString& path, const QByteArray& bytes = "-- x\n") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Truncate makes a second put on the same path replace the old bytes instead of leaving their
    // tail behind.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The "<missing>" marker keeps a file that cannot be opened apart from an empty one, so a
// comparison fails with a readable value.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The menu as text: "label" for items, "Folder[...]" for submenus,
// "(label)" for disabled items.
QString menu_text(QMenu* menu) {
    // Submenus are rendered by recursion, so one string comparison covers labels, nesting and
    // order together. A disabled entry whose own label has parentheses comes out with two pairs,
    // as in "((no presets found))".
    QStringList parts;
    for (QAction* a : menu->actions()) {
        if (a->menu()) parts << a->text() + "[" + menu_text(a->menu()) + "]";
        else parts << (a->isEnabled() ? a->text() : "(" + a->text() + ")");
    }
    return parts.join(", ");
}

// Follows the labels in path down the submenus; path must hold at least one label. The occurrence
// counts from 0 and matters for the last label only, so {"Drums", "a"} with 1 is the second "a"
// inside the first "Drums". Returns null when nothing matches.
QAction* find_action(QMenu* menu, const QStringList& path, int occurrence = 0) {
    for (QAction* a : menu->actions()) {
        if (a->text() != path.first()) continue;
        // The first entry with the folder's label decides: if it is not a submenu the search ends
        // with null, and later entries of that name are not tried.
        if (path.size() > 1) return a->menu() ? find_action(a->menu(), path.mid(1), occurrence) : nullptr;
        if (occurrence-- == 0) return a;
    }
    return nullptr;
}

// One call of the warning dialog, recorded so that a test can check its words without a window
// blocking the run.
struct Warning {
    QString title, text;
};

// Gives each test its own temporary folders and replaces the three dialogs. A test sets typed and
// answer_yes before the call that will ask, then reads warnings and questions afterwards.
class ScriptPresetsTest : public QtFixture {
protected:
    void SetUp() override {
        // These are paths only; neither folder is created here. The empty-menu test and the save
        // test depend on starting without them.
        factory = root.filePath("factory");
        user = root.filePath("user");
        sp::register_kind("midi", factory, user, ".lua");
        // The handlers capture this and live in a shared dialogs object, so they must be taken out
        // again before the fixture is destroyed; TearDown does that.
        sp::dialogs().warning = [this](QWidget*, const QString& t, const QString& x) { warnings.push_back({t, x}); };
        sp::dialogs().get_text = [this](const QString&, const QString&) { return typed; };
        sp::dialogs().ask_yes_no = [this](const QString& t, const QString& x) {
            questions << t + "|" + x;
            return answer_yes;
        };
    }
    void TearDown() override {
        sp::reset_dialogs();
        // Registered kinds are shared state too. Clearing them keeps "midi", and the "dsp" that
        // one test adds, from pointing the next test at a deleted folder.
        sp::SCRIPT_PATHS().clear();
        QtFixture::TearDown();
    }

    QTemporaryDir root;
    QString factory, user;
    std::vector<Warning> warnings;
    // No value plays the part of a cancelled name dialog; an empty string would be a name that was
    // typed and confirmed.
    std::optional<QString> typed;
    QStringList questions;
    bool answer_yes = false;
};

// The expected menu shows several rules at once: folders of the same name merge, the factory's
// entries come before the user's, and equal file names are both kept. X.LUA matches whatever its
// case, a bare ".lua" has no name to show, and a folder without any match below it is left out.
TEST_F(ScriptPresetsTest, MenuMergesFoldersAndListsMatchingFilesOnly) {
    put(factory + "/Drums/b.lua");
    put(factory + "/Drums/a.lua");
    put(factory + "/X.LUA");
    put(factory + "/.lua");
    put(factory + "/notes.txt");
    put(factory + "/Empty/only.txt");
    put(factory + "/Empty/Deeper/.lua");
    put(user + "/Drums/c.lua");
    // The contents differ from the factory's "a", so the payload shows which of the two files was
    // read.
    put(user + "/Drums/a.lua", "-- user a\n");
    put(user + "/mine.lua");
    QStringList loads;
    sp::ScriptPresetButton button("midi", [&](const QString& path, const QVariant& payload) {
        loads << path + "=" + payload.toString();
    });
    EXPECT_EQ(button.text(), "Load Preset");
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    // Called directly in place of opening the menu, so no pop-up has to be shown.
    button._rebuild_menu();
    EXPECT_EQ(menu_text(button.menu()), "Drums[a, b, a, c], X, mine");

    // The second "a" is the user's file.
    QAction* user_a = find_action(button.menu(), {"Drums", "a"}, 1);
    ASSERT_NE(user_a, nullptr);
    user_a->trigger();
    EXPECT_EQ(loads, QStringList{user + "/Drums/a.lua=-- user a\n"});

    // A file dropped in while the menu is closed shows at the next open.
    put(user + "/Drums/new.lua");
    button._rebuild_menu();
    EXPECT_EQ(menu_text(button.menu()), "Drums[a, b, a, c, new], X, mine");
}

// Three ways to have nothing to list give the same single disabled entry: folders that do not
// exist, folders that exist but hold no files, and a kind that was never registered.
TEST_F(ScriptPresetsTest, EmptyFoldersAndUnknownKindsShowNoPresets) {
    sp::ScriptPresetButton button("midi", nullptr, "Presets");
    button._rebuild_menu();
    EXPECT_EQ(menu_text(button.menu()), "((no presets found))");
    QDir().mkpath(factory);
    QDir().mkpath(user + "/sub");
    button._rebuild_menu();
    EXPECT_EQ(menu_text(button.menu()), "((no presets found))");
    sp::ScriptPresetButton other("never-registered", nullptr);
    other._rebuild_menu();
    EXPECT_EQ(menu_text(other.menu()), "((no presets found))");
}

TEST_F(ScriptPresetsTest, InvalidUtf8WarnsAndSkipsTheCallback) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so decoding fails after the readable "ok ".
    put(user + "/bad.lua", "ok \xff\xfe bytes");
    int calls = 0;
    sp::ScriptPresetButton button("midi", [&](const QString&, const QVariant&) { ++calls; });
    button._rebuild_menu();
    find_action(button.menu(), {"bad"})->trigger();
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].title, "Preset Load Failed");
    // Only the start is compared, up to the error's name; the detail that follows it is left open.
    // The message names the file without its folder.
    EXPECT_TRUE(warnings[0].text.startsWith("Could not read preset:\nbad.lua\n\nUnicodeDecodeError: "))
        << warnings[0].text.toStdString();
    // A failing callback is absorbed.
    put(user + "/good.lua", "fine");
    // The exception starts inside a slot run by trigger(). Qt does not support exceptions passing
    // through its signal delivery, so the button has to stop it.
    sp::ScriptPresetButton throwing("midi", [](const QString&, const QVariant&) { throw std::runtime_error("x"); });
    throwing._rebuild_menu();
    EXPECT_NO_THROW(find_action(throwing.menu(), {"good"})->trigger());
}

// One link leads to the scanned root and the other to its own folder, so following either would
// never end. The tree must hold just "a" with "one.lua": the links do not even appear as empty
// folders.
TEST_F(ScriptPresetsTest, DirectoryLinkCyclesAreNotFollowed) {
    put(user + "/a/one.lua");
    ASSERT_TRUE(QFile::link(user, user + "/a/loop"));
    ASSERT_TRUE(QFile::link(user + "/a", user + "/a/self"));
    const sp::Tree tree = sp::scan_script_tree(user, ".lua");
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].key, "a");
    ASSERT_EQ(tree[0].children.size(), 1u);
    EXPECT_EQ(tree[0].children[0].key, "one.lua");
    // A deep chain of real folders ends at the depth bound.
    QString deep = root.filePath("deep");
    // far.lua ends up 40 folders below the root of the scan. The folders above it then hold
    // nothing to list and are dropped as well, which leaves the tree empty; near.lua, two folders
    // down, is still found.
    for (int i = 0; i < 40; ++i) deep += "/d";
    put(deep + "/far.lua");
    EXPECT_TRUE(sp::scan_script_tree(root.filePath("deep"), ".lua").empty());
    put(root.filePath("deep") + "/d/d/near.lua");
    EXPECT_EQ(sp::scan_script_tree(root.filePath("deep"), ".lua").size(), 1u);
}

// The user's x.lua finds both "x.lua" and "x.lua (alt)" taken, the latter by a real file of that
// name, so the suffix is added twice. A file called F cannot merge into the folder F and becomes
// "F (alt)". Entries stay in the order in which they first appeared.
TEST_F(ScriptPresetsTest, MergeAppendsAltKeysUntilFree) {
    const sp::Tree a = {{"x.lua", false, "/f/x.lua", {}}, {"x.lua (alt)", false, "/f/x2.lua", {}}};
    const sp::Tree b = {{"x.lua", false, "/u/x.lua", {}}, {"F", true, {}, {{"y.lua", false, "/u/y.lua", {}}}}};
    const sp::Tree c = {{"F", false, "/v/F", {}}};
    const sp::Tree m = sp::merge_trees({a, b, c});
    QStringList keys;
    for (const auto& e : m) keys << e.key;
    EXPECT_EQ(keys, (QStringList{"x.lua", "x.lua (alt)", "x.lua (alt) (alt)", "F", "F (alt)"}));
    EXPECT_EQ(m[2].path, "/u/x.lua");
    EXPECT_EQ(m[4].path, "/v/F");
}

TEST_F(ScriptPresetsTest, PresetNameTable) {
    struct Case {
        QString in;
        std::optional<QString> out;
    };
    // The closing "z" stops the 40 blanks from being trimmed as trailing space. The cut at 80 then
    // falls among them and leaves 60 letters and 20 blanks.
    const QString hundred = QString(60, 'n') + QString(40, ' ') + "z";
    // Device names are refused in any letter case but only as the whole name, so "console" passes;
    // COM0 and LPT10 are not among them.
    const std::vector<Case> cases = {
        {"  Bass Line  ", "Bass Line"}, {"", std::nullopt},          {"   ", std::nullopt},
        {"con", std::nullopt},          {"Lpt3", std::nullopt},      {"aux", std::nullopt},
        {"COM9", std::nullopt},         {"COM0", "COM0"},            {"LPT10", "LPT10"},
        {"console", "console"},         {"a/b", std::nullopt},       {"a:b", std::nullopt},
        {"a\\b", std::nullopt},         {"tab\there", std::nullopt}, {".hidden", std::nullopt},
        {"...", std::nullopt},          {"what?", std::nullopt},     {"x*y", std::nullopt},
        {QString(100, 'q'), QString(80, 'q')},
        // The cut keeps what it cuts to, blanks included.
        {hundred, QString(60, 'n') + QString(20, ' ')},
    };
    for (const Case& c : cases) EXPECT_EQ(sp::_sanitize_preset_name(c.in), c.out) << c.in.toStdString();
}

TEST_F(ScriptPresetsTest, SaveFlow) {
    QString saved_to;
    // Refused names: nothing written.
    for (const char* bad : {"con", "Lpt3", "a/b"}) {
        typed = QString(bad);
        EXPECT_EQ(sp::save_preset("midi", QString("x"), nullptr), std::nullopt);
        // Fatal on purpose, since back() on an empty vector is undefined.
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back().title, "Invalid Name");
        EXPECT_EQ(warnings.back().text,
                  "Preset names cannot be empty, start with '.', or contain any of: <>:\"/\\|?*\n\nPlease try again.");
    }
    // A refused name must stop the save before the user folder is made, and SetUp did not make it.
    EXPECT_FALSE(QDir(user).exists());
    // A 100-character name is saved as its first 80, into the user folder.
    typed = QString(100, 'k');
    const auto path = sp::save_preset("midi", QString("print(1)"), [&](const QString& p) { saved_to = p; });
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, user + "/" + QString(80, 'k') + ".lua");
    EXPECT_EQ(saved_to, *path);
    EXPECT_EQ(read_all(*path), "print(1)");
    // An existing name asks; No keeps the file, Yes replaces it.
    typed = QString(80, 'k');
    answer_yes = false;
    EXPECT_EQ(sp::save_preset("midi", QString("print(2)")), std::nullopt);
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0], "Overwrite Preset?|A preset named '" + QString(80, 'k') + "' already exists.\n\nOverwrite it?");
    EXPECT_EQ(read_all(*path), "print(1)");
    answer_yes = true;
    // The question is asked again and answered Yes, so the same path is returned and the file
    // holds the new text.
    EXPECT_EQ(sp::save_preset("midi", QString("print(2)")), path);
    EXPECT_EQ(read_all(*path), "print(2)");
    // A factory preset of the same name does not count.
    put(factory + "/Shared.lua");
    questions.clear();
    typed = QString("Shared");
    EXPECT_TRUE(sp::save_preset("midi", QString("s")).has_value());
    EXPECT_TRUE(questions.isEmpty());
    // Cancel.
    typed = std::nullopt;
    warnings.clear();
    // Cancelling is not an error: the result is empty as for a refused name, but no warning
    // appears.
    EXPECT_EQ(sp::save_preset("midi", QString("s")), std::nullopt);
    EXPECT_TRUE(warnings.empty());
    // A payload the text writer cannot take.
    typed = QString("Numbers");
    EXPECT_EQ(sp::save_preset("midi", QVariant(42)), std::nullopt);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().title, "Save Failed");
    EXPECT_EQ(warnings.back().text, "Could not write preset to:\n" + user +
                                        "/Numbers.lua\n\nTypeError: default text writer expects a string; got int");
    // The failed save must not leave an empty or half-written file that the menu would then list.
    EXPECT_FALSE(QFileInfo::exists(user + "/Numbers.lua"));
    // No user folder configured.
    sp::register_kind("dsp", factory, QString(), ".txt");
    EXPECT_EQ(sp::save_preset("dsp", QString("x")), std::nullopt);
    EXPECT_EQ(warnings.back().title, "Cannot Save Preset");
    EXPECT_EQ(warnings.back().text, "No user preset folder is configured for this module.");
    EXPECT_EQ(sp::save_preset("nothing", QString("x")), std::nullopt);
    EXPECT_EQ(warnings.back().title, "Cannot Save Preset");
}

TEST_F(ScriptPresetsTest, PopupSitsUnderTheButtonThroughProxyAndView) {
    QGraphicsScene scene;
    QGraphicsView view(&scene);
    view.resize(400, 300);
    view.setSceneRect(0, 0, 380, 280);
    // The layout and the button become children of face, the proxy takes over face, and the scene
    // owns the proxy, so nothing here is deleted by hand.
    auto* face = new QWidget;
    auto* layout = new QVBoxLayout(face);
    layout->setContentsMargins(7, 9, 0, 0);
    auto* button = new sp::ScriptPresetButton("midi", nullptr, "Presets");
    button->setFixedSize(96, 24);
    layout->addWidget(button);
    layout->addStretch();
    face->resize(200, 100);
    QGraphicsProxyWidget* proxy = scene.addWidget(face);
    proxy->setPos(40, 30);
    // Not yet shown anywhere: the scene still has the view, so it is used.
    view.show();
    // The global position depends on where the window really is, so the test waits until the view
    // is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto at = button->_compute_popup_global_pos();
    ASSERT_TRUE(at.has_value());
    const QRectF in_scene = proxy->mapRectToScene(proxy->subWidgetRect(button));
    EXPECT_EQ(*at, view.viewport()->mapToGlobal(view.mapFromScene(in_scene.bottomLeft())));
    // In numbers: x is 40 for the proxy plus 7 of margin, which is 47; y is 30 plus 9 of margin
    // plus the button's height of 24, which is 63.
    EXPECT_EQ(in_scene.bottomLeft(), QPointF(47, 63));
    // A button outside any proxy has no proxy position.
    sp::ScriptPresetButton loose("midi", nullptr);
    EXPECT_FALSE(loose._compute_popup_global_pos().has_value());
    QImage shot = view.grab().toImage();
    // The picture is for looking at; the result of save is ignored, so a failed write does not
    // fail the test.
    shot.save("/tmp/50_script_button.png");
}

}  // namespace
}  // namespace duderev::test
