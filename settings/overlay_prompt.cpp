/*
 * Covers the host with a dimmed layer and a centred card, and reports one choice or a dismissal.
 * show_prompt() fills the card, blurs the target and takes the focus; a button or Enter then leads
 * to _answer(), Escape to _dismiss(). Both move their callback out, tear the prompt down and queue
 * the callback for the event loop. The teardown also schedules deletion, so a prompt that has been
 * answered can't be shown again and needs a new object.
 */
#include "settings/overlay_prompt.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev {

namespace nc = node_constants;

OverlayPrompt::OverlayPrompt(QWidget* host, QWidget* blur_target)
    : QWidget(host), host_(host), blur_target_(blur_target) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    setStyleSheet(_stylesheet());

    card_ = new QFrame(this);
    card_->setObjectName("PromptCard");
    card_->setFixedSize(CARD_W, CARD_H);
    auto* layout = new QVBoxLayout(card_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    title_ = new QLabel(card_);
    title_->setObjectName("Title");
    title_->setAlignment(Qt::AlignCenter);
    message_ = new QLabel(card_);
    message_->setObjectName("Msg");
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    // An empty slot between message and buttons, into which show_prompt() puts the caller's
    // widget.
    content_layout_ = new QVBoxLayout();
    content_layout_->setContentsMargins(0, 0, 0, 0);
    content_layout_->setSpacing(0);
    button_row_ = new QHBoxLayout();
    button_row_->setSpacing(10);
    layout->addWidget(title_);
    layout->addWidget(message_);
    layout->addLayout(content_layout_);
    layout->addStretch(1);
    layout->addLayout(button_row_);

    if (host) {
        setGeometry(host->rect());
        // Qt doesn't resize a child along with its parent, so the host's resize events are watched
        // to keep it covered.
        host->installEventFilter(this);
    }
    hide();
}

OverlayPrompt::~OverlayPrompt() {
    // Covers destruction without an answer, which would otherwise leave the target blurred.
    if (blur_applied_ && blur_target_) blur_target_->setGraphicsEffect(nullptr);
}

QString OverlayPrompt::_stylesheet() const {
    const QString deep = nc::text("COLOR_BG_DEEP"), border = nc::text("COLOR_BORDER_IDLE"),
                  bright = nc::text("COLOR_TEXT_BRIGHT"), dim = nc::text("COLOR_TEXT_DIM"),
                  control = nc::text("COLOR_CONTROL"), light = nc::text("COLOR_UI_LIGHT"),
                  error = nc::text("COLOR_ERROR");
    // The selectors match object names set in the constructor and in show_prompt(); renaming one
    // there without changing it here loses its style.
    return QString(
               "QFrame#PromptCard { background: %1; border: 1px solid %2; }"
               "QLabel#Title { color: %3; font-weight: bold; font-size: 16px; letter-spacing: 2px;"
               " background: transparent; border: none; }"
               "QLabel#Msg { color: %4; font-size: 12px; letter-spacing: 1px; background: transparent;"
               " border: none; }"
               "QPushButton { padding: 10px 16px; font-weight: bold; font-size: 11px; letter-spacing: 1px; }"
               "QPushButton#Primary { background: %5; color: #000; border: none; }"
               "QPushButton#Primary:hover { background: %6; }"
               "QPushButton#Primary:disabled { background: %8; color: %4; }"
               "QPushButton#Neutral { background: transparent; color: %4; border: 1px solid %2; }"
               "QPushButton#Neutral:hover { color: %3; border: 1px solid %3; }"
               "QPushButton#Destructive { background: %7; color: %3; border: none; font-weight: bold; }"
               "QPushButton#Destructive:hover { background: %6; color: %7; }")
        .arg(deep, border, bright, dim, control, light, error, nc::text("COLOR_BG_MID"));
}

