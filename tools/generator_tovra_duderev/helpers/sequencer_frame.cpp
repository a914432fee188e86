/*
 * Keeps three things in step: the pattern shown in an editor, the model that stores all patterns,
 * and the proxy item on the canvas. An edit is captured from the view, committed to the model's
 * edit pattern and then signalled, and the proxy passes the signal on. While the model's mirroring
 * flag is set the view shows the playing pattern, so captures are not committed, or they would
 * overwrite the edit pattern. MIDI import and export run on the same path and reach dialogs,
 * settings and log through a replaceable set of functions.
 */
#include "sequencer_frame.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLayout>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>

#include "settings/midi_channel_picker.h"
#include "settings/overlay_prompt.h"
#include "tools/generator_tovra_duderev/helpers/embedded_editors.h"
#include "tools/generator_tovra_duderev/helpers/proxy_wheel.h"
#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/shell_window.h"

namespace duderev::helpers {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// The settings and log functions look up the shell window at call time. Without one, or without
// the store they need, they do nothing or answer an empty text, so the flows also run outside the
// main window.
SequencerDialogs default_dialogs() {
    SequencerDialogs d;
    d.open_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, start, filter);
    };
    d.save_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, start, filter);
    };
    d.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    d.information = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    d.last_midi_dir = [](QWidget* window) -> QString {
        ShellWindow* shell = ShellWindow::of(window);
        if (!shell || !shell->settings_manager()) return {};
        const Json v = shell->settings_manager()->get("last_midi_dir", "");
        // A stored value of another JSON type counts as unset instead of raising.
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
    };
    d.set_last_midi_dir = [](QWidget* window, const QString& folder) {
        ShellWindow* shell = ShellWindow::of(window);
        if (!shell || !shell->settings_manager()) return;
        try {
            shell->settings_manager()->set("last_midi_dir", folder.toStdString());
        } catch (const std::exception&) {
            // The folder is a convenience; a settings file that cannot be written loses it.
        }
    };
    d.log = [](QWidget* window, const QString& text, const QString& level) {
        ShellWindow* shell = ShellWindow::of(window);
        if (shell && shell->log_manager()) shell->log_manager()->log(text, level);
    };
    return d;
}

// "Could not read MIDI file:\n{path}\n\n{type}: {message}"
QString failure_text(const QString& lead, const QString& path, const QString& type, const QString& message) {
    return lead + "\n" + path + "\n\n" + type + ": " + message;
}

// Either suffix counts, in any letter case, so "Song.MIDI" is not given a second ending on export.
bool ends_in_midi_suffix(const QString& path) {
    return path.endsWith(".mid", Qt::CaseInsensitive) || path.endsWith(".midi", Qt::CaseInsensitive);
}

QString start_folder(QWidget* window) {
    const QString stored = sequencer_dialogs().last_midi_dir ? sequencer_dialogs().last_midi_dir(window) : QString();
    return stored.isEmpty() ? QDir::homePath() : stored;
}

// The path names a file and its folder is what gets stored: "/a/b/song.mid" leaves "/a/b".
void store_folder(QWidget* window, const QString& path) {
    if (sequencer_dialogs().set_last_midi_dir) sequencer_dialogs().set_last_midi_dir(window, QFileInfo(path).absolutePath());
}

void log_line(QWidget* window, const QString& text) {
    if (sequencer_dialogs().log) sequencer_dialogs().log(window, text, QStringLiteral("INFO"));
}

}  // namespace

// One shared set, built on the first call and handed out by reference, so a member replaced by one
// caller is seen by all later ones.
SequencerDialogs& sequencer_dialogs() {
    static SequencerDialogs dialogs = default_dialogs();
    return dialogs;
}

// Assigns into the same object, so references taken earlier stay valid and see the defaults again.
void reset_sequencer_dialogs() { sequencer_dialogs() = default_dialogs(); }

