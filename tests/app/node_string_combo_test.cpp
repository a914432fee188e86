// The payload combo of the module faces: rows from an injected provider,
// the transient row, silent rebuilds, the landing after a delete and the
// inline save flow in both save modes.
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_string_combo.h"

namespace duderev::test {
namespace {

using faces::NodeStringCombo;
using Rows = NodeStringCombo::Rows;

class NodeStringComboTest : public QtFixture {
protected:
    void SetUp() override {
        view = std::make_unique<QGraphicsView>(&scene);
        view->resize(320, 140);
        view->setSceneRect(0, 0, 300, 120);
    }
    void TearDown() override {
        view.reset();
        scene.clear();
        QtFixture::TearDown();
    }

    NodeStringCombo* make(bool savable = false, const QString& mode = "name", const QString& value = QString()) {
        auto* c = new NodeStringCombo("Preset", value, 6, "tip", nullptr, 3, savable, mode);
        scene.addItem(c);
        c->setPos(10, 10);
        return c;
    }
    NodeStringCombo::Provider provider() {
        return [this] {
            ++calls;
            return rows;
        };
    }
    static QStringList shown(NodeStringCombo* c) {
        QStringList out;
        for (int i = 0; i < c->combo->count(); ++i) out << c->combo->itemText(i);
        return out;
    }

