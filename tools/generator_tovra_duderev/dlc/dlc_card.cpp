/*
 * Builds a clickable card for one item, with a thumbnail, title, optional description and button
 * stacked at a fixed width. The constructor creates the widgets, then styles them from the shared
 * constants. A left press on the card and a click on the button both end in _open, which hands the
 * item's address to the callback given at construction. The picture comes from the item's own
 * thumbnail, or from the logo asset when that cannot be loaded.
 */
#include "tools/generator_tovra_duderev/dlc/dlc_card.h"

#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::dlc {

namespace nc = node_constants;

DLCCard::DLCCard(const DLCItem& item, const ResourceResolver& resolve, std::function<bool(const QString&)> open_url,
                 QWidget* parent)
    : QWidget(parent), url(item.product_url()), open_url_(std::move(open_url)) {
    // The style sheet selects the card by this name, so it must match the #DLCCard selectors in
    // _apply_theme.
    setObjectName(QStringLiteral("DLCCard"));
    // A QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(nc::integer("DLC_CARD_W"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    thumb_label = new QLabel(this);
    thumb_label->setFixedSize(nc::integer("DLC_THUMB_W"), nc::integer("DLC_THUMB_H"));
    thumb_label->setScaledContents(true);
    thumb_label->setPixmap(QPixmap::fromImage(_load_thumb(item, resolve)));
    layout->addWidget(thumb_label);
    title_label = new QLabel(item.title, this);
    title_label->setWordWrap(true);
    layout->addWidget(title_label);
    // Without a description no label is made, which is why _apply_theme tests desc_label.
    if (!item.description.isEmpty()) {
        desc_label = new QLabel(item.description, this);
        desc_label->setWordWrap(true);
        layout->addWidget(desc_label);
    }
    layout->addStretch();
    get_btn = new QPushButton(QStringLiteral("Get it"), this);
    get_btn->setCursor(Qt::PointingHandCursor);
    connect(get_btn, &QPushButton::clicked, this, [this] { _open(); });
    layout->addWidget(get_btn);
    // Must come after the widgets are built, since it dereferences the title label and the button.
    _apply_theme();
}

void DLCCard::_apply_theme() {
    setStyleSheet(QStringLiteral("#DLCCard { background-color: %1; border: 1px solid %2; border-radius: 6px; }"
                                 "#DLCCard:hover { border: 1px solid %3; }")
                      .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_BORDER_IDLE"), nc::text("COLOR_CONTROL")));
    QFont title_font = nc::font_app_px(nc::integer("FONT_SIZE_BODY"));
    title_font.setBold(true);
    title_label->setFont(title_font);
    title_label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                                   .arg(nc::text("COLOR_TEXT_BRIGHT")));
    if (desc_label) {
        desc_label->setFont(nc::font_app_px(nc::integer("FONT_SIZE_SMALL")));
        desc_label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                                      .arg(nc::text("COLOR_TEXT_DIM")));
    }
    get_btn->setFont(title_font);
    get_btn->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                                          "border-radius: 3px; padding: 4px 10px; }"
                                          "QPushButton:hover { background-color: %3; }")
                               .arg(nc::text("COLOR_CONTROL"), nc::text("COLOR_BG_DARK"), nc::text("COLOR_UI_LIGHT")));
}

QImage DLCCard::_load_thumb(const DLCItem& item, const ResourceResolver& resolve) {
    const QSize box(nc::integer("DLC_THUMB_W"), nc::integer("DLC_THUMB_H"));
    QStringList candidates;
    if (!item.thumbnail_rel.isEmpty()) candidates << item.thumbnail_rel;
    candidates << nc::text("ASSET_LOGO_SVG");
    for (const QString& candidate : candidates) {
        QString path;
        try {
            path = resolve ? resolve(candidate) : QString();
        } catch (...) {
            // A resolver that throws costs only this candidate; the next one is still tried.
            continue;
        }
        if (path.isEmpty() || !QFileInfo(path).isFile()) continue;
        const QIcon loaded(path);
        if (loaded.isNull()) continue;
        // The icon engine renders at the largest size that fits the box with
        // the aspect ratio kept.
        const QSize natural = loaded.actualSize(QSize(4096, 4096));
        // With a box of 200 by 100, a square picture of 400 by 400 gives 100 by 100.
        const QSize fitted = natural.isValid() ? natural.scaled(box, Qt::KeepAspectRatio) : box;
        const QImage image = loaded.pixmap(fitted).toImage();
        // An icon can be non-null and still render nothing, for example from a damaged file, so
        // the result is checked as well.
        if (!image.isNull()) return image;
    }
    return QImage(box, QImage::Format_ARGB32);
}

void DLCCard::_open() {
    if (url.isEmpty()) return;
    // Calling an empty std::function would throw, so a card without a callback does nothing.
    if (open_url_) open_url_(url);
}

void DLCCard::mousePressEvent(QMouseEvent* event) {
    // The button handles its own left press, so a click on it does not also arrive here and open
    // the address twice.
    if (event->button() == Qt::LeftButton) {
        _open();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

}  // namespace duderev::dlc
