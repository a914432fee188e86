/*
 * Serves two assistant tools: one hands out the authoring guide and factory examples of a script
 * language, the other compiles new source on a script module and reports the outcome. The guide
 * path is a plain lookup: a checked kind selects a fixed text and a walk of the factory tree. The
 * compile path checks the target, lints DSP source, listens to the canvas log, starts the compile,
 * then spins a local event loop until a verdict line or a time limit. The node's error flag
 * decides between success and failure; the captured log lines supply the wording. Answers are
 * JSON, where "error" means the call itself could not be carried out.
 */
#include "patch_scripts.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "error_text.h"
#include "literal_text.h"
#include "patch_writer.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/dsp_script.h"
#include "tools/generator_tovra_duderev/faces/midi_script.h"
#include "tools/generator_tovra_duderev/presets/script_presets.h"

namespace duderev::claude {

namespace {

namespace sp = duderev::presets::script;

// Handed out verbatim by script_guide_text, so an edit here changes what the assistant is taught.
// The raw string keeps quotes and brackets unescaped and ends at the first closing bracket
// followed by GUIDE and a quote, a sequence the text must not contain. The rule of one declaration
// per @memory line is also enforced by lint_dsp_memory, so the two have to change together. In the
// delay idiom the read distance stops at 191999 because the buffer holds 192000 elements; a
// distance of 192000 would wrap back onto the sample just written.
const char* DSP_GUIDE = R"GUIDE(DSP SCRIPT — AUTHORING GUIDE (ExprTk expressions, evaluated per sample)

WHAT THE MODULE IS
- A DSP Script runs its code once per sample and once per voice, inside the patch.
- Ports: in1..in4 are the audio inputs, cv1..cv4 the control inputs, out1..out4 the audio outputs and out_cv1..out_cv4 the control outputs. Audio and control inputs are both plain numbers to the script.
- Prefer several small single-purpose scripts in a chain over one large script.

SECTIONS
- A script has up to four sections, each introduced by a directive alone on its line: @config, @memory, @init, @process. Every section is optional and they may come in any order. Text before the first directive belongs to @process.
- A line starting with // is a comment.
- The @param lines stand in the @config section, after its flag lines.

@CONFIG FLAGS (one per line: name = true or false)
- poly (default true): every voice has its own copy of all memory. poly = false gives one global voice and also stops polyphony from spreading to the modules downstream.
- anchor (default false): runs every block even when nothing downstream listens. Free-running oscillators and LFOs need it.
- tail (default false): stays alive while its own output still sounds. Delays, reverbs and resonators need it.
- passive (default false): may be skipped while no upstream signal drives it. Only for input-driven effects, never for generators.

@PARAM LINES (in @config, at most 8; a ninth is ignored with a warning)
- Each name becomes a read-only variable holding the control's value; the values survive a recompile.
- knob:   @param knob cutoff "Cutoff" 0.5 0 1        (label, default, minimum, maximum)
- switch: @param switch bypass "Bypass" 0            (label, default 0 or 1)
- combo:  @param combo mode "Mode" 0 ['LP','BP','HP'] (label, default, bracketed quoted option labels; the value is the option index)

@MEMORY DECLARATIONS
- var name := value   — the value is a literal, pi, or an expression such as sr / 2 (an expression is evaluated by @init when the script is built).
- array name[size]    — zero-filled, 1 to 1,048,576 elements per voice.
- EXACTLY ONE declaration per line. Only the first declaration of a line counts; the others then fail in @process as undefined symbols.
- Declare here all state that is read across samples. A var assigned with := inside @process that is not declared in @memory is a throw-away local, not memory.

@INIT AND @PROCESS
- @init runs once per voice when the script is built, and again at every recompile and panic. The voice index v is available for per-voice set-up.
- @process runs once per sample for every active voice; what is assigned to the outputs is that sample's output.

EXECUTION MODEL
- There is no block-level code: the body runs (block size x voice count) times per block, so keep it lean.
- Every output is reset to 0 before each sample. A value to hold must live in memory and be written to the output every sample; an output written only under a condition is silent otherwise.
- All script arithmetic and state are 64-bit floating point; only the port values are 32-bit.
- Every voice runs, sounding or not; gate expensive work in the script itself.
- There is no note or trigger callback: find edges with changed() on a control input.

ENVIRONMENT
- in1..in4, cv1..cv4 (read); out1..out4, out_cv1..out_cv4 (write)
- sr (sample rate), dt (1/sr), v (voice index), polyphony (active voices), pi
- beat (transport position in beats), playing (1 while the transport runs)
- the @param names (read) and the @memory names (read and write)

FUNCTION LIBRARY
- ExprTk grammar: arithmetic, comparisons, if (c) { ... } else { ... }, for and while loops, := assignment, ; between statements, array indexing a[i].
- Logical operators only as words: and, or, not, nand, nor, xor. The symbolic forms (&&, ||, !) are reserved and fail with the engine's reserved-symbol error.
- Math: sqrt and root(x, n) (roots), pow (powers), exp, log, log2, log10, sin, cos, tan, asin, acos, atan, atan2, sinh, cosh, tanh, floor, ceil, round, trunc, abs, min, max, avg, clamp(lo, x, hi), hypot, and x % y or mod(x, y) (both may return negative values; there is no fmod or cbrt).
- Module functions: rand() uniform 0..1 per voice (repeatable after a panic or recompile); rand_range(a, b); noise() uniform -1..1; wrap(x, n) into 0..n, never negative; clip(x) to -1..1; lerp(a, b, t); changed(x) is 1 on the sample where x rises through 0.5 (own per-voice state, starts low).
- An unknown function or name fails the compile with the engine's "Undefined symbol" error, which names the section and the symbol.

RECOMPILE AND PANIC = COLD START
- Parameter values survive. Memory returns to its declared or @init values, arrays are zeroed, @init runs again, the random generator restarts from its fixed seed and changed() starts low.
- Oscillator phase, filter history and delay contents are lost.

IDIOMS
Phase accumulator with volt-per-octave pitch:
  @config
  anchor = true
  @param knob tune "Tune" 0 -2 2
  @memory
  var phase := 0
  @process
  phase := wrap(phase + 261.63 * pow(2, cv1 + tune) * dt, 1);
  out1 := sin(2 * pi * phase) * 0.5;

Sample and hold (memory written every sample):
  @memory
  var held := 0
  @process
  if (changed(cv1)) { held := in1; };
  out1 := held;

Clock and gate edges: changed(cv1) is 1 on the rising sample only; count or step on it.

Delay line as a ring buffer (size it for the longest delay at the highest sample rate; clamp the read distance):
  @config
  tail = true
  @param knob time "Time" 0.25 0.001 1
  @memory
  array buf[192000]
  var w := 0
  @process
  var d := clamp(1, time * sr, 191999);
  buf[w] := in1;
  out1 := buf[wrap(w - d, 192000)];
  w := wrap(w + 1, 192000);

Zero-delay-feedback filter: integrator gain g := tan(pi * cutoff * dt); recompute the coefficients every sample from the current cutoff; keep the integrator states in @memory.

Safety: end audio paths with clip(), e.g. out1 := clip(y);

A script compiles but stays silent? Check first: an output written only under a condition; a generator marked passive; a free-running generator without anchor = true.

FACTORY EXAMPLES
Complete, idiomatic Factory Scripts come with the application: fetch one with get_script_guide(kind="dsp", example="<name>") and adapt it — typical ones are a state-variable filter, a simple delay, a sample and hold and a bit crusher.
)GUIDE";

// The Lua counterpart of the DSP text, also returned as it stands. Its transposer keys held notes
// by channel * 128 + note, which is unique because notes stay below 128: channel 1, note 60 gives
// 188. Storing the emitted note there lets the release match even after the shift knob has moved.
// The beat-locked idiom rounds up to the next quarter beat: at beat 1.1, ceil(4.4) / 4 gives 1.25.
const char* MIDI_GUIDE = R"GUIDE(MIDI SCRIPT — AUTHORING GUIDE (Lua 5.4 MIDI processor)

WHAT THE MODULE IS
- A MIDI Script is a live MIDI processor written in Lua: one MIDI input, one MIDI output, no audio.
- Every block the engine hands the script the MIDI that arrived, runs its callbacks and sends what was emitted.
- Prefer small scripts in a chain over one large script.

DIRECTIVES (Lua comments at the top, so the file stays valid Lua)
- -- @param lines, as in DSP scripts (at most 8; a ninth is ignored):
    -- @param knob rate "Rate" 4 1 16
    -- @param switch latch "Latch" 0
    -- @param combo scale "Scale" 0 ['Major','Minor']
  Read them as tovra.params.rate or tovra.params[1]; values survive a recompile; a combo gives its index.
- -- @anchor, -- @tail, -- @poly and -- @passive with true or false are read by the module but do not change the engine's flags for this module type.
- There is no @config section in MIDI scripts.

CALLBACKS (each optional)
- on_init(): once at compile, before any MIDI. An error in it fails the compile.
- on_midi(event): once per incoming event, in order. Nothing passes through unless you emit it again. An error abandons only that event.
- on_block(frames): once per block, after that block's MIDI. The place for time-driven logic (a sequencer's next step, an LFO).
- on_transport(playing): at transport start and stop. The place to reset a sequence.

