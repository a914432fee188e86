// The canvas's right-click menus (module, wire, empty canvas), the alignment
// and reset tools behind them, deletion inside a capsule, and drops of files
// and sample folders onto the canvas.
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/faces/display_multimode.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/visualizer_faces.h"

using namespace duderev;
using namespace duderev::test;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

// A recording host whose user module list a test can replace at will. The canvas reads it through
// user_module_cache, so a menu built after a change shows the new list.
class UserModulesHost : public RecordingCanvasHost {
public:
    // Maps a folder name to an array of name and path pairs; the key "" stands for the top folder.
    // While it is empty the menu has no "User Modules" entry.
    Json cache = Json::object();
    Json user_module_cache() const override { return cache; }
};

// Entry texts, "---" for separators; a submenu's entry carries its title.
QStringList texts(QMenu* menu) {
    // Flattening a menu to a list lets a test compare entries, order and separators in a single
    // check.
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

// The text must match exactly. Null means there is no such entry, which some tests use to show
// that an entry is absent.
QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->text() == text) return a;
    return nullptr;
}

// Menus are either built directly through the canvas's _build functions, or opened by a simulated
// right-click when the choice of menu is itself under test. Menus built directly belong to the
// test and go through keep().
class CanvasMenuTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // Set after the base SetUp, so nothing there can put another host in its place.
        canvas->main_app = &user_host;
    }
    void TearDown() override {
        // A QPointer turns null when its menu is destroyed elsewhere, so the delete then does
        // nothing. The menus go before the base class tears down the canvas.
        for (QMenu* m : menus) delete m;
        CanvasFixture::TearDown();
    }
    QMenu* keep(QMenu* m) {
        menus.push_back(m);
        return m;
    }
    // A right-click on the viewport at a scene point; the menu it opened.
    QMenu* right_click(const QPointF& scene_point) {
        // Viewport positions are whole pixels, so the scene point that the canvas works out from
        // the event can differ slightly from the one passed in.
        const QPoint at = canvas->mapFromScene(scene_point);
        QContextMenuEvent ev(QContextMenuEvent::Mouse, at, canvas->viewport()->mapToGlobal(at));
        // sendEvent returns only after the event is handled, so the menu can be read straight
        // afterwards. This needs a menu that opens without blocking.
        QApplication::sendEvent(canvas->viewport(), &ev);
        return canvas->context_menu();
    }
    UserModulesHost user_host;
    std::vector<QPointer<QMenu>> menus;
};

TEST_F(CanvasMenuTest, EmptyCanvasWithNothingSelected) {
    QMenu* plain = keep(canvas->_build_canvas_menu());
    EXPECT_EQ(texts(plain), (QStringList{"Add Module", "---", "Load Module...", "---", "Paste"}));

    // Zeta stands before Alpha on purpose, to show that the menu sorts by name. Big Kick differs
    // from its file Kick.json, to show that the entry uses the name while the signal carries the
    // path.
    user_host.cache = Json{{"", Json::array({Json{{"name", "Zeta"}, {"path", "/m/z.json"}},
                                             Json{{"name", "Alpha"}, {"path", "/m/a.json"}}})},
                           {"Drums", Json::array({Json{{"name", "Big Kick"}, {"path", "/m/Drums/Kick.json"}}})}};
    QMenu* with_user = keep(canvas->_build_canvas_menu());
    EXPECT_EQ(texts(with_user),
              (QStringList{"Add Module", "---", "User Modules", "---", "Load Module...", "---", "Paste"}));
    QAction* user = entry(with_user, "User Modules");
    ASSERT_NE(user, nullptr);
    EXPECT_FALSE(user->icon().isNull());
    // Top folder's modules directly, by name; then each folder as a submenu.
    EXPECT_EQ(texts(user->menu()), (QStringList{"Alpha", "Zeta", "Drums"}));
    QSignalSpy load(canvas.get(), &canvas::DuderevCanvas::load_module_requested);
    // The load request carries the last click, so the test sets a recognisable point and expects
    // it back as the signal's first argument.
    canvas->_last_click_pos = QPointF(321, 654);
    entry(entry(user->menu(), "Drums")->menu(), "Big Kick")->trigger();
    ASSERT_EQ(load.size(), 1);
    EXPECT_EQ(load[0][0].toPointF(), QPointF(321, 654));
    EXPECT_EQ(load[0][1].toString(), "/m/Drums/Kick.json");
    entry(with_user, "Load Module...")->trigger();
    ASSERT_EQ(load.size(), 2);
    // The plain "Load Module..." entry sends the same signal with an empty path, which tells it
    // apart from picking a user module.
    EXPECT_TRUE(load[1][1].toString().isEmpty());
}

