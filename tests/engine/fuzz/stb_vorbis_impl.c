/* stb_vorbis built into the fuzzer, so the sanitizers watch it too. */
#include "stb_vorbis.h"
