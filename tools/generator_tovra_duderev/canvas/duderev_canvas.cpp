// The canvas itself: construction, catalogue lookups, the Add Module menu,
// add_node with its placement rules, and the face-signal forwarding.
#include "duderev_canvas.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"
#include "tools/generator_tovra_duderev/nodes/reshape_layouts.h"

#include <QAction>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QMenu>
#include <QRubberBand>
#include <QPainter>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTimer>

#include <unordered_map>

#include "canvas_json.h"
#include "canvas_publisher.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"
#include "tools/tool_context.h"

namespace duderev::canvas {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;
using catalogue::WidgetKind;
using nodes::CapsuleNode;
using nodes::ModuleNode;

namespace {

// For these kinds add_node treats a saved null as a value in its own right. For the other kinds a
// null leaves the blueprint's value in place.
bool is_text_widget_kind(WidgetKind k) {
    return k == WidgetKind::File || k == WidgetKind::Text || k == WidgetKind::LineEdit ||
           k == WidgetKind::StringCombo;
}

// Placing one of these types in the capsule in view makes add_node sync the capsule's ports. A new
// type that should do the same has to be listed here.
bool is_capsule_io_type(int type) {
    return type == nodes::CAPSULE_IN_TYPE || type == nodes::CAPSULE_OUT_TYPE || type == nodes::RADIO_TYPE ||
           type == nodes::CAPSULE_MIDI_IN_TYPE || type == nodes::CAPSULE_MIDI_OUT_TYPE ||
           type == nodes::MIDI_WIRELESS_TYPE;
}

}  // namespace

DuderevCanvas::DuderevCanvas(CanvasHost* host, QWidget* parent) : QGraphicsView(parent), main_app(host) {
    block_broadcast = false;
    setAcceptDrops(true);
    nodes::install_reshape_services();
    back_panel::install_back_panel_service();

    // The root scene must exist before setScene. It is also what add_node compares its target with
    // to tell the top layer from a capsule's interior.
    root_scene = new_root_scene();
    setScene(root_scene);

    setBackgroundBrush(nc::color("COLOR_UI_DARK"));
    setRenderHint(QPainter::Antialiasing);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    // The background fills every pixel it paints. Said so, a scroll moves the
    // viewport's pixels and paints only the strip that came into sight; the
    // window's style sheet turns off the background fill that would say it
    // otherwise, and every scroll step would repaint the whole viewport.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRubberBandSelectionMode(Qt::IntersectsItemShape);
    _rebuild_palette();
    zoom_level = 0;
    min_zoom_level = nc::integer("ZOOM_MIN");
    max_zoom_level = nc::integer("ZOOM_MAX");
    // The band is a child of the viewport, so its geometry shares the coordinates of the mouse
    // events and the viewport deletes it. It stays hidden until a marquee starts, because the
    // mouse handlers read a visible band as a marquee in progress.
    marquee_band_ = new QRubberBand(QRubberBand::Rectangle, viewport());
    marquee_band_->hide();
    register_shortcuts();
    _build_minimap();

    const double center = nc::real("CANVAS_CENTER");
    // Until the first click, a module chosen from the menu is placed at the centre of the canvas.
    _last_click_pos = QPointF(center, center);

    // The logo is rendered once into a pixmap, so painting it later needs no SVG work. If the
    // host, its context, the file or a valid SVG is lacking, the pixmap stays empty and
    // construction carries on.
    if (main_app && main_app->tool_context()) {
        const QString logo = main_app->tool_context()->resource_path(nc::text("ASSET_LOGO_SVG"));
        if (!logo.isEmpty() && QFileInfo::exists(logo)) {
            QSvgRenderer renderer(logo);
            if (renderer.isValid()) {
                const int side = nc::integer("WATERMARK_SIZE");
                QPixmap pix(side, side);
                pix.fill(Qt::transparent);
                QPainter p(&pix);
                p.setRenderHint(QPainter::Antialiasing);
                renderer.render(&p);
                // The painter has to finish before the pixmap it draws on is copied.
                p.end();
                _watermark_pixmap = pix;
            }
        }
    }

    // Emitted from the event loop, not from the constructor, so that whoever creates the canvas
    // can connect to it first. With this as the context object, the timer does nothing if the
    // canvas is gone by then.
    QTimer::singleShot(0, this, [this] { emit_path(); });
}

DuderevCanvas::~DuderevCanvas() {
    // Scenes go before the view so that no item reaches a half-destroyed canvas.
    QGraphicsView::setScene(nullptr);
    // The scene is also a child of the canvas by its parent pointer. Deleting it here takes it off
    // that list, so the base class does not delete it again.
    delete root_scene;
    root_scene = nullptr;
}

// The scene gets a fixed square whose origin is its top left corner, so it does not grow with its
// items. It is parented to the canvas.
QGraphicsScene* DuderevCanvas::new_root_scene() {
    auto* scene = new QGraphicsScene(this);
    const double size = nc::real("CANVAS_SIZE");
    // Without an index, lookups walk all items, but moving or adding one costs no index upkeep.
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    scene->setSceneRect(0, 0, size, size);
    return scene;
}

QGraphicsScene* DuderevCanvas::current_scene() const { return QGraphicsView::scene(); }

// ---------------------------------------------------------------- lookups

const catalogue::Blueprint* DuderevCanvas::_find_blueprint(const QString& name) const {
    // The flat index, built on first use; the first module of a name wins.
    static const std::unordered_map<QString, const catalogue::Blueprint*>* index = [] {
        // The map is built once and kept for the life of the process. It stores pointers into the
        // registry, so the registry must not move or drop its blueprints afterwards, and a module
        // added later would not be found.
        auto* map = new std::unordered_map<QString, const catalogue::Blueprint*>();
        QStringList path;
        catalogue::walk_blueprints(
            catalogue::MODULE_REGISTRY(),
            [&](const catalogue::Blueprint& bp, const QStringList&) { map->emplace(bp.name, &bp); }, path);
        return map;
    }();
    const auto it = index->find(name);
    return it == index->end() ? nullptr : it->second;
}

const catalogue::Blueprint* DuderevCanvas::_find_blueprint(const QString& name,
                                                           const std::vector<catalogue::CatalogueItem>& items) {
    // Walks the given tree depth first and returns the first blueprint of that name, or null. The
    // pointer still belongs to the catalogue, so the caller must not delete it.
    for (const catalogue::CatalogueItem& item : items) {
        if (item.is_blueprint()) {
            if (item.blueprint->name == name) return item.blueprint.get();
        } else if (const catalogue::Blueprint* bp = _find_blueprint(name, item.children)) {
            return bp;
        }
    }
    return nullptr;
}

// Turns the catalogue tree into nested menus: a blueprint becomes an action, and any other entry a
// submenu filled by the same method.
void DuderevCanvas::_populate_menu(QMenu* menu, const std::vector<catalogue::CatalogueItem>& items) {
    for (const catalogue::CatalogueItem& item : items) {
        if (item.is_blueprint()) {
            const QString module = item.blueprint->name;
            QAction* action = menu->addAction(module);
            // The name is copied into the lambda, but the position is read when the action fires.
            // The module thus lands at the latest press, not where the cursor was when the menu
            // was built.
            connect(action, &QAction::triggered, this,
                    [this, module] { add_node(module, _last_click_pos.x(), _last_click_pos.y()); });
        } else {
            _populate_menu(menu->addMenu(item.name), item.children);
        }
    }
}

// ---------------------------------------------------------------- helpers

void DuderevCanvas::_log(const QString& message, const QString& level) const {
    if (!main_app) return;
    ToolContext* context = main_app->tool_context();
    if (!context) return;
    // A logger that throws must not disturb the canvas operation that wanted to report something,
    // so the exception ends here.
    try {
        context->log(message, level);
    } catch (...) {
    }
}

// Returns the selected modules of the scene in view only. The set has no fixed order, so callers
// must not rely on which module comes first.
QSet<ModuleNode*> DuderevCanvas::_selected_module_nodes() const {
    QSet<ModuleNode*> out;
    QGraphicsScene* scene = current_scene();
    if (!scene) return out;
    for (QGraphicsItem* item : scene->selectedItems())
        if (auto* node = dynamic_cast<ModuleNode*>(item)) out.insert(node);
    return out;
}

// Lists the scene's items and, straight after each capsule, everything inside it, down through
// nested capsules. A null scene gives an empty list.
QList<QGraphicsItem*> DuderevCanvas::_get_all_items(QGraphicsScene* scene) const {
    QList<QGraphicsItem*> out;
    if (!scene) return out;
    for (QGraphicsItem* item : scene->items()) {
        out.push_back(item);
        if (auto* capsule = dynamic_cast<CapsuleNode*>(item); capsule && capsule->inner_scene)
            out.append(_get_all_items(capsule->inner_scene));
    }
    return out;
}

// Finds the label that supplies a capsule's description: type and name must both match, and the
// one highest on the canvas wins. Of labels at y 40 and y 120, the one at 40 is returned. A module
// passed as exclude is ignored, and null means there is no such label.
ModuleNode* DuderevCanvas::_capsule_description_label(QGraphicsScene* scene, ModuleNode* exclude) const {
    if (!scene) return nullptr;
    ModuleNode* best = nullptr;
    for (QGraphicsItem* item : scene->items()) {
        auto* node = dynamic_cast<ModuleNode*>(item);
        if (!node || node == exclude || node->cpp_type != nodes::TEXT_LABEL_TYPE) continue;
        if (node->name != nodes::CAPSULE_DESCRIPTION_NAME) continue;
        if (!best || node->pos().y() < best->pos().y()) best = node;
    }
    return best;
}

// Reads the control named "Text", or the first control if none has that name. A missing node,
// control or value gives an empty string, so callers need no checks of their own.
QString DuderevCanvas::_label_text(const ModuleNode* node) {
    if (!node) return {};
    faces::FaceControl* widget = node->control_named(QStringLiteral("Text"));
    if (!widget && !node->knobs.isEmpty()) widget = node->knobs.first();
    if (!widget) return {};
    const QVariant v = widget->current_value();
    return v.isValid() ? v.toString() : QString();
}

// Takes the description from the label inside the capsule, or returns to the default when no label
// is left. It therefore has to run after a label is added as well as after one is deleted.
void DuderevCanvas::_refresh_capsule_description(CapsuleNode* capsule) {
    if (!capsule) return;
    if (ModuleNode* label = _capsule_description_label(capsule->inner_scene))
        capsule->module_description = _label_text(label);
    else
        capsule->module_description = capsule->default_description;
    capsule->update();
}

// ---------------------------------------------------------------- placement

ModuleNode* DuderevCanvas::add_node(const QString& node_name, double x, double y, const Json* overrides,
                                    bool trigger_broadcast, QGraphicsScene* target_scene, bool defer_layout) {
    // Without an explicit target the node goes into the scene in view. All checks that can refuse
    // it come before anything is built, so a refusal returns null and leaves the scenes untouched.
    QGraphicsScene* target = target_scene ? target_scene : current_scene();
    if (!target) return nullptr;
    const bool on_root = target == root_scene;

    const catalogue::Blueprint* bp = _find_blueprint(node_name);
    if (!bp) {
        emit log_requested(QStringLiteral("Unknown module '%1' — not in this build's registry; skipped. "
                                          "(Saved with a different version?)")
                               .arg(node_name),
                           QStringLiteral("WARN"));
        return nullptr;
    }
    // The two placement rules mirror each other: root_only modules are refused in every scene but
    // the root, and capsule_only modules are refused on the root.
    if (bp->root_only && !on_root) {
        emit log_requested(QStringLiteral("%1 modules are not allowed inside Capsules. They must live on the top layer.")
                               .arg(node_name),
                           QStringLiteral("WARN"));
        return nullptr;
    }
    if (bp->capsule_only && on_root) {
        emit log_requested(QStringLiteral("Capsule IO modules are allowed only within Capsules."),
                           QStringLiteral("WARN"));
        return nullptr;
    }
    if (bp->singleton && root_scene) {
        for (QGraphicsItem* item : root_scene->items()) {
            auto* other = dynamic_cast<ModuleNode*>(item);
            // The comparison uses base_name because name may hold a display title taken from saved
            // data. A renamed singleton still counts.
            if (other && other->base_name == node_name) {
                emit log_requested(QStringLiteral("Only one %1 is allowed per Tovra.").arg(node_name),
                                   QStringLiteral("WARN"));
                return nullptr;
            }
        }
    }
    const bool has_overrides = overrides && overrides->is_object();
    // The saved display name matters before the node exists, since it is what turns a text label
    // into a Capsule Description.
    QString effective_name = node_name;
    if (has_overrides && overrides->contains("name") && (*overrides)["name"].is_string())
        effective_name = json_text((*overrides)["name"]);
    // A capsule may hold one description label. The test looks for one already in the target
    // scene, so it has to run before the new node is added.
    if (bp->type == nodes::TEXT_LABEL_TYPE && effective_name == nodes::CAPSULE_DESCRIPTION_NAME && !on_root &&
        dynamic_cast<nodes::CapsuleScene*>(target) && _capsule_description_label(target)) {
        emit log_requested(QStringLiteral("Only one Capsule Description allowed per Capsule"), QStringLiteral("WARN"));
        return nullptr;
    }

    // Parameters: the node's own copies, with saved values paired in.
    std::vector<nodes::ParamEntry> params = nodes::param_entries_of(*bp);
    if (has_overrides && overrides->contains("params") && (*overrides)["params"].is_array()) {
        // Both lists get one entry per blueprint parameter, so a position in them is also a
        // position in params. Parameters without an engine index and icons without a usable name
        // are entered as empty, which keeps the positions aligned.
        std::vector<std::optional<int>> indexes;
        std::vector<std::optional<QString>> names;
        for (const catalogue::ParamSpec& p : bp->params) {
            indexes.push_back(p.engine_idx >= 0 ? std::optional<int>(p.engine_idx) : std::nullopt);
            names.push_back(p.is_icon() ? std::nullopt : std::optional<QString>(p.name));
        }
        for (const RestorePair& pair : _restore_pairs((*overrides)["params"], indexes, names)) {
            // Pairs whose position lies outside the parameter list are skipped, so saved data with
            // entries that find no place cannot write past the end.
            if (pair.first < 0 || pair.first >= int(params.size())) continue;
            nodes::ParamEntry& entry = params[size_t(pair.first)];
            const Json& saved = pair.second;
            // A saved parameter is either an object with a val field or a bare value. Both {"val":
            // 0.5} and 0.5 set the entry, and has_val marks it as restored. A bare null leaves the
            // blueprint's value.
            if (saved.is_object()) {
                if (saved.contains("val") && !saved["val"].is_null()) {
                    entry.val = json_to_variant(saved["val"]);
                    entry.has_val = true;
                } else if (is_text_widget_kind(entry.widget)) {
                    entry.val = QString();
                    entry.has_val = true;
                }
                if (saved.contains("port_name") && saved["port_name"].is_string())
                    entry.port_name = json_text(saved["port_name"]);
                if (saved.contains("sample_root") && saved["sample_root"].is_string())
                    entry.sample_root = json_text(saved["sample_root"]);
            } else if (!saved.is_null()) {
                entry.val = json_to_variant(saved);
                entry.has_val = true;
            }
        }
    }

    ModuleNode* node = nullptr;
    // Capsules are built here directly. For other types the installed service is asked first, and
    // a plain ModuleNode stands in when there is no service or it returns null.
    if (bp->type == nodes::CAPSULE_TYPE)
        node = new CapsuleNode(node_name, bp->inlets, bp->outlets, params, bp);
    else if (const auto& build = nodes::node_services().build_module_node)
        node = build(node_name, *bp, params, has_overrides ? overrides : nullptr);
    if (!node) node = new ModuleNode(node_name, bp->inlets, bp->outlets, bp->type, params, bp);

    if (has_overrides) {
        // The flags are set before the next steps because the one after them reads is_masked: a
        // masked node does not get its sequencer widget here.
        node->is_flipped = json_bool(overrides->value("is_flipped", Json(false)));
        node->is_masked = json_bool(overrides->value("is_masked", Json(false)));
    }
    if (!node->is_masked) node->_build_lazy_sequencer_widget();
    if (!defer_layout) node->_layout_node();
    if (has_overrides && overrides->contains("name") && (*overrides)["name"].is_string()) {
        const QString display = json_text((*overrides)["name"]);
        // The node already carries its base name, so it is renamed only when the saved title
        // differs. The back panel gets the title in either case.
        if (display != node->base_name) {
            node->name = display;
            node->update();
        }
        if (auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(node->back_panel)) panel->set_title_silently(display);
    }
    if (has_overrides && overrides->contains("sequence_data") && (*overrides)["sequence_data"].is_array())
        node->load_sequence(json_numbers((*overrides)["sequence_data"]));

    // Connected after the saved parameters and sequence are in, so signals raised while loading
    // them are not forwarded as edits. It comes before the node enters the scene, so signals
    // raised from then on are heard.
    connect_face_signals(node);

    target->addItem(node);
    node->setPos(x, y);

    // An IO module changes the ports of the capsule around it. The sync covers the capsule in view
    // only, so a node placed into some other scene does not trigger it.
    if (is_capsule_io_type(node->cpp_type) && target == current_scene() && current_capsule)
        current_capsule->sync_ports();
    if (node->cpp_type == nodes::TEXT_LABEL_TYPE && node->name == nodes::CAPSULE_DESCRIPTION_NAME) {
        if (auto* inner = dynamic_cast<nodes::CapsuleScene*>(target))
            _refresh_capsule_description(inner->owner_capsule);
    }
    // A caller that still has content to load passes false and publishes later by itself, as
    // spawn_module_data does.
    if (trigger_broadcast) broadcast_graph();
    return node;
}

// Forwards the signals of the node's controls as canvas signals that carry the node's id. The
// lambdas read node_id when a signal fires, so an id given to the node after this call is the one
// sent. Calling it twice on one node would forward every signal twice.
void DuderevCanvas::connect_face_signals(ModuleNode* node) {
    using faces::FaceControl;
    for (FaceControl* c : node->knobs) {
        // Icons are skipped altogether, so none of the connections below exist for them.
        if (c->is_icon()) continue;
        connect(c, &FaceControl::fileSelected, this, [this, node, c](int, const QString& path) {
            auto* picker = qobject_cast<faces::NodeFilePicker*>(c);
            emit file_loaded(node->node_id, path, picker ? picker->sample_root : QString());
        });
        // This is connected ahead of the feedback case below, so for such a control
        // parameter_changed goes out before the graph is published again.
        connect(c, &FaceControl::valueChanged, this,
                [this, node](int p, double v) { emit parameter_changed(node->node_id, p, v); });
        // Only the control with engine index 0 on this type needs a new graph. The broadcast waits
        // for the event loop, so it runs after all handlers of the current change have returned.
        if (node->cpp_type == nodes::CV_TOOLS_TYPE && c->engine_idx == 0) {
            // The Operation decides whether the module is a feedback seam.
            connect(c, &FaceControl::valueChanged, this,
                    [this](int, double) { QTimer::singleShot(0, this, [this] { broadcast_graph(); }); });
        }
        connect(c, &FaceControl::textChangedSignal, this,
                [this, node](int p, const QString& t) { emit text_parameter_changed(node->node_id, p, t); });
        connect(c, &FaceControl::stepSignal, this,
                [this, node](int p, int d) { emit parameter_stepped(node->node_id, p, d); });
        connect(c, &FaceControl::presetSaveRequested, this,
                [this, node](int p, const QString& n) { emit preset_save_requested(node->node_id, p, n); });
        connect(c, &FaceControl::streamPresetSaveRequested, this,
                [this, node](int p, const QString& url, const QString& n) {
                    emit stream_preset_save_requested(node->node_id, p, url, n);
                });
        connect(c, &FaceControl::presetDeleteRequested, this,
                [this, node](int p) { emit preset_delete_requested(node->node_id, p); });
        auto* picker = qobject_cast<faces::NodeMidiPicker*>(c);
        // A control that is not a MIDI picker has a null picker here and takes the input branch,
        // as does a picker with any direction other than "output". The value arrives as a double
        // and is passed on as a whole number.
        connect(c, &FaceControl::midiPortChanged, this, [this, node, picker](int, double v) {
            if (picker && picker->direction == QLatin1String("output"))
                emit midi_output_port_changed(node->node_id, int(v));
            else
                emit midi_port_changed(node->node_id, int(v));
        });
        connect(c, &FaceControl::refreshRequested, this, [this, node, picker, c](int p) {
            if (picker && building()) {
                // The first listing of a picker placed by a rebuild: the
                // rebuild's caller lists the devices once for all its pickers
                // afterwards; asked again only if that did not happen.
                const QPointer<faces::NodeMidiPicker> waiting(picker);
                // The QPointer turns null if the picker is deleted before the callback runs, in
                // which case nothing is asked. Emitting the signal again leads back into this same
                // handler.
                after_build([waiting, p] {
                    if (waiting && !waiting->_populated_once) emit waiting->refreshRequested(p);
                });
                return;
            }
            if (picker && picker->direction == QLatin1String("output"))
                emit midi_output_refresh_requested(node->node_id, c);
            else
                emit midi_refresh_requested(node->node_id, c);
        });
        connect(c, &FaceControl::grabStateChanged, this,
                [this, node](int p, bool g) { emit knob_grab_state_changed(node->node_id, p, g); });
    }
    // Only some nodes have a keyboard. Press and release share one canvas signal and differ in its
    // last argument, true for pressed and false for released.
    if (node->kb_item) {
        connect(node->kb_item, &faces::KeyboardItem::note_pressed, this,
                [this, node](int note) { emit virtual_midi_event(node->node_id, note, true); });
        connect(node->kb_item, &faces::KeyboardItem::note_released, this,
                [this, node](int note) { emit virtual_midi_event(node->node_id, note, false); });
    }
}

// Places one module from saved data and returns it selected, or returns null. The selection is
// cleared first, so it is lost even when the data turns out to be unusable.
ModuleNode* DuderevCanvas::spawn_module_data(const Json& input, const QPointF& pos) {
    if (QGraphicsScene* scene = current_scene()) scene->clearSelection();
    Json data = input;
    // Of a list only the first entry is used, and it is copied out before data, which holds it, is
    // overwritten. An empty list becomes an empty object and is turned away by the name test
    // below.
    if (data.is_array()) data = data.empty() ? Json::object() : Json(data.front());
    if (!data.is_object()) return nullptr;
    QString name;
    // The base name is preferred because name may be a title chosen by the user, which the
    // catalogue would not find.
    if (data.contains("base_name") && data["base_name"].is_string()) name = json_text(data["base_name"]);
    else if (data.contains("name") && data["name"].is_string()) name = json_text(data["name"]);
    else name = QStringLiteral("Unknown");
    // Data without a usable name ends here without a log message, whereas a name the catalogue
    // does not know is reported by add_node.
    if (name.isEmpty() || name == QLatin1String("Unknown")) return nullptr;

    // The broadcast is held back so that the one below covers the node together with its saved
    // content, and listeners do not see it half loaded.
    ModuleNode* node = add_node(name, pos.x(), pos.y(), &data, false);
    if (!node) return nullptr;
    _take_over_saved_content(node, data);
    node->setSelected(true);
    broadcast_graph();
    return node;
}

}  // namespace duderev::canvas
