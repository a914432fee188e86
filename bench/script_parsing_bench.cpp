// Reading a DSP Script text of 2,000 lines, as every Compile press and every
// forced recompile after a patch load does: sections, control lines, memory
// declarations, the automatic semicolons and the balance check.
#include <benchmark/benchmark.h>

#include <QString>

#include "tools/generator_tovra_duderev/faces/script_parsing.h"

namespace {

// Builds a script with a fixed header followed by body lines until the count reaches the requested
// number; a request of 112 or fewer gets the header alone.
QString long_script(int lines) {
    QString text = QStringLiteral("@config\npoly = false\n");
    for (int i = 0; i < 8; ++i) text += QStringLiteral("@param knob k%1 \"K%1\" 0.5 0 1\n").arg(i);
    text += QStringLiteral("@memory\n");
    for (int i = 0; i < 100; ++i)
        text += i % 2 ? QStringLiteral("var m%1 := %1.25e-3;\n").arg(i) : QStringLiteral("var m%1 := sr / %1;\n").arg(i + 1);
    text += QStringLiteral("array buf[48000];\n@process\n");
    // The header is counted as 112 lines, so a request for 2000 adds 1888 body lines, 472 of each
    // of the four kinds.
    int written = 112;
    for (int i = 0; written < lines; ++i, ++written) {
        switch (i % 4) {
            // The assignments inside the braces have no semicolons, which gives the automatic
            // insertion work to do.
            case 0: text += QStringLiteral("if (in1 > m%1) { out1 := in1 * k%2 } else { out1 := 0 }\n").arg(i % 100).arg(i % 8); break;
            // The lone closing bracket sits in a comment and must not count towards the balance,
            // or the parse benchmark below reports an error.
            case 1: text += QStringLiteral("// step %1 (a comment with a ) bracket\n").arg(i); break;
            // The modulo keeps the index within the 48000 elements declared for buf.
            case 2: text += QStringLiteral("buf[%1] := clamp(-1, (in2 + buf[%1]) * 0.5, 1);\n").arg(i % 48000); break;
            default: text += QStringLiteral("out2 := out2 + sin(2 * pi * m%1 * beat);\n").arg(i % 100); break;
        }
    }
    return text;
}

void BM_ParseDspScript2000Lines(benchmark::State& state) {
    const QString text = long_script(2000);
    for (auto _ : state) {
        const auto parsed = duderev::faces::parse_dsp_script(text);
        benchmark::DoNotOptimize(parsed.payload.proc_code.size());
        // A script that fails to parse cleanly would time a different path, so the run is reported
        // as an error instead.
        if (!parsed.errors.isEmpty()) state.SkipWithError("unexpected balance error");
    }
    state.counters["lines"] = 2000;
    state.counters["chars"] = double(text.size());
}
BENCHMARK(BM_ParseDspScript2000Lines)->Unit(benchmark::kMicrosecond);

void BM_SemicolonsAndBalance2000Lines(benchmark::State& state) {
    // One full parse, outside the timing, supplies the process section, so the loop measures just
    // the two passes, with the balance check reading the output of the semicolon pass.
    const QString text = duderev::faces::parse_dsp_script(long_script(2000)).payload.proc_code;
    for (auto _ : state) {
        const QString fixed = duderev::faces::_auto_inject_semicolons(text);
        benchmark::DoNotOptimize(duderev::faces::_validate_balanced(fixed, QStringLiteral("@process")));
    }
}
BENCHMARK(BM_SemicolonsAndBalance2000Lines)->Unit(benchmark::kMicrosecond);

void BM_ParseMidiScript2000Lines(benchmark::State& state) {
    QString text;
    for (int i = 0; i < 8; ++i) text += QStringLiteral("-- @param knob k%1 \"K%1\" 0.5 0 1\n").arg(i);
    // Every third line is a plain comment with the same prefix as the control lines; the others
    // are assignments, so i = 10 gives x10 = tovra.params.k2 * 10.
    for (int i = 8; i < 2000; ++i)
        text += i % 3 ? QStringLiteral("local x%1 = tovra.params.k%2 * %1\n").arg(i).arg(i % 8)
                      : QStringLiteral("-- note %1\n").arg(i);
    for (auto _ : state) benchmark::DoNotOptimize(duderev::faces::parse_midi_script(text).controls.size());
}
BENCHMARK(BM_ParseMidiScript2000Lines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
