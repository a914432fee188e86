/*
 * Draws the metering faces from state stored in the items. A setter stores new values and requests
 * a repaint, and paint() later draws from them, so the two never call each other directly. The VU
 * meter, tuner and scope send their setters through a PowerGate, which clears the display once
 * when the module is off; the strip chart keeps its own flag for that and fetches its samples in
 * update_chart(). The MIDI monitor leaves painting to a hosted text widget. In the sized items the
 * constructor sets the dimensions before it calls _rebuild_palette().
 */
#include "tools/generator_tovra_duderev/faces/analyzers.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

namespace {
// NaN would differ from itself in set_levels(), forcing a repaint on every call, and would paint
// as a full bar, since std::min(1.0, NaN) gives 1.0.
double finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0; }

QFont app_font_pt(double pt, bool bold) {
    QFont f(nc::font_app());
    f.setPointSizeF(pt);
    f.setBold(bold);
    return f;
}

}  // namespace

// ---- VU meter ----

VUMeterItem::VUMeterItem(int id, bool stereo, int size_opt, bool flip, QGraphicsItem* parent)
    : QGraphicsObject(parent), node_id(id), is_stereo(stereo), flipped(flip) {
    const QSizeF s = strip_dims(size_opt);
    width = s.width();
    height = s.height();
    margin = height * 0.1;
    // Needs height and margin set, because the gradient is spanned between them.
    _rebuild_palette();
}

QRectF VUMeterItem::boundingRect() const { return QRectF(0, 0, width, height); }

void VUMeterItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DARK"));
    border_ = QPen(nc::color("COLOR_BORDER_IDLE"), 2);
    reduce_ = QBrush(nc::color("COLOR_WARNING"));
    cap_ = QBrush(nc::color("COLOR_TEXT_BRIGHT"));
    // Runs from the bottom of the scale to its top in item coordinates, not along the bar, so a
    // colour marks a fixed level and a longer bar uncovers more of them. The warning colour is
    // reached at 0.7 of full scale, the error colour at 0.9.
    gradient_ = QLinearGradient(0, height - margin, 0, margin);
    gradient_.setColorAt(0.0, nc::color("COLOR_SELECTION"));
    gradient_.setColorAt(0.7, nc::color("COLOR_WARNING"));
    gradient_.setColorAt(0.9, nc::color("COLOR_ERROR"));
    gradient_.setColorAt(1.0, nc::color("COLOR_ERROR"));
    update();
}

void VUMeterItem::set_levels(float pl, float pr, float rl, float rr) {
    // While the module is off, the levels are zeroed once and later calls leave without a repaint.
    if (!gate.pass(this, [&] {
            peak_l = peak_r = rms_l = rms_r = 0.0f;
            update();
        }))
        return;
    const float next[4] = {float(finite_or_zero(pl)), float(finite_or_zero(pr)), float(finite_or_zero(rl)),
                           float(finite_or_zero(rr))};
    // Unchanged levels (silence, a held tone) repaint nothing.
    if (next[0] == peak_l && next[1] == peak_r && next[2] == rms_l && next[3] == rms_r) return;
    peak_l = next[0];
    peak_r = next[1];
    rms_l = next[2];
    rms_r = next[3];
    update();
}

std::vector<std::pair<double, double>> VUMeterItem::bar_spans() const {
    if (is_stereo) {
        // The bars are centred at 30% and 70% of the width: for 100 pixels they cover 15 to 45 and
        // 55 to 85.
        const double bw = width * 0.3;
        return {{width * 0.3 - bw / 2, bw}, {width * 0.7 - bw / 2, bw}};
    }
    const double bw = width * 0.42;
    return {{width * 0.5 - bw / 2, bw}};
}

// Maps levels 0 to 1 linearly onto the height between the margins and cuts higher ones at 1. With
// height 200 the margin is 20, so 160 pixels are usable and a peak of 0.5 is 80 long.
void VUMeterItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    const double top = margin, bottom = height - margin, usable = bottom - top;
    const double cap_h = std::max(2.0, height * 0.02);
    p->setPen(Qt::NoPen);
    const auto spans = bar_spans();
    const float peaks[2] = {peak_l, peak_r};
    const float rms[2] = {rms_l, rms_r};
    for (size_t i = 0; i < spans.size(); ++i) {
        const auto [x, bw] = spans[i];
        const double peak_len = std::min(1.0, double(peaks[i])) * usable;
        // Flipped, the peak hangs down from the top as a plain bar; the RMS value and the cap
        // aren't drawn.
        if (flipped) {
            if (peak_len > 0) p->fillRect(QRectF(x, top, bw, peak_len), reduce_);
            continue;
        }
        const double rms_len = std::min(1.0, double(rms[i])) * usable;
        if (rms_len > 0) p->fillRect(QRectF(x, bottom - rms_len, bw, rms_len), QBrush(gradient_));
        // The cap's upper edge sits at the peak. It is drawn after the RMS bar, which would
        // otherwise cover it where the two overlap.
        p->fillRect(QRectF(x, bottom - peak_len, bw, cap_h), cap_);
    }
}

