// A layout that places its items left to right and wraps them onto new lines
// when the next one would pass the right edge; the chips of the Browser's
// pages live in it. UI thread only.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>

namespace duderev::tree {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int h_spacing = 6, int v_spacing = 6);
    // Takes every item out without deleting the widgets.
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

    int horizontalSpacing() const { return h_spacing_; }
    int verticalSpacing() const { return v_spacing_; }

    // One run over `rect`: places the items when `place` is true, and
    // returns the height the items use.
    int do_layout(const QRect& rect, bool place) const;

private:
    QList<QLayoutItem*> items_;
    int margin_;
    int h_spacing_;
    int v_spacing_;
};

}  // namespace duderev::tree
