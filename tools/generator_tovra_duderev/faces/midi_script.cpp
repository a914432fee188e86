/*
 * Turns one script text into the node's controls, a compile in the engine and lines in the
 * application log. compile_script parses the text and rebuilds the controls at once, then passes
 * the text through _send to _start_compile, either directly or after a short delay. The result
 * comes back as has_error and a log line, while a separate timer drains what the script reports as
 * it runs and can set the same flag. The compile epoch ties a delayed send to the text that asked
 * for it.
 */
#include "midi_script.h"

#include <QTimer>

#include <array>
#include <cstring>
#include <memory>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"

namespace duderev::faces {

// Built once and shared by reference. While the transport plays, on_block keeps at most one step
// pending, on the next multiple of the step length: at beat 2.3 with a step of 0.125 that is
// (floor(18.4) + 1) * 0.125 = 2.375. While it is stopped, acc carries the samples since the last
// step from block to block: with a period of 6000, acc 5800 and 512 frames, a note fires at frame
// 200 and acc becomes 6000 - (6200 - 512) = 312.
const QString& MidiScriptNode::default_script() {
    static const QString text = QStringLiteral(R"lua(-- Arpeggiator: plays the held notes one after another.
-- Rate sets the step length, Pattern the order, Gate the note length as a
-- share of the step, Octaves how many octaves the run spans and Channel
-- the MIDI channel it plays on. It follows the transport while it plays
-- and runs from its own clock while it is stopped.
-- @param combo rate "Rate" 3 ["1/4", "1/8", "1/16", "1/32", "1/64", "1/128"]
-- @param combo pattern "Pattern" 0 ["Up", "Down", "Up-Down", "Random"]
-- @param knob gate "Gate" 0.5 0.05 1.0
-- @param knob octaves "Octaves" 1 1 4
-- @param knob ch "Channel" 1 1 16

local STEPS = {1, 0.5, 0.25, 0.125, 0.0625, 0.03125}

local held = {}          -- note number -> velocity
local held_count = 0
local step = 0           -- steps played since the run began
local pending = nil      -- handle of the scheduled beat step
local fresh = false      -- the first note of a chord fires at once
local acc = 0            -- samples since the last step (transport stopped)
local was_playing = false

local function round(x) return math.floor(x + 0.5) end

local function step_beats()
  return STEPS[round(tovra.params.rate) + 1] or 0.25
end

local function sequence()
  local base = {}
  for n in pairs(held) do base[#base + 1] = n end
  table.sort(base)
  local seq = {}
  for o = 0, math.max(1, round(tovra.params.octaves)) - 1 do
    for _, n in ipairs(base) do seq[#seq + 1] = n + 12 * o end
  end
  local pattern = round(tovra.params.pattern)
  if pattern == 1 then
    local down = {}
    for i = #seq, 1, -1 do down[#down + 1] = seq[i] end
    seq = down
  elseif pattern == 2 then
    local n = #seq
    for i = n - 1, 2, -1 do seq[#seq + 1] = seq[i] end
  elseif pattern == 3 then
    for i = #seq, 2, -1 do
      local j = math.random(i)
      seq[i], seq[j] = seq[j], seq[i]
    end
  end
  return seq
end

local function velocity_of(note)
  local n = note
  while n >= 0 do
    if held[n] then return held[n] end
    n = n - 12
  end
  return 100
end

local function next_note()
  local seq = sequence()
  if #seq == 0 then return nil end
  local note = seq[(step % #seq) + 1]
  step = step + 1
  return note, velocity_of(note)
end

local function channel() return round(tovra.params.ch) end

local function fire_beats()
  local note, velocity = next_note()
  if note then
    tovra.note_beats(channel(), note, velocity, step_beats() * tovra.params.gate, 0)
  end
end

local function fire_samples(frame)
  local note, velocity = next_note()
  if note then
    local spb = tovra.transport.samples_per_beat
    local length = math.max(1, round(step_beats() * tovra.params.gate * spb))
    tovra.note(channel(), note, velocity, length, frame)
  end
end

local function on_step()
  pending = nil
  fire_beats()
end

function on_midi(e)
  local n = e:note()
  if e:is_note_on() and e:velocity() > 0 then
    if held[n] == nil then
      if held_count == 0 then fresh = true end
      held_count = held_count + 1
    end
    held[n] = e:velocity()
  elseif e:is_note_off() or e:is_note_on() then
    if held[n] ~= nil then
      held[n] = nil
      held_count = held_count - 1
    end
  end
end

function on_transport(playing)
  if not playing then
    tovra.cancel_all()
    pending = nil
    step = 0
  end
end

function on_block(frames)
  local playing = tovra.transport.is_playing
  if playing ~= was_playing then
    was_playing = playing
    pending = nil
    acc = 0
  end
  if held_count == 0 then
    if pending then tovra.cancel(pending) end
    pending = nil
    acc = 0
    fresh = false
    return
  end
  if playing then
    if fresh then
      fresh = false
      fire_beats()
    elseif not pending then
      local len = step_beats()
      local at = (math.floor(tovra.transport.beat / len) + 1) * len
      pending = tovra.schedule_at_beat(at, on_step)
    end
    return
  end
  local period = math.max(1, step_beats() * tovra.transport.samples_per_beat)
  if fresh then
    fresh = false
    acc = 0
    fire_samples(0)
  end
  local offset = period - acc   -- the next crossing, from the block start
  while offset < frames do
    fire_samples(math.min(frames - 1, round(offset)))
    offset = offset + period
  end
  acc = period - (offset - frames)
end
)lua");
    return text;
}

MidiScriptNode::MidiScriptNode(const QString& name, std::optional<nodes::PortList> inlets,
                               std::optional<nodes::PortList> outlets, std::vector<nodes::ParamEntry> params,
                               const catalogue::Blueprint* blueprint, QHash<int, double> saved_values)
    : ScriptModuleNode(name, std::move(inlets), std::move(outlets), nodes::MIDI_SCRIPT_TYPE, std::move(params),
                       blueprint, std::move(saved_values)) {
    // The argument of the same name has been moved from by now, so the member has to be read
    // through this->. The editor is installed before the first compile and gets the same text.
    const QString code = initial_code(this->params, default_script());
    install_editor(CodeEditorStyle::midi(), code);
    compile_script(code);
    _start_log_poll();
}

// The controls follow the new text at once, and the values taken by begin_compile are handed to
// the rebuilt ones. force_sync skips only the delay: the engine's compile still runs on a worker,
// and the call can return before it ends.
void MidiScriptNode::compile_script(const QString& code, bool force_sync, QObject* main_app) {
    QHash<int, double> old_values;
    const int epoch = begin_compile(code, &old_values);
    const MidiScriptParse parsed = parse_midi_script(code);
    rebuild_controls(parsed.controls, old_values);
    if (force_sync) {
        _send(code, parsed.macro_csv, main_app);
        return;
    }
    // Waits for a pause in the edits. With two edits 50 ms apart, the first timer finds that the
    // epoch has moved on and does nothing, so only the second text is sent. Using this as the
    // context drops the timer's call if the face is destroyed first.
    QTimer::singleShot(150, this, [this, epoch, code, macros = parsed.macro_csv] {
        if (epoch == _compile_epoch) _send(code, macros, nullptr);
    });
}

// A waiting send can outlive main_app, so the stored call holds a QPointer, which reads as null
// once that object is gone.
void MidiScriptNode::_send(const QString& code, const QString& macro_csv, QObject* main_app) {
    // The newest text compiles once the running compile has returned.
    QPointer<QObject> app(main_app);
    if (defer_while_compiling([this, code, macro_csv, app] { _start_compile(code, macro_csv, app); })) return;
    _start_compile(code, macro_csv, main_app);
}

void MidiScriptNode::_start_compile(const QString& code, const QString& macro_csv, QObject* main_app) {
    // The target is looked up here and not in _send, so a send that had to wait uses the log and
    // library that are current when it starts. Without a target the text is dropped silently.
    const std::optional<SendTarget> target = send_target(main_app);
    if (!target) return;
    const QString notice = midi_flag_notice(midi_flag_directives(code));
    if (!notice.isEmpty()) emit_log(target->log, notice, QStringLiteral("INFO"));
    EngineLibrary& lib = *target->lib;
    if (!lib.engine_compile_midi_script) return;

    // The worker gets copies only (the library is never closed); the engine
    // keeps a removed node alive while its compile runs, and a face deleted
    // meanwhile drops the result.
    struct Job {
        // The entry point is copied as a plain function pointer, so the worker touches neither the
        // face nor the library object.
        decltype(lib.engine_compile_midi_script) compile;
        int node;
        // The job owns the UTF-8 bytes, which keeps the pointers from constData valid for the
        // whole engine call.
        QByteArray macros, code;
        int result = 0;
        QString message;
    };
    // Both lambdas share the job: the first writes result and message on the worker, and the
    // second reads them after it has finished, so the fields need no lock.
    auto job = std::make_shared<Job>(
        Job{lib.engine_compile_midi_script, node_id, macro_csv.toUtf8(), code.toUtf8(), 0, {}});
    run_compile_off_thread(
        [job] {
            char buffer[256];
            // Zeroed so that the buffer reads as an empty string if the engine writes no message.
            std::memset(buffer, 0, sizeof buffer);
            job->result = job->compile(job->node, job->macros.constData(), job->code.constData(), buffer,
                                       int(sizeof buffer));
            // Only 1 means success. Any other result counts as a failure, and only then is the
            // buffer turned into text.
            if (job->result != 1) job->message = buffer_text(buffer, sizeof buffer);
        },
        [this, job, log = target->log] {
            // A successful compile also clears an error flag that _poll_runtime_log set for the
            // previous script.
            if (job->result == 1) {
                has_error = false;
                emit_log(log, QStringLiteral("Lua script compiled & deployed to node [%1].").arg(name),
                         QStringLiteral("INFO"));
            } else {
                has_error = true;
                emit_log(log, QStringLiteral("Lua error in node [%1]: %2").arg(name, job->message),
                         QStringLiteral("ERROR"));
            }
        });
}

void MidiScriptNode::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    // The base paints first so that the band lies on top of the face.
    ScriptModuleNode::paint(painter, option, widget);
    if (compile_running()) paint_compiling_band(painter);
}

void MidiScriptNode::_start_log_poll() {
    // A second call keeps the running timer, so the log is not polled twice per interval.
    if (_log_poll_timer) return;
    _log_poll_timer = new QTimer(this);
    _log_poll_timer->setInterval(250);
    connect(_log_poll_timer, &QTimer::timeout, this, [this] { _poll_runtime_log(); });
    _log_poll_timer->start();
}

void MidiScriptNode::_poll_runtime_log() {
    canvas::DuderevCanvas* view = first_view();
    if (!view || !view->main_app) return;
    EngineLibrary* lib = view->main_app->engine_lib();
    if (!lib) return;
    // Called on every tick that has a library, before the log is read and even if the log entry
    // point is missing.
    if (lib->engine_gc_midi_script) lib->engine_gc_midi_script(node_id, 64);
    if (!lib->engine_poll_midi_script_log) return;
    static constexpr int kBufferSize = 8192;
    std::array<char, kBufferSize> buffer{};
    const int n = lib->engine_poll_midi_script_log(node_id, buffer.data(), kBufferSize);
    if (n <= 0) return;
    int at = 0;
    // n counts records, not bytes. A record is one level byte followed by UTF-8 text and a zero
    // byte: for 1 'a' 'b' 0 2 'c' 0 the first text spans 1 to 3, at moves to 4, and the second
    // record is level 2 with "c". The check on at stops the walk at the buffer's end even if n
    // promises more.
    for (int record = 0; record < n && at < kBufferSize; ++record) {
        const int level = static_cast<unsigned char>(buffer[size_t(at)]);
        const int text_start = at + 1;
        // The search is limited to the bytes left, and a level byte in the last position leaves
        // none. A record without its zero byte ends the loop instead of being read past the
        // buffer.
        const void* end = text_start < kBufferSize
                              ? std::memchr(buffer.data() + text_start, 0, size_t(kBufferSize - text_start))
                              : nullptr;
        if (!end) break;
        const int text_end = int(static_cast<const char*>(end) - buffer.data());
        const QString text = QString::fromUtf8(buffer.data() + text_start, text_end - text_start);
        at = text_end + 1;
        const QString level_name = level == 1 ? QStringLiteral("ERROR")
                                   : level == 2 ? QStringLiteral("WARN")
                                                : QStringLiteral("INFO");
        // A runtime error marks the face just as a failed compile does. The repaint is asked for
        // here because the log signal alone does not redraw the node.
        if (level == 1) {
            has_error = true;
            update();
        }
        emit view->log_requested(QStringLiteral("[%1] %2").arg(name, text), level_name);
    }
}

QVariant MidiScriptNode::itemChange(GraphicsItemChange change, const QVariant& value) {
    // A null scene in this change means the item is being taken out of its scene, so polling ends.
    // deleteLater leaves the timer alive until control is back in the event loop, in case the
    // removal was started from its own timeout. The cleared pointer lets _start_log_poll create a
    // new one.
    if (change == ItemSceneChange && !value.value<QGraphicsScene*>() && _log_poll_timer) {
        _log_poll_timer->stop();
        _log_poll_timer->deleteLater();
        _log_poll_timer = nullptr;
    }
    return ScriptModuleNode::itemChange(change, value);
}

}  // namespace duderev::faces
