// The tag side of the assistant's finished-patch check: the floor every
// finished patch must meet in its tag model. UI thread only.
#pragma once

#include <QStringList>

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

// One finding per missing tag kind (Type first, then Character); empty when
// the minimum is met or the canvas has no main tool.
QStringList audit_tags_minimum(canvas::DuderevCanvas* canvas);

}  // namespace duderev::claude
