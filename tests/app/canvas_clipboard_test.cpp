// Copy, cut, paste and duplicate: the one-line clipboard document, fresh ids
// and wires on paste, refusals, and capsules that keep their interiors.
#include <algorithm>

#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <functional>
#include <QGraphicsProxyWidget>
#include <QProcess>
#include <QShortcut>
#include <QStandardPaths>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/canvas/graph_publication.h"

namespace duderev::test {
namespace {

using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

// The system clipboard outlives a single test, so SetUp empties it and no test can paste what an
// earlier one copied. Modules are searched for on root_scene after each action instead of being
// taken from the canvas's return values.
class CanvasClipboardTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        QApplication::clipboard()->clear();
    }
    // A failed add is reported here but does not end the test, so the null pointer still reaches
    // the caller.
    ModuleNode* add(const QString& name, double x, double y) {
        ModuleNode* node = canvas->add_node(name, x, y, nullptr, false);
        EXPECT_NE(node, nullptr) << name.toStdString();
        return node;
    }
    // Items with a parent are left out, so only free-standing modules of the given scene count. A
    // capsule's interior has a scene of its own and must be asked for separately. The order is
    // whatever QGraphicsScene::items() gives, which is why the tests search the list and never
    // index it.
    QList<ModuleNode*> modules(QGraphicsScene* scene) const {
        QList<ModuleNode*> out;
        for (QGraphicsItem* item : scene->items())
            if (auto* n = dynamic_cast<ModuleNode*>(item); n && !item->parentItem()) out << n;
        return out;
    }
    // Unlike modules(), this has no parent filter: each WireItem in the given scene counts, and
    // wires in a capsule's inner scene do not.
    static int wire_count(QGraphicsScene* scene) {
        int n = 0;
        for (QGraphicsItem* item : scene->items())
            if (dynamic_cast<WireItem*>(item)) ++n;
        return n;
    }
};

TEST_F(CanvasClipboardTest, TwoWiredModulesPastedTwiceGiveTwoWiredPairsWithNewIds) {
    ModuleNode* a = add("VCA", 0, 0);
    ModuleNode* b = add("VCA", 300, 0);
    ModuleNode* c = add("VCA", 600, 0);  // not copied: its wire stays behind
    canvas->_connect_ports(a->outlet_ports[0], b->inlet_ports[0], canvas->root_scene);
    canvas->_connect_ports(b->outlet_ports[0], c->inlet_ports[0], canvas->root_scene);
    a->setSelected(true);
    b->setSelected(true);
    canvas->copy_selected();
    const QString text = QApplication::clipboard()->text();
    EXPECT_FALSE(text.contains('\n'));
    const Json doc = Json::parse(text.toStdString());
    EXPECT_EQ(doc["type"], "tovra_clipboard");
    ASSERT_EQ(doc["wires"].size(), 1u);
    // Positions are kept about the selection's centre (the nodes' order in the
    // document is the selection's, which the scene does not fix).
    ASSERT_EQ(doc["nodes"].size(), 2u);
    // The copied modules stand at x 0 and 300, so their centre is 150 and the stored offsets are
    // -150 and 150. Sorting makes the comparison independent of the order in the document.
    std::vector<double> xs = {doc["nodes"][0]["x"].get<double>(), doc["nodes"][1]["x"].get<double>()};
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<double>{-150.0, 150.0}));

    // The ids are noted before pasting; a module whose id is not in this set must have come from a
    // paste.
    const QSet<int> before = {a->node_id, b->node_id, c->node_id};
    // Paste places its modules by the last click, so moving the click between the two pastes keeps
    // the pairs apart.
    canvas->_last_click_pos = QPointF(1000, 1000);
    // Two modules and a wire arrive in one paste, yet published may grow by one entry only, not by
    // one for each item added.
    const size_t pubs = published.size();
    canvas->paste_selected();
    EXPECT_EQ(published.size(), pubs + 1);  // one publication
    canvas->_last_click_pos = QPointF(2000, 1000);
    canvas->paste_selected();
    const QList<ModuleNode*> all = modules(canvas->root_scene);
    // Three originals plus two pasted pairs: 3 + 2 + 2 = 7.
    ASSERT_EQ(all.size(), 7);
    QSet<int> fresh;
    for (ModuleNode* n : all)
        if (!before.contains(n->node_id)) fresh.insert(n->node_id);
    EXPECT_EQ(fresh.size(), 4);
    // The originals keep their two wires and each paste adds one. A wire to c in the pasted
    // document would push the count past 4.
    EXPECT_EQ(wire_count(canvas->root_scene), 4);
    for (ModuleNode* n : all) {
        if (!fresh.contains(n->node_id)) continue;
        // Each pasted pair is wired between its own members only.
        for (PortItem* p : n->outlet_ports)
            for (WireItem* w : p->wires) {
                // A wire can have been drawn from either end, so the far port is whichever end is
                // not p.
                PortItem* far = w->start_port == p ? w->end_port : w->start_port;
                EXPECT_TRUE(fresh.contains(canvas::module_of(far)->node_id));
            }
    }
}

