/*
 * Draws the status editor with cairo and maps pointer positions back to its controls. Layout
 * rectangles are fixed in points; draw and hit_test both derive their scale from scale_of, so a
 * click lands on what was painted at the same size and status. Fonts and the logo are loaded once
 * into a Resources object that the caller keeps and frees, and drawing falls back to a system font
 * or a text notice when either is absent.
 */
#include "editor_view.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sorvanta::editor {

struct Resources {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    cairo_font_face_t* font = nullptr;
    RsvgHandle* logo = nullptr;
};

namespace {

struct Rect {
    double l, t, r, b;
    // Left and top edges belong to the rectangle, right and bottom do not. The button ends at
    // (320, 200), where the resizer starts, so that point hits only the resizer.
    bool contains(double x, double y) const { return x >= l && x < r && y >= t && y < b; }
};

// The layout at the default size, in points.
constexpr double kR = kWidth - 20.0, kB = kHeight - 20.0, kM = kHeight / 2.0;
constexpr Rect kLogo{35, kM - 60, 155, kM + 60};
constexpr Rect kVersion{kR - 150, 20, kR, 38};
constexpr Rect kText{kR - 150, kM - 30, kR, kM + 30};
constexpr Rect kButton{kR - 150, kB - 24, kR, kB};
constexpr Rect kResizer{kWidth - 20.0, kHeight - 20.0, kWidth, kHeight};

void rgb(cairo_t* cr, unsigned hex) {
    cairo_set_source_rgb(cr, ((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0);
}

// Lines centred horizontally and, as a block, vertically in the rectangle.
void text(cairo_t* cr, const Resources* res, const Rect& rc, double size, unsigned colour,
          const std::vector<const char*>& lines) {
    cairo_save(cr);
    if (res && res->font) cairo_set_font_face(cr, res->font);
    else cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    rgb(cr, colour);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    const double block = fe.height * static_cast<double>(lines.size());
    // cairo places text by its baseline, so the ascent is added to the top of the centred block.
    // With a line height of 14, one line in kText (80 to 140) starts at 103 and four lines start
    // at 82.
    double y = (rc.t + rc.b) / 2.0 - block / 2.0 + fe.ascent;
    for (const char* line : lines) {
        // An empty string draws nothing but still moves down one line, which makes it a blank row.
        if (line[0]) {
            cairo_text_extents_t te;
            cairo_text_extents(cr, line, &te);
            cairo_move_to(cr, (rc.l + rc.r) / 2.0 - (te.x_advance / 2.0), y);
            cairo_show_text(cr, line);
        }
        y += fe.height;
    }
    cairo_restore(cr);
}

void button(cairo_t* cr, const Resources* res, const Rect& rc, const char* label, bool pressed) {
    const double shadow = pressed ? 0.0 : 3.0;
    cairo_save(cr);
    if (shadow > 0) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
        cairo_rectangle(cr, rc.l + shadow, rc.t + shadow, rc.r - rc.l, rc.b - rc.t);
        cairo_fill(cr);
    }
    rgb(cr, pressed ? 0xC8C8C8 : 0x969696);
    cairo_rectangle(cr, rc.l, rc.t, rc.r - rc.l, rc.b - rc.t);
    // The path is kept after the fill so that the stroke below outlines the same rectangle.
    cairo_fill_preserve(cr);
    rgb(cr, 0x000000);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    cairo_restore(cr);
    text(cr, res, rc, 12.0, 0x000000, {label});
}

void resizer(cairo_t* cr) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
    cairo_set_line_width(cr, 1.5);
    // Adds three parallel diagonals to one path, stroked together after the loop; the first runs
    // from (335, 218) to (338, 215).
    for (int k = 1; k <= 3; ++k) {
        const double d = 5.0 * k;
        cairo_move_to(cr, kResizer.r - d, kResizer.b - 2);
        cairo_line_to(cr, kResizer.r - 2, kResizer.b - d);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

// The smaller ratio wins so the whole layout fits: 680 x 220 gives min(2, 1) = 1 and leaves the
// extra width empty on the right. The floor keeps the scale above zero, because hit_test divides
// by it and cairo rejects a zero scale.
double scale_of(double w, double h) { return std::max(1e-3, std::min(w / kWidth, h / kHeight)); }

}  // namespace

// Returns an object even when a file is missing; the members that failed stay null, and
// logo_loaded and font_loaded report them.
Resources* load_resources(const std::string& bundle_dir) {
    auto* r = new Resources();
    const std::string font_path = bundle_dir + "Roboto-Regular.ttf";
    if (FT_Init_FreeType(&r->library) == 0 && FT_New_Face(r->library, font_path.c_str(), 0, &r->face) == 0) {
        r->font = cairo_ft_font_face_create_for_ft_face(r->face, 0);
        // cairo signals failure through an error object rather than a null pointer, so the status
        // has to be checked before the font is kept.
        if (cairo_font_face_status(r->font) != CAIRO_STATUS_SUCCESS) {
            cairo_font_face_destroy(r->font);
            r->font = nullptr;
        }
    }
    const std::string logo_path = bundle_dir + "logo_vector.svg";
    GError* error = nullptr;
    r->logo = rsvg_handle_new_from_file(logo_path.c_str(), &error);
    if (error) g_error_free(error);
    if (r->logo) rsvg_handle_set_dpi(r->logo, 72.0);
    return r;
}

void free_resources(Resources* r) {
    if (!r) return;
    if (r->logo) g_object_unref(r->logo);
    if (r->font) cairo_font_face_destroy(r->font);  // the face outlives cairo's use of it
    // The face is closed before its library, because FT_Done_FreeType also discards the faces the
    // library still owns.
    if (r->face) FT_Done_Face(r->face);
    if (r->library) FT_Done_FreeType(r->library);
    delete r;
}

bool logo_loaded(const Resources* r) { return r && r->logo; }
bool font_loaded(const Resources* r) { return r && r->font; }

void draw(cairo_t* cr, double w, double h, int status, const Resources* res, Hit pressed) {
    cairo_save(cr);
    rgb(cr, 0x19191C);
    cairo_paint(cr);
    const double s = scale_of(w, h);
    cairo_scale(cr, s, s);

    if (res && res->logo) {
        RsvgRectangle viewport{kLogo.l, kLogo.t, kLogo.r - kLogo.l, kLogo.b - kLogo.t};
        rsvg_handle_render_document(res->logo, cr, &viewport, nullptr);
    } else {
        text(cr, res, kLogo, 14.0, 0xFF3232, {"LOGO MISSING"});
    }
    text(cr, res, kVersion, 11.0, 0x8C8C8C, {kVersionLabel});

    const bool connecting = status == kConnecting;
    const bool inactive = status == kInactive;
    if (connecting || !inactive) {
        const char* line = connecting ? "Connecting..." : status == kConnected ? "Connected" : "Waiting for app...";
        text(cr, res, kText, 14.0, 0xC8C8C8, {line});
        button(cr, res, kButton, "Refresh Names", pressed == Hit::RefreshNames);
    }
    if (connecting || inactive) {
        text(cr, res, kText, 12.0, 0xDCDCDC, {"Inactive", "", "Another SorvantaBridge", "is active in this project."});
        button(cr, res, kButton, "Take Over", pressed == Hit::TakeOver);
    }
    resizer(cr);
    cairo_restore(cr);
}

Hit hit_test(double x, double y, double w, double h, int status) {
    // Brings the pixel position into layout points, the inverse of the scaling in draw.
    const double s = scale_of(w, h);
    x /= s;
    y /= s;
    if (kResizer.contains(x, y)) return Hit::Resizer;
    if (!kButton.contains(x, y)) return Hit::Nothing;
    // The last control drawn is on top.
    if (status == kConnecting || status == kInactive) return Hit::TakeOver;
    return Hit::RefreshNames;
}

void size_for_corner(double x, double y, int& w, int& h) {
    // The larger ratio wins, so the axis dragged further sets the size: (510, 220) gives 1.5 and
    // 510 x 330. Clamping the scale instead of each side keeps the aspect; the smallest scale,
    // 113/340, yields 113 x 73.
    double s = std::max(x / kWidth, y / kHeight);
    s = std::clamp(s, std::max(double(kMinWidth) / kWidth, double(kMinHeight) / kHeight),
                   std::min(double(kMaxWidth) / kWidth, double(kMaxHeight) / kHeight));
    w = static_cast<int>(std::lround(kWidth * s));
    h = static_cast<int>(std::lround(kHeight * s));
}

}  // namespace sorvanta::editor
