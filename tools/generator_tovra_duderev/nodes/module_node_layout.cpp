// Slot visibility and the layout of the front face, the back face and the mask.
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>

#include <algorithm>
#include <cmath>

#include "module_node.h"
#include "port_item.h"
#include "wire_item.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;
using faces::FaceControl;

namespace {

// Decides which controls of a module show and computes the module's size and the places of its
// controls, ports and face item. _layout_node is the way in: it lays out the front or back face,
// sets width and height, then moves the ports and their wires. Control i and parameter entry i
// belong together throughout, and selector values read from the controls decide which entries
// show. The mask is applied last, because the layout passes make items visible again. A change of
// selector can go through _refresh_slots alone, which switches visibility without moving anything.
constexpr int kCellsPerRow = 5;
constexpr double kSideAllowance = 60.0;
constexpr double kLeastHeight = 90.0;
// The port labels are painted from 12 to 62 units in from each side (12 + 50), so an item kept
// inside this margin leaves them uncovered.
constexpr double kPortLabelMargin = 62.0;
// Indexed by the value of the third control; the `idx < 5` test in layout_front has to follow the
// length of this table.
constexpr double kKeyboardScales[] = {1.0, 1.5, 2.0, 4.0, 8.0};

// Null for a control without an entry; callers then treat it as shown, without a slot and one
// column wide.
const ParamEntry* entry_at(const std::vector<ParamEntry>& params, int i) {
    return i >= 0 && i < int(params.size()) ? &params[size_t(i)] : nullptr;
}

QVariant slot_of(const ParamEntry* e) { return e ? e->slot : QVariant(); }

}  // namespace

// Takes the first non-icon entry of that name and truncates its control's live value, so 2.9 gives
// 2. A hidden selector still counts, since visibility is not asked. Empty when no entry matches or
// the entry has no control.
std::optional<int> ModuleNode::_selector_index(const QString& selector) const {
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].is_icon() || params[i].name != selector) continue;
        if (int(i) >= knobs.size()) return std::nullopt;
        return int(std::trunc(faces::_as_float(knobs[int(i)]->current_value())));
    }
    return std::nullopt;
}

// The conditions are joined by "and": an empty list holds, and a selector that cannot be read
// makes the whole list fail.
bool ModuleNode::condition_holds(const std::vector<catalogue::Condition>& conditions) const {
    for (const catalogue::Condition& c : conditions) {
        const auto index = _selector_index(c.selector);
        if (!index || !c.allowed.contains(*index)) return false;
    }
    return true;
}

void ModuleNode::_resolve_slot_visibility() {
    // A list searched with ==, because the slot keys are QVariants of whatever kind the catalogue
    // gives.
    QList<QPair<QVariant, int>> winners;
    auto winner_of = [&](const QVariant& slot) -> int {
        for (const auto& [key, pos] : winners)
            if (key == slot) return pos;
        return -1;
    };
    for (int i = 0; i < knobs.size(); ++i) {
        const ParamEntry* e = entry_at(params, i);
        if (!e || !e->has_slot()) continue;
        // The first entry in parameter order whose conditions hold takes the slot. If none holds,
        // the slot has no winner and its controls are all hidden.
        if (winner_of(e->slot) < 0 && condition_holds(e->show_if)) winners.push_back({e->slot, i});
    }
    for (int i = 0; i < knobs.size(); ++i) {
        const ParamEntry* e = entry_at(params, i);
        bool shown;
        if (!e) shown = true;
        else if (!e->has_slot()) shown = condition_holds(e->show_if);
        else shown = winner_of(e->slot) == i;
        knobs[i]->setVisible(shown);
        visibility[i] = shown;
    }
}

void ModuleNode::_refresh_slots() {
    // On the back face the controls must stay hidden; layout_front resolves the slots again when
    // the module is flipped back.
    if (is_flipped) return;
    _resolve_slot_visibility();
    // Resolving has just made the winners visible, so a masked module has to hide them again.
    if (is_masked) _apply_mask();
}

void ModuleNode::_layout_node() {
    // boundingRect depends on width and height, so the scene must be told before either changes.
    prepareGeometryChange();
    if (is_flipped) layout_back();
    else layout_front();
    update();
}

