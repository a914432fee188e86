// The port layouts of the reshapeable module families: each is a pure
// function of the module's shape values (read by parameter name), and the
// declared maximum port counts that size the engine's port buffers. UI thread.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "node_services.h"

namespace duderev::nodes {

struct ParamEntry;

// The parameter names a layout may read, in this order.
inline const QStringList _SHAPE_PARAM_NAMES = {QStringLiteral("Mode"), QStringLiteral("Count"),
                                               QStringLiteral("Type"), QStringLiteral("Inputs"),
                                               QStringLiteral("Outputs")};

// The value of a shape parameter by name; 0 for a parameter the module lacks.
using ShapeValue = std::function<int(const QString& name)>;
using PortLayout = std::pair<PortList, PortList>;
using LayoutFn = PortLayout (*)(const ShapeValue&);

// Type id to its layout, one entry per reshapeable type.
const std::map<int, LayoutFn>& _RESHAPEABLE_LAYOUTS();

// The layout of a type for the given shape values; nothing for a fixed type.
std::optional<PortLayout> reshapeable_layout(int type, const ShapeValue& shape);

// The shape value held by a parameter list (construction, before the face
// exists): the nearest whole number to the first entry of that name, clamped
// into its option list; 0 when there is none.
int shape_value_in_params(const std::vector<ParamEntry>& params, const QString& name);

// The largest inlet and outlet counts over every combination of the five
// shape values, each running over 0 .. range(name) - 1.
std::pair<int, int> layout_true_max(LayoutFn layout, const std::function<int(const QString&)>& range);

// Installs reshape_ports and reshape_handler into node_services().
void install_reshape_services();

}  // namespace duderev::nodes
