// Outside sources: the per-event cost of the game-controller dispatch (one
// slot lookup, one clock read, one engine call), beside a bare clock read,
// and the Market Ticker normaliser's feed plus derive_axes at the largest
// window (256 samples).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "settings/hid_backend.h"
#include "tools/generator_tovra_duderev/faces/market_ui.h"

namespace {

using duderev::HidBackend;
using duderev::faces::AutoNormalizer;

// Volatile, so the compiler must keep the work done in push_event.
volatile uint64_t g_sink = 0;

void push_event(uint8_t slot, uint8_t kind, uint8_t code, int32_t value, uint64_t ts) {
    g_sink = g_sink + slot + kind + code + uint64_t(value) + ts;
}
void set_slot(int, int, const uint8_t*, const char*) {}

// Stands in for the engine's symbol lookup: the backend gets these two local functions by name and
// null for other names. The casts drop the types, so both signatures must match those the backend
// calls through.
void* lookup(const char* name) {
    if (!std::strcmp(name, "engine_hid_push_event")) return reinterpret_cast<void*>(&push_event);
    if (!std::strcmp(name, "engine_hid_set_slot")) return reinterpret_cast<void*>(&set_slot);
    return nullptr;
}

void BM_ClockRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HidBackend::_timestamp_ns());
}
BENCHMARK(BM_ClockRead);

void BM_ControllerButtonDispatch(benchmark::State& state) {
    HidBackend backend(&lookup, {});
    if (!backend.enabled()) {
        state.SkipWithError("SDL game controllers unavailable");
        return;
    }
    SDL_VirtualJoystickDesc desc;
    // Zeroing leaves the callbacks and other unset fields null before the descriptor is handed to
    // SDL.
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = 0x1234;
    desc.product_id = 0x0001;
    desc.name = "Bench Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    SDL_Event added;
    std::memset(&added, 0, sizeof added);
    added.type = SDL_CONTROLLERDEVICEADDED;
    // SDL's added event carries a device index, whereas button events carry an instance id, hence
    // the conversion for the press below.
    added.cdevice.which = index;
    // Delivered before the timed loop, so the pad has been announced when the first press arrives.
    backend._dispatch(added);
    SDL_Event press;
    std::memset(&press, 0, sizeof press);
    press.type = SDL_CONTROLLERBUTTONDOWN;
    press.cbutton.which = SDL_JoystickGetDeviceInstanceID(index);
    press.cbutton.button = SDL_CONTROLLER_BUTTON_A;
    for (auto _ : state) backend._dispatch(press);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerButtonDispatch);

void BM_NormalizerFeedAndAxes256(benchmark::State& state) {
    AutoNormalizer n(256, true);
    double price = 67234.5;
    // Fills the window before timing. The steps run from -3 to 3 and cancel over seven feeds, so
    // the price keeps returning to its start and never drifts: 67234.5 dips to 67228.5 and comes
    // back.
    for (int i = 0; i < 256; ++i) n.feed(price += (i % 7) - 3);
    // A fresh count restarts the seven-step cycle from wherever the warm-up left the price.
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(n.feed(price += (i++ % 7) - 3));
        benchmark::DoNotOptimize(n.derive_axes());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalizerFeedAndAxes256);

}  // namespace

BENCHMARK_MAIN();
