/*
 * Lays out sixteen channel boxes in a grid, topped in pitch-anchored mode by an "All channels"
 * box. Each toggle first updates which boxes are enabled and then emits selection_changed(), so a
 * listener can call get_selection() and see a settled state. Channels count from 0 in the code and
 * from 1 in the labels.
 */
#include "settings/midi_channel_picker.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev {

namespace nc = node_constants;

namespace {

QString picker_stylesheet() {
    return QString(
               "QCheckBox { color: %1; font-size: 11px; letter-spacing: 1px; background: transparent; spacing: 8px; }"
               "QCheckBox:disabled { color: %2; }"
               "QCheckBox#AllChannels { font-weight: bold; letter-spacing: 2px; }"
               "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %3; background: transparent; }"
               "QCheckBox::indicator:checked { background: %4; border: 1px solid %4; }"
               "QCheckBox::indicator:disabled { border: 1px solid %5; }"
               "QCheckBox::indicator:checked:disabled { background: %5; border: 1px solid %5; }")
        .arg(nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_CONTROL"), nc::text("COLOR_BG_MID"));
}

}  // namespace

MidiChannelPicker::MidiChannelPicker(const QMap<int, int>& populated, const QString& mode,
                                     std::optional<int> max_selection, QWidget* parent)
    : QWidget(parent), populated_(populated), mode_(mode), max_selection_(max_selection) {
    setStyleSheet(picker_stylesheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    const bool pitch_anchored = mode_ == MODE_PITCH_ANCHORED;
    if (pitch_anchored) {
        all_box_ = new QCheckBox("All channels", this);
        all_box_->setObjectName("AllChannels");
        // Ticked before the signal is connected, because the channel boxes its handler walks over
        // don't exist yet.
        all_box_->setChecked(true);
        layout->addWidget(all_box_);
    }

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    for (int c = 0; c < 16; ++c) {
        // With 40 notes on channel 9, the box reads "10  (40)" and sits in row 2, column 1. A
        // channel without notes shows its number alone and is disabled.
        QString label = QString::number(c + 1);
        if (_populated(c)) label += QString("  (%1)").arg(populated_.value(c));
        auto* box = new QCheckBox(label, this);
        box->setEnabled(_populated(c));
        grid->addWidget(box, c / 4, c % 4);
        boxes_.push_back(box);
        connect(box, &QCheckBox::toggled, this, &MidiChannelPicker::_on_channel_toggled);
    }
    layout->addLayout(grid);

    if (all_box_) {
        connect(all_box_, &QCheckBox::toggled, this, &MidiChannelPicker::_on_all_toggled);
        // Blocks this widget's own signals, so setting the initial enabled state doesn't announce
        // a selection change from the constructor.
        const QSignalBlocker quiet(this);
        _on_all_toggled();
    }
}

QCheckBox* MidiChannelPicker::channel_box(int channel) const {
    return channel >= 0 && channel < int(boxes_.size()) ? boxes_[size_t(channel)] : nullptr;
}

std::optional<std::vector<int>> MidiChannelPicker::get_selection() const {
    // No value means every channel, while an empty vector means nothing is ticked.
    // has_valid_selection() rejects only the latter, so callers must keep the two apart.
    if (all_box_ && all_box_->isChecked()) return std::nullopt;
    std::vector<int> picked;
    for (int c = 0; c < int(boxes_.size()); ++c)
        if (boxes_[size_t(c)]->isChecked()) picked.push_back(c);
    return picked;
}

bool MidiChannelPicker::has_valid_selection() const {
    const auto selection = get_selection();
    return !selection || !selection->empty();
}

void MidiChannelPicker::_on_all_toggled() {
    const bool all = all_box_ && all_box_->isChecked();
    // Only the enabled state changes. Ticks survive under "All channels" and count again once it
    // is unticked.
    for (int c = 0; c < int(boxes_.size()); ++c) boxes_[size_t(c)]->setEnabled(!all && _populated(c));
    emit selection_changed();
}

void MidiChannelPicker::_on_channel_toggled() {
    if (mode_ == MODE_CHANNEL_ANCHORED && max_selection_) {
        int ticked = 0;
        for (auto* box : boxes_) ticked += box->isChecked() ? 1 : 0;
        // With a cap of 2, the second tick disables the remaining unticked boxes. Ticked ones stay
        // enabled, so unticking one brings the count to 1 and opens the others again.
        const bool full = ticked >= *max_selection_;
        for (int c = 0; c < int(boxes_.size()); ++c) {
            QCheckBox* box = boxes_[size_t(c)];
            if (!box->isChecked() && _populated(c)) box->setEnabled(!full);
        }
    }
    emit selection_changed();
}

}  // namespace duderev
