// The wheel over an embedded editor's list boxes and number boxes.
#pragma once

class QGraphicsProxyWidget;
class QGraphicsSceneWheelEvent;

namespace duderev::helpers {

// True, with the event ignored so that the canvas scrolls, when the wheel
// points at a list box or a number box of the proxy's widget: as over a
// face's combo, scrolling the canvas past an editor never changes a setting.
// False for the rest of the editor, which takes the wheel as it would.
bool pass_wheel_to_canvas(QGraphicsProxyWidget* proxy, QGraphicsSceneWheelEvent* event);

}  // namespace duderev::helpers