TEST_F(CanvasClipboardTest, PlainTextAndForeignJsonPasteNothing) {
    add("VCA", 0, 0);
    // Four ways to be refused: text that is no JSON, an object of another type, JSON that is
    // neither object nor list, and JSON that does not parse.
    for (const char* text : {"hello there", "{\"type\": \"other\", \"x\": 1}", "42", "{broken"}) {
        QApplication::clipboard()->setText(text);
        const size_t pubs = published.size();
        canvas->paste_selected();
        EXPECT_EQ(modules(canvas->root_scene).size(), 1) << text;
        // A refused paste must not publish either, since the graph has not changed.
        EXPECT_EQ(published.size(), pubs) << text;
    }
}

TEST_F(CanvasClipboardTest, ListOfModulesLandsTwentyApart) {
    // A bare array of modules is accepted without the tovra_clipboard wrapper, and an entry needs
    // no more than its base_name. The first lands on the click at (100, 100), the second 20
    // further right and down at (120, 120).
    QApplication::clipboard()->setText(R"([{"base_name": "VCA"}, {"base_name": "VCA"}])");
    canvas->_last_click_pos = QPointF(100, 100);
    canvas->paste_selected();
    QList<QPointF> spots;
    for (ModuleNode* n : modules(canvas->root_scene)) spots << n->pos();
    EXPECT_TRUE(spots.contains(QPointF(100, 100)));
    EXPECT_TRUE(spots.contains(QPointF(120, 120)));
}

TEST_F(CanvasClipboardTest, SingletonIsBlockedOnceAndTheRestPastes) {
    ModuleNode* out = add("Audio Output", 0, 0);
    ModuleNode* vca = add("VCA", 300, 0);
    out->setSelected(true);
    vca->setSelected(true);
    canvas->copy_selected();
    // Setup and copying may log too; from here on only the messages of the paste are counted.
    logs.clear();
    canvas->paste_selected();
    int warnings = 0;
    for (const auto& [message, level] : logs)
        if (message == "Pasting 'Audio Output' blocked: Only one allowed per Tovra.") ++warnings;
    EXPECT_EQ(warnings, 1);
    // Two originals plus the pasted VCA make 3. The refused output must not take the rest of the
    // paste down with it.
    EXPECT_EQ(modules(canvas->root_scene).size(), 3);
}

TEST_F(CanvasClipboardTest, DuplicateKeepsNamesAndDropsSlots) {
    ModuleNode* vca = add("VCA", 0, 0);
    // Name, id and expose flag are all set away from what the copy is expected to hold or lose, so
    // the checks below tell a kept field from a dropped one.
    vca->param_mappings[0].auto_name = "Kept Name";
    vca->param_mappings[0].auto_id = 5;
    vca->param_mappings[0].auto_expose = true;
    vca->setSelected(true);
    canvas->duplicate_selected();
    ModuleNode* copy = nullptr;
    // There is only one original, so the module that is not vca is the copy.
    for (ModuleNode* n : modules(canvas->root_scene))
        if (n != vca) copy = n;
    ASSERT_NE(copy, nullptr);
    // The selection moves to the copy, so a following command acts on it and not on the original.
    EXPECT_TRUE(copy->isSelected());
    EXPECT_FALSE(vca->isSelected());
    EXPECT_EQ(copy->param_mappings[0].auto_name, "Kept Name");
    EXPECT_EQ(copy->param_mappings[0].auto_id, -1);
    EXPECT_FALSE(copy->param_mappings[0].auto_expose);
    // Dropping the slot is for the copy alone; the original must keep its id 5.
    EXPECT_EQ(vca->param_mappings[0].auto_id, 5);
}

