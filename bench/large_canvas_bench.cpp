// The canvas at 200 modules: the program's main window (offscreen, 1400 x
// 900) with the real engine on a private JACK dummy server, a patch of 200
// modules and 300 wires built from the catalogue (every module family once,
// sequencers and visualizers among them, the rest filled with common
// modules), saved and loaded back from its file. The first line of the
// output sums it up:
//   200 modules: load X ms, pan Y ms, zoom Z ms, drag W ms, idle P fps, R MB
// Pan, zoom and drag are the slowest of one step from the input event to the
// end of its paint, at the default zoom and with the whole patch in view.
// The lines after it give the details and what each part of the memory costs;
// then Google Benchmark times single steps on the loaded window.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmapCache>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "bench/large_patch.h"
#include "app/shell_entry.h"
#include "engine_src/src/module_types.h"
#include "tests/app/menu_search.h"
#include "devices/jack_server.h"
#include "app/application.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/canvas/minimap_view.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace {

using duderev::GeneratorTovraDuderevTool;
using duderev::canvas::DuderevCanvas;
using duderev::nodes::ModuleNode;
using duderev::nodes::PortItem;

// LARGE_CANVAS_WRITE="<path>,<modules>,<wires>" only writes such a patch to
// <path> and ends, for trying it in the application.
duderev::bench::LargePatch kPatch;  // 200 modules, 300 wires, polyphony 1

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

using duderev::bench::settle;

// Counts the paints of the canvas's viewport and the pixels they cover.
class PaintCounter : public QObject {
public:
    int paints = 0;
    double pixels = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) pixels += double(r.width()) * r.height();
        }
        return false;
    }
};

// The longest stretch in which the event loop did not turn: a posted event
// that posts itself again each time it is handled (a load that lets the loop
// turn hands out posted events and window-system events, not timers).
class FreezeWatch : public QObject {
public:
    void start() {
        clock_.start();
        last_ = 0;
        longest_ = 0;
        long_ones.clear();
        running_ = true;
        QCoreApplication::postEvent(this, new QEvent(kPing));
    }
    qint64 stop() {
        running_ = false;
        note(clock_.elapsed());
        return longest_;
    }
    // Where the stretches over 100 ms ended, and how long each was.
    std::vector<std::pair<qint64, qint64>> long_ones;
    bool event(QEvent* e) override {
        if (e->type() != kPing) return QObject::event(e);
        note(clock_.elapsed());
        if (running_) QCoreApplication::postEvent(this, new QEvent(kPing));
        return true;
    }

private:
    void note(qint64 now) {
        longest_ = std::max(longest_, now - last_);
        if (now - last_ > 100) long_ones.emplace_back(now, now - last_);
        last_ = now;
    }
    static constexpr QEvent::Type kPing = QEvent::Type(QEvent::User + 79);
    QElapsedTimer clock_;
    qint64 last_ = 0, longest_ = 0;
    bool running_ = false;
};

// The phases of a load, timed from the engine calls the load makes: the tool
// reaches the engine only through its table of bound functions, so each of
// the calls below is wrapped while the load runs.
struct LoadTrace {
    struct Call {
        const char* name;
        double from, to;  // ms since the load began
        int arg;
    };
    QElapsedTimer clock;
    std::vector<Call> calls;
    duderev::EngineLibrary bound;  // the library's own functions

    double now() const { return double(clock.nsecsElapsed()) / 1e6; }
    template <class F>
    void timed(const char* name, int arg, F&& call) {
        const double from = now();
        call();
        calls.push_back({name, from, now(), arg});
    }
    // The first and the n-th (from 0) call of that name, or none.
    const Call* find(const char* name, int nth = 0) const {
        for (const Call& c : calls)
            if (std::string(c.name) == name && nth-- == 0) return &c;
        return nullptr;
    }
};

LoadTrace* load_trace = nullptr;