// ---- Tuner ----

TunerUIItem::TunerUIItem(int id, bool stereo, int size_opt, QGraphicsItem* parent)
    : QGraphicsObject(parent), node_id(id), is_stereo(stereo) {
    const QSizeF s = strip_dims(size_opt);
    width = s.width();
    height = s.height();
    _rebuild_palette();
}

QRectF TunerUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

// Pixel sizes follow the height, with a lower bound for small items: height 200 gives 32, 40 and
// 12, height 80 gives 14, 18 and 10.
void TunerUIItem::_rebuild_palette() {
    no_source_font_ = nc::font_app_px(std::max(14, int(height * 0.16)), true);
    note_font_ = nc::font_app_px(std::max(18, int(height * 0.20)), true);
    cents_font_ = nc::font_app_px(std::max(10, int(height * 0.06)), false);
    update();
}

void TunerUIItem::set_freq(float hertz) {
    if (!gate.pass(this, [&] {
            freq = 0.0f;
            update();
        }))
        return;
    if (hertz == freq) return;
    freq = hertz;
    update();
}

// Converts hertz to an equal-tempered note, with 440 Hz as number 69 and 12 numbers to the octave.
// 442 Hz gives pitch 69.0785, so note 69 and 7.85 cents sharp, hence not in tune; 69 % 12 = 9
// picks "A", and 69 / 12 rounded down, less 1, gives octave 4. Non-finite or out-of-range input
// returns the default Reading, whose empty note makes paint() show dashes.
TunerUIItem::Reading TunerUIItem::reading(double hertz) {
    static const char* names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    Reading r;
    if (!std::isfinite(hertz) || hertz < 10.0 || hertz > 20000.0) return r;
    const double pitch = 12.0 * std::log2(hertz / 440.0) + 69.0;
    const double note = std::nearbyint(pitch);  // ties to even in the default rounding mode
    r.cents = (pitch - note) * 100.0;
    const int n = int(note);
    const int octave = int(std::floor(note / 12.0)) - 1;
    r.note = QString::fromLatin1(names[((n % 12) + 12) % 12]) + QString::number(octave);
    r.in_tune = std::abs(r.cents) < 3.0;
    return r;
}

QString TunerUIItem::cents_text(double cents) {
    return QString::asprintf("%+.1f ct", cents);
}

void TunerUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(Qt::NoPen);
    p->setBrush(nc::color("COLOR_BG_DEEP"));
    p->drawRoundedRect(QRectF(0, 0, width, height), 6, 6);
    const QRectF all(0, 0, width, height);
    const Reading r = reading(freq);
    if (r.note.isEmpty()) {
        p->setPen(nc::color("COLOR_BORDER_IDLE"));
        p->setFont(no_source_font_);
        p->drawText(all, Qt::AlignCenter, QStringLiteral("---"));
        return;
    }
    try {
        const QColor accent = nc::color(r.in_tune ? "COLOR_SELECTION" : "COLOR_WARNING");
        p->setPen(accent);
        p->setFont(note_font_);
        p->drawText(QRectF(0, height * 0.12, width, height * 0.26), Qt::AlignCenter, r.note);
        p->setPen(nc::color("COLOR_TEXT_DIM"));
        p->setFont(cents_font_);
        p->drawText(QRectF(0, height * 0.40, width, height * 0.11), Qt::AlignCenter, cents_text(r.cents));

        const double cx = width / 2, cy = height * 0.82;
        const double radius = std::min(width * 0.4, height * 0.3);
        QPen track(nc::color("COLOR_HARDWARE_BG"), std::max(4, int(height * 0.02)));
        track.setCapStyle(Qt::RoundCap);
        p->setPen(track);
        p->setBrush(Qt::NoBrush);
        // Qt takes sixteenths of a degree, anticlockwise from three o'clock: start at 45, sweep
        // 90, so the arc covers the top quarter.
        p->drawArc(QRectF(cx - radius, cy - radius, 2 * radius, 2 * radius), 45 * 16, 90 * 16);
        const double tick = std::max(5.0, height * 0.02);
        p->setPen(QPen(nc::color("COLOR_TEXT_DIM"), std::max(2, int(height * 0.01))));
        p->drawLine(QPointF(cx, cy - radius - tick), QPointF(cx, cy - radius + tick));
        // Angles run clockwise here, as y grows downwards: 270 degrees is straight up, and 0.9
        // degrees per cent puts the limit of 50 cents on the arc's ends, 45 degrees to either
        // side. +20 cents gives 288 degrees, right of the centre.
        const double c = std::clamp(r.cents, -50.0, 50.0);
        const double angle = (270.0 + c * 0.9) * M_PI / 180.0;
        QPen pointer(accent, std::max(3, int(height * 0.014)));
        pointer.setCapStyle(Qt::RoundCap);
        p->setPen(pointer);
        p->drawLine(QPointF(cx, cy), QPointF(cx + (radius - tick) * std::cos(angle), cy + (radius - tick) * std::sin(angle)));
    } catch (...) {
        p->setPen(nc::color("COLOR_ERROR"));
        p->setFont(no_source_font_);
        p->drawText(all, Qt::AlignCenter, QStringLiteral("ERR"));
    }
}

