// Brings the engine's graph in line with each publication of the canvas,
// sending only what differs from what the engine already holds.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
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

// The engine calls of one graph sync, in the order the sync makes them.
// Outside a load each runs at once. While a load lets the event loop turn,
// one thread of their own runs them in that order (building a large module
// allocates and writes tens of megabytes) while the sync prepares the next
// ones, and finish() waits for the last of them with the loop turning: the
// engine receives the same calls in the same order, and the UI thread is
// free to paint the patch meanwhile. A call that throws ends the run, as it
// ends a sync; finish() throws it.
class EngineCalls {
public:
    explicit EngineCalls(canvas::DuderevCanvas* canvas)
        : canvas_(canvas && canvas->building() && canvas->pump_while_building ? canvas : nullptr) {}
    ~EngineCalls() {
        if (!worker_.joinable()) return;
        {
            // Left by a failure of the sync itself: what is still queued is not sent.
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.clear();
            closing_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }
    EngineCalls(const EngineCalls&) = delete;
    EngineCalls& operator=(const EngineCalls&) = delete;

    // Whether the calls run on their own thread (then a call's result is
    // known only after finish()).
    bool queued() const { return canvas_ != nullptr; }

    void operator()(std::function<void()> call) {
        if (!canvas_) {
            call();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(call));
        }
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

    void finish() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        std::future<void> done = ran_.get_future();
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            canvas_->pump_build_while_waiting();
        worker_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void run() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) break;
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            if (failure_) continue;
            try {
                call();
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
        ran_.set_value();
    }

    canvas::DuderevCanvas* canvas_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    std::exception_ptr failure_;  // written and read by the worker, then read after join
    std::promise<void> ran_;
    std::thread worker_;
};

// Whether the engine builds modules of `type`: the flags query answers -1
// for a type it does not build. A query that throws leaves the type playing.
bool engine_answers_builds(EngineLibrary& lib, int type) {
    try {
        return lib.engine_get_node_flags(type) >= 0;
    } catch (...) {
        return true;
    }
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
    const bool builds = engine_answers_builds(*lib, type);
    _engine_type_builds[type] = builds;
    return builds;
}