// A list of 11 numbers with 2 at index 2 has (11 - 3) / 4 = 2 whole groups and is taken in full.
// With 3 at index 2 it is refused, and with 1 the first 7 numbers are kept.
std::optional<Sequence> note_record_from_json(const Json& data) {
    if (!data.is_array() || data.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i)
        if (!data[i].is_number()) return std::nullopt;
    // Checked against the list's length in floating point before it sizes anything.
    double declared = std::trunc(data[2].get<double>());
    // Written as a negated test so that NaN, which fails any comparison, also becomes 0.
    if (!(declared > 0.0)) declared = 0.0;
    // Integer division drops a partial last group: 12 numbers still hold 2 groups. The subtraction
    // cannot wrap, because shorter lists were turned away above.
    const std::size_t whole = (data.size() - 3) / 4;
    if (declared > double(whole)) return std::nullopt;
    const std::size_t count = std::size_t(declared);
    Sequence record;
    record.reserve(3 + 4 * count);
    for (std::size_t i = 0; i < 3 + 4 * count; ++i) {
        // Numbers past the declared groups are never looked at, so odd trailing entries do not
        // spoil a record.
        if (!data[i].is_number()) return std::nullopt;
        const double v = data[i].get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        record.push_back(v);
    }
    // Stores the count as used, so a declared 2.9 becomes 2 and a negative one 0, in agreement
    // with the record's length.
    record[2] = double(count);
    return record;
}

// ---- SequencerEditorFrame

SequencerEditorFrame::SequencerEditorFrame(SequencerHeaderModel* model, std::unique_ptr<SequencerHeaderModel> own,
                                           QWidget* parent)
    : QWidget(parent), own_model_(model ? nullptr : std::move(own)), model_(model ? model : own_model_.get()) {}

SequencerEditorFrame::~SequencerEditorFrame() = default;

// Though const, this can change the model: the pending view state is committed first, so the
// answer includes what is on screen.
Sequence SequencerEditorFrame::get_data() const {
    if (!model_->_mirroring) model_->commit_from_view(_capture_current_flat());
    return model_->get_data();
}

void SequencerEditorFrame::load_data(const Sequence& data) {
    const std::optional<bool> taken = model_->load_data(data);
    // Stops just on an explicit refusal; an answer without a value goes on like an accepted one.
    if (taken.has_value() && !*taken) return;
    _push_controls();
    // The size goes first, so the record is applied to a view that already has its new size. The
    // hook is empty until a proxy embeds the editor.
    if (_size_cb) _size_cb(model_->_size_idx);
    _apply_flat_to_view(model_->_patterns[std::size_t(model_->_edit_index)]);
    _refresh_bank();
    emit sequence_changed();
}

void SequencerEditorFrame::select_pattern(double index) {
    // Infinity and NaN have no int value, so they are turned away before the conversion.
    if (!std::isfinite(index)) return;
    const int i = trunc_int(index);
    if (i < 0 || i >= SequencerHeaderModel::NUM_PATTERNS || i == model_->_edit_index) return;
    // The commit must come before the index moves, or the old pattern's notes would land in the
    // new one. The mirroring flag is cleared after this test, since until then the view may still
    // hold the playing pattern.
    if (!model_->_mirroring) model_->commit_from_view(_capture_current_flat());
    model_->_mirroring = false;
    model_->_edit_index = i;
    _apply_flat_to_view(model_->_patterns[std::size_t(i)]);
    _refresh_bank();
    emit sequence_changed();
}

// Called with the engine's playing pattern. The view is redrawn when that pattern changes or
// mirroring begins, so repeating the same index with mirror set does no work. Passing mirror as
// false does not end mirroring; selecting another pattern or releasing the follow lock does.
void SequencerEditorFrame::set_active_pattern(std::optional<int> index, bool mirror) {
    if (!index || *index < 0 || *index >= SequencerHeaderModel::NUM_PATTERNS) return;
    const bool changed = *index != model_->_playing_index;
    if (changed) model_->_playing_index = *index;
    const bool was_mirroring = model_->_mirroring;
    if (mirror && (changed || !model_->_mirroring)) {
        model_->_mirroring = true;
        _apply_flat_to_view(model_->_patterns[std::size_t(*index)]);
    }
    if (changed || mirror != was_mirroring) _refresh_bank();
}

