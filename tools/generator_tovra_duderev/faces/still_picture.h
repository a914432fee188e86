// Parts of a face that no value moves (a knob's track and rim, the box of a
// value field) look the same on every face of a kind: each is drawn once per
// scale, quarter pixel of offset and set of render hints into a picture all
// those faces share, and put down where the painter would have drawn it. A
// zoom step then draws each such part a few times instead of once per face.
// The pictures unused longest give way when those held grow too many or too
// large.
#pragma once

#include <QPainter>
#include <QRectF>

#include <cstddef>
#include <functional>

namespace duderev::faces {

// Draws what `draw` paints (in the painter's current coordinates, inside
// `extent`) from the shared picture of `look`, a number naming what is drawn,
// its colours included. False, drawing nothing, where the painter turns or
// stretches, or its device scales: the caller then draws it itself.
bool draw_still_picture(QPainter& painter, std::size_t look, const QRectF& extent,
                        const std::function<void(QPainter&)>& draw);

}  // namespace duderev::faces
