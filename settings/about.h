// The About window: a frameless modal card with the product logo, version,
// acknowledgments, the web link and the maker's logo, shown over the blurred
// canvas. UI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QTextBrowser;
class QLabel;

namespace duderev {

class AboutWindow : public QDialog {
    Q_OBJECT
public:
    using ResourcePath = std::function<QString(const QString& relative)>;

    // `parent` is the tool; `canvas` is the view to blur and centre on (when
    // null, a child of `parent` named "canvas" is used when there is one).
    AboutWindow(ResourcePath resource_path, QWidget* parent, QWidget* canvas = nullptr);

    // The dialog size for a canvas of `canvas_size` (invalid: no canvas).
    static QSize dialog_size_for(const QSize& canvas_size);
    // `rect` moved so that no edge lies outside `available`.
    static QRect keep_inside(const QRect& rect, const QRect& available);
    // The acknowledgments as rich text.
    static QString acknowledgments_html();

    QTextBrowser* credits() const { return credits_; }
    QLabel* logo_label() const { return logo_; }
    QWidget* canvas() const { return canvas_; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _remove_blur();

    QPointer<QWidget> canvas_;
    QTextBrowser* credits_ = nullptr;
    QLabel* logo_ = nullptr;
};

}  // namespace duderev
