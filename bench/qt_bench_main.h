// The main program of the benchmarks that paint with Qt: the application
// object on the offscreen platform, with the toolkit's and the application's
// own files kept in a temporary home.
#pragma once

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <functional>

#include "app/application.h"

namespace duderev::bench {

// Runs the registered benchmarks; `before` registers more once the
// application exists.
inline int run_qt_benchmarks(int argc, char** argv, const std::function<void()>& before = {}) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    qunsetenv("XDG_DOCUMENTS_DIR");
    DuderevApplication app(argc, argv);
    if (before) before();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace duderev::bench
