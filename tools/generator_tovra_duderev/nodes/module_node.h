// The editor's instance of one module: ports, one face control per catalogue
// parameter, an optional custom face item, the back panel and the
// host-automation mappings. Built from a catalogue blueprint; lays itself out
// from the blueprint's rows and the current selector values. UI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QGraphicsObject>
#include <QHash>
#include <QIcon>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QPixmap>
#include <QPointer>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_services.h"
#include "node_types.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/helpers/still_text.h"

namespace duderev::faces {
class KeyboardItem;
}

namespace duderev::nodes {

class PortItem;

// A node's own copy of one parameter entry, with the keys saved data adds.
struct ParamEntry : catalogue::ParamSpec {
    ParamEntry() = default;
    ParamEntry(const catalogue::ParamSpec& spec);  // NOLINT: implicit on purpose
    bool has_val = true;  // the entry carries a `val` key
    QString port_name;
    QString sample_root;
};

// The per-node copies of a blueprint's parameter entries.
std::vector<ParamEntry> param_entries_of(const catalogue::Blueprint& blueprint);

// The host-automation mapping of one parameter.
struct ParamMapping {
    QString base_name;
    bool auto_expose = false;
    QString auto_name;
    int auto_id = -1;
    bool preset_bind = true;
    // The keys of a loaded entry that no editor here writes (such as
    // "ui_expose" and "ui_id" for the NKS map), in their saved order; saved
    // again after the five keys above.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();

    // "ui_expose" holds a true value (true, a non-zero number, a non-empty text, list or object).
    bool ui_expose() const;
    // "ui_id" as text: a text as it is, a number in decimal; empty when missing or of another kind.
    QString ui_id() const;
};

// One of the five keys ParamMapping keeps in fields of their own.
bool is_mapping_field(const QString& key);

class ModuleNode : public QGraphicsObject, public faces::ControlHost {
    Q_OBJECT
public:
    ModuleNode(const QString& name, std::optional<PortList> inlets, std::optional<PortList> outlets,
               int type = CAPSULE_TYPE, std::optional<std::vector<ParamEntry>> params = std::nullopt,
               const catalogue::Blueprint* blueprint = nullptr);
    ~ModuleNode() override;

    // The node-id counter shared by every node: the next node takes one more.
    static int node_counter();
    static void set_node_counter(int value);

    enum { Type = QGraphicsItem::UserType + 101 };
    int type() const override { return Type; }

    int node_id = 0;
    QString name;
    QString base_name;
    int cpp_type = CAPSULE_TYPE;
    bool is_hardware = false;
    std::vector<ParamEntry> params;
    const catalogue::Blueprint* blueprint = nullptr;
    QString module_description;
    bool has_keyboard = false;
    bool has_randomizer = false;
    bool has_reveal = true;
    bool is_exportable = true;
    bool is_poly = false;
    bool is_capsule = false;
    bool has_error = false;
    // The engine reported that it cannot build this module's type: the module
    // makes no sound, and its header is dimmed with a tooltip saying so.
    bool engine_silent = false;
    bool is_flipped = false;
    bool is_masked = false;
    std::vector<ParamMapping> param_mappings;
    PortList inlet_types;
    PortList outlet_types;
    QList<PortItem*> inlet_ports;
    QList<PortItem*> outlet_ports;
    QList<faces::FaceControl*> knobs;
    QGraphicsItem* custom_ui_item = nullptr;
    std::unique_ptr<SequencerModel> sequencer_model;
    faces::KeyboardItem* kb_item = nullptr;
    QGraphicsItem* back_panel = nullptr;
    QString snapshot_cursor;
    double width = 0.0;
    double height = 0.0;
    // Visible flag per control position; a missing position counts as visible.
    QHash<int, bool> visibility;

    // Header hit boxes: [left, left + 30) when painted.
    enum HitBox { Reveal, Dice, Reset, SnapshotSave, Browse, Back, Forward, HitBoxCount };
    std::array<std::optional<double>, HitBoxCount> hit_boxes;

    // ControlHost
    QList<faces::FaceControl*> face_controls() const override { return knobs; }
    void _refresh_slots() override;

    // ---- construction helpers
    int _config_param_range(const QString& name) const;
    // Bit i set when live inlet i (of the first 32) is anything but audio.
    quint32 non_signal_in_mask() const;
    bool is_text_label() const { return cpp_type == TEXT_LABEL_TYPE; }
    // The first control of that name, or null.
    faces::FaceControl* control_named(const QString& name) const;
    // The view over the node's scene, when it is a NodeHost.
    NodeHost* host_view() const;

    // ---- layout
    std::optional<int> _selector_index(const QString& selector) const;
    bool condition_holds(const std::vector<catalogue::Condition>& conditions) const;
    void _resolve_slot_visibility();
    virtual void _layout_node();
    void _apply_mask();
    int _sized_vis_initial_size_opt() const;
    void _create_sized_visualizer(int size_opt);
    void _on_sized_vis_size_changed();
    int _sequencer_initial_size_idx() const;
    void _on_sequencer_size_changed();
    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    QRectF visible_face_scene_rect() const;
    // Ports take their places and their wires follow.
    void place_ports();

    // ---- painting and header
    static void rebuild_header_icon_cache();
    static QIcon header_icon(const QString& icon_id, const QColor& color);
    virtual void _rebuild_palette();
    bool has_reset() const;
    bool has_snapshot() const;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
    void set_engine_silent(bool silent);
    // The header's tooltip: the silent note (when the engine does not play the
    // module) and the module's description, either of which may be absent.
    QString header_tooltip() const;
    // The title as painted and the width it may take.
    QString elided_title(double* available_width = nullptr) const;
    const QPixmap& shadow_pixmap() const { return shadow_; }
    // Draws the shadow 6 units below the body.
    void draw_shadow(QPainter* painter) const;