// May be called again while the prompt is unanswered: content, buttons and callbacks are replaced,
// and the earlier callbacks are dropped without being called.
void OverlayPrompt::show_prompt(const QString& title, const QString& message,
                                const std::vector<PromptButton>& buttons, ChoiceCallback on_choice,
                                DismissCallback on_dismiss, QWidget* content, std::optional<QSize> card_size) {
    answered_ = false;
    const QSize size = card_size.value_or(QSize(CARD_W, CARD_H));
    card_->setFixedSize(size);

    title_->setText(title.toUpper());
    message_->setText(message);
    message_->setVisible(!message.isEmpty());

    // Content from an earlier call is deleted, unless the same widget is passed again. The card
    // becomes the parent of the new content, which is therefore destroyed together with the
    // prompt.
    if (content_ && content_ != content) {
        content_layout_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        content->setParent(card_);
        content_layout_->addWidget(content);
        content->show();
    }

    on_choice_ = std::move(on_choice);
    on_dismiss_ = std::move(on_dismiss);
    // Buttons leave the row first, so the loop below finds only stretches. A layout gives up
    // ownership in takeAt(), which is why those are deleted by hand.
    for (QPushButton* b : buttons_) {
        button_row_->removeWidget(b);
        b->deleteLater();
    }
    buttons_.clear();
    primary_ = nullptr;
    while (QLayoutItem* item = button_row_->takeAt(0)) delete item;  // the old stretches

    // Together with the stretch after the loop, this keeps the buttons centred.
    button_row_->addStretch(1);
    for (const PromptButton& spec : buttons) {
        auto* b = new QPushButton(spec.label.toUpper(), card_);
        b->setCursor(Qt::PointingHandCursor);
        const QString style = spec.style;
        // A style that is neither primary nor destructive is drawn as Neutral.
        b->setObjectName(style == BUTTON_PRIMARY       ? "Primary"
                         : style == BUTTON_DESTRUCTIVE ? "Destructive"
                                                       : "Neutral");
        const QString role = spec.role;
        connect(b, &QPushButton::clicked, this, [this, role] { _answer(role); });
        // If several buttons are primary, the last one gets the focus and the Enter key.
        if (style == BUTTON_PRIMARY) primary_ = b;
        button_row_->addWidget(b);
        buttons_.push_back(b);
    }
    button_row_->addStretch(1);

    // The flag keeps a repeated call from installing a second effect. The target widget owns the
    // effect, and setting a null effect later deletes it.
    if (blur_target_ && !blur_applied_) {
        auto* blur = new QGraphicsBlurEffect();
        blur->setBlurRadius(nc::integer("BOOT_ANIM_BLUR_RADIUS"));
        blur_target_->setGraphicsEffect(blur);
        blur_applied_ = true;
    }

    if (host_) setGeometry(host_->rect());
    // Called directly because Qt holds back the resize event of a hidden widget, and because the
    // card may have a new size even if the overlay hasn't.
    _center_card();
    show();
    raise();
    // The overlay takes the focus first, so Escape works even without a primary button. When a
    // button has the focus, keys it ignores travel up to the overlay.
    setFocus(Qt::OtherFocusReason);
    if (primary_) primary_->setFocus(Qt::OtherFocusReason);
}

void OverlayPrompt::_center_card() {
    // An overlay 1000 wide with a card 400 wide puts the card at 300. If the card is larger than
    // the overlay, the result stops at 0 and its top left corner stays visible.
    const int left = std::max(0, (width() - card_->width()) / 2);
    const int top = std::max(0, (height() - card_->height()) / 2);
    card_->move(left, top);
}

// The answer is carried out once the button's or the key's handler has
// returned: what it starts (a save dialog, a load that turns the event
// loop) never runs on the stack of the card being taken down.
void OverlayPrompt::_answer(const QString& role) {
    if (answered_) return;
    // Moved out before _tear_down(), which empties both callbacks.
    ChoiceCallback callback = std::move(on_choice_);
    // The overlay itself can't be the context: it is about to be deleted, and that would cancel
    // the queued call. With the host as context, the callback is dropped if the host is destroyed
    // first.
    QObject* context = host_ ? static_cast<QObject*>(host_.data()) : QCoreApplication::instance();
    _tear_down();
    if (callback) QTimer::singleShot(0, context, [callback = std::move(callback), role] { callback(role); });
}

void OverlayPrompt::_dismiss() {
    if (answered_) return;
    // Same order as in _answer(): take the callback, tear down, then queue it.
    DismissCallback callback = std::move(on_dismiss_);
    QObject* context = host_ ? static_cast<QObject*>(host_.data()) : QCoreApplication::instance();
    _tear_down();
    if (callback) QTimer::singleShot(0, context, std::move(callback));
}

void OverlayPrompt::_tear_down() {
    // Set first, so a second click or key press before the deferred deletion does nothing.
    answered_ = true;
    on_choice_ = nullptr;
    on_dismiss_ = nullptr;
    if (blur_applied_ && blur_target_) blur_target_->setGraphicsEffect(nullptr);
    // Keeps the destructor from removing an effect that has been put on the target since.
    blur_applied_ = false;
    if (host_) host_->removeEventFilter(this);
    hide();
    deleteLater();
}

void OverlayPrompt::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, BACKDROP_ALPHA));
}

void OverlayPrompt::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _center_card();
}

void OverlayPrompt::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            _dismiss();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // click() takes the same path as the mouse. Without an enabled primary button, Enter
            // is swallowed and the prompt stays open.
            if (primary_ && primary_->isEnabled()) primary_->click();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void OverlayPrompt::mousePressEvent(QMouseEvent* event) {
    // Clicks on the backdrop neither answer nor close.
    event->accept();
}

bool OverlayPrompt::eventFilter(QObject* watched, QEvent* event) {
    // The host still handles its own resize, as the base call below doesn't consume the event.
    // After an answer the overlay is on its way out and no longer follows.
    if (watched == host_ && event->type() == QEvent::Resize && !answered_) {
        setGeometry(host_->rect());
        _center_card();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace duderev
