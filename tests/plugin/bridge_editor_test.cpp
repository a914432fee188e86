// The status editor's drawing, rendered off screen: each state is written to
// a PNG beside the test binary (editor_<state>.png) and checked by its pixels.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "editor_view.h"

using namespace sorvanta::editor;

namespace {

// The destructor releases the surface, so an Image is handed on by reference; a copy would release
// the same surface twice.
struct Image {
    cairo_surface_t* surface;
    int w, h;
    Image(int width, int height) : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), w(width), h(height) {}
    ~Image() { cairo_surface_destroy(surface); }
    uint32_t at(int x, int y) const {
        // Flushing makes cairo finish pending drawing before the memory is read directly. The
        // stride is in bytes and may exceed four times the width, so the row is located in bytes
        // and only then read as 32-bit pixels. RGB24 leaves the top byte unused, and the mask
        // drops it to give 0xRRGGBB.
        cairo_surface_flush(surface);
        const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }
    // Pixels in the rectangle (left, top, right, bottom) that `pick` accepts.
    template <typename F>
    int count(int l, int t, int r, int b, F pick) const {
        // Right and bottom are exclusive: (170, 176, 320, 200) covers 150 x 24 = 3600 pixels.
        // Nothing checks the bounds here, so the rectangle must lie inside the image.
        int n = 0;
        for (int y = t; y < b; ++y)
            for (int x = l; x < r; ++x) n += pick(at(x, y));
        return n;
    }
};

void render(Image& img, int status, const Resources* res, const std::string& name) {
    // The pixel checks read the surface itself; the PNG is only for looking at. Two tests that
    // pass the same name write the same file, and the later one replaces it.
    cairo_t* cr = cairo_create(img.surface);
    draw(cr, img.w, img.h, status, res);
    cairo_destroy(cr);
    cairo_surface_write_to_png(img.surface, (std::string(SORVANTA_TEST_OUTPUT_DIR) + "/editor_" + name + ".png").c_str());
}

bool is_button_face(uint32_t c) { return c == 0x969696; }
bool is_bright_text(uint32_t c) {
    // Equal channels above 150 mean light grey or white. The button face 0x969696 is exactly 150
    // in each channel and so falls just outside, which keeps it from counting as text.
    const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    return r > 150 && g > 150 && b > 150 && r == g && g == b;
}
bool is_red(uint32_t c) { return ((c >> 16) & 0xFF) > 200 && ((c >> 8) & 0xFF) < 100; }
bool is_green(uint32_t c) { return ((c >> 8) & 0xFF) > 150 && ((c >> 16) & 0xFF) < 100; }

class Editor : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here skips the test body, so no pixels are judged from a drawing that
        // lacks its font or logo. TearDown still runs and frees the resources.
        res_ = load_resources(std::string(SORVANTA_BUNDLE_DIR) + "/");
        ASSERT_TRUE(font_loaded(res_));
        ASSERT_TRUE(logo_loaded(res_));
    }
    void TearDown() override { free_resources(res_); }
    Resources* res_ = nullptr;
};

TEST_F(Editor, EachStateShowsItsTextAndButton) {
    struct Case {
        int status;
        const char* name;
        bool status_text;  // a single centred line at 14 points
        bool inactive_text;
    };
    for (const Case& c : {Case{kConnecting, "connecting", true, true}, Case{kWaiting, "waiting", true, false},
                          Case{kConnected, "connected", true, false}, Case{kInactive, "inactive", false, true}}) {
        SCOPED_TRACE(c.name);
        Image img(kWidth, kHeight);
        render(img, c.status, res_, c.name);
        EXPECT_EQ(img.at(5, 5), 0x19191Cu);                                      // panel
        EXPECT_GT(img.count(35, 50, 155, 170, is_green), 500);                   // logo
        EXPECT_GT(img.count(170, 20, 320, 38, [](uint32_t p) { return p == 0x8C8C8C || (p != 0x19191C); }), 20);
        // The rectangle holds 3600 pixels; asking for 2000 of the exact face colour leaves room
        // for the label and its smoothed edges.
        EXPECT_GT(img.count(170, 176, 320, 200, is_button_face), 2000);          // one button, either label
        // The inactive text spans four lines (80..140); the status line only the middle.
        const int top_band = img.count(170, 82, 320, 100, is_bright_text);
        // This band is expected to hold text in all four cases, so it is the upper band that tells
        // the four-line text from the single line.
        const int mid_band = img.count(170, 100, 320, 120, is_bright_text);
        EXPECT_EQ(top_band > 0, c.inactive_text);
        EXPECT_EQ(mid_band > 0, c.status_text || c.inactive_text);
    }
}

