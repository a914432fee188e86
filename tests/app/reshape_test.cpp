// Reshapeable modules: the port layouts of the forty families, the declared
// maximum counts, the count pick lists, and the canvas re-wiring that follows
// a shape change, also on patches saved and reloaded.
#include <QAbstractItemView>
#include <QGraphicsRectItem>
#include <QTest>

#include "canvas_test_support.h"
#include "painted_text.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/reshape_layouts.h"

namespace duderev::test {
namespace {

using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;
namespace nc = node_constants;

// Keeps the order of the ports, so comparing with an expected list checks their order as well as
// their names.
QStringList names(const QList<PortItem*>& ports) {
    QStringList out;
    for (PortItem* p : ports) out << p->port_name;
    return out;
}

// A wire may have been stored in either direction, so both are tried. Only the wires of a are
// searched, so a must not be null.
bool joined(PortItem* a, PortItem* b) {
    for (WireItem* w : a->wires)
        if ((w->start_port == a && w->end_port == b) || (w->start_port == b && w->end_port == a)) return true;
    return false;
}

// Returns the first port with exactly this name, or null when the current shape has none. Names
// change with the shape, so look ports up after a pick, not before.
PortItem* port(const QList<PortItem*>& ports, const QString& name) {
    for (PortItem* p : ports)
        if (p->port_name == name) return p;
    return nullptr;
}

// Null both when the module has no control of that name and when the control is not a combo.
faces::NodeCombo* combo(ModuleNode* node, const QString& name) {
    return qobject_cast<faces::NodeCombo*>(node->control_named(name));
}

// Adds modules, changes their shape and saves and reloads the patch on the fixture's canvas. Node
// and port pointers taken before reload() must not be used after it; the tests fetch the modules
// again with find(), which is why modules of the same kind are given names of their own.
class ReshapeTest : public CanvasFixture {
protected:
    ModuleNode* add(const QString& name, double x = 0, double y = 0, const Json* overrides = nullptr) {
        ModuleNode* node = canvas->add_node(name, x, y, overrides, false);
        EXPECT_NE(node, nullptr) << name.toStdString();
        return node;
    }
    // Goes from the type number to the catalogue name, because add() places modules by name. An
    // unknown type fails the test and gives null.
    ModuleNode* add_type(int type, const Json* overrides = nullptr) {
        const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(type);
        EXPECT_NE(bp, nullptr) << type;
        return bp ? add(bp->name, 0, 0, overrides) : nullptr;
    }
    // Picks a shape option as the user would: handlers, reshape and publication run.
    static void pick(ModuleNode* node, const QString& name, int index) {
        // The index is the option's position in the list, not the count it stands for. A failed
        // ASSERT leaves only this helper, and the calling test carries on.
        auto* c = combo(node, name);
        ASSERT_NE(c, nullptr) << name.toStdString();
        c->pick(index);
    }
    // Uses the canvas's own connect call, output first. The null checks catch a port name that the
    // current shape lacks before the canvas gets it.
    void wire(PortItem* out, PortItem* in) {
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
        canvas->_connect_ports(out, in, canvas->root_scene);
    }
    // Picks a shape option with the mouse and the keys: a click opens the list
    // on the canvas, the arrow keys walk to the option, Return takes it.
    void choose(ModuleNode* node, const QString& name, int index) {
        auto* c = combo(node, name);
        ASSERT_NE(c, nullptr) << name.toStdString();
        // Aims ten units below the centre of the control and maps from item to scene to viewport,
        // since the click is sent to the viewport in its own coordinates.
        const QPoint at = canvas->mapFromScene(c->mapToScene(c->boundingRect().center() + QPointF(0, 10)));
        QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at);
        process_events();
        QAbstractItemView* list = c->combo->view();
        ASSERT_TRUE(list->isVisible()) << name.toStdString();
        // The sign gives the direction: from row 0 to option 2 is two presses of Down, from row 1
        // to option 0 is one press of Up.
        const int steps = index - list->currentIndex().row();
        for (int k = 0; k < std::abs(steps); ++k) QTest::keyClick(list, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        process_events();
        ASSERT_EQ(c->combo->currentIndex(), index) << name.toStdString();
    }
    // Saves the patch and loads it into the same canvas.
    void reload() {
        const Json saved = canvas->get_state();
        QString error;
        ASSERT_TRUE(canvas->set_state(saved, false, &error)) << error.toStdString();
    }
    // Walks every item in the scene, ports and wires included, and keeps the first module with
    // this display name. The name is the one a test may have changed, not the catalogue's.
    ModuleNode* find(const QString& display_name) const {
        for (QGraphicsItem* item : canvas->root_scene->items())
            if (auto* n = dynamic_cast<ModuleNode*>(item); n && n->name == display_name) return n;
        return nullptr;
    }
};

// ---------------------------------------------------------------- layouts

struct MaxCase {
    int type;
    int max_in, max_out;
};

TEST_F(ReshapeTest, EveryFamilyDeclaresItsMaximumAndNoShapeExceedsSixteen) {
    const std::vector<MaxCase> cases = {
        {19, 15, 14}, {54, 16, 2},  {500, 15, 2}, {501, 16, 2}, {502, 8, 8},  {18, 12, 8},  {12, 16, 16},
        {432, 13, 12}, {300, 16, 16}, {324, 16, 16}, {328, 16, 1}, {428, 1, 16}, {600, 0, 16}, {601, 16, 0},
        {801, 16, 1}, {9, 3, 2},    {406, 2, 0},  {39, 4, 2},   {70, 5, 2},   {342, 10, 2}, {2, 6, 8},
        {45, 6, 2},   {341, 3, 4},  {90, 6, 2},   {93, 2, 2},   {334, 3, 2},  {41, 3, 2},   {77, 3, 2},
        {191, 4, 3},  {193, 12, 3}, {288, 3, 2},  {170, 2, 2},  {118, 2, 2},  {460, 2, 2},  {344, 2, 2},
        {264, 2, 2},  {542, 2, 2},  {543, 2, 2},  {343, 2, 2},  {110, 2, 2},
    };
    // Ties the table to the registered layouts: a family added without a case here, or removed
    // while its case stays, fails at once.
    ASSERT_EQ(cases.size(), nodes::_RESHAPEABLE_LAYOUTS().size());
    for (const MaxCase& c : cases) {
        SCOPED_TRACE(c.type);
        ModuleNode* node = add_type(c.type);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->max_ports(), std::make_pair(c.max_in, c.max_out));
        // The live ports are the layout's, never the catalogue's own lists.
        EXPECT_LE(node->inlet_ports.size(), c.max_in);
        EXPECT_LE(node->outlet_ports.size(), c.max_out);
        EXPECT_LE(c.max_in, 16);
        EXPECT_LE(c.max_out, 16);
        // Every shape combination stays within the declared maximum.
        const auto layout = nodes::_RESHAPEABLE_LAYOUTS().at(c.type);
        for (int mode = 0; mode < node->_config_param_range("Mode"); ++mode)
            for (int count = 0; count < node->_config_param_range("Count"); ++count)
                for (int type = 0; type < node->_config_param_range("Type"); ++type) {
                    // Calls the layout directly with made-up option indices, so all these shapes
                    // are checked without reshaping the module. A name other than the three reads
                    // as option 0.
                    const auto shape = layout([&](const QString& n) {
                        return n == "Mode" ? mode : n == "Count" ? count : n == "Type" ? type : 0;
                    });
                    EXPECT_LE(int(shape.first.size()), c.max_in);
                    EXPECT_LE(int(shape.second.size()), c.max_out);
                }
    }
}

// Option 5 of Count means seven ways, as the list starts at two. With Type 1 and stereo that gives
// 7 x 2 + 1 = 15 inlets, the last being Mod. With Type 0 and mono, one input feeds seven outputs.
TEST_F(ReshapeTest, SwitchNxNShapes) {
    ModuleNode* sw = add_type(19);
    pick(sw, "Type", 1);
    pick(sw, "Mode", 1);
    pick(sw, "Count", 5);
    EXPECT_EQ(names(sw->inlet_ports), QStringList({"1L", "1R", "2L", "2R", "3L", "3R", "4L", "4R", "5L", "5R", "6L",
                                                   "6R", "7L", "7R", "Mod"}));
    EXPECT_EQ(names(sw->outlet_ports), QStringList({"L", "R"}));
    EXPECT_EQ(sw->inlet_ports.last()->port_type, "control");
    EXPECT_EQ(sw->max_ports(), std::make_pair(15, 14));
    pick(sw, "Mode", 0);
    pick(sw, "Type", 0);
    EXPECT_EQ(names(sw->inlet_ports), QStringList({"In", "Mod"}));
    EXPECT_EQ(sw->outlet_ports.size(), 7);
    // The declared maximum stays the same although the live shape is now only two in and seven
    // out.
    EXPECT_EQ(sw->max_ports(), std::make_pair(15, 14));
}

// The picks are applied in the order given to a newly added module; controls not listed keep their
// defaults. Both name lists must then match exactly, order included.
struct ShapeCase {
    int type;
    std::vector<std::pair<QString, int>> picks;
    QStringList inlets, outlets;
};

// What an index means differs between families: Count 0 is one channel for type 500 but two stereo
// pairs for type 54, and Inputs 1 with Outputs 4 gives three inlets and six outlets for type 502.
// Ports of a single channel carry no number, as in "In" against "In 1".
TEST_F(ReshapeTest, ShapesByName) {
    const std::vector<ShapeCase> cases = {
        {500, {{"Count", 0}}, {"In", "Mod"}, {"Out"}},
        {500, {{"Count", 1}}, {"In 1", "Mod 1", "In 2", "Mod 2"}, {"Out"}},
        {500, {{"Mode", 1}, {"Count", 1}}, {"L 1", "R 1", "Mod 1", "L 2", "R 2", "Mod 2"}, {"L", "R"}},
        {432, {{"Count", 0}}, {"Gate", "Rate Mod 1"}, {"Out 1"}},
        {502, {{"Inputs", 1}, {"Outputs", 4}}, {"A", "B", "C"}, {"1", "2", "3", "4", "5", "6"}},
        {300, {{"Type", 1}, {"Count", 1}}, {"1", "2"}, {}},
        {300, {{"Type", 0}, {"Count", 1}}, {}, {"1", "2"}},
        {54, {{"Mode", 1}, {"Count", 0}}, {"1L", "1R", "2L", "2R"}, {"L", "R"}},
        {342, {{"Mode", 1}}, {"1 L", "1 R", "2 L", "2 R", "3 L", "3 R", "4 L", "4 R", "X Mod", "Y Mod"}, {"L", "R"}},
        {12, {{"Count", 0}}, {"Poly"}, {"Mono"}},
        {12, {{"Count", 2}}, {"Poly 1", "Poly 2", "Poly 3"}, {"Mono 1", "Mono 2", "Mono 3"}},
        {90, {{"Mode", 1}}, {"V/Oct", "Pitch Mod", "FM", "Index Mod", "Ratio Mod", "Level Mod"}, {"L", "R"}},
        {288, {{"Mode", 1}}, {"Mod", "Carrier L", "Carrier R"}, {"Out L", "Out R"}},
        {193, {{"Mode", 1}},
         {"L", "R", "Gate", "Vel", "A Mod", "H Mod", "D Mod", "S Mod", "R Mod", "A Crv Mod", "D Crv Mod", "R Crv Mod"},
         {"L", "R", "Env"}},
        {2, {{"Mode", 1}}, {"L", "R", "FM 1", "FM 2", "KBT", "Res Mod"},
         {"LP L", "LP R", "HP L", "HP R", "BP L", "BP R", "Notch L", "Notch R"}},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.type);
        ModuleNode* node = add_type(c.type);
        ASSERT_NE(node, nullptr);
        for (const auto& [name, index] : c.picks) pick(node, name, index);
        EXPECT_EQ(names(node->inlet_ports), c.inlets);
        EXPECT_EQ(names(node->outlet_ports), c.outlets);
    }
}