THE tovra TABLE — EMITTING (channels 1..16; a frame is a sample offset within the block, 0 = block start)
- tovra.note_on(ch, note, vel, frame)        velocity 0 counts as a note-off
- tovra.note_off(ch, note, frame)
- tovra.note_off_with_velocity(ch, note, vel, frame)
- tovra.note(ch, note, vel, duration_samples, frame)   schedules its own note-off
- tovra.note_beats(ch, note, vel, duration_beats)      schedules its own note-off
- tovra.cc(ch, controller, value, frame)
- tovra.pitchbend(ch, value, frame)          signed, centre 0
- tovra.aftertouch(ch, pressure, frame)      channel pressure
- tovra.poly_aftertouch(ch, note, pressure, frame)   per-note pressure
- tovra.program_change(ch, program, frame)
- tovra.send_midi(status, data1, data2, frame)   three raw bytes: the pass-through form
- tovra.all_notes_off()                      releases every note this script sounds
Note pairing: every note-on needs its note-off. Prefer tovra.note / tovra.note_beats, which schedule the off with the on. A transformer keeps a table from input note to emitted note and releases the emitted note on the matching input note-off.

SCHEDULING
- tovra.schedule_in_samples(n, fn), tovra.schedule_in_ms(ms, fn) (rounded to the nearest sample), tovra.schedule_in_beats(b, fn), tovra.schedule_at_beat(beat, fn) (an absolute transport beat) return a handle.
- tovra.cancel(handle); tovra.cancel_all() cancels the script's callbacks but not the automatic note-offs.
- A callback that reschedules itself within the current block may run more than once per block: sequencers schedule the next step at an absolute future beat from on_block.

