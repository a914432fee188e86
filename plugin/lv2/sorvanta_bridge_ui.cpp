// The status editor as an LV2 X11 editor: a child window of the host's
// parent, drawn with cairo. It learns the instance's state from the plug-in's
// "state" output port and sends "Take Over" and "Refresh Names" as atom
// objects to the control port; the plug-in's idle thread carries them out.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "editor_view.h"
#include "uris.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with the above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>

namespace sorvanta::lv2 {
namespace {

// State of one open editor, made in instantiate and deleted in cleanup. The null and zero defaults
// matter: cleanup can run on a half-built editor and uses them to tell what was created.
struct Editor {
    Display* display = nullptr;
    Window window = 0;
    cairo_surface_t* surface = nullptr;
    editor::Resources* resources = nullptr;
    LV2UI_Write_Function write = nullptr;
    LV2UI_Controller controller = nullptr;
    LV2UI_Resize* resize = nullptr;
    LV2_URID_Map* map = nullptr;
    LV2_URID event_transfer = 0, take_over = 0, refresh_names = 0;
    int width = editor::kWidth, height = editor::kHeight;
    int status = editor::kConnecting;
    // The control under the last left press, held until the release so that redraw can show it
    // pressed.
    editor::Hit pressed = editor::Hit::Nothing;
    bool dragging = false;
    int drag_dx = 0, drag_dy = 0;  // from the pointer to the corner at the press
    // Starts true so that the first idle call paints the window.
    bool dirty = true;
};

// Builds an object atom without properties, since its type alone is the command. That takes 16
// bytes, an 8-byte atom header and an 8-byte object body, so the 128-byte buffer is ample.
void send_command(Editor* e, LV2_URID type) {
    uint8_t buf[128];
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, e->map);
    lv2_atom_forge_set_buffer(&forge, buf, sizeof buf);
    LV2_Atom_Forge_Frame frame;
    // With a plain buffer set, the forge's reference is the address of the written atom inside
    // buf, so it can be cast and sent.
    auto* atom = reinterpret_cast<LV2_Atom*>(lv2_atom_forge_object(&forge, &frame, 0, type));
    lv2_atom_forge_pop(&forge, &frame);
    e->write(e->controller, kControl, lv2_atom_total_size(atom), e->event_transfer, atom);
}

// Paints the whole editor at its current size. Cairo has to be flushed before XFlush, or drawing
// it still holds back would miss the request batch sent to the server.
void redraw(Editor* e) {
    if (!e->surface) return;
    cairo_t* cr = cairo_create(e->surface);
    editor::draw(cr, e->width, e->height, e->status, e->resources, e->pressed);
    cairo_destroy(cr);
    cairo_surface_flush(e->surface);
    XFlush(e->display);
    e->dirty = false;
}

// The early return absorbs the ConfigureNotify that follows the editor's own resize. Cairo does
// not track the window's size, so the surface must be told of a change.
void set_size(Editor* e, int w, int h) {
    if (w == e->width && h == e->height) return;
    e->width = w;
    e->height = h;
    cairo_xlib_surface_set_size(e->surface, w, h);
    e->dirty = true;
}

// Updates state and sets dirty but never paints; idle paints after the queue is drained, so a
// burst of events costs one redraw.
void handle(Editor* e, const XEvent& ev) {
    switch (ev.type) {
        case Expose: e->dirty = true; break;
        case ConfigureNotify: set_size(e, ev.xconfigure.width, ev.xconfigure.height); break;
        case ButtonPress:
            if (ev.xbutton.button != Button1) break;
            e->pressed = editor::hit_test(ev.xbutton.x, ev.xbutton.y, e->width, e->height, e->status);
            e->dragging = e->pressed == editor::Hit::Resizer;
            // Keeps the grab point fixed relative to the corner. At width 400, a press at x 390
            // stores 10; moving to x 450 then asks for a corner at 460.
            e->drag_dx = e->width - ev.xbutton.x;
            e->drag_dy = e->height - ev.xbutton.y;
            e->dirty = true;
            break;
        case MotionNotify:
            if (e->dragging) {
                int w = 0, h = 0;
                editor::size_for_corner(ev.xmotion.x + e->drag_dx, ev.xmotion.y + e->drag_dy, w, h);
                if (w != e->width || h != e->height) {
                    XResizeWindow(e->display, e->window, static_cast<unsigned>(w), static_cast<unsigned>(h));
                    if (e->resize) e->resize->ui_resize(e->resize->handle, w, h);
                    // Stores the size now instead of waiting for ConfigureNotify, so the next
                    // motion event is compared with the new size.
                    set_size(e, w, h);
                }
            }
            break;
        case ButtonRelease: {
            if (ev.xbutton.button != Button1) break;
            const editor::Hit up = editor::hit_test(ev.xbutton.x, ev.xbutton.y, e->width, e->height, e->status);
            // A command goes out only when press and release hit the same button; sliding off
            // before letting go cancels it.
            if (up == e->pressed && up == editor::Hit::TakeOver) send_command(e, e->take_over);
            if (up == e->pressed && up == editor::Hit::RefreshNames) send_command(e, e->refresh_names);
            e->pressed = editor::Hit::Nothing;
            e->dragging = false;
            e->dirty = true;
            break;
        }
        default: break;
    }
}

int idle(LV2UI_Handle h) {
    auto* e = static_cast<Editor*>(h);
    // XNextEvent blocks on an empty queue, so XPending is asked before each read to keep the
    // host's thread from stalling.
    while (XPending(e->display) > 0) {
        XEvent ev;
        XNextEvent(e->display, &ev);
        handle(e, ev);
    }
    if (e->dirty) redraw(e);
    // Zero tells the host that the editor is still open.
    return 0;
}

int show(LV2UI_Handle h) {
    auto* e = static_cast<Editor*>(h);
    XMapRaised(e->display, e->window);
    XFlush(e->display);
    return 0;
}

int hide(LV2UI_Handle h) {
    auto* e = static_cast<Editor*>(h);
    XUnmapWindow(e->display, e->window);
    XFlush(e->display);
    return 0;
}

// Releases in reverse order of creation: the surface draws through the window and display, so it
// goes first and the connection last. instantiate also calls this when it fails.
void cleanup(LV2UI_Handle h) {
    auto* e = static_cast<Editor*>(h);
    if (e->surface) cairo_surface_destroy(e->surface);
    editor::free_resources(e->resources);
    if (e->display) {
        if (e->window) XDestroyWindow(e->display, e->window);
        XCloseDisplay(e->display);
    }
    delete e;
}

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char*, const char* bundle_path, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
    auto* e = new Editor();
    e->write = write;
    e->controller = controller;
    Window parent = 0;
    // The host's feature array ends with a null pointer. Parent and resize are optional here; the
    // URID map is not, as commands cannot be built without it.
    for (int i = 0; features && features[i]; ++i) {
        const char* uri = features[i]->URI;
        if (!std::strcmp(uri, LV2_UI__parent)) parent = reinterpret_cast<Window>(features[i]->data);
        if (!std::strcmp(uri, LV2_UI__resize)) e->resize = static_cast<LV2UI_Resize*>(features[i]->data);
        if (!std::strcmp(uri, LV2_URID__map)) e->map = static_cast<LV2_URID_Map*>(features[i]->data);
    }
    e->display = XOpenDisplay(nullptr);
    if (!e->map || !e->display) {
        cleanup(e);
        return nullptr;
    }
    e->event_transfer = e->map->map(e->map->handle, LV2_ATOM__eventTransfer);
    e->take_over = e->map->map(e->map->handle, SORVANTA_BRIDGE_TAKE_OVER);
    e->refresh_names = e->map->map(e->map->handle, SORVANTA_BRIDGE_REFRESH_NAMES);

