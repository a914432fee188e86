// Frequency displays: the spectrum curve and the scrolling spectrogram, which
// turns into a radio waterfall with a panadapter, a kHz grid and drag tuning
// while an RTL-SDR radio feeds it. Both poll the engine on visualizer ticks.
// UI thread only.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QPen>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

namespace duderev::faces {

// Bins drawn by the spectrum for a quality: 2 ... int(N * 0.6) - 1.
struct BinWindow {
    int first = 2;
    int count = 0;
};
BinWindow spectrum_bins(int quality);
// The radio window at a zoom: the middle max(4, min(N, round(N / zoom))) bins.
BinWindow radio_bins(int quality, double zoom);

// The kHz grid of the waterfall: step and tick values for a half span in kHz.
struct RadioGrid {
    int step = 0;
    std::vector<int> ticks;
};
RadioGrid radio_grid(double half_khz);
QString radio_label(int khz);

// One frequency label of the radio grid: its text and the left edge it is
// drawn from.
struct RadioLabelSpot {
    QString text;
    double left = 0;
};
// The labels of the grid ticks in a display w pixels wide: each beside its
// line, turned to the line's left near the right edge and kept inside; when
// two would touch, every other label is left out (and again, as needed).
std::vector<RadioLabelSpot> radio_label_spots(const RadioGrid& grid, double half_khz, double w,
                                              const QFontMetricsF& metrics);

class SpectrumUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    SpectrumUIItem(int node_id, bool stereo = false, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Fast; }
    void tl_viz_tick() override { update_spectrum(); }
    void update_spectrum();
    void _rebuild_palette() override;
    // The curve points of one buffer at the current controls.
    std::vector<QPointF> curve(const std::vector<float>& mags) const;

    int node_id;
    bool is_stereo;
    int size_opt;
    double width, height;
    std::vector<float> mags_l, mags_r;
    bool _powered_off_blanked = false;

private:
    QBrush bg_;
    QPen border_, line_, outline_, right_;
    QColor top_, bottom_;
};

class SpectrogramUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    SpectrogramUIItem(int node_id, bool stereo = false, int size_opt = 0, QGraphicsItem* parent = nullptr,
                      std::optional<int> width = std::nullopt, std::optional<int> height = std::nullopt);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Slow; }
    void tl_viz_tick() override { update_spectrum(); }
    void update_spectrum();
    void _rebuild_palette() override;
    void _paint_rtl_overlay(QPainter* p);
    void _tune_to_x(double x);

    static uint32_t _qcolor_to_argb32(const QColor& c);
    static std::array<uint32_t, 101> _create_lut_argb();

    // The colour shown at (x, y).
    uint32_t pixel(int x, int y) const { return _pixels[size_t(storage_row(y)) * img_w + x]; }
    // Where shown row y is kept in _pixels: the rows from _ring_top down form
    // a ring whose first shown row is kept _ring_head rows below _ring_top, so
    // a scroll moves the ring's start instead of the pixels.
    int storage_row(int y) const {
        if (y < _ring_top) return y;
        return _ring_top + (y - _ring_top + _ring_head) % (img_h - _ring_top);
    }

    int node_id;
    bool is_stereo;
    int size_opt;
    int img_w, img_h;
    std::vector<float> mags_l, mags_r;
    std::vector<uint32_t> _pixels;
    uint32_t _bg_argb;
    std::array<uint32_t, 101> _lut_argb;
    std::vector<float> _latest_row_db;
    double _rtl_center_hz = 0.0, _rtl_half_span_hz = 512000.0, _rtl_zoom = 1.0;
    double _rtl_half_span_eff_hz = 512000.0, _rtl_bw_hz = 0.0;
    double _rtl_wf_min = -100.0, _rtl_wf_max = 0.0, _pano_frac = 0.34;
    bool _powered_off_blanked = false;
    bool _tuning_active = false;
    double _tuning_x = 0.0;
    int polls = 0;  // engine spectrum calls made

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* e) override;

private:
    // Scrolls rows top ... img_h - 1 down by one, the bottom row coming back on top.
    void scroll_rows(int top);
    // The start of row y of _pixels.
    uint32_t* row_at(int y) { return _pixels.data() + size_t(storage_row(y)) * img_w; }
    int _ring_top = 0, _ring_head = 0;
    std::vector<uint32_t> row_;  // one row of colours, reused
    QPen border_, divider_, centre_, tuning_, pass_edge_, grid_, pano_line_, label_pen_;
    QBrush pass_, pano_fill_;
    QFont label_font_;
};

}  // namespace duderev::faces