TIME AND TRANSPORT
- tovra.transport is a live view: is_playing, beat, bpm, sample_rate, samples_per_beat. There are no bar or meter fields: derive bars from the beat with your own meter.
- tovra.now_samples(), tovra.now_ms(); tovra.beats_to_samples(b), tovra.samples_to_beats(s), tovra.ms_to_samples(ms), tovra.samples_to_ms(s).
- tovra.note_name_to_number("C4"), tovra.note_number_to_name(60).

PARAMETERS, STATE, LOG
- tovra.params: the @param values (an undeclared name reads 0).
- tovra.state: a table kept across callbacks, cleared at every recompile.
- tovra.log(...): writes to the module's log view.

THE EVENT OBJECT
- event:type() (a name such as note_on, note_off, cc, pitchbend, program_change), event:channel() (1..16), event:note(), event:velocity(), event:controller(), event:value(), event:program(), event:data1(), event:data2(), event:status(), event:frame() (pass it on when re-emitting), event:beat().
- Predicates: event:is_note_on() (velocity above 0), event:is_note_off() (note-off or a velocity-0 note-on), event:is_cc(), event:is_pitchbend(), event:is_aftertouch() (channel pressure only), event:is_poly_aftertouch() (key pressure only). Channel pressure and key pressure are different messages.

LIMITS AND CAVEATS
- The scheduler and the event pool have fixed ceilings; a note whose note-off cannot be reserved is dropped whole and logged.
- The output per block is capped: spread dense streams over blocks by scheduling. Events emitted within a block keep their order.
- A loop guard interrupts any callback that runs past its wall-clock budget.
- Sandbox: only the Lua libraries base, math, table and string. No os or io library, no package loading or require, no load, loadstring, dofile, loadfile or collectgarbage — no files, no system, no outside code.
- On a sample-rate change, sample-scheduled events are rescaled to the same wall-clock time; beat-scheduled ones are unaffected.

