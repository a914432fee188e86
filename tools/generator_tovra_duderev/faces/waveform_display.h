// The Waveform child of the Display Multimode: the sample of the sampler
// wired into the "SMP" inlet as a min/max envelope, its loop region, a line
// per playing voice (flagged when it plays backwards) and a dot per grain.
// The envelope is copied only when the engine reports a new sample version;
// heads are fetched on every tick. UI thread only.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QImage>
#include <QPen>

#include <utility>
#include <vector>

#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

namespace duderev::faces {

class WaveformDisplayUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    static constexpr int _MAX_ENVELOPE_SAMPLES = 2048;
    static constexpr int _FALLBACK_MAX_VOICES = 16;

    WaveformDisplayUIItem(int node_id, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Fast; }
    void tl_viz_tick() override;
    void _rebuild_palette();
    void _clear_caches();

    // The grain alpha of an amplitude: amp x WF_GRAIN_ALPHA_MAX rounded half
    // to even, capped at 255; below 4 the grain is not drawn (-1).
    static int grain_alpha(double amp);
    // Turns the engine's heads into the playhead and grain lists (playheads
    // on an already used pixel column are dropped).
    void set_heads(const DisplayHead* heads, int count);

    int node_id, size_opt;
    double width, height;
    int render_buckets;
    double grain_radius;

    // Buffers handed to the engine.
    std::vector<float> env_min, env_max, left_min, left_max, right_min, right_max;
    std::vector<DisplayHead> heads;  // empty until the first tick that reaches the tool

    // What paint reads.
    std::vector<float> _env_min, _env_max, _left_min, _left_max, _right_min, _right_max;
    int _cached_version = -1;
    int _channels = 1;
    int _loop_start = -1, _loop_end = -1;
    bool _has_loop = false;
    int _total_frames = 0;
    int _sampler_type = 0;
    std::vector<std::pair<double, bool>> _playheads;  // x, plays backwards
    std::vector<std::pair<double, int>> _grains;      // x, alpha
    bool _has_source = false;

    int engine_calls = 0;     // engine_get_sample calls made
    int envelope_copies = 0;  // envelopes taken into the cache

    bool split_view() const;
    bool loop_valid() const;

private:
    // The envelope's vertical lines rastered straight into `img` (antialiased,
    // width 1, square caps), as a painter would draw them but in one pass.
    void raster_envelope(QImage& img, const std::vector<float>& mins, const std::vector<float>& maxs, double pad,
                         double draw_w, double centre, double half_amp) const;
    void paint_marks(QPainter* p, double pad, double inner_h, const std::vector<double>& grain_rows) const;
    // Everything that changes only with the sample, the loop, the view or
    // the theme (panel, centre lines, loop region and borders, envelope),
    // drawn once into an image that paint blits; paint draws the heads on top.
    void paint_static(QPainter* p, bool split);
    struct LayerKey {
        int version = -2, loop_start = 0, loop_end = 0, total = 0;
        bool has_loop = false, split = false;
        bool operator==(const LayerKey& o) const {
            return version == o.version && loop_start == o.loop_start && loop_end == o.loop_end && total == o.total &&
                   has_loop == o.has_loop && split == o.split;
        }
    };
    QImage layer_;
    LayerKey layer_key_;

    QBrush bg_, loop_fill_;
    QPen border_, no_source_, centre_, dim_, loop_border_, env_, playhead_;
    QColor grain_colour_;
    mutable QBrush grain_brush_;
    QFont text_font_;
};

}  // namespace duderev::faces