TEST_F(Editor, TheLabelsDifferBetweenStatesAndTheButtonsHitTheirAction) {
    Image waiting(kWidth, kHeight), connected(kWidth, kHeight);
    render(waiting, kWaiting, res_, "waiting");
    render(connected, kConnected, res_, "connected");
    int differ = 0;
    for (int y = 80; y < 140; ++y)
        for (int x = 170; x < 320; ++x) differ += waiting.at(x, y) != connected.at(x, y);
    EXPECT_GT(differ, 50);  // "Waiting for app..." against "Connected"

    EXPECT_EQ(hit_test(200, 190, kWidth, kHeight, kConnected), Hit::RefreshNames);
    EXPECT_EQ(hit_test(200, 190, kWidth, kHeight, kWaiting), Hit::RefreshNames);
    EXPECT_EQ(hit_test(200, 190, kWidth, kHeight, kInactive), Hit::TakeOver);
    // The same column as the button, but above its top edge at 176.
    EXPECT_EQ(hit_test(200, 150, kWidth, kHeight, kInactive), Hit::Nothing);
    EXPECT_EQ(hit_test(335, 215, kWidth, kHeight, kInactive), Hit::Resizer);
    // Scaled to twice the size, everything moves with it.
    EXPECT_EQ(hit_test(400, 380, 2 * kWidth, 2 * kHeight, kConnected), Hit::RefreshNames);
    // At twice the size this point corresponds to (100, 95) at the base size, which lies over the
    // logo and not the button.
    EXPECT_EQ(hit_test(200, 190, 2 * kWidth, 2 * kHeight, kConnected), Hit::Nothing);
}

TEST_F(Editor, ResizingScalesEveryControlAlike) {
    Image small(kWidth, kHeight), big(2 * kWidth, 2 * kHeight);
    render(small, kInactive, res_, "inactive");
    render(big, kInactive, res_, "inactive_x2");
    // The big rectangle is the small one with each coordinate doubled, so it should hold four
    // times as many face pixels. The 10 % margin absorbs label and edge pixels, which do not scale
    // exactly.
    EXPECT_NEAR(big.count(340, 352, 640, 400, is_button_face), 4 * small.count(170, 176, 320, 200, is_button_face),
                0.1 * 4 * small.count(170, 176, 320, 200, is_button_face));
    // Smoothed edges keep the logo from growing by exactly four, so a factor above three is
    // enough.
    EXPECT_GT(big.count(70, 100, 310, 340, is_green), 3 * small.count(35, 50, 155, 170, is_green));
    int w = 0, h = 0;
    size_for_corner(5000, 5000, w, h);
    EXPECT_LE(w, kMaxWidth);
    EXPECT_LE(h, kMaxHeight);
    size_for_corner(1, 1, w, h);
    EXPECT_GE(w, kMinWidth);
    EXPECT_GE(h, kMinHeight);
    // A corner within the limits comes back unchanged, in contrast to the two clamped ones before
    // it.
    size_for_corner(680, 440, w, h);
    EXPECT_EQ(w, 680);
    EXPECT_EQ(h, 440);
}

TEST(EditorResources, AMissingLogoShowsLogoMissingInRed) {
    // This test loads its own resources, because the fixture's SetUp insists on a logo.
    Resources* res = load_resources("/nonexistent-bundle/");
    EXPECT_FALSE(logo_loaded(res));
    Image img(kWidth, kHeight);
    render(img, kConnected, res, "logo_missing");
    EXPECT_GT(img.count(35, 50, 155, 170, is_red), 50);
    EXPECT_EQ(img.count(35, 50, 155, 170, is_green), 0);
    free_resources(res);
}

}  // namespace
