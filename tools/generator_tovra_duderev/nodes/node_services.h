// What the node model needs of the subsystems that build faces, sequencer
// editors, back panels and reshaped port layouts, and of the canvas view that
// shows a node. Each of them installs its part at start-up; a missing part
// leaves the node without that item. UI thread only.
#pragma once

#include <QGraphicsItem>
#include <QSizeF>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/helpers/midi_notes.h"

namespace duderev::nodes {

class ModuleNode;
class CapsuleNode;
struct ParamEntry;

using PortList = std::vector<catalogue::PortSpec>;
using Sequence = std::vector<double>;

// The headless data model a sequencer module holds from construction. The
// sequencer operations change the model only; the caller then pushes the
// node's array (`sync_sequence`). Answers are dictionaries with fixed keys.
class SequencerModel {
public:
    using Json = nlohmann::ordered_json;
    using Notes = std::vector<helpers::MidiNote>;

    virtual ~SequencerModel() = default;
    int _size_idx = 0;
    virtual Sequence get_data() const = 0;
    // True when the model took the data, false when it refused it (nothing
    // changed); nothing for a member that gives no result.
    virtual std::optional<bool> load_data(const Sequence& data) = 0;
    // Whether a disk form other than the full data exists.
    virtual bool has_save_data() const { return false; }
    virtual Sequence get_save_data() const { return get_data(); }
    virtual std::optional<QSizeF> reserved_view_size() const { return std::nullopt; }

    // {"length", "unit", "resolution_beats"} of the edit pattern.
    virtual Json loop_info() const { return Json(); }
    // {"applied", "unit", "valid_values"}.
    virtual Json set_loop(double length) { return Json(); }
    // {"applied": 0 or 1}.
    virtual Json set_mode(double index) { return Json(); }
    // {"applied": index} or {"error": text}.
    virtual Json select_pattern(double index) { return Json(); }
    virtual Json set_follow(bool flag) { return Json(); }
    // Omitted values stay; {"applied": {"order", "start", "end", "repeats"}}.
    virtual Json set_follow_actions(std::optional<double> order, std::optional<double> start,
                                    std::optional<double> end, std::optional<double> repeats) {
        return Json();
    }
    virtual Json read_controls() const { return Json(); }

    // The note sequencers (Piano Roll, Pattern Sequencer, Tracker).
    virtual bool has_notes() const { return false; }
    // Stores a pattern record as the edit pattern unless the view mirrors playback.
    virtual void commit_from_view(const Sequence& record) {}
    virtual Notes dump_notes() { return {}; }
    // Replaces the edit pattern's notes (channels: 0-based, none for all);
    // (kept, dropped), the Tracker (kept, dropped by collision, dropped otherwise).
    virtual std::vector<int> apply_notes(const Notes& notes, const std::optional<std::vector<int>>& channels) {
        return {};
    }
};

// What a custom face item may offer its node; items implement what they have.
// An item that edits a sequence also has a Qt signal `sequence_changed()`.
class FaceItemApi {
public:
    virtual ~FaceItemApi() = default;
    virtual bool offers_transport() const { return false; }
    virtual void update_transport(double beat, bool playing, bool powered) {}
    virtual void clear_monitor() {}
    virtual bool accepts_size_index() const { return false; }
    virtual void set_size_index(int index) {}
    virtual bool has_sequence() const { return false; }
    virtual Sequence get_data() const { return {}; }
    virtual bool has_save_data() const { return false; }
    virtual Sequence get_save_data() const { return get_data(); }
    virtual void load_data(const Sequence& data) {}
};

// The custom face item the node asks for: `kind` is the face class name
// ("VectorScopeUIItem", "SpectrumUIItem", "VUMeterItem", ...).
struct FaceItemRequest {
    QString kind;
    int node_id = 0;
    int size_opt = 0;
    bool stereo = false;
    bool xy = false;
    bool correlation = false;
    bool flipped = false;
};

// The view over a node's scene (the canvas), as far as nodes talk to it.
class NodeHost {
public:
    virtual ~NodeHost() = default;
    virtual double grid_size() const { return 0.0; }
    virtual bool is_restoring() const { return false; }
    virtual void save_snapshot_requested(ModuleNode* node) {}
    virtual void browse_snapshot_requested(ModuleNode* node) {}
    virtual void cycle_snapshot_requested(ModuleNode* node, int direction) {}
    // Sends a sequencer's engine feed, marks the patch changed, starts the undo timer.
    virtual void sync_sequence(int node_id, const Sequence& data) {}
    virtual void republish_graph() {}
    // Re-points the node's wires onto its rebuilt ports and publishes once.
    virtual void reshape_dynamic_node(ModuleNode* node) {}
    virtual void capsule_description_changed(CapsuleNode* capsule) {}
    // A face control changed a parameter through a path the canvas did not connect.
    virtual void parameter_changed(int node_id, int p_idx, double value) {}
};

struct NodeServices {
    std::function<QGraphicsItem*(ModuleNode&, const FaceItemRequest&)> build_face_item;
    std::function<std::unique_ptr<SequencerModel>(int type)> build_sequencer_model;
    std::function<QGraphicsItem*(ModuleNode&, SequencerModel&)> build_sequencer_editor;
    std::function<QGraphicsItem*(ModuleNode&)> build_rava_face;
    // The back panel; its bounding size gives the back face's size.
    std::function<QGraphicsItem*(ModuleNode&)> build_back_panel;
    // The current shape of a reshapeable family; nothing for other types.
    std::function<std::optional<std::pair<PortList, PortList>>(int type, const std::vector<ParamEntry>&)>
        reshape_ports;
    // Runs a reshape handler by name ("_on_dynamic_io_changed", "_on_mode_relayout",
    // "_refresh_selected_combo", ...).
    std::function<void(ModuleNode&, const QString& handler)> reshape_handler;
    // The node class of a type that has its own (the script modules), built
    // from the node's parameter entries and its saved record (null for a new
    // module); null when the type uses ModuleNode.
    std::function<ModuleNode*(const QString& name, const catalogue::Blueprint&, const std::vector<ParamEntry>&,
                              const nlohmann::ordered_json* saved)>
        build_module_node;
};

NodeServices& node_services();

}  // namespace duderev::nodes
