/*
 * Prepares what the assistant's model is given and accounts for what it used. The system text is
 * assembled from three asset files into one cached block, while the functions that take a
 * conversation edit its JSON in place: they set cache marks, swap outdated tool results for a
 * placeholder, and replace the oldest turns with a summary once the token count passes a limit.
 * Others write JSON the way Python does and turn token counts into a cost and log lines. Only
 * constant tables are kept between calls, so the conversation passed in is the whole state.
 */
#include "prompt.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "literal_text.h"
#include "tools.h"
#include "tools/tool_context.h"

namespace duderev::claude {

// Also serves as a mark: _prune_context compares a block's content with this text to see whether
// it was replaced earlier.
const char* const _SUPERSEDED_PLACEHOLDER =
    "{\"superseded\": true, \"note\": \"a newer result for this read appears later in the conversation\"}";

namespace {

// Logging must not interrupt the work it reports on, so a missing context is skipped and an
// exception from the log is dropped.
void log_line(ToolContext* context, const QString& message, const QString& level) {
    try {
        if (context) context->log(message, level);
    } catch (...) {
    }
}

bool is_plain_block(const Json& b) { return b.is_object(); }

std::string str_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Python's str.strip() on a UTF-8 text (ASCII white space is what matters here).
std::string strip(const std::string& s) {
    const QString t = QString::fromStdString(s).trimmed();
    return t.toStdString();
}

// The first n code points of a UTF-8 text.
std::string first_chars(const std::string& s, int n) {
    // Counting code points and not bytes keeps a cut from landing inside a character: "é" is two
    // bytes in UTF-8 but counts as one here.
    const QList<uint> cps = QString::fromStdString(s).toUcs4();
    if (cps.size() <= n) return s;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), n).toStdString();
}

int char_count(const std::string& s) { return (int)QString::fromStdString(s).toUcs4().size(); }

// Tool results are sent under the role "user" too, so the role alone doesn't show where a turn
// begins. A message whose first block is a tool_result continues the turn before it.
// _maybe_compact cuts only at the starts found here, which keeps a tool result together with the
// call it answers.
bool is_turn_start(const Json& m) {
    if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content")) return false;
    const Json& c = m["content"];
    if (c.is_string()) return true;
    if (c.is_array() && !c.empty() && is_plain_block(c[0])) return c[0].value("type", "") != "tool_result";
    return false;
}

// The union of five lists of tool names, built at the first call. _summarize_dropped uses it to
// count changes and leave plain reads out.
const std::set<std::string>& state_changing_tools() {
    static const std::set<std::string> names = [] {
        std::set<std::string> s;
        for (const auto* list : {&WRITE_TOOL_NAMES(), &FILE_TOOL_NAMES(), &TRANSPORT_TOOL_NAMES(),
                                 &DOC_TOOL_NAMES(), &SNAPSHOT_TOOL_NAMES()})
            s.insert(list->begin(), list->end());
        return s;
    }();
    return names;
}

// The second member is the input key that tells results of one tool apart; null means that any
// newer call replaces the older ones. A new read_patch outdates all earlier ones, but
// read_sequence for node 3 leaves the result for node 4 alone.
const std::vector<std::pair<std::string, const char*>>& supersedable_reads() {
    static const std::vector<std::pair<std::string, const char*>> table = {
        {"read_patch", nullptr},   {"get_transport", nullptr},       {"get_selection", nullptr},
        {"list_tovras", nullptr},  {"list_presets", nullptr},        {"read_sequence", "node_id"},
        {"get_node_detail", "node_id"}, {"get_module_spec", "name"}};
    return table;
}