RUNTIME LOG
- Compile errors (syntax, or a failure in on_init) are reported at compile.
- A runtime error abandons the event, keeps the script running and is logged: a silent script is often one that fails on its first event. Trace branches with tovra.log.

IDIOMS
Transposer with matched note-offs:
  -- @param knob shift "Shift" 12 -24 24
  local held = {}
  function on_midi(e)
    if e:is_note_on() then
      local n = math.max(0, math.min(127, e:note() + math.floor(tovra.params.shift)))
      held[e:channel() * 128 + e:note()] = n
      tovra.note_on(e:channel(), n, e:velocity(), e:frame())
    elseif e:is_note_off() then
      local n = held[e:channel() * 128 + e:note()]
      if n then tovra.note_off(e:channel(), n, e:frame()) end
      held[e:channel() * 128 + e:note()] = nil
    else
      tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame())
    end
  end
  function on_transport(playing) if not playing then tovra.all_notes_off() end end

Beat-locked step (schedule at absolute beats from on_block):
  local next_beat = nil
  function on_block(frames)
    local t = tovra.transport
    if not t.is_playing then next_beat = nil return end
    if next_beat == nil then next_beat = math.ceil(t.beat * 4) / 4 end
    if t.beat + tovra.samples_to_beats(frames) >= next_beat then
      local at = next_beat
      tovra.schedule_at_beat(at, function() tovra.note_beats(1, 60, 100, 0.2) end)
      next_beat = at + 0.25
    end
  end

- Match every note-on with its off: tovra.note / note_beats for known lengths, a table for transformers, and a reset on transport stop.
- Keep sequencers on the grid by scheduling at absolute beats from on_block.
- A recompile is a cold start: parameters survive, tovra.state does not, on_init runs again.

FACTORY EXAMPLES
Fetch complete Factory Scripts with get_script_guide(kind="midi", example="<name>") and adapt them: an arpeggiator or step sequencer for beat-locked scheduling, a strummer for fixed-length notes, a scale quantizer or channel remapper for transforms with matched note-offs.
)GUIDE";

// Tells only "dsp" from everything else, so the kind has to be validated before this is called; an
// unknown kind would be labelled as a MIDI Script.
QString module_label(const QString& kind) { return kind == "dsp" ? "DSP Script" : "MIDI Script"; }

// Depth-first walk that appends to one shared list through every level of recursion. Because the
// duplicate test below looks at the whole list, a file in one folder also hides a later file of
// the same name in another folder. Folders themselves add no entry.
void walk_examples(const sp::Tree& tree, const QString& extension, std::vector<std::pair<QString, QString>>& out) {
    for (const sp::TreeEntry& entry : tree) {
        if (entry.folder) {
            walk_examples(entry.children, extension, out);
            continue;
        }
        QString name = entry.key;
        // The extension is matched without regard to case but cut by length, so the rest of the
        // name keeps its spelling. A key without the extension is used whole.
        if (name.endsWith(extension, Qt::CaseInsensitive)) name.chop(extension.size());
        const QString key = name.toLower();
        // A linear scan is needed because the output keeps walk order and the original spelling,
        // so there is no sorted key to search by. With "Delay" already listed, a later "delay"
        // compares equal in lower case and is skipped. get_script_guide relies on this when it
        // stops at its first match.
        if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first.toLower() == key; }))
            out.push_back({name, entry.path});
    }
}

// Tells whether a log line ends the wait in compile_script_on. Success lines count at any level,
// failure lines only at level ERROR, and a warning does not end the wait, since the compile may
// still go either way after it. The match is on literal text, so these phrases must stay in step
// with what the script modules log; otherwise the wait runs to its time limit.
bool is_verdict_line(const QString& level, const QString& text) {
    if (text.contains("compiled & deployed successfully") || text.contains("Lua script compiled & deployed to node ["))
        return true;
    return level == "ERROR" && (text.contains("Script Error in node [") || text.contains("Lua error in node ["));
}

