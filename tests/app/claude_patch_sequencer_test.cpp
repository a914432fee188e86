// The assistant's sequencer tools on the modular tool with the recording
// engine: notes and curves written and read back through the editor and,
// for a module whose editor was never built, through its model; what
// reaches the engine and the saved patch; drop counts, loop, mode, pattern
// and Follow Actions answers.
#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_sequencer.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::test {
namespace {

using claude::SchemaMap;

// Each test looks at a tool call from up to three sides: the answer from dispatch, the sequence
// data in the canvas state, and the number of engine pushes for the node. Modules come from add(),
// which clears the engine record, so counts are meaningful only for calls made after the latest
// add().
class ClaudeSequencerTest : public FakeEngineToolFixture {
protected:
    // `headless`: the module is placed masked, so its editor is never built.
    nodes::ModuleNode* add(const QString& name, bool headless) {
        const Json overrides = {{"is_masked", headless}};
        nodes::ModuleNode* node = tool->canvas->add_node(name, 9000, 10000, &overrides, true);
        // Pending events run before custom_ui_item is examined and before the reset below, so work
        // they trigger is not counted as the effect of a tool.
        process_events();
        EXPECT_NE(node, nullptr) << name.toStdString();
        if (node) EXPECT_EQ(node->custom_ui_item == nullptr, headless) << name.toStdString();
        // Placing a module may itself reach the engine; clearing here leaves pushes() to count
        // what the tools do. It also clears counts of modules added earlier, so check those before
        // adding another.
        FakeEngine::reset();
        return node;
    }
    // The input is taken by value because node_id is written into it. A null node sends id 4242,
    // which the tests rely on being absent from the canvas. An input given as {} in a table is a
    // null Json, and the assignment turns it into an object.
    Json call(const std::string& tool_name, nodes::ModuleNode* node, Json input = Json::object()) {
        // The sequencer tools are dispatched with an empty schema, so nothing these tests expect
        // may depend on the module catalogue.
        static const SchemaMap none;
        input["node_id"] = node ? node->node_id : 4242;
        return claude::dispatch(tool_name, input, tool->canvas, none);
    }
    Json saved_sequence(nodes::ModuleNode* node) const {
        const Json state = tool->canvas->get_state();
        // Falls through to a null Json when the node is not in the state, and gives the same null
        // when the node has no sequence_data. Callers that only compare for a difference need a
        // second check to rule that out.
        for (const Json& n : state["nodes"])
            if (n["id"] == node->node_id) return n.value("sequence_data", Json());
        return Json();
    }
    // Velocity is a Json rather than a double so that the caller's number type reaches the tool as
    // written: 100 stays an integer and 1.0 a floating-point value.
    static Json note(double start, double length, int pitch, Json velocity = 0.8, int channel = 0) {
        return {{"start_beat", start}, {"length_beats", length}, {"pitch", pitch}, {"velocity", velocity},
                {"channel", channel}};
    }
};

TEST_F(ClaudeSequencerTest, NotesReachTheEngineAndThePatchOnBothPaths) {
    for (bool headless : {true, false}) {
        for (const char* kind : {"Piano Roll", "Pattern Sequencer", "Tracker"}) {
            SCOPED_TRACE(std::string(kind) + (headless ? " headless" : " with editor"));
            nodes::ModuleNode* node = add(kind, headless);
            // Taken before the write, since a freshly placed module may already have sequence data
            // of its own.
            const Json before = saved_sequence(node);
            // One velocity is given on the MIDI scale and one on the 0 to 1 scale, so both
            // readings are covered by one write. The later note starts at beat 2 and lasts 1,
            // which gives the end_beat of 3.0 expected below.
            const Json r = call("set_sequence", node,
                                {{"notes", {note(0, 1, 60, 100), note(2, 1, 64, 1.0)}}});
            ASSERT_EQ(r["ok"], true) << r.dump();
            EXPECT_EQ(r["kind"], kind);
            EXPECT_EQ(r["requested"], 2);
            EXPECT_EQ(r["placed"], 2);
            EXPECT_EQ(r["dropped"], 0);
            EXPECT_FALSE(r.contains("drops"));
            EXPECT_EQ(r["end_beat"], 3.0);
            // At least one push is required rather than an exact number, because how many pushes a
            // write takes is not part of the contract.
            EXPECT_GE(pushes(node->node_id), 1);
            EXPECT_NE(saved_sequence(node), before);
            // The inequality above would also hold if the lookup came back null, so the type is
            // checked as well.
            EXPECT_TRUE(saved_sequence(node).is_array());

            const Json read = call("read_sequence", node);
            // Must be an ASSERT: the lines below index into a const Json array, where an index
            // past the end is undefined behaviour.
            ASSERT_EQ(read["note_count"], 2) << read.dump();
            EXPECT_EQ(read["notes"][0]["pitch"], 60);
            // 100 / 127 is about 0.7874. The tolerance lets a value rounded to three decimals,
            // such as 0.787, pass while still ruling out the neighbouring MIDI steps, which lie
            // about 0.0079 away.
            EXPECT_NEAR(read["notes"][0]["velocity"].get<double>(), 100.0 / 127, 0.0015);  // read as MIDI velocity
            EXPECT_EQ(read["notes"][1]["pitch"], 64);
            EXPECT_EQ(read["notes"][1]["velocity"], 1.0);
            EXPECT_EQ(read["edit_pattern"], 1);
            EXPECT_EQ(read["num_patterns"], 16);
            EXPECT_EQ(read["mode"], "Gate");
            EXPECT_EQ(read["follow_actions"]["order"], "Forward");
            // The headless write left the editor unbuilt.
            EXPECT_EQ(node->custom_ui_item == nullptr, headless);
        }
    }
}

TEST_F(ClaudeSequencerTest, DropCountsAndTheirNotes) {
    nodes::ModuleNode* tracker = add("Tracker", true);
    // Three notes share beat 0 and channel 0. A track holds one note per position, so one is
    // placed and the other two count as chord collisions.
    const Json chord = call("set_sequence", tracker, {{"notes", {note(0, 1, 60), note(0, 1, 64), note(0, 1, 67)}}});
    EXPECT_EQ(chord["placed"], 1);
    EXPECT_EQ(chord["dropped"], 2);
    // Both Tracker counters are present once anything is dropped, the unaffected one as 0. With no
    // drops at all the "drops" key is missing, as the first test checks.
    EXPECT_EQ(chord["drops"], (Json{{"chord_collisions", 2}, {"out_of_range", 0}}));
    EXPECT_EQ(chord["note"], "Tracker tracks are monophonic — stacked notes on one channel collide; put each voice on "
                             "its own channel (max 4 tracks)");

    // Without channels the first four distinct channels become the tracks.
    Json five = Json::array();
    // Channels 0 to 4 carry one note each, with no two on the same channel. Four become tracks,
    // and the note on the fifth channel is counted as out_of_range, not as a collision.
    for (int ch = 0; ch < 5; ++ch) five.push_back(note(0, 1, 60 + ch, 0.8, ch));
    const Json spread = call("set_sequence", tracker, {{"notes", five}});
    EXPECT_EQ(spread["placed"], 4);
    EXPECT_EQ(spread["drops"], (Json{{"chord_collisions", 0}, {"out_of_range", 1}}));
    EXPECT_EQ(spread["note"], "some notes fell outside the grid (past the length, or on a channel not mapped to a track)");

    nodes::ModuleNode* pattern = add("Pattern Sequencer", true);
    Json nine = Json::array();
    // Nine pitches, 36 to 44, are laid out a quarter beat apart. The lines below repeat 36 to 43,
    // so those occur twice and 44 once.
    for (int p = 0; p < 9; ++p) nine.push_back(note(p * 0.25, 0.25, 36 + p));
    nine.push_back(note(5.75, 0.25, 36));  // the first eight pitches are the more frequent ones
    for (int p = 1; p < 8; ++p) nine.push_back(note(3 + p * 0.25, 0.25, 36 + p));
    const Json lanes = call("set_sequence", pattern, {{"notes", nine}});
    // 17 notes go in: 9 from the first loop, 1 at beat 5.75 and 7 from the second loop. Eight
    // pitches with two notes each make 16, and the single note on 44 is left over.
    EXPECT_EQ(lanes["placed"], 16);
    EXPECT_EQ(lanes["dropped"], 1);
    EXPECT_EQ(lanes["drops"], (Json{{"dropped", 1}}));
    EXPECT_EQ(lanes["loop_unit"], "steps");
    EXPECT_EQ(lanes["suggested_loop"], 24);  // ends at beat 6, 0.25 beats per step
    const Json read = call("read_sequence", pattern);
    // Identifies the pitch that lost its lane: the rarest one, not merely some note out of the 17.
    for (const Json& n : read["notes"]) EXPECT_NE(n["pitch"], 44);

    nodes::ModuleNode* roll = add("Piano Roll", true);
    // The late note comes first in the list, so dropping it must not stop the valid note after it
    // from being placed.
    const Json late = call("set_sequence", roll, {{"notes", {note(300, 1, 60), note(1, 1, 60)}}});
    EXPECT_EQ(late["dropped"], 1);
    EXPECT_EQ(late["note"], "notes past the roll's length or outside MIDI range 0-127 were dropped");
    // The suggestion is taken from the notes as requested, 300 + 1 beats, even though the note
    // that ends there was dropped.
    EXPECT_EQ(late["suggested_loop"], 301);
}

TEST_F(ClaudeSequencerTest, RefusedInputsLeaveThePatternAlone) {
    nodes::ModuleNode* roll = add("Piano Roll", true);
    // Gives the pattern known content first; an empty pattern could not show whether a refused
    // call had wiped it.
    ASSERT_EQ(call("set_sequence", roll, {{"notes", {note(0, 1, 60)}}})["placed"], 1);
    const Json kept = saved_sequence(roll);
    // Clears the pushes of the seeding write, so the zero expected after the loop speaks for the
    // refused calls alone.
    FakeEngine::reset();
    struct Case {
        Json input;
        std::string error;
    };
    // Notes are numbered from 0 in the messages. Where a valid note precedes the bad one, as with
    // pitch 61 before a zero length, the whole list has to be refused: writing the notes up to the
    // error would change the saved pattern compared after the loop.
    for (const Case& c : std::vector<Case>{
             {{{"notes", "C4"}},
              "set_sequence needs a 'notes' list (each item: start_beat, length_beats, pitch, velocity, channel)"},
             {{{"notes", {note(0, 1, 60), 5}}},
              "note 1 must be an object with start_beat, length_beats, pitch, velocity, channel"},
             {{{"notes", {{{"start_beat", 0}, {"length_beats", 1}}}}},
              "note 0 has a missing or non-numeric field (need start_beat, length_beats, pitch, velocity, channel)"},
             {{{"notes", {{{"start_beat", "soon"}, {"length_beats", 1}, {"pitch", 60}}}}},
              "note 0 has a missing or non-numeric field (need start_beat, length_beats, pitch, velocity, channel)"},
             {{{"notes", {note(0, 1, 61), note(1, 0, 60)}}}, "note 1: length_beats must be greater than 0"},
             {{{"notes", {note(0, 1, 128)}}}, "note 0: pitch 128 is outside MIDI range 0-127"},
             {{{"notes", {note(0, 1, 60)}}, {"channels", {0, "x"}}}, "channels must be a list of integers (0-15)"},
         })
        EXPECT_EQ(call("set_sequence", roll, c.input)["error"], c.error) << c.input.dump();
    EXPECT_EQ(saved_sequence(roll), kept);
    // This check has to come before the next add(), which resets the engine record and would make
    // it pass regardless.
    EXPECT_EQ(pushes(roll->node_id), 0);

    nodes::ModuleNode* lane = add("Automation Lane", true);
    nodes::ModuleNode* vca = add("VCA", true);
    // The refusal messages quote the node id, and ids are assigned when a module is placed, so the
    // expected texts are built at run time.
    const std::string id = std::to_string(roll->node_id), lane_id = std::to_string(lane->node_id),
                      vca_id = std::to_string(vca->node_id);
    struct Refusal {
        const char* tool;
        nodes::ModuleNode* node;
        Json input;
        std::string error;
    };
    // Covers a tool used on the wrong kind of module, an unknown node and bad argument values.
    // Patterns 0 and 17 sit just outside both ends of 1..16. Each row is judged by its error text
    // alone.
    for (const Refusal& c : std::vector<Refusal>{
             {"read_automation_curve", roll, {},
              "node " + id + " is a Piano Roll, not an Automation Lane — use read_sequence/set_sequence for note "
                             "sequencers; the automation-curve tools are for the Automation Lane only"},
             {"read_sequence", lane, {},
              "node " + lane_id + " isn't a supported sequencer (it's Automation Lane); this works on: Piano Roll, "
                                  "Pattern Sequencer, Tracker"},
             {"set_loop_length", vca, {{"length", 4}},
              "node " + vca_id + " isn't a supported sequencer (it's VCA); this works on: Piano Roll, Pattern "
                                 "Sequencer, Tracker, Automation Lane"},
             {"read_sequence", nullptr, {}, "no node with id 4242 in the current patch"},
             {"set_loop_length", roll, {{"length", "long"}}, "length must be a number"},
             {"set_sequencer_mode", roll, {{"mode", "loop"}}, "mode must be \"gate\"/\"play\" or 0/1"},
             {"set_sequencer_mode", roll, {{"mode", 2}}, "mode must be \"gate\"/\"play\" or 0/1"},
             {"select_pattern", roll, {{"pattern", 17}}, "pattern 17 is out of range 1..16"},
             {"select_pattern", roll, {{"pattern", 0}}, "pattern 0 is out of range 1..16"},
             {"select_pattern", roll, {{"pattern", "two"}}, "pattern must be an integer (1..16)"},
             {"set_follow_actions", roll, {{"order", true}}, "order must be \"forward\", \"random\", or \"random_other\""},
             {"set_follow_actions", roll, {{"order", "sideways"}},
              "order must be \"forward\", \"random\", or \"random_other\""},
             {"set_follow_actions", roll, {{"repeats", "many"}}, "repeats must be an integer"},
             {"set_automation_curve", lane, {{"nodes", "flat"}}, "nodes must be a list of {beat, value, curve, tension} objects"},
         })
        EXPECT_EQ(call(c.tool, c.node, c.input)["error"], c.error) << c.tool << " " << c.input.dump();
}

TEST_F(ClaudeSequencerTest, LoopModeAndPatternAnswers) {
    nodes::ModuleNode* roll = add("Piano Roll", true);
    nodes::ModuleNode* tracker = add("Tracker", false);
    nodes::ModuleNode* pattern = add("Pattern Sequencer", true);

    // An over-long roll loop is not an error: 300 is cut to 256 and the note tells the assistant
    // that its value was changed.
    const Json clamped = call("set_loop_length", roll, {{"length", 300}});
    EXPECT_EQ(clamped["loop_length"], 256.0);
    EXPECT_EQ(clamped["unit"], "beats");
    EXPECT_EQ(clamped["note"], "loop length clamped to 256.0 beats");
    EXPECT_GE(pushes(roll->node_id), 1);

    // 24 lies exactly between 16 and 32, and the expected 16 fixes the tie towards the shorter
    // length.
    const Json snapped = call("set_loop_length", tracker, {{"length", 24}});
    EXPECT_EQ(snapped["loop_length"], 16);
    EXPECT_EQ(snapped["valid_values"], Json::array({16, 32, 64}));
    EXPECT_EQ(snapped["note"], "24 isn't a valid length for Tracker; snapped to 16 steps");
    // The same 24 is accepted here without a note, so the list of valid lengths belongs to the
    // module kind and not to the tool.
    EXPECT_FALSE(call("set_loop_length", pattern, {{"length", 24}}).contains("note"));

    // Text is trimmed and matched without regard to case, booleans and digit strings count as 0 or
    // 1, and a fraction is truncated: 1.7 becomes 1, Play. Rounding would give 2, which the
    // refusal test expects to be rejected.
    for (const auto& [mode, name] : std::vector<std::pair<Json, const char*>>{
             {" PLAY ", "Play"}, {0, "Gate"}, {true, "Play"}, {"0", "Gate"}, {1.7, "Play"}}) {
        const Json r = call("set_sequencer_mode", pattern, {{"mode", mode}});
        EXPECT_EQ(r["mode"], name) << mode.dump();
        // Reads the mode back through another tool, which shows that it was stored and not just
        // echoed in the answer.
        EXPECT_EQ(call("read_sequence", pattern)["mode"], name);
    }
    // A Pattern Sequencer that has not played yet.
    EXPECT_EQ(call("read_sequence", pattern)["playing_pattern"], 0);

    // Pattern 2 becomes the pattern the tools read and write.
    for (nodes::ModuleNode* node : {roll, tracker}) {
        // Puts a marker note, pitch 60, into pattern 1 before switching. The roll is headless and
        // the tracker has its editor, so the switch is tested on both paths.
        ASSERT_EQ(call("set_sequence", node, {{"notes", {note(0, 1, 60)}}})["placed"], 1);
        const Json r = call("select_pattern", node, {{"pattern", 2}});
        EXPECT_EQ(r["edit_pattern"], 2) << r.dump();
        EXPECT_EQ(r["note"], "Pattern 2 is now the edit slot — read_sequence/set_sequence act on it.");
        const Json second = call("read_sequence", node);
        EXPECT_EQ(second["edit_pattern"], 2);
        // Pattern 2 must read as empty; finding the marker here would mean that the edit slot
        // changed in name only.
        EXPECT_EQ(second["note_count"], 0);
        ASSERT_EQ(call("set_sequence", node, {{"notes", {note(1, 1, 72), note(2, 1, 74)}}})["placed"], 2);
        call("select_pattern", node, {{"pattern", 1}});
        const Json first = call("read_sequence", node);
        // Back on pattern 1 there is still just the marker, so the two notes written meanwhile
        // went to pattern 2 alone.
        ASSERT_EQ(first["note_count"], 1);
        EXPECT_EQ(first["notes"][0]["pitch"], 60);
    }
}

TEST_F(ClaudeSequencerTest, FollowActionsCountFromOne) {
    nodes::ModuleNode* roll = add("Piano Roll", true);
    nodes::ModuleNode* pattern = add("Pattern Sequencer", false);
    // The upper limit for repeats depends on the module: 12 is cut to 8 on the roll but kept on
    // the Pattern Sequencer below.
    EXPECT_EQ(call("set_follow_actions", roll, {{"repeats", 12}})["follow_actions"]["repeats"], 8);
    EXPECT_EQ(call("set_follow_actions", pattern, {{"repeats", 12}})["follow_actions"]["repeats"], 12);

    // The hyphen and the capitals of "Random-Other" are normalised to the stored name. Repeats is
    // not passed, so the 8 from the earlier call must reappear. A range from 5 to 2 is stored as
    // given and only draws a warning.
    const Json r = call("set_follow_actions", roll,
                        {{"enabled", true}, {"order", "Random-Other"}, {"start_pattern", 5}, {"end_pattern", 2}});
    EXPECT_EQ(r["follow_actions"], (Json{{"enabled", true},
                                         {"order", "Random Other"},
                                         {"start_pattern", 5},
                                         {"end_pattern", 2},
                                         {"repeats", 8}}));
    EXPECT_EQ(r["note"], "Heads up: end_pattern is before start_pattern, so the follow range is empty — set end_pattern "
                         ">= start_pattern.");
    // Omitted values stay.
    const Json again = call("set_follow_actions", roll, {{"end_pattern", 9}});
    // Only end_pattern was sent. With start still at 5 and end now 9 the range is no longer empty,
    // so the warning must be gone too.
    EXPECT_EQ(again["follow_actions"]["start_pattern"], 5);
    EXPECT_EQ(again["follow_actions"]["order"], "Random Other");
    EXPECT_FALSE(again.contains("note"));
}

TEST_F(ClaudeSequencerTest, AutomationCurvesOnBothPaths) {
    for (bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "with editor");
        nodes::ModuleNode* lane = add("Automation Lane", headless);
        const Json before = saved_sequence(lane);
        Json thirty = Json::array();
        // The nodes are sent latest first, from beat 14.5 down to 0. A lane that kept the first 25
        // received would hold beats 2.5 to 14.5; keeping the earliest gives 0 to 12. Even indexes
        // have the value 0.5 and odd ones 0.75.
        for (int i = 29; i >= 0; --i) thirty.push_back({{"beat", i * 0.5}, {"value", 0.5 + (i % 2) * 0.25}, {"curve", 4}});
        // The loop length is sent as text and the polarity in mixed case; both have to be
        // understood, since the answer gives 8.0 and "bipolar".
        const Json r = call("set_automation_curve", lane,
                            {{"nodes", thirty}, {"loop_length", "8"}, {"polarity", "Bi"}});
        EXPECT_EQ(r["nodes_applied"], 25);
        EXPECT_EQ(r["nodes_dropped"], 5);
        EXPECT_EQ(r["loop_length"], 8.0);
        EXPECT_EQ(r["polarity"], "bipolar");
        EXPECT_EQ(r["note"], "5 node(s) dropped (a lane holds at most 25 nodes, and each node needs a beat and a value).");
        EXPECT_GE(pushes(lane->node_id), 1);
        EXPECT_NE(saved_sequence(lane), before);

        const Json read = call("read_automation_curve", lane);
        ASSERT_EQ(read["node_count"], 25) << read.dump();
        EXPECT_EQ(read["nodes"][0]["beat"], 0.0);
        EXPECT_EQ(read["nodes"][24]["beat"], 12.0);  // the 25 earliest
        EXPECT_EQ(read["nodes"][1]["value"], 0.75);
        EXPECT_EQ(read["nodes"][0]["curve_name"], "Hold");
        EXPECT_EQ(read["loop_length"], 8.0);
        EXPECT_EQ(read["polarity"], "bipolar");
        EXPECT_EQ(read["kind"], "Automation Lane");
        EXPECT_EQ(read["edit_pattern"], 1);

        // An empty list resets the lane to one default node instead of leaving it without any. The
        // unusable loop length and polarity do not refuse the call: each gets its own note and the
        // node change still goes through.
        const Json empty = call("set_automation_curve", lane, {{"nodes", Json::array()}, {"loop_length", "x"}, {"polarity", "sideways"}});
        EXPECT_EQ(empty["nodes_applied"], 1);
        EXPECT_EQ(empty["loop_note"], "loop_length must be a number (beats); left unchanged");
        EXPECT_EQ(empty["polarity_note"], "polarity must be \"unipolar\"/\"bipolar\" (or false/true); left unchanged");
        const Json one = call("read_automation_curve", lane);
        EXPECT_EQ(one["nodes"], (Json::array({{{"beat", 0.0}, {"value", 0.5}, {"curve", 0}, {"curve_name", "Single curve"}, {"tension", 0.0}}})));
        // The 8.0 from the first call survives both the rejected "x" and the replacement of the
        // nodes.
        EXPECT_EQ(one["loop_length"], 8.0);
        // Checked after all reads and writes, because any of them could have built the editor of a
        // masked module.
        EXPECT_EQ(lane->custom_ui_item == nullptr, headless);
    }
}

}  // namespace
}  // namespace duderev::test