// Pixels that differ clearly (not by a shade of antialiasing), or the size.
int strong_differences(const QImage& a, const QImage& b) {
    // One more than the pixel count, so a size mismatch can never be taken for equality, even when
    // the first image is empty.
    if (a.size() != b.size()) return a.width() * a.height() + 1;
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            // Compares the channel that differs most. A difference of exactly 64 still passes as
            // antialiasing; 65 counts.
            if (std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()), std::abs(p.blue() - q.blue())}) > 64)
                ++count;
        }
    return count;
}

// The port labels on screen follow every shape change at once, at every zoom:
// the picture the canvas shows is the one a fresh paint gives, and the labels
// painted are the names of the ports the module holds.
TEST_F(ReshapeTest, PaintedLabelsFollowEveryShapeChange) {
    // The case clicks and opens lists on the canvas, so it has to be on screen.
    canvas->show();
    // The minimap paints the scene too, right after each publication.
    canvas->toggle_minimap(true);
    const std::vector<std::pair<int, std::vector<std::pair<QString, int>>>> cases = {
        {9, {{"Mode", 1}, {"Mode", 0}}},                  // VCA: mono, stereo, mono
        {500, {{"Count", 2}, {"Mode", 1}, {"Count", 0}}},  // Mix xN
        {19, {{"Type", 1}, {"Count", 3}}},                 // Switch NxN
        {502, {{"Inputs", 1}, {"Outputs", 3}}},
        {288, {{"Mode", 1}}},
    };
    // Grabs the module's rectangle in viewport pixels with a margin of two, so the image size
    // follows the zoom and a module that changes its size changes the image too.
    auto on_screen = [this](ModuleNode* node) {
        const QRect box = canvas->mapFromScene(node->sceneBoundingRect()).boundingRect().adjusted(-2, -2, 2, 2);
        return canvas->viewport()->grab(box).toImage();
    };
    auto fresh = [&](ModuleNode* node) {
        // Switching the cache off discards the stored picture and forces a real paint. The cache
        // is turned on again afterwards so that the next pick is tested against a cached module.
        node->setCacheMode(QGraphicsItem::NoCache);
        const QImage image = on_screen(node);
        node->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
        return image;
    };
    // Labels drawn left of the middle belong to inputs, right of it to outputs.
    auto painted_labels = [](ModuleNode* node, bool inputs) {
        QStringList out;
        const double header = nc::real("NODE_HEADER_HEIGHT");
        for (const PaintedRun& r : painted_runs(node)) {
            // Text that starts within the header is not a port label.
            if (r.at.y() <= header) continue;
            // One comparison serves both sides: on a module 100 wide, a run at x 20 is taken when
            // inputs is true, and one at x 80 when it is false.
            if ((r.at.x() < node->width / 2) == inputs) out << r.text;
        }
        return out;
    };
    auto named_ports = [](const QList<PortItem*>& ports) {
        QStringList out;
        // A port without a name has no label to paint, so it must not be expected among the
        // painted ones.
        for (PortItem* p : ports)
            if (!p->port_name.isEmpty()) out << p->port_name;
        return out;
    };
    int placed = 0;
    // Zero keeps the reset zoom, -4 zooms out four steps and 3 zooms in three. Each module starts
    // from reset_zoom(), so the steps do not add up across cases.
    for (int zoom_steps : {0, -4, 3}) {
        for (const auto& [type, picks] : cases) {
            SCOPED_TRACE(std::to_string(type) + " at zoom " + std::to_string(zoom_steps));
            const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(type);
            ASSERT_NE(bp, nullptr);
            // The counter runs on through all zooms, so the fifteen modules sit 1500 units apart
            // and none appears in another's picture.
            ModuleNode* node = add(bp->name, 1500.0 * ++placed, 0);
            ASSERT_NE(node, nullptr);
            canvas->reset_zoom();
            for (int i = 0; i < std::abs(zoom_steps); ++i) zoom_steps < 0 ? canvas->zoom_out() : canvas->zoom_in();
            canvas->centerOn(node);
            process_events();
            on_screen(node);  // the cached picture exists now
            for (const auto& [name, index] : picks) {
                SCOPED_TRACE(name.toStdString() + " = " + std::to_string(index));
                choose(node, name, index);
                process_events();
                // This grab must come before fresh(), which throws away the cached picture under
                // test.
                const QImage shown = on_screen(node);
                const QImage again = fresh(node);
                EXPECT_EQ(strong_differences(shown, again), 0) << "the canvas still shows the old picture";
                EXPECT_EQ(painted_labels(node, true), named_ports(node->inlet_ports));
                EXPECT_EQ(painted_labels(node, false), named_ports(node->outlet_ports));
            }
        }
    }
}