void traced_set_power(int on) {
    load_trace->timed("set_power", on, [&] { load_trace->bound.engine_set_power(on); });
}
void traced_stop_audio() {
    load_trace->timed("stop_audio", 0, [] { load_trace->bound.engine_stop_audio(); });
}
void traced_begin_graph_update() {
    load_trace->timed("begin_graph_update", 0, [] { load_trace->bound.engine_begin_graph_update(); });
}
void traced_mark_graph_published() {
    load_trace->timed("mark_graph_published", 0, [] { load_trace->bound.engine_mark_graph_published(); });
}
void traced_add_node(int id, int type) {
    load_trace->timed("add_node", type, [&] { load_trace->bound.engine_add_node(id, type); });
}
void traced_set_node_ports(int id, int inputs, int outputs) {
    load_trace->timed("set_node_ports", id, [&] { load_trace->bound.engine_set_node_ports(id, inputs, outputs); });
}

// Wraps the calls above in the tool's table until it is destroyed.
struct TracedLoad {
    explicit TracedLoad(duderev::EngineLibrary& lib) : lib_(lib) {
        load_trace = &trace;
        trace.bound = lib;
        if (lib.engine_set_power) lib.engine_set_power = &traced_set_power;
        if (lib.engine_stop_audio) lib.engine_stop_audio = &traced_stop_audio;
        if (lib.engine_begin_graph_update) lib.engine_begin_graph_update = &traced_begin_graph_update;
        if (lib.engine_mark_graph_published) lib.engine_mark_graph_published = &traced_mark_graph_published;
        if (lib.engine_add_node) lib.engine_add_node = &traced_add_node;
        if (lib.engine_set_node_ports) lib.engine_set_node_ports = &traced_set_node_ports;
        trace.clock.start();
    }
    ~TracedLoad() {
        lib_.engine_set_power = trace.bound.engine_set_power;
        lib_.engine_stop_audio = trace.bound.engine_stop_audio;
        lib_.engine_begin_graph_update = trace.bound.engine_begin_graph_update;
        lib_.engine_mark_graph_published = trace.bound.engine_mark_graph_published;
        lib_.engine_add_node = trace.bound.engine_add_node;
        lib_.engine_set_node_ports = trace.bound.engine_set_node_ports;
        load_trace = nullptr;
    }
    TracedLoad(const TracedLoad&) = delete;
    TracedLoad& operator=(const TracedLoad&) = delete;
    LoadTrace trace;

private:
    duderev::EngineLibrary& lib_;
};

// When the viewport first paints, in ms since the load began.
class FirstPaint : public QObject {
public:
    FirstPaint(const LoadTrace& trace, QWidget* viewport) : trace_(trace), viewport_(viewport) {
        viewport_->installEventFilter(this);
    }
    ~FirstPaint() override {
        if (viewport_) viewport_->removeEventFilter(this);
    }
    double at = -1;
    double lasted = -1;  // until the next posted event was handled
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && at < 0) {
            at = trace_.now();
            QCoreApplication::postEvent(this, new QEvent(kAfter));
        }
        return false;
    }
    bool event(QEvent* e) override {
        if (e->type() != kAfter) return QObject::event(e);
        lasted = trace_.now() - at;
        return true;
    }
    static constexpr QEvent::Type kAfter = QEvent::Type(QEvent::User + 80);

private:
    const LoadTrace& trace_;
    QPointer<QWidget> viewport_;
};

// One line of the load's phases: reading the file until the engine stops,
// the stop, clearing the old patch (its graph sync included), placing the
// modules and wires, the graph sync of the one publication (and the engine
// modules built in it), what follows it until the load returns; and when
// the patch first painted. `returned` and `painted` are ms since the load
// began.
void print_load_phases(const LoadTrace& t, double returned, double painted, double paint_ms) {
    const LoadTrace::Call* power = t.find("set_power");
    const LoadTrace::Call* stop = t.find("stop_audio");
    const LoadTrace::Call* cleared = t.find("mark_graph_published", 0);
    const LoadTrace::Call* sync_begin = t.find("begin_graph_update", 1);
    const LoadTrace::Call* sync_end = t.find("mark_graph_published", 1);
    if (!cleared || !sync_begin || !sync_end) {
        std::printf("  load phases: the load made no publication\n");
        return;
    }
    const double stop_from = power ? power->from : cleared->from;
    const double stop_to = stop ? stop->to : stop_from;
    double built = 0, longest = 0, ports = 0;
    int longest_type = -1, modules = 0;
    for (const LoadTrace::Call& c : t.calls) {
        if (c.from < sync_begin->from || c.to > sync_end->to) continue;
        if (std::string(c.name) == "set_node_ports") ports += c.to - c.from;
        if (std::string(c.name) != "add_node") continue;
        ++modules;
        built += c.to - c.from;
        if (c.to - c.from > longest) longest = c.to - c.from, longest_type = c.arg;
    }
    std::printf("  load phases: read %.0f ms, engine stop %.0f ms, clear %.0f ms, placing %.0f ms, graph sync %.0f ms "
                "(%d engine modules built in %.0f ms, the longest %.0f ms: type %d; port blocks %.0f ms), after the "
                "sync %.0f ms; first painted at %.0f ms, a paint of %.0f ms\n",
                stop_from, stop_to - stop_from, cleared->to - stop_to, sync_begin->from - cleared->to,
                sync_end->to - sync_begin->from, modules, built, longest, longest_type, ports,
                returned - sync_end->to, painted, paint_ms);
}