void SequencerEditorFrame::set_follow_locked(bool locked) {
    if (locked == model_->_follow_locked) return;
    model_->_follow_locked = locked;
    // Releasing the lock ends mirroring, so the edit pattern must return to the view before the
    // next capture, which would otherwise commit the playing pattern over it.
    if (!locked && model_->_mirroring) {
        model_->_mirroring = false;
        _apply_flat_to_view(model_->_patterns[std::size_t(model_->_edit_index)]);
    }
    for (QWidget* w : _locked_controls())
        if (w) w->setEnabled(!locked);
    _refresh_bank();
}

// The controls are refreshed from the model and not from the argument, so they show what the model
// kept. The signal goes out whatever the model answers.
SequencerEditorFrame::Json SequencerEditorFrame::set_mode(double index) {
    const Json r = model_->set_mode(index);
    _push_controls();
    emit sequence_changed();
    return r;
}

SequencerEditorFrame::Json SequencerEditorFrame::set_follow(bool flag) {
    const Json r = model_->set_follow(flag);
    _push_controls();
    emit sequence_changed();
    return r;
}

SequencerEditorFrame::Json SequencerEditorFrame::set_follow_actions(std::optional<double> order,
                                                                    std::optional<double> start,
                                                                    std::optional<double> end,
                                                                    std::optional<double> repeats) {
    const Json r = model_->set_follow_actions(order, start, end, repeats);
    _push_controls();
    emit sequence_changed();
    return r;
}

std::vector<MidiNote> SequencerEditorFrame::dump_notes() {
    if (!model_->_mirroring) model_->commit_from_view(_capture_current_flat());
    return model_->dump_notes();
}

// Item 0 reads "1", so a combo filled from this list has an index one below the number shown.
QStringList numbered(int count) {
    QStringList out;
    for (int i = 1; i <= count; ++i) out << QString::number(i);
    return out;
}

void set_combo(QComboBox* combo, int index) {
    const QSignalBlocker block(combo);
    if (index >= 0 && index < combo->count()) combo->setCurrentIndex(index);
}

// The match is exact and case-sensitive; a text that is not among the items leaves the selection
// alone.
void set_combo_text(QComboBox* combo, const QString& text) {
    const int i = combo->findText(text);
    if (i >= 0) set_combo(combo, i);
}

void set_checked(QPushButton* button, bool on) {
    const QSignalBlocker block(button);
    button->setChecked(on);
}

// These handlers write header fields straight into the model and leave the view uncaptured; a
// listener that calls get_data brings the view in then.
void SequencerEditorFrame::_wire_power_and_mode(QPushButton* power, QComboBox* mode) {
    connect(power, &QPushButton::toggled, this, [this](bool on) {
        frame_model()._power = on;
        emit sequence_changed();
    });
    connect(mode, &QComboBox::currentIndexChanged, this, [this](int i) {
        frame_model()._mode = i;
        emit sequence_changed();
    });
}

void SequencerEditorFrame::_wire_follow_actions(QComboBox* order, QComboBox* start, QComboBox* end,
                                                QComboBox* repeats) {
    // A pointer to member lets one handler serve all four fields. The combo's index is stored, not
    // its text, so the first item gives 0.
    auto field = [this](QComboBox* c, int SequencerHeaderModel::*member) {
        connect(c, &QComboBox::currentIndexChanged, this, [this, member](int i) {
            frame_model().*member = i;
            emit sequence_changed();
        });
    };
    field(order, &SequencerHeaderModel::_order);
    field(start, &SequencerHeaderModel::_start_pattern);
    field(end, &SequencerHeaderModel::_end_pattern);
    field(repeats, &SequencerHeaderModel::_repeats);
}

