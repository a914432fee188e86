// Brings the engine's graph in line with each publication of the canvas,
// sending only what differs from what the engine already holds.
#include <QThread>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/module_types.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/main/world_clock_feed.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;
using namespace module_types;

int int_field(const Json& record, const char* key, int fallback = 0) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return fallback;
    return it->get<int>();
}

std::string string_field(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool poly_flag(const Json& record) {
    auto it = record.find("is_poly");
    if (it == record.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    return false;
}

// A parameter value as the engine's float, when it is a number.
std::optional<float> number_value(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (value.is_number()) return float(value.get<double>());
    return std::nullopt;
}

}  // namespace

void GeneratorTovraDuderevTool::_forget_node_caches(int node_id, bool keep_type) {
    if (!keep_type) _active_cpp_node_types.erase(node_id);
    _active_cpp_files.erase(node_id);
    _active_cpp_poly.erase(node_id);
    _active_cpp_sequences.erase(node_id);
    auto drop_keys = [node_id](auto& cache) {
        auto first = cache.lower_bound({node_id, std::numeric_limits<int>::min()});
        auto last = cache.upper_bound({node_id, std::numeric_limits<int>::max()});
        cache.erase(first, last);
    };
    drop_keys(_active_cpp_params);
    drop_keys(_active_cpp_param_strings);
}

bool GeneratorTovraDuderevTool::_engine_builds_type(int type) {
    EngineLibrary* lib = engine_lib.get();
    // An engine that cannot be asked is taken at its word that it plays everything.
    if (!lib || !lib->engine_get_node_flags) return true;
    auto known = _engine_type_builds.find(type);
    if (known != _engine_type_builds.end()) return known->second;
    bool builds = true;
    try {
        builds = lib->engine_get_node_flags(type) >= 0;
    } catch (...) {
    }
    _engine_type_builds[type] = builds;
    return builds;
}

void GeneratorTovraDuderevTool::_sync_cpp_graph(const Json& nodes, const Json& wires, const std::vector<int>& order) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib) return;
    try {
        if (lib->engine_begin_graph_update) lib->engine_begin_graph_update();

        std::set<int> current;
        if (nodes.is_array())
            for (const Json& node : nodes)
                if (node.is_object()) current.insert(int_field(node, "id", -1));

        if (lib->engine_remove_node) {
            std::vector<int> vanished;
            for (int id : _active_cpp_nodes)
                if (!current.count(id)) vanished.push_back(id);
            for (int id : vanished) {
                auto type_it = _active_cpp_node_types.find(id);
                const int type = type_it != _active_cpp_node_types.end() ? type_it->second : 0;
                // A stream or a recorder still running would outlive its module.
                if (type == kAudioStreamIn && lib->engine_stream_set_power) lib->engine_stream_set_power(id, 0);
                if (type == kAudioRecording && lib->engine_recording_set_record)
                    lib->engine_recording_set_record(id, 0);
                lib->engine_remove_node(id);
                _forget_node_caches(id, false);
                _rec_last_state.erase(id);
                _stop_feed_on_removal(id);
            }
        }

        if (lib->engine_add_node && lib->engine_set_param && lib->engine_set_poly && nodes.is_array()) {
            for (const Json& node : nodes) {
                if (!node.is_object()) continue;
                const int id = int_field(node, "id", -1);
                const int type = int_field(node, "type", 0);
                // A large patch being loaded keeps the window alive meanwhile:
                // the engine goes on rendering the graph it had until the
                // bracket closes.
                // Building a module can take long (a large effect allocates
                // and writes tens of megabytes): a load turns the loop meanwhile.
                if (canvas) canvas->beside_the_build([lib, id, type] { lib->engine_add_node(id, type); });
                else lib->engine_add_node(id, type);
                if (canvas) {
                    canvas->pump_build();
                    auto live = canvas->active_node_index.find(id);
                    if (live != canvas->active_node_index.end() && live->second)
                        live->second->set_engine_silent(!_engine_builds_type(type));
                }
                if (lib->engine_set_node_ports)
                    lib->engine_set_node_ports(id, int_field(node, "max_in"), int_field(node, "max_out"));
                if (lib->engine_set_node_non_signal_in_mask) {
                    auto mask_it = node.find("non_signal_in_mask");
                    const uint32_t mask =
                        mask_it != node.end() && mask_it->is_number() ? mask_it->get<uint32_t>() : 0u;
                    lib->engine_set_node_non_signal_in_mask(id, mask);
                }
                auto known = _active_cpp_node_types.find(id);
                if (known != _active_cpp_node_types.end() && known->second != type) _forget_node_caches(id, true);
                _active_cpp_node_types[id] = type;

                static const Json kNoParams = Json::array();
                auto params_it = node.find("params");
                const Json& params = params_it != node.end() && params_it->is_array() ? *params_it : kNoParams;

                if (type == kWorldClock || type == kMarketTicker) {
                    try {
                        if (type == kWorldClock) _sync_world_clock(id, params);
                        else _sync_market_ticker(id, params);
                    } catch (...) {
                    }
                }

                for (size_t position = 0; position < params.size(); ++position) {
                    const Json& entry = params[position];
                    if (!entry.is_object()) continue;
                    const int eidx = int_field(entry, "engine_idx", int(position));
                    const ParamKey key{id, eidx};
                    auto val_it = entry.find("val");
                    if (val_it == entry.end()) continue;
                    if (val_it->is_string()) {
                        const std::string widget = string_field(entry, "widget");
                        const QString text = QString::fromStdString(val_it->get<std::string>());
                        if (widget == "text" || widget == "line_edit") {
                            // The radio takes its centre frequency only as a
                            // number: sent whenever it differs from the last one.
                            if (type == kRtlSdrRadio && eidx == 7) _sync_rtl_center_freq(id, text);
                            const std::string encoded = utf8(text);
                            auto cached = _active_cpp_param_strings.find(key);
                            if (cached != _active_cpp_param_strings.end() && cached->second == encoded) continue;
                            if (!lib->engine_set_param_string) continue;
                            lib->engine_set_param_string(id, eidx, encoded.c_str());
                            _active_cpp_param_strings[key] = encoded;
                        } else {
                            const QString root = QString::fromStdString(string_field(entry, "sample_root"));
                            auto cached = _active_cpp_files.find(id);
                            if (cached != _active_cpp_files.end() && cached->second == std::make_pair(text, root))
                                continue;
                            _sync_cpp_file(id, text, root);
                        }
                        continue;
                    }
                    const std::optional<float> value = number_value(*val_it);
                    if (!value) continue;
                    auto cached = _active_cpp_params.find(key);
                    if (cached != _active_cpp_params.end() && cached->second == *value) continue;
                    lib->engine_set_param(id, eidx, *value);
                    _active_cpp_params[key] = *value;
                }

                if (is_osc_type(type) && lib->engine_osc_sync) lib->engine_osc_sync(id);

                const bool poly = poly_flag(node);
                auto cached_poly = _active_cpp_poly.find(id);
                if (cached_poly == _active_cpp_poly.end() || cached_poly->second != poly) {
                    lib->engine_set_poly(id, poly ? 1 : 0);
                    _active_cpp_poly[id] = poly;
                }

                if (is_sequencer_type(type) && canvas) {
                    try {
                        auto live = canvas->active_node_index.find(id);
                        if (live != canvas->active_node_index.end() && live->second) {
                            const std::optional<nodes::Sequence> blob = live->second->engine_sequence_blob();
                            if (blob) {
                                auto cached_seq = _active_cpp_sequences.find(id);
                                if (cached_seq == _active_cpp_sequences.end() || cached_seq->second != *blob) {
                                    _sync_cpp_sequence(id, *blob);
                                    _active_cpp_sequences[id] = *blob;
                                }
                            }
                        }
                    } catch (...) {
                        context->log(QStringLiteral("Sequence sync failed for node %1: %2")
                                         .arg(id)
                                         .arg(exception_text(std::current_exception())),
                                     QStringLiteral("WARN"));
                    }
                }
            }
        }

        _active_cpp_nodes = current;

        if (lib->engine_clear_wires && lib->engine_add_wire) {
            std::vector<WireTuple> listed;
            if (wires.is_array()) {
                for (const Json& wire : wires) {
                    if (!wire.is_object()) continue;
                    listed.push_back({int_field(wire, "src"), int_field(wire, "src_port"), int_field(wire, "dst"),
                                      int_field(wire, "dst_port"), int_field(wire, "kind")});
                }
            }
            const std::set<WireTuple> now(listed.begin(), listed.end());
            if (lib->engine_announce_wire_removal)
                for (const WireTuple& old : _active_cpp_wires)
                    if (!now.count(old)) lib->engine_announce_wire_removal(old[0], old[1], old[2], old[3], old[4]);
            lib->engine_clear_wires();
            for (const WireTuple& w : listed) lib->engine_add_wire(w[0], w[1], w[2], w[3], w[4]);
            _active_cpp_wires = now;
        }

        if (lib->engine_set_exec_order) {
            if (order.empty())
                lib->engine_set_exec_order(nullptr, 0);
            else
                lib->engine_set_exec_order(order.data(), int(order.size()));
        }

        if (lib->engine_mark_graph_published) lib->engine_mark_graph_published();

        _after_graph_sync();
    } catch (...) {
        context->log(QStringLiteral("Engine graph sync failed: %1").arg(exception_text(std::current_exception())),
                     QStringLiteral("ERROR"));
    }
}

