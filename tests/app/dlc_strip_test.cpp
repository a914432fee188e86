// The Expansions strip: the manifest loader over manifests the test writes,
// the cards with their thumbnails and the "Get it" address, and the strip of
// a real Browser filled from the shipped manifest.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <stdexcept>

#include "qt_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/dlc/dlc_card.h"
#include "tools/generator_tovra_duderev/dlc/dlc_items.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"

namespace duderev::test {
namespace {

using dlc::DLCCard;
using dlc::DLCItem;
using dlc::load_dlc_items;

// Each test gets its own temporary directory as the resource root. put writes files below it and
// resolver turns relative names into paths inside it, so the loader and the cards see just what
// the test has written. QTemporaryDir deletes the directory together with the fixture.
class DlcStripTest : public QtFixture {
protected:
    // Parent directories are made first because QFile does not create them. WriteOnly truncates,
    // so a second put to the same name replaces the file, which the manifest loop relies on.
    void put(const QString& rel, const QByteArray& text) {
        const QString path = QDir(root.path()).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // The root path is captured by value, so the returned function does not refer back to the
    // fixture. It builds a path without checking that the file exists; the missing-thumbnail case
    // needs that.
    dlc::ResourceResolver resolver() const {
        const QString base = root.path();
        return [base](const QString& rel) { return QDir(base).filePath(rel); };
    }
    static QStringList titles(const std::vector<DLCItem>& items) {
        QStringList out;
        for (const DLCItem& item : items) out << item.title;
        return out;
    }
    QTemporaryDir root;
};

TEST_F(DlcStripTest, LoaderKeepsOnlyMembersWithSlugAndTitle) {
    struct Case {
        const char* what;
        QByteArray manifest;
        QStringList titles;
    };
    // In the first case the member "a" is dropped for want of a title, while " acme-pack " and "
    // Acme " are kept and trimmed. The last case shows that a member of the wrong type is skipped
    // without losing its neighbours, and that duplicates are not merged: "b" comes out twice.
    const std::vector<Case> cases = {
        {"a member without title beside a valid one",
         R"({"items": [{"slug": "a"}, {"slug": " acme-pack ", "title": " Acme ", "thumbnail": " a.svg "}]})", {"Acme"}},
        {"top level is a list", R"([{"slug": "a", "title": "A"}])", {}},
        {"empty object", "{}", {}},
        {"items is not a list", R"({"items": {"slug": "a", "title": "A"}})", {}},
        {"not JSON", "{\"items\": [", {}},
        {"non-object, null and non-text members",
         R"({"items": [3, null, {"slug": 5, "title": "X"}, {"slug": "s", "title": null}, {"slug": "b", "title": "B"},
                      {"slug": "b", "title": "B"}]})",
         {"B", "B"}},
    };
    for (const Case& c : cases) {
        put(dlc::DLC_MANIFEST, c.manifest);
        EXPECT_EQ(titles(load_dlc_items(resolver())), c.titles) << c.what;
    }
    // The loop left the last case's manifest on disk, so the first one is written again before its
    // single item is examined field by field.
    put(dlc::DLC_MANIFEST, cases[0].manifest);
    const auto items = load_dlc_items(resolver());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].slug, "acme-pack");
    // The name " a.svg " is trimmed and put below the thumbnail directory. The result is relative
    // to the resource root, ready to be passed to a resolver.
    EXPECT_EQ(items[0].thumbnail_rel, "assets/images/dlc/a.svg");
    EXPECT_EQ(items[0].description, "");
    // A resolver that throws and an empty std::function both give an empty list; neither lets an
    // exception reach the caller.
    EXPECT_TRUE(load_dlc_items([](const QString&) -> QString { throw std::runtime_error("no resources"); }).empty());
    EXPECT_TRUE(load_dlc_items({}).empty());
}

TEST_F(DlcStripTest, ProductAddressIsTheShopPathWithTheCampaignQuery) {
    DLCItem item;
    item.slug = "acme-pack";
    const QUrl url(item.product_url());
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.path(), "/product/acme-pack");
    // QUrl::query() returns the text without its question mark, so the mark is added before
    // comparing.
    EXPECT_EQ("?" + url.query(), "?utm_source=sorvanta_app&utm_medium=in_app_store");
}

