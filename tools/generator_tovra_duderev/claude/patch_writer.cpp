/*
 * Turns the loosely typed JSON arguments of a tool call into a live module and a port position on
 * it. An id is first reduced to an integer and looked up in the canvas's node index; the node
 * found there can then be passed on to have its port resolved. A failed lookup comes back as a
 * message in the result, and nothing on the canvas is changed.
 */
#include "patch_writer.h"

#include <QString>

#include <cmath>

#include "literal_text.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::claude {

using nodes::ModuleNode;
using nodes::PortItem;

std::optional<long long> node_id_integer(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound sits just under 2^63, so the cast below cannot overflow; -3.7 gives -3.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return (long long)std::trunc(d);
    }
    if (v.is_string()) {
        QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        if (t.startsWith('+')) t.remove(0, 1);
        bool ok = false;
        const long long n = t.toLongLong(&ok, 10);
        // For "+ 5" a blank is left once the sign is gone; the conversion would skip it, so the
        // blank test is what refuses such text.
        if (ok && !t.isEmpty() && !t.contains(' ')) return n;
    }
    return std::nullopt;
}

std::string no_node_text(const Json& node_id) {
    return "no node with id " + plain_text(node_id) + " in the current patch";
}

NodeLookup find_node(canvas::DuderevCanvas* canvas, const Json& node_id) {
    NodeLookup out;
    const auto id = node_id_integer(node_id);
    // The range is checked before narrowing, or 4294967297 would wrap to 1 and find another node.
    if (canvas && id && *id >= INT_MIN && *id <= INT_MAX) {
        auto it = canvas->active_node_index.find(int(*id));
        if (it != canvas->active_node_index.end() && it->second) {
            out.node = it->second;
            return out;
        }
    }
    out.error = no_node_text(node_id);
    return out;
}

// The node must not be null, so test the result of find_node first.
PortLookup resolve_live_port(const ModuleNode* node, const Json& port, bool is_output) {
    PortLookup out;
    const QList<PortItem*>& ports = is_output ? node->outlet_ports : node->inlet_ports;
    const std::string what = "node " + std::to_string(node->node_id) + (is_output ? " outlet" : " inlet");
    const long long last = (long long)ports.size() - 1;
    // With no ports last is -1, so every index is refused.
    auto ranged = [&](long long index, const std::string& spec) {
        if (index >= 0 && index <= last)
            out.index = int(index);
        else
            out.error = what + " index " + spec + " out of range (0.." + std::to_string(last) + ")";
        return out;
    };
    if (port.is_boolean()) {
        out.error = what + " must be a port index or name";
        return out;
    }
    if (port.is_number_integer()) return ranged(port.get<long long>(), number_text(port));
    if (port.is_string()) {
        const QString raw = QString::fromStdString(port.get<std::string>());
        const QString text = raw.trimmed();
        // Names are tried before digits: a port named "2" at position 0 resolves "2" to 0. Of
        // equal names the first wins.
        for (int i = 0; i < ports.size(); ++i)
            if (ports[i]->port_name.trimmed().compare(text, Qt::CaseInsensitive) == 0) {
                out.index = i;
                return out;
            }
        bool digits = !text.isEmpty();
        for (QChar c : text)
            if (!c.isDigit()) digits = false;
        if (digits) {
            bool ok = false;
            const long long n = text.toLongLong(&ok);
            // Digits too long for the conversion become LLONG_MAX, which fails the range check,
            // while the error still quotes the text as given.
            return ranged(ok ? n : LLONG_MAX, text.toStdString());
        }
        std::string names = "[";
        for (int i = 0; i < ports.size(); ++i)
            names += (i ? ", " : "") + quoted_text(ports[i]->port_name.toStdString());
        names += "]";
        out.error = "no " + what + " named " + quoted_text(raw.toStdString()) + "; available: " + names;
        return out;
    }
    // Reals end here too: 1.0 is refused as a port, though node_id_integer takes it as an id.
    out.error = what + " must be a port index or name";
    return out;
}

}  // namespace duderev::claude