TEST_F(CanvasClipboardTest, PastedCapsuleKeepsItsInteriorWithoutSlots) {
    ModuleNode* a = add("VCA", 0, 0);
    ModuleNode* b = add("VCA", 300, 0);
    canvas->_connect_ports(a->outlet_ports[0], b->inlet_ports[0], canvas->root_scene);
    a->param_mappings[0].auto_id = 5;
    a->param_mappings[0].auto_expose = true;
    a->setSelected(true);
    b->setSelected(true);
    canvas->group_to_capsule();
    CapsuleNode* capsule = nullptr;
    // The break matters: each pass overwrites capsule, so a plain module later in the list would
    // set it back to null.
    for (ModuleNode* n : modules(canvas->root_scene))
        if ((capsule = dynamic_cast<CapsuleNode*>(n))) break;
    ASSERT_NE(capsule, nullptr);
    // With a clean selection the capsule alone is copied.
    canvas->root_scene->clearSelection();
    capsule->setSelected(true);
    canvas->copy_selected();
    canvas->paste_selected();
    CapsuleNode* pasted = nullptr;
    // Both capsules are in the root scene now, so the original has to be excluded by pointer.
    for (ModuleNode* n : modules(canvas->root_scene))
        if (auto* c = dynamic_cast<CapsuleNode*>(n); c && c != capsule) pasted = c;
    ASSERT_NE(pasted, nullptr);
    const QList<ModuleNode*> inside = modules(pasted->inner_scene);
    const QList<ModuleNode*> original = modules(capsule->inner_scene);
    // Comparing with the original interior, not with fixed numbers, keeps the test independent of
    // what grouping itself puts inside.
    EXPECT_EQ(inside.size(), original.size());
    EXPECT_EQ(wire_count(pasted->inner_scene), wire_count(capsule->inner_scene));
    for (ModuleNode* n : inside)
        for (const nodes::ParamMapping& m : n->param_mappings) EXPECT_EQ(m.auto_id, -1);
    // The original must still hold slot 5 somewhere. Without this check the -1 values in the copy
    // would prove little, because grouping could have lost the slot before the copy was made.
    bool slot_kept = false;
    for (ModuleNode* n : original)
        for (const nodes::ParamMapping& m : n->param_mappings) slot_kept |= m.auto_id == 5;
    EXPECT_TRUE(slot_kept);
}

TEST_F(CanvasClipboardTest, DuplicatedTextBookKeepsEveryPage) {
    ModuleNode* book = add("Text Book", 0, 0);
    faces::NodePagedText* paged = nullptr;
    for (faces::FaceControl* c : book->knobs)
        if ((paged = qobject_cast<faces::NodePagedText*>(c))) break;
    ASSERT_NE(paged, nullptr);
    // Each page gets a different text, so a copy that carries only one page, or mixes up their
    // order, fails the comparison at the end.
    for (int page = 0; page < paged->model.pages.size(); ++page) paged->model.pages[page] = QString("page %1").arg(page);
    book->setSelected(true);
    canvas->duplicate_selected();
    ModuleNode* copy = nullptr;
    for (ModuleNode* n : modules(canvas->root_scene))
        if (n != book) copy = n;
    ASSERT_NE(copy, nullptr);
    faces::NodePagedText* copied = nullptr;
    for (faces::FaceControl* c : copy->knobs)
        if ((copied = qobject_cast<faces::NodePagedText*>(c))) break;
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->model.pages, paged->model.pages);
}

