// The editors embedded in modules (a sequencer's, a script's): how they
// paint and when their widgets' layouts catch up.
#pragma once

class QGraphicsProxyWidget;
class QGraphicsScene;
class QPainter;
class QStyleOptionGraphicsItem;
class QWidget;

namespace duderev::helpers {

// An editor renders through its whole widget tree and paints straight into
// the view, only the part of it that is exposed. A picture of it kept in
// viewport pixels is made whole at each scale, however little of it is in
// sight: a row of editors coming into sight in one pan step took two
// frames, and every zoom step made each picture in sight anew. What moves
// over an editor is rare: the canvas scrolls its pixels, and the modules'
// bodies keep the watermark's repaints off it.
void register_embedded_editor(QGraphicsProxyWidget* proxy);

// The editor's paint: renders the widgets within the area being painted,
// not within its bounding rectangle, which for a pan step (a strip along
// one edge and the watermark in the middle) is most of the view.
void paint_embedded_editor(QGraphicsProxyWidget* proxy, QPainter* painter, const QStyleOptionGraphicsItem* option,
                           QWidget* widget);

// An editor's widgets get the moves and resizes made to them (by their
// layouts, mostly) only when the editor is rendered next: at an editor's
// first paint after a load that was a few milliseconds of layout work in
// a pan step. Delivers them to the first editor of the scene that has some
// waiting; false when none has.
bool deliver_one_editor_layout(const QGraphicsScene* scene);

}  // namespace duderev::helpers
