// The World Clock face: one row per city slot (name, local time, latest
// weather, cycle) and a status line. The tool fills it; the face only stores
// the texts and repaints. UI thread only.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGraphicsObject>
#include <QPen>
#include <QString>

#include <array>
#include <optional>

namespace duderev::faces {

class WorldClockDisplayUIItem : public QGraphicsObject {
    Q_OBJECT
public:
    static constexpr double PANEL_WIDTH = 396;
    static constexpr double ROW_HEIGHT = 22;
    static constexpr double BOTTOM_HEIGHT = 18;
    static constexpr int NUM_ROWS = 4;
    static constexpr double PAD = 6.0;

    enum class Kind { Idle, Running, Error };
    struct Row {
        QString name, time, cycle, weather;
    };

    explicit WorldClockDisplayUIItem(QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;

    void update_row(int slot, const std::optional<QString>& name, const std::optional<QString>& time,
                    const std::optional<QString>& cycle, const std::optional<QString>& weather = std::nullopt);
    void update_row_weather(int slot, const std::optional<QString>& weather);
    // Kinds other than "idle", "running" and "error" count as running.
    void update_status(const std::optional<QString>& text, const QString& kind = QStringLiteral("running"));
    void clear_all();
    void _rebuild_palette();

    std::array<std::optional<Row>, NUM_ROWS> rows;
    QString status_text = QStringLiteral("Idle");
    Kind status_kind = Kind::Idle;
    QColor status_colour() const;

private:
    QBrush fill_;
    QPen frame_, divider_;
    QFont mono_, name_font_, cycle_font_, status_font_;
    QColor bright_, dim_, running_, error_, weather_;
};

}  // namespace duderev::faces