void GeneratorTovraDuderevTool::_sync_rtl_center_freq(int node_id, const QString& text) {
    EngineLibrary* lib = engine_lib.get();
    const auto hz = _parse_frequency_hz(text);
    if (!lib || !lib->engine_set_param || !hz) return;
    const float value = float(std::clamp(*hz, 0LL, 1900000000LL));
    const ParamKey key{node_id, 7};
    auto cached = _active_cpp_params.find(key);
    if (cached != _active_cpp_params.end() && cached->second == value) return;
    lib->engine_set_param(node_id, 7, value);
    _active_cpp_params[key] = value;
}

void GeneratorTovraDuderevTool::_after_graph_sync() {
    try {
        _ensure_rtl_preset_pickers_wired();
    } catch (...) {
    }
    try {
        _ensure_stream_pickers_wired();
    } catch (...) {
    }
    if (!_block_tree_refresh) _refresh_active_tree();
    _refresh_visible_nks();
}

bool GeneratorTovraDuderevTool::_sync_cpp_file(int node_id, const QString& path, const QString& root) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib) return false;
    bool ok = false;
    try {
        if (!root.isEmpty() && lib->engine_load_sample_rooted) {
            ok = lib->engine_load_sample_rooted(node_id, utf8(root).c_str(), utf8(path).c_str()) != 0;
        } else if (lib->engine_load_sample) {
            ok = lib->engine_load_sample(node_id, utf8(path).c_str()) != 0;
        } else {
            ok = true;
        }
    } catch (...) {
        ok = false;
    }
    if (ok) {
        _active_cpp_files[node_id] = {path, root};
    } else if (!path.isEmpty()) {
        QString line = QStringLiteral("Sample failed to load on node %1: '%2'").arg(node_id).arg(path);
        if (!root.isEmpty()) line += QStringLiteral(" (root '%1')").arg(root);
        line += QStringLiteral(" — not found / unresolved; will retry on next graph sync.");
        context->log(line, QStringLiteral("WARN"));
    }
    return ok;
}

void GeneratorTovraDuderevTool::_sync_cpp_sequence(int node_id, const std::vector<double>& data) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_update_sequence) return;
    try {
        // The canvas pushes every sequencer after each publication: an
        // unchanged blob costs no call.
        auto cached = _active_cpp_sequences.find(node_id);
        if (cached != _active_cpp_sequences.end() && cached->second == data) return;
        const std::vector<float> blob(data.begin(), data.end());
        lib->engine_update_sequence(node_id, blob.data(), int(blob.size()));
        _active_cpp_sequences[node_id] = data;
    } catch (...) {
        context->log(QStringLiteral("Failed to sync sequence data: %1").arg(exception_text(std::current_exception())),
                     QStringLiteral("ERROR"));
    }
}

}  // namespace duderev
