// The Display Multimode face: one child visualizer per value of the module's
// Mode combo, only the current mode's child shown and ticked; slow children
// are ticked on every second wrapper tick. UI thread only.
#pragma once

#include <QGraphicsItem>

#include <functional>
#include <map>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

namespace duderev::faces {

class DisplayMultimodeUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    // Modes without a child yet (Waveform 2, Wavetable 3) show nothing; a
    // builder registered here joins them.
    using ChildBuilder = std::function<QGraphicsItem*(int node_id, int size_opt, QGraphicsItem* parent)>;
    static std::map<int, ChildBuilder>& extra_children();

    DisplayMultimodeUIItem(int node_id, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
    VizRate _TL_VIZ_RATE() const override { return VizRate::Fast; }
    void tl_viz_tick() override;
    int _read_mode() const;

    int node_id() const { return node_id_; }
    void set_node_id(int id);
    QGraphicsItem* child(int mode) const;

    int size_opt;
    double left_inset = 0.0;
    int active_mode = 0;
    int slow_tick_phase = 0;
    std::map<int, QGraphicsItem*> children_by_mode;

private:
    int node_id_;
};

}  // namespace duderev::faces