TEST_F(CanvasMenuTest, RightClickPicksTheMenuByWhatIsUnderThePointer) {
    ModuleNode* a = add("VCA", 10000, 10000);
    ModuleNode* b = add("VCA", 10600, 10000);
    WireItem* w = wire(a->outlet_ports[0], b->inlet_ports[0]);
    // The view is centred between the two modules, with the wire running through the middle.
    canvas->centerOn(10300, 10100);

    QMenu* on_module = right_click(a->mapToScene(a->boundingRect().center()));
    ASSERT_NE(on_module, nullptr);
    EXPECT_EQ(texts(on_module), (QStringList{"Duplicate", "Cut", "Copy", "---", "Save Module", "---", "Delete"}));
    EXPECT_FALSE(a->isSelected()) << "a right-click does not select";
    on_module->close();

    // A point at half the path's length lies on the curve itself. It is in the wire's own
    // coordinates and so needs mapping to the scene.
    const QPointF mid = w->path().pointAtPercent(0.5);
    QMenu* on_wire = right_click(w->mapToScene(mid));
    ASSERT_NE(on_wire, nullptr);
    EXPECT_EQ(texts(on_wire), QStringList{"Delete Wire"});
    on_wire->close();

    QMenu* on_canvas = right_click(QPointF(12000, 12000));
    ASSERT_NE(on_canvas, nullptr);
    EXPECT_EQ(texts(on_canvas).first(), "Add Module");
    // The click passed through whole viewport pixels, so the expected value makes the same round
    // trip instead of being exactly (12000, 12000).
    EXPECT_EQ(canvas->_last_click_pos, canvas->mapToScene(canvas->mapFromScene(QPointF(12000, 12000))));
    on_canvas->close();
}

TEST_F(CanvasMenuTest, ModuleMenuWithASelection) {
    // With the grid off and one module selected there is nothing to align to, so each align entry
    // is present but disabled. Below, a grid of 20 and a second selected module enable them all.
    canvas->set_grid(0);
    ModuleNode* a = add("VCA", 10000, 10000);
    ModuleNode* b = add("VCA", 10600, 10000);
    a->setSelected(true);
    QMenu* one = keep(canvas->_build_module_menu(a));
    EXPECT_EQ(texts(one), (QStringList{"Duplicate", "Cut", "Copy", "---", "Save Module", "---", "Delete", "---",
                                       "Group to Capsule", "Break Connections", "Reset Parameters", "Align"}));
    QMenu* align = entry(one, "Align")->menu();
    EXPECT_EQ(texts(align), (QStringList{"Align to Grid", "---", "Align Top", "Align Bottom", "Align Left", "Align Right"}));
    for (QAction* act : align->actions())
        if (!act->isSeparator()) EXPECT_FALSE(act->isEnabled()) << act->text().toStdString();

    b->setSelected(true);
    canvas->set_grid(20);
    QMenu* two = keep(canvas->_build_module_menu(a));
    // This entry is not in the list checked for a single selected module; it appears once two are
    // selected.
    EXPECT_NE(entry(two, "Swap Connections"), nullptr);
    for (QAction* act : entry(two, "Align")->menu()->actions())
        if (!act->isSeparator()) EXPECT_TRUE(act->isEnabled()) << act->text().toStdString();

    // The canvas form has no anchor: grid alignment only.
    QMenu* on_canvas = keep(canvas->_build_canvas_menu());
    EXPECT_EQ(texts(entry(on_canvas, "Align")->menu()), QStringList{"Align to Grid"});
}

TEST_F(CanvasMenuTest, SwapEntryNamesThePartner) {
    // The catalogue names no partner yet: a VCA blueprint that names one.
    ModuleNode* a = add("VCA");
    // The partner is set on a local copy, so the shared catalogue entry stays as it is for other
    // tests.
    catalogue::Blueprint with_partner = *a->blueprint;
    with_partner.swap_partner = "Mix xN";
    a->setSelected(true);
    // The same menu without a partner, as a check that the entry really comes from swap_partner.
    EXPECT_EQ(entry(keep(canvas->_build_module_menu(a)), "Swap to Mix xN"), nullptr);
    a->blueprint = &with_partner;
    QAction* swap = entry(keep(canvas->_build_module_menu(a)), "Swap to Mix xN");
    ASSERT_NE(swap, nullptr);
    swap->trigger();
    // Swapping replaces the module and does not add one. The result is looked up in the scene, not
    // through a, because that pointer may not survive the swap.
    ASSERT_EQ(module_count(canvas->root_scene), 1);
    for (QGraphicsItem* i : canvas->root_scene->items())
        if (auto* n = dynamic_cast<ModuleNode*>(i); n && !i->parentItem()) EXPECT_EQ(n->base_name, "Mix xN");
}

