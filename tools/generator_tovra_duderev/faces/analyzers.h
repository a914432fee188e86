// The faces of the metering modules: VU meter, oscilloscope and tuner of the
// Spectral Display, the strip chart of the Display Multimode, the Debug Box
// readout and the MIDI Monitor. The passive ones take what the tool's meter
// pump pushes through their setters; the strip chart polls the engine on its
// own ticks. UI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QGraphicsObject>
#include <QGraphicsProxyWidget>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPen>

#include <vector>

#include "tools/generator_tovra_duderev/faces/viz_common.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"

class QPlainTextEdit;

namespace duderev::faces {

// The blank-once power gate of the passive meters: true when the item may
// take new values; calls `blank` once per off period.
class PowerGate {
public:
    // Defined at the end of the header, since a template's body must be visible wherever it is
    // used.
    template <typename Blank>
    bool pass(const QGraphicsItem* item, Blank&& blank);
    bool blanked() const { return blanked_; }

private:
    // Set by the first refused call and reset by the next one that passes.
    bool blanked_ = false;
};

// Level bars that hold the last values pushed; a flipped meter hangs its bars from the top and
// shows peaks alone.
class VUMeterItem : public QGraphicsObject, public UiTickFaceApi {
    Q_OBJECT
public:
    VUMeterItem(int node_id, bool stereo = false, int size_opt = 0, bool flipped = false,
                QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    void set_levels(float peak_left, float peak_right, float rms_left, float rms_right) override;
    void _rebuild_palette() override;

    int node_id;
    bool is_stereo, flipped;
    double width, height, margin;
    // Finite at all times when written by set_levels(), which swaps NaN and infinity for 0 and
    // compares new values with these to skip needless repaints.
    float peak_l = 0, peak_r = 0, rms_l = 0, rms_r = 0;
    PowerGate gate;

    // The bars' (left edge, width) in panel pixels.
    std::vector<std::pair<double, double>> bar_spans() const;

private:
    QBrush bg_, reduce_, cap_;
    QPen border_;
    QLinearGradient gradient_;
};

// Keeps just the frequency; note and deviation are worked out by reading() at each paint.
class TunerUIItem : public QGraphicsObject, public UiTickFaceApi {
    Q_OBJECT
public:
    TunerUIItem(int node_id = -1, bool stereo = false, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    void set_freq(float hertz) override;
    void _rebuild_palette() override;

    struct Reading {
        QString note;  // "A4"; empty outside 10 ... 20000 Hz
        // Distance from the nearest note, -50 to +50; positive means sharp.
        double cents = 0.0;
        // True for less than 3 cents either way; exactly 3 is already out.
        bool in_tune = false;
    };
    // Uses no item state, so it can be called without an item or a scene.
    static Reading reading(double hertz);
    static QString cents_text(double cents);

    int node_id;
    bool is_stereo;
    double width, height;
    float freq = 0.0f;
    PowerGate gate;

private:
    QFont no_source_font_, note_font_, cents_font_;
};

// Stores finished paths instead of samples, so a repaint doesn't touch the rings they were built
// from.
class ScopeItem : public QGraphicsObject, public UiTickFaceApi {
    Q_OBJECT
public:
    // Floats expected in each ring given to set_buffers(), and the modulus for wrapping the read
    // index.
    static constexpr int RING = 8192;
    ScopeItem(int node_id, bool stereo = false, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    void set_buffers(const float* left, const float* right, int trigger) override;
    void _rebuild_palette() override;

    int node_id;
    bool is_stereo;
    double width, height;
    // Points per sweep: 2048 for the big size, 1024 otherwise.
    int samples;
    // A mono item uses path_l alone; path_r is filled for a stereo item that was given a right
    // ring.
    QPainterPath path_l, path_r;
    PowerGate gate;

private:
    QPen border_, mid_, pen_l_, pen_r_, pen_mono_;
    QBrush bg_;
};

// Fetches its own samples: tl_viz_tick() leads to update_chart(), which has the engine fill ring,
// and paint() draws from there.
class StripchartUIItem : public QGraphicsObject, public UiTickFaceApi {
    Q_OBJECT
public:
    static constexpr int RING = 8192;
    StripchartUIItem(int node_id, int size_opt = 0, QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    VizRate _TL_VIZ_RATE() const override { return VizRate::Fast; }
    void tl_viz_tick() override { update_chart(); }
    void update_chart();
    void _rebuild_palette() override;

    int node_id;
    double width, height;
    std::vector<float> ring;
    // Slot where the drawn trace begins; its address goes to the engine together with ring, so the
    // two belong to the same poll.
    int write_pos = 0;
    // True while the chart is switched off and already cleared; it does here what PowerGate does
    // for the pushed meters.
    bool blanked = false;

private:
    QPen border_, trace_;
    QBrush bg_;
};

// One readout with three layouts: the setter called last picks the layout through mode, and the
// fields of the other two keep their old values unseen.
class DebugItem : public QGraphicsObject, public UiTickFaceApi {
    Q_OBJECT
public:
    static constexpr double WIDTH = 215.0;
    explicit DebugItem(QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    void set_probe_values(float current, float peak) override;
    void set_range_values(float minimum, float maximum, float dc, bool error) override;
    void set_pulse_values(int count, float gate) override;
    void _rebuild_palette() override;

    // 0 shows current and peak, 1 the range with DC and the error lamp, 2 the trigger count and
    // gate time.
    int mode = 0;
    float current = 0, peak = 0, minimum = 0, maximum = 0, dc = 0;
    bool non_finite = false;
    int trigger_count = 0;
    float gate_ms = 0;
    int repaints = 0;  // repaint requests made, for the repaint rule

private:
    void repaint();
    QFont big_, small_;
};

// Hosts a real text widget inside the scene, so text layout and scrolling come from
// QPlainTextEdit.
class MidiMonitorUIItem : public QGraphicsProxyWidget, public UiTickFaceApi, public nodes::FaceItemApi {
    Q_OBJECT
public:
    static constexpr int MAX_LINES = 100;
    explicit MidiMonitorUIItem(QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void append_messages(const QStringList& lines) override;
    void clear_monitor() override;
    // Owned by the hosted box widget, so it must not be deleted through this pointer.
    QPlainTextEdit* view = nullptr;
};

template <typename Blank>
bool PowerGate::pass(const QGraphicsItem* item, Blank&& blank) {
    if (!power_on(item)) {
        if (!blanked_) {
            blanked_ = true;
            blank();
        }
        return false;
    }
    // Re-arms the gate, so that the next off period calls blank() again.
    blanked_ = false;
    return true;
}

}  // namespace duderev::faces
