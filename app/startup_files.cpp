/*
 * Fills the per-user folder at start-up without overwriting what the user may have edited.
 * Templates are written only where no file exists. Snapshots are governed by a stamp file: it is
 * read first, the module folders are copied when it differs from the running version, and it is
 * rewritten last. Failures while copying a module or writing the stamp go to the log callback and
 * not to the caller.
 */
#include "app/startup_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace duderev {

namespace {

// Recurses depth first and throws at the first failure, leaving what was already copied.
// QFile::copy does not overwrite, so the target must not already hold files of the same names.
void copy_tree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) throw std::runtime_error("cannot create " + to.toStdString());
    const QDir source(from);
    const QFileInfoList entries =
        source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString target = QDir(to).filePath(entry.fileName());
        if (entry.isDir()) {
            copy_tree(entry.absoluteFilePath(), target);
        } else if (!QFile::copy(entry.absoluteFilePath(), target)) {
            throw std::runtime_error("cannot copy " + entry.absoluteFilePath().toStdString() + " to " +
                                     target.toStdString());
        }
    }
}

}  // namespace

bool write_template_if_missing(const QString& path, const char* text) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    if (QFileInfo::exists(path)) return true;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes(text);
    // Flushing brings out write errors that buffering would otherwise hide until the file closes.
    return f.write(bytes) == bytes.size() && f.flush();
}

bool sync_factory_snapshots(const QString& source_dir, const QString& snapshots_dir,
                            const QString& running_version, const LogFunction& log) {
    const QString stamp_path = QDir(snapshots_dir).filePath(".factory_version");
    QString stamp;
    bool has_stamp = false;
    QFile stamp_file(stamp_path);
    if (stamp_file.open(QIODevice::ReadOnly)) {
        stamp = QString::fromUtf8(stamp_file.readAll()).trimmed();
        // An empty or blank stamp counts as no stamp, which leads to a fresh install.
        has_stamp = !stamp.isEmpty();
        stamp_file.close();
    }
    // Compares for equality, not order: stamp "1.3" with running version "1.2" syncs too.
    if ((has_stamp && stamp == running_version) || !QFileInfo(source_dir).isDir()) return false;

    if (!has_stamp) {
        log(QString("Installing factory module snapshots (version %1)...").arg(running_version), "INFO");
    } else {
        log(QString("New version detected (%1 -> %2) \u2014 syncing factory module snapshots...")
                .arg(stamp, running_version),
            "INFO");
    }
    QDir().mkpath(snapshots_dir);

    const QFileInfoList modules = QDir(source_dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& module_src : modules) {
        // Caught per module, so one failing folder does not keep the rest from being copied.
        try {
            QDir factory(QDir(snapshots_dir).filePath(module_src.fileName() + "/Factory"));
            // Clearing the old copy first also drops files that the new version no longer has.
            if (factory.exists() && !factory.removeRecursively())
                throw std::runtime_error("cannot remove " + factory.absolutePath().toStdString());
            copy_tree(module_src.absoluteFilePath(), factory.absolutePath());
        } catch (const std::exception& e) {
            log(QString("Factory snapshot sync failed for '%1': %2").arg(module_src.fileName(), e.what()), "WARN");
        }
    }

    QFile out(stamp_path);
    const QByteArray bytes = running_version.toUtf8();
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush()) {
        log(QString("Factory snapshot stamp write failed: %1").arg(out.errorString()), "WARN");
    }
    return true;
}

}  // namespace duderev
