// Files attached to an assistant message: kinds by extension, every limit
// and refusal text, image formats by content, PDF page counts, UTF-8 checks
// and the blocks that carry the files.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tools/generator_tovra_duderev/claude/patch_attachments.h"

namespace duderev::test {
namespace {

namespace pa = claude::patch_attachments;
using Json = pa::Json;

// Every test gets a fresh fixture and so its own temporary folder, which means file names can
// repeat between tests without clashing.
class ClaudeAttachmentsTest : public ::testing::Test {
protected:
    // Returns the full path, ready to pass to the code under test. The QFile closes when it goes
    // out of scope, so the bytes are on disk before a caller reads them. EXPECT is used because
    // ASSERT cannot return from a function that yields a value.
    QString write(const QString& name, const QByteArray& data) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    // A file of `size` bytes that starts with `head`.
    QString sized(const QString& name, const QByteArray& head, qint64 size, char fill = 'a') {
        QByteArray data = head;
        // The size includes the head, so only the difference is filled; size must not be smaller
        // than the head.
        data.append(QByteArray(int(size - head.size()), fill));
        return write(name, data);
    }
    // A minimal PDF with `pages` pages and a correct cross-reference table.
    static QByteArray pdf(int pages) {
        QList<QByteArray> objects;
        QByteArray kids;
        // Object 1 is the catalog and object 2 the page tree, so pages start at object 3. Two
        // pages give "3 0 R 4 0 R ".
        for (int i = 0; i < pages; ++i) kids += QByteArray::number(3 + i) + " 0 R ";
        objects << "<< /Type /Catalog /Pages 2 0 R >>";
        objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
        for (int i = 0; i < pages; ++i) objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>";
        QByteArray out = "%PDF-1.4\n";
        QList<int> offsets;
        for (int i = 0; i < objects.size(); ++i) {
            // The offset is taken before the object is appended, because the cross-reference table
            // must point at the first byte of "N 0 obj".
            offsets << out.size();
            out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const int xref = out.size();
        // The table also counts the free entry 0, hence size + 1: two pages make four objects and
        // a table of five entries.
        out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
        // Each entry must be exactly 20 bytes, so the zero padding and the space before the
        // newline both matter.
        for (int o : offsets) out += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
        out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               QByteArray::number(xref) + "\n%%EOF\n";
        return out;
    }

    QTemporaryDir dir;
    // The signature alone is enough for these tests: files that start with it and go on with
    // filler are accepted as images.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8);
};

TEST_F(ClaudeAttachmentsTest, KindsByExtension) {
    struct Case {
        const char* name;
        const char* kind;
    };
    // Letter case does not matter, and the files are never created, so the name alone decides. A
    // name that is only a dot and a suffix has no kind, which is why ".env" differs from
    // "local.env".
    for (const Case& c : std::vector<Case>{{"photo.JPG", "image"},
                                           {"a.webp", "image"},
                                           {"drawing.svg", "text"},
                                           {"manual.PDF", "pdf"},
                                           {"notes.md", "text"},
                                           {"local.env", "text"},
                                           {"patch.tovra", "text"},
                                           {".env", ""},
                                           {"..hidden", ""},
                                           {"archive.zip", ""},
                                           {"track.wav", ""},
                                           {"README", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pa::classify(dir.filePath(c.name)), QString::fromLatin1(c.kind));
    }
}

TEST_F(ClaudeAttachmentsTest, LimitsAndReasons) {
    // A folder with a text file's name, to show that a path which exists but is not a file gets
    // the "doesn't exist" reason.
    QDir(dir.path()).mkpath("notes.txt");
    // 4095 letters put the first byte of the euro sign at position 4096 and its other two bytes
    // after it. A check that stops there sees half a character and must still accept the file.
    QByteArray cut_utf8(4095, 'a');
    cut_utf8.append("\xE2\x82\xAC");  // the 4096th byte starts a three-byte character
    QByteArray late_bad(5000, 'a');
    // 0xFF never occurs in UTF-8, but at index 4500 it lies beyond the checked start, so the file
    // is accepted.
    late_bad[4500] = char(0xFF);
    struct Case {
        QString path;
        QString reason;  // empty: accepted
    };
    // Building the list also writes the files. Size limits are tested in pairs: a file exactly at
    // the limit passes and one byte more is refused. Sizes in the texts are rounded, for example
    // 5000000 / 1048576 = 4.77, shown as 4.8 MB, which is why over.png can report the same 3.8 MB
    // as its limit.
    const std::vector<Case> cases = {
        {sized("max.png", png, pa::IMAGE_RAW_MAX), ""},
        {sized("over.png", png, pa::IMAGE_RAW_MAX + 1),
         QString::fromUtf8("image is 3.8 MB; the limit is about 3.8 MB per image \u2014 resize or compress it.")},
        {sized("big.jpg", QByteArray("\xFF\xD8\xFF", 3), 5000000),
         QString::fromUtf8("image is 4.8 MB; the limit is about 3.8 MB per image \u2014 resize or compress it.")},
        {write("png_inside.jpg", png + "rest"), ""},
        {write("text.png", "just text"), "that doesn't look like a PNG, JPEG, GIF, or WebP image."},
        {write("anim.gif", "GIF89a...."), ""},
        {write("pic.webp", QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16)), ""},
        {sized("max.pdf", "%PDF-1.4\n", pa::PDF_RAW_MAX), ""},
        {sized("over.pdf", "%PDF-1.4\n", pa::PDF_RAW_MAX + 1), "PDF is 32.0 MB; the limit is 32 MB."},
        {write("long.pdf", pdf(101)),
         "PDF has 101 pages; the limit is 100. Attach a chapter or the relevant pages instead."},
        {write("short.pdf", pdf(100)), ""},
        {write("broken.pdf", "%PDF-1.4\n garbage without a cross-reference table"), ""},
        {sized("max.txt", "", pa::TEXT_RAW_MAX), ""},
        {sized("over.txt", "", 300000),
         QString::fromUtf8("text file is 293 KB; the limit is 256 KB \u2014 paste the part you want me to see instead.")},
        {write("empty.png", ""), "the file is empty."},
        {write("empty.md", ""), "the file is empty."},
        {dir.filePath("notes.txt"), "that file doesn't exist."},
        {dir.filePath("missing.md"), "that file doesn't exist."},
        {write("utf16.txt", QByteArray("\xFF\xFEh\0i\0", 6)), "that file isn't UTF-8 text."},
        {write("bom.txt", "\xEF\xBB\xBFhello"), ""},
        {write("cut.txt", cut_utf8 + "more text"), ""},
        {write("late.txt", late_bad), ""},
        {write("archive.zip", "PK"), QString::fromUtf8(pa::ATTACH_HELP)},
        {write(".env", "A=1"), QString::fromUtf8(pa::ATTACH_HELP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto [ok, reason] = pa::validate(c.path);
        // An accepted file must come with an empty reason, and a refused one with its exact text.
        EXPECT_EQ(ok, c.reason.isEmpty());
        EXPECT_EQ(reason, c.reason);
    }
    // Both files were written by the case list above. A PDF whose pages cannot be counted gives no
    // value rather than 0, and validate accepted it all the same.
    EXPECT_EQ(pa::pdf_page_count(dir.filePath("long.pdf")), 101);
    EXPECT_FALSE(pa::pdf_page_count(dir.filePath("broken.pdf")).has_value());
}

TEST_F(ClaudeAttachmentsTest, SizeTexts) {
    struct Case {
        long long n;
        const char* text;
    };
    // The unit is chosen from the byte count before rounding, so 1048575 stays in KB and reads
    // 1024 KB, while one byte more becomes 1.0 MB. Ties go to the even digit: 1.5 gives 2.
    for (const Case& c : std::vector<Case>{{262144, "256 KB"},
                                           {300000, "293 KB"},
                                           {512, "0 KB"},  // 0.5 rounds to the even neighbour
                                           {1536, "2 KB"},
                                           {1048575, "1024 KB"},
                                           {1048576, "1.0 MB"},
                                           {3932160, "3.8 MB"},
                                           {33554433, "32.0 MB"}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(pa::_human(c.n), QString::fromLatin1(c.text));
    }
}

TEST_F(ClaudeAttachmentsTest, BlocksCarryTheFiles) {
    const Json text = pa::build_block(write("notes.md", "abc"));
    // The file name leads the text, followed by a blank line and then the unchanged contents.
    EXPECT_EQ(text, (Json{{"type", "text"}, {"text", "[Attached file: notes.md]\n\nabc"}}));

    // The filler pushes the bad bytes past position 4096, where the check lets them through, so
    // build_block has to decode them itself.
    QByteArray bad(4100, 'a');
    bad.append("\xE2\x82");  // cut character
    bad.append("z\xC0\xAF");  // an overlong form: two ill-formed bytes
    const Json late = pa::build_block(write("late.txt", bad));
    const std::string decoded = late["text"];
    // The cut character becomes one replacement mark, and the two overlong bytes become one each.
    // With three bytes per mark, the tail is 3 + 1 + 3 + 3 = 10 bytes.
    EXPECT_EQ(decoded.substr(decoded.size() - 10), "\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");

    // An SVG travels as text, not as an image block.
    const Json svg = pa::build_block(write("drawing.svg", "<svg/>"));
    EXPECT_EQ(svg["type"], "text");

    // PNG bytes under a .jpg name: the media type must follow the content, not the extension.
    const Json img = pa::build_block(write("photo.jpg", png + "xy"));
    EXPECT_EQ(img["source"]["media_type"], "image/png");
    EXPECT_EQ(img["source"]["data"], QByteArray(png + "xy").toBase64().toStdString());

    const Json doc = pa::build_block(write("short.pdf", pdf(2)));
    EXPECT_EQ(doc["type"], "document");
    EXPECT_EQ(doc["source"]["media_type"], "application/pdf");

    // The file disappears after its path is known, as can happen between attaching and sending.
    // build_block must then throw with the same text that validate gives for a missing file.
    const QString gone = write("gone.txt", "soon gone");
    QFile::remove(gone);
    try {
        pa::build_block(gone);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "that file doesn't exist.");
    }
}

}  // namespace
}  // namespace duderev::test
