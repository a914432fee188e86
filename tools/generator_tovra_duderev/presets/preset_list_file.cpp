/*
 * Reads, merges, sorts and edits preset lists kept as plain text, with a Format supplying the
 * pattern, field count and seed text of each list. Reading goes from read_text through split_lines
 * and parse_line to field lists, which load_merged combines and orders. Editing works on the raw
 * lines instead, so comments and malformed lines survive a save or delete, and the result goes out
 * through write_file_replacing. Nothing is kept between calls: each one reads the file afresh.
 */
#include "preset_list_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>

#include <algorithm>

namespace duderev::presets::list_file {

QString casefold(const QString& text) {
    // Upper-casing applies the full (one-to-many) mappings such as ß -> SS
    // and the ligatures; folding the result settles the rest.
    return text.toUpper().toLower().toCaseFolded();
}

bool codepoint_less(const QString& a, const QString& b) {
    // UTF-16 stores U+1F600 as D83D DE00, which would sort before U+FF21; compared as code points
    // it comes after.
    const QList<uint> ua = a.toUcs4(), ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

QString sanitize_field(const QString& text) {
    QString out;
    out.reserve(text.size());
    // The format has no escape for a quote or a line break, so these characters must go before a
    // field is written. Trimming comes last, so blanks that stood inside dropped quotes go too.
    for (const QChar c : text)
        if (c != u'"' && c != QChar(0x1f) && c != u'\r' && c != u'\n') out.append(c);
    return out.trimmed();
}

bool read_text(const QString& path, QString& out) {
    if (path.isEmpty()) return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = f.readAll();
    // readAll() does not report a failure itself, so a partly read file is refused here and out
    // keeps its earlier value.
    if (f.error() != QFileDevice::NoError) return false;
    out = QString::fromUtf8(bytes);
    return true;
}

bool write_file_replacing(const QString& path, const QByteArray& bytes, QString* error) {
    const QFileInfo info(path);
    // Renaming over a link would replace the link itself, so a link with an existing target is
    // resolved first; a dangling one is passed on unchanged.
    const QString target = info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
    QSaveFile f(target);
    auto fail = [&] {
        if (error) *error = f.errorString();
        f.cancelWriting();
        return false;
    };
    if (!f.open(QIODevice::WriteOnly)) return fail();
    // A count below bytes.size() is a failure too, so commit() is reached only with the full
    // contents written.
    if (f.write(bytes) != bytes.size()) return fail();
    if (!f.commit()) {
        if (error) *error = f.errorString();
        return false;
    }
    return true;
}

QStringList split_lines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\n' && c != u'\r') continue;
        lines << text.mid(start, i - start);
        // CR LF counts as one ending: in "a\r\nb\n" the CR at 1 yields "a", the LF at 2 is skipped
        // and start becomes 3, so no empty line appears before "b".
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < n) lines << text.mid(start);
    return lines;
}

namespace {

bool is_blank_or_comment(const QString& trimmed) { return trimmed.isEmpty() || trimmed.startsWith(u'#'); }

// The raw (untrimmed) fields of a line of the entry shape, else empty.
QStringList match_shape(const Format& format, const QString& trimmed) {
    // The pattern must have format.fields groups, and at least two, because parse_line and
    // save_entry index fields 0 and 1.
    const QRegularExpressionMatch m = format.line_re.match(trimmed);
    if (!m.hasMatch()) return {};
    QStringList fields;
    for (int i = 1; i <= format.fields; ++i) fields << m.captured(i).trimmed();
    return fields;
}

bool write_text(const QString& path, const QString& text) { return write_file_replacing(path, text.toUtf8()); }

// An empty list gives empty text, so deleting the only line leaves an empty file rather than a
// lone line break.
QString join_lines(const QStringList& lines) {
    QString text = lines.join(u'\n');
    if (!text.isEmpty() && !text.endsWith(u'\n')) text.append(u'\n');
    return text;
}

}  // namespace

QStringList parse_line(const Format& format, const QString& line) {
    const QString trimmed = line.trimmed();
    if (is_blank_or_comment(trimmed)) return {};
    QStringList fields = match_shape(format, trimmed);
    // Only the first two fields are required: "Name", "9410k", "" is a valid three-field entry.
    if (fields.isEmpty() || fields[0].isEmpty() || fields[1].isEmpty()) return {};
    return fields;
}