// The commit comes before the signal, so listeners that read the model find the new pattern. While
// mirroring the signal still goes out but the stored patterns stay as they are.
void SequencerEditorFrame::_emit_changed() {
    if (!model_->_mirroring) model_->commit_from_view(_capture_current_flat());
    emit sequence_changed();
}

QWidget* SequencerEditorFrame::_build_pattern_bank() {
    auto* row = new QWidget(this);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(3);
    // The list must hold just the new row's buttons in pattern order, since _refresh_bank uses the
    // position as the pattern index.
    bank_buttons.clear();
    for (int i = 0; i < SequencerHeaderModel::NUM_PATTERNS; ++i) {
        auto* b = new QPushButton(QString::number(i + 1), row);
        b->setCheckable(true);
        b->setFixedSize(nc::integer("BTN_SIZE_SQ"), 22);
        b->setToolTip(QStringLiteral("Edit pattern %1. Disabled while Follow Actions is on.").arg(i + 1));
        // Clicking a bank button leaves the keyboard focus where it was.
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, [this, i] { _on_bank_clicked(i); });
        lay->addWidget(b);
        bank_buttons.push_back(b);
    }
    lay->addStretch(1);
    _refresh_bank();
    return row;
}

void SequencerEditorFrame::_on_bank_clicked(int index) {
    select_pattern(index);
    // A click on the edit pattern's own button leaves it checked.
    _refresh_bank();
}

// Two states show on one button: the border marks the edit pattern, the fill and text colour the
// playing one. With edit index 3 and playing index 5, button "4" gets the bright border and button
// "6" the playing fill.
void SequencerEditorFrame::_refresh_bank() {
    const int edit = model_->_edit_index;
    const int playing = model_->_playing_index;
    const bool locked = model_->_follow_locked;
    for (int i = 0; i < int(bank_buttons.size()); ++i) {
        QPushButton* b = bank_buttons[std::size_t(i)];
        {
            const QSignalBlocker block(b);
            b->setChecked(i == edit);
        }
        const QString border = nc::color(i == edit ? "COLOR_CONTROL" : "COLOR_BORDER_IDLE").name();
        const QString fill = nc::color(i == playing ? "COLOR_HARDWARE_BG" : "COLOR_BG_MID").name();
        const QString text = nc::color(i == playing ? "COLOR_CONTROL" : "COLOR_TEXT_DEFAULT").name();
        b->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; background-color: %2; color: %3; "
                                        "font-size: %4px; padding: 0px; }"
                                        "QPushButton:disabled { color: %5; }")
                             .arg(border, fill, text)
                             .arg(nc::integer("FONT_SIZE_TINY"))
                             .arg(nc::color("COLOR_TEXT_DIM").name()));
        b->setEnabled(!locked);
    }
}

// ---- pattern clipboard

void SequencerEditorFrame::_copy_pattern() {
    // Under the follow lock the view may show the playing pattern and not the one being edited, so
    // nothing is copied.
    if (model_->_follow_locked) return;
    Json doc;
    doc["type"] = _clip_type().toStdString();
    doc["version"] = _CLIP_VERSION;
    _clip_extra(doc);
    // Set after the member's extra fields, so the captured record is what "data" holds in the end.
    // It comes from the view, not from the model.
    doc["data"] = _capture_current_flat();
    QApplication::clipboard()->setText(QString::fromStdString(doc.dump()));
}

// Foreign clipboard content is normal here, so each check returns silently, and the view is
// touched after the last one has passed.
void SequencerEditorFrame::_paste_pattern() {
    if (model_->_follow_locked) return;
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty()) return;
    // With exceptions turned off, text that is not JSON comes back as a discarded value.
    const Json doc = Json::parse(text.toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string() || QString::fromStdString(type->get<std::string>()) != _clip_type())
        return;
    if (!_clip_accepts(doc)) return;
    const auto data = doc.find("data");
    if (data == doc.end()) return;
    const std::optional<Sequence> record = _clip_record(*data);
    if (!record) return;
    // Shown first, then captured again by _emit_changed, so the model stores the record as the
    // view holds it.
    _apply_flat_to_view(*record);
    _emit_changed();
}

