// Limits every module shares and the layout of its port buffers: one block
// per direction, port, then voice, then frame.
#pragma once

#include <cstddef>

namespace tovra {

constexpr int kMaxPorts = 16;
constexpr int kMaxVoices = 16;
constexpr int kMaxFrames = 4096;
constexpr int kMidiQueueSize = 64;
// Per-node bookkeeping (sleep state, wire levels, walks) covers ids below this.
constexpr int kMaxNodeIds = 8192;

// Offset of port p, voice v inside a port buffer block.
inline constexpr size_t port_offset(int port, int voice) {
    return (static_cast<size_t>(port) * kMaxVoices + static_cast<size_t>(voice)) * kMaxFrames;
}

}  // namespace tovra