// ---- Scope ----

ScopeItem::ScopeItem(int id, bool stereo, int size_opt, QGraphicsItem* parent)
    : QGraphicsObject(parent), node_id(id), is_stereo(stereo) {
    const QSizeF s = strip_dims(size_opt);
    width = s.width();
    height = s.height();
    // Both lengths are below RING, so one sweep never reads a ring slot twice.
    samples = size_opt == nc::SIZE_BIG ? 2048 : 1024;
    _rebuild_palette();
}

QRectF ScopeItem::boundingRect() const { return QRectF(0, 0, width, height); }

void ScopeItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DARK"));
    border_ = QPen(nc::color("COLOR_BORDER_IDLE"), 2);
    mid_ = QPen(nc::color("COLOR_HARDWARE_BG"), 1, Qt::DashLine);
    pen_l_ = QPen(nc::color("COLOR_AUDIO"), 1.5);
    pen_r_ = QPen(nc::color("COLOR_MONO_AUDIO"), 1.5);
    pen_mono_ = QPen(nc::color("COLOR_CONTROL"), 1.5);
    update();
}

// Turns the rings into painter paths at once, so the pointers aren't kept after the call; each
// non-null ring must hold RING floats. The gain is baked in here: a new "Disp Gain" shows with the
// next buffers. A null right ring leaves path_r empty.
void ScopeItem::set_buffers(const float* left, const float* right, int trigger) {
    if (!gate.pass(this, [&] {
            path_l = QPainterPath();
            path_r = QPainterPath();
            update();
        }))
        return;
    path_l = QPainterPath();
    path_r = QPainterPath();
    if (!left) return;
    const double factor = db_factor(module_value(hosting_module(this), "Disp Gain", 0.0));
    const double mid = height / 2;
    auto build = [&](const float* ring, QPainterPath& path) {
        for (int i = 0; i < samples; ++i) {
            // Wraps at the ring's end and also copes with a negative trigger: trigger 8000 with i
            // = 200 reads slot 8, trigger -1 with i = 0 reads slot 8191.
            const int idx = (((trigger + i) % RING) + RING) % RING;
            const double v = limited_sample(double(ring[idx]) * factor);
            // Zero lies on the middle line and a value of 1 reaches 90% of the half height: at
            // height 200 it is drawn at y = 10.
            const QPointF pt(i * width / samples, mid - v * 0.9 * mid);
            if (i == 0) path.moveTo(pt);
            else path.lineTo(pt);
        }
    };
    build(left, path_l);
    if (is_stereo && right) build(right, path_r);
    update();
}

void ScopeItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    p->setPen(mid_);
    p->drawLine(QPointF(0, height / 2), QPointF(width, height / 2));
    const double quality = module_value(hosting_module(this), "Quality", 1.0);
    // Quality is rounded to a whole number first: 0.4 draws without antialiasing, 0.6 with it.
    p->setRenderHint(QPainter::Antialiasing, std::nearbyint(quality) != 0.0);
    p->setBrush(Qt::NoBrush);
    if (is_stereo) {
        p->setPen(pen_l_);
        p->drawPath(path_l);
        p->setPen(pen_r_);
        p->drawPath(path_r);
    } else {
        p->setPen(pen_mono_);
        p->drawPath(path_l);
    }
}