void escape_into(std::string& out, const std::string& s) {
    out += '"';
    const QList<uint> cps = QString::fromStdString(s).toUcs4();
    char buf[16];
    auto u = [&](unsigned v) {
        std::snprintf(buf, sizeof buf, "\\u%04x", v);
        out += buf;
    };
    for (uint c : cps) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || (c > 0x7e && c != 0x7f)) {
                // An escape holds only 16 bits, so higher code points are split into a surrogate
                // pair. U+1F600 leaves 0xF600 after the subtraction; its upper bits 0x3D give d83d
                // and its lower ten bits 0x200 give de00.
                if (c >= 0x10000) {
                    const unsigned v = c - 0x10000;
                    u(0xD800 + (v >> 10));
                    u(0xDC00 + (v & 0x3FF));
                } else {
                    u(c);
                }
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Walks the value recursively, with a blank after each comma and colon as Python has it. Object
// keys come in the order in which the Json type iterates them.
void dump_into(std::string& out, const Json& v) {
    switch (v.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            escape_into(out, it.key());
            out += ": ";
            dump_into(out, it.value());
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& e : v) {
            if (!first) out += ", ";
            first = false;
            dump_into(out, e);
        }
        out += ']';
        break;
    }
    case Json::value_t::string:
        escape_into(out, v.get<std::string>());
        break;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        // The library's own dump writes null for these values, whereas Python writes the words NaN
        // and Infinity, so they are handled before the ordinary number text.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += real_text(d);
        break;
    }
    case Json::value_t::null:
        out += "null";
        break;
    default:
        out += v.dump();
    }
}

// A missing key, a null or a value of another type counts as 0, so callers can add and multiply
// without testing first. A fraction is cut off.
long long count_of(const Json& usage, const char* key) {
    if (!usage.is_object() || !usage.contains(key)) return 0;
    const Json& v = usage[key];
    if (v.is_number()) return v.get<long long>();
    return 0;
}

}  // namespace

std::string python_json(const Json& value) {
    std::string out;
    dump_into(out, value);
    return out;
}

// Reads the three assets and joins prompt, module index and knowledge into one text block. A file
// that can't be read is logged and counts as empty, so the result is still usable, only shorter.
SystemPrefix build_system_prefix(ToolContext* context) {
    SystemPrefix out;
    auto read_asset = [&](const char* name) -> std::string {
        const QString rel = QStringLiteral("%1/%2").arg(QLatin1String(_ASSET_DIR), QLatin1String(name));
        QString path;
        try {
            path = context ? context->resource_path(rel) : QString();
        } catch (...) {
        }
        // The path is empty both without a context and when resource_path threw; the warning below
        // reports either as a missing resource path.
        QFile f(path);
        if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) {
            log_line(context,
                     QStringLiteral("Corvi: could not read %1: %2")
                         .arg(QLatin1String(name), path.isEmpty() ? QStringLiteral("no resource path") : f.errorString()),
                     QStringLiteral("WARN"));
            return {};
        }
        return f.readAll().toStdString();
    };
    const std::string prompt = read_asset("system_prompt.md");
    const std::string schema_text = read_asset("schema.json");
    const std::string knowledge = read_asset("knowledge.md");
    std::string index;
    if (!schema_text.empty()) {
        try {
            out.schema_by_type = index_schema(Json::parse(schema_text));
            index = compact_index(out.schema_by_type);
        } catch (const std::exception& e) {
            // The map may already be filled when compact_index throws, so both are reset. The
            // schema handed out and the index in the text then agree: either both are there or
            // both are empty.
            out.schema_by_type = SchemaMap();
            index.clear();
            log_line(context, QStringLiteral("Corvi: schema.json parse failed: %1").arg(QString::fromUtf8(e.what())),
                     QStringLiteral("WARN"));
        }
    }
    std::string text;
    // Empty parts are skipped, so no blank lines pile up where a file was missing. The cast gives
    // all three pointers one type, which the braced list needs because index isn't const.
    for (const std::string* part : {&prompt, static_cast<const std::string*>(&index), &knowledge}) {
        if (part->empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += *part;
    }
    out.system_blocks = Json::array(
        {Json{{"type", "text"}, {"text", text}, {"cache_control", {{"type", "ephemeral"}, {"ttl", "5m"}}}}});
    return out;
}

// The first call has no earlier one to measure from and gets the short lifetime. After that a
// pause longer than the limit chooses "1h"; a pause of exactly the limit still gives "5m".
std::string _prefix_ttl(const std::optional<MonoClock::time_point>& previous_end, MonoClock::time_point now) {
    if (!previous_end) return "5m";
    const double gap = std::chrono::duration<double>(now - *previous_end).count();
    return gap > _ADAPTIVE_1H_GAP_S ? "1h" : "5m";
}

