/*
 * Takes each line through a queued signal to the UI thread, where _append() folds repeats and
 * _commit() stores the record, shows it and writes it out. The bounded record list is the source
 * for the view, which can be rebuilt from it whenever the filters, the colours or the text widget
 * change. Filters touch the view alone; the file receives each committed record. A null file_
 * means there is no log file, and the writing code then skips the disk while records and view
 * carry on.
 */
#include "settings/logger.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>

#include <stdexcept>

#include "settings/icons.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev {

namespace nc = node_constants;

namespace {

constexpr int REPEAT_SUMMARY_INTERVAL_MS = 1000;

QString now_stamp() { return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss"); }

// Matching is exact, so "warn" or "DEBUG" is stored as INFO. Filters and formats know just these
// three names, and a record with another level would never be shown.
QString normalize_level(const QString& level) {
    if (level == "INFO" || level == "WARN" || level == "ERROR") return level;
    return QStringLiteral("INFO");
}

}  // namespace

QString format_log_record(const LogRecord& record) {
    // The three-argument arg() substitutes in one pass, so a message that itself contains "%1"
    // comes out unchanged.
    return QStringLiteral("[%1] [%2] %3").arg(record.timestamp, record.level, record.message);
}

LogManager::LogManager(QPlainTextEdit* text_view, const QString& file_path, QObject* parent)
    : QObject(parent), file_path_(file_path), max_lines_(nc::integer("LOG_MAX_LINES")) {
    _build_formats();
    // The explicit queued type makes log() return before _append() runs even when it is called on
    // the UI thread. A line logged from inside _append() therefore can't re-enter it halfway
    // through an update.
    connect(&emitter_, &LogEmitter::message, this, &LogManager::_append, Qt::QueuedConnection);
    // INFO lines reach the disk at least once per UI tick; WARN and ERROR at once.
    flush_timer_.setSingleShot(true);
    flush_timer_.setInterval(nc::integer("UI_TICK_INTERVAL_MS"));
    connect(&flush_timer_, &QTimer::timeout, this, &LogManager::_flush_file);
    repeat_timer_.setSingleShot(true);
    repeat_timer_.setInterval(REPEAT_SUMMARY_INTERVAL_MS);
    connect(&repeat_timer_, &QTimer::timeout, this, &LogManager::_flush_repeats);
    set_text_view(text_view);
    QDir().mkpath(QFileInfo(file_path_).absolutePath());
    _open_file(QIODevice::WriteOnly | QIODevice::Append);
}

// Calling shutdown() earlier is fine: the second call finds file_ null and returns.
LogManager::~LogManager() { shutdown(); }

void LogManager::log(const QString& message, const QString& level) {
    emit emitter_.message(message, level);
}

// Five equal lines in quick succession give one full record and then one "repeated 4 times"
// record. Levels are compared as the caller gave them, so the same text under "DEBUG" and "INFO"
// is not a repeat, although both are stored as INFO.
void LogManager::_append(const QString& message, const QString& level) {
    if (has_last_ && message == last_message_ && level == last_level_) {
        ++repeats_;
        // Started only when idle. Restarting on each repeat would let a steady stream postpone the
        // summary forever.
        if (!repeat_timer_.isActive()) repeat_timer_.start();
        return;
    }
    // The pending summary belongs to the previous line and uses last_stored_level_, so it must go
    // out before the fields below are overwritten.
    _flush_repeats();
    has_last_ = true;
    last_message_ = message;
    last_level_ = level;
    last_stored_level_ = normalize_level(level);
    _commit(LogRecord{last_stored_level_, now_stamp(), message});
}

// Runs on the timer, before a different line and at shutdown. The last message stays remembered,
// so further repeats start a new count from 0 instead of writing the full text again. The record
// carries the time of the summary, not that of the repeats.
void LogManager::_flush_repeats() {
    repeat_timer_.stop();
    if (repeats_ <= 0) return;
    const int count = repeats_;
    repeats_ = 0;
    _commit(LogRecord{last_stored_level_, now_stamp(),
                      count == 1 ? QStringLiteral("\u2026 repeated 1 time")
                                 : QStringLiteral("\u2026 repeated %1 times").arg(count)});
}

// Drops the pending count without writing it. With has_last_ false, the next line is written in
// full even if it equals the last one, which matters after clear() has removed the line a summary
// would refer to.
void LogManager::_forget_repeats() {
    repeat_timer_.stop();
    repeats_ = 0;
    has_last_ = false;
    last_message_.clear();
    last_level_.clear();
}

// `record` must not be a reference into records_: the trimming below may destroy the oldest entry
// before the view and the file have used it.
void LogManager::_commit(const LogRecord& record) {
    records_.push_back(record);
    while (records_.size() > static_cast<size_t>(max_lines_)) records_.pop_front();
    if (active_levels_.contains(record.level)) _append_to_view(record);
    // WARN and ERROR ask for an immediate flush, which also pushes out INFO lines still buffered
    // before them.
    _write_to_file(format_log_record(record), record.level != "INFO");
}

void LogManager::_append_to_view(const LogRecord& record) {
    if (!text_view_) return;
    QTextDocument* doc = text_view_->document();
    // A separate cursor on the document leaves the user's own cursor and selection alone. A new
    // block is opened only when there is text already, so the view has no blank first line.
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    if (!doc->isEmpty()) cursor.insertBlock();
    cursor.insertText(format_log_record(record), color_on_ ? _format_for(record.level) : plain_format_);
    _scroll_to_end_unless_latched();
}

void LogManager::_scroll_to_end_unless_latched() {
    if (!text_view_ || user_scrolled_up_) return;
    QScrollBar* bar = text_view_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogManager::_write_to_file(const QString& line, bool flush_now) {
    if (!file_) return;
    const QByteArray bytes = (line + "\n").toUtf8();
    // Compares encoded bytes, not characters: the ellipsis of a repeat line takes three bytes in
    // UTF-8. A short write gives up the file for good, and later lines skip the disk.
    if (file_->write(bytes) != bytes.size()) {
        _drop_file();
        return;
    }
    if (flush_now) {
        _flush_file();
    } else if (!flush_timer_.isActive()) {
        // An already running timer is left alone, so a constant flow of INFO lines can't keep
        // pushing the flush back.
        flush_timer_.start();
    }
}

void LogManager::_flush_file() {
    if (file_ && !file_->flush()) _drop_file();
}

// Stops the timer as well, since there is nothing left to flush. file_open() reports false from
// here on.
void LogManager::_drop_file() {
    flush_timer_.stop();
    file_.reset();
}

bool LogManager::_open_file(QIODevice::OpenMode mode) {
    // The new file replaces file_ only after it has opened, so a non-null file_ always stands for
    // a file that was opened successfully.
    auto f = std::make_unique<QFile>(file_path_);
    if (!f->open(mode)) {
        file_.reset();
        return false;
    }
    file_ = std::move(f);
    return true;
}

void LogManager::set_text_view(QPlainTextEdit* text_view) {
    if (text_view == text_view_) return;
    // The old scroll bar must be cut off first, or moving it would still change the latch that now
    // belongs to the new view.
    if (scroll_connection_) disconnect(scroll_connection_);
    text_view_ = text_view;
    user_scrolled_up_ = false;
    if (!text_view_) return;
    // Uses the same cap as the records. A message with line breaks takes several blocks, so the
    // view may hold fewer records than the list.
    text_view_->setMaximumBlockCount(max_lines_);
    QScrollBar* bar = text_view_->verticalScrollBar();
    scroll_connection_ = connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // With a maximum of 200, moving to 150 latches the view and new lines no longer pull it
        // down; returning to 200 releases it. Changes during a rebuild are ignored because
        // clearing the text moves the bar without the user.
        if (!rebuilding_) user_scrolled_up_ = value < bar->maximum();
    });
    _rebuild_view();
}

