// The patch editor: a graphics view that shows one scene at a time out of the
// tree of scenes (the root patch and every capsule interior). Every module
// enters a scene through add_node; every structural change publishes the
// whole graph through graph_changed. UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QGraphicsView>
#include <QHash>
#include <QMenu>
#include <QList>
#include <QFont>
#include <QPen>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas_host.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"

class QGraphicsScene;

class QRubberBand;
class QTimer;

namespace duderev::nodes {
class ModuleNode;
class CapsuleNode;
class PortItem;
class WireItem;
class WireRaster;
struct ParamEntry;
struct ParamMapping;
}  // namespace duderev::nodes

namespace duderev::faces {
class FaceControl;
class NodeFilePicker;
}

namespace duderev::canvas {

class GraphPublisherState;
class MinimapView;

// One level above the scene on show.
struct SceneLevel {
    QGraphicsScene* scene = nullptr;
    nodes::CapsuleNode* capsule = nullptr;  // null for the root
    int h_scroll = 0;
    int v_scroll = 0;
};

// The answer of a slot or name check: refused ones name the first conflict.
struct MappingCheck {
    bool accepted = true;
    QString message;
    nodes::ModuleNode* node = nullptr;
    int index = -1;
};

// A saved entry paired with a slot position.
using RestorePair = std::pair<int, nlohmann::ordered_json>;

// "4 → 9, 5 → 12" for the first `shown` wires, then "and N more".
QString dropped_wires_text(const std::vector<std::pair<int, int>>& wires, size_t shown);

// What the last rebuild of a saved canvas could not take as it was saved.
struct LoadReport {
    QStringList placeholders;                    // type names of modules kept as placeholders
    QStringList refused;                         // names of modules their placement rules refused, kept so
    std::vector<std::pair<int, int>> dropped_wires;  // (from id, to id) of wires left out
    bool empty() const { return placeholders.isEmpty() && refused.isEmpty() && dropped_wires.empty(); }
};

class DuderevCanvas : public QGraphicsView, public nodes::NodeHost {
    Q_OBJECT
public:
    explicit DuderevCanvas(CanvasHost* main_app = nullptr, QWidget* parent = nullptr);
    ~DuderevCanvas() override;

    // ---- state
    CanvasHost* main_app = nullptr;
    QGraphicsScene* root_scene = nullptr;
    std::vector<SceneLevel> scene_stack;
    nodes::CapsuleNode* current_capsule = nullptr;
    bool block_broadcast = false;
    bool _restoring_positions = false;

    // The patch as last published (rebuilt by every publication).
    QList<nodes::ModuleNode*> active_hardware_nodes;
    QList<nodes::WireItem*> active_wires;
    QList<nodes::ModuleNode*> active_viz_nodes;
    std::map<int, nodes::ModuleNode*> active_node_index;
    QSet<int> _last_error_nodes;

    QPointF _last_click_pos;

    // Wire drag state.
    nodes::WireItem* active_wire = nullptr;
    nodes::PortItem* start_port = nullptr;
    nodes::PortItem* snapped_port = nullptr;
    QList<nodes::PortItem*> _candidate_ports;
    bool magnetic_wires_enabled = true;
    QString wire_mode = QStringLiteral("show");

    // View state.
    int zoom_level = 0;
    int min_zoom_level = -10;
    int max_zoom_level = 5;
    QString minimap_size = QStringLiteral("Medium");
    bool minimap_visible = false;
    bool dark_mode = false;
    std::optional<QPixmap> _grid_tile;
    std::optional<double> _grid_tile_scale;
    // The tile repeated to a few hundred pixels a side, which is what is
    // blitted: a tiling of the same lines in fewer, longer runs.
    std::optional<QPixmap> _grid_pattern;
    std::optional<QPixmap> _watermark_pixmap;
    // Where the watermark sits in the viewport (empty without one).
    QRect _watermark_rect() const;
    // Where it has pixels that are not transparent, in the same place.
    QRegion _watermark_region() const;
    // The viewport pixels within `area` that module bodies cover whole.
    QRegion _covered_by_modules(const QRect& area) const;
    bool _did_initial_center = false;

    // ---- NodeHost
    double grid_size() const override { return double(grid_size_); }
    bool is_restoring() const override { return _restoring_positions; }
    void sync_sequence(int node_id, const nodes::Sequence& data) override;
    void republish_graph() override { broadcast_graph(); }
    void capsule_description_changed(nodes::CapsuleNode* capsule) override {
        _refresh_capsule_description(capsule);
    }
    // save_snapshot_requested, browse_snapshot_requested, cycle_snapshot_requested
    // and parameter_changed are the signals below.

