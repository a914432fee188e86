// Puts the knob, switch, LED and trigger style registries behind the face kit's
// painter hooks and the theme editor's style lists.
#pragma once

namespace duderev::faces {

// Installs the registries' painters and name lists; harmless to repeat.
void install_style_registries();
// Rebuilds the theme-derived caches of all four registries (after a theme
// change has overwritten the colour constants).
void rebuild_style_palettes();

}  // namespace duderev::faces
