// A canvas host for the face benchmarks: no tool, an engine library the
// benchmark binds or stubs, and a graph publication that goes nowhere.
#pragma once

#include <vector>

#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"

namespace duderev::bench {

class BenchCanvasHost : public CanvasHost {
public:
    mutable EngineLibrary lib;
    ToolContext* tool_context() const override { return nullptr; }
    EngineLibrary* engine_lib() const override { return &lib; }
    void _sync_cpp_graph(const nlohmann::ordered_json&, const nlohmann::ordered_json&, const std::vector<int>&) override {}
    bool block_tree_refresh() const override { return false; }
    void set_block_tree_refresh(bool) override {}
    void toggle_transport_from_shortcut() override {}
};

}  // namespace duderev::bench
