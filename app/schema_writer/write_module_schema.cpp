// Writes the assistant's module schema ("assets/files/claude/schema.json")
// from the module catalogue, so the file the assistant reads always matches
// the catalogue of the same build. Run by the build: write_module_schema <path>.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include "tools/generator_tovra_duderev/claude/patch_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_module_schema <output path>\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(QFileInfo(path).absolutePath());
    const std::string text = duderev::claude::build_module_schema().dump(2) + "\n";
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        std::fprintf(stderr, "write_module_schema: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
