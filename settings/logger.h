// The application log: the retained records, the log file and the log panel.
// `LogManager::log` may be called from any thread; everything else runs on
// the UI thread, which alone touches the records, the view and the file.
#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTimer>
#include <QVariant>

#include <deque>
#include <memory>

#include "settings/theme.h"
#include "tools/dock_panel.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace duderev {

struct LogRecord {
    QString level;
    QString timestamp;
    QString message;
};

// "[{ts}] [{level}] {msg}"
QString format_log_record(const LogRecord& record);

// Carries lines from any thread to the manager's UI-thread slot.
class LogEmitter : public QObject {
    Q_OBJECT
signals:
    void message(const QString& text, const QString& level);
};

class LogManager : public QObject {
    Q_OBJECT
public:
    // Opens `file_path` for appending (creating its folder); when that fails
    // the log works without a file.
    LogManager(QPlainTextEdit* text_view, const QString& file_path, QObject* parent = nullptr);
    ~LogManager() override;

    // Any thread: queues the line for the UI thread and returns at once.
    void log(const QString& message, const QString& level = QStringLiteral("INFO"));

    void set_text_view(QPlainTextEdit* text_view);
    // Empties the records, the view and the file.
    void clear();
    // Writes every retained record, whatever the filters; throws std::runtime_error on failure.
    void export_current_ui_log(const QString& target_path) const;
    // The last `count` records as formatted lines, oldest first; `count` may be
    // a number or a text (30 when it is neither); `levels` filters when not empty.
    QStringList tail(const QVariant& count = 30, const QStringList& levels = {}) const;
    void set_filters(bool info, bool warn, bool error);
    void set_color_enabled(bool enabled);
    // Rebuilds the level colours from the current constants.
    void apply_theme();
    // Flushes and closes the file; later records reach the model and the view only.
    void shutdown();

    const std::deque<LogRecord>& records() const { return records_; }
    bool file_open() const { return file_ != nullptr; }
    const QString& file_path() const { return file_path_; }

private slots:
    void _append(const QString& message, const QString& level);
    // Writes the pending "… repeated N times" line, if any.
    void _flush_repeats();

private:
    void _commit(const LogRecord& record);
    void _forget_repeats();
    void _build_formats();
    void _rebuild_view();
    void _append_to_view(const LogRecord& record);
    void _scroll_to_end_unless_latched();
    void _write_to_file(const QString& line, bool flush_now);
    void _flush_file();
    void _drop_file();
    bool _open_file(QIODevice::OpenMode mode);
    const QTextCharFormat& _format_for(const QString& level) const;

    QString file_path_;
    int max_lines_;
    std::deque<LogRecord> records_;
    QStringList active_levels_{"INFO", "WARN", "ERROR"};
    bool color_on_ = false;
    QTextCharFormat info_format_, warn_format_, error_format_, plain_format_;
    bool user_scrolled_up_ = false;
    bool rebuilding_ = false;
    LogEmitter emitter_;
    QPointer<QPlainTextEdit> text_view_;
    QMetaObject::Connection scroll_connection_;
    std::unique_ptr<QFile> file_;
    QTimer flush_timer_;
    // A line logged again right after itself is counted, not written; the
    // count goes out as one line at most once a second, or before the next
    // different line.
    bool has_last_ = false;
    QString last_message_;
    QString last_level_;  // as the caller gave it
    QString last_stored_level_;
    int repeats_ = 0;
    QTimer repeat_timer_;
};

// The log panel: a row of buttons and filter boxes over the read-only text.
class LogView : public DockPanel, public ThemedWidget {
    Q_OBJECT
public:
    LogView(bool pinned, int dock_height, QWidget* parent);

    // Re-creates the button icons in the current COLOR_UI_LIGHT.
    void _apply_theme() override;

    QPushButton* pin_btn;
    QPushButton* clear_btn;
    QPushButton* copy_btn;
    QPushButton* save_btn;
    QCheckBox* info_chk;
    QCheckBox* warn_chk;
    QCheckBox* error_chk;
    QCheckBox* color_chk;
    QPlainTextEdit* text;
};

}  // namespace duderev