// A type without a reshape layout has no separate maximum, so max_ports() falls back to the ports
// it holds.
TEST_F(ReshapeTest, FixedTypeDeclaresItsLiveCounts) {
    ModuleNode* node = add("Audio Output");
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->_reshapeable_true_max().has_value());
    EXPECT_EQ(node->max_ports(), std::make_pair(int(node->inlet_ports.size()), int(node->outlet_ports.size())));
}

TEST_F(ReshapeTest, PublicationSendsTheDeclaredMaximum) {
    ModuleNode* sw = add_type(19);
    canvas->broadcast_graph();
    ASSERT_FALSE(published.empty());
    // Without this flag the test would pass when the module is absent from the published graph,
    // since the loop would then check nothing.
    bool seen = false;
    for (const Json& n : published.back().nodes) {
        if (n.value("id", -1) != sw->node_id) continue;
        EXPECT_EQ(n["max_in"], 15);
        EXPECT_EQ(n["max_out"], 14);
        seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(ReshapeTest, OutOfRangeRestoredShapeIsClampedIntoItsOptions) {
    // The saved value is an option index, and 99 lies far past the end. The module must come up in
    // the shape of the last option, with 12 outlets and 13 inlets.
    const Json overrides = {{"params", Json::array({Json{{"name", "Count"}, {"val", 99}}})}};
    ModuleNode* lfo = add("Sine LFO xN", 0, 0, &overrides);
    ASSERT_NE(lfo, nullptr);
    EXPECT_EQ(lfo->outlet_ports.size(), 12);
    EXPECT_EQ(lfo->inlet_ports.size(), 13);
}

// ---------------------------------------------------------------- pick lists

TEST_F(ReshapeTest, SelectedFollowsTheCountWithoutASignal) {
    ModuleNode* sw = add_type(19);
    pick(sw, "Count", 5);
    auto* selected = combo(sw, "Selected");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->options.size(), 7);
    // Option 5 is the sixth of seven. When Count drops to three ways the list ends at index 2, so
    // the value moves from 5 to 2.
    selected->pick(5);
    // The spy is created after the pick above, so it counts only signals caused by the shrinking
    // list.
    QSignalSpy spy(selected, &faces::FaceControl::valueChanged);
    pick(sw, "Count", 1);
    EXPECT_EQ(selected->options, QStringList({"1", "2", "3"}));
    EXPECT_EQ(selected->value, 2.0);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(ReshapeTest, RestoredCountShowsItsSourceOptionsAtOnce) {
    // Here the list starts at one, so index 7 means eight sources. No pick follows: both the
    // option list and the ports must be right as soon as the module is added.
    const Json overrides = {{"params", Json::array({Json{{"name", "Count"}, {"val", 7}}})}};
    const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(328);
    ASSERT_NE(bp, nullptr);
    ModuleNode* node = add(bp->name, 0, 0, &overrides);
    auto* source = combo(node, "Source");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->options.size(), 8);
    EXPECT_EQ(node->inlet_ports.size(), 8);
}

// ---------------------------------------------------------------- re-wiring

TEST_F(ReshapeTest, SpectralDisplayRebuildsItsPortsBeforeItsRenderer) {
    // The renderer is rebuilt from the live Mode once the ports have followed it.
    struct Seen {
        int inlets;
        bool stereo;
    };
    // Static so that the replacement builder below can reach it without a capture. It is cleared
    // first because it would keep its entries if the test were repeated.
    static std::vector<Seen> seen;
    seen.clear();
    auto saved = nodes::node_services().build_face_item;
    nodes::node_services().build_face_item = [](ModuleNode& node, const nodes::FaceItemRequest& request) {
        seen.push_back({int(node.inlet_ports.size()), request.stereo});
        return static_cast<QGraphicsItem*>(new QGraphicsRectItem(0, 0, 100, 60));
    };
    ModuleNode* display = add_type(nodes::SPECTRAL_DISPLAY_TYPE);
    ASSERT_NE(display, nullptr);
    ASSERT_NE(display->custom_ui_item, nullptr);
    // Adding the module has already built a face once. From here on only builds caused by the pick
    // are recorded.
    seen.clear();
    const size_t before = published.size();
    pick(display, "Mode", 1);
    // The builder is shared by all modules, so it is put back before the checks: a failed ASSERT
    // below would otherwise leave the replacement in place for later tests.
    nodes::node_services().build_face_item = saved;
    EXPECT_EQ(names(display->inlet_ports), QStringList({"L", "R"}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].inlets, 2) << "the renderer was built before the ports";
    EXPECT_TRUE(seen[0].stereo);
    EXPECT_EQ(published.size(), before + 1);
}

// Option 3 of Count gives four inputs and option 1 gives two. The wires on the first two survive
// the shrink; the other two are dropped for good, so growing back brings In 3 and In 4 without
// wires.
TEST_F(ReshapeTest, FourInputsToTwoAndBackKeepsOnlyTheSurvivors) {
    const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(501);
    ASSERT_NE(bp, nullptr);
    ModuleNode* mix = add(bp->name, 400, 0);
    pick(mix, "Count", 3);
    ASSERT_EQ(names(mix->inlet_ports), QStringList({"In 1", "In 2", "In 3", "In 4"}));
    std::vector<ModuleNode*> sources;
    for (int k = 0; k < 4; ++k) {
        ModuleNode* osc = add("VCA", 0, 100.0 * k);
        osc->name = QString("src%1").arg(k);
        sources.push_back(osc);
        wire(osc->outlet_ports[0], mix->inlet_ports[k]);
    }
    // Reloading first means the reshape works on wires restored from a saved patch, not on those
    // just made by hand. The later reload checks that the result can be saved as well.
    reload();
    mix = find(bp->name);
    ASSERT_NE(mix, nullptr);
    const size_t before = published.size();
    pick(mix, "Count", 1);
    EXPECT_EQ(published.size(), before + 1);  // one engine update
    reload();
    mix = find(bp->name);
    ASSERT_NE(mix, nullptr);
    ASSERT_EQ(mix->inlet_ports.size(), 2);
    EXPECT_EQ(mix->inlet_ports[0]->wires.size(), 1);
    EXPECT_EQ(mix->inlet_ports[1]->wires.size(), 1);
    pick(mix, "Count", 3);
    EXPECT_EQ(mix->inlet_ports[2]->wires.size(), 0);
    EXPECT_EQ(mix->inlet_ports[3]->wires.size(), 0);
}

TEST_F(ReshapeTest, MonoEffectIntoStereoMixerLeftBecomesLeftAndRight) {
    ModuleNode* vca = add("VCA", 0, 0);
    const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(501);
    ModuleNode* mix = add(bp->name, 400, 0);
    // Stereo with a single channel names the inlets plainly L and R, without numbers.
    pick(mix, "Mode", 1);
    pick(mix, "Count", 0);
    ASSERT_EQ(names(mix->inlet_ports), QStringList({"L", "R"}));
    wire(vca->outlet_ports[0], port(mix->inlet_ports, "L"));
    reload();
    vca = find("VCA");
    mix = find(bp->name);
    // The single output becomes a pair. Its wire went to the mixer's L, so the new L keeps that
    // target and the new R is joined to the R beside it.
    pick(vca, "Mode", 1);
    reload();
    vca = find("VCA");
    mix = find(bp->name);
    EXPECT_TRUE(joined(port(vca->outlet_ports, "L"), port(mix->inlet_ports, "L")));
    EXPECT_TRUE(joined(port(vca->outlet_ports, "R"), port(mix->inlet_ports, "R")));
}

// When a mono input becomes a pair, the far end of its wire decides which side keeps it. A wire
// from the mixer's R lands on R; one from a mono output has no side and lands on L.
TEST_F(ReshapeTest, MonoInputFollowsTheFarSide) {
    const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(501);
    ModuleNode* mix = add(bp->name, 0, 0);
    pick(mix, "Mode", 1);
    pick(mix, "Count", 0);
    ModuleNode* from_r = add("VCA", 400, 0);
    from_r->name = "fromR";
    wire(port(mix->outlet_ports, "R"), from_r->inlet_ports[0]);
    ModuleNode* plain = add("VCA", 0, 300);
    plain->name = "plainSrc";
    ModuleNode* from_out = add("VCA", 400, 300);
    from_out->name = "fromOut";
    wire(plain->outlet_ports[0], from_out->inlet_ports[0]);
    reload();
    from_r = find("fromR");
    from_out = find("fromOut");
    mix = find(bp->name);
    plain = find("plainSrc");
    pick(from_r, "Mode", 1);
    pick(from_out, "Mode", 1);
    reload();
    from_r = find("fromR");
    from_out = find("fromOut");
    mix = find(bp->name);
    plain = find("plainSrc");
    EXPECT_TRUE(joined(port(mix->outlet_ports, "R"), port(from_r->inlet_ports, "R")));
    EXPECT_TRUE(joined(plain->outlet_ports[0], port(from_out->inlet_ports, "L")));
}

// Both ends of this wire belong to the module being reshaped, so neither end offers a fixed port
// to reconnect to. The wire is removed, and no port may still list it.
TEST_F(ReshapeTest, SelfCableIsDropped) {
    ModuleNode* vca = add("VCA", 0, 0);
    wire(vca->outlet_ports[0], vca->inlet_ports[0]);
    pick(vca, "Mode", 1);
    for (PortItem* p : vca->inlet_ports) EXPECT_TRUE(p->wires.isEmpty());
    for (PortItem* p : vca->outlet_ports) EXPECT_TRUE(p->wires.isEmpty());
}

// A channel side is L or R alone, or followed by a space and a number; "GR L" and "L2" do not
// count. The mono suffix keeps its leading space, so "L" with " 3" added reads "L 3".
TEST_F(ReshapeTest, NameTests) {
    EXPECT_TRUE(canvas::is_channel_side("L"));
    EXPECT_TRUE(canvas::is_channel_side("R 12"));
    EXPECT_FALSE(canvas::is_channel_side("GR L"));
    EXPECT_FALSE(canvas::is_channel_side("L2"));
    EXPECT_EQ(canvas::stereo_sibling("L 2"), "R 2");
    EXPECT_TRUE(canvas::is_mono_name("Out 3"));
    EXPECT_FALSE(canvas::is_mono_name("Mod"));
    EXPECT_EQ(canvas::mono_suffix("Out 3"), " 3");
    EXPECT_EQ(canvas::mono_suffix("In"), "");
}

// ---------------------------------------------------------------- swap

TEST_F(ReshapeTest, SwapCarriesNameValuesMappingsAndWires) {
    // No shipped entry names a partner: a VCA that swaps to the Lofi Reducer.
    static catalogue::Blueprint vca = *catalogue::find_blueprint("VCA");
    // Changes a copy, so the catalogue entry stays as it is. The copy is static because the module
    // below receives its address and stays in the scene until the fixture is torn down, after the
    // locals here are gone.
    vca.swap_partner = catalogue::find_blueprint_by_type(41)->name;
    ModuleNode* src = add("VCA", 0, 0);
    src->name = "src";
    // Built by hand because adding by name would use the catalogue's own entry, which has no
    // partner. Once added, the scene owns it.
    ModuleNode* old_node = new ModuleNode("VCA", vca.inlets, vca.outlets, vca.type, nodes::param_entries_of(vca), &vca);
    canvas->root_scene->addItem(old_node);
    old_node->setPos(300, 40);
    old_node->name = "My Swap";
    ModuleNode* dst = add("VCA", 600, 0);
    dst->name = "dst";
    wire(src->outlet_ports[0], old_node->inlet_ports[0]);
    wire(old_node->outlet_ports[0], dst->inlet_ports[0]);
    old_node->param_mappings[0].auto_name = "Keep Me";
    old_node->param_mappings[0].extra["ui_id"] = "vca_gain";
    // Copied before the swap, since old_node is replaced by it and must not be read afterwards.
    const QString first = old_node->param_mappings[0].base_name;
    const size_t before = published.size();
    ASSERT_TRUE(canvas->_swap_module(old_node));
    // Replacing the module and moving both wires must reach the engine as one update, not one for
    // each step.
    EXPECT_EQ(published.size(), before + 1);
    ModuleNode* fresh = find("My Swap");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->cpp_type, 41);
    // The partner takes over the position of the old module as well as its name.
    EXPECT_EQ(fresh->pos(), QPointF(300, 40));
    EXPECT_TRUE(joined(src->outlet_ports[0], port(fresh->inlet_ports, "In")));
    EXPECT_TRUE(joined(port(fresh->outlet_ports, "Out"), dst->inlet_ports[0]));
    // Mappings are matched by base name, because their order in the partner may differ.
    for (const nodes::ParamMapping& m : fresh->param_mappings)
        if (m.base_name == first) {
            EXPECT_EQ(m.auto_name, "Keep Me");
            EXPECT_EQ(m.ui_id(), "vca_gain");
        }
}

