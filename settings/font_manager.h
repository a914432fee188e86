// Registers the application's own font files (shipped ones and those in the
// user's "Fonts" folder) with the font database of this process only.
#pragma once

#include <QSet>
#include <QString>

namespace duderev {

class FontManager {
public:
    FontManager(QString resource_font_dir, QString user_font_dir = {});

    // Registers every ".ttf"/".otf" file directly inside either folder, once
    // per instance. A file the font system refuses is reported on standard
    // output and skipped.
    void load();

    QSet<QString> loaded_families() const { return families_; }

private:
    void _register(const QString& path);

    QString resource_dir_;
    QString user_dir_;
    QSet<QString> families_;
    bool loaded_ = false;
};

}  // namespace duderev
