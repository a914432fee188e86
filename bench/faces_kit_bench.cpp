// The face kit on the UI thread: one paint of each style family of the knob,
// switch and LED registries into a 32 x 32 image (each family's first style;
// the cost of "Default Green" is the yardstick), and the sample picker's walk
// of a folder tree of 2,000 files.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "qt_bench_main.h"

#include <functional>
#include <map>
#include <string>

#include "app/application.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/faces/button_styles.h"
#include "tools/generator_tovra_duderev/faces/knob_styles.h"
#include "tools/generator_tovra_duderev/faces/led_styles.h"

namespace {

using namespace duderev::faces;

// A style's family: its name without the last word (the colour).
QString family_of(const QString& style) {
    // "Default Green" gives "Default". A one-word name has no space, so the index is -1 and the
    // whole name is its own family; a space at index 0 does the same, which keeps the family from
    // being empty.
    const qsizetype space = style.lastIndexOf(' ');
    return space > 0 ? style.left(space) : style;
}

using Paint = std::function<void(const QString&, QPainter&, const QRectF&, int)>;

// One image serves all iterations, and the rising frame number lets the paint function vary its
// value or state from paint to paint.
void paint_style(benchmark::State& state, const QString& style, const Paint& paint) {
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    const QRectF rect(0, 0, 32, 32);
    int frame = 0;
    for (auto _ : state) {
        // The clear is part of the timed work. Without it, translucent and antialiased pixels
        // would build up over the earlier paints.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paint(style, p, rect, frame++);
        // The painter must finish with the image before its pixels are read below.
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}

void register_family_benchmarks(const char* registry, const QStringList& names, const Paint& paint) {
    std::map<QString, QString> first_of_family;
    // The map would iterate in alphabetical order, so this list keeps the registry's own order of
    // families.
    QStringList order;
    for (const QString& n : names) {
        const QString f = family_of(n);
        if (!first_of_family.count(f)) {
            first_of_family[f] = n;
            order << n;
        }
    }
    for (const QString& style : order) {
        const std::string label = std::string(registry) + "/" + style.toStdString();
        // Style and paint are captured by value because the benchmark runs after this function's
        // locals are gone.
        benchmark::RegisterBenchmark(label.c_str(), [style, paint](benchmark::State& s) { paint_style(s, style, paint); })
            ->Unit(benchmark::kMicrosecond);
    }
}

void register_paint_benchmarks() {
    register_family_benchmarks("knob", knob::style_names(), [](const QString& style, QPainter& p, const QRectF& r, int i) {
        // Steps through 0, 1/16 and so on up to 1, then wraps: frame 20 gives 3/16 = 0.1875.
        const double v = (i % 17) / 16.0;
        knob::paint_for_style(style, p, r, v, false, v, 0.0, 1.0);
    });
    register_family_benchmarks("button", button::style_names(),
                               [](const QString& style, QPainter& p, const QRectF& r, int i) {
                                   // Even frames pass false and odd ones true, so the time is an
                                   // average over both.
                                   button::paint_for_style(style, p, r, (i & 1) != 0, false, false);
                               });
    register_family_benchmarks("led", led::style_names(), [](const QString& style, QPainter& p, const QRectF& r, int i) {
        led::paint_for_style(style, p, r, (i & 1) != 0, false, false);
    });
}

// The picker's walk of 20 folders of 100 ".wav" files (with a few other files).
void BM_FlattenTree2000(benchmark::State& state) {
    // Removes the tree when it goes out of scope, on the early return too.
    QTemporaryDir dir;
    for (int f = 0; f < 20; ++f) {
        const QString folder = dir.path() + QStringLiteral("/Kit %1/Sub").arg(f);
        QDir().mkpath(folder);
        for (int i = 0; i < 100; ++i) {
            QFile file(folder + QStringLiteral("/hit %1.wav").arg(i));
            // Opening for writing is enough to create an empty file; the destructor closes it
            // before the next one.
            if (!file.open(QIODevice::WriteOnly)) {
                state.SkipWithError("cannot write the tree");
                return;
            }
        }
        QFile(folder + "/readme.txt").open(QIODevice::WriteOnly);
    }
    qsizetype listed = 0;
    for (auto _ : state) {
        const QStringList list = NodeFilePicker::_flatten_tree(dir.path());
        listed = list.size();
        benchmark::DoNotOptimize(list.constData());
    }
    state.counters["files"] = double(listed);
    // Counts listed files as items, so the reported rate is files per second.
    state.SetItemsProcessed(state.iterations() * listed);
}
BENCHMARK(BM_FlattenTree2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return duderev::bench::run_qt_benchmarks(argc, argv, register_paint_benchmarks); }
