/*
 * Defines the starting text of the two user-edited station lists as plain string constants, each
 * built from adjacent literals that the compiler joins into one block.
 */
#include "settings/user_preset_templates.h"

namespace duderev {

// The header's extern declaration gives this constant external linkage, which a namespace-level
// const would otherwise lack. Every line begins with #, so the text activates no station until the
// user removes one.
const char* const kRtlUserFileTemplate =
    "# RTL-SDR Radio - User station presets\n"
    "#\n"
    "# One station per line, in this exact format (all three fields quoted):\n"
    "#\n"
    "#     \"Friendly Name\", \"frequency\", \"mode\"\n"
    "#\n"
    "# frequency is unit-aware: \"9410k\", \"144.39M\", \"7.150M\" all work.\n"
    "# mode is one of: NFM, WFM, USB, LSB, AM, CW (leave \"\" to keep the\n"
    "# current mode and set only the frequency).\n"
    "#\n"
    "# Lines starting with # are ignored. Remove the # to activate a line.\n"
    "# Malformed lines are skipped, so a typo in one line won't affect the\n"
    "# others.\n"
    "#\n"
    "# Examples (remove the leading # to use):\n"
    "#     \"BBC World Service\", \"9410k\", \"AM\"\n"
    "#     \"2m Calling\", \"144.39M\", \"NFM\"\n"
    "#     \"40m SSB\", \"7.150M\", \"LSB\"\n";

// Takes two fields where the radio list takes three. Here too a new line needs its leading #.
const char* const kStreamUserFileTemplate =
    "# Audio Stream In - User URL list\n"
    "#\n"
    "# One station per line, in this exact format (both fields quoted):\n"
    "#\n"
    "#     \"Friendly Name\", \"https://host/path/stream\"\n"
    "#\n"
    "# Lines starting with # are ignored. Remove the # to activate a\n"
    "# line. Malformed lines are skipped, so a typo in one line won't\n"
    "# affect the others.\n"
    "#\n"
    "# Example (remove the leading # to use it):\n"
    "#     \"SomaFM Groove Salad\", \"http://ice1.somafm.com/groovesalad-128-mp3\"\n";

}  // namespace duderev
