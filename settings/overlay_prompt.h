// The in-window question box: a dimmed backdrop over the host widget with a
// centred card (title, message, optional content, buttons). The answer comes
// back through a callback; no nested event loop is started. A prompt is used
// for one answer and deletes itself after it. UI thread only.
#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace duderev {

inline constexpr const char* BUTTON_PRIMARY = "primary";
inline constexpr const char* BUTTON_NEUTRAL = "neutral";
inline constexpr const char* BUTTON_DESTRUCTIVE = "destructive";
inline constexpr int BACKDROP_ALPHA = 130;
inline constexpr int CARD_W = 450;
inline constexpr int CARD_H = 220;

struct PromptButton {
    QString label;
    QString role;   // handed to the choice callback
    QString style;  // "primary", "neutral" or "destructive"
};

class OverlayPrompt : public QWidget {
    Q_OBJECT
public:
    using ChoiceCallback = std::function<void(const QString& role)>;
    using DismissCallback = std::function<void()>;

    explicit OverlayPrompt(QWidget* host, QWidget* blur_target = nullptr);
    ~OverlayPrompt() override;

    // Fills and shows the prompt; may be called again while it is shown.
    // `content` becomes a child of the card.
    void show_prompt(const QString& title, const QString& message, const std::vector<PromptButton>& buttons,
                     ChoiceCallback on_choice, DismissCallback on_dismiss = {}, QWidget* content = nullptr,
                     std::optional<QSize> card_size = std::nullopt);

    // The button of style "primary" (the last one when several), or null.
    QPushButton* primary_button() const { return primary_; }

    QFrame* card() const { return card_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _answer(const QString& role);
    void _dismiss();
    void _tear_down();
    void _center_card();
    QString _stylesheet() const;

    QPointer<QWidget> host_;
    QPointer<QWidget> blur_target_;
    bool blur_applied_ = false;
    bool answered_ = false;
    ChoiceCallback on_choice_;
    DismissCallback on_dismiss_;
    QPushButton* primary_ = nullptr;
    std::vector<QPushButton*> buttons_;
    QPointer<QWidget> content_;
    QFrame* card_;
    QLabel* title_;
    QLabel* message_;
    QVBoxLayout* content_layout_;
    QHBoxLayout* button_row_;
};

}  // namespace duderev