QList<QStringList> parse_file(const Format& format, const QString& path) {
    QList<QStringList> entries;
    QString text;
    if (!read_text(path, text)) return entries;
    for (const QString& line : split_lines(text)) {
        QStringList fields = parse_line(format, line);
        if (!fields.isEmpty()) entries << fields;
    }
    return entries;
}

QList<QStringList> load_merged(const Format& format, const QString& factory_path, const QString& user_path) {
    QList<QStringList> merged;
    QHash<QString, qsizetype> position;
    for (const QString& path : {factory_path, user_path}) {
        for (const QStringList& e : parse_file(format, path)) {
            // A repeated name overwrites its entry in place, and the user file is read second, so
            // its entry replaces the factory one. Names differing only in case are separate keys:
            // "Jazz" and "JAZZ" both stay.
            const auto it = position.constFind(e[0]);
            if (it != position.constEnd()) {
                merged[*it] = e;
            } else {
                position.insert(e[0], merged.size());
                merged << e;
            }
        }
    }
    // Folding once per entry spares the comparisons from repeating it. Exact names are unique by
    // now, so the tie-break settles the order fully: "JAZZ" and "Jazz" both fold to "jazz", and
    // "JAZZ" comes first because A precedes a.
    QList<std::pair<QString, QStringList>> keyed;
    for (const QStringList& e : merged) keyed.append({casefold(e[0]), e});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return codepoint_less(a.first, b.first);
        return codepoint_less(a.second[0], b.second[0]);
    });
    QList<QStringList> out;
    for (auto& k : keyed) out << k.second;
    return out;
}

QString entry_line(const QStringList& fields) {
    QStringList quoted;
    for (const QString& f : fields) quoted << QStringLiteral("\"%1\"").arg(f);
    return quoted.join(QStringLiteral(", "));
}

bool save_entry(const Format& format, const QString& user_path, QStringList fields) {
    for (QString& f : fields) f = sanitize_field(f);
    // The count is tested before fields[0] and fields[1] are read. The check follows the cleaning,
    // so a name made only of quotes and blanks is refused.
    if (user_path.isEmpty() || fields.size() != format.fields || fields[0].isEmpty() || fields[1].isEmpty())
        return false;
    const QString line = entry_line(fields);
    if (!QDir().mkpath(QFileInfo(user_path).absolutePath())) return false;
    QString text;
    if (QFileInfo::exists(user_path)) {
        // An existing file that cannot be read ends the save; starting from the template here
        // would overwrite the user's entries.
        if (!read_text(user_path, text)) return false;
    } else {
        text = QString::fromUtf8(format.user_file_template);
    }
    QStringList lines = split_lines(text);
    // The last line of that name is the one the loader shows.
    const QString key = casefold(fields[0]);
    qsizetype hit = -1;
    // hit ends at the last match: with "Jazz" at index 3 and "JAZZ" at index 7, saving "jazz"
    // rewrites index 7 only.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (is_blank_or_comment(trimmed)) continue;
        const QStringList found = match_shape(format, trimmed);
        if (!found.isEmpty() && casefold(found[0]) == key) hit = i;
    }
    if (hit >= 0) lines[hit] = line;
    else lines << line;
    // Lines are joined with LF, so CR LF endings in the file become LF on saving.
    return write_text(user_path, lines.join(u'\n') + u'\n');
}

bool user_has(const Format& format, const QString& user_path, const QString& name) {
    // save_entry cleans names before storing them, so the query is cleaned alike before the exact
    // comparison.
    const QString clean = sanitize_field(name);
    if (clean.isEmpty()) return false;
    for (const QStringList& e : parse_file(format, user_path))
        if (e[0] == clean) return true;
    return false;
}

bool delete_entry(const Format& format, const QString& user_path, const QString& name) {
    const QString clean = sanitize_field(name);
    QString text;
    if (clean.isEmpty() || !read_text(user_path, text)) return false;
    QStringList kept;
    bool dropped = false;
    for (const QString& line : split_lines(text)) {
        const QString trimmed = line.trimmed();
        if (!is_blank_or_comment(trimmed)) {
            const QStringList found = match_shape(format, trimmed);
            // The comparison is exact, not folded as in save_entry, so deleting "Jazz" leaves
            // "JAZZ".
            if (!found.isEmpty() && found[0] == clean) {
                dropped = true;
                continue;
            }
        }
        kept << line;
    }
    if (!dropped) return false;
    return write_text(user_path, join_lines(kept));
}

}  // namespace duderev::presets::list_file
