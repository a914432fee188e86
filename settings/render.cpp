/*
 * Locks the UI behind a modal card while an offline render runs, and restores it afterwards. The
 * start call stops the UI tick, hides the canvas, pauses background reclamation and shows the
 * card. The end call only arms a one-shot timer, whose timeout runs _release(); the forced exit
 * reaches the same _release() without the wait. All of them test is_rendering, so a repeated
 * start, end or release changes nothing twice.
 */
#include "settings/render.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/tool_context.h"

namespace duderev {

namespace nc = node_constants;

RenderOverlay::RenderOverlay(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Application modality blocks input to the application's other windows for as long as the card
    // is visible.
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(450, 220);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new QFrame(this);
    card->setObjectName("RenderCard");
    outer->addWidget(card);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    layout->addStretch();
    auto* title = new QLabel("SYSTEM LOCKED", card);
    title->setObjectName("Title");
    title->setAlignment(Qt::AlignCenter);
    auto* sub = new QLabel("DAW IS PROCESSING OFFLINE RENDER", card);
    sub->setObjectName("Sub");
    sub->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addWidget(sub);
    layout->addStretch();

    // The colours are read once, at construction; nothing in this class reads them again after a
    // theme change.
    setStyleSheet(QString("QFrame#RenderCard { background-color: %1; border: 1px solid %2; }"
                          "QLabel { background: transparent; border: none; }"
                          "QLabel#Title { color: %3; font-weight: bold; font-size: 16px; letter-spacing: 2px; }"
                          "QLabel#Sub { color: %4; font-size: 11px; }")
                      .arg(nc::text("COLOR_BG_DEEP"), nc::text("COLOR_BORDER_IDLE"), nc::text("COLOR_TEXT_BRIGHT"),
                           nc::text("COLOR_TEXT_DIM")));
}

// A permission is used up by the one close it lets through, so the request after that is refused
// again.
void RenderOverlay::closeEvent(QCloseEvent* event) {
    if (close_allowed_) {
        close_allowed_ = false;
        event->accept();
    } else {
        event->ignore();
    }
}

void RenderOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
void RenderOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void RenderOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void RenderOverlay::keyPressEvent(QKeyEvent* event) { event->accept(); }
void RenderOverlay::keyReleaseEvent(QKeyEvent* event) { event->accept(); }

DawRenderManager::DawRenderManager(RenderLockHost* tool, QWidget* canvas, QObject* parent, int cooldown_ms)
    : QObject(parent), tool_(tool), canvas_(canvas) {
    // Without a tool or a host window the card has no parent, and the destructor then has to
    // delete it.
    overlay = new RenderOverlay(tool_ ? tool_->host_window() : nullptr);
    cooldown_timer = new QTimer(this);
    cooldown_timer->setSingleShot(true);
    cooldown_timer->setInterval(cooldown_ms);
    connect(cooldown_timer, &QTimer::timeout, this, &DawRenderManager::_release);
}

DawRenderManager::~DawRenderManager() {
    // A card owned by the window goes with it; one without an owner goes here.
    if (overlay && !overlay->parent()) delete overlay;
}

void DawRenderManager::_log(const QString& message) const {
    if (tool_ && tool_->host_context()) tool_->host_context()->log(message, "INFO");
}

void DawRenderManager::transition_to_render_mode() {
    // Stopped before the early return: a render that starts during the cooldown of the last one
    // finds is_rendering still true, and must keep the lock instead of losing it when the old
    // timer fires.
    cooldown_timer->stop();
    if (is_rendering) return;
    is_rendering = true;
    _log("DAW Offline Render Started. Locking UI.");

    if (QTimer* tick = tool_ ? tool_->ui_tick_timer() : nullptr) tick->stop();
    if (canvas_) canvas_->hide();

    // Read before reclamation is switched off below, because _release() turns it back on only if
    // it was on here.
    reclamation_was_on_ = tool_ ? tool_->background_reclamation_enabled() : false;
    if (tool_) {
        tool_->run_reclamation();
        tool_->set_background_reclamation(false);
    }
    overlay->show();
    overlay->raise();
}

void DawRenderManager::transition_to_realtime_mode() {
    if (!is_rendering) return;
    // A running cooldown is not restarted, so repeated end reports cannot prolong the lock.
    if (!cooldown_timer->isActive()) cooldown_timer->start();
}

void DawRenderManager::force_exit_render_mode() {
    cooldown_timer->stop();
    if (!is_rendering) return;
    _release();
}

void DawRenderManager::_release() {
    if (!is_rendering) return;
    is_rendering = false;
    _log("DAW Offline Render Complete. Restoring UI.");

    overlay->allow_programmatic_close();
    overlay->hide();
    if (canvas_) canvas_->show();

    if (tool_) {
        if (reclamation_was_on_) tool_->set_background_reclamation(true);
        tool_->run_reclamation();
        // The tick resumes only if something still needs it: standalone playback or DAW mode.
        // Otherwise it stays stopped.
        if (tool_->standalone_playing() || tool_->daw_mode_active()) {
            if (QTimer* tick = tool_->ui_tick_timer()) tick->start(nc::integer("UI_TICK_INTERVAL_MS"));
        }
    }
}

}  // namespace duderev