void LogManager::_rebuild_view() {
    if (!text_view_) return;
    rebuilding_ = true;
    text_view_->setUpdatesEnabled(false);
    text_view_->clear();
    QTextCursor cursor(text_view_->document());
    bool first = true;
    for (const LogRecord& record : records_) {
        if (!active_levels_.contains(record.level)) continue;
        if (!first) cursor.insertBlock();
        first = false;
        cursor.insertText(format_log_record(record), color_on_ ? _format_for(record.level) : plain_format_);
    }
    text_view_->setUpdatesEnabled(true);
    rebuilding_ = false;
    // Must follow the reset of rebuilding_, so that the bar's move to the end is seen as a normal
    // scroll. A latched view is not moved to the end.
    _scroll_to_end_unless_latched();
}

// Lines still queued by log() arrive afterwards and appear in the emptied log. When no file is
// open, the one on disk is left as it is.
void LogManager::clear() {
    _forget_repeats();
    records_.clear();
    if (text_view_) text_view_->clear();
    if (!file_) return;
    flush_timer_.stop();
    file_->close();
    file_.reset();
    // The writing handle is closed first, then the file is cut to zero length and reopened for
    // appending. If truncating fails, file_ stays null and logging goes on without a file.
    QFile truncate(file_path_);
    if (!truncate.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    truncate.close();
    _open_file(QIODevice::WriteOnly | QIODevice::Append);
}

void LogManager::export_current_ui_log(const QString& target_path) const {
    QStringList lines;
    for (const LogRecord& record : records_) lines << format_log_record(record);
    QFile out(target_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(out.errorString().toStdString());
    const QByteArray bytes = lines.join("\n").toUtf8();
    // flush() is checked too, because buffered data may fail only when it is handed to the system.
    if (out.write(bytes) != bytes.size() || !out.flush())
        throw std::runtime_error(out.errorString().toStdString());
}

// Texts are trimmed and parsed, so " 12 " gives 12 and "abc" keeps 30. A floating value is cut,
// 7.9 to 7. Zero or a negative count gives an empty list.
QStringList LogManager::tail(const QVariant& count, const QStringList& levels) const {
    int n = 30;
    bool ok = false;
    if (count.typeId() == QMetaType::QString) {
        const int parsed = count.toString().trimmed().toInt(&ok);
        if (ok) n = parsed;
    } else if (count.typeId() == QMetaType::Double || count.typeId() == QMetaType::Float) {
        n = static_cast<int>(count.toDouble());
    } else {
        const int parsed = count.toInt(&ok);
        if (ok) n = parsed;
    }
    if (n <= 0) return {};
    QStringList wanted;
    // Stored levels are upper case, so this lets callers pass "warn".
    for (const QString& level : levels) wanted << level.toUpper();
    QStringList out;
    // Walks from the newest record back and prepends, which restores the oldest-first order.
    // Records of unwanted levels are skipped before counting, so n counts matches rather than
    // records looked at.
    for (auto it = records_.rbegin(); it != records_.rend() && out.size() < n; ++it) {
        if (!wanted.isEmpty() && !wanted.contains(it->level)) continue;
        out.prepend(format_log_record(*it));
    }
    return out;
}

void LogManager::set_filters(bool info, bool warn, bool error) {
    QStringList levels;
    if (info) levels << "INFO";
    if (warn) levels << "WARN";
    if (error) levels << "ERROR";
    // The list is built in the same fixed order each time, so a plain comparison is enough to spot
    // an unchanged choice and skip the rebuild.
    if (levels == active_levels_) return;
    active_levels_ = levels;
    _rebuild_view();
}

void LogManager::set_color_enabled(bool enabled) {
    if (enabled == color_on_) return;
    color_on_ = enabled;
    _rebuild_view();
}

void LogManager::_build_formats() {
    info_format_ = QTextCharFormat();
    info_format_.setForeground(nc::color("COLOR_CONTROL"));
    warn_format_ = QTextCharFormat();
    warn_format_.setForeground(nc::color("COLOR_WARNING"));
    error_format_ = QTextCharFormat();
    error_format_.setForeground(nc::color("COLOR_ERROR"));
    plain_format_ = QTextCharFormat();
}

void LogManager::apply_theme() {
    _build_formats();
    // With colours off, the text uses plain_format_ alone, so there is nothing to redraw. The new
    // formats take effect once colours are switched on.
    if (color_on_) _rebuild_view();
}

const QTextCharFormat& LogManager::_format_for(const QString& level) const {
    if (level == "WARN") return warn_format_;
    if (level == "ERROR") return error_format_;
    return info_format_;
}

void LogManager::shutdown() {
    flush_timer_.stop();
    if (!file_) return;
    // Lines queued before the shut-down (those of the tool's unload among
    // them) still reach the file.
    if (thread() == QThread::currentThread()) QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // Comes after the queued lines, since they may have added to the repeat count.
    _flush_repeats();
    file_->flush();
    file_->close();
    file_.reset();
}

// Builds the controls and wires just the pin button; the other buttons and boxes are left
// unconnected here. A pinned panel gets a fixed height, a detached one a title and a starting
// size.
LogView::LogView(bool pinned, int dock_height, QWidget* parent) : DockPanel(pinned, parent) {
    setFont(nc::font_app_px(12));
    if (pinned) {
        setFixedHeight(dock_height);
    } else {
        setWindowTitle("Tovra Log Console");
        resize(nc::integer("LOG_WINDOW_W"), nc::integer("LOG_WINDOW_H"));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);

    const int side = nc::integer("BTN_SIZE_SQ");
    // Widgets are parented to the panel directly because the row joins the panel's layout only at
    // addLayout() below. Their order on screen is the order of these calls.
    auto square_button = [this, side, row](const QString& tooltip) {
        auto* b = new QPushButton(this);
        b->setFixedSize(side, side);
        b->setToolTip(tooltip);
        row->addWidget(b);
        return b;
    };
    pin_btn = square_button(pinned ? "Detach log to its own window" : "Pin log to bottom of main window");
    clear_btn = square_button("Clear all text from the log window below.");
    copy_btn = square_button("Copy the current log history to the clipboard.");
    save_btn = square_button("Export the current log history to a text file.");
    row->addStretch(1);

    auto check_box = [this, row](const QString& label, const QString& tooltip) {
        auto* c = new QCheckBox(label, this);
        c->setToolTip(tooltip);
        row->addWidget(c);
        return c;
    };
    info_chk = check_box("Info", "Show or hide INFO level log messages.");
    warn_chk = check_box("Warn", "Show or hide WARN level log messages.");
    error_chk = check_box("Error", "Show or hide ERROR level log messages.");
    color_chk = check_box("Color", "Toggle color-coded log lines based on severity.");
    layout->addLayout(row);

    text = new QPlainTextEdit(this);
    text->setReadOnly(true);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setToolTip("Displays application status, errors, and operational messages.");
    layout->addWidget(text, 1);

    connect(pin_btn, &QPushButton::clicked, this, [this] { request_pin_toggle(); });
    // Needs all four buttons to exist, so it stays last.
    _apply_theme();
}

void LogView::_apply_theme() {
    const QColor light = nc::color("COLOR_UI_LIGHT");
    const int px = nc::integer("ICON_SIZE_MD");
    const QSize size(px, px);
    // The icon shows what a click leads to: a pinned panel offers detaching, a detached one
    // pinning.
    pin_btn->setIcon(icon(nc::text(is_pinned() ? "ICON_DETACH" : "ICON_PIN"), light));
    clear_btn->setIcon(icon(nc::text("ICON_LIB_CLEAR"), light));
    copy_btn->setIcon(icon(nc::text("ICON_COPY"), light));
    save_btn->setIcon(icon(nc::text("ICON_SAVE"), light));
    for (QPushButton* b : {pin_btn, clear_btn, copy_btn, save_btn}) b->setIconSize(size);
}

}  // namespace duderev
