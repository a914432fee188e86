// first_block_cpu: the CPU a fresh process spends before its first block.
// It starts the engine (engine_init), patches a Saw Osc into the Audio Output
// through the C interface and renders one 256-frame block, then prints the
// process CPU time (the dynamic loader's work before main included) at main,
// after engine_init and right before the block, and the total after it. The
// oscillator wakes at the end of the first block, so a second block, outside
// the figures, shows that the patch sounds.
//
// Two programs are built from this file:
//   first_block_cpu         links the engine objects, as render_reference does,
//                           and renders the block with process_audio;
//   first_block_cpu_dlopen  loads libtovra_engine.so at run time from the
//                           application's engine folder, as the application
//                           does (every symbol resolved at once, local scope),
//                           and renders the block through the bridge's block
//                           entry, playing the plug-in's side of the control
//                           block in a private runtime folder.
//
//   first_block_cpu [--quiet]
//   first_block_cpu_dlopen [--quiet] [LIBRARY]
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef TOVRA_FIRST_BLOCK_DLOPEN
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/shm_layout.h"
#include "bridge/shm_memory.h"
#else
#include "engine_globals.h"
#include "render/port_blocks.h"
#include "render/process_audio.h"
#include "tovra_api.h"
#endif

namespace {

double process_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

constexpr int kFrames = 256;
constexpr float kRate = 48000.0f;
constexpr int kSaw = 1, kOut = 2;              // node ids
constexpr int kSawType = 1, kOutputType = 3;   // catalogue types: Saw Osc, Audio Output

// The engine functions the patch uses, bound either way.
struct Api {
    void (*init)();
    void (*begin_graph_update)();
    void (*clear_all_nodes)();
    void (*add_node)(int, int);
    void (*set_node_ports)(int, int, int);
    void (*set_param)(int, int, float);
    void (*add_wire)(int, int, int, int, int);
    void (*set_exec_order)(const int*, int);
    void (*mark_graph_published)();
    void (*set_power)(int);
    void (*set_master_volume)(float);
};

void patch(const Api& e) {
    e.set_power(1);
    e.set_master_volume(0.8f);
    e.begin_graph_update();
    e.add_node(kSaw, kSawType);
    e.set_node_ports(kSaw, 4, 1);
    e.add_node(kOut, kOutputType);
    e.set_node_ports(kOut, 2, 0);
    e.add_wire(kSaw, 0, kOut, 0, 0);
    e.add_wire(kSaw, 0, kOut, 1, 0);
    const int order[2] = {kSaw, kOut};
    e.set_exec_order(order, 2);
    e.mark_graph_published();
}

double peak(const float* x, int n) {
    double p = 0.0;
    for (int i = 0; i < n; ++i) p = std::fmax(p, std::fabs(static_cast<double>(x[i])));
    return p;
}

#ifdef TOVRA_FIRST_BLOCK_DLOPEN

template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) {
    void* address = dlsym(handle, name);
    if (!address) {
        std::fprintf(stderr, "first_block_cpu_dlopen: %s is not exported\n", name);
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

// Next to this program: build/bench -> build/assets/files/duderev/core.
std::string default_library() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../assets/files/duderev/core/libtovra_engine.so";
}

#endif

}  // namespace

int main(int argc, char** argv) {
    const double at_main = process_cpu_ms();
    bool quiet = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet") == 0) quiet = true;
#ifdef TOVRA_FIRST_BLOCK_DLOPEN
        else if (library.empty() && argv[i][0] != '-') library = argv[i];
#endif
        else {
            std::fprintf(stderr, "usage: %s [--quiet]%s\n", argv[0],
#ifdef TOVRA_FIRST_BLOCK_DLOPEN
                         " [LIBRARY]"
#else
                         ""
#endif
            );
            return 2;
        }
    }

    float out[kFrames * 2] = {};
    double after_init = 0.0, before_block = 0.0, after_block = 0.0, load_ms = 0.0;