void ModuleNode::layout_front() {
    if (back_panel) back_panel->setVisible(false);
    for (PortItem* p : inlet_ports) p->setVisible(true);
    for (PortItem* p : outlet_ports) p->setVisible(true);
    for (FaceControl* c : knobs) c->setVisible(true);
    _resolve_slot_visibility();
    if (kb_item) kb_item->setVisible(true);
    if (custom_ui_item) custom_ui_item->setVisible(true);

    const bool overflow = blueprint && blueprint->param_overflow;
    const bool collapse = blueprint && blueprint->collapse_hidden_rows;
    // With overflow the limit is one more than the number of controls, so only new_row can start
    // another row.
    const int wrap = overflow ? int(knobs.size()) + 1 : kCellsPerRow;

    using Cell = QList<int>;
    QList<QList<Cell>> rows;
    QList<Cell> row;
    QVariant open_slot;
    for (int i = 0; i < knobs.size(); ++i) {
        const ParamEntry* e = entry_at(params, i);
        const QVariant slot = slot_of(e);
        // Skipped before open_slot is touched, so a hidden control between two entries of one slot
        // does not split their cell.
        if (collapse && !slot.isValid() && !visibility.value(i, true)) continue;
        const bool new_row = e && e->new_row;
        // Neighbouring entries of one slot share a cell and lie on top of each other. Slots A, A,
        // none, A give the cells {0, 1}, {2}, {3}: the entry without a slot closes A, though A
        // still has one winner across both cells.
        if (slot.isValid() && open_slot.isValid() && slot == open_slot && !row.isEmpty() && !new_row) {
            row.last().push_back(i);
            continue;
        }
        // Counts cells, not their column spans; a row of wide cells widens the module through
        // column_count instead.
        if (row.size() >= wrap || (new_row && !row.isEmpty())) {
            rows.push_back(row);
            row.clear();
        }
        row.push_back(Cell{i});
        open_slot = slot;
    }
    if (!row.isEmpty()) rows.push_back(row);
    if (collapse) {
        QList<QList<Cell>> kept;
        for (const auto& r : rows) {
            bool any = false;
            for (const Cell& cell : r)
                for (int i : cell) any = any || visibility.value(i, true);
            // A row can still be fully hidden here when its slots have no winner.
            if (any) kept.push_back(r);
        }
        rows = kept;
    }

    auto cell_span = [&](const Cell& cell) {
        int span = 1;
        for (int i : cell) {
            const ParamEntry* e = entry_at(params, i);
            // A cell is as wide as its widest control, so whichever one shows has room.
            span = std::max(span, e && e->col_span >= 1 ? e->col_span : 1);
        }
        return span;
    };
    auto row_span = [&](const QList<Cell>& r) {
        int s = 0;
        for (const Cell& cell : r) s += cell_span(cell);
        return s;
    };
    int column_count = 0;
    for (const auto& r : rows) column_count = std::max(column_count, row_span(r));

    const int extra = blueprint ? blueprint->extra_width_cols : 0;
    const double unit = (nc::real("KNOB_WIDTH") + 1) *
                        (blueprint && blueprint->wide_module ? nc::real("WIDE_MODULE_SCALE") : 1.0);
    const int columns = std::max(kCellsPerRow, column_count);
    const double computed_w = kSideAllowance + (columns + extra) * unit;

    const double port_y0 = nc::real("PORT_OFFSET_Y");
    const double spacing = nc::real("PORT_SPACING_Y");
    const double row_h = nc::real("ROW_HEIGHT");
    const int most_ports = int(std::max(inlet_ports.size(), outlet_ports.size()));
    double computed_h = std::max(kLeastHeight, port_y0 + spacing * most_ports);
    if (!rows.isEmpty()) {
        double tallest = 0;
        // Hidden controls are measured too, so the height does not depend on which control of a
        // cell is showing.
        for (const Cell& cell : rows.last())
            for (int i : cell) tallest = std::max(tallest, knobs[i]->size().height());
        double need = port_y0 + row_h * (rows.size() - 1) + std::max(row_h, tallest);
        if (tallest >= 69) need += nc::real("NODE_BOTTOM_PAD");
        computed_h = std::max(computed_h, need);
    }

    const double rows_bottom = port_y0 + row_h * rows.size();
    double w = computed_w;
    double h = computed_h;
    auto fit_item = [&](double item_w, double item_h, double top) {
        w = std::max(computed_w, item_w + 2 * kPortLabelMargin);
        h = std::max(computed_h, top + item_h + 20);
    };
    if (has_keyboard && knobs.size() >= 3 && kb_item) {
        const int idx = int(std::trunc(faces::_as_float(knobs[2]->current_value())));
        const double scale = idx >= 0 && idx < 5 ? kKeyboardScales[idx] : 1.0;
        // The size is set before kb_width and kb_height are read below. Index 2 asks for 480 x
        // 160; an index outside the table falls back to 240 x 80.
        kb_item->set_size(240 * scale, 80 * scale);
        w = std::max(kb_item->kb_width + 40, computed_w);
        h = std::max(computed_h, rows_bottom + kb_item->kb_height + 20);
        kb_item->setPos((w - kb_item->kb_width) / 2, rows_bottom);
    } else if (custom_ui_item) {
        // The item's own scale is applied because boundingRect is in its unscaled coordinates.
        const QSizeF s = custom_ui_item->boundingRect().size() * custom_ui_item->scale();
        const double top = rows.isEmpty() ? port_y0 : rows_bottom;
        fit_item(s.width(), s.height(), top);
        // Centres the item between the label margins: with w = 400 and an item 200 wide, x is 62 +
        // (400 - 124 - 200) / 2 = 100.
        custom_ui_item->setPos(kPortLabelMargin + (w - 2 * kPortLabelMargin - s.width()) / 2, top);
    } else if (sequencer_model) {
        // With a model but no face item, the space of its view is reserved all the same.
        if (auto reserved = sequencer_model->reserved_view_size())
            fit_item(reserved->width(), reserved->height(), rows.isEmpty() ? port_y0 : rows_bottom);
    }
    // A masked text label shrinks to its header, which is why toggle_mask sends text labels
    // through a full layout even when masking. Other modules keep their size.
    if (is_text_label() && is_masked) h = nc::real("NODE_HEADER_HEIGHT");
    width = w;
    height = h;
    place_ports();

    // Extra columns widen the body but not the spread of the controls. With a unit of 50 and 2
    // extra columns, computed_w is 60 + 7 * 50 = 410 and the band is 310; at that width it starts
    // at x = 50.
    const double band = extra > 0 ? computed_w - extra * unit : width;
    const double left = (width - band) / 2;
    double y = port_y0;
    for (const auto& r : rows) {
        const int span = row_span(r);
        const double u = band / (span + 1);
        int before = 0;
        double tallest = row_h;
        for (const Cell& cell : r) {
            const int s = cell_span(cell);
            // Leaves a full unit from each end of the band to the nearest one-column centre. A
            // band of 300 with five single cells has u = 50 and centres at 50, 100 up to 250; a
            // two-column cell in front would be centred at 75.
            const double centre = left + u * (before + s / 2.0 + 0.5);
            for (int i : cell) {
                FaceControl* c = knobs[i];
                // Each control of a cell gets the same centre, so a slot can change its winner
                // without a new layout.
                c->setPos(centre - c->size().width() / 2, y);
                tallest = std::max(tallest, c->size().height());
            }
            before += s;
        }
        y += tallest;
    }
    _apply_mask();
}

