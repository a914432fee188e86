// The one text format of the station and stream preset lists: one quoted
// entry per line, "#" comments, fields found from the end of the line.
// Forgiving throughout: malformed lines are skipped, failures come back as
// an empty list or false. UI thread only.
#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace duderev::presets::list_file {

// What distinguishes the two lists.
struct Format {
    const QRegularExpression& line_re;  // the entry shape, one group per field
    int fields;                         // 3 for stations, 2 for stream URLs
    const char* user_file_template;     // seeds a missing user file
};

// Full Unicode case folding ("Straße" and "STRASSE" fold alike).
QString casefold(const QString& text);
// Code-point order (UTF-16 order differs above the surrogates).
bool codepoint_less(const QString& a, const QString& b);

// Every double quote, unit separator (U+001F), CR and LF removed, then trimmed.
QString sanitize_field(const QString& text);

// The whole file as UTF-8 with replacement characters; false when missing or
// unreadable.
bool read_text(const QString& path, QString& out);
// Writes the whole file through a temporary file in the same folder that is
// renamed over the target (a link is followed to the file it names), so a
// failed write leaves the old contents. False (with the reason) on failure.
bool write_file_replacing(const QString& path, const QByteArray& bytes, QString* error = nullptr);
// Lines ended by LF, CR or CR LF; a final terminator makes no empty line.
QStringList split_lines(const QString& text);

// The fields of an entry line (trimmed), or an empty list when the line is a
// blank, a comment, of another shape, or lacks its name or second field.
QStringList parse_line(const Format& format, const QString& line);
// The entries of a file in file order.
QList<QStringList> parse_file(const Format& format, const QString& path);

// Factory then user entries keyed by exact name (the last one wins), sorted
// by folded name, ties by code points.
QList<QStringList> load_merged(const Format& format, const QString& factory_path, const QString& user_path);

// The written form: each field quoted, joined by a comma and one blank.
QString entry_line(const QStringList& fields);

// Replaces the last user line whose name folds equal to fields[0] (else
// appends), starting from the template when the file is missing. The write
// goes to a temporary file renamed over the target.
bool save_entry(const Format& format, const QString& user_path, QStringList fields);
// Whether the user file defines exactly this name.
bool user_has(const Format& format, const QString& user_path, const QString& name);
// Drops every user line of exactly this name; false when none was dropped.
bool delete_entry(const Format& format, const QString& user_path, const QString& name);

}  // namespace duderev::presets::list_file