TEST_F(CanvasClipboardTest, DuplicateOnTheGridNeverHidesBehindTheOriginal) {
    // The last click lies on the module that was just selected; snapped to the
    // grid the copy would land exactly on it.
    canvas->set_grid(40);
    ModuleNode* vca = add("VCA", 400, 400);
    ASSERT_EQ(vca->pos(), QPointF(400, 400));
    // With a grid of 40, (410, 405) snaps to (400, 400), exactly the original's place, so the copy
    // moves one grid step on to (440, 440). (520, 430) snaps to (520, 440), which is free to use
    // as it is.
    const struct {
        QPointF click;
        QPointF expected;
    } cases[] = {
        {{410, 405}, {440, 440}},  // near the corner: would cover the original
        {{520, 430}, {520, 440}},  // further in: lands beside it as clicked
    };
    for (const auto& c : cases) {
        // Duplicating leaves the selection on the copy, so vca has to be selected again for each
        // case.
        canvas->root_scene->clearSelection();
        vca->setSelected(true);
        canvas->_last_click_pos = c.click;
        canvas->duplicate_selected();
        ModuleNode* copy = nullptr;
        // The copy is recognised by being selected; the check against vca below catches a
        // duplicate that left the selection where it was.
        for (ModuleNode* n : modules(canvas->root_scene))
            if (n->isSelected()) copy = n;
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, vca);
        EXPECT_EQ(copy->pos(), c.expected) << c.click.x();
        // removeItem hands the item back to the caller, hence the delete. The next case then
        // starts with the original alone.
        canvas->root_scene->removeItem(copy);
        delete copy;
    }
}

// The shortcut of a key sequence on the canvas, or null; fails when bound twice.
QShortcut* shortcut_for(QWidget* canvas, const QKeySequence& keys) {
    QShortcut* found = nullptr;
    for (QShortcut* sc : canvas->findChildren<QShortcut*>()) {
        // One QShortcut can hold several key sequences, so the whole list is searched.
        if (!sc->keys().contains(keys)) continue;
        // Qt does not emit activated for a key sequence that two shortcuts claim at once, so a
        // double binding would leave the key without effect.
        EXPECT_EQ(found, nullptr) << keys.toString().toStdString() << " is bound twice";
        found = sc;
    }
    return found;
}

// The widget of that class a proxy shows: its own widget or one inside it.
template <class W>
W* own(QGraphicsProxyWidget* proxy) {
    // The proxy may show the field directly or a container around it; findChild searches the
    // container's whole subtree and gives null when there is none.
    if (auto* w = qobject_cast<W*>(proxy->widget())) return w;
    return proxy->widget()->findChild<W*>();
}

QKeySequence platform_key(QKeySequence::StandardKey key, const QKeySequence& fallback) {
    // A platform may bind several sequences to a standard key, or none; the first is used, and the
    // fallback covers the empty list.
    const QList<QKeySequence> keys = QKeySequence::keyBindings(key);
    return keys.isEmpty() ? fallback : keys.first();
}

