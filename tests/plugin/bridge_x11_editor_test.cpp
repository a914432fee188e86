// The X11 status editor as a host loads it: the editor library is opened,
// embedded in a parent window of a private Xvfb server, driven through the
// state port and clicked with synthetic pointer events.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "uris.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A private X server for this program; the display number comes back on a pipe.
class Xvfb {
public:
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server outlives a crashed test
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[32] = {};
        const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        if (n <= 0) return false;
        display_ = ":" + std::string(buf, static_cast<size_t>(n));
        while (!display_.empty() && (display_.back() == '\n' || display_.back() == ' ')) display_.pop_back();
        ::setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct Map {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                         auto& ids = static_cast<Map*>(h)->ids;
                         auto it = ids.find(uri);
                         if (it != ids.end()) return it->second;
                         return ids[uri] = static_cast<LV2_URID>(ids.size() + 1);
                     }};
    LV2_URID operator()(const char* uri) { return map.map(this, uri); }
};

// What the editor sent to the plug-in and asked of the host.
struct Recorder {
    std::vector<LV2_URID> commands;  // object types written to the control port
    std::vector<std::pair<int, int>> sizes;
    LV2_URID event_transfer = 0;
};

void write_port(LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* rec = static_cast<Recorder*>(c);
    if (port != sorvanta::lv2::kControl || protocol != rec->event_transfer || size < sizeof(LV2_Atom_Object)) return;
    rec->commands.push_back(static_cast<const LV2_Atom_Object*>(buffer)->body.otype);
}

int ui_resize(LV2UI_Feature_Handle h, int w, int hgt) {
    static_cast<Recorder*>(h)->sizes.emplace_back(w, hgt);
    return 0;
}