    // Below this scale of the canvas a module paints as a plain body and header
    // band, and its face controls, face items and back panel are not painted.
    // Zoom level -8 (0.23) still shows the faces, so a saved patch that its
    // window framed whole opens with every control in sight.
    static constexpr double LOW_DETAIL_SCALE = 0.2;
    // Hides (low) or shows the face controls, face items and back panel from
    // painting; the ports stay, so wiring works at every zoom. The canvas's
    // view switches it as its zoom crosses LOW_DETAIL_SCALE.
    void set_low_detail(bool low);
    bool low_detail() const { return low_detail_; }
    // Far out a module keeps no cached picture: a plain body draws faster
    // than a picture of it is made and copied, and each zoom step would make
    // one anew. Near, the picture saves painting the face on every pan.
    CacheMode detail_cache_mode() const;
    // Gives the modules whose detail changed during a paint the cache mode
    // of their detail; the canvas calls it once its paint is over.
    static void follow_detail_in_cache_modes();
    // The part of the body that hides whatever lies under it, in item
    // coordinates: within the rounded corners. Empty when the body lets the
    // canvas show through (a translucent theme colour, a faded module).
    QRectF opaque_rect() const;
    // The plain body of low detail (border, body and header colour), in item
    // coordinates; also what the minimap draws of every module.
    void paint_plain(QPainter* painter) const;

    // ---- reshapeable ports
    // The live value of a shape parameter: the first face control of that name
    // holding a value, else the parameter list, clamped into its options; 0 without either.
    int _dynamic_param_value(const QString& name) const;
    // The largest inlet and outlet counts over every shape; nothing for a fixed type.
    std::optional<std::pair<int, int>> _reshapeable_true_max() const;
    // What the engine sizes the module's port buffers by: the true maximum of a
    // reshapeable type, the live counts of any other.
    std::pair<int, int> max_ports() const;
    // Replaces the ports by those of the live shape; the caller has removed their wires.
    void rebuild_ports_from_params();
    void _refresh_count_options_combo(const QString& combo_name, int min_count);
    void _refresh_selected_combo();
    void _refresh_source_combo();
    void _on_dynamic_io_changed();
    void _on_radio_mode_changed();
    void _on_spectral_mode_changed();
    void _on_mode_relayout();
    void _on_midi_mode_changed() { _on_mode_relayout(); }
    void _on_switch_type_changed() { _on_mode_relayout(); }
    // Runs one of the handlers above by its name.
    void run_reshape_handler(const QString& handler);

    // ---- parameters and sequences
    void set_custom_name(const QString& new_name);
    void update_transport(double beat, bool playing);
    void reassert_hardware_links();
    void release_proxy_widgets();
    bool _ensure_back_panel();
    bool _build_lazy_sequencer_widget();
    void _update_keyboard();
    void randomize_parameters();
    void randomize_parameters(std::mt19937& rng);
    void reset_parameters();
    void load_sequence(const Sequence& data);
    std::optional<Sequence> engine_sequence_blob() const;
    std::optional<Sequence> sequence_save_blob() const;
    virtual nlohmann::ordered_json serialize() const;
    // A header click (node coordinates); true when consumed.
    bool handle_header_press(const QPointF& pos);
    void toggle_flip();
    void toggle_mask();

public slots:
    // Sends the sequencer's engine feed through the view over the node's scene.
    void sync_sequence();

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

    // Builds the ports from the entry lists (construction and port sync).
    void build_ports();
    void update_attached_wires();

private:
    // The body's fill for the module's state (error, flipped, plain).
    const QBrush& body_brush() const;
    void build_face_item();
    void build_controls();
    void connect_internal_signals();
    std::optional<FaceItemRequest> face_item_request(bool live) const;
    void layout_front();
    void layout_back();
    void rebuild_shadow();
    void emit_reset_value(faces::FaceControl* control);

    struct Palette {
        QPen border_idle, border_selected, border_hardware, border_error;
        QBrush header_poly, header_mono, header_hw, header_poly_flipped, header_mono_flipped,
            header_hw_flipped, header_error;
        QBrush body_normal, body_flipped, body_error;
        QPen seam, text_bright, text_dim;
        QFont title_font, port_font;
        bool gradient_bodies = false;
        double gradient_height = -1.0;
    } palette_;
    QPixmap shadow_;
    // The last title elided, for the title, font and width it was elided to.
    mutable QString elided_from_, elided_;
    mutable QFont elided_font_;
    mutable double elided_width_ = -1.0;
    helpers::StillText title_text_;
    // The shadow's reach around the body, read from the theme with the
    // palette: the bounding rectangle is asked for far more often than the
    // theme changes.
    double shadow_pad_ = 15.0, shadow_drop_ = 6.0;
    bool low_detail_ = false;
    std::tuple<double, double, double> shadow_key_{-1, -1, -1};
    // The border as a ring and the header band within the rounded outline,
    // for the size, radius, border width and header height they were made
    // for; the outline as a polygon for a hairline border at one scale.
    struct BodyPaths {
        std::tuple<double, double, double, double, double> key{-1, -1, -1, -1, -1};
        QPainterPath ring, header;
        bool header_fits = false;  // the header's foot lies between the corners
        QPolygonF hairline;
        double hairline_scale = -1;
    };
    mutable BodyPaths body_paths_;
    const BodyPaths& body_paths(double radius, double border_width, double header_height, double scale = 0) const;
    // The border over the body: as the pen strokes the rounded outline.
    void draw_border(QPainter* painter, const QPen& border, double radius, double header_height) const;
    std::optional<std::tuple<int, int, int>> keyboard_applied_;
};

}  // namespace duderev::nodes