TEST_F(CanvasClipboardTest, ClipboardKeysActOnModulesUnlessAFaceFieldHasTheFocus) {
    QShortcut* copy = shortcut_for(canvas.get(), platform_key(QKeySequence::Copy, QKeySequence("Ctrl+C")));
    QShortcut* cut = shortcut_for(canvas.get(), platform_key(QKeySequence::Cut, QKeySequence("Ctrl+X")));
    QShortcut* paste = shortcut_for(canvas.get(), platform_key(QKeySequence::Paste, QKeySequence("Ctrl+V")));
    QShortcut* duplicate = shortcut_for(canvas.get(), QKeySequence("Ctrl+D"));
    ASSERT_TRUE(copy && cut && paste && duplicate);

    ModuleNode* vca = add("VCA", 0, 0);
    canvas->_last_click_pos = QPointF(500, 0);
    // A face's text field holding the focus keeps the keys for its own text; a
    // combo that kept the focus after a click does not.
    // The fields are built when the user reaches for them.
    for (faces::FaceControl* c : vca->knobs) {
        // Calling editor() creates the field, which the search below could not find otherwise.
        if (auto* knob = qobject_cast<faces::NodeKnob*>(c)) knob->editor();
        if (auto* box = qobject_cast<faces::NodeCombo*>(c)) box->editor();
    }
    QGraphicsProxyWidget* text_field = nullptr;
    QGraphicsProxyWidget* combo_field = nullptr;
    // A std::function is used because the lambda has to call itself for the children. Only the
    // first field of each kind is kept.
    std::function<void(QGraphicsItem*)> walk = [&](QGraphicsItem* item) {
        if (auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item); proxy && proxy->widget()) {
            if (!text_field && own<QLineEdit>(proxy)) text_field = proxy;
            if (!combo_field && own<QComboBox>(proxy)) combo_field = proxy;
        }
        for (QGraphicsItem* child : item->childItems()) walk(child);
    };
    walk(vca);
    ASSERT_NE(text_field, nullptr);
    vca->setSelected(true);
    // Focus is set twice: on the line edit within its proxy, then on the proxy within the scene.
    // The scene's focusItem is what the assertion confirms.
    own<QLineEdit>(text_field)->setFocus();
    text_field->setFocus();
    ASSERT_EQ(canvas->root_scene->focusItem(), text_field);
    // A marker text: copying or cutting modules would overwrite it, and duplicating would raise
    // the module count. Emitting activated runs the handlers without relying on real key events or
    // an active window.
    QApplication::clipboard()->setText("untouched");
    for (QShortcut* sc : {copy, cut, duplicate, paste}) emit sc->activated();
    EXPECT_EQ(QApplication::clipboard()->text(), "untouched");
    EXPECT_EQ(modules(canvas->root_scene).size(), 1);

    // Either the combo takes the focus or, if the module has none, the text field just gives it
    // up. Both ways no text field holds the focus when the next shortcut fires.
    if (combo_field) {
        own<QComboBox>(combo_field)->setFocus();
        combo_field->setFocus();
        ASSERT_EQ(canvas->root_scene->focusItem(), combo_field);
    } else {
        text_field->clearFocus();
    }
    EXPECT_TRUE(vca->isSelected());
    emit duplicate->activated();
    EXPECT_EQ(modules(canvas->root_scene).size(), 2);
    // Duplicating goes through the clipboard, so the marker text has now been replaced by a
    // document.
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("{\"type\":\"tovra_clipboard\""));
    // Two modules are present with the duplicate selected: cut brings the count to 1, and the
    // paste below brings it back to 2.
    emit copy->activated();  // the duplicate is selected now
    emit cut->activated();
    EXPECT_EQ(modules(canvas->root_scene).size(), 1);
    canvas->_last_click_pos = QPointF(1000, 0);
    emit paste->activated();
    EXPECT_EQ(modules(canvas->root_scene).size(), 2);
}

// Under a real X server the copy reaches other programs as one line of text.
TEST_F(CanvasClipboardTest, XClipboardHoldsOneClipboardLine) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (run under Xvfb)";
    const QString xclip = QStandardPaths::findExecutable("xclip");
    if (xclip.isEmpty()) GTEST_SKIP() << "xclip is not installed";
    ModuleNode* a = add("VCA", 0, 0);
    ModuleNode* b = add("VCA", 300, 0);
    canvas->_connect_ports(a->outlet_ports[0], b->inlet_ports[0], canvas->root_scene);
    a->setSelected(true);
    b->setSelected(true);
    canvas->copy_selected();
    // xclip asks this process for the selection: it must keep serving events meanwhile.
    QProcess reader;
    reader.start(xclip, {"-selection", "clipboard", "-o"});
    // Waiting for the process in a blocking call would stop the event loop, and xclip would wait
    // in vain for this process to hand over the text.
    ASSERT_TRUE(wait_until([&] { return reader.state() == QProcess::NotRunning; }, 5000));
    const QByteArray text = reader.readAllStandardOutput();
    // Trimming first means only a line break inside the document counts, not one at its end.
    EXPECT_FALSE(text.trimmed().contains('\n'));
    // The last argument turns parse exceptions off; bad input gives a discarded value, so the
    // assertion can fail with the received text in its message.
    const Json doc = Json::parse(text.toStdString(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text.toStdString();
    EXPECT_EQ(doc["type"], "tovra_clipboard");
    EXPECT_EQ(doc["nodes"].size(), 2u);
    EXPECT_EQ(doc["wires"].size(), 1u);
}

}  // namespace
}  // namespace duderev::test
