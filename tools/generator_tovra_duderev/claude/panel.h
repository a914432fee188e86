// The assistant's chat panel: a header with the model menu and the key,
// clear and copy commands, a transcript of bubbles and status chips, a tray
// of files staged for the next message and the input row. The tool builds it
// twice (pinned and detached) around the one ClaudeSession; both instances
// follow the same session signals. UI thread only.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBrowser>

#include <functional>
#include <optional>
#include <vector>

#include "session.h"
#include "settings/theme.h"
#include "tools/dock_panel.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;
class QWidget;

namespace duderev::claude {

// Read-only Markdown text that fits its height to its document.
class _MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit _MarkdownView(QWidget* parent = nullptr);
    void set_markdown(const QString& text);
    const QString& markdown() const { return source_; }
    void refit();

    // Opens a link in the web browser; replaceable in tests.
    static std::function<void(const QUrl&)>& link_opener();
    // Opens the link when its scheme is http or https; ignores it otherwise.
    static bool open_link(const QUrl& url);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void style_document();

    QString source_;
    int fitted_ = -1;
};

class _Bubble : public QFrame, public ThemedWidget {
    Q_OBJECT
public:
    _Bubble(const QString& role, QWidget* parent = nullptr);
    void set_markdown(const QString& text);
    void append_markdown(const QString& chunk);
    void _apply_theme() override;

    QString role;
    _MarkdownView* view;
};

class _Chip : public QLabel, public ThemedWidget {
    Q_OBJECT
public:
    _Chip(const QString& text, bool error, QWidget* parent = nullptr);
    void _apply_theme() override;
    bool error;
};

class _InputEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit _InputEdit(QWidget* parent = nullptr);
signals:
    void submit();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
};

class ClaudePanel : public DockPanel, public ThemedWidget {
    Q_OBJECT
public:
    ClaudePanel(ClaudeSession* session, QObject* main_app, bool pinned, QWidget* parent);

    void _apply_theme() override;

    // The commands, reachable without their dialogs.
    void _on_send();
    void _on_copy();
    void _on_attach();
    void _stage_files(const QStringList& paths);
    void _on_set_key();
    void _apply_key(const QString& text);
    void _show_model_menu();
    void _choose_model(const QString& model_id);
    QString model_label(const QString& model_id) const;

    // The transcript's widgets in order (bubbles and chips).
    QList<QWidget*> transcript_items() const;
    QString transcript_text() const;

    QPointer<ClaudeSession> session;  // the tool owns it; the detached panel may outlive it
    QObject* main_app;
    bool pinned;
    _Bubble* open_bubble = nullptr;
    bool busy = false;
    ModelList model_list;
    std::vector<Attachment> staged;

    QPushButton* pin_btn = nullptr;
    QLabel* title_label = nullptr;
    QPushButton* model_btn = nullptr;
    QLabel* caret = nullptr;
    QPushButton* key_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* copy_btn = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* transcript = nullptr;
    QVBoxLayout* transcript_layout = nullptr;
    QWidget* tray = nullptr;
    QHBoxLayout* tray_layout = nullptr;
    QPushButton* attach_btn = nullptr;
    _InputEdit* input = nullptr;
    QPushButton* send_btn = nullptr;

    // The dialogs; replaceable in tests.
    std::function<std::optional<QString>(QWidget*)> key_prompt;
    std::function<QStringList(QWidget*)> file_prompt;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void add_item(QWidget* item);
    void add_chip(const QString& text, bool error = false);
    _Bubble* add_bubble(const QString& role, const QString& text);
    void clear_view();
    void set_busy(bool on);
    void scroll_to_bottom();
    void relabel_model_button();
    void place_caret();
    void rebuild_tray();
    void draw_icons();
};

}  // namespace duderev::claude
