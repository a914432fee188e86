// Writes one line through the plug-in's log and exits: the log file opens
// once per process, so each safety case runs in a fresh one.
#include "log.h"

int main(int argc, char** argv) {
    sorvanta::brlog("%s", argc > 1 ? argv[1] : "probe");
    return 0;
}
