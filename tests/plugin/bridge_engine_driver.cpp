// Runs the engine as the application would for the plug-in tests, through
// the engine's C interface only: DAW mode, a Sine Osc into Audio Output, and
// DAW to MIDI into a MIDI Monitor ("start"), or a patch that plays the host's
// notes ("synth"). One command per line of standard input,
// one reply line ("ok ...") each; end of input stops the bridge service.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tovra_api.h"

namespace {

constexpr int kSine = 1, kOut = 2, kDaw = 3, kMonitor = 4;

void log_to_stderr(const char* message, int level) { std::fprintf(stderr, "[engine %d] %s\n", level, message); }

void build_graph() {
    engine_begin_graph_update();
    engine_add_node(kSine, 0);       // Sine Osc
    engine_add_node(kOut, 3);        // Audio Output
    engine_add_node(kDaw, 390);      // DAW to MIDI
    engine_add_node(kMonitor, 361);  // MIDI Monitor
    engine_set_poly(kSine, 0);       // one voice: a clean sine, not a stack that clips
    engine_clear_wires();
    engine_add_wire(kSine, 0, kOut, 0, 0);
    engine_add_wire(kSine, 0, kOut, 1, 0);
    engine_add_wire(kDaw, 0, kMonitor, 0, 0);
    const int order[] = {kDaw, kMonitor, kSine, kOut};
    engine_set_exec_order(order, 4);
    engine_mark_graph_published();
}

// A playable patch: DAW to MIDI into MIDI Parse Core, whose pitch plays a
// Sine Osc and whose gate opens a linear VCA (bias 0), into Audio Output at
// master volume 0.5, centre pan. A held note sounds as a sine of amplitude
// 0.5 x cos(pi/4) on both channels.
constexpr int kParse = 5, kVca = 6;

void build_synth_graph() {
    engine_begin_graph_update();
    engine_add_node(kDaw, 390);    // DAW to MIDI
    engine_add_node(kParse, 319);  // MIDI Parse Core
    engine_add_node(kSine, 0);     // Sine Osc
    engine_add_node(kVca, 9);      // VCA
    engine_add_node(kOut, 3);      // Audio Output
    for (int id : {kParse, kSine, kVca}) engine_set_poly(id, 1);
    engine_clear_wires();
    engine_add_wire(kDaw, 0, kParse, 0, 0);
    engine_add_wire(kParse, 0, kSine, 0, 0);  // V/Oct
    engine_add_wire(kParse, 2, kVca, 1, 0);   // Gate into Mod
    engine_add_wire(kSine, 0, kVca, 0, 0);
    engine_add_wire(kVca, 0, kOut, 0, 0);
    engine_add_wire(kVca, 0, kOut, 1, 0);
    const int order[] = {kDaw, kParse, kSine, kVca, kOut};
    engine_set_exec_order(order, 5);
    engine_mark_graph_published();
    engine_set_master_volume(0.5f);
    engine_set_master_pan(0.5f);
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    char buf[512];
    if (cmd == "start") {
        build_graph();
        engine_set_power(1);
        engine_start_ipc_server();
        engine_set_daw_mode(1);
        return "ok";
    }
    if (cmd == "synth") {  // as "start", with the playable patch
        build_synth_graph();
        engine_set_power(1);
        engine_start_ipc_server();
        engine_set_daw_mode(1);
        return "ok";
    }
    if (cmd == "server") {  // server 0|1: the bridge service (app live) off or on
        int on = 1;
        in >> on;
        if (on) engine_start_ipc_server();
        else engine_stop_ipc_server();
        return "ok";
    }
    if (cmd == "target") {
        int slot = 0, node = kSine, param = 1, cubic = 0;
        float lo = -12.0f, hi = 12.0f;
        in >> slot >> node >> param >> lo >> hi >> cubic;
        engine_set_slot_target(slot, node, param, lo, hi, cubic);
        return "ok";
    }
    if (cmd == "applied") {
        int slots[256];
        float values[256];
        const int n = engine_drain_applied_automation(slots, values, nullptr, 256);
        std::string s = "ok n=" + std::to_string(n);
        for (int i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, " %d:%.6g", slots[i], static_cast<double>(values[i]));
            s += buf;
        }
        return s;
    }
    if (cmd == "midi") {
        uint8_t st[256], d1[256], d2[256];
        const int n = engine_get_monitor_events(kMonitor, st, d1, d2, 256);
        std::string s = "ok n=" + std::to_string(n);
        for (int i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, " %d:%d:%d", st[i], d1[i], d2[i]);
            s += buf;
        }
        return s;
    }
    if (cmd == "state") {
        std::snprintf(buf, sizeof buf, "ok served=%llu playing=%d bpm=%.6g beat=%.6g offline=%d",
                      static_cast<unsigned long long>(engine_get_blocks_served()), engine_get_transport_playing(),
                      static_cast<double>(engine_get_bpm()), engine_get_transport_beat(), engine_get_render_state());
        return buf;
    }
    if (cmd == "name") {  // name slot text (text may hold spaces)
        int slot = 0;
        in >> slot;
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        engine_publish_slot_name(slot, text.c_str());
        return "ok";
    }
    if (cmd == "finish") {
        engine_publish_finish();
        return "ok";
    }
    if (cmd == "publish") {
        int slot = 0;
        float value = 0.0f;
        in >> slot >> value;
        std::snprintf(buf, sizeof buf, "ok %.6g", static_cast<double>(engine_publish_param_value(slot, value)));
        return buf;
    }
    return "err unknown command " + cmd;
}

}  // namespace

int main() {
    engine_set_logger(&log_to_stderr);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::cout << run(line) << '\n' << std::flush;
    }
    engine_set_daw_mode(0);
    engine_shutdown_ipc_memory();
    engine_set_logger(nullptr);
    return 0;
}