    // ---- placement
    // Returns the new module, or null when refused (one WARN line through
    // log_requested).
    nodes::ModuleNode* add_node(const QString& node_name, double x, double y,
                                const nlohmann::ordered_json* overrides = nullptr,
                                bool trigger_broadcast = true, QGraphicsScene* target_scene = nullptr,
                                bool defer_layout = false);
    // Places a module from a saved module dictionary (or the first of a list).
    nodes::ModuleNode* spawn_module_data(const nlohmann::ordered_json& data, const QPointF& pos);
    // The catalogue blueprint of a module name, or null.
    const catalogue::Blueprint* _find_blueprint(const QString& name) const;
    static const catalogue::Blueprint* _find_blueprint(const QString& name,
                                                       const std::vector<catalogue::CatalogueItem>& items);
    // Fills a menu with the catalogue's categories and modules.
    void _populate_menu(QMenu* menu, const std::vector<catalogue::CatalogueItem>& items);
    void _populate_menu(QMenu* menu) { _populate_menu(menu, catalogue::MODULE_REGISTRY()); }
    // The right-click menus (each deletes itself on closing): on empty canvas,
    // on a module (or anything on it) and on a wire.
    QMenu* _build_canvas_menu();
    QMenu* _build_module_menu(nodes::ModuleNode* node);
    QMenu* _build_wire_menu(nodes::WireItem* wire);
    // Group, Break, Swap Connections, (Reset Parameters) and the Align submenu.
    void _add_selection_tools(QMenu* menu, nodes::ModuleNode* anchor, bool with_reset);
    // The Align submenu, edge entries only with an anchor; none without a
    // selected module. Entries that cannot act are greyed.
    void _add_align_menu(QMenu* menu, nodes::ModuleNode* anchor);
    // Emits save_module_requested with the module's save record (a capsule's
    // interior included).
    void _emit_save_module(nodes::ModuleNode* node);
    // The right-click menu on show, or null.
    QMenu* context_menu() const { return context_menu_; }

    // Capsule description.
    nodes::ModuleNode* _capsule_description_label(QGraphicsScene* scene,
                                                  nodes::ModuleNode* exclude = nullptr) const;
    static QString _label_text(const nodes::ModuleNode* node);
    void _refresh_capsule_description(nodes::CapsuleNode* capsule);

    void _log(const QString& message, const QString& level = QStringLiteral("INFO")) const;
    QSet<nodes::ModuleNode*> _selected_module_nodes() const;
    // The same modules in the scene's selection order.
    QList<nodes::ModuleNode*> selected_modules_in_order() const;
    // Every item of a scene in its listing order, each capsule followed by the
    // walk of its interior.
    QList<QGraphicsItem*> _get_all_items(QGraphicsScene* scene) const;
    // The scene on show (null before one exists).
    QGraphicsScene* current_scene() const;

    // ---- wiring
    void set_magnetic_wires(bool enabled);
    void apply_wire_mode(const std::optional<QString>& mode = std::nullopt);
    bool _can_connect_port(const nodes::PortItem* port) const;
    bool _would_create_chain_cycle(const nodes::PortItem* from, const nodes::PortItem* target) const;
    void _destroy_wire(nodes::WireItem* wire, bool broadcast = true);
    // Connects two ports with a new wire in `scene` (no publication); the wire
    // starts at `first` and records the module of `second` as destination.
    nodes::WireItem* _connect_ports(nodes::PortItem* first, nodes::PortItem* second, QGraphicsScene* scene);
    void break_selected_connections();
    void swap_selected_connections();
    // Removes the selected modules and wires of the scene on show; one publication.
    void delete_selected();

    // ---- selection tools
    void reset_selected_parameters();
    // Each returns the number of modules moved; one publication when any.
    int align_nodes_to_grid(const QList<nodes::ModuleNode*>& modules);
    // edge: "top", "bottom", "left" or "right"; the anchor stays.
    int align_nodes_to_edge(nodes::ModuleNode* anchor, const QString& edge,
                            const QList<nodes::ModuleNode*>& modules);
    int align_selected_to_grid();
    int align_selected_to_edge(nodes::ModuleNode* anchor, const QString& edge);
    // Modules by node id through the last publication's index, in the given
    // order; ids naming no module are dropped.
    QList<nodes::ModuleNode*> _modules_by_ids(const QList<int>& ids) const;

