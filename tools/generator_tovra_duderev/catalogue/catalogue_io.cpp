// Catalogue table of the IO category: audio, capsule, data-stream, input-device,
// OSC, poly and wireless modules.
#include "catalogue.h"

#include "../node_constants.h"

namespace duderev::catalogue {

namespace {

// Option lists and defaults taken from the shared constants table when the
// catalogue is built.
QStringList constant_texts(const char* name) {
    // The order of the table is kept, since a text's position becomes the option index that
    // defaults and show() conditions count by. Reordering the table therefore changes what a
    // default index selects.
    QStringList out;
    for (const auto& item : node_constants::get(name)) {
        out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

// Reads one number of a table list, counted from 0. The callers use it for default option indexes,
// so the value has to fit the option list that goes into the same combo.
int constant_index(const char* name, int position) {
    return node_constants::get(name).at(position).get<int>();
}

// Option 0, Sine, is the default of the four Market Ticker waves. The World Clock takes its shapes
// from the constants table instead.
QStringList feed_shapes() { return {"Sine", "Triangle", "Smooth", "Random"}; }
// Off comes first so that the toggle values 0 and 1 match the texts.
QStringList off_on() { return {"Off", "On"}; }
QStringList controller_slots() { return {"Slot 1", "Slot 2", "Slot 3", "Slot 4"}; }

// The icon-only entries of the boundary modules.
std::vector<ParamSpec> icon_only(const char* icon_id) { return {icon(icon_id)}; }

// Audio Input and Audio Output mirror each other: one has only outlets, the other only inlets, and
// both are limited to one per patch on the top level. The stream and recorder modules carry no
// such limit. Their parameters are listed in layout order while the second argument numbers them
// separately; in the recorder the Status lamp comes second but has index 6.
std::vector<CatalogueItem> audio_modules() {
    // The recorder's threshold knobs depend on the Mode option index: Auto (0) shows both, Gate
    // (2) only Stop Thresh, Manual (1) neither. Adding a mode anywhere but at the end means
    // renumbering these conditions. By default a take starts at -40 dB and counts as quiet below
    // -50 dB, so a dip to -45 dB does not end it.
    return {
        blueprint("Audio Input", 13, {flag::root_only, flag::singleton, flag::no_export},
                  describe("Brings the stereo input of the audio device, or of the DAW track while "
                           "the DAW bridge runs, into the patch. One per patch, on the top level only.",
                           {}, {{"L", "left input channel"}, {"R", "right input channel"}}),
                  {}, stereo_ports(), icon_only("fa5s.microphone")),

        blueprint("Audio Stream In", 900, {flag::no_export, flag::no_randomizer},
                  describe("Plays an internet radio stream (HTTP or HTTPS; MP3 or Ogg Vorbis) picked "
                           "from the station list. A mono stream feeds both outlets.",
                           {}, {{"L", "left stream channel"}, {"R", "right stream channel"}}),
                  {}, stereo_ports(),
                  {
                      button("Power", 0, 0).no_random()
                          .tip("Connects to the selected station and disconnects"),
                      led("Status", 2).no_random().tip("Lit while audio plays"),
                      knob("Gain", 3, 0, -1, 1, "%").no_random()
                          .tip("Stream level: centre is unity, left silence, right +24 dB"),
                      string_combo("URL", 1, "").row().span(3).save_preset("url_name").no_random()
                          .tip("Station to play; the save button stores a URL under a name"),
                  }),

        blueprint("Audio Output", 3, {flag::root_only, flag::singleton, flag::no_export},
                  describe("Takes the patch's stereo output to the audio device, or to the DAW track "
                           "while the DAW bridge runs. One per patch, on the top level only.",
                           {{"L", "left output channel"}, {"R", "right output channel"}}, {}),
                  stereo_ports(), {}, icon_only("fa5s.volume-up")),

        blueprint("Audio Recording", 902, {flag::no_export, flag::no_randomizer},
                  describe("Records what reaches L and R to WAV files in the \"Recordings\" folder, "
                           "one file per take, in Auto, Manual or Gate takes.",
                           {{"L", "left channel to record (the only one in Mono)"},
                            {"R", "right channel to record"},
                            {"Gate", "opens and closes takes in Gate mode"}},
                           {}),
                  {audio("L"), audio("R"), control("Gate")}, {},
                  {
                      toggle("Record", 0, 0, {"Off", "Record"}).no_random()
                          .tip("Manual: starts and stops a take; Auto and Gate: arms the recorder"),
                      led("Status", 6).no_random().tip("Lit while a take is open"),
                      combo("Channels", 1, 1, {"Mono", "Stereo"}).no_random()
                          .tip("Mono records the L inlet only"),
                      combo("Mode", 2, 0, {"Auto", "Manual", "Gate"}).no_random()
                          .tip("How takes start and end"),
                      combo("Bit Depth", 3, 2, {"16", "24", "32"}).row().no_random()
                          .tip("Sample format; 32 is floating point"),
                      knob("Rec Thresh", 4, -40, -80, -10, "dB").show("Mode", {0}).no_random()
                          .tip("Level that starts a take in Auto mode"),
                      knob("Stop Thresh", 5, -50, -80, -10, "dB").show("Mode", {0, 2}).no_random()
                          .tip("A take ends after one second below this level"),
                  }),
    };
}

// The port modules are seen from inside the capsule, so their direction is reversed: Capsule In
// has only an outlet and Capsule Out only an inlet. The Capsule entry itself lists no ports, as
// they depend on what is placed inside it. The two MIDI variants also carry force_poly, which the
// audio ones do not.
std::vector<CatalogueItem> capsule_modules() {
    return {
        blueprint("Capsule", -1, {},
                  describe("A container that holds a sub-patch on a canvas layer of its own; double-click "
                           "to enter it. Its ports follow the Capsule In, Capsule MIDI In, Capsule Out and "
                           "Capsule MIDI Out modules inside.",
                           {}, {}),
                  {}, {}, {}),

        blueprint("Capsule In", 298, {flag::capsule_only},
                  describe("Audio entry of a capsule: what is wired to the capsule's matching inlet "
                           "leaves here.",
                           {}, {{"Out", "the signal entering the capsule"}}),
                  {}, {audio("Out")}, icon_only("fa5s.sign-in-alt")),

        blueprint("Capsule MIDI In", 322, {flag::force_poly, flag::capsule_only},
                  describe("MIDI entry of a capsule.", {},
                           {{"Out", "the MIDI entering the capsule"}}),
                  {}, {midi("Out")}, icon_only("fa5s.sign-in-alt")),

        blueprint("Capsule MIDI Out", 323, {flag::force_poly, flag::capsule_only},
                  describe("MIDI exit of a capsule.", {{"In", "the MIDI leaving the capsule"}}, {}),
                  {midi("In")}, {}, icon_only("fa5s.sign-out-alt")),

        blueprint("Capsule Out", 299, {flag::capsule_only},
                  describe("Audio exit of a capsule: what reaches In leaves at the capsule's matching "
                           "outlet.",
                           {{"In", "the signal leaving the capsule"}}, {}),
                  {audio("In")}, {}, icon_only("fa5s.sign-out-alt")),
    };
}

// Indexes 0 to 15 are each used once but are scattered over the list: Symbol takes 1 to 4, Wave 11
// to 14, and the single controls fill the rest. The order of the push_back calls decides the
// layout only, so a control can be moved without changing its index. A new one can take 16.
std::vector<ParamSpec> market_ticker_params() {
    // Read once and shared by the four Symbol combos, so an option index means the same coin in
    // each of them.
    const QStringList coins = constant_texts("MARKET_TICKER_COMBO_OPTIONS");
    std::vector<ParamSpec> params = {
        button("Connect", 0, 0).no_random().tip("Starts and stops polling the price service"),
        combo("Mix Law", 8, 0, {"Basket", "Rotation", "Correlation"}).span(2).no_random()
            .tip("How the four shapes are combined"),
        toggle("Bipolar", 7, 1, {"Unipolar", "Bipolar"}).no_random()
            .tip("Output from -1 to 1 (on) or from 0 to 1 (off)"),
    };
    // Labels count from 1 while the defaults table counts from 0: for s = 2 this makes "Symbol 3"
    // with index 3 and the default at table position 2. The table needs at least four entries.
    for (int s = 0; s < 4; ++s) {
        ParamSpec symbol = combo(QStringLiteral("Symbol %1").arg(s + 1), 1 + s,
                                 constant_index("MARKET_TICKER_DEFAULT_INDICES", s), coins)
                               .span(2).no_random()
                               .tip(QStringLiteral("Coin that drives shape %1").arg(s + 1));
        // Starts a row at s = 0 and s = 2, which puts two of the double-width combos on each. The
        // call has to come before push_back, because the vector receives a copy.
        if (s % 2 == 0) symbol.row();
        params.push_back(symbol);
    }
    // A second loop, rather than one shared with the symbols, keeps the four waves together on a
    // single row below them. Wave n belongs to Symbol n through the shared counter; their indexes
    // lie ten apart, such as 3 and 13 for the third pair.
    for (int s = 0; s < 4; ++s) {
        ParamSpec wave = combo(QStringLiteral("Wave %1").arg(s + 1), 11 + s, 0, feed_shapes())
                             .no_random()
                             .tip(QStringLiteral("Shape that coin %1 drives").arg(s + 1));
        // Only the first wave opens a row, so the other three follow on the same one.
        if (s == 0) wave.row();
        params.push_back(wave);
    }
    // The interval is limited to whole seconds from 5 to 300, and the lower limit keeps the module
    // from polling the price service more than once in five seconds.
    params.push_back(knob("Interval", 5, 30, 5, 300, "s").log_taper().integer().row().no_random()
                         .tip("Seconds between price polls"));
    params.push_back(knob("Window", 6, 32, 4, 256).integer().no_random()
                         .tip("Price samples behind trend and volatility"));
    params.push_back(knob("Time Scale", 15, 1, 0.01, 64, "x").log_taper().no_random()
                         .tip("Speeds the whole motion up or down"));
    params.push_back(knob("Reactivity", 10, 1, 0, 1).no_random()
                         .tip("0: a plain oscillator; 1: fully price-driven"));
    params.push_back(knob("Smooth", 9, 0.2, 0, 1).no_random().tip("Output slew"));
    return params;
}

// Two orders matter here. Each city adds five entries, so its City, Cycle, Weight, Enable and Wave
// stand at list positions 5c to 5c + 4, while their indexes run in blocks by kind: 0, 4, 8, 16 and
// 45, each plus c. For the third city, c = 2, the positions are 10 to 14 and the indexes 2, 6, 10,
// 18 and 47. Nothing may be inserted ahead of or between the groups, or the positions shift.
std::vector<ParamSpec> world_clock_params() {
    const QStringList cities = constant_texts("WORLD_CLOCK_CITY_OPTIONS");
    const QStringList cycles = constant_texts("WORLD_CLOCK_CYCLE_OPTIONS");
    const QStringList shapes = constant_texts("WORLD_CLOCK_SHAPE_OPTIONS");
    std::vector<ParamSpec> params;
    // Four groups of five in city order; the world-clock sync reads City, Cycle
    // and Enable by position.
    for (int c = 0; c < 4; ++c) {
        // The label number is one higher than c, which still counts the indexes and the table of
        // default cities from 0.
        const QString n = QString::number(c + 1);
        params.push_back(combo("City " + n, c, constant_index("WORLD_CLOCK_DEFAULT_CITY_INDICES", c), cities)
                             .row().span(2).no_random().tip("City whose local time and weather drive wave " + n));
        // Every city starts on option 1, the second entry of the cycle table, so reordering that
        // table changes the default time span.
        params.push_back(combo("Cycle " + n, 4 + c, 1, cycles).no_random()
                             .tip("Time span of one wave cycle"));
        params.push_back(knob("Weight " + n, 8 + c, 1, 0, 1, "%").no_random()
                             .tip("Share of this city in the mix"));
        // Index 16 + c does not follow on from Weight, which ends at 11; the numbers 12 to 15 are
        // not used in this list. The entry must stay fourth in its group, as it is one of those
        // found by position.
        params.push_back(toggle("Enable " + n, 16 + c, 1, off_on()).no_random()
                             .tip("Takes the city into the mix; its clock keeps running when off"));
        // Waves have indexes 45 to 48, above that of Weather at 44, although they stand inside the
        // city groups. The index says nothing about the place in the list.
        params.push_back(combo("Wave " + n, 45 + c, 0, shapes).no_random()
                             .tip("Shape of this city's wave"));
    }
    // The controls from here on apply to the mix of the four cities and follow the last group,
    // from list position 20.
    params.push_back(combo("Mix Law", 20, 0, constant_texts("WORLD_CLOCK_LAW_OPTIONS")).row().no_random()
                         .tip("How the four waves are mixed"));
    // At the upper end, a day of 86400 seconds divided by 1440 passes in 60 seconds. The
    // logarithmic taper leaves usable travel for the small factors near real time.
    params.push_back(knob("Time-Scale", 21, 1, 1, 1440, "\u00d7").log_taper().no_random()
                         .tip("Multiplies the flow of time: 1 is real time, 1440 turns a day into a minute"));
    params.push_back(knob("Smooth", 22, 0, 0, 1, "%").no_random().tip("Output slew"));
    // Here 0 means bipolar, the reverse of the Market Ticker's Bipolar toggle, where 1 does. Both
    // modules start out bipolar, so the defaults differ as well; do not copy one line over the
    // other.
    params.push_back(toggle("Shape", 23, 0, {"Bipolar", "Unipolar"}).no_random()
                         .tip("Output from -1 to 1 (off) or from 0 to 1 (on)"));
    params.push_back(knob("Weather", 44, 0, 0, 1, "%").no_random()
                         .tip("How far the weather shapes the signal"));
    return params;
}

// The conditions count the Radio Mode options from 0: NFM, WFM, USB, LSB, AM, CW. De-emphasis
// appears for WFM (1) only. The four bandwidth knobs share slot 30 and have one mode each, so at
// most one is shown, and NFM and WFM show none. With the default mode 2 that is "USB BW" at 3 kHz.
// Changing the order of the modes means changing these numbers too.
std::vector<ParamSpec> rtl_sdr_params() {
    // Options are chosen by index, so Tune Step 3 is "1 kHz" and not 3 Hz. The centre frequency is
    // a text field because it accepts unit letters, and its default "10M" stands for 10 MHz.
    return {
        button("Power", 0, 0).no_random().tip("Starts and stops the receiver"),
        combo("Device", 2, 0, {"SDR 1", "SDR 2", "SDR 3", "SDR 4"}).no_random()
            .tip("Dongle to open"),
        toggle("Bias-T", 12, 0, off_on()).no_random().tip("Feeds DC power to an active antenna"),
        knob("PPM", 14, 0, -200, 200, "ppm").integer().no_random()
            .tip("Crystal correction in parts per million"),
        knob("Squelch", 10, -100, -100, 0, "dB").no_random()
            .tip("Mutes signals below this level; -100 dB passes everything"),
        knob("Gain", 3, 0.5, 0, 1, "%").row().no_random()
            .tip("Tuner gain over its whole range; ignored while Tuner AGC is on"),
        toggle("Tuner AGC", 4, 0, off_on()).no_random().tip("Automatic tuner gain"),
        toggle("RTL AGC", 13, 0, off_on()).no_random().tip("Digital gain control of the receiver chip"),
        toggle("Direct Samp", 5, 0, off_on()).no_random()
            .tip("Direct sampling for shortwave below about 24 MHz"),
        combo("De-emphasis", 11, 1, {"Off", "50 us", "75 us"}).show("Radio Mode", {1}).no_random()
            .tip("FM de-emphasis time constant"),
        string_combo("Preset", 6, "").row().span(3).save_preset().no_random()
            .tip("Stored stations; picking one sets frequency and mode"),
        line_edit("Center Freq", 7, "10M").row().span(2).with_steppers().no_random()
            .tip("Frequency in Hz, with an optional unit letter (\"4625k\", \"100.3M\")"),
        combo("Tune Step", 8, 3,
              {"1 Hz", "10 Hz", "100 Hz", "1 kHz", "10 kHz", "100 kHz", "1 MHz", "10 MHz"})
            .no_random().tip("Step of the frequency arrows"),
        combo("Radio Mode", 9, 2, {"NFM", "WFM", "USB", "LSB", "AM", "CW"}).no_random()
            .tip("Demodulation"),
        knob("AM BW", 15, 5, 2.5, 8, "kHz").show("Radio Mode", {4}).in_slot(30).no_random()
            .tip("AM bandwidth"),
        knob("USB BW", 16, 3, 1.2, 3.5, "kHz").show("Radio Mode", {2}).in_slot(30).no_random()
            .tip("USB bandwidth"),
        knob("LSB BW", 17, 3, 1.2, 3.5, "kHz").show("Radio Mode", {3}).in_slot(30).no_random()
            .tip("LSB bandwidth"),
        knob("CW BW", 18, 1.5, 0.1, 1.5, "kHz").show("Radio Mode", {5}).in_slot(30).no_random()
            .tip("CW bandwidth"),
    };
}

// Numbers 49 parameters without a gap: Slot is 0, the eight axes take four each from 1 to 32, and
// the eight buttons two each from 33 to 48. An added axis would run into the button numbers, so
// the base of 33 would have to move with it.
std::vector<ParamSpec> game_controller_params() {
    std::vector<ParamSpec> params = {
        combo("Slot", 0, 0, controller_slots()).tip("Controller slot to follow"),
    };
    // The order differs from the outlets of the Game Controller: the D-pad comes right after the
    // triggers here, but after the buttons there. DPUD is axis 6 and outlet 14, both counted from
    // 0, so the two lists cannot be matched by position.
    const char* axes[] = {"LX", "LY", "RX", "RY", "LT", "RT", "DPUD", "DPLR"};
    // Runs parallel to axes and needs the same eight entries. Sticks get the widest dead zone,
    // triggers a smaller one, and the D-pad none.
    const double dead[] = {0.05, 0.05, 0.05, 0.05, 0.02, 0.02, 0, 0};
    // Each axis fills one row with four knobs and toggles. For RX, k = 2, the indexes are 9 for
    // Dead, 10 for Cent, 11 for Range and 12 for Flip.
    for (int k = 0; k < 8; ++k) {
        const QString a = QString::fromLatin1(axes[k]);
        params.push_back(knob(a + " Dead", 1 + 4 * k, dead[k], 0, 1, "%").row()
                             .tip("Dead zone around rest"));
        params.push_back(knob(a + " Cent", 2 + 4 * k, 0, -1, 1).tip("Output centre"));
        params.push_back(knob(a + " Range", 3 + 4 * k, 1, -2, 2)
                             .tip("Output multiplier; negative values mirror"));
        params.push_back(toggle(a + " Flip", 4 + 4 * k, 0, off_on()).tip("Inverts the axis"));
    }
    const char* buttons[] = {"A", "B", "X", "Y", "LB", "RB", "LTh", "RTh"};
    // Mode gets the odd index and Flip the even one after it: button X, j = 2, has 37 and 38.
    for (int j = 0; j < 8; ++j) {
        const QString b = QString::fromLatin1(buttons[j]);
        ParamSpec mode = combo(b + " Mode", 33 + 2 * j, 0, {"Moment", "Toggle", "Pulse"})
                             .tip("Moment follows the press, Toggle flips on each press, "
                                  "Pulse gives one block");
        // A row opens at every second button, so it holds two buttons with Mode and Flip each.
        if (j % 2 == 0) mode.row();
        params.push_back(mode);
        params.push_back(toggle(b + " Flip", 34 + 2 * j, 0, off_on()).tip("Inverts the button"));
    }
    return params;
}

// Follows the same scheme as the controller axes, four indexes per axis after Slot, so ten axes
// reach index 40. The fingers' pressed states have outlets but no parameters. They also shift the
// outlets: T2X is axis 8 here, yet its outlet is number 9 counted from 0, because TPAD1 ON comes
// before it.
std::vector<ParamSpec> game_sensors_params() {
    std::vector<ParamSpec> params = {
        combo("Slot", 0, 0, controller_slots()).tip("Controller slot to follow"),
    };
    const char* axes[] = {"GyX", "GyY", "GyZ", "AcX", "AcY", "AcZ", "T1X", "T1Y", "T2X", "T2Y"};
    for (int k = 0; k < 10; ++k) {
        const QString a = QString::fromLatin1(axes[k]);
        // The default dead zone is 0 for each sensor axis, so small readings pass until the user
        // raises it.
        params.push_back(knob(a + " Deadzone", 1 + 4 * k, 0, 0, 1, "%").row()
                             .tip("Dead zone around rest"));
        params.push_back(knob(a + " Center", 2 + 4 * k, 0, -1, 1).tip("Added to the output last"));
        params.push_back(knob(a + " Range", 3 + 4 * k, 1, -2, 2, "x").tip("Output multiplier"));
        params.push_back(toggle(a + " Flip", 4 + 4 * k, 0, off_on()).tip("Inverts the axis"));
    }
    return params;
}

// Message c is shown while the Count (option index + 1) is at least c.
std::vector<ParamSpec> osc_message_params(const QString& address_prefix) {
    // The caller's list must contain a combo named "Count" whose options start at 1, as the
    // visibility of each line depends on it.
    std::vector<ParamSpec> params;
    for (int c = 1; c <= 16; ++c) {
        // Indexes run from 3 to 18, which leaves 0 to 2 and 19 to the caller. The range of c - 1
        // to 15 lists the Count options that show the line: message 1 has 0 to 15 and is visible
        // throughout, message 16 has 15 alone. With Count at option 3, which means four channels,
        // messages 1 to 4 appear.
        ParamSpec message = line_edit(QStringLiteral("Message %1").arg(c), 2 + c,
                                      address_prefix + QString::number(c))
                                .show("Count", index_range(c - 1, 15))
                                .span(2).no_random()
                                .tip(QStringLiteral("OSC address of channel %1").arg(c));
        // Odd numbers open a row, so messages stand in pairs: 1 and 2, then 3 and 4.
        if (c % 2 == 1) message.row();
        params.push_back(message);
    }
    return params;
}

// Names ports from 1 up to and including count; a count of 0 gives an empty list. The prefix is
// used as it is, so the space in "Out " has to come from the caller.
std::vector<PortSpec> numbered_controls(const QString& prefix, int count) {
    std::vector<PortSpec> ports;
    for (int c = 1; c <= count; ++c) ports.push_back(control(prefix + QString::number(c)));
    return ports;
}

// The long parameter lists are built by functions of their own, which keeps ports and texts
// readable here. The three modules have no inlets: their signals come from a network service, the
// clock and weather, or a radio dongle.
std::vector<CatalogueItem> data_stream_modules() {
    return {
        blueprint("Market Ticker", 700, {flag::no_randomizer, flag::extra_width_col},
                  describe("One control signal that four free-running shapes make together, each "
                           "steered by the price movement (trend, volatility, pulse) of one coin "
                           "polled from the CoinGecko price service.",
                           {}, {{"Market", "the combined control signal"}}),
                  {}, {control("Market")}, market_ticker_params()),

        blueprint("World Clock", 903, {flag::no_randomizer},
                  describe("One slow control signal woven from four US cities: each city's wave runs "
                           "at the phase of its local time within a chosen cycle, shaped by its live "
                           "weather, and the four are mixed by one law.",
                           {}, {{"Out", "the mixed control signal"}}),
                  {}, {control("Out")}, world_clock_params()),

        blueprint("RTL-SDR Radio", 901, {flag::no_export, flag::no_randomizer, flag::wide_module},
                  describe("A radio receiver on an RTL-SDR dongle, reached through rtl_tcp: the "
                           "demodulated audio leaves at L and R, the spectrum at RF.",
                           {},
                           {{"L", "demodulated audio"},
                            {"R", "the same audio"},
                            {"RF", "spectrum for the Radio mode of a Display Multimode"}}),
                  {}, {audio("L"), audio("R"), spectrum("RF")}, rtl_sdr_params()),
    };
}

// Ports are listed one by one because their names follow no number pattern. Their texts are
// grouped instead, so one description line such as "LX, LY, RX, RY" covers several outlets; a
// renamed port has to be changed in both places.
std::vector<CatalogueItem> input_device_modules() {
    return {
        blueprint("Game Controller", 540, {flag::no_export, flag::no_randomizer},
                  describe("The live state of the game controller in one of four slots: sticks and "
                           "D-pad from -1 to 1, triggers from 0 to 1, buttons 0 or 1.",
                           {},
                           {{"LX, LY, RX, RY", "left and right stick axes"},
                            {"LTRIG, RTRIG", "left and right triggers"},
                            {"A, B, X, Y, LB, RB", "face and shoulder buttons"},
                            {"LTHUMB, RTHUMB", "stick buttons"},
                            {"DPUD, DPLR", "D-pad up/down and left/right"}}),
                  {},
                  {control("LX"), control("LY"), control("RX"), control("RY"), control("LTRIG"),
                   control("RTRIG"), control("A"), control("B"), control("X"), control("Y"),
                   control("LB"), control("RB"), control("LTHUMB"), control("RTHUMB"),
                   control("DPUD"), control("DPLR")},
                  game_controller_params()),

        blueprint("Game Sensors", 541, {flag::no_export},
                  describe("The motion sensors and touchpad of the controller in one of four slots: "
                           "gyroscope and accelerometer scaled to about -1 to 1, and two touchpad "
                           "fingers with position and pressed state.",
                           {},
                           {{"Gyro X, Gyro Y, Gyro Z", "rotation rates"},
                            {"Accel X, Accel Y, Accel Z", "accelerations, gravity included"},
                            {"TPAD1 X, TPAD1 Y", "first finger position (top = +1)"},
                            {"TPAD1 ON", "first finger pressed"},
                            {"TPAD2 X, TPAD2 Y", "second finger position"},
                            {"TPAD2 ON", "second finger pressed"}}),
                  {},
                  {control("Gyro X"), control("Gyro Y"), control("Gyro Z"), control("Accel X"),
                   control("Accel Y"), control("Accel Z"), control("TPAD1 X"), control("TPAD1 Y"),
                   control("TPAD1 ON"), control("TPAD2 X"), control("TPAD2 Y"), control("TPAD2 ON")},
                  game_sensors_params()),
    };
}

// Client and server lists are put together first, since each joins four fixed entries with sixteen
// generated ones. Both use indexes 0 to 19 once each, with Count at 19, above the messages. The
// sixteen ports are declared in full whatever Count says.
std::vector<CatalogueItem> open_sound_modules() {
    std::vector<ParamSpec> client = {
        button("Listen", 0, 0).no_random().tip("Starts and stops listening"),
        combo("Count", 19, 0, count_options(1, 16)).no_random().tip("Number of outlets"),
        knob("Port", 1, 8000, 0, 65535).integer().no_random().tip("UDP port to listen on"),
        line_edit("Listen IP", 2, "").span(2).no_random()
            .tip("Interface address; empty listens on every interface"),
    };
    // The temporary vector lives until the loop ends, so the references stay valid while each
    // entry is copied. The prefix gets the channel number appended, which makes the first default
    // address "/1/fader1" and the last "/1/fader16".
    for (ParamSpec& m : osc_message_params("/1/fader")) client.push_back(m);

    // Same index layout as the client, with the opposite direction. The default target is the
    // loopback address, so messages stay on this machine until another address is entered.
    std::vector<ParamSpec> server = {
        button("Transmit", 0, 0).no_random().tip("Starts and stops sending"),
        combo("Count", 19, 0, count_options(1, 16)).no_random().tip("Number of inlets"),
        knob("Port", 1, 8000, 0, 65535).integer().no_random().tip("UDP port to send to"),
        line_edit("Target IP", 2, "127.0.0.1").span(2).no_random().tip("Address to send to"),
    };
    for (ParamSpec& m : osc_message_params("/dev/tovra/fader")) server.push_back(m);

    // Client and server start switched off, while the monitor's Listen button has a default of 1.
    // The monitor has neither inlets nor outlets, as its log is its only output.
    return {
        blueprint("OSC Client xN", 600,
                  {flag::no_randomizer, flag::collapse_hidden_rows, flag::wide_module},
                  describe("Listens on a UDP port and puts out, at each outlet, the latest numeric "
                           "value of the messages whose address contains that outlet's Message text.",
                           {}, {{"Out 1 ... Out 16", "latest value of each Message address"}}),
                  {}, numbered_controls("Out ", 16), client),

        blueprint("OSC Monitor", 602, {flag::no_randomizer},
                  describe("A scrolling log of the OSC messages that arrive on a UDP port.", {}, {}),
                  {}, {},
                  {
                      button("Listen", 0, 1).no_random().tip("Starts and stops listening"),
                      trigger("Clear", 1).no_random().tip("Empties the log"),
                      knob("Port", 2, 8000, 0, 65535).integer().no_random().tip("UDP port to listen on"),
                      toggle("Prune", 3, 0).row().no_random()
                          .tip("Drops a message identical to the one before"),
                      toggle("Timestamps", 4, 0).no_random().tip("Puts the local time in front of each line"),
                      toggle("Arg Types", 5, 0).no_random().tip("Shows the type-tag string"),
                      line_edit("Listen IP", 6, "").row().span(3).no_random()
                          .tip("Interface address; empty listens on every interface"),
                      line_edit("Address Filter", 7, "").row().span(3).no_random()
                          .tip("Logs only addresses that contain this text"),
                  }),

        blueprint("OSC Server xN", 601,
                  {flag::no_randomizer, flag::collapse_hidden_rows, flag::wide_module},
                  describe("Sends each inlet's value as an OSC message over UDP to its Message address "
                           "at Target IP and Port.",
                           {{"In 1 ... In 16", "value sent to each Message address"}}, {}),
                  numbered_controls("In ", 16), {}, server),
    };
}

// The listed ports match the default Count, option 0, which is one channel. The scaling follows
// the number of voices: with a polyphony of 4 the sum is multiplied by 1/2, with 16 by 1/4, which
// limits how much louder many voices get.
std::vector<CatalogueItem> poly_modules() {
    return {
        blueprint("Poly To Mono", 12, {flag::poly_absorber},
                  describe("Up to sixteen channels, each summing the voices of its polyphonic inlet "
                           "to one mono outlet, scaled by 1/\u221a(polyphony), through a Clean or Warm "
                           "output stage.",
                           {{"Poly", "polyphonic signal (Poly 1, Poly 2 ... with several channels)"}},
                           {{"Mono", "the voices summed (Mono 1, Mono 2 ...)"}}),
                  {audio("Poly")}, {audio("Mono")},
                  {
                      combo("Count", 0, 0, count_options(1, 16)).tip("Number of channels"),
                      combo("Type", 1, 0, {"Clean", "Warm"}).no_snapshot().no_random()
                          .tip("Clean: hard limit; Warm: tanh saturation"),
                  }),
    };
}

// Shared by the audio and the MIDI variant, so a change here reaches both. Mode depends on Type
// option 1, the transmitter, and stays hidden for a receiver, which is the default.
std::vector<ParamSpec> wireless_params() {
    return {
        combo("Type", 0, 0, {"Rx", "Tx"}).no_random().tip("Receiver or transmitter"),
        combo("Mode", 1, 0, {"Down", "Up"}).show("Type", {1}).no_random()
            .tip("Down: into deeper capsules; Up: to enclosing layers"),
        combo("Count", 2, 0, count_options(1, 16)).no_random().tip("Number of channels"),
        led("Status", 3).tip("Lit while a partner of the same name is linked"),
    };
}

// The port lists describe the default state, a receiver with one channel: no inlet and a single
// outlet "1". Changing the default Type or Count in wireless_params() would call for other ports
// here. The variants differ in port type and in force_poly, which only the MIDI one has.
std::vector<CatalogueItem> wireless_modules() {
    return {
        blueprint("Wireless", 300, {flag::no_randomizer, flag::collapse_hidden_rows},
                  describe("A cable-free audio link across canvas layers: a transmitter and a "
                           "receiver that bear the same module name connect without a wire.",
                           {{"1 ... 16", "channels sent (transmitter)"}},
                           {{"1 ... 16", "channels received (receiver)"}}),
                  {}, {audio("1")}, wireless_params()),

        blueprint("MIDI Wireless", 324,
                  {flag::force_poly, flag::no_randomizer, flag::collapse_hidden_rows},
                  describe("The same cable-free link as Wireless, for MIDI.",
                           {{"1 ... 16", "MIDI sent (transmitter)"}},
                           {{"1 ... 16", "MIDI received (receiver)"}}),
                  {}, {midi("1")}, wireless_params()),
    };
}

}  // namespace

// Wraps each group of modules in a named subcategory, so the result is a two-level list, where
// catalogue_filters() returns its modules directly. A new module goes into one of the group
// functions; a new group also needs a line here.
std::vector<CatalogueItem> catalogue_io() {
    return {
        subcategory("Audio", audio_modules()),
        subcategory("Capsule", capsule_modules()),
        subcategory("Data Streams", data_stream_modules()),
        subcategory("Input Devices", input_device_modules()),
        subcategory("Open Sound", open_sound_modules()),
        subcategory("Poly", poly_modules()),
        subcategory("Wireless", wireless_modules()),
    };
}

}  // namespace duderev::catalogue