    QGraphicsScene scene;
    std::unique_ptr<QGraphicsView> view;
    Rows rows = {{"Alpha", "1M\x1f" "AM"}, {"Bravo", "2M\x1f" "FM"}, {"Charlie", "3M\x1f"}};
    int calls = 0;
};

TEST_F(NodeStringComboTest, RowsTransientRowAndSilentRebuilds) {
    NodeStringCombo* c = make(false, "name", "9M\x1f" "CW");
    EXPECT_EQ(c->size(), QSizeF(195, 45));
    EXPECT_EQ(c->zValue(), 1000);
    EXPECT_EQ(c->combo->maxVisibleItems(), 12);
    QSignalSpy text(c, &faces::FaceControl::textChangedSignal);
    // Before a provider: the value changes, the face does not.
    c->update_value_external(QString("2M\x1f" "FM"));
    EXPECT_EQ(c->text_value, "2M\x1f" "FM");
    EXPECT_EQ(c->combo->count(), 0);
    c->set_populate_provider(provider());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(shown(c), (QStringList{"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(c->current_selected_name(), "Bravo");
    // A value that left the list shows as an extra, selected row.
    c->update_value_external(QString("7M\x1f" "USB"));
    EXPECT_EQ(shown(c), (QStringList{"Alpha", "Bravo", "Charlie", "7M\x1f" "USB"}));
    EXPECT_EQ(c->combo->currentIndex(), 3);
    EXPECT_EQ(c->current_selected_name(), "7M\x1f" "USB");
    EXPECT_EQ(c->current_value().toString(), "7M\x1f" "USB");
    // The same value again: nothing, not even a provider call.
    const int before = calls;
    c->update_value_external(QString("7M\x1f" "USB"));
    EXPECT_EQ(calls, before);
    // An empty value selects nothing.
    c->update_value_external(QString());
    EXPECT_EQ(c->combo->currentIndex(), -1);
    EXPECT_EQ(c->current_selected_name(), QString());
    EXPECT_EQ(text.count(), 0);

    // A user pick emits the payload; the transient row emits its text.
    c->update_value_external(QString("5M"));
    c->combo->setCurrentIndex(0);
    ASSERT_EQ(text.count(), 1);
    EXPECT_EQ(text[0][0].toInt(), 6);
    EXPECT_EQ(text[0][1].toString(), "1M\x1f" "AM");
    c->combo->setCurrentIndex(3);
    EXPECT_EQ(text.last()[1].toString(), "5M");
    c->combo->setCurrentIndex(3);  // already current
    EXPECT_EQ(text.count(), 2);

    // Opening the popup re-reads the lists.
    rows.append(QPair<QString, QString>("Delta", "4M\x1f"));
    view->show();
    c->combo->showPopup();
    c->combo->hidePopup();
    EXPECT_EQ(shown(c), (QStringList{"Alpha", "Bravo", "Charlie", "Delta", "5M"}));
    EXPECT_EQ(text.count(), 2);

    // A failing provider gives no rows (the value stays as a transient row).
    c->set_populate_provider([]() -> Rows { throw std::runtime_error("unreadable"); });
    EXPECT_EQ(shown(c), (QStringList{"5M"}));
    EXPECT_EQ(text.count(), 2);
}

TEST_F(NodeStringComboTest, LandingAfterADelete) {
    struct Case {
        const char* what;
        Rows before;
        QString selected;
        Rows after;
        QString value;
        int index;
    };
    const std::vector<Case> cases = {
        {"first of three lands on the new first", {{"A", "a"}, {"B", "b"}, {"C", "c"}}, "a", {{"B", "b"}, {"C", "c"}}, "b", 0},
        {"middle lands on the previous", {{"A", "a"}, {"B", "b"}, {"C", "c"}}, "b", {{"A", "a"}, {"C", "c"}}, "a", 0},
        {"last lands on the previous", {{"A", "a"}, {"B", "b"}, {"C", "c"}}, "c", {{"A", "a"}, {"B", "b"}}, "b", 1},
        {"the only row leaves nothing", {{"A", "a"}}, "a", {}, "", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        NodeStringCombo* c = make(true, "name", k.selected);
        rows = k.before;
        c->set_populate_provider(provider());
        QSignalSpy text(c, &faces::FaceControl::textChangedSignal);
        rows = k.after;
        const int before = calls;
        c->refresh_after_delete();
        EXPECT_EQ(calls - before, 2);
        EXPECT_EQ(c->text_value, k.value);
        EXPECT_EQ(c->combo->currentIndex(), k.index);
        EXPECT_EQ(text.count(), 0);
        delete c;
    }
}

TEST_F(NodeStringComboTest, NameModeSaveCommitsOnceAndFocusLossCancels) {
    NodeStringCombo* c = make(true, "name");
    rows = {{"Alpha", "1M\x1f" "AM"}};
    c->set_populate_provider(provider());
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_NE(c->add_button, nullptr);
    EXPECT_EQ(c->delete_button->text(), QString(QChar(0x2212)));
    EXPECT_EQ(c->add_button->toolTip(), "Save the current frequency + mode as a station preset");
    EXPECT_EQ(c->delete_button->toolTip(), "Delete the selected preset (user presets only)");
    EXPECT_EQ(c->name_field->placeholderText(), "Station name...");
    QSignalSpy save(c, &faces::FaceControl::presetSaveRequested);
    QSignalSpy del(c, &faces::FaceControl::presetDeleteRequested);

    // Clicking elsewhere while typing cancels without a signal.
    c->add_button->click();
    EXPECT_TRUE(c->name_field->isVisibleTo(c->proxy->widget()));
    EXPECT_FALSE(c->combo_row->isVisibleTo(c->proxy->widget()));
    // The field takes the focus on the next turn of the event loop.
    process_events();
    EXPECT_TRUE(c->name_field->hasFocus());
    QTest::keyClicks(c->name_field, "Home");
    // A click on the empty canvas takes the focus away.
    auto* other = scene.addRect(0, 0, 20, 20);
    other->setFlag(QGraphicsItem::ItemIsFocusable);
    other->setPos(260, 90);
    other->setFocus();
    EXPECT_FALSE(c->name_field->isVisibleTo(c->proxy->widget()));
    EXPECT_TRUE(c->combo_row->isVisibleTo(c->proxy->widget()));
    EXPECT_EQ(save.count(), 0);

    // Return commits once, although the hidden field then loses its focus.
    c->add_button->click();
    process_events();
    EXPECT_TRUE(c->name_field->hasFocus());
    EXPECT_TRUE(c->name_field->text().isEmpty());
    QTest::keyClicks(c->name_field, "  My Station  ");
    QTest::keyClick(c->name_field, Qt::Key_Return);
    other->setFocus();
    QTest::keyClick(c->name_field, Qt::Key_Return);
    ASSERT_EQ(save.count(), 1);
    EXPECT_EQ(save[0][0].toInt(), 6);
    EXPECT_EQ(save[0][1].toString(), "My Station");
    EXPECT_TRUE(c->combo_row->isVisibleTo(c->proxy->widget()));

    c->delete_button->click();
    ASSERT_EQ(del.count(), 1);
    EXPECT_EQ(del[0][0].toInt(), 6);
    // Escape cancels.
    c->add_button->click();
    QTest::keyClick(c->name_field, Qt::Key_Escape);
    EXPECT_TRUE(c->combo_row->isVisibleTo(c->proxy->widget()));
    EXPECT_EQ(save.count(), 1);
    // A face with the save row, in entry mode, for the record.
    c->add_button->click();
    QTest::keyClicks(c->name_field, "Night owl");
    view->grab().save("/tmp/50_string_combo_entry.png");
}

TEST_F(NodeStringComboTest, UrlNameModeTakesTheUrlThenTheName) {
    NodeStringCombo* c = make(true, "url_name");
    rows = {{"Groove", "http://a/groove"}, {"Drone", "http://a/drone"}};
    c->set_populate_provider(provider());
    c->update_value_external(QString("http://a/drone"));
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    process_events();
    view->grab().save("/tmp/50_string_combo.png");
    EXPECT_EQ(c->add_button->toolTip(),
              "Save a station: type the URL and press Enter, then a name and press Enter");
    EXPECT_EQ(c->name_field->placeholderText(), "Enter URL...");
    QSignalSpy save(c, &faces::FaceControl::streamPresetSaveRequested);
    QSignalSpy name_save(c, &faces::FaceControl::presetSaveRequested);

    // An empty URL cancels.
    c->add_button->click();
    EXPECT_EQ(c->_save_stage, 1);
    QTest::keyClicks(c->name_field, "   ");
    QTest::keyClick(c->name_field, Qt::Key_Return);
    EXPECT_EQ(c->_save_stage, 0);
    EXPECT_TRUE(c->combo_row->isVisibleTo(c->proxy->widget()));

    // URL, then an empty name: commits with the empty name.
    c->add_button->click();
    QTest::keyClicks(c->name_field, " http://host/stream ");
    QTest::keyClick(c->name_field, Qt::Key_Return);
    EXPECT_EQ(c->_save_stage, 2);
    EXPECT_EQ(c->_pending_url, "http://host/stream");
    EXPECT_TRUE(c->name_field->text().isEmpty());
    EXPECT_EQ(c->name_field->placeholderText(), "Enter Name...");
    EXPECT_TRUE(c->name_field->isVisibleTo(c->proxy->widget()));
    QTest::keyClick(c->name_field, Qt::Key_Return);
    ASSERT_EQ(save.count(), 1);
    EXPECT_EQ(save[0][0].toInt(), 6);
    EXPECT_EQ(save[0][1].toString(), "http://host/stream");
    EXPECT_EQ(save[0][2].toString(), "");
    EXPECT_EQ(c->_save_stage, 0);
    EXPECT_TRUE(c->_pending_url.isEmpty());
    EXPECT_EQ(name_save.count(), 0);
    // The next "+" starts again at the URL.
    c->add_button->click();
    EXPECT_EQ(c->name_field->placeholderText(), "Enter URL...");
    EXPECT_FALSE(c->_save_committing);
}

}  // namespace
}  // namespace duderev::test