TEST_F(CanvasMenuTest, AlignToTheGridHalvesGoToEven) {
    canvas->set_grid(0);
    ModuleNode* a = add("VCA", 30, 30);
    ModuleNode* b = add("VCA", 50, 70);
    // With the grid off the call moves nothing and reports 0 modules.
    EXPECT_EQ(canvas->align_nodes_to_grid({a, b}), 0) << "grid off";
    EXPECT_EQ(a->pos(), QPointF(30, 30));
    canvas->set_grid(20);
    const size_t before = published.size();
    // On a grid of 20, 30 is 1.5 steps and goes to 2, so 40; 50 is 2.5 steps and also goes to 2,
    // so 40; 70 is 3.5 steps and goes to 4, so 80. Rounding halves up would put 50 at 60.
    EXPECT_EQ(canvas->align_nodes_to_grid({a, b}), 2);
    EXPECT_EQ(a->pos(), QPointF(40, 40));
    EXPECT_EQ(b->pos(), QPointF(40, 80));
    // Two modules moved, one publication.
    EXPECT_EQ(published.size(), before + 1);
    EXPECT_EQ(canvas->align_nodes_to_grid({}), 0);
}

TEST_F(CanvasMenuTest, AlignToAnEdgeOfTheAnchor) {
    canvas->set_grid(0);
    struct Case {
        const char* edge;
        QPointF expected;
    };
    // Only one coordinate changes in each case. Bottom: the anchor ends at 100 + 300 = 400, less
    // the mover's height of 90 gives y 310. Right: the anchor ends at 100 + 200 = 300, less the
    // mover's width of 120 gives x 180.
    const Case cases[] = {
        {"top", {500, 100}}, {"bottom", {500, 100 + 300 - 90}}, {"left", {100, 400}}, {"right", {180, 400}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edge);
        // Each case starts from an empty canvas, so the anchor and mover of the previous one play
        // no part.
        canvas->clear_canvas();
        ModuleNode* anchor = add("VCA", 100, 100);
        ModuleNode* mover = add("VCA", 500, 400);
        // Sizes are fixed by hand so that the expected positions do not hang on how large a VCA
        // happens to be.
        anchor->width = 200;
        anchor->height = 300;
        mover->width = 120;
        mover->height = 90;
        // The anchor is in the list as well, but it neither moves nor counts, so the result is 1.
        EXPECT_EQ(canvas->align_nodes_to_edge(anchor, c.edge, {anchor, mover}), 1);
        EXPECT_EQ(mover->pos(), c.expected);
        EXPECT_EQ(anchor->pos(), QPointF(100, 100));
    }
    ModuleNode* anchor = add("VCA", 0, 0);
    // An unknown edge name and a missing anchor are both answered with 0.
    EXPECT_EQ(canvas->align_nodes_to_edge(anchor, "middle", {anchor}), 0);
    EXPECT_EQ(canvas->align_nodes_to_edge(nullptr, "top", {anchor}), 0);
}

TEST_F(CanvasMenuTest, ModulesByIdsKeepTheCallersOrder) {
    ModuleNode* a = add("VCA");
    ModuleNode* b = add("VCA", 10500);
    // The id 999 belongs to no module and is skipped without leaving a null in the list; the other
    // two come back in the order asked for.
    EXPECT_EQ(canvas->_modules_by_ids({b->node_id, 999, a->node_id}), (QList<ModuleNode*>{b, a}));
}

TEST_F(CanvasMenuTest, ResetParametersResetsTheSelectedModules) {
    ModuleNode* a = add("VCA");
    ModuleNode* b = add("VCA", 10500);
    faces::FaceControl* ka = a->knobs[0];
    faces::FaceControl* kb = b->knobs[0];
    // The default is read from the untouched control, so the test does not repeat a number from
    // the catalogue.
    const QVariant def = ka->current_value();
    ka->update_value_external(0.123);
    // The second module gets the same value but is not selected, which shows how far the reset
    // reaches.
    kb->update_value_external(0.123);
    a->setSelected(true);
    QMenu* menu = keep(canvas->_build_module_menu(a));
    entry(menu, "Reset Parameters")->trigger();
    EXPECT_EQ(ka->current_value(), def);
    EXPECT_DOUBLE_EQ(kb->current_value().toDouble(), 0.123) << "unselected modules keep their values";
}