class X11Editor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new Xvfb();
        if (!xvfb_->start()) {
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        if (!xvfb_) GTEST_SKIP() << "Xvfb could not start";
        lib_ = ::dlopen(SORVANTA_BUNDLE_DIR "/SorvantaBridge_ui.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << ::dlerror();
        auto get = reinterpret_cast<const LV2UI_Descriptor* (*)(uint32_t)>(::dlsym(lib_, "lv2ui_descriptor"));
        ASSERT_NE(get, nullptr);
        desc_ = get(0);
        ASSERT_NE(desc_, nullptr);
        EXPECT_STREQ(desc_->URI, SORVANTA_BRIDGE_UI_URI);
        EXPECT_EQ(get(1), nullptr);

        // The server names its display before it is ready for clients; on a
        // loaded machine its start-up (the keymap compile among it) can take
        // seconds. With several servers starting at once, one of them now and
        // then never accepts a client at all: a new one is started then.
        for (int attempt = 0; attempt < 3 && !display_; ++attempt) {
            if (attempt > 0) {
                delete xvfb_;
                xvfb_ = new Xvfb();
                if (!xvfb_->start()) break;
            }
            for (int i = 0; i < 1000 && !(display_ = XOpenDisplay(nullptr)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(display_, nullptr);
        parent_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 700, 500, 0, 0, 0);
        XMapWindow(display_, parent_);
        XSync(display_, False);

        rec_.event_transfer = map_(LV2_ATOM__eventTransfer);
        resize_ = LV2UI_Resize{&rec_, &ui_resize};
        const LV2_Feature parent{LV2_UI__parent, reinterpret_cast<void*>(parent_)};
        const LV2_Feature map{LV2_URID__map, &map_.map};
        const LV2_Feature resize{LV2_UI__resize, &resize_};
        const LV2_Feature* features[] = {&parent, &map, &resize, nullptr};
        LV2UI_Widget widget = nullptr;
        ui_ = desc_->instantiate(desc_, SORVANTA_BRIDGE_URI, SORVANTA_BUNDLE_DIR "/", &write_port, &rec_, &widget,
                                 features);
        ASSERT_NE(ui_, nullptr);
        window_ = reinterpret_cast<Window>(widget);
        idle_ = static_cast<const LV2UI_Idle_Interface*>(desc_->extension_data(LV2_UI__idleInterface));
        ASSERT_NE(idle_, nullptr);
        settle();
    }
    void TearDown() override {
        if (ui_) desc_->cleanup(ui_);
        if (display_) XCloseDisplay(display_);
        if (lib_) ::dlclose(lib_);
    }

    // Lets the editor handle what the server sent it and redraw.
    void settle() {
        for (int i = 0; i < 10; ++i) {
            XSync(display_, False);
            idle_->idle(ui_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Settles until `done` holds, for up to five seconds (a loaded machine
    // may take a while to deliver the editor's events and redraw).
    template <class Pred>
    bool settle_until(Pred done) {
        for (int i = 0; i < 50; ++i) {
            if (done()) return true;
            settle();
        }
        return done();
    }
    void set_state(float s) {
        desc_->port_event(ui_, sorvanta::lv2::kState, sizeof s, 0, &s);
        settle();
    }
    void send_button(int type, int x, int y) {
        XEvent ev{};
        ev.xbutton.type = type;
        ev.xbutton.display = display_;
        ev.xbutton.window = window_;
        ev.xbutton.root = DefaultRootWindow(display_);
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.button = Button1;
        ev.xbutton.same_screen = True;
        XSendEvent(display_, window_, False, 0, &ev);
    }
    void click(int x, int y) {
        send_button(ButtonPress, x, y);
        send_button(ButtonRelease, x, y);
        settle();
    }
    void drag(int x0, int y0, int x1, int y1) {
        send_button(ButtonPress, x0, y0);
        XEvent ev{};
        ev.xmotion.type = MotionNotify;
        ev.xmotion.display = display_;
        ev.xmotion.window = window_;
        ev.xmotion.x = x1;
        ev.xmotion.y = y1;
        ev.xmotion.state = Button1Mask;
        ev.xmotion.same_screen = True;
        XSendEvent(display_, window_, False, 0, &ev);
        send_button(ButtonRelease, x1, y1);
        settle();
    }
    // Bright grey text pixels in a rectangle of the editor window.
    int bright_pixels(int l, int t, int r, int b) {
        XImage* img = XGetImage(display_, window_, l, t, static_cast<unsigned>(r - l), static_cast<unsigned>(b - t),
                                AllPlanes, ZPixmap);
        if (!img) return -1;
        int n = 0;
        for (int y = 0; y < b - t; ++y)
            for (int x = 0; x < r - l; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                const int cr = (p >> 16) & 0xFF, cg = (p >> 8) & 0xFF, cb = p & 0xFF;
                n += cr > 150 && cr == cg && cg == cb;
            }
        XDestroyImage(img);
        return n;
    }

    static Xvfb* xvfb_;
    void* lib_ = nullptr;
    const LV2UI_Descriptor* desc_ = nullptr;
    const LV2UI_Idle_Interface* idle_ = nullptr;
    LV2UI_Handle ui_ = nullptr;
    Display* display_ = nullptr;
    Window parent_ = 0, window_ = 0;
    Map map_;
    Recorder rec_;
    LV2UI_Resize resize_{};
};

Xvfb* X11Editor::xvfb_ = nullptr;

TEST_F(X11Editor, FollowsTheStatePortAndSendsItsButtonsAsCommands) {
    ASSERT_FALSE(rec_.sizes.empty());
    EXPECT_EQ(rec_.sizes.front(), (std::pair<int, int>{340, 220}));
    auto lit = [&](int l, int t, int r, int b) { return settle_until([&] { return bright_pixels(l, t, r, b) > 0; }); };
    auto commands = [&](size_t n) { return settle_until([&] { return rec_.commands.size() >= n; }); };
    // Before any state: "Connecting..." and the inactive text both show.
    EXPECT_TRUE(lit(170, 82, 320, 98));

    set_state(2.0f);  // connected: one line in the middle, "Refresh Names"
    EXPECT_TRUE(settle_until([&] { return bright_pixels(170, 82, 320, 98) == 0; }));
    EXPECT_TRUE(lit(170, 100, 320, 120));
    click(245, 188);
    commands(1);
    ASSERT_EQ(rec_.commands.size(), 1u);
    EXPECT_EQ(rec_.commands[0], map_(SORVANTA_BRIDGE_REFRESH_NAMES));

    set_state(3.0f);  // inactive: the four-line text and "Take Over"
    EXPECT_TRUE(lit(170, 82, 320, 98));
    click(245, 188);
    commands(2);
    ASSERT_EQ(rec_.commands.size(), 2u);
    EXPECT_EQ(rec_.commands[1], map_(SORVANTA_BRIDGE_TAKE_OVER));
    // A click beside the button sends nothing.
    click(100, 200);
    EXPECT_EQ(rec_.commands.size(), 2u);
}

TEST_F(X11Editor, TheCornerHandleResizesInTheDefaultAspect) {
    rec_.sizes.clear();
    drag(335, 215, 675, 435);
    settle_until([&] {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, window_, &a);
        return !rec_.sizes.empty() && a.width == 680;
    });
    ASSERT_FALSE(rec_.sizes.empty());
    EXPECT_EQ(rec_.sizes.back(), (std::pair<int, int>{680, 440}));
    XWindowAttributes a{};
    XGetWindowAttributes(display_, window_, &a);
    EXPECT_EQ(a.width, 680);
    EXPECT_EQ(a.height, 440);
    set_state(3.0f);
    settle_until([&] { return bright_pixels(340, 164, 640, 196) > 0; });
    click(490, 376);  // the Take Over button, scaled by two
    settle_until([&] { return !rec_.commands.empty(); });
    ASSERT_EQ(rec_.commands.size(), 1u);
    EXPECT_EQ(rec_.commands[0], map_(SORVANTA_BRIDGE_TAKE_OVER));
}

}  // namespace
