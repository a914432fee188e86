// The program's resident memory with a 200-module patch at its default
// polyphony 8: the main window (offscreen, 1400 x 900) with the real engine,
// audio running on a private JACK dummy server at 256 frames when jackd can
// start here (else with the engine off), the patch (every module family of
// the catalogue once, the rest filled with common modules, 300 wires) built
// and saved by a child process and loaded back from its file as the File menu
// loads it. The first line sums it up:
//   200 modules at polyphony 8: R MB resident, audio running at 256 frames
// The next lines give what each part costs, as the resident memory handed
// back when it goes (freed memory returned to the system each time), in this
// order: what the allocator holds freed; the item caches; the undo history;
// the running audio (its device stream, with the JACK server's shared
// segments that are resident in the server too); the engine's port rows and
// its modules' own state (delay lines, tables, voices; module_memory_bench
// gives it type by type); the module faces (face controls, face items and
// their embedded widgets); the scene (modules, ports, wires and the scene
// itself); the rest is what the program holds with an empty patch and the
// engine off.
//
// APP_MEMORY_POLY sets another polyphony (1 to 16); APP_MEMORY_PATCH writes
// the patch to that path and ends, for trying it in the program.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsProxyWidget>
#include <QPixmapCache>
#include <QPushButton>
#include <QTemporaryDir>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/main_window.h"
#include "app/shell_entry.h"
#include "bench/large_patch.h"
#include "devices/jack_server.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace {

using duderev::GeneratorTovraDuderevTool;
using duderev::nodes::ModuleNode;

constexpr double kMiB = 1024.0 * 1024.0;

// The process's resident memory, the part of it in the engine's port blocks
// (its only mappings that are both unreserved and kept off huge pages, smaps
// flags "nr" and "nh") and the part in shared memory files (the JACK
// server's segments, resident in the server as well).
struct Resident {
    double total = 0;
    double rows = 0;
    double shared = 0;
};

Resident resident() {
    Resident r;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    double rss = 0;
    bool shared = false;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
            line.find('-') < line.find(' ')) {
            shared = line.find(" /dev/shm/") != std::string::npos;
        } else if (line.rfind("Rss:", 0) == 0) {
            rss = std::stod(line.substr(4)) * 1024.0;
            r.total += rss;
            if (shared) r.shared += rss;
        } else if (line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            bool nr = false, nh = false;
            for (std::string f; flags >> f;) nr = nr || f == "nr", nh = nh || f == "nh";
            if (nr && nh) r.rows += rss;
        }
    }
    r.total /= kMiB;
    r.rows /= kMiB;
    r.shared /= kMiB;
    return r;
}

using duderev::bench::settle;

// After the event loop has turned for `ms`, with freed memory handed back.
Resident trimmed(int ms) {
    settle(ms);
    ::malloc_trim(0);
    return resident();
}

