// The assistant's tag tools through dispatch on the real tool: the comment
// grammar read and written, canonical vocabulary values, list and pair
// edits, all-or-nothing refusals, the commit that marks the patch and shows
// the model in the Browser, and the audit's tag findings.
#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_tags.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"

using namespace duderev;
using namespace duderev::test;
namespace pt = duderev::claude::patch_tags;

namespace {

// A list of [type, subtype] pairs (brace lists of two texts would read as objects).
Json pairs(std::initializer_list<std::pair<const char*, const char*>> items) {
    Json list = Json::array();
    for (const auto& [type, sub] : items) list.push_back(Json::array({type, sub}));
    return list;
}

// Compared word for word in a whole-reply check below, so a change to the tool's wording must be
// made here too.
const char* const NOTE =
    "Nothing was written. Use list_tag_vocabulary for the allowed types/subtypes/characters and the comment grammar, "
    "then retry.";

// parse_comment takes any Json value: a non-text one, here the number 5, gives empty prose and an
// empty block instead of an error.
TEST(ClaudeCommentGrammar, ReadingFindsTheFirstFencedBlockInAnyCase) {
    // Keys come back trimmed and in lower case while values keep their case, so "Mode : FM" reads
    // as mode = "FM". A line is split at its first colon, which is why "x: a:b" gives x = "a:b".
    // Text after the closing fence is in neither part.
    const struct {
        const char* label;
        Json comment;
        const char* prose;
        Json tovra;
    } cases[] = {
        {"not text", 5, "", Json::object()},
        {"blank", "  \n ", "", Json::object()},
        {"prose only", "  Warm pad.\n", "Warm pad.", Json::object()},
        {"canonical", "Warm pad.\n\n```tovra\nmode: fm\nvoices: 4\n```", "Warm pad.", {{"mode", "fm"}, {"voices", "4"}}},
        {"capitals and CRLF", "Pad\r\n```TOVRA  \r\nMode : FM\r\nsignal:stereo\r\n```\r\nafter",
         "Pad", {{"mode", "FM"}, {"signal", "stereo"}}},
        {"later key wins, junk lines skipped", "```tovra\nmode: fm\nno colon\n\nmode: additive\nx: a:b\n```", "",
         {{"mode", "additive"}, {"x", "a:b"}}},
        {"fence word must end its line", "A ```tovra mode: fm```", "A ```tovra mode: fm```", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(pt::parse_comment(c.comment), (Json{{"prose", c.prose}, {"tovra", c.tovra}}));
    }
}

// The serializer takes its line order from the known keys, not from the map it is given. Here
// signal comes first in the input but mode is written first, the unknown key "extra" is dropped,
// and voices, being blank, gets no line.
TEST(ClaudeCommentGrammar, WritingKeepsTheKnownKeysInTheirOrder) {
    EXPECT_EQ(pt::_serialize_comment("  Pad  ", {{"signal", "mono"}, {"extra", "x"}, {"mode", "fm"}, {"voices", " "}}),
              "Pad\n\n```tovra\nmode: fm\nsignal: mono\n```");
    // Without prose there is no leading blank line; the block starts the text.
    EXPECT_EQ(pt::_serialize_comment("", {{"topology", "osc -> vca"}}), "```tovra\ntopology: osc -> vca\n```");
    // When no known key is left, no empty fence is written and only the trimmed prose remains.
    EXPECT_EQ(pt::_serialize_comment(" Just prose ", {{"bogus", "1"}}), "Just prose");

    // Accepted forms are reduced to one spelling: "mono" becomes "1", and leading zeros go, so "
    // 007 " is "7" and "poly-08" is "poly-8". "0" is read as a number and fails the range, while
    // "-2" fails as a form and gets the longer message.
    const struct {
        const char* given;
        const char* canonical;  // null: refused with `error`
        const char* error;
    } voices[] = {
        {"mono", "1", nullptr},        {" 007 ", "7", nullptr},
        {"poly-08", "poly-8", nullptr}, {"POLY-3", "poly-3", nullptr},
        {"0", nullptr, "voices must be >= 1"},
        {"poly-0", nullptr, "voices 'poly-N' needs N >= 1"},
        {"poly", nullptr, "voices must be an integer >= 1, 'mono', or 'poly-N' (got 'poly')"},
        {"-2", nullptr, "voices must be an integer >= 1, 'mono', or 'poly-N' (got '-2')"},
    };
    for (const auto& v : voices) {
        SCOPED_TRACE(v.given);
        const auto [value, error] = pt::_validate_voices(v.given);
        if (v.canonical) {
            // Comparing against an optional makes a missing value a plain test failure instead of
            // a read through an empty optional.
            EXPECT_EQ(value, std::optional<std::string>(v.canonical));
        } else {
            EXPECT_FALSE(value);
            EXPECT_EQ(error, v.error);
        }
    }
}

// Each test gets its own tool, built on the home folder of the base fixture. Edits go in through
// dispatch and results are read straight from the tool's model, so a reply that claims more than
// was stored is caught.
class ClaudePatchTagsTest : public QtFixture {
protected:
    void SetUp() override {
        // The bundle must come first, because the tool is built with a raw pointer to the context
        // it owns.
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
    }
    void TearDown() override {
        // Reverse order of SetUp: the tool goes while its context still exists, and both go before
        // the base fixture cleans up.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    Json call(const std::string& name, const Json& input = Json::object()) {
        return claude::dispatch(name, input, tool->canvas, claude::SchemaMap{});
    }
    Json set(const Json& input) { return call("set_tags", input); }
    // The method is const but the tool behind the pointer is not, so this indexing can add a null
    // entry for a missing key. Ask only for keys the model has, or a later comparison of the whole
    // model may be disturbed.
    Json stored(const char* key) const { return tool->_patch_tags[key]; }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ClaudePatchTagsTest, ListsTakeTheVocabularysFormAndAnyRefusalWritesNothing) {
    // Case and outer spaces in the input don't matter: " synth lead " is stored as the
    // vocabulary's "Synth Lead".
    Json r = set({{"types", {"bass", " synth lead "}}, {"characters", {"dark", "FM"}}});
    ASSERT_EQ(r["ok"], true) << r.dump(2);
    EXPECT_EQ(stored("types"), (Json{"Bass", "Synth Lead"}));
    EXPECT_EQ(stored("characters"), (Json{"Dark", "FM"}));
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(r["tags"]["types"], (Json{"Bass", "Synth Lead"}));

    // The snapshot and the cleared flag let the refused call below prove two things: the model is
    // unchanged and the patch is not marked as edited.
    const Json before = tool->_patch_tags;
    tool->_is_dirty = false;
    // Only "Sparkly" is bad. "Bright", "Organ" and the bank would each pass alone, so finding any
    // of them stored would mean the edits were applied before all were checked.
    r = set({{"add_characters", {"Bright", "Sparkly"}}, {"add_types", {"Organ"}}, {"bank", "B1"}});
    EXPECT_EQ(r, (Json{{"ok", false},
                       {"wrote", false},
                       {"errors", {"characters: 'Sparkly' is not in the vocabulary"}},
                       {"note", NOTE}}));
    EXPECT_EQ(tool->_patch_tags, before);
    EXPECT_FALSE(tool->_is_dirty);

    // Removing an unknown value is ignored; an empty replace list wins over additions.
    r = set({{"remove_types", {"Kazoo", "synth lead"}}, {"characters", Json::array()}, {"add_characters", {"Dark"}}});
    ASSERT_EQ(r["ok"], true) << r.dump(2);
    // Json{"Bass"} is a one-item array, not a text. The list held Bass and Synth Lead, so the
    // removal leaves one entry and the unknown "Kazoo" causes no error.
    EXPECT_EQ(stored("types"), Json{"Bass"});
    EXPECT_EQ(stored("characters"), Json::array());
    // Free fields take any text.
    ASSERT_EQ(set({{"bank", "My Bank"}, {"author", 42}})["ok"], true);
    EXPECT_EQ(stored("bank"), "My Bank");
    // A number given for a free field is stored as its text.
    EXPECT_EQ(stored("author"), "42");
}

// The parent rule is checked on the lists as they would be after the whole call, not on each edit
// alone. That is why a type and its subtype can be added, or removed, together in one call.
TEST_F(ClaudePatchTagsTest, SubtypesNeedTheirParentTypeInTheSameModel) {
    const std::string parent_error =
        "these subtypes' parent types are not selected (add the type, or drop the subtype): ['Bass']";
    // The steps share one model and depend on their order: each starts from the state the one
    // before left. A refused step therefore repeats the previous lists as its expected result.
    const struct {
        const char* label;
        Json input;
        Json errors;  // null: accepted
        Json types_after, subtypes_after;
    } steps[] = {
        {"subtype without its type", {{"add_subtypes", pairs({{"bass", "synth"}})}}, {parent_error}, Json::array(),
         Json::array()},
        {"type in the same call", {{"add_subtypes", pairs({{"bass", "synth"}})}, {"add_types", {"Bass"}}}, nullptr,
         Json{"Bass"}, pairs({{"Bass", "Synth"}})},
        {"removing the type while its subtype stays", {{"remove_types", {"Bass"}}}, {parent_error}, Json{"Bass"},
         pairs({{"Bass", "Synth"}})},
        {"invalid pairs are errors even in a removal",
         {{"remove_subtypes", Json::array({Json::array({"Bass", "Cello"}), Json::array({"Kazoo", "x"}), Json::array({"Bass"})})}},
         {"subtypes: 'Cello' is not a subtype of 'Bass'", "subtypes: type 'Kazoo' is not in the vocabulary",
          "subtypes: ['Bass'] must be a [type, subtype] pair"},
         Json{"Bass"}, pairs({{"Bass", "Synth"}})},
        {"removing both", {{"remove_types", {"Bass"}}, {"remove_subtypes", pairs({{"BASS", "SYNTH"}})}}, nullptr,
         Json::array(), Json::array()},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        const Json r = set(s.input);
        if (s.errors.is_null())
            EXPECT_EQ(r["ok"], true) << r.dump(2);
        else
            EXPECT_EQ(r["errors"], s.errors) << r.dump(2);
        // Checked after refused steps too, so a partial write shows up at the step that made it.
        EXPECT_EQ(stored("types"), s.types_after);
        EXPECT_EQ(stored("subtypes"), s.subtypes_after);
    }
}

TEST_F(ClaudePatchTagsTest, StructuredKeysAreValidatedMergedAndAlwaysWrittenCanonically) {
    // A hand-written block: keys out of order, an extra key, text after the fence.
    tool->_patch_tags["comment"] = "A drone.\n```tovra\nsignal: Stereo\nmode: FM\nflavour: sour\n```\ntrailing";
    // Reading does not tidy: "Stereo" keeps its capital and the unknown key "flavour" is reported
    // as it stands.
    EXPECT_EQ(call("get_tags")["tags"]["comment"],
              (Json{{"prose", "A drone."}, {"tovra", {{"signal", "Stereo"}, {"mode", "FM"}, {"flavour", "sour"}}}}));

    // The given keys are merged into the stored block and the result is checked as a whole. The
    // stored "flavour" therefore refuses an edit that only touches voices, until a call blanks it.
    Json r = set({{"comment_tovra", {{"Voices", "poly-08"}}}});
    EXPECT_EQ(r["errors"], (Json{"unknown structured-comment key 'flavour' (allowed: mode, topology, voices, script, "
                                 "signal)"}));
    // Blanking "flavour" clears the first error, so the bad script value is now the only one. The
    // refused call did not remove "flavour" either, which is why the next call blanks it again.
    r = set({{"comment_tovra", {{"flavour", ""}, {"Voices", "poly-08"}, {"script", "lua"}}}});
    EXPECT_EQ(r["errors"], (Json{"script must be one of: none, dsp, midi, both (got 'lua')"}));
    r = set({{"comment_tovra", {{"flavour", ""}, {"Voices", "poly-08"}, {"Mode", "FM"}}}});
    ASSERT_EQ(r["ok"], true) << r.dump(2);
    // The stored "Stereo" was not part of the call, yet it comes out as "stereo": values already
    // in the block are made canonical along with the new ones. The text after the old fence is
    // gone.
    EXPECT_EQ(stored("comment"), "A drone.\n\n```tovra\nmode: fm\nvoices: poly-8\nsignal: stereo\n```");
    EXPECT_EQ(r["tags"]["comment"]["tovra"], (Json{{"mode", "fm"}, {"voices", "poly-8"}, {"signal", "stereo"}}));

    // An empty value removes its line; new prose keeps the block.
    ASSERT_EQ(set({{"comment_tovra", {{"signal", " "}}}, {"comment_prose", "  Low drone. "}})["ok"], true);
    EXPECT_EQ(stored("comment"), "Low drone.\n\n```tovra\nmode: fm\nvoices: poly-8\n```");
    // The block must be given as an object; its text form is refused even when the line itself
    // would be valid.
    EXPECT_EQ(set({{"comment_tovra", "mode: fm"}})["errors"], Json{"comment_tovra must be a dict of key: value"});

    // A whole comment replaces prose and block; one without a block leaves prose only.
    ASSERT_EQ(set({{"comment", "Plain words."}, {"comment_prose", "ignored"}})["ok"], true);
    EXPECT_EQ(stored("comment"), "Plain words.");

    // Any successful call rewrites a hand-written block into canonical order.
    tool->_patch_tags["comment"] = "```tovra\r\ntopology: a -> b\r\nmode: granular\r\n```\r\nleft over";
    // The call names no comment field, yet the stored comment loses its CRLF line ends and
    // trailing text, and mode moves ahead of topology.
    ASSERT_EQ(set({{"add_types", {"Organ"}}})["ok"], true);
    EXPECT_EQ(stored("comment"), "```tovra\nmode: granular\ntopology: a -> b\n```");
}

TEST_F(ClaudePatchTagsTest, ACommitShowsTheModelInTheBrowserAndSatisfiesTheAudit) {
    tool->_patch_tags = duderev::patch_documents::default_patch_tags();
    // The two findings are the missing type and the missing character: each of the next two edits
    // clears one. The comment is still without a block when the count reaches zero, so the audit
    // does not ask for one.
    EXPECT_EQ(claude::audit_tags_minimum(tool->canvas).size(), 2);
    ASSERT_EQ(set({{"types", {"Synth Pad"}}})["ok"], true);
    EXPECT_EQ(claude::audit_tags_minimum(tool->canvas).size(), 1);
    ASSERT_EQ(set({{"add_characters", {"airy"}}})["ok"], true);
    EXPECT_TRUE(claude::audit_tags_minimum(tool->canvas).isEmpty());
    ASSERT_EQ(set({{"comment_tovra", {{"mode", "additive"}}}})["ok"], true);
    // Both Browser instances show the committed model.
    for (TreeDockPanel* view : {tool->tree_view_pinned, tool->tree_view_detached}) {
        auto* browser = dynamic_cast<tree::BindingTreeWindow*>(view);
        ASSERT_NE(browser, nullptr);
        // Read back from the widgets, not from the model, so this fails if a commit stores the
        // tags without refreshing a view.
        const Json shown = browser->_read_tag_widgets();
        EXPECT_EQ(shown["types"], Json{"Synth Pad"});
        EXPECT_EQ(shown["characters"], Json{"Airy"});
        EXPECT_EQ(shown["comment"], "```tovra\nmode: additive\n```");
    }
    // The default identity fields stay, in their places.
    EXPECT_EQ(tool->_patch_tags["brand"], "Tovra Lorvi Synthesis");
    // The first key shows that edits change the model in place and keep its key order.
    EXPECT_EQ(tool->_patch_tags.begin().key(), "product");

    const Json vocab = call("list_tag_vocabulary");
    EXPECT_EQ(vocab["types"]["Bass"], (Json{"Fingered", "Fretless", "Line", "Picked", "Slapped", "Synth", "Upright"}));
    EXPECT_EQ(vocab["characters"].front(), "Acoustic");
    EXPECT_EQ(vocab["comment_grammar"]["keys"]["signal"], (Json{"mono", "stereo"}));
    // Signal is a closed list, but voices has no finite set of values, so its entry is a sentence
    // describing the form.
    EXPECT_EQ(vocab["comment_grammar"]["keys"]["voices"], "integer >= 1, or 'mono', or 'poly-N'");
}

}  // namespace
