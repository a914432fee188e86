// The parameter tables of the five effects of this family, as the engine
// reads them (index, name, default, range), cross-checked against the
// application's catalogue entries. The catalogue is application code, so the
// test reads its source as data (found next to this file in the tree) rather
// than linking it; the test skips when the tree is not at hand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One control row, filled by hand in engine_tables and from source text in parse_entry, so the
// test can compare the two field by field. The tables use positional initialisers, so member order
// matters: a combo row has to write 0, 0 for lo and hi to reach options.
struct Control {
    std::string kind;  // button, knob, combo, toggle
    std::string name;
    int index;
    double def;
    double lo = 0.0, hi = 0.0;  // knobs only
    std::string options;        // combos: the option list as written
};

// title and type together form the text that parse_entry searches for, so both must match the
// catalogue's spelling.
struct Entry {
    const char* title;
    int type;
    std::vector<Control> controls;
};

// Option lists are compared as raw text, so spacing and quotes count. kDivisions is likewise the
// call as written, not its expansion.
const std::string kMonoStereo = "{\"Mono\", \"Stereo\"}";
const std::string kDivisions = "TEMPO_DIVISIONS()";

// Rows follow catalogue order, which need not be index order: Mode of type 41 has index 4 but
// stands second.
const std::vector<Entry>& engine_tables() {
    static const std::vector<Entry> t = {
        {"Lofi Reducer", 41,
         {{"button", "Power", 0, 1},
          {"combo", "Mode", 4, 0, 0, 0, kMonoStereo},
          {"knob", "Bits", 1, 16, 1, 32},
          {"knob", "Freq", 2, 48000, 1, 96000},
          {"knob", "Freq Depth", 3, 0, 0, 1}}},
        {"Ring Modulator", 39, {{"button", "Power", 0, 1}, {"combo", "Mode", 1, 0, 0, 0, kMonoStereo}}},
        {"Auto Pan", 169,
         {{"button", "Power", 0, 1},
          {"knob", "Rate", 1, 2, 0.1, 20},
          {"knob", "Depth", 2, 0.5, 0, 1},
          {"knob", "Mix", 3, 0.5, 0, 1}}},
        {"Delay Multimode", 77,
         {{"button", "Power", 0, 1},
          {"combo", "Mode", 1, 0, 0, 0, kMonoStereo},
          {"combo", "Type", 2, 0, 0, 0, "{\"Echo\", \"BBD\", \"Shim\", \"Tap\", \"Tape\"}"},
          {"knob", "Time", 3, 250, 1, 2000},
          {"combo", "Division", 4, 10, 0, 0, kDivisions},
          {"knob", "Feedback", 5, 0.5, 0, 0.99},
          {"knob", "Tone", 6, 0.5, 0, 1},
          {"knob", "Shimmer", 7, 0.5, 0, 1},
          {"knob", "Spread", 8, 0.5, 0, 1},
          {"knob", "Color", 9, 0.5, 0, 1},
          {"knob", "Drive", 10, 1, 1, 2},
          {"knob", "Mix", 11, 0.5, 0, 1},
          {"toggle", "Sync", 12, 0},
          {"knob", "Low Cut", 13, 20, 20, 2000},
          {"knob", "High Cut", 14, 20000, 200, 20000},
          {"knob", "Time Depth", 15, 0, 0, 1}}},
        {"Dual Delay", 259,
         {{"button", "Power", 0, 1},
          {"knob", "Time L", 1, 250, 1, 2000},
          {"combo", "Div L", 2, 10, 0, 0, kDivisions},
          {"toggle", "Sync L", 3, 0},
          {"knob", "Time R", 4, 375, 1, 2000},
          {"combo", "Div R", 5, 12, 0, 0, kDivisions},
          {"toggle", "Sync R", 6, 0},
          {"knob", "Feedback", 7, 0.5, 0, 0.99},
          {"toggle", "Ping Pong", 8, 0},
          {"knob", "Crossfeed", 9, 0, 0, 1},
          {"knob", "Low Cut", 10, 20, 20, 2000},
          {"knob", "High Cut", 11, 20000, 200, 20000},
          {"knob", "Drive", 12, 1, 1, 2},
          {"knob", "Drift", 13, 0, 0, 1},
          {"knob", "Width", 14, 1, 0, 1},
          {"knob", "Mix", 15, 0.5, 0, 1},
          {"knob", "T-L Depth", 16, 0, 0, 1},
          {"knob", "T-R Depth", 17, 0, 0, 1}}},
    };
    return t;
}