int run(const QString& patch, int voices) {
    tovra::test::JackServer server;
    std::string why;
    const bool jack = server.start(why, 48000, 256);
    if (!jack) std::fprintf(stderr, "jackd cannot start here (%s): the engine stays off\n", why.c_str());

    auto window = std::make_unique<duderev::MainAppWindow>(duderev::modular_tool_factory());
    window->resize(1400, 900);
    window->show();
    settle(300);
    auto* tool = qobject_cast<GeneratorTovraDuderevTool*>(window->_current_tool());
    if (!tool || !tool->engine_lib) {
        std::fprintf(stderr, "no modular tool with the engine library\n");
        return 1;
    }
    // The start-up animation (and its picture sheet) is gone before anything
    // is measured.
    for (QElapsedTimer t; !t.isValid() || (tool->canvas->graphicsEffect() && t.elapsed() < 30000);) {
        if (!t.isValid()) t.start();
        settle(50);
    }
    const bool audio = jack && duderev::bench::start_engine_on_jack(tool);
    if (jack && !audio) std::fprintf(stderr, "the engine did not start on JACK: it stays off\n");
    settle(300);
    const Resident empty = resident();

    tool->documents->_safe_load_tovra(patch);
    settle(500);
    // A load stops the engine; the user switches it on again.
    if (audio && !tool->_is_playing) tool->toolbar->engine_btn->click();
    settle(2000);
    const Resident loaded = resident();
    int modules = 0, items = 0, proxies = 0, faces = 0;
    std::vector<ModuleNode*> nodes;
    for (QGraphicsItem* item : tool->canvas->_get_all_items(tool->canvas->root_scene)) {
        ++items;
        if (dynamic_cast<QGraphicsProxyWidget*>(item)) ++proxies;
        if (auto* node = dynamic_cast<ModuleNode*>(item)) {
            nodes.push_back(node);
            if (node->custom_ui_item) ++faces;
        }
    }
    modules = int(nodes.size());
    std::printf("%d modules at polyphony %d: %.0f MB resident, audio %s\n", modules, voices, loaded.total,
                audio ? "running at 256 frames" : "off");
    std::printf("  with the empty patch %.0f MB (port rows %.1f MB); loaded: port rows %.1f MB\n", empty.total,
                empty.rows, loaded.rows);
    std::fflush(stdout);

    // The parts, each handed back in turn. Run last: it empties the patch.
    const Resident at_start = trimmed(0);
    for (QGraphicsItem* item : tool->canvas->_get_all_items(tool->canvas->root_scene))
        item->setCacheMode(QGraphicsItem::NoCache);
    QPixmapCache::clear();
    const Resident no_caches = trimmed(200);
    const size_t history_entries = tool->_history.size();
    tool->history->clear();
    const Resident no_history = trimmed(200);
    if (tool->_is_playing) tool->toolbar->engine_btn->click();
    const Resident no_audio = trimmed(300);
    const duderev::EngineLibrary& lib = *tool->engine_lib;
    // Refused while audio runs; the engine is off now.
    if (lib.engine_clear_all_nodes) lib.engine_clear_all_nodes();
    const Resident no_engine = trimmed(300);
    // Nothing paints meanwhile: the modules are left without their faces
    // until the patch goes.
    tool->canvas->setUpdatesEnabled(false);
    duderev::bench::drop_faces(nodes);
    const Resident no_faces = trimmed(300);
    tool->documents->_new_tovra_now();
    tool->canvas->setUpdatesEnabled(true);
    const Resident no_scene = trimmed(300);
    const double engine_rows = no_audio.rows - no_engine.rows;
    const double engine_all = no_audio.total - no_engine.total;
    std::printf("  allocator's freed memory %.0f MB\n", loaded.total - at_start.total);
    std::printf("  item caches %.0f MB\n", at_start.total - no_caches.total);
    std::printf("  undo history %.0f MB (%zu entries)\n", no_caches.total - no_history.total, history_entries);
    std::printf("  running audio %.0f MB (JACK's shared segments %.0f MB)\n", no_history.total - no_audio.total,
                no_history.shared - no_audio.shared);
    std::printf("  engine port rows %.0f MB, engine module state %.0f MB\n", engine_rows, engine_all - engine_rows);
    std::printf("  faces %.0f MB (%d face items, %d embedded widgets)\n", no_engine.total - no_faces.total, faces,
                proxies);
    std::printf("  scene %.0f MB (%d items)\n", no_faces.total - no_scene.total, items);
    std::printf("  the rest %.0f MB\n", no_scene.total);
    std::fflush(stdout);

    tool->on_unload();
    window.reset();
    settle();
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    duderev::bench::LargePatch large;
    const int voices =
        qEnvironmentVariableIsSet("APP_MEMORY_POLY") ? qEnvironmentVariableIntValue("APP_MEMORY_POLY") : 8;
    if (voices < 1 || voices > 16) return 1;
    large.poly_index = voices - 1;
    if (const QString path = qEnvironmentVariable("APP_MEMORY_PATCH"); !path.isEmpty()) {
        duderev::DuderevApplication app(argc, argv);
        const int wires = duderev::bench::write_patch(path, large);
        std::printf("%d modules, %d wires, polyphony %d: %s\n", large.modules, wires, voices, qPrintable(path));
        return 0;
    }
    QTemporaryDir home;
    duderev::bench::use_private_home(home);
    const QString patch = home.path() + "/Large.json";
    if (duderev::bench::write_patch_in_child(patch, large, argc, argv) <= 0) {
        std::fprintf(stderr, "the patch could not be built\n");
        return 1;
    }
    duderev::DuderevApplication app(argc, argv);
    return run(patch, voices);
}
