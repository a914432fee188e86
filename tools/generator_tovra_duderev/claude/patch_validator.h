// Decides, without touching the canvas, the engine or a file, whether a patch
// document would load back exactly as written: a verdict of errors (the
// loader would change or refuse the patch) and warnings (it loads, but
// something deserves a look). Also the port resolver, the three advisory
// audits of a canvas (silent patch, voice source, output channels) and the
// id utilities for combining documents. Pure functions; only remap_ids
// changes its argument.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/generator_tovra_duderev/catalogue/catalogue.h"

namespace duderev::claude {

using Json = nlohmann::ordered_json;

struct SpecPort {
    std::string name;
    std::string type;
};

struct SpecParam {
    std::string name;
    std::string widget;
    Json min;      // null when the parameter has no range
    Json max;
    Json options;  // a list, or null
};

struct SpecEntry {
    std::string name;  // as written in the catalogue
    int cpp_type = 0;
    std::vector<SpecPort> inlets;
    std::vector<SpecPort> outlets;
    std::vector<SpecParam> params;  // icon entries included
    bool root_only = false;
    bool singleton = false;
    bool capsule_only = false;
    bool dynamic_ports = false;
    int pages = 0;  // page count of a paged text control (the Text Book), else 0
};

// Keyed by the lower-cased module name.
using SpecMap = std::map<std::string, SpecEntry>;

// The port types that connect only to themselves.
const std::set<std::string>& STRICT_PORT_TYPES();
// Neither strict, or equal.
bool port_types_compatible(const std::string& a, const std::string& b);

SpecMap build_spec_map(const std::vector<catalogue::CatalogueItem>& registry);
// The map of the application's catalogue, built once.
const SpecMap& registry_spec_map();

// {"ok", "errors", "warnings"}.
Json validate_tovra(const Json& document, const SpecMap& spec);

// (index, empty) or (nothing, error text).
std::pair<std::optional<int>, std::string> resolve_port_index(const SpecEntry& entry, const Json& port,
                                                              bool is_output);

std::vector<std::string> audit_silent_patch(const Json& canvas);
std::vector<std::string> audit_voice_source(const Json& canvas);
std::vector<std::string> audit_output_channels(const Json& canvas);

std::set<long long> collect_node_ids(const Json& document);
std::vector<long long> allocate_ids(long long count, const std::set<long long>& used);
void remap_ids(Json& document_or_scene, const std::map<long long, long long>& mapping);

}  // namespace duderev::claude