#ifdef TOVRA_FIRST_BLOCK_DLOPEN
    // The bridge maps its files in a private runtime folder of its own.
    char runtime[] = "/tmp/tovra_first_block_XXXXXX";
    if (!::mkdtemp(runtime)) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    // Gone at every return: the bridge files, and whatever the audio clients
    // made there (PulseAudio's folder).
    struct RemoveOnReturn {
        const char* path;
        ~RemoveOnReturn() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove_runtime{runtime};
    if (library.empty()) library = default_library();

    const double before_load = process_cpu_ms();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "first_block_cpu_dlopen: %s\n", dlerror());
        return 1;
    }
    load_ms = process_cpu_ms() - before_load;
    Api e{};
    void (*set_daw_mode)(int) = nullptr;
    void (*start_ipc_server)() = nullptr;
    void (*stop_ipc_server)() = nullptr;
    void (*shutdown_ipc_memory)() = nullptr;
    int (*ipc_process_block)() = nullptr;
    const bool bound = bind(handle, "engine_init", e.init) &&
                       bind(handle, "engine_begin_graph_update", e.begin_graph_update) &&
                       bind(handle, "engine_clear_all_nodes", e.clear_all_nodes) &&
                       bind(handle, "engine_add_node", e.add_node) &&
                       bind(handle, "engine_set_node_ports", e.set_node_ports) &&
                       bind(handle, "engine_set_param", e.set_param) && bind(handle, "engine_add_wire", e.add_wire) &&
                       bind(handle, "engine_set_exec_order", e.set_exec_order) &&
                       bind(handle, "engine_mark_graph_published", e.mark_graph_published) &&
                       bind(handle, "engine_set_power", e.set_power) &&
                       bind(handle, "engine_set_master_volume", e.set_master_volume) &&
                       bind(handle, "engine_set_daw_mode", set_daw_mode) &&
                       bind(handle, "engine_start_ipc_server", start_ipc_server) &&
                       bind(handle, "engine_stop_ipc_server", stop_ipc_server) &&
                       bind(handle, "engine_shutdown_ipc_memory", shutdown_ipc_memory) &&
                       bind(handle, "engine_ipc_process_block", ipc_process_block);
    if (!bound) return 1;

    e.init();
    after_init = process_cpu_ms();
    patch(e);
    // The engine maps the control block when its bridge service starts; the
    // service is stopped again so that this thread serves the block itself.
    set_daw_mode(1);
    start_ipc_server();
    stop_ipc_server();
    using namespace tovra::bridge;
    const std::string folder = std::string(runtime) + "/" + kTovraAppGroupId;
    const std::string control_file = folder + "/" + kControlObjectName + ".shm";
    const int fd = ::open(control_file.c_str(), O_RDWR | O_CLOEXEC);
    void* mapped = fd >= 0 ? ::mmap(nullptr, kControlBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
    if (fd >= 0) ::close(fd);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "first_block_cpu_dlopen: the engine mapped no control block in %s\n", folder.c_str());
        return 1;
    }
    auto* cb = static_cast<TovraControlBlock*>(mapped);
    cb->frames.store(kFrames);
    cb->sample_rate.store(kRate);
    cb->host_bpm.store(120.0);
    auto serve = [&] {
        cb->block_done.store(0);
        cb->block_request.store(1);
        return ipc_process_block() == 1;
    };
    before_block = process_cpu_ms();
    const bool served = serve();
    after_block = process_cpu_ms();
    if (!served || !serve()) {
        std::fprintf(stderr, "first_block_cpu_dlopen: the engine did not serve the blocks\n");
        return 1;
    }
    // The block's left channel, from the engine-to-plug-in ring.
    const std::string pipe_file = folder + "/" + kPipelineObjectName + ".shm";
    const int pfd = ::open(pipe_file.c_str(), O_RDONLY | O_CLOEXEC);
    void* pipe = pfd >= 0 ? ::mmap(nullptr, kPipelineBytes, PROT_READ, MAP_SHARED, pfd, 0) : MAP_FAILED;
    if (pfd >= 0) ::close(pfd);
    if (pipe != MAP_FAILED) {
        const auto* p = static_cast<const TovraPipelineMemory*>(pipe);
        // Nobody read the ring: the second block is the last kFrames written.
        const uint64_t w = p->audio_out_l.write.load();
        for (uint64_t k = 0; k < static_cast<uint64_t>(kFrames) && w >= kFrames; ++k)
            out[k] = p->audio_out_l.elements[(w - kFrames + k) % AudioRing::kCapacity];
        ::munmap(pipe, kPipelineBytes);
    }
    ::munmap(mapped, kControlBlockBytes);
    shutdown_ipc_memory();
    const double level = peak(out, kFrames);
#else
    const Api e{&engine_init,           &engine_begin_graph_update, &engine_clear_all_nodes,
                &engine_add_node,       &engine_set_node_ports,     &engine_set_param,
                &engine_add_wire,       &engine_set_exec_order,     &engine_mark_graph_published,
                &engine_set_power,      &engine_set_master_volume};
    e.init();
    after_init = process_cpu_ms();
    tovra::g_is_audio_running.store(false);
    tovra::set_render_block_frames(kFrames);
    patch(e);
    before_block = process_cpu_ms();
    tovra::process_audio(out, 2, kFrames, kRate);
    after_block = process_cpu_ms();
    tovra::process_audio(out, 2, kFrames, kRate);
    const double level = peak(out, kFrames * 2);
#endif

    std::printf("first block: %.1f ms CPU (before main %.1f ms, init %.1f ms, patch and block %.1f ms)\n", after_block,
                at_main, after_init - at_main, after_block - after_init);
    if (!quiet) {
        if (load_ms > 0.0) std::printf("  of init: loading the library %.1f ms\n", load_ms);
        std::printf("  patch %.1f ms, block %.2f ms; the second block peaks at %.3f\n", before_block - after_init,
                    after_block - before_block, level);
    }
    if (!(level > 0.0)) {
        std::fprintf(stderr, "%s: the second block is silent\n", argv[0]);
        return 1;
    }
    return 0;
}