TEST_F(ReshapeTest, SwapToAMissingOrRefusedPartnerKeepsTheModule) {
    static catalogue::Blueprint missing = *catalogue::find_blueprint("VCA");
    missing.swap_partner = "No Such Module";
    ModuleNode* node = new ModuleNode("VCA", missing.inlets, missing.outlets, missing.type,
                                      nodes::param_entries_of(missing), &missing);
    canvas->root_scene->addItem(node);
    // An unknown partner is reported in the log and leaves the module where it is.
    EXPECT_FALSE(canvas->_swap_module(node));
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().first, "Swap target 'No Such Module' not found in registry");

    // A second singleton cannot be placed: the old module keeps its wires.
    ModuleNode* out = add("Audio Output", 600, 0);
    ASSERT_NE(out, nullptr);
    static catalogue::Blueprint to_single = *catalogue::find_blueprint("VCA");
    to_single.swap_partner = "Audio Output";
    ModuleNode* keep = new ModuleNode("VCA", to_single.inlets, to_single.outlets, to_single.type,
                                      nodes::param_entries_of(to_single), &to_single);
    canvas->root_scene->addItem(keep);
    wire(keep->outlet_ports[0], out->inlet_ports[0]);
    EXPECT_FALSE(canvas->_swap_module(keep));
    EXPECT_EQ(keep->scene(), canvas->root_scene);
    // The wire is still there, so a refused swap must not take the old module apart before the new
    // one is known to be placed.
    EXPECT_EQ(keep->outlet_ports[0]->wires.size(), 1);
}

// Values are carried over by parameter name. Shape held index 5 of six options, and the partner
// has three, so it becomes 2. Level has no old value and takes the partner's default of 0.25. The
// result follows the order of the partner's parameters.
TEST_F(ReshapeTest, RemapClampsACarriedComboIntoThePartnersOptions) {
    catalogue::ParamSpec old_def;
    old_def.name = "Shape";
    old_def.options = {"a", "b", "c", "d", "e", "f"};
    catalogue::ParamSpec new_def = old_def;
    new_def.options = {"a", "b", "c"};
    catalogue::ParamSpec other;
    other.name = "Level";
    other.val = 0.25;
    const Json old_values = Json::array({Json{{"name", "Shape"}, {"val", 5}}});
    const Json out = canvas::DuderevCanvas::_remap_params_by_name(old_values, {old_def}, {new_def, other});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["val"], 2);
    EXPECT_EQ(out[1]["name"], "Level");
    EXPECT_EQ(out[1]["val"], 0.25);
}

}  // namespace
}  // namespace duderev::test
