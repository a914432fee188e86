// Reading the text of the two script modules: the DSP Script directives
// (sections, flags, control lines, memory declarations), the automatic
// semicolons and the bracket balance check of its code texts, and the control
// declarations held in the comment lines of a MIDI (Lua) script. Pure text
// work, no Qt items: the faces build controls from the results.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace duderev::faces {

// One control a script declares.
struct ScriptControlSpec {
    enum class Kind { Knob, Switch, Combo };
    Kind kind = Kind::Knob;
    QString var;
    QString label;
    int index = 0;  // the script index, 0 to 7
    double default_val = 0.0;
    double min_val = 0.0;
    double max_val = 1.0;
    QStringList options;
};

// The eight values one DSP compile hands the engine; equal payloads skip a send.
struct ScriptPayload {
    QString mem_csv;
    QString macro_csv;
    QString init_code;
    QString proc_code;
    bool anchor = false;
    bool tail = false;
    bool passive = false;
    std::optional<bool> poly;  // not given when absent

    bool operator==(const ScriptPayload& o) const {
        return mem_csv == o.mem_csv && macro_csv == o.macro_csv && init_code == o.init_code &&
               proc_code == o.proc_code && anchor == o.anchor && tail == o.tail && passive == o.passive &&
               poly == o.poly;
    }
};

// Everything one reading of a DSP script gives.
struct DspScriptParse {
    ScriptPayload payload;
    std::vector<ScriptControlSpec> controls;  // in declaration order
    QStringList warnings;                     // in parse order
    QStringList errors;                       // balance errors, at most one per code text
};

// At most this many script controls.
inline constexpr int SCRIPT_MAX_PARAMS = 8;

DspScriptParse parse_dsp_script(const QString& code);

// Inserts ";" after every "}" that is followed (past blanks and "//"
// comments) by anything but the end, "}", ";" or the word else.
QString _auto_inject_semicolons(const QString& code);

// The first bracket fault of a code text, or nothing; "//" comments and
// double-quoted strings are not counted.
std::optional<QString> _validate_balanced(const QString& code, const QString& label);

// A memory value: the shortest decimal form that reads back, ".0" on whole
// numbers, exponent form below 1e-4 and from 1e16.
QString script_number_text(double value);

// The MIDI script's control declarations and its macro list.
struct MidiScriptParse {
    QString macro_csv;
    std::vector<ScriptControlSpec> controls;
};

MidiScriptParse parse_midi_script(const QString& code);

// The distinct lower-case flag directives (anchor, tail, poly, passive) that
// "--" comments anywhere in the text name, sorted.
QStringList midi_flag_directives(const QString& code);

// The notice the MIDI send logs for them; empty when there are none.
QString midi_flag_notice(const QStringList& flags);

// Python's float() of a text: surrounding blanks allowed, nothing for a text
// that is not one number.
std::optional<double> script_read_number(const QString& text);

}  // namespace duderev::faces
