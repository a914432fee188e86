/*
 * Keeps the single NodeServices object that callers share, created on first use with all its
 * functions empty.
 */
#include "node_services.h"

namespace duderev::nodes {

NodeServices& node_services() {
    static NodeServices services;
    return services;
}

}  // namespace duderev::nodes
