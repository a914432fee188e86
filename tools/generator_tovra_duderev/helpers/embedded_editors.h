// The editors embedded in modules (a sequencer's, a script's): how they
// paint and when their widgets' layouts catch up.
#pragma once

class QGraphicsProxyWidget;
class QGraphicsScene;
class QGraphicsView;
class QPainter;
class QStyleOptionGraphicsItem;
class QWidget;

namespace duderev::helpers {

// An editor renders through its whole widget tree. It keeps its pixels at
// the view's scale in a picture of its own, rendered as far as it has been
// painted (or rendered ahead, below): a picture made whole at each scale,
// as Qt keeps one, cost a whole editor however little of it was in sight,
// and a row of editors coming into sight in one pan step took two frames.
// Any repaint the editor asks for drops its picture.
void register_embedded_editor(QGraphicsProxyWidget* proxy);

// The editor's paint: the pixels of the area being painted, not of its
// bounding rectangle, which for a pan step (a strip along one edge and the
// watermark in the middle) is most of the view.
void paint_embedded_editor(QGraphicsProxyWidget* proxy, QPainter* painter, const QStyleOptionGraphicsItem* option,
                           QWidget* widget);

// The view is about to show another scale: the pictures are of no more use.
void forget_editor_pictures();

// Renders a band of the picture of the editor nearest to the view's sight
// (within a viewport of it) whose picture is not whole, so that a pan
// brings it in as pixels already made; false when none is left in this
// settle of the view (each editor is rendered ahead once per settle).
bool render_one_editor_ahead(const QGraphicsView* view, int settle);

// An editor's widgets get the moves and resizes made to them (by their
// layouts, mostly) only when the editor is rendered next: at an editor's
// first paint after a load that was a few milliseconds of layout work in
// a pan step. Delivers them to the first editor of the scene painted at
// this zoom that has some waiting; false when none has.
bool deliver_one_editor_layout(const QGraphicsScene* scene);

}  // namespace duderev::helpers
