// The main function of the benchmarks that need the application object: the
// offscreen platform, a temporary home so the toolkit's and the application's
// own files stay out of the real one, then the benchmarks.
#pragma once

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "app/application.h"

inline int run_qt_benchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    qunsetenv("XDG_DOCUMENTS_DIR");
    duderev::DuderevApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