// A right-click on a wire that was not selected deletes that wire and
// nothing else; the selected modules stay.
TEST_F(CanvasMenuTest, DeleteWireDeletesOnlyTheClickedWire) {
    ModuleNode* a = add("VCA", 10000, 10000);
    ModuleNode* b = add("VCA", 10600, 10000);
    ModuleNode* c = add("VCA", 11200, 10000);
    WireItem* ab = wire(a->outlet_ports[0], b->inlet_ports[0]);
    WireItem* bc = wire(b->outlet_ports[0], c->inlet_ports[0]);
    // The selected module is the bait: if the entry deleted the selection, c would go and only two
    // modules would be left.
    c->setSelected(true);
    ASSERT_FALSE(ab->isSelected());
    QMenu* menu = keep(canvas->_build_wire_menu(ab));
    const size_t before = published.size();
    entry(menu, "Delete Wire")->trigger();
    EXPECT_EQ(module_count(canvas->root_scene), 3);
    EXPECT_EQ(wire_count(canvas->root_scene), 1);
    // The neighbouring wire shares module b with the deleted one and must stay attached to its
    // port.
    EXPECT_TRUE(b->outlet_ports[0]->wires.contains(bc));
    EXPECT_TRUE(a->outlet_ports[0]->wires.isEmpty());
    EXPECT_EQ(published.size(), before + 1);
    // A second trigger of a stale menu finds the wire gone and does nothing.
    entry(menu, "Delete Wire")->trigger();
    EXPECT_EQ(wire_count(canvas->root_scene), 1);
}

TEST_F(CanvasMenuTest, DeletingACapsuleInRemovesThePortAndTheOutsideWire) {
    auto* capsule = static_cast<CapsuleNode*>(add("Capsule", 10600, 10000));
    ModuleNode* osc = add("VCA", 10000, 10000);
    canvas->enter_capsule(capsule);
    // Adding this module while inside the capsule gives the capsule an inlet on the outside, which
    // is checked after leaving.
    ModuleNode* in = add("Capsule In", 100, 100);
    canvas->exit_capsule();
    ASSERT_EQ(capsule->inlet_ports.size(), 1);
    wire(osc->outlet_ports[0], capsule->inlet_ports[0]);
    ASSERT_EQ(wire_count(canvas->root_scene), 1);
    canvas->enter_capsule(capsule);
    // The capsule's inner scene is the current one again, so delete_selected acts on the module
    // inside while the effects below show up in the root scene.
    in->setSelected(true);
    canvas->delete_selected();
    EXPECT_TRUE(capsule->inlet_ports.isEmpty());
    EXPECT_EQ(wire_count(canvas->root_scene), 0);
    // The outside module's port must forget the wire too, or its list would keep a pointer to a
    // wire that has left the scene.
    EXPECT_TRUE(osc->outlet_ports[0]->wires.isEmpty());
    canvas->exit_capsule();
}

// ---------------------------------------------------------------- drops

