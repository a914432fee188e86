// The Vector Scope face: a phase-correlation meter, a goniometer or an XY
// plot of the last 2048 samples of the module's two inlets, polled from the
// engine on the fast visualizer ticks. UI thread only.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QPen>

#include <vector>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

namespace duderev::faces {

class VectorScopeUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    static constexpr int RING = 8192;
    static constexpr int N = 2048;
    static constexpr double SMOOTHING = 0.3;

    VectorScopeUIItem(int node_id, int size_opt = 0, bool xy = false, bool correlation = false,
                      QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Fast; }
    void tl_viz_tick() override { update_scope(); }
    void update_scope();
    void _compute_correlation();
    void _paint_correlation(QPainter* p);
    void _rebuild_palette() override;

    // The ring index of the i-th of the last N samples, oldest first.
    int last_index(int i) const { return (((write_pos - N + i + RING) % RING) + RING) % RING; }
    // The plotted point of one sample pair (goniometer or XY), centre (cx, cy), radius r.
    QPointF plot_point(double left, double right, double factor, double cx, double cy, double r) const;

    int node_id, size_opt;
    bool is_xy, is_correlation;
    double width, height;
    std::vector<float> ring_l, ring_r;
    int write_pos = 0;
    double correlation = 0.0;
    int polls = 0;  // engine calls made

private:
    QBrush bg_;
    QPen border_, cross_, trace_, centre_, tick_;
    QColor positive_, negative_, label_;
    QFont font_;
};

}  // namespace duderev::faces
