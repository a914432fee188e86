// Reads back the text a widget or a graphics item paints: a paint device
// whose engine keeps every text run with its place on the device, its font
// and its width, and draws nothing else.
#pragma once

#include <QFont>
#include <QGraphicsItem>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QStringList>
#include <QStyleOptionGraphicsItem>
#include <QTextItem>
#include <QTransform>
#include <QWidget>

#include <vector>

namespace duderev::test {

struct PaintedRun {
    QString text;
    QPointF at;      // baseline start, device coordinates
    double width;    // device pixels
    QFont font;
};

class TextRecordingEngine : public QPaintEngine {
public:
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState& state) override {
        if (state.state() & QPaintEngine::DirtyTransform) transform_ = state.transform();
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
        runs.push_back({item.text(), transform_.map(p), transform_.m11() * item.width(), item.font()});
    }
    Type type() const override { return QPaintEngine::User; }

    std::vector<PaintedRun> runs;

private:
    QTransform transform_;
};

class TextRecorder : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return &engine; }
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
            case PdmWidth: case PdmHeight: return 4000;
            case PdmWidthMM: case PdmHeightMM: return 1058;
            case PdmNumColors: return 0x7fffffff;
            case PdmDepth: return 32;
            case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
            case PdmDevicePixelRatio: return 1;
            case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
            default: return 0;
        }
    }
    QStringList texts() const {
        QStringList out;
        for (const PaintedRun& r : engine.runs) out << r.text;
        return out;
    }
    mutable TextRecordingEngine engine;
};

// What one item's own paint draws (children left out).
inline std::vector<PaintedRun> painted_runs(QGraphicsItem* item) {
    TextRecorder device;
    QPainter painter(&device);
    QStyleOptionGraphicsItem option;
    option.exposedRect = item->boundingRect();
    item->paint(&painter, &option, nullptr);
    painter.end();
    return device.engine.runs;
}

// What a widget paints, with its children.
inline std::vector<PaintedRun> painted_runs(QWidget* widget) {
    TextRecorder device;
    widget->render(&device);
    return device.engine.runs;
}

inline QStringList painted_texts(const std::vector<PaintedRun>& runs) {
    QStringList out;
    for (const PaintedRun& r : runs) out << r.text;
    return out;
}

}  // namespace duderev::test