    // ---- drops
    // Display mode of a Display Multimode to the input type a folder drop follows.
    static const std::map<int, QString>& _FOLDER_DROP_MODE_INLET();
    // The sample picker a folder dropped at this point goes to, or null.
    faces::NodeFilePicker* _folder_drop_target_picker(const QPointF& scene_point) const;

    // ---- reshape and swap
    // Re-points the wires of a module whose ports were rebuilt for its new
    // shape, by port name and synonym; one publication.
    void reshape_dynamic_node(nodes::ModuleNode* node) override;
    // Replaces a module by its catalogue swap partner at the same place, with its
    // name, matching values, automation configuration and wires; one publication.
    // False (the module untouched) when there is no partner or it cannot be placed.
    bool _swap_module(nodes::ModuleNode* node);
    // The partner's parameter entries ("name", "val"), in its order: values carried
    // by slot-and-condition or by name, combos clamped, catalogue defaults elsewhere.
    static nlohmann::ordered_json _remap_params_by_name(const nlohmann::ordered_json& old_values,
                                                        const std::vector<catalogue::ParamSpec>& old_definitions,
                                                        const std::vector<catalogue::ParamSpec>& new_definitions);
    static void _migrate_mappings_by_name(const std::vector<nodes::ParamMapping>& old_mappings,
                                          std::vector<nodes::ParamMapping>& new_mappings);
    // A new wire from an output to an input in the module's scene; publishes nothing.
    nodes::WireItem* _create_swap_wire(nodes::PortItem* output_port, nodes::PortItem* input_port);

    // ---- clipboard
    // The selected modules of the scene on show, with the wires between them, as one
    // "tovra_clipboard" line on the system clipboard; nothing selected: no change.
    void copy_selected();
    void cut_selected();
    // Places the clipboard's modules around the last click, with fresh ids and
    // their wires, left selected; one publication. Foreign text pastes nothing.
    void paste_selected();
    void duplicate_selected();
    // The clipboard document of the selection (also what copy writes).
    nlohmann::ordered_json clipboard_document() const;
    void paste_document(const nlohmann::ordered_json& document);
    // What a module placed from a saved entry (paste, duplicate, module file) takes
    // over beyond its values: mappings by engine index without host slots, Text
    // Book pages, and a capsule's interior with fresh ids.
    void _take_over_saved_content(nodes::ModuleNode* node, const nlohmann::ordered_json& entry);

    // ---- host-automation mappings
    // Slot -1 always passes; 0..511 must not be held by another active mapping
    // anywhere in the patch (the ignored node's mapping at ignore_index aside).
    MappingCheck validate_auto_id(int slot_id, nodes::ModuleNode* ignore_node = nullptr, int ignore_index = -1) const;
    // A trimmed, case-sensitive comparison against the names of active mappings.
    MappingCheck validate_auto_name(const QString& name, nodes::ModuleNode* ignore_node = nullptr,
                                    int ignore_index = -1) const;
    // Every module of the patch: the root scene's and, to any depth, those of
    // every capsule interior.
    QList<nodes::ModuleNode*> all_modules() const;

    // ---- publication
    void broadcast_graph();

    // ---- capsules
    void setScene(QGraphicsScene* scene);
    void enter_capsule(nodes::ModuleNode* capsule);
    void exit_capsule();
    void jump_to_depth(int depth);
    QStringList current_path() const;
    void group_to_capsule();