void ModuleNode::layout_back() {
    for (PortItem* p : inlet_ports) p->setVisible(false);
    for (PortItem* p : outlet_ports) p->setVisible(false);
    for (FaceControl* c : knobs) c->setVisible(false);
    if (kb_item) kb_item->setVisible(false);
    if (custom_ui_item) custom_ui_item->setVisible(false);
    // back_panel may still be null after this; the size then falls back to NODE_MIN_WIDTH by 40.
    _ensure_back_panel();
    QSizeF panel(0, 0);
    if (back_panel) {
        back_panel->setVisible(true);
        panel = back_panel->boundingRect().size();
    }
    width = std::max(nc::real("NODE_MIN_WIDTH"), panel.width() + 10);
    height = panel.height() + 40;
    // The ports are hidden but still anchor their wires, so they must follow the new width.
    place_ports();
    _apply_mask();
}

void ModuleNode::place_ports() {
    const double y0 = nc::real("PORT_OFFSET_Y");
    const double dy = nc::real("PORT_SPACING_Y");
    for (int i = 0; i < inlet_ports.size(); ++i) inlet_ports[i]->setPos(0, y0 + dy * i);
    // Outlets sit on the right edge, so width must be final before this is called.
    for (int i = 0; i < outlet_ports.size(); ++i) outlet_ports[i]->setPos(width, y0 + dy * i);
    update_attached_wires();
}

void ModuleNode::update_attached_wires() {
    for (const auto* list : {&inlet_ports, &outlet_ports})
        for (PortItem* p : *list)
            for (WireItem* w : p->wires) w->update_path();
}

