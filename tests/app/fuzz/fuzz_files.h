// Scratch files of the application's fuzz targets: the loaders read paths,
// so every input is written to a file in a folder of its own first.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace duderev::fuzzing {

// A folder made once per process, in memory where the system offers it, and
// removed when the run ends (a crash leaves it for a look).
inline const QString& scratch_dir() {
    static const QString dir = [] {
        QByteArray pattern = QDir("/dev/shm").exists() ? "/dev/shm/duderev-fuzz-XXXXXX" : "/tmp/duderev-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        // Outlives every static, so the exit handler may still use it.
        static const std::string* made = new std::string(pattern.constData());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*made, ignored);
        });
        return QString::fromLocal8Bit(pattern);
    }();
    return dir;
}

inline void write_bytes(const QString& path, const uint8_t* data, size_t size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    if (size && file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) std::abort();
}

}  // namespace duderev::fuzzing