// The member decides what survives, working on the record now in the view; the result goes back
// through the view like a user's edit.
void SequencerEditorFrame::_clear_pattern() {
    _apply_flat_to_view(_cleared_record(_capture_current_flat()));
    _emit_changed();
}

// ---- MIDI files

QWidget* SequencerEditorFrame::_dialog_window() const {
    // The toolkit reports no active window while another program has the focus.
    if (QWidget* active = QApplication::activeWindow()) return active;
    return const_cast<SequencerEditorFrame*>(this)->window();
}

QString SequencerEditorFrame::_picker_mode() const { return MidiChannelPicker::MODE_PITCH_ANCHORED; }

// Runs in two halves. Choosing and decoding the file happen at once; the placement waits for the
// prompt's answer, which arrives after this method has returned. The decoded notes are therefore
// copied into the callback.
void SequencerEditorFrame::_import_midi() {
    if (model_->_follow_locked) return;
    QWidget* window = _dialog_window();
    if (!window) return;
    SequencerDialogs& dialogs = sequencer_dialogs();
    const QString path = dialogs.open_file ? dialogs.open_file(window, QStringLiteral("Import MIDI"), start_folder(window),
                                                               QStringLiteral("MIDI files (*.mid *.midi)"))
                                           : QString();
    if (path.isEmpty()) return;

    std::vector<MidiNote> notes;
    {
        QFile file(path);
        // An empty type means success; a failed open and a failed decode both fill these two and
        // share the one warning below.
        QString type, message;
        if (!file.open(QIODevice::ReadOnly)) {
            type = QStringLiteral("OSError");
            message = file.errorString();
        } else {
            const QByteArray bytes = file.readAll();
            try {
                notes = decode_midi(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
            } catch (const MidiFileError& e) {
                type = QStringLiteral("MidiFileError");
                message = QString::fromUtf8(e.what());
            } catch (const std::exception& e) {
                type = QStringLiteral("Exception");
                message = QString::fromUtf8(e.what());
            }
        }
        if (!type.isEmpty()) {
            if (dialogs.warning)
                dialogs.warning(window, QStringLiteral("Import Failed"),
                                failure_text(QStringLiteral("Could not read MIDI file:"), path, type, message));
            return;
        }
    }
    const auto counts = channel_note_counts(notes);
    if (counts.empty()) {
        if (dialogs.information)
            dialogs.information(window, QStringLiteral("Empty File"), QStringLiteral("No notes found in:\n") + path);
        return;
    }
    // Reached by files that decoded and hold notes, so a failed pick does not change the
    // remembered folder.
    store_folder(window, path);

    QMap<int, int> populated;
    for (const auto& [channel, count] : counts) populated[channel] = count;
    auto* picker = new MidiChannelPicker(populated, _picker_mode(), _picker_max());
    auto* prompt = new OverlayPrompt(window, nullptr);
    _import_prompt = prompt;
    _import_picker = picker;
    // The editor can be deleted while the prompt is open, so the callbacks hold guarded pointers
    // and give up when one has become null.
    QPointer<SequencerEditorFrame> self(this);
    prompt->show_prompt(
        QStringLiteral("Import MIDI"), _import_message(),
        {{QStringLiteral("Cancel"), QStringLiteral("cancel"), BUTTON_NEUTRAL},
         {QStringLiteral("Import"), QStringLiteral("accept"), BUTTON_PRIMARY}},
        [self, picker = QPointer<MidiChannelPicker>(picker), path, notes](const QString& role) {
            if (!self || role != QStringLiteral("accept") || !picker) return;
            // Read now and passed on by value, because the picker may be gone when a member's
            // confirmation calls back. No value stands for all channels.
            const std::optional<std::vector<int>> selection = picker->get_selection();
            self->_confirm_import(notes, selection, [self, path, notes, selection] {
                if (self) self->_finish_import(path, notes, selection);
            });
        },
        {}, picker, _import_card_size());
    // Import is enabled just while the picker has a valid selection. The signal reports later
    // changes, so the direct call at the end sets the starting state.
    auto sync_primary = [prompt = QPointer<OverlayPrompt>(prompt), picker = QPointer<MidiChannelPicker>(picker)] {
        if (prompt && picker && prompt->primary_button()) prompt->primary_button()->setEnabled(picker->has_valid_selection());
    };
    connect(picker, &MidiChannelPicker::selection_changed, prompt, sync_primary);
    sync_primary();
}

void SequencerEditorFrame::_finish_import(const QString& path, const std::vector<MidiNote>& notes,
                                          const std::optional<std::vector<int>>& channels) {
    // Asked for again instead of kept from the first half, since the active window may have
    // changed while the prompts were up.
    QWidget* window = _dialog_window();
    ImportPlacement placed;
    // The placement captures and signals by itself, so what is left here is reporting: a warning
    // on failure, a log line on success.
    try {
        placed = _place_imported_notes(notes, channels);
    } catch (const std::exception& e) {
        if (sequencer_dialogs().warning)
            sequencer_dialogs().warning(window, QStringLiteral("Import Failed"),
                                        failure_text(QStringLiteral("Could not import MIDI file:"), path,
                                                     QStringLiteral("Exception"), QString::fromUtf8(e.what())));
        return;
    }
    log_line(window, _import_log_line(placed.kept, QFileInfo(path).fileName(), channels, placed.log_suffix));
}

// Twelve notes from "bass.mid" on two chosen channels read "Imported 12 note(s) from bass.mid (2
// channel(s))". Name and channels are filled in by one call, so a "%3" inside a file name is not
// taken for a placeholder.
QString SequencerEditorFrame::_import_log_line(int kept, const QString& file_name,
                                               const std::optional<std::vector<int>>& channels,
                                               const QString& suffix) const {
    const QString which = channels ? QStringLiteral("%1 channel(s)").arg(channels->size()) : QStringLiteral("all channels");
    return QStringLiteral("Imported %1 note(s) from %2 (%3)").arg(kept).arg(file_name, which) + suffix;
}

void SequencerEditorFrame::_export_midi() {
    if (model_->_follow_locked) return;
    QWidget* window = _dialog_window();
    if (!window) return;
    SequencerDialogs& dialogs = sequencer_dialogs();
    const QString suggested = QDir(start_folder(window)).filePath(_export_file_name());
    QString path = dialogs.save_file ? dialogs.save_file(window, QStringLiteral("Export MIDI"), suggested,
                                                         QStringLiteral("MIDI files (*.mid)"))
                                     : QString();
    if (path.isEmpty()) return;
    // "song" becomes "song.mid", while "song.midi" stays as typed.
    if (!ends_in_midi_suffix(path)) path += QStringLiteral(".mid");
    QString type, message;
    try {
        // The bytes are built before the file is opened, because opening truncates it; an
        // exception here leaves an existing file as it was.
        const std::vector<std::uint8_t> bytes = _export_midi_bytes();
        QFile file(path);
        // The tests run in order and stop at the first failure. The flush belongs to them because
        // a write may just fill a buffer, and a full disk can show up when it is emptied.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()) ||
            !file.flush()) {
            type = QStringLiteral("OSError");
            message = file.errorString();
        }
    } catch (const std::exception& e) {
        type = QStringLiteral("Exception");
        message = QString::fromUtf8(e.what());
    }
    if (!type.isEmpty()) {
        if (dialogs.warning)
            dialogs.warning(window, QStringLiteral("Export Failed"),
                            failure_text(QStringLiteral("Could not write file:"), path, type, message));
        return;
    }
    store_folder(window, path);
    log_line(window, _export_log_line(QFileInfo(path).fileName()));
}