    // ---- canvas state
    nlohmann::ordered_json get_state() const;
    nlohmann::ordered_json _get_scene_state(QGraphicsScene* scene) const;
    nlohmann::ordered_json _get_current_view_state() const;
    // Replaces the patch. A document that fails validation is refused before
    // anything is cleared: returns false and sets `error` (also logged).
    // Wires it leaves out are logged as one WARN line; `last_load_report`
    // tells what it kept as placeholders and what it dropped.
    bool set_state(const nlohmann::ordered_json& state, bool preserve_view = false, QString* error = nullptr);
    // Rebuilds one scene; returns the id-to-module map of that scene. Throws
    // std::runtime_error on a malformed entry.
    std::map<int, nodes::ModuleNode*> _set_scene_state(QGraphicsScene* scene, const nlohmann::ordered_json& state);
    static std::vector<RestorePair> _restore_pairs(const nlohmann::ordered_json& saved_params,
                                                   const std::vector<std::optional<int>>& target_engine_indexes,
                                                   const std::optional<std::vector<std::optional<QString>>>&
                                                       target_names = std::nullopt);
    static void _restore_mappings_by_eidx(nodes::ModuleNode* node, const nlohmann::ordered_json& saved_mappings,
                                          const QStringList& strip_keys = {});
    // The first problem of a canvas document, or nothing when it is sound.
    static std::optional<QString> validate_state(const nlohmann::ordered_json& state);
    // Filled by every rebuild of saved modules; set_state starts it afresh.
    LoadReport last_load_report;
    // Empties the canvas and the engine; refused (logged) while set_state rebuilds.
    void clear_canvas();
    // True while set_state rebuilds the patch, and for as long as a
    // BuildHold is alive (the caller's work after the rebuild: the engine
    // sync, the re-links, the first undo state). A set_state or clear_canvas
    // reached from a call handled meanwhile is refused.
    bool building() const { return building_ || build_holds_ > 0; }
    // When set, set_state lets the event loop turn about every
    // `build_pump_interval_ms` while it places modules: window-system events
    // and posted calls are handled, user input and timers wait, and the
    // canvas paints nothing until the patch is whole.
    bool pump_while_building = false;
    int build_pump_interval_ms = 40;
    // Lets the event loop turn as set_state does between modules, when
    // pump_while_building is set, a rebuild or a hold is in progress and the
    // interval has passed since the last turn. For the holder's own loops.
    void pump_build();
    // The same while this thread only waits for work on another thread: the
    // loop turns every few milliseconds, so that what a turn handles (a
    // paint) adds little to the time it waited.
    void pump_build_while_waiting();
    // Runs `work` (one engine call that may take long) on a pooled thread
    // while the loop turns as pump_build_while_waiting lets it, and returns
    // (or throws what it threw) when the work has; outside such a build it
    // runs here. The work must not touch the canvas, and what a turn handles
    // makes no engine call meanwhile.
    void beside_the_build(const std::function<void()>& work);
    // Keeps building() true past set_state, until it is destroyed; what
    // waited for the rebuild (after_build) runs once the last hold ends.
    // With `pump`, pump_while_building is set for as long as the hold lives.
    class BuildHold {
    public:
        explicit BuildHold(DuderevCanvas* canvas, bool pump = false);
        ~BuildHold();
        BuildHold(const BuildHold&) = delete;
        BuildHold& operator=(const BuildHold&) = delete;

    private:
        QPointer<DuderevCanvas> canvas_;
        bool pumped_before_ = false;
        bool pump_ = false;
    };
    // Runs `work` from the event loop once the rebuild in progress has ended,
    // or at once when none is.
    void after_build(std::function<void()> work);

