/*
 * Decides whether a file can go with a message, words the refusal when it can't, and turns an
 * accepted file into the JSON block that carries it. The kind comes from the extension unless the
 * caller gives one; validate then checks existence, size and content by kind, and build_block runs
 * validate itself before it reads the whole file. Text is judged by a sample at its start but
 * decoded in full, and both steps share one UTF-8 scanner. Nothing is kept between calls apart
 * from the constant extension sets.
 */
#include "patch_attachments.h"

#include <QFile>
#include <QFileInfo>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace duderev::claude::patch_attachments {

// A const at namespace scope is internal to its file by default; the extern declaration in the
// header is what lets other files link to it.
const char* const ATTACH_HELP =
    "I can take images (PNG/JPEG/GIF/WebP), PDFs, and text files (.txt, .md, .csv, source code, \u2026).";

namespace {

// A function-local static is built on the first call, and the language guards that against several
// threads arriving at once. Entries are lower case and carry the dot, the form extension_of
// returns.
const std::set<QString>& image_exts() {
    static const std::set<QString> s = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
    return s;
}

const std::set<QString>& text_exts() {
    static const std::set<QString> s = {
        ".txt",  ".text", ".md",   ".markdown", ".rst",  ".csv",   ".tsv",  ".log",  ".json",       ".jsonl", ".yaml",
        ".yml",  ".toml", ".ini",  ".cfg",      ".conf", ".env",   ".properties",    ".xml",        ".html",  ".htm",
        ".css",  ".svg",  ".py",   ".pyi",      ".pyx",  ".c",     ".h",    ".cpp",  ".hpp",        ".cc",    ".cxx",
        ".hxx",  ".js",   ".jsx",  ".mjs",      ".ts",   ".tsx",   ".lua",  ".rs",   ".go",         ".java",  ".rb",
        ".php",  ".pl",   ".swift", ".kt",      ".scala", ".sh",   ".bash", ".zsh",  ".sql",        ".r",     ".m",
        ".glsl", ".frag", ".vert", ".comp",     ".geom", ".hlsl",  ".expr", ".dsp",  ".patch",      ".tovra"};
    return s;
}

// The name's extension from its last dot, lower-cased; none when every dot
// of the name stands at its start.
QString extension_of(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    int lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    // Without a dot lastIndexOf gives -1, which is below lead, so one test covers both cases.
    // "Notes.MD" gives ".md" and "a.tar.gz" gives ".gz", while a file named just ".env" has lead 1
    // and dot 0 and gets no extension.
    const int dot = name.lastIndexOf('.');
    if (dot < lead) return QString();
    return name.mid(dot).toLower();
}

// Length of the well-formed sequence starting at i (0 when ill-formed), and
// the length of the maximal subpart when ill-formed; `cut` when the bytes end
// inside a sequence that was well-formed so far.
struct Seq {
    int length = 0;   // well-formed length, 0 if not
    int subpart = 1;  // bytes to replace when ill-formed
    bool cut = false;
};

// Reads one sequence at i, which must be below n. The lead byte sets how many continuation bytes
// follow and may narrow the range of the first: E0 and F0 raise its lower bound to rule out
// overlong forms, ED stops at 9F to keep out surrogates, and F4 stops at 8F so that nothing passes
// U+10FFFF.
Seq scan(const unsigned char* p, size_t n, size_t i) {
    const unsigned char b = p[i];
    if (b < 0x80) return {1, 0, false};
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else return {0, 1, false};
    for (int k = 1; k <= need; ++k) {
        // At step k the lead and k-1 continuations have been accepted, so k is also the subpart
        // length. E2 82 at the end of the data gives subpart 2 with cut set; E2 82 41 gives
        // subpart 2 without it, and 41 is then scanned afresh.
        if (i + k >= n) return {0, k, true};
        const unsigned char c = p[i + k];
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return {0, k, false};
    }
    return {need + 1, 0, false};
}

QString read_error(const QFile& f) { return QStringLiteral("couldn't read the file (%1).").arg(f.errorString()); }

}  // namespace

bool is_valid_utf8(const QByteArray& bytes, bool allow_cut_tail) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const size_t n = size_t(bytes.size());
    size_t i = 0;
    while (i < n) {
        const Seq s = scan(p, n, i);
        // A wrong byte fails even with allow_cut_tail on, since cut is set only when the bytes run
        // out.
        if (s.length == 0) return allow_cut_tail && s.cut;
        i += size_t(s.length);
    }
    return true;
}

std::string decode_utf8_replacing(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const size_t n = size_t(bytes.size());
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const Seq s = scan(p, n, i);
        if (s.length) {
            out.append(reinterpret_cast<const char*>(p + i), size_t(s.length));
            i += size_t(s.length);
        } else {
            out += "\xEF\xBF\xBD";
            // The subpart is at least 1, so the loop moves forward on any input.
            i += size_t(s.subpart);
        }
    }
    return out;
}

QString _human(long long n) {
    const double mb = double(n) / 1048576.0;
    char buf[64];
    if (mb >= 1.0) {
        std::snprintf(buf, sizeof buf, "%.1f MB", mb);
    } else {
        // nearbyint follows the current rounding mode, hence the explicit nearest, where ties go
        // to even: 2560 bytes is 2.5 and prints as "2 KB". One byte short of a megabyte, 1048575,
        // prints as "1024 KB".
        std::fesetround(FE_TONEAREST);
        std::snprintf(buf, sizeof buf, "%lld KB", (long long)std::nearbyint(double(n) / 1024.0));
    }
    return QString::fromLatin1(buf);
}