// ---- Strip chart ----

StripchartUIItem::StripchartUIItem(int id, int size_opt, QGraphicsItem* parent)
    : QGraphicsObject(parent), node_id(id), ring(RING, 0.0f) {
    const QSizeF s = strip_dims(size_opt);
    width = s.width();
    height = s.height();
    _rebuild_palette();
}

QRectF StripchartUIItem::boundingRect() const { return QRectF(0, 0, width, height); }

void StripchartUIItem::_rebuild_palette() {
    bg_ = QBrush(nc::color("COLOR_BG_DEEP"));
    border_ = QPen(nc::color("COLOR_CONTROL"), 2);
    trace_ = QPen(nc::color("COLOR_SELECTION"), 1.5);
    update();
}

// Polls the engine for new samples. The switch is checked before visible_in_view(), so a chart
// that fails the latter is still cleared when it is turned off, and blanked limits the clearing to
// once per off period.
void StripchartUIItem::update_chart() {
    if (!isVisible() || !scene()) return;
    nodes::ModuleNode* module = hosting_module(this);
    // Knob 0 acts as the switch, off below 0.5; without a module or knobs the chart counts as on.
    if (module && !module->knobs.isEmpty() && module_value_at(module, 0, 1.0) < 0.5) {
        if (!blanked) {
            std::fill(ring.begin(), ring.end(), 0.0f);
            write_pos = 0;
            blanked = true;
            update();
        }
        return;
    }
    blanked = false;
    if (!visible_in_view(this)) return;
    CanvasHost* host = viz_host(this);
    EngineLibrary* lib = host ? host->engine_lib() : nullptr;
    if (!lib || !host->_has_get_stripchart() || !lib->engine_get_stripchart) return;
    // No length is passed, and paint() reads RING entries, so ring must keep that size.
    lib->engine_get_stripchart(node_id, ring.data(), &write_pos);
    update();
}

void StripchartUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    draw_panel(p, width, height, 4, bg_, border_);
    // Applied while painting, so the ring keeps unscaled samples and a new gain also rescales the
    // older ones.
    const double factor = db_factor(module_value(hosting_module(this), "Disp Gain", 0.0));
    QPainterPath path;
    const double half = height / 2;
    for (int i = 0; i < RING; ++i) {
        // The slot at write_pos lands at the left edge and the one before it ends the trace: with
        // write_pos 100, i = 0 reads slot 100 and i = 8191 reads slot 99.
        const int idx = (((write_pos + i) % RING) + RING) % RING;
        const QPointF pt(double(i) / RING * width, half - limited_sample(ring[idx] * factor) * half);
        if (i == 0) path.moveTo(pt);
        else path.lineTo(pt);
    }
    p->setBrush(Qt::NoBrush);
    p->setPen(trace_);
    p->drawPath(path);
}

// ---- Debug readout ----

DebugItem::DebugItem(QGraphicsItem* parent) : QGraphicsObject(parent) { _rebuild_palette(); }

QRectF DebugItem::boundingRect() const { return QRectF(0, 0, WIDTH, nc::integer("DEBUG_ITEM_H")); }

void DebugItem::_rebuild_palette() {
    big_ = app_font_pt(9, true);
    small_ = app_font_pt(8, true);
    update();
}

void DebugItem::repaint() {
    ++repaints;
    update();
}

void DebugItem::set_probe_values(float cur, float pk) {
    // Steps up to 1e-6 don't repaint. Ordered comparisons with NaN are false, so the isnan tests
    // are what catches a value turning into NaN or back; one that stays NaN causes no repaint.
    // Coming from another mode repaints even with equal values.
    const bool changed = mode != 0 || std::abs(cur - current) > 1e-6 || std::abs(pk - peak) > 1e-6 ||
                         std::isnan(cur) != std::isnan(current) || std::isnan(pk) != std::isnan(peak);
    current = cur;
    peak = pk;
    mode = 0;
    if (changed) repaint();
}

void DebugItem::set_range_values(float lo, float hi, float d, bool error) {
    minimum = lo;
    maximum = hi;
    dc = d;
    non_finite = error;
    mode = 1;
    repaint();
}

void DebugItem::set_pulse_values(int count, float gate) {
    trigger_count = count;
    gate_ms = gate;
    mode = 2;
    repaint();
}

void DebugItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    const double w = WIDTH;
    p->setPen(Qt::NoPen);
    p->setBrush(nc::color("COLOR_BG_DARK"));
    p->drawRoundedRect(boundingRect(), 3, 3);
    p->setRenderHint(QPainter::Antialiasing, true);
    const QColor control = nc::color("COLOR_CONTROL");
    auto text = [&](double x, double y, double tw, Qt::Alignment align, const QString& s) {
        p->drawText(QRectF(x, y, tw, 15), align | Qt::AlignVCenter, s);
    };
    if (mode == 0) {
        p->setFont(big_);
        p->setPen(control);
        // Label and value share one half of the panel: with w = 215 the label starts at 10 and the
        // value ends at 97.5, while the right half uses 117.5 to 205.
        text(10, 5, w / 2 - 10, Qt::AlignLeft, "CUR:");
        text(10, 5, w / 2 - 20, Qt::AlignRight, QString::asprintf("%+.4f", current));
        p->setPen(nc::color("COLOR_ERROR"));
        text(w / 2 + 10, 5, w / 2 - 10, Qt::AlignLeft, "PEAK:");
        text(w / 2 + 10, 5, w / 2 - 20, Qt::AlignRight, QString::asprintf("%+.4f", peak));
    } else if (mode == 1) {
        p->setFont(small_);
        p->setPen(control);
        text(10, 8, w / 2, Qt::AlignLeft, QString::asprintf("MIN: %+.3f", minimum));
        text(w / 2, 8, w / 2 - 10, Qt::AlignRight, QString::asprintf("MAX: %+.3f", maximum));
        text(10, 32, w / 2, Qt::AlignLeft, QString::asprintf("DC: %+.3f", dc));
        const QPen label(nc::color(non_finite ? "COLOR_ERROR" : "COLOR_BORDER_IDLE"));
        p->setPen(label);
        text(w / 2, 32, w / 2 - 25, Qt::AlignRight, "NaN / INF:");
        p->setBrush(nc::color(non_finite ? "COLOR_ERROR" : "COLOR_BG_MID"));
        p->drawEllipse(QRectF(w - 22, 33, 10, 10));
    } else {
        p->setFont(big_);
        p->setPen(control);
        text(10, 15, w / 2 - 10, Qt::AlignLeft, QStringLiteral("TRIGS: %1").arg(trigger_count));
        text(w / 2, 15, w / 2 - 10, Qt::AlignRight, QString::asprintf("GATE: %.1fms", gate_ms));
    }
}

// ---- MIDI monitor ----

MidiMonitorUIItem::MidiMonitorUIItem(QGraphicsItem* parent) : QGraphicsProxyWidget(parent) {
    auto* box = new QWidget;
    // The #MidiMonitorBox selector below matches this name, which keeps the box's border off the
    // text view inside it.
    box->setObjectName("MidiMonitorBox");
    box->setFixedSize(250, 180);
    box->setStyleSheet(QStringLiteral("#MidiMonitorBox { background: %1; border-radius: 4px; border: 1px solid %2; }")
                           .arg(nc::color("COLOR_BG_DARK").name(), nc::color("COLOR_BORDER_IDLE").name()));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(4, 4, 4, 4);
    view = new QPlainTextEdit(box);
    view->setReadOnly(true);
    // Past this limit the oldest lines are dropped, so a long session doesn't grow the text
    // without end.
    view->setMaximumBlockCount(MAX_LINES);
    view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; font-family: \"%3\"; "
                                       "font-size: 10px; padding: 4px; }")
                            .arg(nc::color("COLOR_BG_DEEP").name(), nc::color("COLOR_CONTROL").name(), nc::font_mono()));
    layout->addWidget(view);
    // The proxy takes ownership of box, and with it of the layout and the view.
    setWidget(box);
    setZValue(nc::real("Z_POPUP"));
}

QRectF MidiMonitorUIItem::boundingRect() const { return QRectF(0, 0, 250, 180); }

void MidiMonitorUIItem::append_messages(const QStringList& lines) {
    // Without this, appending an empty string would add a blank line.
    if (lines.isEmpty()) return;
    // Joined into a single append; each line break starts a new block, which is the unit MAX_LINES
    // counts.
    view->appendPlainText(lines.join('\n'));
}

void MidiMonitorUIItem::clear_monitor() { view->clear(); }

}  // namespace duderev::faces