    std::string dir = bundle_path ? bundle_path : "";
    // The resource folder is handed on with a trailing slash, so one is added when the host's path
    // lacks it.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    e->resources = editor::load_resources(dir);

    const int screen = DefaultScreen(e->display);
    // Without a host parent the editor becomes a top-level window, where the window manager
    // applies the size hints set below.
    if (!parent) parent = RootWindow(e->display, screen);
    e->window = XCreateSimpleWindow(e->display, parent, 0, 0, editor::kWidth, editor::kHeight, 0, 0, 0x19191C);
    XSelectInput(e->display, e->window,
                 ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask);
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize | PBaseSize;
    hints.min_width = editor::kMinWidth;
    hints.min_height = editor::kMinHeight;
    hints.max_width = editor::kMaxWidth;
    hints.max_height = editor::kMaxHeight;
    hints.base_width = editor::kWidth;
    hints.base_height = editor::kHeight;
    XSetWMNormalHints(e->display, e->window, &hints);
    e->surface = cairo_xlib_surface_create(e->display, e->window, DefaultVisual(e->display, screen), editor::kWidth,
                                           editor::kHeight);
    XMapRaised(e->display, e->window);
    XFlush(e->display);
    if (e->resize) e->resize->ui_resize(e->resize->handle, editor::kWidth, editor::kHeight);
    *widget = reinterpret_cast<LV2UI_Widget>(e->window);
    return e;
}

void port_event(LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
    auto* e = static_cast<Editor*>(h);
    // Format 0 means a plain float control value; other ports and formats are ignored.
    if (port != kState || format != 0 || size != sizeof(float)) return;
    // Adding 0.5 before truncating rounds to the nearest state, so 1.9999 becomes 2 instead of 1.
    const int status = static_cast<int>(*static_cast<const float*>(buffer) + 0.5f);
    // Values outside the known states are dropped, and a repeated state causes no redraw.
    if (status == e->status || status < editor::kConnecting || status > editor::kInactive) return;
    e->status = status;
    e->dirty = true;
}

const void* extension_data(const char* uri) {
    // Static because the host keeps using these tables after the call returns.
    static const LV2UI_Idle_Interface idle_iface = {idle};
    static const LV2UI_Show_Interface show_iface = {show, hide};
    if (!std::strcmp(uri, LV2_UI__idleInterface)) return &idle_iface;
    if (!std::strcmp(uri, LV2_UI__showInterface)) return &show_iface;
    return nullptr;
}

const LV2UI_Descriptor kDescriptor = {SORVANTA_BRIDGE_UI_URI, instantiate, cleanup, port_event, extension_data};

}  // namespace
}  // namespace sorvanta::lv2

// Hosts count the index up from 0 until they get null, so the null for index 1 ends the list.
extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &sorvanta::lv2::kDescriptor : nullptr;
}
