/*
 * Turns icon names with the "fa5s." prefix into QIcons drawn from a font. The first request loads
 * the font and its name table once for the process; later requests look up the glyph there and
 * wrap it in an icon engine that draws it at the size asked for. A name that cannot be resolved
 * gives a null icon.
 */
#include "settings/icons.h"

#include "settings/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QSet>
#include <QTextStream>

#include <cstdio>

namespace duderev {

namespace {

constexpr const char* kPrefix = "fa5s.";

struct IconFont {
    QString family;
    QHash<QString, QString> glyphs;  // icon name without prefix -> glyph text
    QSet<QString> warned;
};

// A folder counts only if it holds both the font and its table, so the two are not mixed from
// different places.
QString font_folder() {
    const QString installed = installed_resource_root();
    const QStringList candidates =
        installed.isEmpty() ? QStringList{QCoreApplication::applicationDirPath() + "/fontawesome",
                                          QStringLiteral(TOVRA_FONTAWESOME_DIR)}
                            : QStringList{installed + "/fontawesome"};
    for (const QString& dir : candidates) {
        if (QFile::exists(dir + "/fa-solid-900.ttf") && QFile::exists(dir + "/solid-glyphs.tsv")) return dir;
    }
    return {};
}

// A failed load is kept as well and not retried, so the first call must come after the application
// object exists, which Qt's font database needs.
IconFont& icon_font() {
    static IconFont font = [] {
        IconFont f;
        const QString dir = font_folder();
        if (dir.isEmpty()) return f;
        const int id = QFontDatabase::addApplicationFont(dir + "/fa-solid-900.ttf");
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (families.isEmpty()) return f;
        f.family = families.first();
        QFile table(dir + "/solid-glyphs.tsv");
        if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) return f;
        QTextStream in(&table);
        while (!in.atEnd()) {
            const QStringList cols = in.readLine().split('\t');
            bool ok = false;
            // A row needs exactly two tab-separated columns, the second in hexadecimal: "f00c"
            // becomes U+F00C. For other rows ok stays false and they are skipped.
            const char32_t code = cols.size() == 2 ? cols[1].toUInt(&ok, 16) : 0;
            if (ok) f.glyphs.insert(cols[0], QString::fromUcs4(&code, 1));
        }
        return f;
    }();
    return font;
}

class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(QString family, QString glyph, QColor color)
        : family_(std::move(family)), glyph_(std::move(glyph)), color_(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QFont font(family_);
        // Keeps Qt from drawing a missing glyph with some other font.
        font.setStyleStrategy(QFont::NoFontMerging);
        // A 32 pixel high area gives 28.8, rounded to 29. The minimum of 1 matters because Qt
        // rejects a pixel size of 0.
        font.setPixelSize(qMax(1, qRound(rect.height() * 0.9)));
        QColor c = color_;
        if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4);
        painter->save();
        painter->setRenderHint(QPainter::TextAntialiasing);
        painter->setFont(font);
        painter->setPen(c);
        painter->drawText(rect, Qt::AlignCenter, glyph_);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new pixmap has undefined content, so it is cleared before the glyph is drawn.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(family_, glyph_, color_); }

private:
    QString family_;
    QString glyph_;
    QColor color_;
};

}  // namespace

QString icon_glyph(const QString& name) {
    if (!name.startsWith(kPrefix)) return {};
    return icon_font().glyphs.value(name.mid(int(qstrlen(kPrefix))));
}

QString icon_font_family() { return icon_font().family; }

// Each unresolved name is reported once, however often it is requested.
QIcon icon(const QString& name, const QColor& color) {
    IconFont& font = icon_font();
    const QString glyph = icon_glyph(name);
    if (glyph.isEmpty() || font.family.isEmpty()) {
        if (!font.warned.contains(name)) {
            font.warned.insert(name);
            std::fprintf(stderr, "icons: no glyph for '%s'\n", qPrintable(name));
        }
        return QIcon();
    }
    // QIcon takes ownership of the engine.
    return QIcon(new GlyphIconEngine(font.family, glyph, color));
}

}  // namespace duderev