// A cache mark covers everything up to the block that carries it, so one on the last tool
// definition is enough for the whole list. Both places get the same lifetime, replacing what
// build_system_prefix set.
void _apply_prefix_ttl(Json& system_blocks, Json& tool_definitions, const std::string& ttl) {
    const Json stamp = {{"type", "ephemeral"}, {"ttl", ttl}};
    if (system_blocks.is_array() && !system_blocks.empty() && system_blocks[0].is_object())
        system_blocks[0]["cache_control"] = stamp;
    if (tool_definitions.is_array() && !tool_definitions.empty() && tool_definitions.back().is_object())
        tool_definitions.back()["cache_control"] = stamp;
}

// Moves the cache marks to the end of the conversation: old ones are removed everywhere, then the
// last block of the two latest suitable messages is marked. Together with the two marks of
// _apply_prefix_ttl that makes four, the most the API accepts in one request, so the old ones
// can't be left in place.
void _apply_tail_cache(Json& conversation) {
    if (!conversation.is_array()) return;
    std::vector<size_t> carriers;
    for (size_t i = 0; i < conversation.size(); ++i) {
        Json& m = conversation[i];
        if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
        bool all_plain = !m["content"].empty();
        for (Json& b : m["content"]) {
            if (is_plain_block(b)) b.erase("cache_control");
            else all_plain = false;
        }
        // Assistant messages lose their marks above but never receive one. Neither does a message
        // that is empty or holds something other than objects.
        if (all_plain && m.value("role", "") != "assistant") carriers.push_back(i);
    }
    const size_t n = carriers.size();
    // With five carriers k runs over 3 and 4; with one it starts at 0, because n - 2 would wrap
    // around in an unsigned type.
    for (size_t k = n >= 2 ? n - 2 : 0; k < n; ++k)
        conversation[carriers[k]]["content"].back()["cache_control"] = Json{{"type", "ephemeral"}};
}

// Keeps the newest result of each repeated read and replaces the content of the older ones. A
// result names only the id of its call, so the first pass collects tool name and input by id, the
// second sorts results into groups, and the third overwrites. Blocks are never removed, so calls
// and results still match. Returns how many were replaced this time.
int _prune_context(Json& conversation) {
    if (!conversation.is_array()) return 0;
    std::map<std::string, std::pair<std::string, Json>> calls;
    for (const Json& m : conversation) {
        if (!m.is_object() || m.value("role", "") != "assistant" || !m.contains("content") || !m["content"].is_array())
            continue;
        for (const Json& b : m["content"])
            if (is_plain_block(b) && b.value("type", "") == "tool_use" && b.contains("id") && b["id"].is_string())
                calls[b["id"].get<std::string>()] = {str_of(b.value("name", Json())), b.value("input", Json::object())};
    }
    // These pointers lead into the conversation itself. They stay valid because no message or
    // block is added or removed before the last loop has finished.
    std::map<std::string, std::vector<Json*>> groups;
    std::vector<std::string> order;
    for (Json& m : conversation) {
        if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content") || !m["content"].is_array())
            continue;
        for (Json& b : m["content"]) {
            if (!is_plain_block(b) || b.value("type", "") != "tool_result") continue;
            auto c = calls.find(str_of(b.value("tool_use_id", Json())));
            if (c == calls.end()) continue;
            for (const auto& [tool, key] : supersedable_reads()) {
                if (tool != c->second.first) continue;
                std::string group = tool;
                if (key) {
                    const Json& input = c->second.second;
                    // The key's value joins the tool name, with a control character between them
                    // so that the two can't run together. A call without the key falls into a
                    // group of its own under "null".
                    group += "\x1f" + (input.is_object() && input.contains(key) ? input[key].dump() : std::string("null"));
                }
                if (!groups.count(group)) order.push_back(group);
                groups[group].push_back(&b);
            }
        }
    }
    int changed = 0;
    // The last entry of a group is the newest and is spared. Writing i + 1 < size also keeps a
    // group of one untouched.
    for (auto& [g, blocks] : groups)
        for (size_t i = 0; i + 1 < blocks.size(); ++i) {
            Json& b = *blocks[i];
            if (b.value("content", Json()) != Json(_SUPERSEDED_PLACEHOLDER)) {
                b["content"] = _SUPERSEDED_PLACEHOLDER;
                ++changed;
            }
        }
    return changed;
}

