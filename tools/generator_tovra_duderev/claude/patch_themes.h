// The assistant's theme tools: list, read, describe, write, apply and rename
// the application's themes. They act on the main window that owns the theme
// manager, never on the patch. UI thread only.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

Json list_themes(canvas::DuderevCanvas* canvas);
Json get_theme(canvas::DuderevCanvas* canvas, const Json& name);
Json list_theme_vocabulary(canvas::DuderevCanvas* canvas);
Json write_theme(canvas::DuderevCanvas* canvas, const Json& name, const Json& colors, const Json& activate);
Json apply_theme(canvas::DuderevCanvas* canvas, const Json& name);
Json rename_theme(canvas::DuderevCanvas* canvas, const Json& old_name, const Json& new_name);

// Style name -> "theme", "fixed" or the fixed "#rrggbb" it paints, for one
// style type ("knob_style", ...); empty for any other type.
Json _style_accent_map(const std::string& type);

// The file below `user_dir` (subfolders included) whose document declares
// `name` as its "theme_name"; the newest of several (first in path order on
// a tie); empty when there is none.
QString _existing_theme_file(const QString& user_dir, const QString& name);

// Puts the six handlers into the dispatch table.
void install_theme_tool_handlers();

}  // namespace duderev::claude
