// Screenshots: what the canvas shows (the scene on show, without the view's
// grid) rendered into a PNG file in "Screenshots", and the list of those
// files. Touches neither the engine nor the patch. UI thread only.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <set>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;

// Results come in two shapes: a record with an "error" text, built here, or one with "ok" set to
// true.
Json failure(const QString& text) { return Json{{"error", text.toStdString()}}; }

// The time is written with hyphens, because colons would be turned into underscores by the
// character filter in _screenshot_stem.
QString now_text(const char* prefix) {
    return QString::fromLatin1(prefix) + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
}

// Strips ordinary spaces only, where QString::trimmed would also take tabs and line breaks. Text
// made of spaces alone ends with a equal to b and gives an empty string.
QString trim_spaces(const QString& text) {
    int a = 0, b = int(text.size());
    while (a < b && text[a] == QLatin1Char(' ')) ++a;
    while (b > a && text[b - 1] == QLatin1Char(' ')) --b;
    return text.mid(a, b - a);
}

}  // namespace

// Turns a wanted name into a bare file stem, without folder or extension. For example "
// my/pic:1.PNG " is trimmed, loses ".PNG", keeps only "pic:1" after the slash and ends as "pic_1".
// The result is never empty, so callers can append ".png" directly.
QString GeneratorTovraDuderevTool::_screenshot_stem(const Json& name) const {
    QString stem;
    if (name.is_string() && !QString::fromStdString(name.get<std::string>()).trimmed().isEmpty()) {
        stem = QString::fromStdString(name.get<std::string>());
    } else {
        // completeBaseName drops only the last extension, so a patch "a.b.json" gives "a.b".
        const QString patch = _current_file_path.isEmpty() ? QStringLiteral("Untitled")
                                                           : QFileInfo(_current_file_path).completeBaseName();
        stem = patch + now_text(" ");
    }
    stem = trim_spaces(stem);
    // Callers add ".png" themselves, so a typed extension would otherwise appear twice. The second
    // trim handles names such as "a .png".
    if (stem.toLower().endsWith(QLatin1String(".png"))) stem = trim_spaces(stem.left(stem.size() - 4));
    // Keeping the part after the last slash stops a name from choosing another folder. This must
    // come before the character filter, which would turn the slash into an underscore and keep the
    // folder part.
    stem = stem.section(QLatin1Char('/'), -1);
    static const QString unsafe = QStringLiteral("<>:\"/\\|?*");
    for (QChar& ch : stem)
        if (unsafe.contains(ch)) ch = QLatin1Char('_');
    stem = trim_spaces(stem);
    while (stem.endsWith(QLatin1Char('.'))) stem.chop(1);
    // Reached by names such as ".." or "shots/", which the steps above reduce to nothing.
    if (stem.isEmpty()) stem = now_text("Screenshot ");
    return stem;
}

