// The on-face keyboard and the shared sample-folder listing.
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine_src/src/modules/samplers/sample_listing.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/keyboard_item.h"

namespace duderev::test {
namespace {

namespace fs = std::filesystem;
namespace listing = tovra::sample_listing;
using faces::KeyboardItem;

class FacesKit2Test : public QtFixture {};

void send_mouse(QGraphicsScene& scene, QGraphicsItem* item, QEvent::Type type, QPointF local,
                Qt::MouseButton button = Qt::LeftButton) {
    QGraphicsSceneMouseEvent e(type);
    e.setButton(type == QEvent::GraphicsSceneMouseMove ? Qt::NoButton : button);
    e.setButtons(type == QEvent::GraphicsSceneMouseRelease ? Qt::NoButton : Qt::MouseButtons(button));
    e.setPos(local);
    e.setScenePos(item->mapToScene(local));
    scene.sendEvent(item, &e);
}

TEST_F(FacesKit2Test, KeyboardKeysAndNoteRanges) {
    KeyboardItem kb(nullptr);
    EXPECT_EQ(kb.octaves, 2);
    EXPECT_EQ(kb.WHITE_KEYS.size(), 15);
    EXPECT_EQ(kb.BLACK_KEYS.size(), 10);
    EXPECT_EQ(kb._key_rects.size(), 25);
    struct Case {
        int octaves, shift, low, high;
    };
    const Case cases[] = {{1, 0, 60, 72}, {2, 0, 48, 72}, {3, 0, 48, 84}, {3, 3, 84, 120}, {1, -3, 24, 36},
                          {3, -3, 12, 48}, {3, 7, 127, 127}};
    for (const Case& c : cases) {
        kb.set_params(c.octaves, c.shift);
        EXPECT_EQ(kb.note_of(kb.WHITE_KEYS.first()), c.low) << c.octaves << " " << c.shift;
        EXPECT_EQ(kb.note_of(kb.WHITE_KEYS.last()), c.high) << c.octaves << " " << c.shift;
        EXPECT_EQ(kb._key_rects.size(), c.octaves * 12 + 1);
    }
    // Geometry of the 2-octave keyboard in 240 x 80: white keys 232 / 15 wide.
    kb.set_params(2, 0);
    const double ww = 232.0 / 15;
    EXPECT_DOUBLE_EQ(kb._key_rects.value(0).left(), 4.0);
    EXPECT_DOUBLE_EQ(kb._key_rects.value(2).left(), 4.0 + ww);
    EXPECT_DOUBLE_EQ(kb._key_rects.value(1).left(), 4.0 + ww - 0.65 * ww / 2);
    EXPECT_DOUBLE_EQ(kb._key_rects.value(1).height(), 0.6 * 72);
    // A black key wins where it overlaps a white key; the frame hits nothing.
    EXPECT_EQ(kb.note_at(QPointF(4.0 + ww - 1, 10)), 49);
    EXPECT_EQ(kb.note_at(QPointF(4.0 + ww - 1, 70)), 48);
    EXPECT_EQ(kb.note_at(QPointF(2, 40)), -1);
    EXPECT_EQ(kb.note_at(QPointF(100, 78)), -1);
}

TEST_F(FacesKit2Test, KeyboardMouseGestures) {
    QGraphicsScene scene;
    auto* kb = new KeyboardItem(nullptr);
    scene.addItem(kb);
    QSignalSpy pressed(kb, &KeyboardItem::note_pressed);
    QSignalSpy released(kb, &KeyboardItem::note_released);
    const double ww = 232.0 / 15;
    auto white = [&](int j) { return QPointF(4 + ww * j + ww / 2, 70); };

    // A right press plays nothing.
    send_mouse(scene, kb, QEvent::GraphicsSceneMousePress, white(0), Qt::RightButton);
    EXPECT_EQ(pressed.count(), 0);

    // Press, drag across two keys, off the keys, back on, release.
    send_mouse(scene, kb, QEvent::GraphicsSceneMousePress, white(0));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(0));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(1));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, QPointF(100, 78));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(2));
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseRelease, white(2));
    auto notes = [](const QSignalSpy& spy) {
        QList<int> out;
        for (const auto& args : spy) out << args.at(0).toInt();
        return out;
    };
    EXPECT_EQ(notes(pressed), QList<int>({48, 50, 52}));
    EXPECT_EQ(notes(released), QList<int>({48, 50, 52}));
    EXPECT_FALSE(kb->current_key.has_value());

    // A press on the margin starts a note once the drag reaches a key;
    // leaving the item releases it.
    send_mouse(scene, kb, QEvent::GraphicsSceneMousePress, QPointF(1, 40));
    EXPECT_EQ(pressed.count(), 3);
    send_mouse(scene, kb, QEvent::GraphicsSceneMouseMove, white(14));
    EXPECT_EQ(notes(pressed).last(), 72);
    QGraphicsSceneHoverEvent leave(QEvent::GraphicsSceneHoverLeave);
    scene.sendEvent(kb, &leave);
    EXPECT_EQ(notes(released).last(), 72);
    EXPECT_FALSE(kb->current_key.has_value());
}

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

std::vector<std::string> relative_listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& f : listing::flatten_dir(root.string()))
        out.push_back(fs::path(f).lexically_relative(root).generic_string());
    return out;
}

TEST_F(FacesKit2Test, SampleTreeListsSubfoldersFirstInNaturalOrder) {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    for (const char* f : {"Kicks/k10.wav", "Kicks/k2.wav", "Snare.WAV", "a.wav", "Pads/Soft/p1.wav",
                          "Pads/notes.txt", ".wav", "Empty/x.aif"})
        touch(root / f);
    EXPECT_EQ(relative_listing(root), (std::vector<std::string>{"Kicks/k2.wav", "Kicks/k10.wav", "Pads/Soft/p1.wav",
                                                                "a.wav", "Snare.WAV"}));
}

TEST_F(FacesKit2Test, NameOrderTable) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {{"kick2.wav", "kick10.wav", true}, {"kick10.wav", "kick2.wav", false},
                          {"kick.wav", "kick2.wav", true},   {"Kick.wav", "kick.wav", false},
                          {"kick.wav", "Kick.wav", false},   {"a", "ab", true},
                          {"99999999999999999999x", "99999999999999999999y", true}};
    for (const Case& c : cases) EXPECT_EQ(listing::natural_less(c.a, c.b), c.less) << c.a << " " << c.b;
    // Ties break by bytes, the same on every side.
    EXPECT_TRUE(listing::name_order_less("Kick.wav", "kick.wav"));
    EXPECT_TRUE(listing::name_order_less("k02.wav", "k2.wav"));
}

TEST_F(FacesKit2Test, SampleTreeStopsAtLinkCyclesAndDepth) {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    touch(root / "A/a.wav");
    fs::create_directory_symlink(root, root / "A/loop");  // back to the root
    EXPECT_EQ(relative_listing(root), std::vector<std::string>{"A/a.wav"});

    fs::path deep = root / "D";
    for (int i = 0; i < listing::kMaxFolderDepth + 3; ++i) {
        deep /= "d";
        touch(deep / "s.wav");
    }
    const auto list = relative_listing(root / "D");
    EXPECT_EQ(int(list.size()), listing::kMaxFolderDepth);
}

}  // namespace
}  // namespace duderev::test
