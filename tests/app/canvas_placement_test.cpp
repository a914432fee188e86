// Placing modules: the refusals of add_node, saved values paired into a new
// module, face-signal forwarding, the Add Module menu, capsule navigation and
// grouping.
#include <QMenu>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"

namespace duderev::test {
namespace {

using nodes::CapsuleNode;
using nodes::ModuleNode;

class CanvasPlacementTest : public CanvasFixture {};

// One row describes one refused add_node call. A null first means the canvas is left empty
// beforehand, and first_rename is read only when first is set, so a row that gives a rename
// without a first module would silently lose it.
struct Refusal {
    const char* label;
    const char* module;
    bool inside_capsule;
    const char* first;          // placed first (may be null)
    const char* first_rename;   // display name given to the first one
    const char* message;
};

// Each row starts from a cleared canvas, so a module placed for one row cannot cause the refusal
// in the next. The refusal has to show up in three ways at once: a null result, one warning, and
// unchanged module and publication counts.
TEST_F(CanvasPlacementTest, RefusedPlacementsLogOneWarningAndChangeNothing) {
    // The messages are compared character by character, dash and punctuation included, so
    // rewording one in the canvas means changing it here too. The last row looks for the module
    // name "Audio Output" in the message although the module already placed is called "Main Out"
    // by then.
    const Refusal cases[] = {
        {"unknown", "No Such Module", false, nullptr, nullptr,
         "Unknown module 'No Such Module' — not in this build's registry; skipped. (Saved with a different version?)"},
        {"root only in capsule", "Audio Output", true, nullptr, nullptr,
         "Audio Output modules are not allowed inside Capsules. They must live on the top layer."},
        {"daw bridge in capsule", "DAW to MIDI", true, nullptr, nullptr,
         "DAW to MIDI modules are not allowed inside Capsules. They must live on the top layer."},
        {"capsule io on root", "Capsule In", false, nullptr, nullptr,
         "Capsule IO modules are allowed only within Capsules."},
        {"second singleton, first renamed", "Audio Output", false, "Audio Output", "Main Out",
         "Only one Audio Output is allowed per Tovra."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        canvas->clear_canvas();
        if (c.first) {
            ModuleNode* first = add(c.first);
            // Renaming the first module separates its display name from its module type. A
            // singleton check that compared display names would find only "Main Out", let the
            // second Audio Output through and fail this row.
            if (c.first_rename) first->name = c.first_rename;
        }
        // The Capsule is placed on the root and entered before the scene is read, so
        // current_scene() below returns its interior and the module count covers the scene in
        // which the placement is refused.
        if (c.inside_capsule) canvas->enter_capsule(add("Capsule"));
        QGraphicsScene* scene = canvas->current_scene();
        const int before = module_count(scene);
        // The baselines are taken after the setup, because placing the first module or the Capsule
        // publishes as well. The logs are emptied for the same reason: the single expected entry
        // must come from the refused call alone.
        const size_t published_before = published.size();
        logs.clear();

        EXPECT_EQ(canvas->add_node(c.module, 100, 100), nullptr);
        // This is an assertion rather than an expectation because the next lines index logs[0],
        // which must not happen on an empty list.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].first.toStdString(), std::string(c.message));
        EXPECT_EQ(logs[0].second, "WARN");
        EXPECT_EQ(module_count(scene), before);
        EXPECT_EQ(published.size(), published_before);
    }
}

// The display name in the overrides is what turns a Text Label into a description. Two of them are
// accepted on the root, while inside a Capsule the second one is refused.
TEST_F(CanvasPlacementTest, OneCapsuleDescriptionPerCapsuleButAnyNumberOnTheRoot) {
    Json label = Json{{"name", "Capsule Description"}};
    EXPECT_NE(canvas->add_node("Text Label", 0, 0, &label), nullptr);
    EXPECT_NE(canvas->add_node("Text Label", 0, 50, &label), nullptr);

    auto* capsule = static_cast<CapsuleNode*>(add("Capsule"));
    canvas->enter_capsule(capsule);
    // The text is saved under the parameter name "Text". Placing the label must both fill its
    // control and copy the text to the enclosing Capsule, so module_description is checked
    // directly after add_node, without any further step.
    Json described = Json{{"name", "Capsule Description"},
                          {"params", Json::array({Json{{"name", "Text"}, {"val", "A filter bank"}}})}};
    ASSERT_NE(canvas->add_node("Text Label", 0, 0, &described), nullptr);
    EXPECT_EQ(capsule->module_description, "A filter bank");
    logs.clear();
    // The refused label has the same name as the one already inside but carries no text, so the
    // name alone decides. The logs were emptied just before, which makes the count of one belong
    // to this call.
    EXPECT_EQ(canvas->add_node("Text Label", 0, 50, &label), nullptr);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, "Only one Capsule Description allowed per Capsule");
    // A label of another name is fine.
    Json other = Json{{"name", "Notes"}};
    // Module, position and scene equal those of the refused call; only the name differs. This
    // shows that the limit does not apply to Text Labels as such.
    EXPECT_NE(canvas->add_node("Text Label", 0, 50, &other), nullptr);
}

TEST_F(CanvasPlacementTest, IdsStartAtOneAndEachPlacementPublishesOnce) {
    ModuleNode* a = add("VCA");
    EXPECT_EQ(a->node_id, 1);
    ModuleNode* b = add("VCA");
    EXPECT_EQ(b->node_id, 2);
    EXPECT_EQ(published.size(), 2u);
    // The last argument switches off publishing but not numbering: the module still takes id 3
    // while the publication count stays at 2. Code that places several modules quietly therefore
    // has to publish by itself afterwards.
    ModuleNode* quiet = canvas->add_node("VCA", 0, 0, nullptr, false);
    EXPECT_EQ(quiet->node_id, 3);
    EXPECT_EQ(published.size(), 2u);
    // A publication is a snapshot. The latest one still lists the two modules that existed when it
    // was made, not the third that was placed quietly after it.
    EXPECT_EQ(published.back().nodes.size(), 2u);
}

// Every row places its own VCA and reads back three controls, so a value that lands in the wrong
// control shows up twice: missing where it belongs and present where it does not.
TEST_F(CanvasPlacementTest, SavedParametersPairIntoTheNewModule) {
    // VCA: Mode (engine 2), Response (1), Bias (0).
    struct Case {
        const char* label;
        Json params;
        // These are the values expected after pairing. A parameter for which the row saves nothing
        // is expected to keep its starting value of 0.0.
        double mode, response, bias;
    };
    // In the first row engine index 0 leads to Bias (0.25) and 1 to Response (1.0); 77 matches no
    // parameter, so 9.0 is dropped and Mode stays 0.0. In the last row bare numbers carry no key
    // and follow the order of the controls: 1.0 to Mode, 1.0 to Response, 0.5 to Bias.
    const Case cases[] = {
        {"by engine index, unknown index ignored",
         Json::array({Json{{"engine_idx", 0}, {"val", 0.25}}, Json{{"engine_idx", 77}, {"val", 9.0}},
                      Json{{"engine_idx", 1}, {"val", 1.0}}}),
         0.0, 1.0, 0.25},
        {"by name", Json::array({Json{{"name", "Bias"}, {"val", 0.75}}}), 0.0, 0.0, 0.75},
        {"by position, bare values", Json::array({1.0, 1.0, 0.5}), 1.0, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // add_node takes the overrides by pointer, so the record needs a named variable that lives
        // through the call.
        Json overrides = Json{{"params", c.params}};
        ModuleNode* n = canvas->add_node("VCA", 0, 0, &overrides, false);
        ASSERT_NE(n, nullptr);
        EXPECT_DOUBLE_EQ(faces::_as_float(n->control_named("Mode")->current_value()), c.mode);
        EXPECT_DOUBLE_EQ(faces::_as_float(n->control_named("Response")->current_value()), c.response);
        EXPECT_DOUBLE_EQ(faces::_as_float(n->control_named("Bias")->current_value()), c.bias);
    }
    // The catalogue itself never changes.
    EXPECT_DOUBLE_EQ(catalogue::find_blueprint("VCA")->param_named("Bias")->val.toDouble(), 0.0);
}

// Two cases that are easy to confuse are kept apart here. A saved record that names "Text" but has
// no "val" gives an empty label, whereas a label placed without overrides shows the prompt text.
TEST_F(CanvasPlacementTest, SavedTextWithoutValueBecomesEmpty) {
    Json overrides = Json{{"params", Json::array({Json{{"name", "Text"}}})}};
    ModuleNode* label = canvas->add_node("Text Label", 0, 0, &overrides, false);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->control_named("Text")->current_value().toString(), "");
    ModuleNode* fresh = canvas->add_node("Text Label", 0, 0, nullptr, false);
    EXPECT_EQ(fresh->control_named("Text")->current_value().toString(), "Double-click to add a comment...");
}

TEST_F(CanvasPlacementTest, FaceSignalsCarryTheIdTheModuleHasWhenTheyFire) {
    ModuleNode* n = add("VCA");
    // The spy is attached after the placement, so parameter signals sent while the module was
    // being built would not be counted.
    QSignalSpy spy(canvas.get(), &canvas::DuderevCanvas::parameter_changed);
    // The id is changed after the control was connected to the canvas. A connection that stored
    // the id at placement would report the old number; 41 arrives only if the id is read from the
    // module when the signal fires.
    n->node_id = 41;
    faces::FaceControl* bias = n->control_named("Bias");
    // The signal is emitted by hand and the control itself is not moved, so only the forwarding is
    // tested. The canvas puts the module id in front of the two arguments that the face sends.
    emit bias->valueChanged(bias->p_idx, 0.5);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toInt(), 41);
    EXPECT_EQ(spy[0][1].toInt(), bias->p_idx);
    EXPECT_DOUBLE_EQ(spy[0][2].toDouble(), 0.5);
}

// Recorders write the name of each canvas signal into one shared list. Each case then fires one
// face signal and compares the whole list, so a missing forward, a doubled one and one that ends
// in the wrong canvas signal all fail.
TEST_F(CanvasPlacementTest, EveryFaceSignalReachesItsCanvasSignal) {
    using faces::FaceControl;
    ModuleNode* midi_in = add("MIDI In Raw");
    ModuleNode* midi_out = add("MIDI Out Raw");
    ModuleNode* sampler = add("Looping Sampler");
    ModuleNode* keys = add("Virtual Keyboard");
    ModuleNode* vca = add("VCA");
    std::vector<std::string> seen;
    // The inner lambda accepts any arguments, so one recorder fits signals with different
    // parameter lists. It must hold what by value, because that is a parameter of the outer lambda
    // and is gone once that lambda returns; seen lives in the test body and can be held by
    // reference.
    auto record = [&](const char* what) { return [&seen, what](auto&&...) { seen.push_back(what); }; };
    using C = canvas::DuderevCanvas;
    QObject::connect(canvas.get(), &C::midi_port_changed, record("midi_port_changed"));
    QObject::connect(canvas.get(), &C::midi_output_port_changed, record("midi_output_port_changed"));
    QObject::connect(canvas.get(), &C::midi_refresh_requested, record("midi_refresh_requested"));
    QObject::connect(canvas.get(), &C::midi_output_refresh_requested, record("midi_output_refresh_requested"));
    QObject::connect(canvas.get(), &C::text_parameter_changed, record("text_parameter_changed"));
    QObject::connect(canvas.get(), &C::parameter_stepped, record("parameter_stepped"));
    QObject::connect(canvas.get(), &C::knob_grab_state_changed, record("knob_grab_state_changed"));
    QObject::connect(canvas.get(), &C::preset_save_requested, record("preset_save_requested"));
    QObject::connect(canvas.get(), &C::preset_delete_requested, record("preset_delete_requested"));
    QObject::connect(canvas.get(), &C::stream_preset_save_requested, record("stream_preset_save_requested"));
    QString root_seen;
    // This signal gets its own recorder because its third argument, the sample root, has to be
    // kept for the check after the loop.
    QObject::connect(canvas.get(), &C::file_loaded,
                     [&](int, const QString&, const QString& root) { root_seen = root; seen.push_back("file_loaded"); });
    std::vector<std::pair<int, bool>> notes;
    // Key events come from the keyboard item and not from a face control, so they stay outside the
    // case table. The module id is checked inside the recorder, and the list keeps only note and
    // state.
    QObject::connect(canvas.get(), &C::virtual_midi_event,
                     [&](int id, int note, bool on) { notes.push_back({note, on}); EXPECT_EQ(id, keys->node_id); });

    // Both modules call their control "Port" and emit the same face signals. The canvas has to
    // tell input from output by the module, so midiPortChanged leads to midi_port_changed for one
    // and to midi_output_port_changed for the other.
    FaceControl* in_port = midi_in->control_named("Port");
    FaceControl* out_port = midi_out->control_named("Port");
    auto* sample = qobject_cast<faces::NodeFilePicker*>(sampler->control_named("Sample"));
    ASSERT_NE(sample, nullptr);
    // The root is set after the module was placed, and fileSelected carries only the index and the
    // file name. "Drums" can reach file_loaded only if the picker is asked for its root at the
    // moment of forwarding.
    sample->sample_root = "Drums";
    FaceControl* bias = vca->control_named("Bias");
    struct Case {
        std::function<void()> fire;
        const char* expected;
    };
    // Several rows fire signals on Bias that a plain knob has little use for. They are declared on
    // FaceControl itself, so one control is enough to show that each is connected.
    const Case cases[] = {
        {[&] { emit in_port->midiPortChanged(in_port->p_idx, 2.0); }, "midi_port_changed"},
        {[&] { emit out_port->midiPortChanged(out_port->p_idx, 1.0); }, "midi_output_port_changed"},
        {[&] { emit in_port->refreshRequested(in_port->p_idx); }, "midi_refresh_requested"},
        {[&] { emit out_port->refreshRequested(out_port->p_idx); }, "midi_output_refresh_requested"},
        {[&] { emit bias->textChangedSignal(bias->p_idx, "x"); }, "text_parameter_changed"},
        {[&] { emit bias->stepSignal(bias->p_idx, -1); }, "parameter_stepped"},
        {[&] { emit bias->grabStateChanged(bias->p_idx, true); }, "knob_grab_state_changed"},
        {[&] { emit bias->presetSaveRequested(bias->p_idx, "n"); }, "preset_save_requested"},
        {[&] { emit bias->presetDeleteRequested(bias->p_idx); }, "preset_delete_requested"},
        {[&] { emit bias->streamPresetSaveRequested(bias->p_idx, "u", "n"); }, "stream_preset_save_requested"},
        {[&] { emit sample->fileSelected(sample->p_idx, "kick.wav"); }, "file_loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        seen.clear();
        c.fire();
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
    }
    EXPECT_EQ(root_seen, "Drums");
    // The keyboard item is checked before use because the two emits dereference it. Note 60 must
    // arrive once as pressed (true) and once as released (false), in that order.
    ASSERT_NE(keys->kb_item, nullptr);
    emit keys->kb_item->note_pressed(60);
    emit keys->kb_item->note_released(60);
    EXPECT_EQ(notes, (std::vector<std::pair<int, bool>>{{60, true}, {60, false}}));
}

// Changing this control alters what is published, but the publication is put off to the event
// loop. Code that needs the new graph must let the loop run first.
TEST_F(CanvasPlacementTest, CvToolsOperationRepublishesOnTheNextTurn) {
    ModuleNode* tools = add("CV Tools");
    faces::FaceControl* op = nullptr;
    // The operation control is found by engine index 0 and not by its label. Icons are skipped so
    // that one of them cannot be taken for the control.
    for (faces::FaceControl* c : tools->knobs)
        if (!c->is_icon() && c->engine_idx == 0) op = c;
    ASSERT_NE(op, nullptr);
    const size_t before = published.size();
    emit op->valueChanged(op->p_idx, 1.0);
    // The unchanged count directly after the emit proves the delay, and the rise by exactly one
    // after process_events() proves that the publication is neither lost nor repeated.
    EXPECT_EQ(published.size(), before);
    process_events();
    EXPECT_EQ(published.size(), before + 1);
}

// The Capsule has to be entered first, so that Capsule In lands in its interior. The inlet that
// appears on the outside remembers the inner module by id, which is how the two ends stay
// connected.
TEST_F(CanvasPlacementTest, CapsuleInPlacedOnShowAddsACapsulePort) {
    auto* capsule = static_cast<CapsuleNode*>(add("Capsule"));
    EXPECT_TRUE(capsule->inlet_ports.isEmpty());
    canvas->enter_capsule(capsule);
    ModuleNode* in = add("Capsule In", 100, 100);
    ASSERT_EQ(capsule->inlet_ports.size(), 1);
    EXPECT_EQ(capsule->inlet_ports[0]->inner_node_id, in->node_id);
}

TEST_F(CanvasPlacementTest, AddModuleMenuMirrorsTheCatalogue) {
    QMenu menu;
    // The menu belongs to the caller and is only filled here. Its top entries must equal the
    // category names in order as well as in content, since two lists are compared.
    canvas->_populate_menu(&menu);
    QStringList top;
    for (QAction* a : menu.actions()) top << a->text();
    EXPECT_EQ(top, catalogue::category_names());
    // Picking an entry places that module at the last click position.
    QAction* vca = nullptr;
    // The search calls itself for submenus, which is why it is a std::function: a plain lambda
    // cannot refer to itself by name. An action with a submenu is a category and is never taken as
    // the entry, even if its text matched.
    std::function<void(QMenu*)> find = [&](QMenu* m) {
        for (QAction* a : m->actions()) {
            if (a->menu()) find(a->menu());
            else if (a->text() == "VCA") vca = a;
        }
    };
    find(&menu);
    ASSERT_NE(vca, nullptr);
    // The position is set by hand in place of a real click. The action must use it unchanged, and
    // the single module on the root makes the first index entry the one just placed.
    canvas->_last_click_pos = QPointF(1234, 567);
    vca->trigger();
    ASSERT_EQ(module_count(canvas->root_scene), 1);
    EXPECT_EQ(canvas->active_node_index.begin()->second->pos(), QPointF(1234, 567));
}

// Each level keeps its own scroll position. The setup enters and leaves the outer Capsule once, so
// the path list is emptied before the part that is measured.
TEST_F(CanvasPlacementTest, NavigationKeepsScrollPositionsAndPublishesThePath) {
    auto* outer = static_cast<CapsuleNode*>(add("Capsule"));
    outer->name = "Outer";
    canvas->enter_capsule(outer);
    auto* inner = static_cast<CapsuleNode*>(add("Capsule", 10000, 10000));
    inner->name = "Inner";
    canvas->exit_capsule();

    canvas->horizontalScrollBar()->setValue(4321);
    canvas->verticalScrollBar()->setValue(1234);
    paths.clear();
    canvas->enter_capsule(outer);
    // The value 777 belongs to the outer level only. After the jump from the inner level to the
    // root the bars must show 4321 and 1234 again, not the position of the level in between.
    canvas->horizontalScrollBar()->setValue(777);
    canvas->enter_capsule(inner);
    EXPECT_EQ(canvas->current_capsule, inner);
    // The jump leaves two levels in one step and publishes a single path. Climbing level by level
    // would add another "Tovra", "Outer" entry, and the list would no longer match.
    canvas->jump_to_depth(0);
    EXPECT_EQ(canvas->current_scene(), canvas->root_scene);
    EXPECT_EQ(canvas->current_capsule, nullptr);
    EXPECT_EQ(canvas->horizontalScrollBar()->value(), 4321);
    EXPECT_EQ(canvas->verticalScrollBar()->value(), 1234);
    const std::vector<QStringList> expected = {
        {"Tovra", "Outer"}, {"Tovra", "Outer", "Inner"}, {"Tovra"}};
    EXPECT_EQ(paths, expected);
    // Calls that do not apply change nothing.
    canvas->exit_capsule();
    // The canvas is on the root here, so depth 3 does not exist, and a VCA is not a Capsule that
    // could be entered. Neither call may publish a path.
    canvas->jump_to_depth(3);
    canvas->enter_capsule(add("VCA"));
    EXPECT_EQ(paths.size(), expected.size());
}

TEST_F(CanvasPlacementTest, DoubleClickClimbsOnlyInsideACapsule) {
    // The view is centred on the point to be clicked, and the Capsule stands 2000 units away on
    // both axes, so the double click meets empty canvas rather than a module.
    canvas->centerOn(10000, 10000);
    auto* capsule = static_cast<CapsuleNode*>(add("Capsule", 12000, 12000));
    const QPoint empty = at_scene(QPointF(10000, 10000));
    mouse(QEvent::MouseButtonDblClick, empty, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(canvas->current_scene(), canvas->root_scene);
    canvas->enter_capsule(capsule);
    // The widget position is worked out again, because the view may have moved on entering the
    // Capsule and the earlier point could then lie over another part of the scene.
    mouse(QEvent::MouseButtonDblClick, at_scene(QPointF(10000, 10000)), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(canvas->current_scene(), canvas->root_scene);
}

// The modules a, b and c form a chain of two wires inside the selection. A third wire comes from
// outside and crosses its border, and the Audio Output is selected too although Capsules do not
// accept it.
TEST_F(CanvasPlacementTest, GroupingKeepsInternalWiresAndIds) {
    ModuleNode* a = add("VCA", 9000, 9000);
    ModuleNode* b = add("VCA", 9400, 9000);
    ModuleNode* c = add("VCA", 9800, 9000);
    ModuleNode* outside = add("VCA", 8000, 8000);
    ModuleNode* out = add("Audio Output", 10500, 9000);
    wire(a->outlet_ports[0], b->inlet_ports[0]);
    wire(b->outlet_ports[0], c->inlet_ports[0]);
    wire(outside->outlet_ports[0], a->inlet_ports[1]);
    // The ids are noted before grouping, and the later checks use only these numbers and not the
    // module pointers, so the test holds even if grouping builds the modules anew.
    const int ida = a->node_id, idb = b->node_id, idc = c->node_id;
    for (ModuleNode* n : {a, b, c, out}) n->setSelected(true);
    logs.clear();
    const size_t before = published.size();

    canvas->group_to_capsule();

    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, "I/O and DAW Bridge modules are not allowed in Capsules. They have been "
                             "automatically excluded from the group.");
    // Moving three modules and their wires counts as one edit and gives one publication, not one
    // per module.
    EXPECT_EQ(published.size(), before + 1);
    CapsuleNode* capsule = nullptr;
    for (QGraphicsItem* i : canvas->root_scene->items())
        if (auto* cap = dynamic_cast<CapsuleNode*>(i)) capsule = cap;
    ASSERT_NE(capsule, nullptr);
    EXPECT_EQ(module_count(canvas->root_scene), 3);  // capsule, outside, output
    EXPECT_EQ(module_count(capsule->inner_scene), 3);
    EXPECT_EQ(wire_count(capsule->inner_scene), 2);
    // The wire from the outside module is gone after grouping: none is left on the root and only
    // the two internal ones exist inside.
    EXPECT_EQ(wire_count(canvas->root_scene), 0);
    QSet<int> ids;
    // A scene lists child items along with their parents. Only modules without a parent item count
    // as modules of the interior.
    for (QGraphicsItem* i : capsule->inner_scene->items())
        if (auto* n = dynamic_cast<ModuleNode*>(i); n && !i->parentItem()) ids.insert(n->node_id);
    EXPECT_EQ(ids, (QSet<int>{ida, idb, idc}));
    // The published graph carries the same modules, wired inside.
    EXPECT_EQ(published.back().wires.size(), 2u);
    // The order of the published wires is left open, so either of the two may be the one that
    // starts at the first module.
    EXPECT_EQ(published.back().wires[0]["src"].get<int>() == ida || published.back().wires[1]["src"].get<int>() == ida,
              true);
}

// The warning still appears when nothing is left to group. An empty Capsule created beside the
// bridge would raise the count on the root to 2.
TEST_F(CanvasPlacementTest, GroupingOnlyExcludedModulesCreatesNoCapsule) {
    ModuleNode* bridge = add("DAW to MIDI");
    bridge->setSelected(true);
    logs.clear();
    canvas->group_to_capsule();
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_EQ(module_count(canvas->root_scene), 1);
}

TEST_F(CanvasPlacementTest, GroupingNestsASelectedCapsuleWithItsInterior) {
    auto* inner = static_cast<CapsuleNode*>(add("Capsule", 9000, 9000));
    // The module is placed straight into the interior scene through the last argument, without
    // entering the Capsule, so the view stays on the root for the selection that follows.
    ModuleNode* vca = add("VCA", 10000, 10000, inner->inner_scene);
    ModuleNode* other = add("VCA", 9500, 9000);
    const int inner_id = inner->node_id, vca_id = vca->node_id;
    inner->setSelected(true);
    other->setSelected(true);
    canvas->group_to_capsule();
    ASSERT_EQ(module_count(canvas->root_scene), 1);
    EXPECT_EQ(canvas->active_node_index.count(inner_id), 1u);
    // The lookup by id finds the Capsule wherever it now lives. For an unknown id the index
    // operator would give a null pointer, which the cast passes on, so the next assertion stops
    // the test before the interior is read.
    auto* moved = dynamic_cast<CapsuleNode*>(canvas->active_node_index[inner_id]);
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(module_count(moved->inner_scene), 1);
    EXPECT_EQ(canvas->active_node_index.count(vca_id), 1u);
}

// A module file is a list with one record. Its name and parameters are taken over, but the
// position comes from the caller.
TEST_F(CanvasPlacementTest, SpawnedModuleFileIsSelectedAndPublished) {
    Json data = Json::array({Json{{"base_name", "VCA"}, {"name", "Gain Stage"},
                                  {"params", Json::array({Json{{"name", "Bias"}, {"val", 0.5}}})}}});
    const size_t before = published.size();
    ModuleNode* n = canvas->spawn_module_data(data, QPointF(300, 400));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->name, "Gain Stage");
    EXPECT_TRUE(n->isSelected());
    EXPECT_EQ(n->pos(), QPointF(300, 400));
    EXPECT_EQ(published.size(), before + 1);
    // A record without "base_name" and an empty list both give null instead of a module, so
    // callers have to check the result.
    EXPECT_EQ(canvas->spawn_module_data(Json{{"name", "Unknown"}}, QPointF()), nullptr);
    EXPECT_EQ(canvas->spawn_module_data(Json::array(), QPointF()), nullptr);
}

}  // namespace
}  // namespace duderev::test
