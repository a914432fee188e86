// What every pattern sequencer editor shares: the write-through of the view
// into the node's model, switching the edit pattern, the transport feedback
// that mirrors the playing pattern and locks the bank while Follow Actions
// drives playback, the sixteen-button pattern bank, the pattern clipboard
// document, and the Standard MIDI File import and export flows. A member
// editor derives from SequencerEditorFrame and gives the hooks for its own
// pattern record; its canvas item derives from SequencerProxy. UI thread only.
#pragma once

#include <QGraphicsProxyWidget>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tools/generator_tovra_duderev/helpers/midi_notes.h"
#include "tools/generator_tovra_duderev/helpers/sequencer_header.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"

class QComboBox;
class QPushButton;

namespace duderev {
class OverlayPrompt;
class MidiChannelPicker;
}  // namespace duderev

namespace duderev::helpers {

// The file dialogs, message boxes, settings and log of the import and export
// flows. The defaults use the toolkit's dialogs and the main window's stores;
// tests replace the members they answer and call reset_sequencer_dialogs().
struct SequencerDialogs {
    // (parent, title, start folder or file, filter) -> the chosen path, empty when cancelled.
    using FileDialog = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
    using MessageBox = std::function<void(QWidget*, const QString& title, const QString& text)>;
    FileDialog open_file;
    FileDialog save_file;
    MessageBox warning;
    MessageBox information;
    // The window's `last_midi_dir` (empty when unset or without a settings store).
    std::function<QString(QWidget* window)> last_midi_dir;
    std::function<void(QWidget* window, const QString& folder)> set_last_midi_dir;
    // A line for the window's log.
    std::function<void(QWidget* window, const QString& text, const QString& level)> log;
};
SequencerDialogs& sequencer_dialogs();
void reset_sequencer_dialogs();

// The pattern record a clipboard or import list holds. `data` must be a list
// of numbers at least 3 long whose declared count (index 2, negative read as
// 0) of 4-number groups it really holds; the answer is the first 3 + 4 x count
// numbers, or none. The declared count never sizes a loop or an allocation
// before it is checked against the list's length.
std::optional<Sequence> note_record_from_json(const nlohmann::ordered_json& data);

// The editors' control helpers. The setters block the control's signals, so
// showing a value never reads as the user's edit; an index outside the
// combo's items leaves it as it is.
QStringList numbered(int count);  // "1" .. "count"
void set_combo(QComboBox* combo, int index);
void set_combo_text(QComboBox* combo, const QString& text);
void set_checked(QPushButton* button, bool on);

class SequencerEditorFrame : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    static constexpr int _CLIP_VERSION = 1;

    // Works on `model` (the node's); without one the editor keeps `own`.
    SequencerEditorFrame(SequencerHeaderModel* model, std::unique_ptr<SequencerHeaderModel> own,
                         QWidget* parent = nullptr);
    ~SequencerEditorFrame() override;

    SequencerHeaderModel& frame_model() const { return *model_; }

    // ---- the sequencer interface, as every member editor answers it
    // The feed array; the live view is written into the edit pattern first unless mirroring.
    virtual Sequence get_data() const;
    // When the model takes the list: the controls, the edit pattern and the
    // bank are shown again and sequence_changed is emitted.
    virtual void load_data(const Sequence& data);
    // An index outside 0..15, or the edit pattern, does nothing.
    void select_pattern(double index);
    // The engine's playing pattern; with `mirror` the view shows it (display only).
    virtual void set_active_pattern(std::optional<int> index, bool mirror = false);
    virtual void set_follow_locked(bool locked);
    virtual void set_size_index(int index) {}
    // The model's operation, then the controls shown again and sequence_changed.
    Json set_mode(double index);
    Json set_follow(bool flag);
    Json set_follow_actions(std::optional<double> order, std::optional<double> start, std::optional<double> end,
                            std::optional<double> repeats);
    // The member's answers.
    virtual Json loop_info() const = 0;
    virtual Json set_loop(double length) = 0;
    // The edit pattern's notes; the live view is written into the model first unless mirroring.
    virtual std::vector<MidiNote> dump_notes();
    // The import placement on the view, without prompts: (kept, dropped...).
    virtual std::vector<int> apply_notes(const std::vector<MidiNote>& notes,
                                         const std::optional<std::vector<int>>& channels) = 0;

    // Captures the view into the edit pattern unless mirroring, then signals.
    void _emit_changed();
    void _refresh_bank();
    void _copy_pattern();
    void _paste_pattern();
    void _clear_pattern();
    void _import_midi();
    void _export_midi();

    // The window the import and export flows use: the active window, else the
    // editor's own top-level widget.
    QWidget* _dialog_window() const;

    // The proxy's size hook.
    std::function<void(int)> _size_cb;
    std::vector<QPushButton*> bank_buttons;

    // The prompt of the running import and its channel picker (null between imports).
    QPointer<OverlayPrompt> _import_prompt;
    QPointer<MidiChannelPicker> _import_picker;

signals:
    void sequence_changed();

protected:
    // The bank row; the member places it.
    QWidget* _build_pattern_bank();
    // Power and Mode, and the four Follow Actions combos, written into the
    // model's header as they change, each change signalled.
    void _wire_power_and_mode(QPushButton* power, QComboBox* mode);
    void _wire_follow_actions(QComboBox* order, QComboBox* start, QComboBox* end, QComboBox* repeats);
    // A click on bank button `index`: selects that pattern.
    virtual void _on_bank_clicked(int index);