TEST_F(DlcStripTest, CardShowsItsTextsAndHandsTheAddressToTheLauncher) {
    put("assets/images/logo_vector.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><rect width="100" height="100" fill="#ff0000"/></svg>)");
    DLCItem item;
    item.slug = "acme-pack";
    item.title = "Acme";
    item.thumbnail_rel = "assets/images/dlc/missing.svg";
    // Declared before the card because the launcher lambda holds a reference to it; locals are
    // destroyed in reverse order.
    QStringList opened;
    DLCCard card(item, resolver(), [&opened](const QString& url) {
        opened << url;
        return true;
    });
    EXPECT_EQ(card.desc_label, nullptr);
    EXPECT_EQ(card.title_label->text(), "Acme");
    EXPECT_EQ(card.width(), 180);
    // The missing thumbnail falls back to the logo, fitted into 164 x 92.
    const QImage thumb = card.thumb_label->pixmap().toImage();
    ASSERT_FALSE(thumb.isNull());
    // The 100 x 100 logo is limited by the height of the 164 x 92 box, hence 92.
    EXPECT_EQ(thumb.height(), 92);
    EXPECT_EQ(QColor(thumb.pixel(thumb.width() / 2, thumb.height() / 2)), QColor(Qt::red));
    QTest::mouseClick(card.get_btn, Qt::LeftButton);
    QTest::mouseClick(&card, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(5, 5));
    // The left click on the button and the one on the card body give one address each, and the
    // right click gives none. A third entry would mean that a click was counted twice or that the
    // wrong button was accepted.
    EXPECT_EQ(opened, (QStringList{item.product_url(), item.product_url()}));
    // Without the logo the thumbnail is a blank image of the thumbnail size.
    QFile::remove(QDir(root.path()).filePath("assets/images/logo_vector.svg"));
    const QImage blank = DLCCard::_load_thumb(item, resolver());
    EXPECT_EQ(blank.size(), QSize(164, 92));
}

TEST_F(DlcStripTest, BrowserStripShowsTheShippedManifestAndOpensOnlyThroughTheLauncher) {
    ShownToolWindow shown;
    ASSERT_NE(shown.tool, nullptr);
    auto* browser = dynamic_cast<tree::BindingTreeWindow*>(shown.tool->tree_view_detached);
    ASSERT_NE(browser, nullptr);
    // The hooks are one shared object, so a copy is taken before open_url is replaced with a
    // recorder.
    tree::BrowserHooks saved = tree::BrowserHooks::instance();
    QList<QUrl> opened;
    tree::BrowserHooks::instance().open_url = [&opened](const QUrl& url) {
        opened << url;
        return true;
    };
    QTest::mouseClick(browser->tab_buttons[tree::BindingTreeWindow::_PAGE_LIBRARY], Qt::LeftButton);
    process_events();
    QList<DLCCard*> cards = browser->findChildren<DLCCard*>();
    // The expected items come from the same manifest through the tool's own resource paths, so the
    // test keeps working when the shipped list changes length.
    const auto shipped = load_dlc_items([&](const QString& rel) { return shown.tool->context->resource_path(rel); });
    ASSERT_FALSE(shipped.empty());
    ASSERT_EQ(cards.size(), qsizetype(shipped.size()));
    for (const DLCItem& item : shipped)  // every shipped thumbnail exists
        EXPECT_TRUE(QFileInfo::exists(shown.tool->context->resource_path(item.thumbnail_rel))) << item.slug.toStdString();
    QTest::mouseClick(cards[0]->get_btn, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].scheme(), "https");
    EXPECT_TRUE(opened[0].path().startsWith("/product/"));
    // The refresh button re-reads the manifest and rebuilds the cards.
    QTest::mouseClick(browser->lib_refresh_btn, Qt::LeftButton);
    process_events();
    // An equal count shows that the old cards are gone and not left beside the new ones. The
    // pointers in cards are not used after the refresh.
    EXPECT_EQ(browser->findChildren<DLCCard*>().size(), qsizetype(shipped.size()));
    tree::BrowserHooks::instance() = saved;
}

}  // namespace
}  // namespace duderev::test