QString image_media_type(const QByteArray& head) {
    if (head.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) return QStringLiteral("image/png");
    if (head.startsWith(QByteArray("\xFF\xD8\xFF", 3))) return QStringLiteral("image/jpeg");
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a")) return QStringLiteral("image/gif");
    // RIFF is a container that other formats use too, so the tag at bytes 8 to 11 must match as
    // well. On a shorter head mid returns fewer bytes and the comparison fails.
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") return QStringLiteral("image/webp");
    return QString();
}

std::optional<long long> pdf_page_count(const QString& path) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // Never rebuild a broken cross-reference table by scanning the bytes.
        pdf.setAttemptRecovery(false);
        pdf.processFile(QFile::encodeName(path).constData());
        // qpdf reports trouble by throwing, which ends up as no count. validate refuses only on a
        // known count, so a PDF without one still passes the page check.
        return (long long)QPDFPageDocumentHelper(pdf).getAllPages().size();
    } catch (...) {
        return std::nullopt;
    }
}

QString classify(const QString& path) {
    const QString ext = extension_of(path);
    if (ext.isEmpty()) return QString();
    if (image_exts().count(ext)) return QStringLiteral("image");
    if (ext == QLatin1String(".pdf")) return QStringLiteral("pdf");
    if (text_exts().count(ext)) return QStringLiteral("text");
    return QString();
}

// The first failing check decides the message. A given kind skips the extension lookup, and a kind
// other than image or pdf is treated as text.
std::pair<bool, QString> validate(const QString& path, const QString& given_kind) {
    const QString kind = given_kind.isEmpty() ? classify(path) : given_kind;
    if (kind.isEmpty()) return {false, QString::fromUtf8(ATTACH_HELP)};
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return {false, QStringLiteral("that file doesn't exist.")};
    QFile file(path);
    const long long size = info.size();
    if (size < 0) return {false, read_error(file)};
    if (size == 0) return {false, QStringLiteral("the file is empty.")};
    if (kind == QLatin1String("image")) {
        if (!file.open(QIODevice::ReadOnly)) return {false, read_error(file)};
        const QByteArray head = file.read(HEADER_BYTES);
        if (image_media_type(head).isEmpty())
            return {false, QStringLiteral("that doesn't look like a PNG, JPEG, GIF, or WebP image.")};
        // Compares the padded base64 length, 4 characters for every 3 bytes begun. 3932160 bytes
        // encode to exactly 5242880 and pass; one byte more makes 5242884 and is refused.
        if (4 * ((size + 2) / 3) > IMAGE_B64_MAX)
            return {false, QStringLiteral("image is %1; the limit is about %2 per image \u2014 resize or compress it.")
                               .arg(_human(size), _human(IMAGE_RAW_MAX))};
        return {true, QString()};
    }
    if (kind == QLatin1String("pdf")) {
        // Size goes first so that an oversized file is refused before qpdf parses it. Exactly
        // 33554432 bytes, or exactly 100 pages, still passes.
        if (size > PDF_RAW_MAX) return {false, QStringLiteral("PDF is %1; the limit is 32 MB.").arg(_human(size))};
        const auto pages = pdf_page_count(path);
        if (pages && *pages > PDF_PAGE_MAX)
            return {false, QStringLiteral("PDF has %1 pages; the limit is 100. Attach a chapter or the relevant pages "
                                          "instead.")
                               .arg(*pages)};
        return {true, QString()};
    }
    if (size > TEXT_RAW_MAX)
        return {false, QStringLiteral("text file is %1; the limit is 256 KB \u2014 paste the part you want me to see "
                                      "instead.")
                           .arg(_human(size))};
    if (!file.open(QIODevice::ReadOnly)) return {false, read_error(file)};
    const QByteArray sample = file.read(SAMPLE_BYTES);
    if (sample.isEmpty() && file.error() != QFileDevice::NoError) return {false, read_error(file)};
    // A sample shorter than the file may end in the middle of a character, so only then is a cut
    // tail accepted. Ill-formed bytes past the sample go unnoticed here and become U+FFFD in
    // decode_utf8_replacing.
    if (!is_valid_utf8(sample, size > sample.size())) return {false, QStringLiteral("that file isn't UTF-8 text.")};
    return {true, QString()};
}

Json build_block(const QString& path, const QString& given_kind) {
    const QString kind = given_kind.isEmpty() ? classify(path) : given_kind;
    // If kind is still empty, validate refuses with ATTACH_HELP, so the code below the throw can
    // rely on it being set.
    const auto [ok, reason] = validate(path, kind);
    if (!ok) throw std::runtime_error(reason.toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(read_error(file).toStdString());
    const QByteArray data = file.readAll();
    // readAll has no failure result of its own; the error state is what tells a partial read from
    // a whole one.
    if (file.error() != QFileDevice::NoError) throw std::runtime_error(read_error(file).toStdString());
    if (kind == QLatin1String("image")) {
        QString media = image_media_type(data.left(HEADER_BYTES));
        if (media.isEmpty()) media = QStringLiteral("image/png");
        return Json{{"type", "image"},
                    {"source",
                     {{"type", "base64"}, {"media_type", media.toStdString()}, {"data", data.toBase64().toStdString()}}}};
    }
    if (kind == QLatin1String("pdf"))
        return Json{{"type", "document"},
                    {"source",
                     {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", data.toBase64().toStdString()}}}};
    const std::string name = QFileInfo(path).fileName().toStdString();
    // The block has no field for the name, so it leads the text. The JSON library throws on
    // ill-formed UTF-8 when it serialises, so the bytes must go through the decoder first.
    return Json{{"type", "text"}, {"text", "[Attached file: " + name + "]\n\n" + decode_utf8_replacing(data)}};
}

}  // namespace duderev::claude::patch_attachments
