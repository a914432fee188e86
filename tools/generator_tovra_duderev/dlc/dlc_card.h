// One card of the Library page's Expansions strip: thumbnail, title, optional
// description and a "Get it" button that opens the product page. UI thread.
#pragma once

#include <QImage>
#include <QWidget>

#include "tools/generator_tovra_duderev/dlc/dlc_items.h"

class QLabel;
class QPushButton;

namespace duderev::dlc {

class DLCCard : public QWidget {
    Q_OBJECT
public:
    // `open_url` hands an address to the desktop's web browser.
    DLCCard(const DLCItem& item, const ResourceResolver& resolve, std::function<bool(const QString&)> open_url,
            QWidget* parent = nullptr);

    Q_INVOKABLE void _apply_theme();
    void _open();
    // The thumbnail or the logo rendered to fit the thumbnail size; an
    // unfilled image when neither gives one.
    static QImage _load_thumb(const DLCItem& item, const ResourceResolver& resolve);

    QString url;
    QLabel* thumb_label = nullptr;
    QLabel* title_label = nullptr;
    QLabel* desc_label = nullptr;  // null without a description
    QPushButton* get_btn = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<bool(const QString&)> open_url_;
};

}  // namespace duderev::dlc