    // ---- view
    void set_zoom(int level);
    void zoom_in();
    void zoom_out();
    void reset_zoom();
    nlohmann::ordered_json fit_to_content(double margin = 0.12);
    std::pair<std::optional<QRectF>, int> visible_content_bounds() const;
    // Whether any module of the scene on show lies at least partly in the viewport.
    bool _view_shows_a_module() const;
    // The zoom level at which scroll-bar values (h, v) put the most of the
    // scene's modules in a viewport of the current size, ties going to the
    // level nearest the current one. A level counts only when its view holds
    // a whole module, lies inside one or shows half a module's worth of
    // faces; none when no level does.
    std::optional<int> _saved_view_zoom(QGraphicsScene* scene, int h_scroll, int v_scroll) const;
    static std::optional<int> zoom_framing(const QList<QRectF>& modules, const QPointF& scroll,
                                           const QSizeF& viewport, int current, int min_level, int max_level);
    // The zoom level of the first show on a screen of that device pixel ratio.
    static int launch_zoom_level(double device_pixel_ratio, int min_level, int max_level);
    // The lowest zoom level at which modules draw their faces.
    static int lowest_face_level(int min_level);
    // The highest level that holds every module of the scene on show whole,
    // but never below the faces' level, centred on them; nothing when the
    // view already shows them all with their faces drawn. Returns the level.
    int frame_every_module();
    // After a load: a saved view below the faces' level or with no module in
    // sight, and any view of a read-only patch, is framed anew.
    void frame_loaded_view();
    void _apply_marquee_zoom(const QRect& rect);
    void set_grid(int size);
    int grid() const { return grid_size_; }
    void _rebuild_grid_tile();
    void set_dark_mode(bool on);
    void _rebuild_palette();
    void select_all();
    void save_project();
    // The minimap (created hidden on the root scene) and its placement in the
    // bottom-right corner.
    MinimapView* minimap = nullptr;
    void toggle_minimap(bool visible);
    void set_minimap_size(const QString& size);
    void _update_minimap_geometry();
    // Tab: the quick search at the pointer (or at `global_pos`); the choice is
    // placed at the scene point under it.
    void _show_quick_search(std::optional<QPoint> global_pos = std::nullopt);
    void _on_escape_pressed();
    // Whether a text field of a module face (a value entry, a text editor)
    // holds the keyboard focus; the clipboard keys leave it its own text then.
    bool face_field_has_focus() const;
    QRubberBand* marquee_band() const { return marquee_band_; }

signals:
    void graph_changed(const nlohmann::ordered_json& nodes, const nlohmann::ordered_json& wires,
                       const std::vector<int>& order);
    void parameter_changed(int node_id, int p_idx, double value);
    void text_parameter_changed(int node_id, int p_idx, const QString& text);
    void parameter_stepped(int node_id, int p_idx, int direction);
    void preset_save_requested(int node_id, int p_idx, const QString& name);
    void preset_delete_requested(int node_id, int p_idx);
    void stream_preset_save_requested(int node_id, int p_idx, const QString& url, const QString& name);
    void knob_grab_state_changed(int node_id, int p_idx, bool grabbed);
    void virtual_midi_event(int node_id, int note, bool pressed);
    void file_loaded(int node_id, const QString& path, const QString& sample_root);
    void mapping_changed();
    void midi_port_changed(int node_id, int port);
    void midi_refresh_requested(int node_id, QObject* picker);
    void midi_output_port_changed(int node_id, int port);
    void midi_output_refresh_requested(int node_id, QObject* picker);
    void path_changed(const QStringList& path);
    void log_requested(const QString& message, const QString& level);
    void corvi_edit_began();
    void corvi_edit_ended();
    void file_dropped(const QString& path, const QPointF& scene_pos);
    void save_module_requested(const nlohmann::ordered_json& module);
    // An empty path asks the user for one.
    void load_module_requested(const QPointF& scene_pos, const QString& path);
    void save_snapshot_requested(nodes::ModuleNode* node);
    void browse_snapshot_requested(nodes::ModuleNode* node);
    void cycle_snapshot_requested(nodes::ModuleNode* node, int direction);
    void save_project_requested();
    void zoom_changed(int level);
    void new_project_requested();
    void open_project_requested();
    void save_as_project_requested();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _build_minimap();
    QGraphicsScene* new_root_scene();
    void connect_face_signals(nodes::ModuleNode* node);
    void release_snap();
    // Drops a wire drag in progress (its wire and candidates) without connecting.
    void cancel_wire_drag();
    void finish_wire(QMouseEvent* event);
    void emit_path();
    void on_scene_selection_changed();
    void restore_widget_values(nodes::ModuleNode* node, const nlohmann::ordered_json& entry);
    void register_shortcuts();
    void take_focus_from_items();
    // Rebuilds a scene from saved entries; with `keep_ids` false every module
    // takes a fresh id (module files, drops) and the mapping keys named in
    // `strip_keys` are not restored.
    std::map<int, nodes::ModuleNode*> rebuild_scene(QGraphicsScene* scene, const nlohmann::ordered_json& nodes,
                                                    const nlohmann::ordered_json& wires, bool keep_ids,
                                                    const QStringList& strip_keys);
    // Places a placeholder for a saved module of an unknown type, or (with
    // `refused`) for one its placement rules do not allow where it was saved.
    nodes::ModuleNode* _add_placeholder(const QString& type_name, const nlohmann::ordered_json& entry,
                                        QGraphicsScene* scene, bool refused = false);
    void _log_dropped_wires();
    void _clear_canvas();
    // Lets the event loop turn when a rebuild that pumps has run for
    // `interval_ms` (build_pump_interval_ms when negative) since the last turn.
    void _pump_build(int interval_ms = -1);
    // Queues what waited for the rebuild once nothing holds it any more.
    void _release_after_build();
    bool building_ = false;
    int build_holds_ = 0;
    // True while _pump_build turns the event loop: whatever runs then was
    // reached from a posted call, not from the rebuild's own caller.
    bool pumping_ = false;
    bool broadcast_deferred_ = false;
    // Set while set_state holds the canvas's painting for a rebuild that pumps.
    bool painting_held_ = false;
    // Set while the minimap waits for the end of the build to paint.
    bool minimap_held_ = false;
    QElapsedTimer build_clock_;
    std::vector<std::function<void()>> after_build_;
    void _rebuild_interior_fresh(nodes::CapsuleNode* capsule, const nlohmann::ordered_json& nodes,
                                 const nlohmann::ordered_json& wires);
    bool marquee_modifier(const QMouseEvent* event) const;
    bool zoom_wheel_modifier(const QWheelEvent* event) const;
    // Gives the shared pixmap cache room for the item pictures in sight.
    void make_room_for_item_pictures() const;

