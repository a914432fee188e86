// The channel choice of a Standard MIDI File import, mounted in a prompt. In
// channel-anchored mode every ticked channel becomes a track (so the count
// may be capped); in pitch-anchored mode channels only filter the notes and
// "All channels" is the default. UI thread only.
#pragma once

#include <QCheckBox>
#include <QMap>
#include <QWidget>

#include <optional>
#include <vector>

namespace duderev {

class MidiChannelPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* MODE_CHANNEL_ANCHORED = "channel_anchored";
    static constexpr const char* MODE_PITCH_ANCHORED = "pitch_anchored";

    // `populated`: channel (0..15) → note count; channels not listed hold no notes.
    MidiChannelPicker(const QMap<int, int>& populated, const QString& mode, std::optional<int> max_selection = std::nullopt,
                      QWidget* parent = nullptr);

    // None while "All channels" is ticked (every channel); else the ticked
    // channels, ascending.
    std::optional<std::vector<int>> get_selection() const;
    bool has_valid_selection() const;

    QCheckBox* all_channels_box() const { return all_box_; }  // null in channel-anchored mode
    QCheckBox* channel_box(int channel) const;

signals:
    void selection_changed();

private:
    void _on_all_toggled();
    void _on_channel_toggled();
    bool _populated(int channel) const { return populated_.value(channel, 0) > 0; }

    QMap<int, int> populated_;
    QString mode_;
    std::optional<int> max_selection_;
    QCheckBox* all_box_ = nullptr;
    std::vector<QCheckBox*> boxes_;
};

}  // namespace duderev