// Cuts the first prefix that fits, so the assistant reads just the message: for a node named Osc,
// "Script Error in node [Osc]: Undefined symbol" becomes "Undefined symbol". The name has to be
// the one the node had when it logged the line. A line with any other opening comes back whole.
QString strip_prefix(const QString& line, const QString& name) {
    for (const QString& prefix : {"Script Error in node [" + name + "]: ", "Script Warning in node [" + name + "]: ",
                                  "[" + name + "] "})
        if (line.startsWith(prefix)) return line.mid(prefix.size());
    return line;
}

}  // namespace

const std::string& script_guide_text(const std::string& kind) {
    // Function-local statics are built once, on the first call, and live until the program ends,
    // so the returned reference stays valid for callers. The default-built third string gives an
    // unknown kind something to refer to as well.
    static const std::string dsp = DSP_GUIDE, midi = MIDI_GUIDE, none;
    return kind == "dsp" ? dsp : kind == "midi" ? midi : none;
}

std::vector<std::pair<QString, QString>> factory_examples(const QString& kind) {
    std::vector<std::pair<QString, QString>> out;
    const auto it = sp::SCRIPT_PATHS().find(kind);
    // A kind without an entry, or one whose factory path is empty, yields an empty list rather
    // than an error. get_script_guide then still delivers the guide and adds a note that no
    // examples are visible.
    if (it == sp::SCRIPT_PATHS().end() || it->second.factory.isEmpty()) return out;
    walk_examples(sp::scan_script_tree(it->second.factory, it->second.extension), it->second.extension, out);
    return out;
}

// Always returns the guide once the kind is accepted; the example is an extra on top. A failed
// example request therefore keeps "ok" true and adds "example_error" with the available names, so
// the caller can pick another without losing the guide.
Json get_script_guide(const Json& kind_arg, const Json& example) {
    // Trimming and lower-casing lets " DSP " pass as "dsp". A kind that is not a string becomes an
    // empty one and is refused by the check below, which is also what makes the at(kind) lookup
    // and the two-way label further down valid.
    const QString kind =
        kind_arg.is_string() ? QString::fromStdString(kind_arg.get<std::string>()).trimmed().toLower() : QString();
    if (kind != "dsp" && kind != "midi")
        return Json{{"error", "get_script_guide kind must be 'dsp' (ExprTk DSP Script) or 'midi' (Lua MIDI Script)"}};
    const auto examples = factory_examples(kind);
    std::vector<std::string> names;
    for (const auto& [name, path] : examples) names.push_back(name.toStdString());
    // Only the list of names is sorted, for display; examples keeps its walk order and its paths.
    // The comparison is by bytes, so capital letters come before small ones.
    std::sort(names.begin(), names.end());
    const std::string label = module_label(kind).toStdString();
    Json result = {{"ok", true},
                   {"kind", kind.toStdString()},
                   {"module", label},
                   {"guide", script_guide_text(kind.toStdString())},
                   {"factory_examples", names},
                   {"how_to_fetch_example", "call get_script_guide(kind=\"" + kind.toStdString() +
                                                "\", example=\"<name from factory_examples>\") to read a complete, "
                                                "idiomatic Factory Script and adapt it"}};
    if (names.empty()) result["factory_examples_note"] = "no Factory Scripts visible (the preset store isn't available here)";
    const QString wanted = example.is_string() ? QString::fromStdString(example.get<std::string>()).trimmed() : QString();
    if (wanted.isEmpty()) return result;
    // Names are unique without regard to case, so the first match is the only one and the loop can
    // stop there. A read that throws or gives no text leaves through the break and ends in the
    // same example_error as an unknown name. On success the answer carries the name as the caller
    // typed it, not as the file spells it.
    for (const auto& [name, path] : examples) {
        if (name.toLower() != wanted.toLower()) continue;
        try {
            const QVariant text = sp::SCRIPT_PATHS().at(kind).read_fn(path);
            if (text.canConvert<QString>()) {
                result["example"] = {{"name", wanted.toStdString()}, {"code", text.toString().toStdString()}};
                return result;
            }
        } catch (...) {
        }
        break;
    }
    std::string listed;
    for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
    result["example_error"] = "no Factory Script named " + quoted_text(wanted.toStdString()) + " for " + label +
                              ". Available: " + (listed.empty() ? "(none visible)" : listed);
    return result;
}

