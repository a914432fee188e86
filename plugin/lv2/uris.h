// The bundle's URIs and port layout, shared by the plug-in and its editor.
#pragma once

#define SORVANTA_BRIDGE_URI "urn:tovralorvi:SorvantaBridge"
#define SORVANTA_BRIDGE_UI_URI SORVANTA_BRIDGE_URI "#ui"
// Editor commands: atom objects of these types on the control port.
#define SORVANTA_BRIDGE_TAKE_OVER SORVANTA_BRIDGE_URI "#TakeOver"
#define SORVANTA_BRIDGE_REFRESH_NAMES SORVANTA_BRIDGE_URI "#RefreshNames"
// A slot value that the application moved, as a patch:Set property.
#define SORVANTA_BRIDGE_SLOT_PREFIX SORVANTA_BRIDGE_URI "#slot_"

namespace sorvanta::lv2 {

enum Port : unsigned {
    kOutLeft = 0,
    kOutRight = 1,
    kControl = 2,   // atom input: MIDI, time:Position, editor commands
    kNotify = 3,    // atom output: patch:Set of application moves
    kFreeWheel = 4, // lv2:freeWheeling (offline render)
    kLatency = 5,   // lv2:latency output, 0
    kState = 6,     // editor status output (EditorStatus)
    kFirstSlot = 7, // slot_0000 ... slot_0511
};

}  // namespace sorvanta::lv2