// ---- SequencerProxy

SequencerProxy::SequencerProxy(QGraphicsItem* parent) : QGraphicsProxyWidget(parent) {
    setZValue(nc::real("Z_UI_PROXY"));
    setFocusPolicy(Qt::StrongFocus);
    register_embedded_editor(this);
}

void SequencerProxy::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    paint_embedded_editor(this, painter, option, widget);
}

// setWidget hands the editor over to the proxy. The size hook closes a loop: load_data on the
// editor calls it, and set_size_index here then resizes both editor and proxy.
void SequencerProxy::_install(SequencerEditorFrame* widget) {
    frame_ = widget;
    setWidget(widget);
    connect(widget, &SequencerEditorFrame::sequence_changed, this, &SequencerProxy::sequence_changed);
    widget->_size_cb = [this](int index) { set_size_index(index); };
}

void SequencerProxy::set_size_index(int index) {
    if (!frame_) return;
    if (_applied_size_idx && *_applied_size_idx == index) return;
    // Recorded before the work, so a nested call with the same index returns at once. It starts
    // empty, which lets the first index through whatever it is.
    _applied_size_idx = index;
    frame_->set_size_index(index);
    // The layout would otherwise be recalculated later, and the resize below would read the old
    // minimum size.
    if (QLayout* lay = frame_->layout()) lay->activate();
    resize(frame_->minimumSize());
    // The node places its parts around the editor, so it must lay itself out again after the
    // resize. Without a node as parent the cast gives null and this is skipped.
    if (auto* node = dynamic_cast<nodes::ModuleNode*>(parentItem())) node->_layout_node();
}