    int grid_size_ = 0;
    QRubberBand* marquee_band_ = nullptr;
    QPointer<QMenu> context_menu_;
    QPoint marquee_origin_;
    std::optional<QPoint> middle_pan_;
    QPointer<QGraphicsScene> shown_scene_;
    std::unique_ptr<GraphPublisherState> publisher_;
    QPen grid_pen_;
    QPen caption_pen_;
    QFont caption_font_;
    // The wires at the wire depth, filled together into one image per strip
    // of each band of the area being painted, one raster per strip (see
    // draw_wire_layer).
    std::vector<std::shared_ptr<nodes::WireRaster>> wire_rasters_;
    QRegion paint_region_;
    bool in_paint_event_ = false;
    QTimer* editor_layout_timer_ = nullptr;
    int editor_settle_ = 0;
    // Once the view has stood still a moment, the embedded editors get the
    // layout work their widgets have waiting and the editors near the view
    // their pictures rendered ahead, a little at a time (see
    // helpers/embedded_editors.h).
    void settle_editors_later();
    // Scales the view by the factor, the modules made ready for the new
    // scale first.
    void scale_view(double factor);
    void prepare_for_scale(double scale);
    // The watermark at its opacity, made once: drawing it is then one plain
    // blend instead of one at a constant opacity.
    mutable std::optional<QPixmap> watermark_faded_;
    mutable qint64 watermark_faded_key_ = 0;
    mutable double watermark_faded_opacity_ = -1.0;
    // The watermark's visible pixels as a few rectangles, relative to its
    // corner, and the pixmap they were taken from.
    mutable std::optional<QRegion> watermark_mask_;
    mutable qint64 watermark_mask_key_ = 0;
    void draw_wire_layer(QPainter* painter);
    // Sizes the wire layer's buffers for the whole viewport, so that the
    // first paint of a loaded patch does not spend its time allocating and
    // clearing them.
    void prepare_wire_layer();
    // One raster per paint thread, made when missing; returns the thread count.
    int ensure_wire_rasters();
};

// A port's position among its module's inputs or outputs (0 when not found), and
// the wire kind of its type: 1 "wt", 2 "smp", 3 "spectrum", else 0.
int port_position(const nodes::PortItem* port);
int kind_of(const nodes::PortItem* port);
// The saved entry of a wire between two modules, the module ids under
// "src"/"dst" (or "start_node"/"end_node" for a chain) plus `id_suffix`;
// nothing for a wire without both ends or between two outputs.
std::optional<nlohmann::ordered_json> wire_record(const nodes::WireItem* wire, const std::string& id_suffix);

// Moves freshly pasted modules down and right by one grid step (20 without a
// grid) until none of them sits exactly where an existing module sits.
void shift_off_existing(const QList<nodes::ModuleNode*>& placed, const QList<QPointF>& occupied, int grid);

// Port names of the reshape and swap re-wiring: a side name is "L" or "R",
// alone or with a blank and digits; a mono name is "In" or "Out" the same way.
bool is_channel_side(const QString& name);
QString stereo_sibling(const QString& side_name);
bool is_mono_name(const QString& name);
// The blank and digits after a mono name; empty for the bare name.
QString mono_suffix(const QString& mono_name);
// The port a carried cable lands on: the first unclaimed one of the same
// name, else the first unclaimed one of a synonym set holding the name.
nodes::PortItem* _find_swap_target_port(const QList<nodes::PortItem*>& ports, const QString& old_name,
                                        const QSet<nodes::PortItem*>& claimed);

}  // namespace duderev::canvas