// A text check that runs before the engine sees the source. It tracks whether the current line
// lies in the @memory section and counts the words var and array there. A line such as "var a :=
// 0; var b := 0" counts two and yields one error quoting that line; an empty result means the
// source may go on to the compile.
std::vector<std::string> lint_dsp_memory(const QString& source) {
    // The word boundaries keep names such as "variance" or "my_array" from counting as
    // declarations, since letters, digits and underscores all belong to a word.
    static const QRegularExpression words(QStringLiteral("\\b(var|array)\\b"));
    std::vector<std::string> errors;
    bool in_memory = false;
    for (const QString& raw : source.split('\n')) {
        const QString line = raw.trimmed();
        // Every line starting with @ ends the previous section, and only @memory switches the
        // check on. In this way var lines in @process, where several locals on one line are
        // allowed by this check, are left alone.
        if (line.startsWith('@')) {
            in_memory = line.startsWith("@memory");
            continue;
        }
        if (!in_memory || line.isEmpty() || line.startsWith("//")) continue;
        // A trailing comment is cut first, so "var a := 0 // array index" counts one declaration
        // and not two. indexOf gives -1 when there is no comment, and the whole line is then kept.
        const QString code = line.left(line.indexOf("//") < 0 ? line.size() : line.indexOf("//"));
        int count = 0;
        for (auto it = words.globalMatch(code); it.hasNext(); it.next()) ++count;
        if (count > 1)
            errors.push_back("@memory declares more than one variable on one line — put exactly ONE var/array per "
                             "line: " + quoted_text(line.toStdString()));
    }
    return errors;
}

