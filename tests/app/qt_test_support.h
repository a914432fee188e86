// Shared helpers for the application tests.
//
// Every Qt test calls duderev::test::qt_app() (or derives its fixture from
// QtFixture) before it touches Qt: it creates the one DuderevApplication of
// the test program on the offscreen platform. TempHome points HOME and
// XDG_CONFIG_HOME at a fresh temporary folder for its lifetime, so the
// Documents location, and with it the per-user folder, never lies in the
// real home. QtFixture holds one TempHome per test.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/application.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::test {

class TempHome {
public:
    TempHome()
        : old_home_(qgetenv("HOME")), old_config_(qgetenv("XDG_CONFIG_HOME")), old_docs_(qgetenv("XDG_DOCUMENTS_DIR")) {
        qputenv("HOME", dir_.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (dir_.path() + "/.config").toLocal8Bit());
        qunsetenv("XDG_DOCUMENTS_DIR");
    }
    ~TempHome() {
        restore("HOME", old_home_);
        restore("XDG_CONFIG_HOME", old_config_);
        restore("XDG_DOCUMENTS_DIR", old_docs_);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir_.path(); }
    // The per-user folder the shell will use under this home.
    QString app_dir() const {
        return dir_.path() + "/Documents/" + node_constants::text("APP_NAME");
    }

private:
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull()) qunsetenv(name); else qputenv(name, value);
    }
    QTemporaryDir dir_;
    QByteArray old_home_, old_config_, old_docs_;
};

inline DuderevApplication& qt_app() {
    static DuderevApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static TempHome process_home;  // keeps the toolkit's own caches out of the real home
        static int argc = 1;
        static char arg0[] = "duderev_app_test";
        static char* argv[] = {arg0, nullptr};
        return new DuderevApplication(argc, argv);
    }();
    return *app;
}

// Delivers posted events, deferred deletes included.
inline void process_events() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// How far apart two images of one size are: the largest difference of a
// colour channel, and how many pixels differ in some channel by more than `by`.
struct ImageDifference {
    int worst = 0;
    int pixels = 0;
};
inline ImageDifference image_difference(const QImage& a, const QImage& b, int by = 0) {
    ImageDifference d;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int channel = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                          std::abs(qBlue(p) - qBlue(q))});
            d.worst = std::max(d.worst, channel);
            if (channel > by) ++d.pixels;
        }
    }
    return d;
}

// Runs the event loop until `done()` holds or `timeout_ms` pass.
template <class Pred>
bool wait_until(Pred done, int timeout_ms = 3000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

inline QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes `text` to `path`, making its folders first.
inline void write_text(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
}

// Creates the application object before any member of a fixture.
struct QtAppFirst {
    QtAppFirst() { qt_app(); }
};

class QtFixture : public ::testing::Test, private QtAppFirst {
protected:
    void TearDown() override {
        process_events();
        node_constants::reset_all();
    }
    TempHome home;
};

}  // namespace duderev::test