void GeneratorTovraDuderevTool::_sync_cpp_graph(const Json& nodes, const Json& wires, const std::vector<int>& order) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib) return;
    // Sample loads whose outcome the caches and the log take once known.
    struct SampleLoad {
        int node_id;
        QString path, root;
        bool ok = false, done = false;
    };
    std::deque<SampleLoad> loads;
    std::vector<QString> failed_sequences;  // sequence sends that failed, in order
    // During a load, whether the engine builds a type not asked before is
    // asked among the queued calls; the answer reaches the cache and the
    // headers of the modules waiting for it once known.
    struct TypeQuery {
        int type;
        bool builds = true, done = false;
    };
    std::deque<TypeQuery> type_queries;
    std::vector<std::pair<int, size_t>> silence_waits;  // (module id, its entry of type_queries)
    auto note_outcomes = [&] {
        for (const SampleLoad& load : loads)
            if (load.done) _note_sample_load(load.node_id, load.path, load.root, load.ok);
        for (const QString& line : failed_sequences) context->log(line, QStringLiteral("ERROR"));
        for (const TypeQuery& query : type_queries)
            if (query.done) _engine_type_builds[query.type] = query.builds;
        for (const auto& [id, index] : silence_waits) {
            const TypeQuery& query = type_queries[index];
            if (!query.done || !canvas) continue;
            auto live = canvas->active_node_index.find(id);
            if (live != canvas->active_node_index.end() && live->second) live->second->set_engine_silent(!query.builds);
        }
        loads.clear();
        failed_sequences.clear();
        silence_waits.clear();
        type_queries.clear();
    };
    // Dims the header of module `id` when the engine does not build `type`:
    // at once outside a load, once the queued answer is known during one.
    auto mark_engine_silence = [&](EngineCalls& call, int id, int type, nodes::ModuleNode* live) {
        if (!call.queued() || !lib->engine_get_node_flags || _engine_type_builds.count(type)) {
            live->set_engine_silent(!_engine_builds_type(type));
            return;
        }
        auto asked = std::find_if(type_queries.begin(), type_queries.end(),
                                  [type](const TypeQuery& query) { return query.type == type; });
        if (asked == type_queries.end()) {
            TypeQuery& query = type_queries.emplace_back(TypeQuery{type});
            call([lib, &query] {
                query.builds = engine_answers_builds(*lib, query.type);
                query.done = true;
            });
            asked = type_queries.end() - 1;
        }
        silence_waits.emplace_back(id, size_t(asked - type_queries.begin()));
    };
    try {
        EngineCalls call(canvas);
        if (lib->engine_begin_graph_update) call([lib] { lib->engine_begin_graph_update(); });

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
                call([lib, id, type] {
                    // A stream or a recorder still running would outlive its module.
                    if (type == kAudioStreamIn && lib->engine_stream_set_power) lib->engine_stream_set_power(id, 0);
                    if (type == kAudioRecording && lib->engine_recording_set_record)
                        lib->engine_recording_set_record(id, 0);
                    lib->engine_remove_node(id);
                });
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
                const int max_in = int_field(node, "max_in"), max_out = int_field(node, "max_out");
                auto mask_it = node.find("non_signal_in_mask");
                const uint32_t mask = mask_it != node.end() && mask_it->is_number() ? mask_it->get<uint32_t>() : 0u;
                // The engine goes on rendering the graph it had until the
                // bracket closes.
                call([lib, id, type, max_in, max_out, mask] {
                    lib->engine_add_node(id, type);
                    if (lib->engine_set_node_ports) lib->engine_set_node_ports(id, max_in, max_out);
                    if (lib->engine_set_node_non_signal_in_mask) lib->engine_set_node_non_signal_in_mask(id, mask);
                });
                if (canvas) {
                    canvas->pump_build();
                    auto live = canvas->active_node_index.find(id);
                    if (live != canvas->active_node_index.end() && live->second)
                        mark_engine_silence(call, id, type, live->second);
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
                            if (type == kRtlSdrRadio && eidx == 7) {
                                if (const auto hz = _rtl_center_freq_to_send(id, text))
                                    call([lib, id, hz = *hz] { lib->engine_set_param(id, 7, hz); });
                            }
                            const std::string encoded = utf8(text);
                            auto cached = _active_cpp_param_strings.find(key);
                            if (cached != _active_cpp_param_strings.end() && cached->second == encoded) continue;
                            if (!lib->engine_set_param_string) continue;
                            call([lib, id, eidx, encoded] { lib->engine_set_param_string(id, eidx, encoded.c_str()); });
                            _active_cpp_param_strings[key] = encoded;
                        } else {
                            const QString root = QString::fromStdString(string_field(entry, "sample_root"));
                            auto cached = _active_cpp_files.find(id);
                            if (cached != _active_cpp_files.end() && cached->second == std::make_pair(text, root))
                                continue;
                            SampleLoad& load = loads.emplace_back(SampleLoad{id, text, root});
                            call([lib, &load] {
                                load.ok = _load_sample(lib, load.node_id, load.path, load.root);
                                load.done = true;
                            });
                            // Outside a load the outcome counts at once, as the
                            // next entry of this module may compare with it.
                            if (!call.queued()) note_outcomes();
                        }
                        continue;
                    }
                    const std::optional<float> value = number_value(*val_it);
                    if (!value) continue;
                    auto cached = _active_cpp_params.find(key);
                    if (cached != _active_cpp_params.end() && cached->second == *value) continue;
                    call([lib, id, eidx, v = *value] { lib->engine_set_param(id, eidx, v); });
                    _active_cpp_params[key] = *value;
                }

                if (is_osc_type(type) && lib->engine_osc_sync) call([lib, id] { lib->engine_osc_sync(id); });

                const bool poly = poly_flag(node);
                auto cached_poly = _active_cpp_poly.find(id);
                if (cached_poly == _active_cpp_poly.end() || cached_poly->second != poly) {
                    call([lib, id, poly] { lib->engine_set_poly(id, poly ? 1 : 0); });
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
                                    if (lib->engine_update_sequence) {
                                        std::vector<float> data(blob->begin(), blob->end());
                                        call([lib, id, data = std::move(data), &failed_sequences] {
                                            try {
                                                lib->engine_update_sequence(id, data.data(), int(data.size()));
                                            } catch (...) {
                                                failed_sequences.push_back(
                                                    QStringLiteral("Failed to sync sequence data: %1")
                                                        .arg(exception_text(std::current_exception())));
                                            }
                                        });
                                    }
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
            std::set<WireTuple> now(listed.begin(), listed.end());
            std::vector<WireTuple> vanished;
            if (lib->engine_announce_wire_removal)
                for (const WireTuple& old : _active_cpp_wires)
                    if (!now.count(old)) vanished.push_back(old);
            call([lib, vanished = std::move(vanished), listed = std::move(listed)] {
                for (const WireTuple& w : vanished) lib->engine_announce_wire_removal(w[0], w[1], w[2], w[3], w[4]);
                lib->engine_clear_wires();
                for (const WireTuple& w : listed) lib->engine_add_wire(w[0], w[1], w[2], w[3], w[4]);
            });
            _active_cpp_wires = std::move(now);
        }

        if (lib->engine_set_exec_order) {
            call([lib, order] {
                if (order.empty())
                    lib->engine_set_exec_order(nullptr, 0);
                else
                    lib->engine_set_exec_order(order.data(), int(order.size()));
            });
        }

        if (lib->engine_mark_graph_published) call([lib] { lib->engine_mark_graph_published(); });
        call.finish();
        note_outcomes();

        _after_graph_sync();
    } catch (...) {
        note_outcomes();
        context->log(QStringLiteral("Engine graph sync failed: %1").arg(exception_text(std::current_exception())),
                     QStringLiteral("ERROR"));
    }
}

