/*
 * Finds sample files from the paths stored in a patch, and reads the layout and the peaks of WAV
 * files. resolve_sample_path builds one candidate and, when nothing exists there, lets
 * recover_portable_sample_path search the patch folder. parse_wav_info walks the chunks and
 * records where the sample data lies, the kind of range extract_wav_peaks takes. Failures show as
 * empty or partly filled results, not as exceptions.
 */
#include "sample_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdlib>

namespace duderev::helpers {

namespace {

// Repeated separators and "." parts removed, ".." parts kept; a path that
// begins with exactly two separators keeps both.
QString normal_absolute(const QString& path) {
    // "/a//./b/../c" becomes "/a/b/../c". Removing ".." as text could name another folder when b
    // is a symbolic link.
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    QStringList kept;
    for (const QString& p : parts)
        if (p != ".") kept.push_back(p);
    const bool two = path.startsWith("//") && !path.startsWith("///");
    return (two ? QStringLiteral("//") : QStringLiteral("/")) + kept.join('/');
}

bool exists_as(const QString& path, bool dir) {
    const QFileInfo info(path);
    return dir ? info.isDir() : info.isFile();
}

std::uint32_t le32(const QByteArray& b, int at) {
    // Each byte goes through an unsigned type first; a plain char of 0x80 or more could be
    // negative and spread its sign over the higher bits.
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

int le16(const QByteArray& b, int at) { return int(std::uint8_t(b[at])) | int(std::uint8_t(b[at + 1])) << 8; }

}  // namespace

QString real_path(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString head = absolute;
    QStringList tail;
    while (true) {
        // The canonical path is empty for what does not exist, so the loop climbs to the nearest
        // existing ancestor and puts the missing names back behind it. With /a/link pointing to
        // /b, the absent /a/link/x/y.wav gives /b/x/y.wav.
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty()) return tail.isEmpty() ? canonical : QDir::cleanPath(canonical + "/" + tail.join('/'));
        const int slash = head.lastIndexOf('/');
        if (slash < 0) return absolute;
        tail.prepend(head.mid(slash + 1));
        head = slash == 0 ? QStringLiteral("/") : head.left(slash);
    }
}

QString resolve_sample_path(const QString& stored, const QString& patch_dir) {
    if (stored.isEmpty()) return QString("");
    QString candidate;
    if (stored.startsWith('/')) {
        candidate = normal_absolute(stored);
    } else if (!patch_dir.isEmpty()) {
        candidate = real_path(patch_dir + "/" + stored);
    } else {
        // Without a patch folder a relative path has no base, so it is returned as stored.
        return stored;
    }
    if (QFileInfo::exists(candidate)) return candidate;
    const QString recovered = recover_portable_sample_path(stored, patch_dir);
    // When the search finds nothing the candidate is returned anyway, so a result need not exist
    // on disk.
    return recovered.isEmpty() ? candidate : recovered;
}

QString recover_portable_sample_path(const QString& stored, const QString& patch_dir, bool expect_dir) {
    if (stored.isEmpty() || patch_dir.isEmpty()) return QString("");
    QString text = stored;
    text.replace('\\', '/');
    QStringList parts;
    for (const QString& p : text.split('/', Qt::SkipEmptyParts))
        if (p != ".") parts.push_back(p);
    const QString base = patch_dir.endsWith('/') ? patch_dir : patch_dir + "/";
    // Drops leading folders one at a time, so the longest matching tail wins. For
    // "D:\kit\drums\kick.wav" the last three tries are kit/drums/kick.wav, drums/kick.wav and
    // kick.wav under the patch folder.
    for (int k = 0; k < parts.size(); ++k) {
        const QString candidate = base + parts.mid(k).join('/');
        if (exists_as(candidate, expect_dir)) return candidate;
    }
    return QString("");
}

WavInfo parse_wav_info(const QString& path) {
    WavInfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return info;
    const QByteArray head = file.read(12);
    if (head.size() < 12 || head.left(4) != "RIFF" || head.mid(8, 4) != "WAVE") return info;
    const qint64 file_size = file.size();
    while (true) {
        const QByteArray chunk = file.read(8);
        if (chunk.size() < 8) break;
        // Ids are compared in lower case, so "DATA" is accepted as well as "data".
        const QByteArray id = chunk.left(4).toLower();
        const std::uint32_t size = le32(chunk, 4);
        const qint64 body_at = file.pos();
        // A body is never read beyond what the file holds, whatever its size says.
        const qint64 available = std::max<qint64>(0, file_size - body_at);
        if (id == "fmt " || id == "smpl") {
            const QByteArray body = file.read(std::min<qint64>(size, available));
            if (id == "fmt " && body.size() >= 14) info.block_align = le16(body, 12);
            if (id == "smpl" && body.size() >= 36) {
                const std::uint64_t declared = le32(body, 28);
                // Loop records of 24 bytes follow the first 36 bytes. A body of 96 bytes has room
                // for 2, so no more are read whatever count it declares.
                const std::uint64_t fit = std::uint64_t(body.size() - 36) / 24;
                const std::uint64_t count = std::min(declared, fit);
                for (std::uint64_t i = 0; i < count; ++i) {
                    const int at = 36 + int(i) * 24;
                    info.loops.emplace_back(le32(body, at + 8), le32(body, at + 12));
                }
            }
        } else if (id == "data") {
            info.data_offset = body_at;
            // This is the size the chunk declares, which can be more than the file holds.
            info.data_size = size;
        }
        // Bodies of odd size are followed by a padding byte: 5 bytes at 44 put the next chunk at
        // 50. The walk goes on past "data", since loops may be stored after it.
        qint64 next = body_at + qint64(size) + (size % 2);
        if (next > file_size) break;
        if (!file.seek(next)) break;
    }
    return info;
}

std::vector<double> extract_wav_peaks(const QString& path, std::int64_t data_offset, std::int64_t data_size,
                                      int num_peaks) {
    std::vector<double> peaks;
    if (num_peaks <= 0) return peaks;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return peaks;
    // Division rounding down, for negative sizes too, then down to an even number so that each
    // window starts on a whole 16-bit sample: 1000 bytes in 3 peaks give 333, then 332.
    std::int64_t window = data_size >= 0 ? data_size / num_peaks : -((-data_size + num_peaks - 1) / num_peaks);
    window -= ((window % 2) + 2) % 2;
    window = std::max<std::int64_t>(window, 2);
    for (int i = 0; i < num_peaks; ++i) {
        const std::int64_t start = data_offset + std::int64_t(i) * window;
        // Short data gives fewer peaks than asked for: 6 bytes with 10 peaks make windows of 2
        // bytes and 3 peaks.
        if (start >= data_offset + data_size) break;
        if (start < 0 || !file.seek(start)) return peaks;
        // At most the first 1024 bytes of a window are looked at, which bounds the work on long
        // files but can miss a louder sample later in the window.
        const QByteArray bytes = file.read(std::min<std::int64_t>(1024, window));
        if (bytes.isNull() && file.error() != QFileDevice::NoError) return peaks;
        int peak = 0;
        for (int at = 0; at + 1 < bytes.size(); at += 2) {
            const std::int16_t sample = std::int16_t(le16(bytes, at));
            // Widened to int first, so that -32768 has an absolute value that fits.
            peak = std::max(peak, std::abs(int(sample)));
        }
        peaks.push_back(double(peak));
    }
    // Peaks are relative to the loudest one: 8192 and 16384 become 0.5 and 1. Silence stays at 0
    // and avoids a division by zero.
    const double largest = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
    if (largest > 0.0)
        for (double& p : peaks) p /= largest;
    return peaks;
}

}  // namespace duderev::helpers
