/*
 * Reads script text and turns it into control specs, comma-separated lists and code for the
 * engine, plus messages for the user. parse_dsp_script first sorts the lines into four sections,
 * then feeds the config and memory lines to one DspParser, whose lists and index counter build up
 * line by line, and last joins the code, adds semicolons and checks its brackets.
 * parse_midi_script reads only comment lines and leaves the code alone. The DSP side reports what
 * it cannot read as warnings or errors, while the MIDI side skips such declarations silently.
 * Nothing is kept between calls except compiled patterns.
 */
#include "script_parsing.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/claude/literal_text.h"

namespace duderev::faces {

namespace {

using Kind = ScriptControlSpec::Kind;

// Case does not matter, and the word boundary rejects "truest" while still letting a semicolon or
// a comment follow the value.
const QRegularExpression& flag_line_re() {
    static const QRegularExpression re(QStringLiteral(R"re(^\s*(poly|anchor|tail|passive)\s*=\s*(true|false)\b)re"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Captures the kind, the variable, the label and the rest. From @param knob cut "Cutoff" 0.5 0 1
// come knob, cut, Cutoff and "0.5 0 1"; the rest is read according to the kind. The label cannot
// be empty or contain a double quote.
const QRegularExpression& dsp_param_re() {
    static const QRegularExpression re(
        QStringLiteral(R"re(^@param\s+(knob|switch|combo)\s+([A-Za-z_][A-Za-z0-9_]*)\s+"([^"]+)"\s+(.*)$)re"));
    return re;
}

// Same captures as the DSP form. It is not tied to the start of the line, so a comment opened with
// three dashes matches too.
const QRegularExpression& midi_param_re() {
    static const QRegularExpression re(
        QStringLiteral(R"re(--\s*@param\s+(knob|switch|combo)\s+([A-Za-z_][A-Za-z0-9_]*)\s+"([^"]+)"\s+(.*)$)re"));
    return re;
}

const QRegularExpression& blanks_re() {
    static const QRegularExpression re(QStringLiteral(R"re(\s+)re"));
    return re;
}

// Any other word counts as a knob; the patterns let only the three kinds through.
Kind kind_of(const QString& word) {
    if (word == QLatin1String("switch")) return Kind::Switch;
    if (word == QLatin1String("combo")) return Kind::Combo;
    return Kind::Knob;
}

// Trailing semicolons (and the blanks between them) removed.
QString without_trailing_semicolons(QString text) {
    // One semicolon goes per pass and the blanks are trimmed again, so "1; ;" becomes "1;" and
    // then "1".
    for (;;) {
        const QString trimmed = text.trimmed();
        if (!trimmed.endsWith(u';')) return trimmed;
        text = trimmed.chopped(1);
    }
}

// The options of a combo list: a JSON array once single quotes became double
// quotes. Texts stay texts; any other item is written as JSON.
std::optional<QStringList> read_options(const QString& list_text, QString* reason) {
    QString json_text = list_text;
    // Lets a script write ['a','b'], which becomes ["a","b"] and then parses as JSON.
    json_text.replace(u'\'', u'"');
    nlohmann::json parsed;
    // A parse failure becomes a reason for the warning. The library counts bytes from 1, so one is
    // taken off to give a position from 0, measured in the changed text.
    try {
        parsed = nlohmann::json::parse(json_text.toStdString());
    } catch (const nlohmann::json::parse_error& error) {
        *reason = QStringLiteral("not a list of texts at char %1").arg(qulonglong(error.byte > 0 ? error.byte - 1 : 0));
        return std::nullopt;
    }
    if (!parsed.is_array()) {
        *reason = QStringLiteral("not a list of texts");
        return std::nullopt;
    }
    // An empty array is accepted and gives an empty list. Items that are not texts keep their JSON
    // form: [1, true] gives "1" and "true".
    QStringList options;
    for (const auto& item : parsed)
        options << (item.is_string() ? QString::fromStdString(item.get<std::string>())
                                     : QString::fromStdString(item.dump()));
    return options;
}

// The working state of one DSP parse; a new one is made per script, so indexes start again from 0.
// memory_init_lines holds assignments that memory lines hand on to the init code.
struct DspParser {
    DspScriptParse out;
    QStringList memory_entries, macro_entries, memory_init_lines;
    int next_index = 0;

    void warn(const QString& text) { out.warnings << text; }

    void control_line(const QString& line) {
        const QRegularExpressionMatch m = dsp_param_re().match(line);
        if (!m.hasMatch()) {
            warn(QStringLiteral("@param syntax not recognized (ignored): %1").arg(line));
            return;
        }
        // Indexes run from 0, so the ninth declaration finds next_index at 8 and is reported as
        // #9.
        if (next_index >= SCRIPT_MAX_PARAMS) {
            warn(QStringLiteral("@param ignored — script node supports max 8 params, this would be #%1: %2")
                     .arg(next_index + 1)
                     .arg(line));
            return;
        }
        // The index is taken and the name bound before the values are checked. If the second of
        // three declarations has bad numbers, it gets no control but keeps index 1, and the third
        // still has index 2. The variable therefore stays defined for the script code.
        const int index = next_index++;
        macro_entries << QStringLiteral("%1:%2").arg(m.captured(2)).arg(index);
        ScriptControlSpec spec;
        spec.kind = kind_of(m.captured(1));
        spec.var = m.captured(2);
        spec.label = m.captured(3);
        spec.index = index;
        const QString rest = m.captured(4);
        switch (spec.kind) {
            case Kind::Knob: {
                const QStringList words = rest.split(blanks_re(), Qt::SkipEmptyParts);
                std::optional<double> v[3];
                // Only the first three words are read, so a unit or note after them does no harm.
                // Missing words leave their slot empty and fail the test below.
                for (int i = 0; i < 3 && i < words.size(); ++i) v[i] = script_read_number(words[i]);
                if (words.size() < 3 || !v[0] || !v[1] || !v[2]) {
                    warn(QStringLiteral("@param knob expects 3 numbers (default min max): %1").arg(line));
                    return;
                }
                spec.default_val = *v[0];
                spec.min_val = *v[1];
                spec.max_val = *v[2];
                break;
            }
            case Kind::Switch: {
                const std::optional<double> v = script_read_number(rest);
                if (!v) {
                    warn(QStringLiteral("@param switch expects a number (default): %1").arg(line));
                    return;
                }
                spec.default_val = *v;
                break;
            }
            case Kind::Combo: {
                // The default has no sign here. The list runs from the first bracket to the last
                // one on the line, and text behind it is ignored. The digits-and-dots group also
                // lets "1.2.3" through, which script_read_number then refuses.
                static const QRegularExpression shape(QStringLiteral(R"re(^([\d.]+)\s+(\[.*\]))re"));
                const QRegularExpressionMatch cm = shape.match(rest);
                if (!cm.hasMatch()) {
                    warn(QStringLiteral("@param combo expects: <default> [\"a\",\"b\",...]: %1").arg(line));
                    return;
                }
                QString reason;
                const std::optional<QStringList> options = read_options(cm.captured(2), &reason);
                const std::optional<double> def = script_read_number(cm.captured(1));
                // Trouble in the list takes precedence; the default is blamed only when the list
                // itself was read.
                if (!def && options)
                    reason = QStringLiteral("could not convert string to float: '%1'").arg(cm.captured(1));
                if (!options || !def) {
                    warn(QStringLiteral("@param combo options malformed: %1 (%2)").arg(line, reason));
                    return;
                }
                spec.default_val = *def;
                spec.options = *options;
                break;
            }
        }
        out.controls.push_back(spec);
    }

    // Three forms are recognised. "array buf[0064];" gives the entry "buf[64]:0", "var g := 0.5"
    // gives g with that number, and "var k := a * 2" gives "k:0" together with the init line "k :=
    // a * 2;".
    void memory_line(const QString& raw) {
        static const QRegularExpression array_re(
            QStringLiteral(R"re(^array\s+([A-Za-z_][A-Za-z0-9_]*)\s*\[\s*(\d+)\s*\])re"));
        static const QRegularExpression var_re(QStringLiteral(R"re(^var\s+([A-Za-z_][A-Za-z0-9_]*)\s*:=\s*(.+)$)re"));
        // Plain numbers and pi, with an optional minus. Anything else, even "+3" or "2*pi", counts
        // as an expression.
        static const QRegularExpression number_re(
            QStringLiteral(R"re(^-?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|pi)$)re"));
        const QString line = without_trailing_semicolons(raw);
        if (const QRegularExpressionMatch m = array_re.match(line); m.hasMatch()) {
            QString size = m.captured(2);
            while (size.size() > 1 && size.startsWith(u'0')) size.remove(0, 1);
            memory_entries << QStringLiteral("%1[%2]:0").arg(m.captured(1), size);
            return;
        }
        if (const QRegularExpressionMatch m = var_re.match(line); m.hasMatch()) {
            const QString name = m.captured(1);
            const QString expr = without_trailing_semicolons(m.captured(2));
            if (number_re.match(expr).hasMatch()) {
                const bool negative = expr.startsWith(u'-');
                const QString body = negative ? expr.mid(1) : expr;
                // The sign was split off so that "-pi" takes the same path as "pi"; it is put back
                // on the next line.
                double value = body == QLatin1String("pi") ? 3.141592653589793 : body.toDouble();
                if (negative) value = -value;
                // A literal too large for a double is left to the script as an expression.
                if (std::isfinite(value)) {
                    memory_entries << QStringLiteral("%1:%2").arg(name, script_number_text(value));
                    return;
                }
            }
            // The variable still needs a memory entry, so it is declared as zero and given its
            // value by the init code.
            memory_entries << QStringLiteral("%1:0").arg(name);
            memory_init_lines << QStringLiteral("%1 := %2;").arg(name, expr);
            return;
        }
        warn(QStringLiteral("@memory line not recognized (ignored): %1").arg(raw));
    }
};

}  // namespace

// The strict pattern decides what counts as a number: "1_000", ".5", "5." and "+2e3" are read,
// while an empty text, "1__0", "0x10", "inf" and "nan" are not. Blanks around the number are
// allowed. Callers treat an empty result as a malformed declaration.
std::optional<double> script_read_number(const QString& text) {
    static const QRegularExpression re(
        QStringLiteral(R"re(^[+-]?(?:\d(?:_?\d)*(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:[eE][+-]?\d(?:_?\d)*)?$)re"));
    const QString t = text.trimmed();
    if (!re.match(t).hasMatch()) return std::nullopt;
    QString plain = t;
    plain.remove(u'_');
    bool ok = false;
    const double v = plain.toDouble(&ok);
    // Values beyond the double range would make controls without bounds.
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

QString script_number_text(double value) { return QString::fromStdString(claude::real_text(value)); }

// The returned result may hold errors next to a filled payload, so the caller has to look at
// errors before using the code.
DspScriptParse parse_dsp_script(const QString& code) {
    enum Section { Config, Memory, Init, Process };
    // Text before the first marker counts as process code, so a script without markers is all
    // process code.
    Section section = Process;
    QStringList lines[4];
    for (const QString& raw : code.split(u'\n')) {
        const QString line = raw.trimmed();
        // Blank and comment-only lines are dropped here, so line numbers in the resulting code do
        // not match those in the editor.
        if (line.isEmpty() || line.startsWith(QLatin1String("//"))) continue;
        // A marker line only switches the section; further text on it is not kept. A section
        // opened twice collects the lines of both places in order.
        if (line.startsWith(QLatin1String("@config"))) section = Config;
        else if (line.startsWith(QLatin1String("@memory"))) section = Memory;
        else if (line.startsWith(QLatin1String("@init"))) section = Init;
        else if (line.startsWith(QLatin1String("@process"))) section = Process;
        else {
            lines[section] << line;
            continue;
        }
    }

    DspParser p;
    ScriptPayload& pay = p.out.payload;
    // When a flag is given twice the later line wins. Lines that are neither a flag nor @param are
    // passed over without a warning.
    for (const QString& line : lines[Config]) {
        if (const QRegularExpressionMatch m = flag_line_re().match(line); m.hasMatch()) {
            const QString flag = m.captured(1).toLower();
            const bool on = m.captured(2).toLower() == QLatin1String("true");
            if (flag == QLatin1String("poly")) pay.poly = on;
            else if (flag == QLatin1String("anchor")) pay.anchor = on;
            else if (flag == QLatin1String("tail")) pay.tail = on;
            else pay.passive = on;
        } else if (line.startsWith(QLatin1String("@param"))) {
            p.control_line(line);
        }
    }
    // Must come before init_code is joined, since these calls fill memory_init_lines.
    for (const QString& line : lines[Memory]) p.memory_line(line);

    pay.mem_csv = p.memory_entries.join(u',');
    pay.macro_csv = p.macro_entries.join(u',');
    // The assignments from the memory section go first, so the script's own init lines can rely on
    // those variables.
    pay.init_code = _auto_inject_semicolons((p.memory_init_lines + lines[Init]).join(u'\n'));
    pay.proc_code = _auto_inject_semicolons(lines[Process].join(u'\n'));
    // Both parts are checked even if the first fails, so the user sees the trouble in each at
    // once.
    if (auto e = _validate_balanced(pay.init_code, QStringLiteral("@init"))) p.out.errors << *e;
    if (auto e = _validate_balanced(pay.proc_code, QStringLiteral("@process"))) p.out.errors << *e;
    // A member is not moved on return by itself; the explicit move spares copying the lists. pay
    // refers into p.out and must not be used afterwards.
    return std::move(p.out);
}

// Puts a semicolon right behind a closing brace when another statement follows, so block ends need
// none in the script. "if (a) { b; } c" becomes "if (a) { b; }; c". None is added before a closing
// brace, an existing semicolon, an else or the end of the text.
QString _auto_inject_semicolons(const QString& code) {
    const qsizetype n = code.size();
    QString out;
    out.reserve(n + n / 16);
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = code[i];
        out += ch;
        if (ch != u'}') continue;
        qsizetype j = i + 1;
        // Finds the next character that matters. Blanks and comments can alternate over several
        // lines, so skipping starts over after each comment.
        for (;;) {
            while (j < n && (code[j] == u' ' || code[j] == u'\t' || code[j] == u'\n' || code[j] == u'\r')) ++j;
            if (j + 1 < n && code[j] == u'/' && code[j + 1] == u'/') {
                while (j < n && code[j] != u'\n') ++j;
                continue;
            }
            break;
        }
        if (j >= n) continue;
        const QChar next = code[j];
        if (next == u'}' || next == u';') continue;
        // A semicolon before else would cut it off from its if. The character after the word is
        // tested too, so a name such as "elsewhere" still counts as a new statement.
        if (QStringView(code).mid(j, 4) == QLatin1String("else")) {
            const qsizetype k = j + 4;
            if (k >= n || !(code[k].isLetterOrNumber() || code[k] == u'_')) continue;
        }
        out += u';';
    }
    return out;
}

// Returns the first problem found, headed by the label, or nothing when the brackets match.
// Brackets inside double quotes or behind // do not count, and blank code passes.
std::optional<QString> _validate_balanced(const QString& code, const QString& label) {
    if (code.trimmed().isEmpty()) return std::nullopt;
    std::vector<QChar> stack;
    // Declared outside the line loop, so a quoted text may run on over a line end.
    bool in_string = false;
    auto closer_of = [](QChar opener) {
        return opener == u'(' ? QChar(u')') : opener == u'{' ? QChar(u'}') : QChar(u']');
    };
    for (const QString& raw : code.split(u'\n')) {
        const qsizetype cut = raw.indexOf(QLatin1String("//"));
        const QStringView line = cut >= 0 ? QStringView(raw).left(cut) : QStringView(raw);
        for (const QChar ch : line) {
            if (in_string) {
                if (ch == u'"') in_string = false;
                continue;
            }
            if (ch == u'"') {
                in_string = true;
            } else if (ch == u'(' || ch == u'{' || ch == u'[') {
                stack.push_back(ch);
            } else if (ch == u')' || ch == u'}' || ch == u']') {
                if (stack.empty()) return QStringLiteral("%1: unmatched closing '%2'").arg(label, QString(ch));
                // The most recent opener has to match. In "({)}" the round closer meets the curly
                // opener, and the message names those two.
                const QChar opener = stack.back();
                stack.pop_back();
                if (closer_of(opener) != ch)
                    return QStringLiteral("%1: '%2' closed by '%3' (mismatched)").arg(label, QString(opener), QString(ch));
            }
        }
    }
    // The front of the stack is the outermost opener left, so "( {" reports the round one.
    if (!stack.empty()) return QStringLiteral("%1: unclosed '%2'").arg(label, QString(stack.front()));
    return std::nullopt;
}

// Nothing is reported for a declaration that cannot be read; it just makes no control.
MidiScriptParse parse_midi_script(const QString& code) {
    // Unlike the DSP form, the default may have a minus sign.
    static const QRegularExpression combo_re(QStringLiteral(R"re(^([\d.\-]+)\s+(\[.*\]))re"));
    MidiScriptParse out;
    QStringList macros;
    for (const QString& raw : code.split(u'\n')) {
        const QString line = raw.trimmed();
        // A declaration needs a line of its own: a comment behind Lua code is not looked at.
        if (!line.startsWith(QLatin1String("--"))) continue;
        const QRegularExpressionMatch m = midi_param_re().match(line);
        if (!m.hasMatch() || int(out.controls.size()) >= SCRIPT_MAX_PARAMS) continue;
        ScriptControlSpec spec;
        spec.kind = kind_of(m.captured(1));
        spec.var = m.captured(2);
        spec.label = m.captured(3);
        // The index is the number of controls accepted so far, so a rejected declaration leaves no
        // gap. If the second of three is bad, the third gets index 1, where the DSP parser would
        // give it 2.
        spec.index = int(out.controls.size());
        const QString rest = m.captured(4);
        if (spec.kind == Kind::Knob) {
            // As in the DSP parser the order is default, min, max, and words after the third are
            // ignored.
            const QStringList words = rest.split(blanks_re(), Qt::SkipEmptyParts);
            if (words.size() < 3) continue;
            const auto d = script_read_number(words[0]), lo = script_read_number(words[1]),
                       hi = script_read_number(words[2]);
            if (!d || !lo || !hi) continue;
            spec.default_val = *d;
            spec.min_val = *lo;
            spec.max_val = *hi;
        } else if (spec.kind == Kind::Switch) {
            const auto d = script_read_number(rest);
            if (!d) continue;
            spec.default_val = *d;
        } else {
            const QRegularExpressionMatch cm = combo_re.match(rest);
            if (!cm.hasMatch()) continue;
            QString reason;
            const auto options = read_options(cm.captured(2), &reason);
            const auto d = script_read_number(cm.captured(1));
            if (!options || !d) continue;
            spec.default_val = *d;
            spec.options = *options;
        }
        // Only a declaration that makes a control is bound, so no two names share an index.
        macros << QStringLiteral("%1:%2").arg(spec.var).arg(spec.index);
        out.controls.push_back(spec);
    }
    out.macro_csv = macros.join(u',');
    return out;
}

// Searches the whole text, so a directive behind code on the same line is found too. Each flag is
// listed once and in alphabetical order, which keeps the notice the same however the script orders
// or repeats them.
QStringList midi_flag_directives(const QString& code) {
    static const QRegularExpression re(QStringLiteral(R"re(--\s*@(anchor|tail|poly|passive)\b)re"));
    QStringList found;
    for (auto it = re.globalMatch(code); it.hasNext();) {
        const QString flag = it.next().captured(1);
        if (!found.contains(flag)) found << flag;
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The format supplies the first @ and the separator the others, so anchor and tail appear as
// "@anchor, @tail". No flags give an empty text, meaning there is nothing to show.
QString midi_flag_notice(const QStringList& flags) {
    if (flags.isEmpty()) return QString();
    return QStringLiteral("MIDI Script: flag directive(s) ignored (@%1) — engine flags are fixed for this module type.")
        .arg(flags.join(QStringLiteral(", @")));
}

}  // namespace duderev::faces
