// The assistant's module schema against the live modules: every catalogue
// module placed on a canvas (capsule-only ones inside a capsule) has face
// controls, saved parameter positions and schema record in agreement, and
// the validator accepts the saved patch.
#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/claude/patch_reader.h"
#include "tools/generator_tovra_duderev/claude/patch_validator.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"

namespace duderev::test {
namespace {

using namespace duderev::claude;
using nodes::CapsuleNode;
using nodes::ModuleNode;

class AssistantSchemaTest : public CanvasFixture {};

TEST_F(AssistantSchemaTest, EveryModuleAgreesWithItsSchemaRecord) {
    const SchemaMap schema = index_schema(build_module_schema());
    // One record per blueprint, Capsule included, so a module missing from either side shows up
    // before the loop starts.
    ASSERT_EQ(schema.size(), catalogue::all_blueprints().size());
    // Placed first because its inner scene has to receive the capsule-only modules.
    auto* capsule = static_cast<CapsuleNode*>(add("Capsule", 5000, 5000));
    ASSERT_TRUE(capsule);
    int placed = 0;
    double x = 0;
    for (const catalogue::Blueprint* b : catalogue::all_blueprints()) {
        // Already on the canvas as the host above.
        if (b->name == "Capsule") continue;
        QGraphicsScene* scene = b->capsule_only ? capsule->inner_scene : canvas->root_scene;
        ModuleNode* node = canvas->add_node(b->name, 20000 + x, 20000, nullptr, false, scene);
        // Gives every module its own place, 600 units from the last, in whichever scene it lands.
        x += 600;
        ASSERT_TRUE(node) << b->name.toStdString();
        ++placed;
        const Json* record = schema.find(node->cpp_type);
        ASSERT_TRUE(record) << b->name.toStdString();
        EXPECT_EQ((*record)["name"], b->name.toStdString());
        const Json saved = node->serialize();
        const Json& params = (*record)["params"];
        ASSERT_EQ(saved["params"].size(), params.size()) << b->name.toStdString();
        // Saved parameters and record parameters are paired by position, so a changed order fails
        // even when the names are the same.
        for (size_t i = 0; i < params.size(); ++i) {
            const Json& s = saved["params"][i];
            const Json& r = params[i];
            EXPECT_EQ(r["index"], i);
            // A missing name reads as null on both sides, so two unnamed entries agree and a name
            // on one side only does not.
            EXPECT_EQ(s.value("name", Json()), r.value("name", Json())) << b->name.toStdString() << " #" << i;
            if (s.contains("widget")) EXPECT_EQ(s["widget"], r["widget"]) << b->name.toStdString() << " #" << i;
        }
        // The text book is left out of the comparison between face controls and parameters; its
        // saved parameters were still checked above.
        if (node->cpp_type != nodes::TEXT_BOOK_TYPE) {
            ASSERT_EQ(size_t(node->knobs.size()), params.size()) << b->name.toStdString();
            for (size_t i = 0; i < params.size(); ++i)
                if (!node->knobs[int(i)]->is_icon())
                    EXPECT_EQ(node->knobs[int(i)]->name.toStdString(), params[i]["name"]) << b->name.toStdString();
        }
        Json inlets = Json::array();
        for (auto* p : node->inlet_ports) inlets.push_back(Json{{"name", p->port_name.toStdString()}, {"type", p->port_type.toStdString()}});
        // Modules with dynamic ports may differ from the record, so their inlets are not compared.
        // The registry is keyed by lower-case name, and at() throws for a name it lacks.
        if (!registry_spec_map().at(b->name.toLower().toStdString()).dynamic_ports)
            EXPECT_EQ(inlets, (*record)["inlets"]) << b->name.toStdString();
    }
    // Keeps the test from passing on a nearly empty catalogue.
    EXPECT_GT(placed, 100);
    // The saved patch passes the validator with no error.
    Json document = {{"poly_index", 7}, {"canvas", canvas->get_state()}};
    // Comparing with an empty array prints the validator's errors when the test fails.
    const Json verdict = validate_tovra(document, registry_spec_map());
    EXPECT_EQ(verdict["errors"], Json::array());
}

}  // namespace
}  // namespace duderev::test
