// The lock the user interface takes while a hosting DAW renders offline: the
// UI tick stops, the canvas hides and a card that cannot be closed covers the
// window until the render has been over for a second, or until the tool's
// watchdog forces the exit. UI thread only.
#pragma once

#include <QTimer>
#include <QWidget>

namespace duderev {

class ToolContext;

// What the lock needs of the modular tool. The tool implements it.
class RenderLockHost {
public:
    virtual ~RenderLockHost() = default;

    // The log.
    virtual ToolContext* host_context() const = 0;
    // The window the card belongs to (the tool's top-level window), or null.
    virtual QWidget* host_window() const = 0;
    // The UI tick timer (`_ui_timer`), or null.
    virtual QTimer* ui_tick_timer() const = 0;
    // `_is_playing` (standalone audio plays) and `_daw_mode_active`.
    virtual bool standalone_playing() const = 0;
    virtual bool daw_mode_active() const = 0;

    // Background memory reclamation: whether it runs, switching it, and one
    // full pass. The tool has none by default.
    virtual bool background_reclamation_enabled() const { return false; }
    virtual void set_background_reclamation(bool on) { (void)on; }
    virtual void run_reclamation() {}
};

// The card shown during the lock: swallows mouse and key input and refuses
// to close unless allowed once.
class RenderOverlay : public QWidget {
    Q_OBJECT
public:
    explicit RenderOverlay(QWidget* parent = nullptr);

    // Lets the next close request through.
    void allow_programmatic_close() { close_allowed_ = true; }
    bool close_allowed() const { return close_allowed_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    bool close_allowed_ = false;
};

class DawRenderManager : public QObject {
    Q_OBJECT
public:
    static constexpr int COOLDOWN_MS = 1000;

    // `cooldown_ms`: how long after the render's end the lock stays on.
    DawRenderManager(RenderLockHost* tool, QWidget* canvas, QObject* parent = nullptr,
                     int cooldown_ms = COOLDOWN_MS);
    ~DawRenderManager() override;

    // The render has started.
    void transition_to_render_mode();
    // The render has ended: release after the cooldown.
    void transition_to_realtime_mode();
    // Release at once (rescue path).
    void force_exit_render_mode();

    bool is_rendering = false;
    RenderOverlay* overlay = nullptr;
    QTimer* cooldown_timer = nullptr;

private:
    void _release();
    void _log(const QString& message) const;

    RenderLockHost* tool_;
    QWidget* canvas_;
    bool reclamation_was_on_ = true;
};

}  // namespace duderev