// __FILE__ is absolute or relative to the build tree, whose tests/ holds
// this executable.
std::string catalogue_source() {
    std::string here = __FILE__;
    if (here.empty() || here[0] != '/') {
        char exe[4096];
        // readlink does not terminate the buffer, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return {};
        std::string build(exe, static_cast<size_t>(n));
        // Drops the executable name, then its directory: /b/tests/run becomes /b/tests, then /b.
        for (int up = 0; up < 2; ++up) build = build.substr(0, build.rfind('/'));
        here = build + "/" + here;
    }
    // The last occurrence is the one cut at, so a checkout that itself lies below another
    // /tests/engine/ directory still resolves to its own root.
    const size_t cut = here.rfind("/tests/engine/");
    if (cut == std::string::npos) return {};
    std::ifstream f(here.substr(0, cut) + "/tools/generator_tovra_duderev/catalogue/catalogue_effects.cpp");
    std::stringstream s;
    // If the file did not open, nothing is copied and the result is empty, which the test turns
    // into a skip.
    s << f.rdbuf();
    return s.str();
}

// The controls of one blueprint, in catalogue order.
std::vector<Control> parse_entry(const std::string& src, const Entry& e) {
    // For the first table entry this is "Lofi Reducer", 41, including the quotes. The closing
    // comma keeps 41 from matching 410.
    const std::string head = "\"" + std::string(e.title) + "\", " + std::to_string(e.type) + ",";
    const size_t at = src.find(head);
    // An entry that isn't found yields no controls, so the caller's size check fails instead of
    // skipping.
    if (at == std::string::npos) return {};
    // Stops at the next line that begins with Blueprint, or at the end of the source; otherwise
    // the following entry's controls would be counted too.
    const size_t end = src.find("\nBlueprint ", at);
    const std::string body = src.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Groups 1 to 4 are kind, name, index and default; then come either 5 and 6 (range) or 7
    // (options). Numbers must be plain literals: after a default written 1.0f the optional tail
    // cannot match, and lo and hi would stay 0.
    static const std::regex control(
        R"re((button|knob|combo|toggle)\("([^"]+)",\s*(-?[0-9.]+),\s*(-?[0-9.]+)(?:,\s*(-?[0-9.]+),\s*(-?[0-9.]+)|,\s*(\{[^}]*\}|[A-Z_]+\(\)))?)re");
    std::vector<Control> out;
    for (std::sregex_iterator it(body.begin(), body.end(), control), stop; it != stop; ++it) {
        const std::smatch& m = *it;
        Control c{m[1], m[2], std::stoi(m[3]), std::stod(m[4])};
        // Groups 5 and 6 match together or not at all, so testing one is enough.
        if (m[5].matched) {
            c.lo = std::stod(m[5]);
            c.hi = std::stod(m[6]);
        }
        if (m[7].matched) c.options = m[7];
        out.push_back(c);
    }
    return out;
}

TEST(EffectsCatalogue, EntriesMatchTheEngineParameterTables) {
    const std::string src = catalogue_source();
    if (src.empty()) GTEST_SKIP() << "catalogue source not found";
    for (const Entry& e : engine_tables()) {
        SCOPED_TRACE(e.title);
        const std::vector<Control> cat = parse_entry(src, e);
        // This must be fatal, because the loop below indexes both lists with the same k.
        ASSERT_EQ(cat.size(), e.controls.size());
        std::map<int, int> seen;
        for (size_t k = 0; k < cat.size(); ++k) {
            const Control& want = e.controls[k];
            const Control& got = cat[k];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(got.kind, want.kind);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.index, want.index);
            EXPECT_DOUBLE_EQ(got.def, want.def);
            EXPECT_DOUBLE_EQ(got.lo, want.lo);
            EXPECT_DOUBLE_EQ(got.hi, want.hi);
            EXPECT_EQ(got.options, want.options);
            // A new map entry starts at 0, so the first use gives 1 and a repeat gives 2.
            EXPECT_EQ(++seen[got.index], 1) << "index used twice";
        }
    }
}

}  // namespace