class CanvasDropTest : public CanvasMenuTest {
protected:
    void SetUp() override {
        // The display faces are installed before the canvas is set up, so that a display module
        // added later gets its custom_ui_item.
        faces::install_visualizer_faces();
        CanvasMenuTest::SetUp();
    }
    // Sends drag-enter then drop of `path` at a scene point; whether the drop was accepted.
    std::pair<bool, bool> drop(const QString& path, const QPointF& scene_point) {
        // The mime data can live on the stack because both events are handled before this function
        // returns; the events hold only a pointer to it.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        const QPoint at = canvas->mapFromScene(scene_point);
        // Drag-enter goes first, as in a real drag. The pair returned holds its answer and then
        // the answer to the drop itself.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas->viewport(), &enter);
        QDropEvent ev(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas->viewport(), &ev);
        return {enter.isAccepted(), ev.isAccepted()};
    }
    QString write(const QString& name, const QByteArray& text = "{}") {
        const QString path = QDir(home.path()).filePath(name);
        // A name may contain a folder, as in "Kit/kick.wav"; the folder is created first, since
        // QFile does not make missing ones.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    }
};

TEST_F(CanvasDropTest, JsonFilesInAnyCaseAreHandedToTheTool) {
    QSignalSpy dropped(canvas.get(), &canvas::DuderevCanvas::file_dropped);
    canvas->centerOn(10000, 10000);
    // The expected point takes the same trip through viewport pixels as the drop event, so that
    // rounding cannot fail the comparison.
    const QPointF at = canvas->mapToScene(canvas->mapFromScene(QPointF(10050, 10020)));
    for (const QString& name : {QStringLiteral("a.json"), QStringLiteral("B.JSON")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = write(name);
        dropped.clear();
        const auto [entered, accepted] = drop(path, QPointF(10050, 10020));
        EXPECT_TRUE(entered);
        EXPECT_TRUE(accepted);
        ASSERT_EQ(dropped.size(), 1);
        // The path is passed on with its case unchanged, although the suffix is matched without
        // regard to case.
        EXPECT_EQ(dropped[0][0].toString(), path);
        EXPECT_EQ(dropped[0][1].toPointF(), at);
    }
    dropped.clear();
    drop(write("notes.txt"), QPointF(10050, 10020));
    EXPECT_TRUE(dropped.isEmpty()) << "other files get the default handling";
}

TEST_F(CanvasDropTest, ASampleFolderOnAWaveformDisplayGoesToTheFeedingSampler) {
    // Empty files are enough: the checks below look at the folder and the chosen file name, not at
    // any sound.
    write("Kit/kick.wav", QByteArray());
    write("Kit/snare.wav", QByteArray());
    const QString folder = QDir(home.path()).filePath("Kit");
    ModuleNode* display = add("Display Multimode", 10600, 10000);
    ASSERT_NE(display, nullptr);
    ASSERT_NE(dynamic_cast<faces::DisplayMultimodeUIItem*>(display->custom_ui_item), nullptr);
    // The first catalogue module with a sample picker and an "smp" output.
    ModuleNode* sampler = nullptr;
    // The sampler is found by its traits and not by name, so the test keeps working when catalogue
    // entries are renamed.
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints()) {
        bool smp_out = false;
        for (const auto& port : bp->outlets) smp_out = smp_out || catalogue::port_type_name(port.type) == "smp";
        if (!smp_out) continue;
        // The blueprint is checked for its outlets, but the picker shows only among the knobs of a
        // module that exists, so each candidate is added to the canvas.
        ModuleNode* n = canvas->add_node(bp->name, 10000, 10000);
        if (!n) continue;
        bool picker = false;
        for (faces::FaceControl* c : n->knobs) picker = picker || qobject_cast<faces::NodeFilePicker*>(c);
        if (picker) {
            sampler = n;
            break;
        }
        // A candidate without a picker is removed again before the next is tried, so it cannot end
        // up in the scene beside the real sampler.
        n->setSelected(true);
        canvas->delete_selected();
    }
    ASSERT_NE(sampler, nullptr);
    PortItem* smp_out = nullptr;
    for (PortItem* p : sampler->outlet_ports)
        if (p->port_type == "smp") smp_out = p;
    PortItem* smp_in = nullptr;
    for (PortItem* p : display->inlet_ports)
        if (p->port_type == "smp") smp_in = p;
    ASSERT_TRUE(smp_out && smp_in);
    // This wire is how the canvas gets from the display under the pointer to the picker of the
    // module feeding it.
    wire(smp_out, smp_in);
    faces::NodeFilePicker* picker = nullptr;
    for (faces::FaceControl* c : sampler->knobs)
        if (!picker) picker = qobject_cast<faces::NodeFilePicker*>(c);

    // The centre is mapped from the face item to the module and from there to the scene.
    const QPointF on_display = display->mapToScene(display->custom_ui_item->mapToParent(
        display->custom_ui_item->boundingRect().center()));
    canvas->centerOn(on_display);
    // Mode 0 (Modulation): no target.
    EXPECT_EQ(canvas->_folder_drop_target_picker(on_display), nullptr);
    // In this mode the drop must leave the picker's folder alone.
    drop(folder, on_display);
    EXPECT_NE(picker->current_folder, folder);
    display->knobs[1]->update_value_external(2.0);  // Waveform
    EXPECT_EQ(canvas->_folder_drop_target_picker(on_display), picker);
    const auto [entered, accepted] = drop(folder, on_display);
    EXPECT_TRUE(entered);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(picker->current_folder, folder);
    // Taking the folder also selects a file from it: kick.wav, which comes before snare.wav by
    // name.
    EXPECT_TRUE(picker->value.endsWith("kick.wav")) << picker->value.toStdString();
    // Wavetable mode follows the "wt" input, which nothing feeds.
    display->knobs[1]->update_value_external(3.0);
    EXPECT_EQ(canvas->_folder_drop_target_picker(on_display), nullptr);
}

}  // namespace
