// engine_compile_script: the DSP Script compile, run on the calling thread
// outside the graph lock while the node is marked as compiling.
#include "api_guard.h"
#include "dsp_script/dsp_script_node.h"
#include "engine_graph.h"
#include "queries/module_queries.h"
#include "tovra_api.h"

namespace tovra {
namespace {

constexpr int kDspScriptType = 360;

// Clears the node's compiling mark under the graph lock, however the compile
// ends (unless a reset's rebuild holds it too).
struct CompileMark {
    DSPScriptNode* node;
    ~CompileMark() {
        SpinGuard g(g_audio_mutex);
        node->release_compiling();
    }
};

}  // namespace
}  // namespace tovra

TOVRA_API int engine_compile_script(int node_id, const char* memory_decls, const char* macro_list, const char* init_code,
                                    const char* sample_code, char* error, int error_length) {
    using namespace tovra;
    return api_guard("engine_compile_script", 0, [&] {
        DSPScriptNode* node = nullptr;
        ScriptVoiceData* retired = nullptr;
        {
            SpinGuard g(g_audio_mutex);
            // Every call frees the voice sets retired so far, whatever it names.
            retired = DSPScriptNode::graveyard_take();
            node = static_cast<DSPScriptNode*>(find_node_of_type(node_id, {kDspScriptType}));
            // Adoption keeps a pending removal of the node until this is cleared.
            if (node) node->hold_compiling();
        }
        DSPScriptNode::graveyard_dispose(retired);
        // No such node, or not a DSP Script: 0, and the buffer is left as it was.
        if (!node) return 0;
        CompileMark mark{node};
        node->set_log_id(node_id);
        const bool ok = node->compile(memory_decls ? memory_decls : "", macro_list ? macro_list : "",
                                      init_code ? init_code : "", sample_code ? sample_code : "", error,
                                      error_length);
        return ok ? 1 : 0;
    });
}

TOVRA_API int engine_script_mute_state(int node_id) {
    using namespace tovra;
    return api_guard("engine_script_mute_state", -1, [&] {
        SpinGuard g(g_audio_mutex);
        auto* node = static_cast<DSPScriptNode*>(find_node_of_type(node_id, {kDspScriptType}));
        return node ? static_cast<int>(node->mute_reason()) : -1;
    });
}
