// The OSC Monitor face: a fixed dark panel with a monospaced log of the
// received OSC lines, newest at the bottom once the log outgrows the panel.
// The tool's UI tick pushes the lines; the node's Clear trigger empties it.
// UI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QGraphicsObject>
#include <QPen>
#include <QStringList>

#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"

class QGraphicsTextItem;

namespace duderev::faces {

class OscMonitorUIItem : public QGraphicsObject, public UiTickFaceApi, public nodes::FaceItemApi {
    Q_OBJECT
public:
    static constexpr double PANEL_WIDTH = 280;
    static constexpr double PANEL_HEIGHT = 160;
    static constexpr double TEXT_PAD = 4.0;
    static constexpr int MAX_LINES = 256;

    explicit OscMonitorUIItem(QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
    void append_messages(const QStringList& lines) override;
    void clear_monitor() override;
    void _rebuild_palette();

    // How many of the newest lines the panel shows.
    int visible_count() const;
    QString shown_text() const;

    QStringList log;
    double line_height = 1.0;
    QGraphicsTextItem* text_item = nullptr;
    int refreshes = 0;  // times the shown text was set

private:
    void refresh_text();
    QBrush fill_;
    QPen frame_;
    QFont font_;
};

}  // namespace duderev::faces
