// The Envelope child of the Display Multimode: draws the shape that the
// envelope module wired into the "Env" inlet will produce, computed from that
// module's face controls, re-rendered only when its controls change.
// UI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QGraphicsItem>
#include <QPen>

#include <optional>
#include <utility>
#include <vector>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

namespace duderev::nodes {
// A forward declaration is enough because this header handles ModuleNode by pointer; code that
// calls into the node needs its full definition.
class ModuleNode;
}

namespace duderev::faces {

using EnvPoints = std::vector<std::pair<double, double>>;
struct EnvShape {
    EnvPoints points, breakpoints;
};

// QGraphicsItem is not a QObject, so the item has no signals or slots of its own; periodic work
// enters through tl_viz_tick from the UiTickFaceApi base.
class EnvelopeDisplayUIItem : public QGraphicsItem, public UiTickFaceApi {
public:
    static constexpr double _SUSTAIN_DISPLAY_FRAC = 0.25;
    static constexpr double _AHD_HOLD_MIN_FRAC = 0.05;

    EnvelopeDisplayUIItem(int node_id, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Slow; }
    void tl_viz_tick() override;
    void _rebuild_palette() override;

    static bool known_type(int type);
    static double _shape_curve_digital(double u, double c);
    // The shape builders are static: they get the stage values and n as arguments and cannot reach
    // the item's cache, so storing a result is up to the caller.
    static EnvShape _ad_linear(double a, double d, int n);
    static EnvShape _ad_analog(double a, double d, int n);
    static EnvShape _ad_curved(double a, double d, double ac, double dc, int n);
    static EnvShape _ar_linear(double a, double r, int n);
    static EnvShape _ar_analog(double a, double r, int n);
    static EnvShape _ar_curved(double a, double r, double ac, double rc, int n);
    static EnvShape _ahd_linear(double a, double h, double d, int n);
    static EnvShape _ahd_analog(double a, double h, double d, int n);
    static EnvShape _ahd_curved(double a, double h, double d, double ac, double dc, int n);
    static EnvShape _adsr_linear(double a, double d, double s, double r, int n);
    static EnvShape _adsr_analog(double a, double d, double s, double r, int n);
    static EnvShape _adsr_curved(double a, double d, double s, double r, double ac, double dc, double rc, int n);
    // The optional lets a caller tell "no shape" from a shape whose point lists are empty, so test
    // it before use.
    static std::optional<EnvShape> _render_for_type(int type, const std::vector<double>& values, int n);

    nodes::ModuleNode* _find_source_envelope() const;
    static std::optional<std::vector<double>> _compute_signature(const nodes::ModuleNode* source);

    int node_id, size_opt;
    // If a change to these alters what boundingRect returns while the item is in a scene,
    // prepareGeometryChange has to be called first, or the scene's index goes stale.
    double width, height;
    int _n_samples;
    // Held as an id and not as a pointer, so the cache cannot dangle when the source node is
    // deleted.
    std::optional<int> _cached_source_id;
    std::optional<std::vector<double>> _cached_signature;
    std::optional<EnvPoints> _cached_points, _cached_breakpoints;
    bool _has_source = false;
    bool _fill_enabled = false;
    int renders = 0;  // shape computations made

private:
    void clear_cache();
    QBrush bg_, fill_, dot_;
    QPen border_, hint_, curve_;
    QFont hint_font_;
    double dot_radius_ = 3.0;
};

}  // namespace duderev::faces
