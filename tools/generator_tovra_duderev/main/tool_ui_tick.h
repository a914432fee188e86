// The UI tick of the modular tool: one 33 ms timer that drains the engine's
// applied host automation and real-time log, feeds meters, monitors and
// playheads, pumps the visualizers, animates wires and polls the status
// lights. A child of the tool; UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class QGraphicsItem;

namespace duderev {

class GeneratorTovraDuderevTool;
struct EngineLibrary;

namespace nodes {
class ModuleNode;
}

// What a module's face item may offer the UI tick. A face item (the module's
// `custom_ui_item`) that also derives from this class is found by
// dynamic_cast; each hook does nothing unless the face overrides it.
class UiTickFaceApi {
public:
    enum class VizRate { None, Fast, Slow };
    virtual ~UiTickFaceApi() = default;

    // Re-reads the theme colours (the theme refresh calls it on every item).
    virtual void _rebuild_palette() {}

    // Visualizers that read the engine themselves.
    virtual VizRate _TL_VIZ_RATE() const { return VizRate::None; }
    virtual void tl_viz_tick() {}

    // Spectral Display faces.
    virtual void set_buffers(const float* left, const float* right, int trigger) {}
    virtual void set_levels(float peak_left, float peak_right, float rms_left, float rms_right) {}
    virtual void set_freq(float hertz) {}
    // Debug Box face.
    virtual void set_probe_values(float current, float peak) {}
    virtual void set_range_values(float minimum, float maximum, float dc, bool error) {}
    virtual void set_pulse_values(int count, float gate) {}
    // MIDI Monitor and OSC Monitor faces.
    virtual void append_messages(const QStringList& lines) {}
    // Sequencer faces.
    virtual bool follow() const { return false; }  // the face widget's follow switch
    virtual void set_active_pattern(int pattern, bool follow_drive) {}
    virtual void set_follow_locked(bool locked) {}
    // Voro Vodaz face.
    virtual bool offers_game_state() const { return false; }
    virtual void update_game_state(float ball_x, float ball_y, float red_x, float blue_x, int red_score,
                                   int blue_score, int state) {}
};

// One MIDI Monitor line for a captured event.
QString midi_monitor_line(uint8_t status, uint8_t data1, uint8_t data2);
// The OSC Monitor lines of `count` 256-byte slots: each cut at its first NUL
// (whole without one) and read as Latin-1.
QStringList osc_monitor_lines(const char* buffer, int count, int line_max = 256);

class ToolUiTick : public QObject {
    Q_OBJECT
public:
    static constexpr int DIVISOR_METERS = 1;
    static constexpr int DIVISOR_FAST_VIZ = 1;
    static constexpr int DIVISOR_WIRES = 2;
    static constexpr int DIVISOR_SLOW_VIZ = 2;

    explicit ToolUiTick(GeneratorTovraDuderevTool& tool);

    // The timer's slot.
    void _ui_tick();

    // The consumers, in tick order.
    void _drain_applied_automation();
    void _drain_rt_log();
    void _update_meters();
    void _tick_fast_visualizers();
    void _animate_wires();
    void _tick_slow_visualizers();
    void _poll_stream_leds();

private:
    EngineLibrary* lib() const;
    bool engine_switched_on() const;
    void log(const QString& message, const QString& level = QStringLiteral("INFO")) const;
    void pump_visualizers(UiTickFaceApi::VizRate rate);
    void meter_second_pass(EngineLibrary& lib);
    void poll_module_lights(EngineLibrary& lib, nodes::ModuleNode* node);

    GeneratorTovraDuderevTool& tool_;
};

}  // namespace duderev