// A refused index is not an error: with pattern 3 in edit, asking for 20 answers 3. Without an
// editor the answer is a null value.
SequencerProxy::Json SequencerProxy::select_pattern(double index) {
    Json out;
    if (!frame_) return out;
    frame_->select_pattern(index);
    out["applied"] = frame_->frame_model()._edit_index;
    return out;
}

// Hooks are found by name in the meta-object, so parts need no common base class, but theirs must
// be a slot or invokable. Child objects come first, then scene items, then the editor itself.
void SequencerProxy::_rebuild_palette() {
    if (!frame_) return;
    for (QObject* child : frame_->findChildren<QObject*>()) {
        if (child->metaObject()->indexOfMethod("_rebuild_palette()") >= 0)
            QMetaObject::invokeMethod(child, "_rebuild_palette", Qt::DirectConnection);
    }
    // Items in a scene are not child objects of the editor, so the search above misses them. Plain
    // items have no meta-object and are passed over.
    for (QGraphicsView* view : frame_->findChildren<QGraphicsView*>()) {
        if (!view->scene()) continue;
        for (QGraphicsItem* item : view->scene()->items()) {
            if (QGraphicsObject* obj = item->toGraphicsObject();
                obj && obj->metaObject()->indexOfMethod("_rebuild_palette()") >= 0)
                QMetaObject::invokeMethod(obj, "_rebuild_palette", Qt::DirectConnection);
        }
    }
    if (frame_->metaObject()->indexOfMethod("_rebuild_palette()") >= 0)
        QMetaObject::invokeMethod(frame_, "_rebuild_palette", Qt::DirectConnection);
    frame_->update();
}

// An ignored right press travels on to the items beneath, which leaves the canvas its own
// right-button handling.
void SequencerProxy::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    QGraphicsProxyWidget::mousePressEvent(event);
    // The base class may leave the event ignored when no embedded widget takes it; accepting it
    // here keeps the press from reaching the node or canvas below.
    event->accept();
}

void SequencerProxy::wheelEvent(QGraphicsSceneWheelEvent* event) {
    // The helper decides first; the embedded widgets get the wheel just when it has not passed it
    // to the canvas.
    if (!pass_wheel_to_canvas(this, event)) QGraphicsProxyWidget::wheelEvent(event);
}

// A quick second press arrives as a double click and not as a press, so the right-button rule has
// to be repeated here.
void SequencerProxy::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    QGraphicsProxyWidget::mouseDoubleClickEvent(event);
}

}  // namespace duderev::helpers
