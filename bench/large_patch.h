// The large patch of the canvas and memory benchmarks: modules and wires
// built from the catalogue on a canvas (every module family once, sequencers
// and visualizers among them, the rest filled with common modules), wired
// forward so that it has no loop, and saved as a patch document.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "app/application.h"
#include "engine_src/src/module_types.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tests/app/menu_search.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::bench {

struct LargePatch {
    int modules = 200;
    int wires = 300;
    int reach = 12;      // a wire goes at most this many modules forward
    int poly_index = 0;  // the patch's polyphony, less one
};

// Modules that reach outside the machine, need hardware or live only inside
// a capsule are left out; everything else of the catalogue is placed once.
inline bool placeable(const catalogue::Blueprint& bp) {
    static const std::set<int> outside = {13, 540, 541, 600, 601, 602, 700, 900, 901, 902, 903, -1};
    if (bp.capsule_only || outside.count(bp.type)) return false;
    return true;
}

inline std::vector<QString> module_names(const LargePatch& patch) {
    std::vector<QString> names;
    bool output = false;
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints()) {
        if (!placeable(*bp)) continue;
        if (bp->type == tovra::module_type::AudioOutput) output = true;
        names.push_back(bp->name);
    }
    if (!output) names.push_back(QStringLiteral("Audio Output"));
    static const char* const fill[] = {"Sine Osc", "VCA", "Multi LFO", "Envelope Multimode", "Sample and Hold",
                                       "Math and Logic"};
    for (int i = 0; int(names.size()) < patch.modules; ++i) {
        const QString name = QString::fromLatin1(fill[i % std::size(fill)]);
        if (catalogue::find_blueprint(name)) names.push_back(name);
    }
    names.resize(patch.modules);
    return names;
}

inline bool connectable(const nodes::PortItem* out, const nodes::PortItem* in) {
    auto strict = [](const nodes::PortItem* p) {
        return p->port_type != QLatin1String("audio") && p->port_type != QLatin1String("control");
    };
    if (strict(out) || strict(in)) return out->port_type == in->port_type;
    return true;
}

// Places the modules in rows and wires outlets forward into free inlets, so
// the patch has no loop; one publication at the end. The number of wires.
inline int build_patch(canvas::DuderevCanvas* view, const LargePatch& patch) {
    using nodes::ModuleNode;
    using nodes::PortItem;
    const double left = view->sceneRect().center().x() - 4000;
    double x = left, y = view->sceneRect().center().y() - 2000, row_h = 0;
    std::vector<ModuleNode*> placed;
    view->block_broadcast = true;
    for (const QString& name : module_names(patch)) {
        ModuleNode* node = view->add_node(name, x, y, nullptr, false);
        if (!node) continue;
        placed.push_back(node);
        const QRectF r = node->boundingRect();
        x += r.width() + 60;
        row_h = std::max(row_h, r.height());
        if (x > left + 8000) {
            x = left;
            y += row_h + 80;
            row_h = 0;
        }
    }
    std::set<PortItem*> used;
    std::uint32_t seed = 2024;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int wires = 0;
    for (int attempt = 0; attempt < 200000 && wires < patch.wires; ++attempt) {
        const int a = int(next() % (placed.size() - 1));
        const int b = a + 1 + int(next() % std::min<size_t>(size_t(patch.reach), placed.size() - 1 - a));
        ModuleNode* from = placed[a];
        ModuleNode* to = placed[b];
        if (from->outlet_ports.isEmpty() || to->inlet_ports.isEmpty()) continue;
        PortItem* out = from->outlet_ports[int(next() % from->outlet_ports.size())];
        PortItem* in = to->inlet_ports[int(next() % to->inlet_ports.size())];
        if (used.count(in) || !connectable(out, in)) continue;
        used.insert(in);
        view->_connect_ports(out, in, view->current_scene());
        ++wires;
    }
    view->block_broadcast = false;
    view->broadcast_graph();
    return wires;
}

// Builds the patch on a canvas of its own and saves it as a patch document;
// the number of wires.
inline int write_patch(const QString& path, const LargePatch& patch) {
    canvas::DuderevCanvas canvas;
    const int wires = build_patch(&canvas, patch);
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["app_version"] = "0.0.0";
    doc["patch_type"] = "tovra";
    doc["tovra_name"] = "Large";
    doc["poly_index"] = patch.poly_index;
    doc["master_vol"] = 80;
    doc["master_bpm"] = 120.0;
    doc["canvas"] = canvas.get_state();
    PatchDocuments::_atomic_json_dump(path, doc);
    return wires;
}

// Turns the event loop for at least `ms`, deleting what was left for later.
inline void settle(int ms = 0) {
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (clock.elapsed() < ms);
}

// Picks the JACK device from the Audio menu and switches the engine on, as a
// user does; whether audio now runs.
inline bool start_engine_on_jack(GeneratorTovraDuderevTool* tool) {
    tool->main_menu->_build_menu();
    QAction* jack = test::menu_action(tool->main_menu, QStringLiteral("Jack: "));
    if (!jack) return false;
    jack->trigger();
    settle();
    tool->toolbar->engine_btn->click();
    settle();
    return tool->_is_playing;
}

// Takes the faces off the modules (face controls, face items and their
// embedded widgets), leaving the modules themselves; the caller keeps the
// canvas from painting until the patch goes.
inline void drop_faces(const std::vector<nodes::ModuleNode*>& modules) {
    for (nodes::ModuleNode* node : modules) {
        node->release_proxy_widgets();
        delete node->custom_ui_item;
        node->custom_ui_item = nullptr;
        const QList<faces::FaceControl*> controls = std::exchange(node->knobs, {});
        qDeleteAll(controls);
    }
}

// Points the home and configuration folders at `home`, so that the program
// reads and writes nothing of the user's.
inline void use_private_home(const QTemporaryDir& home) {
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    qunsetenv("XDG_DOCUMENTS_DIR");
}

// Builds and saves the patch in a child process, so that what it cost to
// build stays out of this process's memory; the number of wires, 0 when it
// could not be built. Call it before this process makes its application.
inline int write_patch_in_child(const QString& path, const LargePatch& patch, int& argc, char** argv) {
    int wires = 0;
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fd[0]);
        int n = 0;
        {
            DuderevApplication app(argc, argv);
            n = write_patch(path, patch);
        }
        const ssize_t written = ::write(pipe_fd[1], &n, sizeof n);
        ::_exit(written == sizeof n ? 0 : 1);
    }
    ::close(pipe_fd[1]);
    if (::read(pipe_fd[0], &wires, sizeof wires) != sizeof wires) wires = 0;
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return wires;
}

}  // namespace duderev::bench