Json GeneratorTovraDuderevTool::_capture_canvas_png(const Json& name, const Json& margin, const Json& longest_edge,
                                                     bool skip_if_exists) {
    QGraphicsScene* scene = canvas ? canvas->current_scene() : nullptr;
    if (!scene) return failure(QStringLiteral("no active canvas scene to capture"));
    // The bounds are optional, and an absent or flat rectangle ends the capture before any image
    // is allocated.
    const auto [bounds, count] = canvas->visible_content_bounds();
    (void)count;
    if (!bounds || bounds->isEmpty() || bounds->width() <= 0 || bounds->height() <= 0)
        return failure(QStringLiteral("nothing on the canvas to capture (the scene is empty)"));
    const QDir folder(screenshots_dir);
    const bool named = name.is_string() && !QString::fromStdString(name.get<std::string>()).trimmed().isEmpty();
    // Only a given name can be skipped, since a generated one carries the current time. Testing
    // before the render saves the whole drawing cost when the file is already there.
    if (skip_if_exists && named) {
        const QString stem = _screenshot_stem(name);
        const QString path = folder.filePath(stem + QStringLiteral(".png"));
        if (QFileInfo::exists(path))
            return Json{{"ok", true},           {"skipped", true}, {"existed", true}, {"path", path.toStdString()},
                        {"file", (stem + QStringLiteral(".png")).toStdString()}};
    }

    const double fraction = std::clamp(margin.is_number() ? margin.get<double>() : 0.08, 0.0, 1.0);
    const QRectF content = *bounds;
    // The margin is a share of the longer side, added on all four sides. Content of 1000 by 500
    // with 0.08 gets 80 per side, so the region is 1160 by 660.
    const double pad = std::max(content.width(), content.height()) * fraction;
    const QRectF region = content.adjusted(-pad, -pad, pad, pad);
    int longest = longest_edge.is_number() ? int(longest_edge.get<double>()) : 4096;
    longest = std::max(longest, 64);
    const double longer = std::max(region.width(), region.height());
    // The image is only ever shrunk. A 1160 by 660 region with a limit of 580 gets scale 0.5 and
    // becomes 580 by 330, while under the default of 4096 it keeps one pixel per scene unit.
    const double scale = longer <= longest ? 1.0 : longest / longer;
    // A very thin region could round to zero pixels, which would make a null image, hence the
    // minimum of 1.
    const int width = std::max(1, int(faces::round_half_even(region.width() * scale)));
    const int height = std::max(1, int(faces::round_half_even(region.height() * scale)));

    QImage image(width, height, QImage::Format_ARGB32);
    const QBrush brush = scene->backgroundBrush();
    // A new QImage holds uninitialised pixels, so it has to be filled before anything is painted
    // on it.
    image.fill(brush.style() != Qt::NoBrush ? brush.color() : node_constants::color("COLOR_UI_DARK"));
    {
        // The view's zoom may have left the modules' controls unpainted; the
        // image shows them.
        std::vector<nodes::ModuleNode*> lowered;
        for (QGraphicsItem* item : scene->items()) {
            auto* module = dynamic_cast<nodes::ModuleNode*>(item);
            if (!module || !module->low_detail()) continue;
            module->set_low_detail(false);
            // Only modules that were in low detail are remembered, so the others are not switched
            // to it afterwards.
            lowered.push_back(module);
        }
        // The enclosing block ends the painter before the image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        scene->render(&painter, QRectF(0, 0, width, height), region, Qt::KeepAspectRatio);
        for (nodes::ModuleNode* module : lowered) module->set_low_detail(true);
    }

    const QString stem = _screenshot_stem(name);
    // The folder is made only after the render, so a capture that stops earlier leaves no empty
    // folder behind.
    if (!folder.exists() && !QDir().mkpath(screenshots_dir))
        return failure(QStringLiteral("couldn't create the Screenshots folder: cannot create '%1'").arg(screenshots_dir));
    const QString file = stem + QStringLiteral(".png");
    const QString path = folder.filePath(file);
    // An existing file of the same name is overwritten here; skip_if_exists is the way to keep it.
    if (!image.save(path, "PNG")) return failure(QStringLiteral("failed to write the screenshot to %1").arg(path));
    return Json{{"ok", true},
                {"path", path.toStdString()},
                {"file", file.toStdString()},
                {"width", width},
                {"height", height}};
}

Json GeneratorTovraDuderevTool::_list_screenshots() const {
    // An empty path must be caught first, because QDir would take it as the current directory.
    if (screenshots_dir.isEmpty()) return failure(QStringLiteral("internal: Screenshots folder unavailable"));
    const QDir folder(screenshots_dir);
    // The set sorts the stems and merges files that differ only in the case of the extension, such
    // as "a.png" and "a.PNG".
    std::set<QString> stems;
    // A folder that does not exist yet is no error: the list is empty and the count is 0.
    if (folder.exists()) {
        const QFileInfo info(screenshots_dir);
        if (!info.isDir() || !info.isReadable())
            return failure(QStringLiteral("couldn't read the Screenshots folder: %1 is not readable").arg(screenshots_dir));
        for (const QFileInfo& f : folder.entryInfoList(QDir::Files | QDir::Hidden))
            if (f.fileName().toLower().endsWith(QLatin1String(".png"))) stems.insert(f.fileName().chopped(4));
    }
    Json list = Json::array();
    for (const QString& s : stems) list.push_back(s.toStdString());
    return Json{{"ok", true}, {"screenshots", list}, {"count", list.size()}};
}

}  // namespace duderev
