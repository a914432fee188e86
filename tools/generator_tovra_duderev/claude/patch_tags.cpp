/*
 * Reads, checks and rewrites a patch's tag model: types, characters, subtype pairs, free-text
 * fields and a comment that joins prose with a fenced tovra block. The set_tags tool edits a copy
 * of tool->_patch_tags, collects the refusals of its helpers in one list, and stores the copy when
 * that list is empty. The comment travels through parse_comment, an edit, _validate_tovra_block
 * and _serialize_comment. Words from the caller are matched against a vocabulary loaded for that
 * call and kept in the vocabulary's spelling. The audit at the top is separate and reports a patch
 * without types or characters.
 */
#include "patch_tags.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <set>

#include "literal_text.h"
#include "patch_files.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::claude {

// A missing canvas, tool or tag model gives no findings, so an empty list can also mean there was
// nothing to inspect. A model that is present but not an object gives both findings.
QStringList audit_tags_minimum(canvas::DuderevCanvas* canvas) {
    QStringList findings;
    if (!canvas || !canvas->main_app) return findings;
    const std::optional<nlohmann::ordered_json> tags = canvas->main_app->patch_tag_model();
    if (!tags) return findings;
    // An absent key, a value that is not an array and an empty array all count as having no tags.
    auto empty_list = [&](const char* key) {
        if (!tags->is_object() || !tags->contains(key)) return true;
        const auto& v = (*tags)[key];
        return !v.is_array() || v.empty();
    };
    if (empty_list("types"))
        findings << QStringLiteral("This patch has no Type tag — set at least one with set_tags (see "
                                   "list_tag_vocabulary).");
    if (empty_list("characters"))
        findings << QStringLiteral("This patch has no Character tags — add the Characters that describe the sound "
                                   "with set_tags (not just one token tag).");
    return findings;
}