using duderev::test::menu_action;

// With LARGE_CANVAS_PROFILE naming a phase (load, default, whole, idle) and
// PERF_CTL_FIFO the control fifo of `perf record --control`, the profiler
// samples only that phase.
struct ProfilePhase {
    explicit ProfilePhase(const char* phase) {
        const QByteArray want = qgetenv("LARGE_CANVAS_PROFILE");
        on = !want.isEmpty() && want == phase;
        if (on) send("enable\n");
    }
    ~ProfilePhase() {
        if (on) send("disable\n");
    }
    static void send(const char* text) {
        const QByteArray fifo = qgetenv("PERF_CTL_FIFO");
        if (fifo.isEmpty()) return;
        std::ofstream(fifo.constData()) << text << std::flush;
    }
    bool on = false;
};

struct Scenario {
    tovra::test::JackServer server;
    std::unique_ptr<duderev::MainAppWindow> window;
    GeneratorTovraDuderevTool* tool = nullptr;
    DuderevCanvas* view = nullptr;
    PaintCounter paints;
    QString patch_path;
    std::unique_ptr<QTemporaryDir> dir;
};

Scenario* scenario = nullptr;

// One input event on the viewport, then the event loop until the viewport has
// painted; the milliseconds from the event to the end of the paint, or -1
// when nothing was painted within 2 s.
// `share` takes the largest part of the viewport one step repainted.
template <class Send>
double step_to_paint(Send send, int* paints_seen = nullptr, double* share = nullptr) {
    Scenario& s = *scenario;
    const int before = s.paints.paints;
    const double pixels_before = s.paints.pixels;
    QElapsedTimer clock;
    clock.start();
    send();
    while (s.paints.paints == before && clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (paints_seen) *paints_seen = s.paints.paints - before;
    if (share) {
        const QSize vp = s.view->viewport()->size();
        const double area = std::max(1.0, double(vp.width()) * vp.height());
        *share = std::max(*share, (s.paints.pixels - pixels_before) / area);
    }
    return s.paints.paints == before ? -1.0 : ms;
}

void wheel(QPoint at, int dy, Qt::KeyboardModifiers mods) {
    QWidget* vp = scenario->view->viewport();
    QWheelEvent event(QPointF(at), QPointF(vp->mapToGlobal(at)), QPoint(), QPoint(0, dy), Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(vp, &event);
}

void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QWidget* vp = scenario->view->viewport();
    QMouseEvent event(type, QPointF(at), QPointF(vp->mapToGlobal(at)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &event);
}

struct Steps {
    double pan = 0, zoom = 0, drag = 0;
    std::vector<double> pan_ms, zoom_ms, drag_ms;  // every step
    double pan_share = 0, zoom_share = 0, drag_share = 0;  // of the viewport, per step
    int drag_steps = 0, drag_painted = 0;
};

// The slowest pan, zoom and knob-drag step at the view as it stands, each
// kind in a function of its own so that a profiler tells them apart.
__attribute__((noinline)) void measure_pans(Steps& out, int repeats, QPoint centre) {
    for (int i = 0; i < repeats; ++i) {
        out.pan_ms.push_back(step_to_paint([&] { wheel(centre, i % 2 ? 120 : -120, Qt::NoModifier); }, nullptr,
                                           &out.pan_share));
        out.pan = std::max(out.pan, out.pan_ms.back());
        settle(5);
    }
}

__attribute__((noinline)) void measure_zooms(Steps& out, int repeats, QPoint centre) {
    for (int i = 0; i < repeats; ++i) {
        out.zoom_ms.push_back(step_to_paint([&] { wheel(centre, i % 2 ? -120 : 120, Qt::ControlModifier); }, nullptr,
                                            &out.zoom_share));
        out.zoom = std::max(out.zoom, out.zoom_ms.back());
        settle(5);
    }
}

__attribute__((noinline)) void measure_drag(Steps& out, duderev::faces::NodeKnob* knob) {
    Scenario& s = *scenario;
    const QPoint at = s.view->mapFromScene(knob->mapToScene(QPointF(32, 32)));
    mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    settle(5);
    for (int i = 1; i <= 20; ++i) {
        int seen = 0;
        const QPoint to = at - QPoint(0, 3 * i);
        const double ms = step_to_paint([&] { mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton); }, &seen,
                                        &out.drag_share);
        ++out.drag_steps;
        out.drag_ms.push_back(ms);
        if (ms >= 0) ++out.drag_painted;
        out.drag = std::max(out.drag, ms);
    }
    mouse(QEvent::MouseButtonRelease, at - QPoint(0, 60), Qt::LeftButton, Qt::NoButton);
    settle(20);
}

Steps measure_steps(int repeats) {
    Scenario& s = *scenario;
    Steps out;
    const QPoint centre = s.view->viewport()->rect().center();
    settle(50);
    measure_pans(out, repeats, centre);
    measure_zooms(out, repeats, centre);
    if (repeats % 2) {  // back to where the view was
        wheel(centre, 120, Qt::NoModifier);
        wheel(centre, -120, Qt::ControlModifier);
        settle(20);
    }
    // A knob in sight, nearest the centre.
    duderev::faces::NodeKnob* knob = nullptr;
    double best = 1e18;
    const QRectF shown = s.view->mapToScene(s.view->viewport()->rect()).boundingRect();
    for (QGraphicsItem* item : s.view->current_scene()->items()) {
        auto* k = dynamic_cast<duderev::faces::NodeKnob*>(item);
        // Below the low-detail scale knobs are not drawn (opacity 0): there is
        // no knob to drag then, and a press would move the module instead.
        if (!k || !k->isVisible() || k->effectiveOpacity() <= 0.0) continue;
        const QPointF c = k->mapToScene(QPointF(32, 32));
        if (!shown.contains(c)) continue;
        const double d = QLineF(c, s.view->mapToScene(centre)).length();
        if (d < best) best = d, knob = k;
    }
    if (knob) measure_drag(out, knob);
    return out;
}

// Idle frames per second and the UI thread's share of one core, audio running.
std::pair<double, double> measure_idle(int ms) {
    Scenario& s = *scenario;
    settle(200);
    const int before = s.paints.paints;
    const double cpu0 = thread_cpu_ms();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = double(clock.elapsed());
    const double cpu = thread_cpu_ms() - cpu0;
    return {1000.0 * (s.paints.paints - before) / wall, 100.0 * cpu / wall};
}

bool run_scenario(const QString& patch_path, int wires) {
    scenario = new Scenario;
    Scenario& s = *scenario;
    std::string why;
    if (!s.server.start(why, 48000, 256)) {
        std::fprintf(stderr, "jackd cannot start here: %s\n", why.c_str());
        return false;
    }
    s.dir = std::make_unique<QTemporaryDir>();
    s.window = std::make_unique<duderev::MainAppWindow>(duderev::modular_tool_factory());
    s.window->resize(1400, 900);
    s.window->show();
    settle(300);
    s.tool = qobject_cast<GeneratorTovraDuderevTool*>(s.window->_current_tool());
    if (!s.tool || !s.tool->engine_lib) {
        std::fprintf(stderr, "no modular tool with the engine library\n");
        return false;
    }
    s.view = s.tool->canvas;
    // The start-up animation blurs the canvas until it ends.
    for (QElapsedTimer t; !t.isValid() || (s.view->graphicsEffect() && t.elapsed() < 30000);) {
        if (!t.isValid()) t.start();
        settle(50);
    }
    s.view->viewport()->installEventFilter(&s.paints);
    if (!duderev::bench::start_engine_on_jack(s.tool)) {
        std::fprintf(stderr, "the engine did not start on JACK\n");
        return false;
    }
    // Polyphony 1, as the patch will carry it.
    s.tool->_current_poly_idx = 0;
    if (s.tool->engine_lib->engine_set_max_polyphony) s.tool->engine_lib->engine_set_max_polyphony(1);

    s.patch_path = patch_path;
    settle(500);
    const double empty_mb = resident_mb();

    int publications = 0;
    double published_at = -1;
    QElapsedTimer clock;
    const QMetaObject::Connection counting =
        QObject::connect(s.view, &DuderevCanvas::graph_changed, [&publications, &published_at, &clock] {
            ++publications;
            published_at = double(clock.nsecsElapsed()) / 1e6;
        });
    FreezeWatch freeze;
    freeze.start();
    const int paints_before = s.paints.paints;
    clock.start();
    std::optional<ProfilePhase> profile_load(std::in_place, "load");
    std::optional<TracedLoad> traced(std::in_place, *s.tool->engine_lib);
    std::optional<FirstPaint> first_paint(std::in_place, traced->trace, s.view->viewport());
    // The minimap, when shown, is part of what the load paints.
    QWidget* minimap = s.view->minimap && s.view->minimap->isVisible() ? s.view->minimap->viewport() : nullptr;
    std::optional<FirstPaint> minimap_paint;
    if (minimap) minimap_paint.emplace(traced->trace, minimap);
    s.tool->documents->_load_tovra(s.patch_path);
    const double returned_at = traced->trace.now();
    // The load is done when it has returned and the patch and the minimap
    // have painted.
    while ((s.paints.paints == paints_before || (minimap_paint && minimap_paint->at < 0)) && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double load_ms = double(clock.nsecsElapsed()) / 1e6;
    settle();  // the event posted after the first paint
    const double painted_at = first_paint->at, paint_ms = first_paint->lasted;
    const double minimap_at = minimap_paint ? minimap_paint->at : -1;
    const double minimap_ms = minimap_paint ? minimap_paint->lasted : -1;
    first_paint.reset();
    minimap_paint.reset();
    const LoadTrace trace = traced->trace;
    traced.reset();
    profile_load.reset();
    const qint64 longest_freeze = freeze.stop();
    QObject::disconnect(counting);
    settle(500);
    // A load stops the engine; the user switches it on again.
    if (!s.tool->_is_playing) {
        s.tool->toolbar->engine_btn->click();
        settle(300);
    }
    const double loaded_mb = resident_mb();
    int module_count = 0;
    for (QGraphicsItem* item : s.view->_get_all_items(s.view->root_scene))
        if (dynamic_cast<ModuleNode*>(item)) ++module_count;

    // The default zoom, then the whole patch in view.
    s.view->set_zoom(duderev::node_constants::integer("ZOOM_INITIAL"));
    s.view->centerOn(s.view->sceneRect().center());
    Steps at_default;
    {
        ProfilePhase profile("default");
        at_default = measure_steps(6);
    }
    s.view->fit_to_content();
    Steps whole;
    {
        ProfilePhase profile("whole");
        whole = measure_steps(6);
    }
    double idle_fps = 0, idle_cpu = 0;
    {
        ProfilePhase profile("idle");
        std::tie(idle_fps, idle_cpu) = measure_idle(3000);
    }
    s.view->set_zoom(duderev::node_constants::integer("ZOOM_INITIAL"));
    s.view->centerOn(s.view->sceneRect().center());
    settle(300);
    const double rss = resident_mb();

    const double pan = std::max(at_default.pan, whole.pan);
    const double zoom = std::max(at_default.zoom, whole.zoom);
    const double drag = std::max(at_default.drag, whole.drag);
    std::printf("%d modules: load %.0f ms, pan %.1f ms, zoom %.1f ms, drag %.1f ms, idle %.1f fps, %.0f MB\n",
                kPatch.modules, load_ms, pan, zoom, drag, idle_fps, rss);
    std::printf("  patch: %d modules placed, %d wires, %d publications during the load\n", module_count, wires,
                publications);
    std::printf("  load: %.0f ms until the patch is placed, published and painted (published at %.0f ms); the event "
                "loop stood still for at most %lld ms\n",
                load_ms, published_at, (long long)longest_freeze);
    if (!freeze.long_ones.empty()) {
        std::printf("  stretches over 100 ms without a turn (ended at, lasted):");
        for (const auto& [at, length] : freeze.long_ones) std::printf(" %lld ms (%lld ms)", (long long)at, (long long)length);
        std::printf("\n");
    }
    print_load_phases(trace, returned_at, painted_at, paint_ms);
    if (minimap_at >= 0)
        std::printf("  the minimap first painted at %.0f ms, a paint of %.0f ms\n", minimap_at, minimap_ms);
    std::printf("  default zoom: pan %.1f ms, zoom %.1f ms, drag %.1f ms (%d of %d drag steps painted)\n",
                at_default.pan, at_default.zoom, at_default.drag, at_default.drag_painted, at_default.drag_steps);
    std::printf("  whole patch in view: pan %.1f ms, zoom %.1f ms, drag %.1f ms (%d of %d drag steps painted%s)\n",
                whole.pan, whole.zoom, whole.drag, whole.drag_painted, whole.drag_steps,
                whole.drag_steps ? "" : "; no knob is drawn at this zoom");
    for (const auto& [name, st] : {std::pair<const char*, const Steps&>{"default zoom", at_default},
                                   std::pair<const char*, const Steps&>{"whole patch in view", whole}})
        std::printf("  %s: a step repainted at most %.0f %% (pan), %.0f %% (zoom), %.0f %% (drag) of the viewport\n",
                    name, 100 * st.pan_share, 100 * st.zoom_share, 100 * st.drag_share);
    std::printf("  minimap %s\n", s.view->minimap && s.view->minimap->isVisible() ? "shown" : "hidden");
    std::printf("  idle with audio %s and the UI tick %s: %.1f fps, UI thread %.1f %% of one core\n",
                s.tool->_is_playing ? "running" : "stopped", s.tool->_ui_timer->isActive() ? "on" : "off", idle_fps,
                idle_cpu);

    std::printf("  memory: %.0f MB with the empty patch, %.0f MB loaded, %.0f MB after the steps\n", empty_mb,
                loaded_mb, rss);
    std::fflush(stdout);
    return true;
}

// The steps of measure_steps, in a function of their own so that a profiler
// can count them alone (callgrind: --toggle-collect='*probe_steps*').
// LARGE_CANVAS_STEPS sets how many steps of each kind a probe takes (6).
__attribute__((noinline)) Steps probe_steps() {
    const int steps = qEnvironmentVariableIntValue("LARGE_CANVAS_STEPS");
    return measure_steps(steps > 0 ? steps : 6);
}

// LARGE_CANVAS_PROBE="default" or "whole" loads the patch into the window
// without the engine and takes only the pan, zoom and drag steps at that
// zoom, for a profiler; "shots:<dir>" writes the viewport at four zoom levels
// as PNG files into <dir>, to compare what two builds draw.
bool run_probe(const QString& patch_path, const QString& probe) {
    scenario = new Scenario;
    Scenario& s = *scenario;
    s.window = std::make_unique<duderev::MainAppWindow>(duderev::modular_tool_factory());
    s.window->resize(1400, 900);
    s.window->show();
    settle(300);
    s.tool = qobject_cast<GeneratorTovraDuderevTool*>(s.window->_current_tool());
    if (!s.tool) return false;
    s.view = s.tool->canvas;
    // The start-up animation blurs the canvas until it ends (under a
    // profiler it runs long).
    auto unblurred = [&s] {
        for (QElapsedTimer t; !t.isValid() || (s.view->graphicsEffect() && t.elapsed() < 600000);) {
            if (!t.isValid()) t.start();
            settle(50);
        }
    };
    unblurred();
    s.view->viewport()->installEventFilter(&s.paints);
    const int before = s.paints.paints;
    s.tool->documents->_load_tovra(patch_path);
    for (QElapsedTimer t; !t.isValid() || (s.paints.paints == before && t.elapsed() < 30000);) {
        if (!t.isValid()) t.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    settle(500);
    unblurred();
    const QPointF middle = s.view->sceneRect().center();
    if (probe == QLatin1String("default") || probe == QLatin1String("whole")) {
        if (probe == QLatin1String("default")) {
            // LARGE_CANVAS_ZOOM sets another level than the default one.
            const QByteArray level = qgetenv("LARGE_CANVAS_ZOOM");
            s.view->set_zoom(level.isEmpty() ? duderev::node_constants::integer("ZOOM_INITIAL") : level.toInt());
            s.view->centerOn(middle);
            // LARGE_CANVAS_FOCUS centres the view on the first embedded
            // widget whose class name holds it ("NodePatternSeq") instead.
            if (const QByteArray focus = qgetenv("LARGE_CANVAS_FOCUS"); !focus.isEmpty()) {
                for (QGraphicsItem* item : s.view->current_scene()->items()) {
                    auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item);
                    if (!proxy || !proxy->isVisible() || !QByteArray(proxy->metaObject()->className()).contains(focus))
                        continue;
                    s.view->centerOn(proxy->mapToScene(proxy->boundingRect().center()));
                    std::printf("probe centred on a %s\n", proxy->metaObject()->className());
                    break;
                }
            }
        } else {
            s.view->fit_to_content();
        }
        ProfilePhase profile(probe == QLatin1String("default") ? "default" : "whole");
        const Steps st = probe_steps();
        auto median = [](std::vector<double> v) {
            if (v.empty()) return 0.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("probe %s: pan %.1f ms (median %.1f), zoom %.1f ms (median %.1f), drag %.1f ms (median %.1f; %d of "
                    "%d drag steps painted)\n",
                    qPrintable(probe), st.pan, median(st.pan_ms), st.zoom, median(st.zoom_ms), st.drag,
                    median(st.drag_ms), st.drag_painted, st.drag_steps);
        for (const auto& [name, ms] : {std::pair<const char*, const std::vector<double>&>{"pan", st.pan_ms},
                                       {"zoom", st.zoom_ms}}) {
            std::printf("  %s steps:", name);
            for (double m : ms) std::printf(" %.1f", m);
            std::printf(" ms\n");
        }
        return true;
    }
    if (!probe.startsWith(QLatin1String("shots:"))) return false;
    const QString dir = probe.mid(6);
    for (const auto& [level, file] : {std::pair{-10, "zoom_m10"}, std::pair{-6, "zoom_m6"},
                                      std::pair{-3, "zoom_m3"}, std::pair{0, "zoom_0"}}) {
        s.view->set_zoom(level);
        s.view->centerOn(middle);
        settle(300);
        const QString path = dir + QLatin1Char('/') + QLatin1String(file) + QLatin1String(".png");
        if (!s.view->viewport()->grab().save(path)) return false;
        std::printf("probe: %s\n", qPrintable(path));
    }
    return true;
}

// What the parts cost, each as the resident memory handed back when it goes
// (freed memory returned to the system each time), in this order: the item
// caches; the running audio (the engine switched off: its device stream and
// render buffers); the engine's modules (their state and port blocks); the
// module faces (face controls, face items and their embedded widgets); the
// scene (modules, ports, wires and the scene itself); the rest is what the
// program holds with an empty patch and the engine off. Run last: it empties
// the patch.
double trimmed_mb(int settle_ms) {
    settle(settle_ms);
    ::malloc_trim(0);
    return resident_mb();
}

void print_memory_split() {
    Scenario& s = *scenario;
    const double at_start = trimmed_mb(0);
    for (QGraphicsItem* item : s.view->_get_all_items(s.view->root_scene))
        item->setCacheMode(QGraphicsItem::NoCache);
    QPixmapCache::clear();
    const double no_caches = trimmed_mb(200);
    int proxies = 0, faces = 0, items = 0;
    std::vector<ModuleNode*> nodes;
    for (QGraphicsItem* item : s.view->_get_all_items(s.view->root_scene)) {
        ++items;
        if (dynamic_cast<QGraphicsProxyWidget*>(item)) ++proxies;
        if (auto* node = dynamic_cast<ModuleNode*>(item)) {
            nodes.push_back(node);
            if (node->custom_ui_item) ++faces;
        }
    }
    if (s.tool->_is_playing) s.tool->toolbar->engine_btn->click();
    const double no_audio = trimmed_mb(300);
    const duderev::EngineLibrary& lib = *s.tool->engine_lib;
    // Refused while audio runs; the engine is off now.
    if (lib.engine_clear_all_nodes) lib.engine_clear_all_nodes();
    const double no_engine = trimmed_mb(300);
    // Nothing paints meanwhile: the modules are left without their faces
    // until the patch goes.
    s.view->setUpdatesEnabled(false);
    duderev::bench::drop_faces(nodes);
    const double no_faces = trimmed_mb(300);
    s.tool->documents->_new_tovra_now();
    s.view->setUpdatesEnabled(true);
    const double no_scene = trimmed_mb(300);
    std::printf("  memory: item caches %.0f MB, running audio %.0f MB, engine modules %.0f MB, faces %.0f MB, scene "
                "%.0f MB, the rest %.0f MB (%d items, %d embedded widgets, %d face items)\n",
                at_start - no_caches, no_caches - no_audio, no_audio - no_engine, no_engine - no_faces,
                no_faces - no_scene, no_scene, items, proxies, faces);
    std::fflush(stdout);
}

// Single steps on the loaded window at the default zoom.
void BM_PanStep(benchmark::State& state) {
    const QPoint centre = scenario->view->viewport()->rect().center();
    int i = 0;
    for (auto _ : state) {
        const double ms = step_to_paint([&] { wheel(centre, (i++ % 2) ? 120 : -120, Qt::NoModifier); });
        state.SetIterationTime(std::max(ms, 0.0) / 1e3);
    }
}

void BM_ZoomStep(benchmark::State& state) {
    const QPoint centre = scenario->view->viewport()->rect().center();
    int i = 0;
    for (auto _ : state) {
        const double ms = step_to_paint([&] { wheel(centre, (i++ % 2) ? -120 : 120, Qt::ControlModifier); });
        state.SetIterationTime(std::max(ms, 0.0) / 1e3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (const QStringList write = qEnvironmentVariable("LARGE_CANVAS_WRITE").split(QLatin1Char(','));
        write.size() == 3) {
        kPatch.modules = write[1].toInt();
        kPatch.wires = write[2].toInt();
        kPatch.reach = 40;
        if (kPatch.modules < 2 || kPatch.wires < 0) return 1;
        duderev::DuderevApplication app(argc, argv);
        const int wires = duderev::bench::write_patch(write[0], kPatch);
        std::printf("%d modules, %d wires: %s\n", kPatch.modules, wires, qPrintable(write[0]));
        return 0;
    }
    QTemporaryDir home;
    duderev::bench::use_private_home(home);
    const QString patch = home.path() + "/Large.json";
    const int wires = duderev::bench::write_patch_in_child(patch, kPatch, argc, argv);
    if (wires <= 0) {
        std::fprintf(stderr, "the patch could not be built\n");
        return 1;
    }
    int rc = 1;
    {
        duderev::DuderevApplication app(argc, argv);
        if (const QString probe = qEnvironmentVariable("LARGE_CANVAS_PROBE"); !probe.isEmpty()) {
            // LARGE_CANVAS_PATCH probes a saved patch instead of the built one.
            const QString other = qEnvironmentVariable("LARGE_CANVAS_PATCH");
            rc = run_probe(other.isEmpty() ? patch : other, probe) ? 0 : 1;
            if (scenario) {
                if (scenario->tool) scenario->tool->on_unload();
                scenario->window.reset();
                settle();
                delete scenario;
                scenario = nullptr;
            }
            return rc;
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        if (wires > 0 && run_scenario(patch, wires)) {
            benchmark::RegisterBenchmark("BM_PanStep", BM_PanStep)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(40);
            benchmark::RegisterBenchmark("BM_ZoomStep", BM_ZoomStep)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(40);
            benchmark::RunSpecifiedBenchmarks();
            print_memory_split();
            rc = 0;
        }
        benchmark::Shutdown();
        if (scenario) {
            if (scenario->tool) scenario->tool->on_unload();
            scenario->window.reset();
            settle();
            scenario->server.stop();
            delete scenario;
            scenario = nullptr;
        }
    }
    return rc;
}