    // ---- the member's pattern record
    virtual Sequence _capture_current_flat() const = 0;
    // Shows a record; neither changes the edit index nor emits.
    virtual void _apply_flat_to_view(const Sequence& record) = 0;
    // Puts the model's header into the controls with their signals blocked.
    virtual void _push_controls() {}
    virtual QString _clip_type() const = 0;
    // The record a pasted document's `data` holds, or none.
    virtual std::optional<Sequence> _clip_record(const Json& data) const { return note_record_from_json(data); }
    // Fields the member adds to a copied document, and whether a pasted
    // document (already of the member's type) suits this editor.
    virtual void _clip_extra(Json& doc) const {}
    virtual bool _clip_accepts(const Json& doc) const { return true; }
    // The shown pattern without its notes or steps (the loop stays).
    virtual Sequence _cleared_record(const Sequence& shown) const = 0;
    // The controls the follow lock disables besides the bank.
    virtual std::vector<QWidget*> _locked_controls() const = 0;

    // ---- MIDI files
    virtual QString _export_file_name() const = 0;
    virtual QString _export_log_line(const QString& file_name) const = 0;
    virtual std::vector<std::uint8_t> _export_midi_bytes() const = 0;
    struct ImportPlacement {
        int kept = 0;
        QString log_suffix;  // added to the log line
    };
    // Replaces the shown pattern's notes and calls _emit_changed once.
    virtual ImportPlacement _place_imported_notes(const std::vector<MidiNote>& notes,
                                                  const std::optional<std::vector<int>>& channels) = 0;
    virtual QString _picker_mode() const;
    virtual std::optional<int> _picker_max() const { return std::nullopt; }
    virtual QString _import_message() const { return {}; }
    virtual QSize _import_card_size() const { return QSize(500, 360); }
    // A member that must confirm the notes it will drop asks here and calls
    // `proceed` only when the user goes on; by default the placement runs at once.
    virtual void _confirm_import(const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels,
                                 std::function<void()> proceed) {
        proceed();
    }
    // "Imported {kept} note(s) from {file name} ({channels})" and the placement's suffix.
    virtual QString _import_log_line(int kept, const QString& file_name, const std::optional<std::vector<int>>& channels,
                                     const QString& suffix) const;

private:
    void _finish_import(const QString& path, const std::vector<MidiNote>& notes,
                        const std::optional<std::vector<int>>& channels);

    std::unique_ptr<SequencerHeaderModel> own_model_;
    SequencerHeaderModel* model_;
};

// The canvas item of a sequencer editor: a proxy at z Z_UI_PROXY with strong
// focus that lets right-button presses through to the canvas, forwards the
// sequencer interface to its editor and answers the node and the UI tick.
class SequencerProxy : public QGraphicsProxyWidget, public nodes::FaceItemApi, public UiTickFaceApi {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    explicit SequencerProxy(QGraphicsItem* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    SequencerEditorFrame* widget_instance() const { return frame_; }
    SequencerHeaderModel* model() const { return frame_ ? &frame_->frame_model() : nullptr; }

    // ---- the node's face item
    bool has_sequence() const override { return frame_ != nullptr; }
    Sequence get_data() const override { return frame_ ? frame_->get_data() : Sequence(); }
    void load_data(const Sequence& data) override {
        if (frame_) frame_->load_data(data);
    }
    bool accepts_size_index() const override { return true; }
    // The widget's resize, skipped when the index is the one last applied.
    void set_size_index(int index) override;
    bool offers_transport() const override { return true; }

    // ---- the UI tick
    bool follow() const override { return frame_ && frame_->frame_model()._follow; }
    void set_active_pattern(int pattern, bool follow_drive) override {
        if (frame_) frame_->set_active_pattern(pattern, follow_drive);
    }
    void set_follow_locked(bool locked) override {
        if (frame_) frame_->set_follow_locked(locked);
    }

    // {"applied": the edit index after the call}.
    Json select_pattern(double index);
    // The rest of the sequencer interface, forwarded to the editor.
    Json loop_info() const { return frame_ ? frame_->loop_info() : Json(); }
    Json set_loop(double length) { return frame_ ? frame_->set_loop(length) : Json(); }
    Json set_mode(double index) { return frame_ ? frame_->set_mode(index) : Json(); }
    Json set_follow(bool flag) { return frame_ ? frame_->set_follow(flag) : Json(); }
    Json set_follow_actions(std::optional<double> order, std::optional<double> start, std::optional<double> end,
                            std::optional<double> repeats) {
        return frame_ ? frame_->set_follow_actions(order, start, end, repeats) : Json();
    }
    std::vector<MidiNote> dump_notes() { return frame_ ? frame_->dump_notes() : std::vector<MidiNote>(); }
    std::vector<int> apply_notes(const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels) {
        return frame_ ? frame_->apply_notes(notes, channels) : std::vector<int>();
    }

    // An editor with a right-click menu of its own: the canvas calls it with the
    // click's scene and screen points; true means the editor handled the click.
    virtual bool offers_context_menu() const { return false; }
    virtual bool show_context_menu(const QPointF& scene_pos, const QPoint& screen_pos) { return false; }

    // Passes a theme change on to the editor's parts (a failing hook is skipped).
    Q_INVOKABLE virtual void _rebuild_palette();

    std::optional<int> _applied_size_idx;

signals:
    void sequence_changed();

protected:
    // Embeds the editor; the member's constructor calls it once.
    void _install(SequencerEditorFrame* widget);
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    void wheelEvent(QGraphicsSceneWheelEvent* event) override;

private:
    // Guarded: the node may hand the widget off for deletion before the proxy goes.
    QPointer<SequencerEditorFrame> frame_;
};

// Builds the editor proxies of the sequencer types the node asks for (the tool
// installs it at start-up).
void install_sequencer_editors();

}  // namespace duderev::helpers