namespace patch_tags {

namespace {

using Strings = std::vector<std::string>;
using Pair = std::pair<std::string, std::string>;

// Trimming and lowercasing go through QString, which reads the bytes as UTF-8, so accented letters
// and Unicode spaces are handled too.
QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string trimmed(const std::string& s) { return qs(s).trimmed().toStdString(); }
std::string lowered(const std::string& s) { return qs(s).toLower().toStdString(); }
// A value converted to text the way the tool texts write it.
std::string as_text(const Json& v) { return v.is_null() ? std::string() : plain_text(v); }

// One table serves both _validate_tovra_block and the reply of list_tag_vocabulary, so a word
// added here is accepted and advertised together. Entries must be lowercase, because the validator
// lowercases the input before it compares.
const std::vector<std::pair<std::string, Strings>>& TOVRA_VALUES() {
    static const std::vector<std::pair<std::string, Strings>> values = {
        {"mode", {"subtractive", "fm", "additive", "wavetable", "granular", "physical-model", "sample"}},
        {"script", {"none", "dsp", "midi", "both"}},
        {"signal", {"mono", "stereo"}},
    };
    return values;
}
// The pointer leads into the static table and stays valid; null means the key has no fixed word
// list, as with topology and voices.
const Strings* closed_set(const std::string& key) {
    for (const auto& [k, v] : TOVRA_VALUES())
        if (k == key) return &v;
    return nullptr;
}
std::string joined(const Strings& items, const char* sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// ---- vocabulary, read afresh at each call

struct Vocabulary {
    Strings types;
    // Runs parallel to types: subtypes[i] belongs to types[i], so both vectors must grow together.
    std::vector<Strings> subtypes;  // per type
    Strings characters;
};
Vocabulary vocabulary() {
    Vocabulary v;
    const Json taxonomy = node_constants::get("NKS_TAXONOMY");
    // The conditional yields a temporary, and binding it to a const reference keeps it alive for
    // the loop below.
    const Json& types = taxonomy.contains("Types") ? taxonomy["Types"] : Json::object();
    for (auto it = types.begin(); it != types.end(); ++it) {
        v.types.push_back(it.key());
        Strings subs;
        if (it.value().is_array())
            for (const Json& s : it.value())
                if (s.is_string()) subs.push_back(s.get<std::string>());
        // Pushed even when the list is empty, since a skipped type would shift the subtypes of the
        // types after it.
        v.subtypes.push_back(std::move(subs));
    }
    if (taxonomy.contains("Characters"))
        for (const Json& c : taxonomy["Characters"])
            if (c.is_string()) v.characters.push_back(c.get<std::string>());
    return v;
}
// The result refers into v, or to a static empty list for an unknown type, so v must outlive it.
const Strings& subtypes_of(const Vocabulary& v, const std::string& type) {
    static const Strings none;
    for (size_t i = 0; i < v.types.size(); ++i)
        if (v.types[i] == type) return v.subtypes[i];
    return none;
}

// Ignores case and outer spaces but returns the vocabulary's own spelling: with an entry "Warm",
// the input " warm " gives "Warm". This lets later code compare and erase by exact equality.
// Anything but a string gives nullopt.
std::optional<std::string> _canon(const Json& value, const Strings& vocabulary) {
    if (!value.is_string()) return std::nullopt;
    const QString text = qs(value.get<std::string>()).trimmed();
    for (const std::string& entry : vocabulary)
        if (text.compare(qs(entry), Qt::CaseInsensitive) == 0) return entry;
    return std::nullopt;
}

// A passed list input; a lone value counts as a list of one.
Json as_list(const Json& v) { return v.is_array() ? v : Json::array({v}); }
// Null and an empty list both mean there is nothing to add or remove. The replace arguments are
// tested with is_null() instead, because there an empty list is a real request to clear.
bool non_empty(const Json& v) { return !v.is_null() && !(v.is_array() && v.empty()); }

// ---- subtype pairs

std::set<Pair> current_pairs(const Json& stored) {
    // The set drops duplicates and sorts by type, then subtype, so the order in which pairs were
    // stored is not kept. Entries that are not two-element arrays are left out.
    std::set<Pair> pairs;
    if (stored.is_array())
        for (const Json& p : stored)
            if (p.is_array() && p.size() == 2) pairs.insert({as_text(p[0]), as_text(p[1])});
    return pairs;
}

// The type is resolved first because its canonical name selects the subtype list: a subtype that
// is valid under one type is refused under another. Each refusal adds one error and returns
// nullopt, so the caller can go on and report several bad pairs at once.
std::optional<Pair> canonical_pair(const Json& pair, const Vocabulary& v, Strings& errors) {
    if (!pair.is_array() || pair.size() != 2) {
        errors.push_back("subtypes: " + literal_text(pair) + " must be a [type, subtype] pair");
        return std::nullopt;
    }
    const auto type = _canon(pair[0], v.types);
    if (!type) {
        errors.push_back("subtypes: type " + literal_text(pair[0]) + " is not in the vocabulary");
        return std::nullopt;
    }
    const auto sub = _canon(pair[1], subtypes_of(v, *type));
    if (!sub) {
        errors.push_back("subtypes: " + literal_text(pair[1]) + " is not a subtype of " + quoted_text(*type));
        return std::nullopt;
    }
    return Pair{*type, *sub};
}

// A non-null replace decides the result alone; add and remove are then ignored. Otherwise
// additions come before removals, so a pair named in both ends up absent. Because as_list leaves
// arrays as they are, a single pair needs an outer list: [["A", "B"]] is one pair, while ["A",
// "B"] is read as two entries and both are refused.
std::set<Pair> pair_edit(const Json& stored, const Json& replace, const Json& add, const Json& remove,
                         const Vocabulary& v, Strings& errors) {
    std::set<Pair> pairs;
    if (!replace.is_null()) {
        for (const Json& p : as_list(replace))
            if (auto c = canonical_pair(p, v, errors)) pairs.insert(*c);
        return pairs;
    }
    // Stored pairs come in without a vocabulary check, so an edit does not drop a pair the current
    // vocabulary lacks.
    pairs = current_pairs(stored);
    if (non_empty(add))
        for (const Json& p : as_list(add))
            if (auto c = canonical_pair(p, v, errors)) pairs.insert(*c);
    if (non_empty(remove))
        for (const Json& p : as_list(remove))
            if (auto c = canonical_pair(p, v, errors)) pairs.erase(*c);
    return pairs;
}

// ---- the view

Json text_field(const Json& model, const char* key) {
    // The contains() test must come first: model is const, and operator[] on a const nlohmann
    // object must not be given a missing key.
    if (model.contains(key) && model[key].is_string()) return model[key];
    return "";
}
Json list_field(const Json& model, const char* key) {
    if (model.contains(key) && model[key].is_array()) return model[key];
    return Json::array();
}

// Gives callers a fixed shape whatever is stored: a missing or wrongly typed list becomes [], a
// text becomes "", and the comment is split into prose and tovra.
Json _tags_view(const Json& stored) {
    const Json model = stored.is_object() ? stored : Json::object();
    Json subtypes = Json::array();
    for (const Pair& p : current_pairs(model.contains("subtypes") ? model["subtypes"] : Json()))
        subtypes.push_back(Json::array({p.first, p.second}));
    return Json{{"types", list_field(model, "types")},
                {"subtypes", subtypes},
                {"characters", list_field(model, "characters")},
                {"bank", text_field(model, "bank")},
                {"sub_bank", text_field(model, "sub_bank")},
                {"brand", text_field(model, "brand")},
                {"product", text_field(model, "product")},
                {"author", text_field(model, "author")},
                {"comment", parse_comment(model.contains("comment") ? model["comment"] : Json())}};
}

}  // namespace

// Serves as the list of allowed keys and as the order in which the block is written. A new key
// also needs a rule in _validate_tovra_block and a mention in the texts that spell the keys out.
const std::vector<std::string>& TOVRA_BLOCK_KEYS() {
    static const Strings keys = {"mode", "topology", "voices", "script", "signal"};
    return keys;
}

// Splits at the first tovra fence, and only the text before it becomes prose. "Warm pad", a fence
// line and "Mode: FM" give prose "Warm pad" and tovra {"mode": "FM"}: keys are lowercased, while
// values keep their case because checking is left to _validate_tovra_block. Anything but a string,
// or blank text, gives empty prose and an empty object.
Json parse_comment(const Json& comment) {
    Json empty = {{"prose", ""}, {"tovra", Json::object()}};
    if (!comment.is_string()) return empty;
    const QString text = qs(comment.get<std::string>());
    if (text.trimmed().isEmpty()) return empty;
    static const QRegularExpression fence(QStringLiteral("```tovra[ \\t]*\\r?\\n"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch open = fence.match(text);
    if (!open.hasMatch()) return Json{{"prose", text.trimmed().toStdString()}, {"tovra", Json::object()}};
    const qsizetype body_start = open.capturedEnd();
    qsizetype close = text.indexOf(QStringLiteral("```"), body_start);
    // A block without a closing fence runs to the end of the text.
    if (close < 0) close = text.size();
    QString body = text.mid(body_start, close - body_start);
    if (body.endsWith(QStringLiteral("\r\n")))
        body.chop(2);
    else if (body.endsWith('\n'))
        body.chop(1);
    Json tovra = Json::object();
    for (const QString& raw : body.split('\n')) {
        const QString line = raw.trimmed();
        const qsizetype colon = line.indexOf(':');
        // Blank lines and lines without a colon are skipped without an error.
        if (line.isEmpty() || colon < 0) continue;
        // Splits at the first colon, so a value may hold further colons. When a key is repeated,
        // the last line wins.
        tovra[line.left(colon).trimmed().toLower().toStdString()] = line.mid(colon + 1).trimmed().toStdString();
    }
    return Json{{"prose", text.left(open.capturedStart()).trimmed().toStdString()}, {"tovra", tovra}};
}

// Writes keys in the TOVRA_BLOCK_KEYS order, whatever order tovra has, and leaves out unknown keys
// and blank values. Prose "Warm" with signal "stereo" and mode "fm" gives "Warm", an empty line,
// then a block with mode before signal. With no lines left the fence is dropped too, and the
// result is the bare prose.
std::string _serialize_comment(const std::string& prose_in, const Json& tovra) {
    const std::string prose = trimmed(prose_in);
    Strings lines;
    for (const std::string& key : TOVRA_BLOCK_KEYS()) {
        if (!tovra.is_object() || !tovra.contains(key)) continue;
        const std::string value = as_text(tovra[key]);
        if (trimmed(value).empty()) continue;
        lines.push_back(key + ": " + value);
    }
    if (lines.empty()) return prose;
    const std::string block = "```tovra\n" + joined(lines, "\n") + "\n```";
    return prose.empty() ? block : prose + "\n\n" + block;
}

// Returns the normalised text with an empty error, or nullopt with the refusal. "mono" becomes
// "1", "007" becomes "7" and " Poly-04 " becomes "poly-4". Signs and decimals such as "-1" or
// "2.5" are refused.
std::pair<std::optional<std::string>, std::string> _validate_voices(const std::string& value) {
    const QString v = qs(value).trimmed().toLower();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    // Strips leading zeros as text, so a long run of digits cannot overflow an integer. The last
    // digit is kept, so "000" becomes "0" and meets the zero check.
    auto number = [](const QString& d) {
        QString n = d;
        while (n.size() > 1 && n.startsWith('0')) n.remove(0, 1);
        return n;
    };
    if (v == "mono") return {"1", {}};
    if (v.startsWith(QStringLiteral("poly-")) && digits.match(v.mid(5)).hasMatch()) {
        const QString n = number(v.mid(5));
        if (n == "0") return {std::nullopt, "voices 'poly-N' needs N >= 1"};
        return {"poly-" + n.toStdString(), {}};
    }
    if (digits.match(v).hasMatch()) {
        const QString n = number(v);
        if (n == "0") return {std::nullopt, "voices must be >= 1"};
        return {n.toStdString(), {}};
    }
    return {std::nullopt,
            "voices must be an integer >= 1, 'mono', or 'poly-N' (got " + quoted_text(v.toStdString()) + ")"};
}

// Returns the accepted entries beside the errors, so one bad key does not hide the others. A value
// that is not an object gives an empty block and no error.
std::pair<Json, std::vector<std::string>> _validate_tovra_block(const Json& tovra) {
    Json clean = Json::object();
    Strings errors;
    if (!tovra.is_object()) return {clean, errors};
    for (auto it = tovra.begin(); it != tovra.end(); ++it) {
        const std::string key = lowered(trimmed(it.key()));
        const std::string value = trimmed(as_text(it.value()));
        if (std::find(TOVRA_BLOCK_KEYS().begin(), TOVRA_BLOCK_KEYS().end(), key) == TOVRA_BLOCK_KEYS().end()) {
            errors.push_back("unknown structured-comment key " + quoted_text(key) +
                             " (allowed: mode, topology, voices, script, signal)");
            continue;
        }
        // A blank value is not an error; its key is simply missing from the clean block.
        if (value.empty()) continue;
        if (key == "topology") {
            clean[key] = value;
        } else if (key == "voices") {
            auto [voices, error] = _validate_voices(value);
            if (voices)
                clean[key] = *voices;
            else
                errors.push_back(error);
        } else {
            // The dereference relies on the keys that reach this branch, mode, script and signal,
            // all having an entry in TOVRA_VALUES. A key added to TOVRA_BLOCK_KEYS without a word
            // list or a branch of its own would dereference null here.
            const Strings& allowed = *closed_set(key);
            const std::string v = lowered(value);
            if (std::find(allowed.begin(), allowed.end(), v) != allowed.end())
                clean[key] = v;
            else
                errors.push_back(key + " must be one of: " + joined(allowed, ", ") + " (got " + quoted_text(value) +
                                 ")");
        }
    }
    return {clean, errors};
}

// A non-null replace overrides add and remove, and an empty list clears. Otherwise stored members
// are kept unchecked, additions are applied, then removals. With "Bright" and "Warm" in the
// vocabulary, current ["Warm"] plus " bright " gives ["Bright", "Warm"]: the set removes
// duplicates and sorts.
std::pair<std::vector<std::string>, std::vector<std::string>> _apply_list_edit(
    const Json& current, const Json& replace, const Json& add, const Json& remove,
    const std::vector<std::string>& vocabulary, const std::string& label) {
    std::set<std::string> items;
    Strings errors;
    auto add_member = [&](const Json& m) {
        if (auto c = _canon(m, vocabulary))
            items.insert(*c);
        else
            errors.push_back(label + ": " + literal_text(m) + " is not in the vocabulary");
    };
    if (!replace.is_null()) {
        for (const Json& m : as_list(replace)) add_member(m);
    } else {
        if (current.is_array())
            for (const Json& m : current) items.insert(as_text(m));
        if (non_empty(add))
            for (const Json& m : as_list(add)) add_member(m);
        // A removal outside the vocabulary is passed over without an error, unlike in pair_edit,
        // where it is reported.
        if (non_empty(remove))
            for (const Json& m : as_list(remove))
                if (auto c = _canon(m, vocabulary)) items.erase(*c);
    }
    return {Strings(items.begin(), items.end()), errors};
}

Json get_tags(canvas::DuderevCanvas* canvas) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(canvas);
    if (!tool) return Json{{"error", "internal: app reference unavailable"}};
    return Json{{"ok", true}, {"tags", _tags_view(tool->_patch_tags)}};
}

// The word lists come from the tables the validator uses, but the voices and topology texts are
// written by hand and must be kept in step with _validate_voices and _validate_tovra_block.
Json list_tag_vocabulary() {
    const Vocabulary v = vocabulary();
    Json types = Json::object();
    for (size_t i = 0; i < v.types.size(); ++i) types[v.types[i]] = v.subtypes[i];
    return Json{{"ok", true},
                {"types", types},
                {"characters", v.characters},
                {"comment_grammar",
                 {{"format",
                   "Human prose, optionally followed by ONE fenced ```tovra block of 'key: value' lines (canonical "
                   "order: mode, topology, voices, script, signal)."},
                  {"keys",
                   {{"mode", *closed_set("mode")},
                    {"topology", "free signal path, ' -> ' separated (e.g. 'wavetable -> comb -> tail')"},
                    {"voices", "integer >= 1, or 'mono', or 'poly-N'"},
                    {"script", *closed_set("script")},
                    {"signal", *closed_set("signal")}}}}}};
}

Json set_tags(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return Json{{"error", "internal: app reference unavailable"}};
    // Working on a copy leaves the stored tags untouched when the call is refused, and carries
    // over the fields this call does not name.
    Json model = tool->_patch_tags.is_object() ? tool->_patch_tags : Json::object();
    auto stored = [&](const char* key) { return model.contains(key) ? model[key] : Json(); };
    const Vocabulary v = vocabulary();
    Strings errors;
    auto collect = [&](const Strings& more) { errors.insert(errors.end(), more.begin(), more.end()); };

    auto [types, type_errors] =
        _apply_list_edit(stored("types"), c["types"], c["add_types"], c["remove_types"], v.types, "types");
    collect(type_errors);
    auto [characters, character_errors] = _apply_list_edit(stored("characters"), c["characters"],
                                                           c["add_characters"], c["remove_characters"],
                                                           v.characters, "characters");
    collect(character_errors);
    const std::set<Pair> pairs =
        pair_edit(stored("subtypes"), c["subtypes"], c["add_subtypes"], c["remove_subtypes"], v, errors);

    const Json parsed = parse_comment(stored("comment"));
    std::string prose = parsed["prose"].get<std::string>();
    Json tovra = parsed["tovra"];
    // A given comment replaces prose and block together, and comment_prose and comment_tovra are
    // then ignored. A comment without a tovra fence therefore removes the stored block.
    if (!c["comment"].is_null()) {
        const Json given = parse_comment(c["comment"].is_string() ? c["comment"] : Json(as_text(c["comment"])));
        prose = given["prose"].get<std::string>();
        auto [clean, block_errors] = _validate_tovra_block(given["tovra"]);
        collect(block_errors);
        tovra = clean;
    } else {
        if (!c["comment_prose"].is_null()) prose = trimmed(as_text(c["comment_prose"]));
        const Json& edits = c["comment_tovra"];
        if (!edits.is_null()) {
            if (!edits.is_object()) {
                errors.push_back("comment_tovra must be a dict of key: value");
            } else {
                for (auto it = edits.begin(); it != edits.end(); ++it) {
                    const std::string key = lowered(trimmed(it.key()));
                    // A blank value deletes the key. The key is lowercased first so that it meets
                    // the lowercase keys from parse_comment.
                    if (trimmed(as_text(it.value())).empty())
                        tovra.erase(key);
                    else
                        tovra[key] = it.value();
                }
                // The merged block is checked, not just the edits, so a stored entry that breaks
                // the rules also refuses the call unless the same edit replaces or blanks it.
                auto [clean, block_errors] = _validate_tovra_block(tovra);
                collect(block_errors);
                tovra = clean;
            }
        }
    }

    // Checked after both edits, against the final types. Removing a type while one of its pairs
    // remains is refused, and adding a type and its subtype in one call passes. The set names each
    // missing parent once.
    std::set<std::string> missing;
    for (const Pair& p : pairs)
        if (std::find(types.begin(), types.end(), p.first) == types.end()) missing.insert(p.first);
    if (!missing.empty())
        errors.push_back("these subtypes' parent types are not selected (add the type, or drop the subtype): " +
                         literal_text(Json(Strings(missing.begin(), missing.end()))));

    // Nothing above writes to the tool, so returning here leaves the patch as it was, and the
    // caller gets the errors of all parts in one reply.
    if (!errors.empty())
        return Json{{"ok", false},
                    {"wrote", false},
                    {"errors", errors},
                    {"note",
                     "Nothing was written. Use list_tag_vocabulary for the allowed types/subtypes/characters and the "
                     "comment grammar, then retry."}};

    model["types"] = types;
    model["characters"] = characters;
    Json pair_list = Json::array();
    for (const Pair& p : pairs) pair_list.push_back(Json::array({p.first, p.second}));
    model["subtypes"] = pair_list;
    // These fields take free text without a vocabulary check; null leaves a field alone and an
    // empty string clears it.
    for (const char* key : {"bank", "sub_bank", "brand", "product", "author"})
        if (!c[key].is_null()) model[key] = as_text(c[key]);
    model["comment"] = _serialize_comment(prose, tovra);

    try {
        // Stored before the calls below, so that they run with the new tags already in place.
        tool->_patch_tags = model;
        tool->_project_tags_to_views();
        tool->_mark_dirty();
        tool->_trigger_history();
    } catch (const std::exception& e) {
        return Json{{"error", std::string("set_tags failed to commit: ") + e.what()}};
    }
    return Json{{"ok", true}, {"wrote", true}, {"tags", _tags_view(model)}};
}

// The lambdas adapt functions that do not take a ToolCall; set_tags already has the handler's
// signature.
std::vector<std::pair<std::string, ToolHandler>> handlers() {
    return {{"get_tags", [](const ToolCall& c) { return get_tags(c.canvas); }},
            {"list_tag_vocabulary", [](const ToolCall&) { return list_tag_vocabulary(); }},
            {"set_tags", set_tags}};
}

}  // namespace patch_tags

}  // namespace duderev::claude