// Collects what the user asked, which tools ran and which files were named, and writes a section
// only for those that have entries. The opening line sends the model back to the live canvas, so
// exact ids and wiring needn't be in the summary.
std::string _summarize_dropped(const Json& dropped) {
    std::vector<std::string> asked;
    std::vector<std::string> actions;
    std::vector<std::string> files;
    for (const Json& m : dropped) {
        if (!m.is_object()) continue;
        const std::string role = m.value("role", "");
        const Json& c = m.value("content", Json());
        if (role == "user") {
            if (c.is_string()) {
                const std::string t = strip(c.get<std::string>());
                if (!t.empty()) asked.push_back(t);
            } else if (c.is_array()) {
                for (const Json& b : c)
                    if (is_plain_block(b) && b.value("type", "") == "text") {
                        const std::string t = strip(str_of(b.value("text", Json())));
                        if (!t.empty()) asked.push_back(t);
                        break;
                    }
            }
        } else if (role == "assistant" && c.is_array()) {
            for (const Json& b : c) {
                if (!is_plain_block(b) || b.value("type", "") != "tool_use") continue;
                const std::string name = str_of(b.value("name", Json()));
                actions.push_back(name);
                static const std::set<std::string> file_tools = {"save_tovra", "load_tovra", "save_preset",
                                                                 "load_preset", "write_tovra_file"};
                const Json& input = b.value("input", Json());
                if (file_tools.count(name) && input.is_object()) {
                    const std::string n = str_of(input.value("name", Json()));
                    if (!n.empty()) files.push_back(name + "(" + n + ")");
                }
            }
        }
    }
    std::vector<std::string> lines = {
        "[Context compacted to stay within the model's window. The live canvas already reflects every change made "
        "earlier this session \u2014 call read_patch / get_node_detail for exact current ids, params, and wiring. "
        "Summary of the earlier turns:]"};
    if (!asked.empty()) {
        lines.push_back("Earlier requests:");
        for (const std::string& t : asked) lines.push_back("  - " + first_chars(t, 300));
    }
    // A vector keeps the tools in the order of first use, and the stable sort keeps that order
    // among equal counts. One add_module followed by two connect calls gives "connectx2,
    // add_modulex1".
    std::vector<std::pair<std::string, int>> counts;
    for (const std::string& a : actions) {
        if (!state_changing_tools().count(a)) continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == a; });
        if (it == counts.end()) counts.push_back({a, 1});
        else ++it->second;
    }
    if (!counts.empty()) {
        std::stable_sort(counts.begin(), counts.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
        std::string line = "Changes made earlier: ";
        for (size_t i = 0; i < counts.size(); ++i)
            line += (i ? ", " : "") + counts[i].first + "x" + std::to_string(counts[i].second);
        lines.push_back(line);
    }
    if (!files.empty()) {
        std::vector<std::string> distinct;
        for (const std::string& f : files)
            if (std::find(distinct.begin(), distinct.end(), f) == distinct.end()) distinct.push_back(f);
        std::string line = "Saved/loaded: ";
        for (size_t i = 0; i < distinct.size(); ++i) line += (i ? ", " : "") + distinct[i];
        lines.push_back(line);
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    // One character less than the limit is kept, which leaves room for the ellipsis. Blanks at the
    // cut are dropped so that it follows a word directly.
    if (char_count(text) > _COMPACT_SUMMARY_MAX_CHARS) {
        QString cut = QString::fromStdString(first_chars(text, _COMPACT_SUMMARY_MAX_CHARS - 1));
        while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
        text = cut.toStdString() + "\u2026";
    }
    return text;
}

// Does nothing until the token count passes the limit and there are more turns than are to be
// kept. Then everything before the cut is summarised and dropped, and the number of dropped turns
// is returned.
int _maybe_compact(Json& conversation, long long context_tokens) {
    if (context_tokens <= _COMPACT_TRIGGER_TOKENS || !conversation.is_array()) return 0;
    std::vector<size_t> starts;
    for (size_t i = 0; i < conversation.size(); ++i)
        if (is_turn_start(conversation[i])) starts.push_back(i);
    if ((int)starts.size() <= _COMPACT_KEEP_TURNS) return 0;
    // The cut always falls on the start of a turn. If four turns were kept and the starts were 0,
    // 3, 8, 12, 20 and 25, the cut would be starts[2], message 8, and two turns would go.
    const size_t cut = starts[starts.size() - _COMPACT_KEEP_TURNS];
    Json dropped = Json::array();
    for (size_t i = 0; i < cut; ++i) dropped.push_back(conversation[i]);
    const std::string summary = _summarize_dropped(dropped);
    Json kept = Json::array();
    for (size_t i = cut; i < conversation.size(); ++i) kept.push_back(conversation[i]);
    // The summary is put into the first message that is kept, not into one of its own, which would
    // place two user messages in a row. is_turn_start has made sure that its content is either a
    // list of blocks or a string, the two forms handled here.
    Json first = kept[0];
    if (first["content"].is_array()) {
        Json content = Json::array({Json{{"type", "text"}, {"text", summary}}});
        for (const Json& b : first["content"]) content.push_back(b);
        first["content"] = content;
    } else {
        first["content"] = summary + "\n\n" + str_of(first["content"]);
    }
    kept[0] = first;
    conversation = kept;
    return (int)starts.size() - _COMPACT_KEEP_TURNS;
}

std::optional<double> _estimate_turn_cost(const std::string& model, const Json& usage) {
    static const std::vector<std::tuple<const char*, double, double>> prices = {
        {"opus-4-8", 5.0, 25.0},   {"opus-4-7", 5.0, 25.0},   {"opus-4-6", 5.0, 25.0}, {"opus-4-5", 5.0, 25.0},
        {"sonnet-4-6", 3.0, 15.0}, {"sonnet-4-5", 3.0, 15.0}, {"haiku-4-5", 1.0, 5.0}};
    std::string id = model;
    for (char& c : id) c = char(std::tolower((unsigned char)c));
    for (const auto& [frag, in, out] : prices) {
        if (id.find(frag) == std::string::npos) continue;
        const double dollars =
            (count_of(usage, "input") * in + count_of(usage, "cache_write_5m") * in * _CACHE_WRITE_MULT_5M +
             count_of(usage, "cache_write_1h") * in * _CACHE_WRITE_MULT_1H +
             count_of(usage, "cache_read") * in * _CACHE_READ_MULT + count_of(usage, "output") * out) /
            1000000.0;
        return dollars;
    }
    return std::nullopt;
}

QString usage_call_line(const Json& u) {
    return QStringLiteral("Corvi tokens \u2014 input %1, output %2, cache_write %3, cache_read %4, stop=%5")
        .arg(count_of(u, "input"))
        .arg(count_of(u, "output"))
        .arg(count_of(u, "cache_write"))
        .arg(count_of(u, "cache_read"))
        .arg(QString::fromStdString(u.is_object() ? plain_text(u.value("stop", Json(""))) : std::string()));
}

QString usage_turn_line(const Json& s) {
    const long long input = count_of(s, "input"), cw = count_of(s, "cache_write"), cr = count_of(s, "cache_read");
    const long long total = input + cw + cr;
    // The share of the prompt that came from the cache; output isn't counted. Input 1000, written
    // 1000 and read 8000 give 80. A turn without any tokens gives 0 instead of a division by zero.
    const double pct = total ? 100.0 * double(cr) / double(total) : 0.0;
    char pct_text[32];
    std::snprintf(pct_text, sizeof pct_text, "%.0f", pct);
    QString cost;
    const std::string model = s.is_object() ? str_of(s.value("model", Json())) : std::string();
    if (const auto d = _estimate_turn_cost(model, s)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ", ~$%.4f", *d);
        cost = QString::fromLatin1(buf);
    }
    return QStringLiteral("Corvi turn \u2014 %1 call(s), input %2, cache_read %3, cache_write %4, output %5 (%6% cached%7)")
        .arg(count_of(s, "calls"))
        .arg(input)
        .arg(cr)
        .arg(cw)
        .arg(count_of(s, "output"))
        .arg(QString::fromLatin1(pct_text), cost);
}

}  // namespace duderev::claude
