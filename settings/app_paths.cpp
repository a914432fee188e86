/*
 * Locates the program's resources and its documents folder. A version.json in the installed data
 * folder decides the layout: if it is there, resource_path answers from the install alone,
 * otherwise it searches the development roots in order. inside_program_resources compares a path
 * with the folders from program_resource_folders, after resolving links on both sides. Nothing is
 * cached, and the folders near the executable are considered only once a QCoreApplication exists.
 */
#include "settings/app_paths.h"

#include "tools/generator_tovra_duderev/node_constants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <stdexcept>

namespace duderev {

namespace {

// The engine library's folder among the resources; an installed program
// keeps the library itself in the prefix's library folder.
constexpr const char* kEngineCoreFolder = "assets/files/duderev/core";

// The order is the search priority. Cleaning the paths first lets duplicates be recognised, and
// the earliest one keeps its place.
QStringList resource_roots() {
    QStringList roots;
    auto add = [&roots](const QString& dir) {
        if (dir.isEmpty()) return;
        const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
        if (!roots.contains(clean)) roots << clean;
    };
    if (QCoreApplication::instance()) {
        const QString exe_dir = QCoreApplication::applicationDirPath();
        add(exe_dir + "/..");
        add(exe_dir);
    }
    add(QStringLiteral(TOVRA_BUILD_ROOT));
    add(QStringLiteral(TOVRA_SOURCE_DIR));
    return roots;
}

}  // namespace

QString get_documents_app_dir() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) documents = QDir::home().filePath("Documents");
    const QString dir = QDir(documents).filePath(node_constants::text("APP_NAME"));
    // mkpath also succeeds when the folder already exists, so the exception means that it could
    // not be made.
    if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create the folder " + dir.toStdString());
    return dir;
}

QString installed_resource_root() {
    if (!QCoreApplication::instance()) return {};
    const QString exe_dir = QCoreApplication::applicationDirPath();
    const QString root = QDir::cleanPath(exe_dir + "/" + QStringLiteral(TOVRA_INSTALLED_DATA_DIR));
    return QFileInfo::exists(root + "/version.json") ? root : QString();
}

QString resource_path(const QString& relative) {
    const QString installed = installed_resource_root();
    if (!installed.isEmpty()) {
        // An installed program reads only its own prefix, never the tree it
        // was built from.
        const QString clean = QDir::cleanPath(relative);
        const QString core = QString::fromLatin1(kEngineCoreFolder);
        // The added slash keeps a sibling such as "core2" from matching.
        if (clean == core || clean.startsWith(core + "/")) {
            const QString lib = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/" +
                                                QStringLiteral(TOVRA_INSTALLED_CORE_DIR));
            // Drops the core prefix and its slash: "assets/files/duderev/core/x.so" becomes "x.so"
            // in the library folder.
            return clean == core ? lib : QDir(lib).filePath(clean.mid(core.size() + 1));
        }
        return QDir(installed).filePath(relative);
    }
    const QStringList roots = resource_roots();
    for (const QString& root : roots) {
        const QString candidate = QDir(root).filePath(relative);
        if (QFileInfo::exists(candidate)) return candidate;
    }
    // Nothing was found, so the result may not exist; callers have to check.
    return QDir(QStringLiteral(TOVRA_SOURCE_DIR)).filePath(relative);
}

QStringList program_resource_folders() {
    QStringList folders;
    // An installed program's whole data folder is its own.
    const QString installed = installed_resource_root();
    if (!installed.isEmpty()) folders << installed;
    for (const QString& root : resource_roots())
        for (const char* name : {"assets", "share"}) {
            const QString folder = QDir(root).filePath(QString::fromLatin1(name));
            if (QFileInfo(folder).isDir()) folders << folder;
        }
    // The list can mix the installed folder with development folders that exist.
    return folders;
}

namespace {

// The path with its links resolved as far as it exists; the part that does
// not exist yet is joined on unchanged.
QString resolved(const QString& path) {
    QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    QStringList tail;
    // Climbs to the nearest existing ancestor, because canonicalFilePath is empty for a missing
    // path. If "/link" points to "/data", "/link/new/a" becomes "/data/new/a".
    while (!info.exists() && !info.isRoot() && !info.fileName().isEmpty()) {
        tail.prepend(info.fileName());
        info = QFileInfo(info.absolutePath());
    }
    QString base = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    for (const QString& part : tail) base = QDir(base).filePath(part);
    return QDir::cleanPath(base);
}

}  // namespace

bool inside_program_resources(const QString& path) {
    if (path.isEmpty()) return false;
    const QString target = resolved(path);
    for (const QString& folder : program_resource_folders()) {
        const QString root = resolved(folder);
        // The slash keeps "/opt/assets2" from counting as inside "/opt/assets".
        if (target == root || target.startsWith(root + QLatin1Char('/'))) return true;
    }
    return false;
}

// Before the application object exists, the current working folder stands in.
QString _resolve_app_root_dir() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

}  // namespace duderev
