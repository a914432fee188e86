// Keeps the MIDI ports a patch names open across a device going away and
// coming back: every quarter second, while some picker names a port, the
// engine's port lists are read on a worker thread; a named port that left
// is let go (its picker says it is absent) and one that is listed again is
// opened again, with no user action. A child of the tool; UI thread only,
// apart from the listing.
#pragma once

#include <QObject>
#include <QVariantList>

#include <future>
#include <optional>

class QTimer;

namespace duderev {

class GeneratorTovraDuderevTool;
namespace faces {
class NodeMidiPicker;
}

class MidiPortWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 250;

    explicit MidiPortWatch(GeneratorTovraDuderevTool& tool);
    ~MidiPortWatch() override;

    void start();
    // Stops polling and waits for a listing under way.
    void stop();
    // One poll: takes a finished listing, or starts one.
    void poll();
    // Applies a listing of the input (or output) ports to every picker that
    // names a port of that direction.
    void apply(bool output, const QVariantList& ports);
    // Closes and opens again the port a picker names, for every node routed
    // to it, so that a port whose device was replaced under the same name
    // is live again.
    void reopen(faces::NodeMidiPicker* picker);

private:
    bool any_named(bool output) const;
    void route(int node_id, bool output, int port);

    GeneratorTovraDuderevTool& tool_;
    QTimer* timer_ = nullptr;
    std::future<std::optional<QVariantList>> listing_[2];  // input, output
};

}  // namespace duderev
