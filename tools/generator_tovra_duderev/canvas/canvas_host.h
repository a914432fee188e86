// What the canvas needs of the tool that owns it (its `main_app`). The modular
// tool implements it; canvas tests use a small recording host.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev {

class ToolContext;
struct EngineLibrary;

class CanvasHost {
public:
    virtual ~CanvasHost() = default;

    // The tool context: logging and resource paths.
    virtual ToolContext* tool_context() const = 0;
    // The bound engine library, or null while none is loaded.
    virtual EngineLibrary* engine_lib() const = 0;
    // Graph sync: the slot of graph_changed, also called directly with three
    // empty lists when the canvas clears the patch.
    virtual void _sync_cpp_graph(const nlohmann::ordered_json& nodes, const nlohmann::ordered_json& wires,
                                 const std::vector<int>& order) = 0;
    // While true the tool does not refresh the Browser tree after syncs.
    virtual bool block_tree_refresh() const = 0;
    virtual void set_block_tree_refresh(bool on) = 0;
    // Space key on the canvas.
    virtual void toggle_transport_from_shortcut() = 0;
    // A sequencer's engine feed: sends it (_sync_cpp_sequence), marks the patch
    // changed and starts the undo timer. Called after every graph publication
    // for each sequencer module, and when a sequencer editor changes.
    virtual void sync_sequence(int node_id, const std::vector<double>& data) {}

    // The engine binding flags that the visualizer faces test before polling.
    // Whether the patch being opened is one of the program's own read-only
    // patches, whose saved view was made for another window: it opens framed
    // whole instead.
    virtual bool opening_read_only_patch() const { return false; }
    virtual bool _has_get_spectrum() const { return false; }
    virtual bool _has_get_goniometer() const { return false; }
    virtual bool _has_get_stripchart() const { return false; }
    virtual bool _has_rtl_center_freq() const { return false; }
    virtual bool _has_rtl_bandwidth() const { return false; }
    // Radio tuning from a waterfall: whether the tool offers it, and the call
    // (the display's node id, the target frequency in whole hertz).
    virtual bool offers_tune_rtl_from_display() const { return false; }
    virtual void tune_rtl_from_display(int node_id, long long hertz) {}
    // The sample paths of the current patch, for the sample pickers: the
    // patch's own sample folder (empty without a saved patch), a path in the
    // patch-relative form when it lies in the patch's sample folders
    // (unchanged otherwise), and a stored path made absolute (empty when it
    // does not resolve).
    virtual QString _compute_sample_dir() const { return QString(); }
    virtual QString _relativize_sample(const QString& path) const { return path; }
    virtual QString _resolve_sample_path(const QString& path) const { return QString(); }
    // The user's module files: folder relative to "Modules" ("" for the folder
    // itself) to a list of {"name", "path"}.
    virtual nlohmann::ordered_json user_module_cache() const { return nlohmann::ordered_json::object(); }
    // The patch's tag record, or nothing when this host keeps no tag model.
    virtual std::optional<nlohmann::ordered_json> patch_tag_model() const { return std::nullopt; }
};

}  // namespace duderev
