// The status editor's drawing and hit testing, in the editor's own points
// (340 x 220 at the default size; a resized editor scales everything alike).
// Used by the X11 editor and by the snapshot test; no window system here.
#pragma once

#include <cairo.h>

#include <string>

namespace sorvanta::editor {

constexpr int kWidth = 340;
constexpr int kHeight = 220;
constexpr int kMinWidth = 113, kMaxWidth = 1020;
constexpr int kMinHeight = 73, kMaxHeight = 660;
constexpr const char* kVersionLabel = "v1.0.3 (LV2)";

// The same numbers as the core's EditorStatus.
enum StatusCode : int { kConnecting = 0, kWaiting = 1, kConnected = 2, kInactive = 3 };

enum class Hit { Nothing, RefreshNames, TakeOver, Resizer };

struct Resources;

// bundle_dir: the bundle folder with a trailing "/" (empty: bare file names).
Resources* load_resources(const std::string& bundle_dir);
void free_resources(Resources* r);
bool logo_loaded(const Resources* r);
bool font_loaded(const Resources* r);

// Draws the whole editor at w x h pixels; `pressed` shows a button held down.
void draw(cairo_t* cr, double w, double h, int status, const Resources* r, Hit pressed = Hit::Nothing);
// The control under a point in pixels, for an editor of w x h pixels.
Hit hit_test(double x, double y, double w, double h, int status);
// The editor size for a drag of the corner to (x, y), kept in the limits and
// in the default aspect (scaling mode).
void size_for_corner(double x, double y, int& w, int& h);

}  // namespace sorvanta::editor
