/*
 * Fills the font database from the shipped folder first and the user's folder second, each in file
 * name order, and collects the family names Qt reports. One guarded pass does the work, so the
 * same instance does not pick up files added later.
 */
#include "settings/font_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

#include <cstdio>

namespace duderev {

FontManager::FontManager(QString resource_font_dir, QString user_font_dir)
    : resource_dir_(std::move(resource_font_dir)), user_dir_(std::move(user_font_dir)) {}

void FontManager::load() {
    if (loaded_) return;
    for (const QString& folder : {resource_dir_, user_dir_}) {
        // QDir takes an empty path as the working directory, so without this skip the fonts there
        // would be registered too.
        if (folder.isEmpty()) continue;
        const QDir dir(folder);
        if (!dir.exists()) continue;
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QFileInfo& entry : entries) {
            const QString suffix = entry.suffix().toLower();
            if (entry.isFile() && (suffix == "ttf" || suffix == "otf")) _register(entry.absoluteFilePath());
        }
    }
    loaded_ = true;
}

void FontManager::_register(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) {
        std::printf("FontManager: Qt rejected %s (unparseable)\n", qPrintable(name));
        std::fflush(stdout);
        return;
    }
    for (const QString& family : QFontDatabase::applicationFontFamilies(id)) families_.insert(family);
}

}  // namespace duderev