std::optional<float> GeneratorTovraDuderevTool::_rtl_center_freq_to_send(int node_id, const QString& text) {
    EngineLibrary* lib = engine_lib.get();
    const auto hz = _parse_frequency_hz(text);
    if (!lib || !lib->engine_set_param || !hz) return std::nullopt;
    const float value = float(std::clamp(*hz, 0LL, 1900000000LL));
    const ParamKey key{node_id, 7};
    auto cached = _active_cpp_params.find(key);
    if (cached != _active_cpp_params.end() && cached->second == value) return std::nullopt;
    _active_cpp_params[key] = value;
    return value;
}

void GeneratorTovraDuderevTool::_sync_rtl_center_freq(int node_id, const QString& text) {
    if (const auto value = _rtl_center_freq_to_send(node_id, text)) engine_lib->engine_set_param(node_id, 7, *value);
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

bool GeneratorTovraDuderevTool::_load_sample(EngineLibrary* lib, int node_id, const QString& path,
                                             const QString& root) {
    if (!lib) return false;
    try {
        if (!root.isEmpty() && lib->engine_load_sample_rooted)
            return lib->engine_load_sample_rooted(node_id, utf8(root).c_str(), utf8(path).c_str()) != 0;
        if (lib->engine_load_sample) return lib->engine_load_sample(node_id, utf8(path).c_str()) != 0;
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

quint32 little_endian(const QByteArray& bytes, qsizetype at, int size) {
    quint32 v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | quint8(bytes[at + i]);
    return v;
}

}  // namespace

std::pair<QString, QString> GeneratorTovraDuderevTool::sample_problem(const QString& path, const QString& root) {
    QString file = path;
    if (QFileInfo(file).isRelative() && !root.isEmpty()) file = QDir(root).filePath(path);
    const QFileInfo info(file);
    const QString shown = info.fileName().isEmpty() ? path : info.fileName();
    const QString what_to_do = QStringLiteral(" The sampler stays silent. Pick another file with Browse...");
    if (!info.exists())
        return {QStringLiteral("File not found - silent"),
                QStringLiteral("'%1' was not found.").arg(path) + what_to_do};
    if (info.isDir())
        return {QStringLiteral("No usable file - silent"),
                QStringLiteral("The folder '%1' holds no sound file the sampler can read.").arg(path) + what_to_do};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("File unreadable - silent"),
                QStringLiteral("'%1' cannot be read: %2.").arg(shown, f.errorString()) + what_to_do};
    const QByteArray head = f.read(4096);
    const QString cannot = QStringLiteral("'%1' cannot be played: ").arg(shown);
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WAVE") {
        for (qsizetype at = 12; at + 8 <= head.size();) {
            const QByteArray id = head.mid(at, 4);
            const quint32 size = little_endian(head, at + 4, 4);
            if (id == "fmt " && at + 16 <= head.size()) {
                const quint32 channels = little_endian(head, at + 10, 2);
                const quint32 rate = little_endian(head, at + 12, 4);
                if (rate == 0)
                    return {QStringLiteral("Header: sample rate 0 - silent"),
                            cannot + QStringLiteral("its header gives a sample rate of 0.") + what_to_do};
                if (channels == 0)
                    return {QStringLiteral("Header: 0 channels - silent"),
                            cannot + QStringLiteral("its header gives 0 channels.") + what_to_do};
                break;
            }
            at += 8 + qsizetype(size) + (size & 1);
        }
    } else if (head.size() >= 4 && !head.startsWith("RIFF") && !head.startsWith("FORM") &&
               !head.startsWith("fLaC") && !head.startsWith("OggS")) {
        return {QStringLiteral("Not a sound file - silent"),
                cannot + QStringLiteral("it is not a WAV, AIFF, FLAC or Ogg file.") + what_to_do};
    }
    return {QStringLiteral("Cannot decode file - silent"),
            cannot + QStringLiteral("its sound data cannot be decoded (damaged or of an unsupported kind).") +
                what_to_do};
}

void GeneratorTovraDuderevTool::_note_sample_load(int node_id, const QString& path, const QString& root, bool ok) {
    faces::NodeFilePicker* picker = nullptr;
    if (canvas) {
        const auto it = canvas->active_node_index.find(node_id);
        if (it != canvas->active_node_index.end() && it->second)
            for (faces::FaceControl* c : it->second->knobs)
                if ((picker = qobject_cast<faces::NodeFilePicker*>(c))) break;
    }
    if (ok || path.isEmpty()) {
        if (ok) _active_cpp_files[node_id] = {path, root};
        if (picker && !picker->problem.isEmpty()) picker->show_problem(QString(), QString());
        return;
    }
    const auto [short_text, detail] = sample_problem(path, root);
    QString line = QStringLiteral("Sample failed to load on node %1: '%2'").arg(node_id).arg(path);
    if (!root.isEmpty()) line += QStringLiteral(" (root '%1')").arg(root);
    line += QStringLiteral(" — not found / unresolved; will retry on next graph sync.");
    context->log(line, QStringLiteral("WARN"));
    if (picker) picker->show_problem(short_text, detail);
}

bool GeneratorTovraDuderevTool::_sync_cpp_file(int node_id, const QString& path, const QString& root) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib) return false;
    const bool ok = _load_sample(lib, node_id, path, root);
    _note_sample_load(node_id, path, root, ok);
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
