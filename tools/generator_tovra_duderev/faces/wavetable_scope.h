// The Wavetable child of the Display Multimode: the table of the oscillator
// wired into the "WT" inlet, either the frame at voice 0's table position
// (2D) or the whole table as an oblique wireframe with the current frame as
// a bright ridge (3D). The whole table is fetched and decimated once per
// (slow) tick; paint only reads the decimated caches. UI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QGraphicsItem>
#include <QPen>
#include <QPolygonF>

#include <array>
#include <vector>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

namespace duderev::faces {

// Rows and columns kept of a table, row after row.
struct TableCache {
    int rows = 0, cols = 0;
    std::vector<float> values;
    float at(int r, int c) const { return values[size_t(r) * size_t(cols) + size_t(c)]; }
};

class WavetableScopeUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    static constexpr int _MAX_FRAMES_PER_TABLE = 100;
    static constexpr int _MAX_SAMPLES_PER_FRAME = 2048;
    static constexpr int _MAX_VOICES = 16;

    WavetableScopeUIItem(int node_id, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Slow; }
    void tl_viz_tick() override;
    void _rebuild_palette();
    void _clear_caches();
    // Both caches from `table` read as `frames` rows of `frame_size` samples.
    void _build_decimation_caches(const float* table, int frames, int frame_size);

    // The row shown for a position: clamped to 0 ... 1, times (rows - 1),
    // rounded half to even; 0 for a single row.
    static int row_for_position(double position, int rows);
    // The points drawn: the 2D trace and the 3D ridge of voice 0's position.
    QPolygonF trace_2d() const;
    QPolygonF wire_point_row(int row) const;
    int ridge_row() const;

    int node_id, size_opt;
    double width, height;
    int single_samples, wire_frames, wire_samples;
    double dx, dy;

    // Buffers handed to the engine.
    std::vector<float> table;  // 100 x 2048, frame after frame
    std::array<float, _MAX_VOICES> positions{};
    int frame_count = 0, frame_size = 0;
    float static_position = 0.5f, position_depth = 0.0f;

    // What paint reads.
    TableCache _cache_2d, _cache_3d;
    int _last_frame_count = 0;
    std::array<float, _MAX_VOICES> _last_positions{};
    bool _has_data = false;

    int fetches = 0;  // engine_get_wavetable calls made

private:
    bool view_3d() const;
    QBrush bg_;
    QPen border_, no_source_, active_2d_, active_3d_, wire_;
    QFont text_font_;
};

}  // namespace duderev::faces