// Runs one compile from check to answer. Problems with the call (no source, no node, wrong module,
// an exception) return "error"; a source that was looked at and rejected returns "ok" true with
// "compiled" false, so the caller can tell a bad script from a bad request. The function blocks
// its caller while it keeps the event loop running, so other UI code can run, and change the
// patch, before it returns.
Json compile_script_on(canvas::DuderevCanvas* canvas, long long node_id, nodes::ModuleNode* node, const Json& code) {
    if (!code.is_string()) return Json{{"error", "compile_script needs the script source as a string in `code`"}};
    if (!node) return Json{{"error", "no node with id " + std::to_string(node_id) + " in the current patch"}};
    auto* dsp = dynamic_cast<faces::ScriptNode*>(node);
    auto* midi = dynamic_cast<faces::MidiScriptNode*>(node);
    if (!dsp && !midi)
        return Json{{"error", "node " + std::to_string(node_id) + " (" + node->name.toStdString() +
                                  ") is not a DSP Script or MIDI Script module; compile_script only targets those. "
                                  "Use add_module('DSP Script' or 'MIDI Script') first."}};
    // Both casts above failing has already returned, so the node is one of the two script classes
    // here. The shared base is all the rest needs: one compile call and one object to guard.
    auto* script = static_cast<faces::ScriptModuleNode*>(node);
    const std::string kind = dsp ? "dsp" : "midi";
    const Json node_ref = {{"id", node_id}, {"name", node->name.toStdString()}};
    const QString source = QString::fromStdString(code.get<std::string>());

    // The lint comes before the node is touched, so a source it rejects leaves the running script
    // as it was. Only DSP source has @memory sections, hence no check for Lua.
    if (dsp) {
        const auto lint = lint_dsp_memory(source);
        if (!lint.empty())
            return Json{{"ok", true},
                        {"compiled", false},
                        {"kind", "dsp"},
                        {"node", node_ref},
                        {"errors", lint},
                        {"hint", "Put exactly one var/array per @memory line, then call compile_script again."}};
    }

    // The wait runs the event loop: the user may delete the module meanwhile.
    const QPointer<faces::ScriptModuleNode> guard(script);
    // Copied now, because the node may be gone after the wait while the log lines and the messages
    // still need its name.
    const QString name = node->name;
    std::vector<std::pair<QString, QString>> lines;
    bool verdict = false;
    QEventLoop loop;
    QMetaObject::Connection collector;
    // Connected before the compile starts, so lines logged during the compile call itself are
    // caught too. The lambda refers to local variables by reference and the connection has no
    // context object, so it must be cut before this function returns; otherwise a later log line
    // would write into dead stack memory. Lines go on being collected after the verdict until the
    // disconnect. Without a canvas nothing is collected and the error flag alone decides.
    if (canvas)
        collector = QObject::connect(canvas, &canvas::DuderevCanvas::log_requested,
                                     [&](const QString& message, const QString& level) {
                                         lines.push_back({level, message});
                                         if (!verdict && is_verdict_line(level, message)) {
                                             verdict = true;
                                             loop.quit();
                                         }
                                     });
    // The exception is stored rather than answered on the spot, so that the disconnect below runs
    // on this path as well.
    std::exception_ptr raised;
    try {
        script->compile_script(source);
    } catch (...) {
        raised = std::current_exception();
    }
    // The wait is skipped when the verdict came during the compile call. That test matters because
    // quit() has no effect on a loop that is not yet running: exec() would then sit until the
    // timer fires. The single-shot timer bounds the wait at COMPILE_WAIT_MS, 2000 ms; running out
    // is not an error in itself, as the node's flag is read afterwards either way.
    if (!raised && canvas && !verdict) {
        QTimer ceiling;
        ceiling.setSingleShot(true);
        QObject::connect(&ceiling, &QTimer::timeout, &loop, &QEventLoop::quit);
        ceiling.start(COMPILE_WAIT_MS);
        loop.exec();
    }
    QObject::disconnect(collector);
    if (raised)
        return Json{{"error", "compile_script raised " + error_type_name(raised) + ": " + error_text(raised)}};

    // Has to stand before any further use of node: the guard turns null when the module was
    // deleted during the wait, and node would then point to freed memory. The caller gets the same
    // answer as for an id that never existed.
    if (!guard) return Json{{"error", "no node with id " + std::to_string(node_id) + " in the current patch"}};
    // Read before the republication, which clears every node's error flag.
    const bool failed = node->has_error;
    // A failure to republish the graph is swallowed, because the verdict is already known and
    // should still reach the caller.
    if (canvas) {
        try {
            canvas->broadcast_graph();
        } catch (...) {
        }
    }
    Json warnings = Json::array(), errors = Json::array();
    bool success_line = false;
    // Sorts the captured lines by level after the fact. The success line only chooses the wording
    // of the message below; it does not overrule the node's error flag.
    for (const auto& [level, text] : lines) {
        if (text.contains("compiled & deployed successfully") || text.contains("Lua script compiled & deployed to node ["))
            success_line = true;
        if (level == "WARNING") warnings.push_back(strip_prefix(text, name).toStdString());
        if (level == "ERROR") errors.push_back(strip_prefix(text, name).toStdString());
    }
    if (!failed) {
        Json result = {{"ok", true}, {"compiled", true}, {"kind", kind}, {"node", node_ref}};
        // With no error flag and no success line in the log, the answer reports that the source
        // was already live instead of claiming a new deployment.
        result["message"] = success_line ? "Compiled and deployed to " + name.toStdString() + "."
                                         : "No change — " + name.toStdString() +
                                               " already has this exact source compiled and live.";
        if (!warnings.empty()) result["warnings"] = warnings;
        return result;
    }
    // Guarantees at least one entry, so a failed compile is never answered with an empty error
    // list, for instance when no ERROR line arrived before the time limit.
    if (errors.empty())
        errors.push_back("the engine reported a compile error but its message wasn't captured — check the script's "
                         "log in the app for the exact text, and confirm the engine library is loaded.");
    return Json{{"ok", true},
                {"compiled", false},
                {"kind", kind},
                {"node", node_ref},
                {"errors", errors},
                {"warnings", warnings},
                {"hint", "Fix the error(s) and call compile_script again with the corrected source."}};
}

// Fills the dispatch table; the handlers do nothing until a tool call arrives. The compile handler
// tests the source before it resolves the node, so a call wrong in both ways reports the missing
// source first. compile_script_on repeats the test because it can also be called directly.
void install_script_tool_handlers() {
    install_tool_handler("get_script_guide",
                         [](const ToolCall& c) { return get_script_guide(c["kind"], c["example"]); });
    install_tool_handler("compile_script", [](const ToolCall& c) {
        if (!c["code"].is_string()) return Json{{"error", "compile_script needs the script source as a string in `code`"}};
        const NodeLookup found = find_node(c.canvas, c["node_id"]);
        if (!found) return Json{{"error", found.error}};
        return compile_script_on(c.canvas, found.node->node_id, found.node, c["code"]);
    });
}

}  // namespace duderev::claude