// Only hides. Unmasking needs _layout_node to show the right items again, as toggle_mask does.
void ModuleNode::_apply_mask() {
    if (!is_masked) return;
    for (FaceControl* c : knobs) c->setVisible(false);
    if (kb_item) kb_item->setVisible(false);
    if (custom_ui_item) custom_ui_item->setVisible(false);
    if (back_panel) back_panel->setVisible(false);
}

int ModuleNode::_sized_vis_initial_size_opt() const {
    for (const ParamEntry& p : params) {
        if (p.is_icon() || p.name != QLatin1String("Size")) continue;
        bool ok = false;
        const double v = p.val.toDouble(&ok);
        if (!ok) return nc::SIZE_SMALL;
        // Without options three sizes are assumed. A stored 7.9 is truncated to 7 and clamped to
        // 2.
        const int count = p.options.isEmpty() ? 3 : int(p.options.size());
        return std::clamp(int(std::trunc(v)), 0, count - 1);
    }
    return nc::SIZE_SMALL;
}

// Overwrites custom_ui_item without deleting it, so the caller must have disposed of the old item.
// Parenting the new one to the module hands over its ownership.
void ModuleNode::_create_sized_visualizer(int size_opt) {
    auto request = face_item_request(true);
    if (!request || !node_services().build_face_item) return;
    request->size_opt = size_opt;
    custom_ui_item = node_services().build_face_item(*this, *request);
    if (custom_ui_item) custom_ui_item->setParentItem(this);
}

void ModuleNode::_on_sized_vis_size_changed() {
    if (!custom_ui_item || !control_named("Size")) return;
    // Fetched before the old item is touched, so a failed request leaves the present one in place.
    const auto request = face_item_request(true);
    if (!request) return;
    QGraphicsItem* old = custom_ui_item;
    // Cleared first, so the member never points at an item being destroyed. removeItem gives
    // ownership back to the caller, hence the delete.
    custom_ui_item = nullptr;
    old->setParentItem(nullptr);
    if (old->scene()) old->scene()->removeItem(old);
    delete old;
    _create_sized_visualizer(request->size_opt);
    _layout_node();
}

// Falls back to 0 when the entry is missing or not a number, and returns the index as stored
// rather than fitted to the options.
int ModuleNode::_sequencer_initial_size_idx() const {
    for (const ParamEntry& p : params) {
        if (p.is_icon() || p.name != QLatin1String("Size")) continue;
        bool ok = false;
        const double v = p.val.toDouble(&ok);
        return ok ? int(std::trunc(v)) : 0;
    }
    return 0;
}

void ModuleNode::_on_sequencer_size_changed() {
    // The cast also yields null when there is no face item. Here the item is resized in place, not
    // rebuilt like the sized visualizer.
    auto* api = dynamic_cast<FaceItemApi*>(custom_ui_item);
    FaceControl* size = control_named("Size");
    if (!api || !api->accepts_size_index() || !size) return;
    api->set_size_index(int(std::trunc(faces::_as_float(size->current_value()))));
    _layout_node();
}

// The module holds its children's drawing (the ports on its edges reach
// past the body), so the scene can pass over a module's children wherever the
// module itself is not.
QRectF ModuleNode::boundingRect() const {
    const double pad = std::max(shadow_pad_, PortItem::kReach);
    // The drop is added to the height alone because the shadow is shifted downwards. With pad 15
    // and drop 6, a 200 x 100 body gives 230 x 136 from (-15, -15), ending at y = 121, where the
    // shadow ends.
    return QRectF(-pad, -pad, width + 2 * pad, height + 2 * pad + shadow_drop_);
}

// The body, and each port's own outline where it stands out of the body: the
// scene finds a port under the pointer only through its module's shape.
QPainterPath ModuleNode::shape() const {
    QPainterPath p;
    // Port outlines overlap the body; the default odd-even rule would turn the overlap into holes
    // that miss the pointer.
    p.setFillRule(Qt::WindingFill);
    const double r = nc::real("NODE_CORNER_RADIUS");
    p.addRoundedRect(QRectF(0, 0, width, height), r, r);
    for (const QList<PortItem*>* side : {&inlet_ports, &outlet_ports})
        for (const PortItem* port : *side)
            if (port->isVisible()) p.addPath(port->mapToParent(port->shape()));
    return p;
}

QRectF ModuleNode::visible_face_scene_rect() const {
    return mapRectToScene(QRectF(0, 0, width, height));
}

}  // namespace duderev::nodes
