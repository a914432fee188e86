// Custom face items, sized visualizers and sequencer models as the node
// builds, rebuilds, feeds and saves them.
#include <QGraphicsRectItem>
#include <QGraphicsScene>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"

namespace duderev::test {
namespace {

using nodes::FaceItemRequest;

// Swaps the node's face, model and editor builders for fakes, then works the controls and calls
// that should rebuild, clear, feed or save a node. FakeFace keeps the request it was built from
// and what the node later passes in, so a test can read back what was asked for. The fixture
// installs the builders in the shared services before a node is made, because a face can be built
// during construction. A sequence starts in the model, is copied into the editor, and reaches the
// recording view when the node syncs.
class FakeFace : public QGraphicsObject, public nodes::FaceItemApi {
    Q_OBJECT
public:
    FakeFace(FaceItemRequest r, QSizeF s) : request(std::move(r)), size(s) {}
    FaceItemRequest request;
    QSizeF size;
    int clears = 0;
    // Starts at -1 so that a reading of 0 proves the node really passed an index.
    int size_index = -1;
    nodes::Sequence data;
    QRectF boundingRect() const override { return QRectF(QPointF(0, 0), size); }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
    void clear_monitor() override { ++clears; }
    bool accepts_size_index() const override { return true; }
    void set_size_index(int i) override { size_index = i; }
    bool has_sequence() const override { return true; }
    nodes::Sequence get_data() const override { return data; }
    void load_data(const nodes::Sequence& d) override { data = d; }
signals:
    // The signal depends on Q_OBJECT, and because the class is defined in a .cpp file, its moc
    // output has to be included at the end of that file.
    void sequence_changed();
};

class FakeModel : public nodes::SequencerModel {
public:
    nodes::Sequence data{1, 2, 3};
    nodes::Sequence get_data() const override { return data; }
    std::optional<bool> load_data(const nodes::Sequence& d) override {
        data = d;
        return true;
    }
    std::optional<QSizeF> reserved_view_size() const override { return QSizeF(600, 300); }
};

class NodesFaceItemsTest : public QtFixture {
protected:
    void SetUp() override {
        auto& s = nodes::node_services();
        s.build_face_item = [this](nodes::ModuleNode&, const FaceItemRequest& r) -> QGraphicsItem* {
            ++built;
            // Only size option 1 gives the larger face, so a rebuild with a new size also shows up
            // in the node's layout.
            return new FakeFace(r, r.size_opt == 1 ? QSizeF(500, 200) : QSizeF(200, 100));
        };
        s.build_sequencer_model = [](int) { return std::make_unique<FakeModel>(); };
        s.build_sequencer_editor = [](nodes::ModuleNode&, nodes::SequencerModel& m) -> QGraphicsItem* {
            // The optional is dereferenced without a check, so the model must report a size.
            // Building the editor at exactly that size is what lets the node keep its dimensions
            // when the editor arrives.
            auto* f = new FakeFace({}, *m.reserved_view_size());
            f->data = m.get_data();
            return f;
        };
    }
    void TearDown() override {
        // The builders are shared and one of them captures this fixture, so they are replaced by
        // empty services before the fixture goes away.
        nodes::node_services() = nodes::NodeServices{};
        QtFixture::TearDown();
    }
    int built = 0;
};

// Gives null both when there is no custom item and when the item is of another type.
FakeFace* face_of(nodes::ModuleNode& node) { return dynamic_cast<FakeFace*>(node.custom_ui_item); }

TEST_F(NodesFaceItemsTest, SpectralDisplayFaceFollowsTheSavedDisplayValue) {
    struct Case {
        QVariant display;
        const char* kind;
        bool flipped;
    };
    // Values 1 and 2 ask for the same kind and differ only in flipped. A number outside the list,
    // such as 9, and text that is no number both fall back to the spectrum face.
    const Case cases[] = {
        {0.0, "SpectrumUIItem", false}, {1.0, "VUMeterItem", true},  {2.0, "VUMeterItem", false},
        {3.0, "ScopeItem", false},      {4.0, "SpectrogramUIItem", false}, {5.0, "TunerUIItem", false},
        {9.0, "SpectrumUIItem", false}, {QString("abc"), "SpectrumUIItem", false},
    };
    const auto& bp = blueprint_named("Spectral Display");
    const int pos = bp.param_position("Display");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto node = make_node(bp, [&](std::vector<nodes::ParamEntry>& p) { p[size_t(pos)].val = c.display; });
        ASSERT_NE(face_of(*node), nullptr);
        EXPECT_EQ(face_of(*node)->request.kind, c.kind);
        EXPECT_EQ(face_of(*node)->request.flipped, c.flipped);
    }
}

TEST_F(NodesFaceItemsTest, DisplayChangeRebuildsAndRelaysOut) {
    auto node = make_node("Spectral Display");
    auto* display = qobject_cast<faces::NodeCombo*>(node->control_named("Display"));
    auto* size = qobject_cast<faces::NodeCombo*>(node->control_named("Size"));
    const double small_height = node->height;
    display->pick(5);
    EXPECT_EQ(face_of(*node)->request.kind, "TunerUIItem");
    size->pick(1);
    EXPECT_EQ(face_of(*node)->request.size_opt, 1);
    EXPECT_GT(node->height, small_height);
    // The item is centred between the port-label margins.
    EXPECT_DOUBLE_EQ(node->custom_ui_item->pos().x(), 62 + (node->width - 124 - 500) / 2);
    // The 500 wide face needs a 62 margin on both sides, so the floor is 624; at that width the
    // face sits at x = 62.
    EXPECT_GE(node->width, 500 + 124.0);
    // One build comes from construction, one from the display change and one from the size change.
    EXPECT_EQ(built, 3);
}

TEST_F(NodesFaceItemsTest, ReverbSizeKnobLeavesTheLayoutAlone) {
    const catalogue::Blueprint* bp = catalogue::find_blueprint("Cloud Reverb");
    ASSERT_NE(bp, nullptr);
    auto node = make_node(*bp);
    auto* size = qobject_cast<faces::NodeKnob*>(node->control_named("Size"));
    ASSERT_NE(size, nullptr);
    const double w = node->width, h = node->height;
    // The signal is emitted directly, so the node's handlers run without the knob itself being
    // moved. A control that is merely called Size must not cause a face build.
    emit size->valueChanged(size->p_idx, 0.9);
    EXPECT_EQ(node->custom_ui_item, nullptr);
    EXPECT_EQ(node->width, w);
    EXPECT_EQ(node->height, h);
    EXPECT_EQ(built, 0);
}

TEST_F(NodesFaceItemsTest, MonitorClearTriggerEmptiesTheFace) {
    auto node = make_node("MIDI Monitor");
    ASSERT_NE(face_of(*node), nullptr);
    emit node->knobs[1]->valueChanged(1, 1.0);
    // The fall back to 0 must not clear again: press and release together count as one clear.
    emit node->knobs[1]->valueChanged(1, 0.0);
    EXPECT_EQ(face_of(*node)->clears, 1);
}

TEST_F(NodesFaceItemsTest, MaskedSequencerFeedsAndSavesFromItsModel) {
    QGraphicsScene scene;
    RecordingHost view(&scene);
    // Ownership passes to the scene with addItem, so the node is released from its smart pointer
    // first.
    auto* roll = make_node("Piano Roll").release();
    scene.addItem(roll);
    ASSERT_NE(roll->sequencer_model, nullptr);
    EXPECT_EQ(roll->custom_ui_item, nullptr);
    // The face reserves the editor's size before the editor exists.
    EXPECT_GE(roll->width, 600 + 124.0);
    const double w = roll->width, h = roll->height;
    EXPECT_EQ(roll->serialize()["sequence_data"], (nlohmann::ordered_json{1.0, 2.0, 3.0}));
    roll->sync_sequence();
    ASSERT_EQ(view.synced.size(), 1u);
    EXPECT_EQ(view.synced[0].second, (nodes::Sequence{1, 2, 3}));

    // No editor exists yet, so the new sequence can only be held by the model, and the engine blob
    // must come from there.
    roll->load_sequence({4, 5});
    EXPECT_EQ(*roll->engine_sequence_blob(), (nodes::Sequence{4, 5}));

    ASSERT_TRUE(roll->_build_lazy_sequencer_widget());
    // The second call finds the editor already built and reports that it did nothing.
    EXPECT_FALSE(roll->_build_lazy_sequencer_widget());
    roll->_layout_node();
    EXPECT_EQ(roll->width, w);
    EXPECT_EQ(roll->height, h);
    emit face_of(*roll)->sequence_changed();
    // The count rises from one to two with this signal, which leaves no room for a sync from
    // load_sequence or from building the editor.
    EXPECT_EQ(view.synced.size(), 2u);
    EXPECT_EQ(face_of(*roll)->size_index, 0);
}

TEST_F(NodesFaceItemsTest, RevealBuildsTheDeferredEditor) {
    auto roll = make_node("Piano Roll");
    // Setting the flag directly fixes the starting state without running the toggle, so the call
    // below is sure to unmask.
    roll->is_masked = true;
    roll->toggle_mask();
    EXPECT_FALSE(roll->is_masked);
    EXPECT_NE(face_of(*roll), nullptr);
}

}  // namespace
}  // namespace duderev::test

#include "nodes_face_items_test.moc"
