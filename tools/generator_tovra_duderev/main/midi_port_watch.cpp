/*
 * Polls the engine's port lists on a timer and brings the pickers in line with them. For each
 * direction a tick either collects a finished listing and hands it to apply, or starts a new one
 * if some picker names a port. Apply matches by saved name, releases ports that vanished and
 * announces those that returned or moved to another index. Reopen works apart from the timer and
 * closes and opens a port on request.
 */
#include "tools/generator_tovra_duderev/main/midi_port_watch.h"

#include <QSet>
#include <QTimer>

#include <chrono>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/midi_ui.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {

bool is_output(const faces::NodeMidiPicker* picker) { return picker->direction == QLatin1String("output"); }

// A null canvas is visited as if it were empty, and null or unrelated controls are passed over
// because qobject_cast gives null for them.
template <class Visit>
void for_each_picker(canvas::DuderevCanvas* canvas, Visit visit) {
    if (!canvas) return;
    for (nodes::ModuleNode* node : canvas->all_modules())
        for (faces::FaceControl* c : node->knobs)
            if (auto* picker = qobject_cast<faces::NodeMidiPicker*>(c)) visit(node, picker);
}

}  // namespace

MidiPortWatch::MidiPortWatch(GeneratorTovraDuderevTool& tool) : QObject(&tool), tool_(tool) {
    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("midi_port_watch"));
    timer_->setInterval(POLL_MS);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
}

MidiPortWatch::~MidiPortWatch() { stop(); }

void MidiPortWatch::start() { timer_->start(); }

// A running listing uses a plain pointer to the engine library, so this has to return before that
// library goes away.
void MidiPortWatch::stop() {
    timer_->stop();
    for (auto& listing : listing_)
        if (listing.valid()) listing.wait();
    for (auto& listing : listing_) listing = {};
}

bool MidiPortWatch::any_named(bool output) const {
    bool any = false;
    for_each_picker(tool_.canvas, [&](nodes::ModuleNode*, faces::NodeMidiPicker* picker) {
        // Pickers without a saved name do not count, so a patch that names no port starts no
        // listing.
        any = any || (is_output(picker) == output && !picker->saved_port_name.isEmpty());
    });
    return any;
}

void MidiPortWatch::poll() {
    // A load builds the pickers and routes them itself.
    if (tool_._shutting_down || !tool_.engine_lib || !tool_.canvas || tool_.canvas->building()) return;
    for (const bool output : {false, true}) {
        auto& listing = listing_[output ? 1 : 0];
        if (listing.valid()) {
            // A wait of zero just tests the state and never holds up the UI thread; an unfinished
            // listing is looked at again on the next tick.
            if (listing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
            std::optional<QVariantList> ports;
            // get rethrows what the listing threw. A listing that failed or has no result is
            // dropped, since treating it as an empty list would let go of every named port.
            try {
                ports = listing.get();
            } catch (...) {
            }
            listing = {};
            if (ports) apply(output, *ports);
            continue;
        }
        // Starting and collecting fall on different ticks, so a change shows after two ticks at
        // the earliest in the cycle, about 500 ms with the 250 ms interval.
        if (any_named(output)) listing = GeneratorTovraDuderevTool::_list_midi_ports_apart(tool_.engine_lib.get(), output);
    }
}

// Port -1 releases whatever the node was routed to.
void MidiPortWatch::route(int node_id, bool output, int port) {
    if (output) tool_._sync_midi_output_port(node_id, port);
    else tool_._sync_midi_port(node_id, port);
}

void MidiPortWatch::apply(bool output, const QVariantList& ports) {
    QHash<QString, int> listed;
    for (const QVariant& p : ports) {
        const QVariantList pair = p.toList();
        // Maps name to index. When two devices share a name the later one replaces the earlier, so
        // its index is the one used.
        if (pair.size() >= 2) listed.insert(pair[1].toString(), pair[0].toInt());
    }
    const QString kind = output ? QStringLiteral("MIDI output") : QStringLiteral("MIDI input");
    QSet<QString> reported;
    for_each_picker(tool_.canvas, [&](nodes::ModuleNode* node, faces::NodeMidiPicker* picker) {
        if (is_output(picker) != output || picker->saved_port_name.isEmpty()) return;
        const QString name = picker->saved_port_name;
        const auto found = listed.constFind(name);
        const bool present = found != listed.constEnd();
        if (!present) {
            // Already handled on an earlier poll; without this the port would be released and the
            // warning logged again on each listing.
            if (picker->port_absent) return;
            picker->populate_ports(ports);
            // Let go of the port, so that no other device that takes its place is heard.
            route(node->node_id, output, -1);
            if (!reported.contains(name))
                tool_.context->log(QStringLiteral("%1 '%2' went away; it opens again when it returns.").arg(kind, name),
                                   QStringLiteral("WARN"));
            reported.insert(name);
            return;
        }
        // Nothing to do while the port keeps its index. If another device was unplugged and this
        // one moved from 2 to 1, the picker is refilled below.
        if (!picker->port_absent && int(picker->value) == *found) return;
        const bool returned = picker->port_absent;
        picker->populate_ports(ports);
        // A negative value after refilling means that no port is selected, so there is nothing to
        // announce.
        if (picker->value < 0) return;
        emit picker->midiPortChanged(picker->p_idx, picker->value);
        // A port that merely changed its index is not logged, and several pickers on one port give
        // a single message.
        if (returned && !reported.contains(name))
            tool_.context->log(QStringLiteral("%1 '%2' is back and open again.").arg(kind, name));
        reported.insert(name);
    });
}

void MidiPortWatch::reopen(faces::NodeMidiPicker* picker) {
    if (!picker || picker->saved_port_name.isEmpty() || picker->value < 0 || picker->port_absent) return;
    const bool output = is_output(picker);
    const QString name = picker->saved_port_name;
    // Collected before any routing, so that both passes work on the same set of nodes. With two
    // nodes on a port, closing and opening them one by one would leave the port open throughout,
    // held by the other node.
    QList<QPair<int, faces::NodeMidiPicker*>> holders;
    for_each_picker(tool_.canvas, [&](nodes::ModuleNode* node, faces::NodeMidiPicker* other) {
        if (is_output(other) == output && other->saved_port_name == name && other->value >= 0)
            holders.push_back({node->node_id, other});
    });
    // All of them first: the engine closes a port only when no node is routed to it.
    for (const auto& [node_id, other] : holders) route(node_id, output, -1);
    for (const auto& [node_id, other] : holders) route(node_id, output, int(other->value));
}

}  // namespace duderev
