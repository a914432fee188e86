// The plug-in export form: its fields and defaults, the checks of the Export
// button in their order, and the values it hands back.
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/export/export_plugin_dialog.h"

namespace duderev::test {
namespace {

using export_form::ExportPluginDialog;
using Json = nlohmann::ordered_json;

class ExportDialogTest : public QtFixture {};

TEST_F(ExportDialogTest, FieldsStartWithTheirDefaults) {
    ExportPluginDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Export VST3 / AU Plugin");
    EXPECT_EQ(dialog.buttons->button(QDialogButtonBox::Ok)->text(), "Export");
    EXPECT_EQ(dialog.id_edit->maxLength(), 4);
    EXPECT_EQ(dialog.id_edit->toolTip(), "Plugin ID (4 chars, used for AU and generating VST3 GUID)");
    // ordered_json keeps its keys in insertion order and compares them in that order, so the
    // sequence of the four fields is checked along with their values.
    EXPECT_EQ(dialog.get_data(), Json::parse(R"({"plugin_name": "Tovra Synth", "manufacturer": "Tovra Lorvi",
                                                 "vst3_id": "TVO1", "version": "1.0.0"})"));
    dialog.show();
    process_events();
    dialog.grab().save(QStringLiteral("/tmp/i61_export_dialog.png"));
}

TEST_F(ExportDialogTest, ExportChecksTheIdentifierFirstThenTheName) {
    struct Case {
        const char* name;
        const char* manufacturer;
        const char* id;
        const char* version;
        const char* warning;  // empty: accepted
        const char* data;     // get_data when accepted
    };
    // In the first case both the empty name and the three-character "TV1" are wrong, yet only the
    // identifier is reported, so that check comes first and ends the attempt. A name of spaces is
    // trimmed to nothing and refused. The identifier is not trimmed: four spaces count as four
    // characters and are returned unchanged. Manufacturer and version may be empty.
    const Case cases[] = {
        {"", "M", "TV1", "1", "Invalid ID: The Plugin ID must be exactly 4 characters long.", ""},
        {"Synth", "M", "", "1", "Invalid ID: The Plugin ID must be exactly 4 characters long.", ""},
        {"   ", "M", "ABCD", "1", "Invalid Name: Please enter a Plugin Name.", ""},
        {"  Pad  ", "  Maker ", "    ", " 2.0 ", "",
         R"({"plugin_name": "Pad", "manufacturer": "Maker", "vst3_id": "    ", "version": "2.0"})"},
        {"Pad", "", "AB C", "", "",
         R"({"plugin_name": "Pad", "manufacturer": "", "vst3_id": "AB C", "version": ""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ExportPluginDialog dialog;
        QStringList warnings;
        // The replaced hook records the message instead of showing a box that would wait for a
        // user. Title and text are joined with ": " to match the table.
        dialog.warning = [&](QWidget*, const QString& title, const QString& text) { warnings << title + ": " + text; };
        dialog.name_edit->setText(c.name);
        dialog.manufacturer_edit->setText(c.manufacturer);
        dialog.id_edit->setText(c.id);
        dialog.version_edit->setText(c.version);
        dialog.buttons->button(QDialogButtonBox::Ok)->click();
        // An empty warning text marks a case that must be accepted, so its first character is the
        // terminating zero.
        if (*c.warning) {
            EXPECT_EQ(warnings, QStringList{c.warning});
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_TRUE(warnings.isEmpty());
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.get_data(), Json::parse(c.data));
        }
    }
    // Typing stops at four characters; Cancel rejects without checks.
    ExportPluginDialog dialog;
    // The length limit applies to setText as well as to typing, so "ABCDEFG" is cut to "ABCD".
    dialog.id_edit->setText("ABCDEFG");
    EXPECT_EQ(dialog.id_edit->text(), "ABCD");
    // The identifier is valid at this point, so the emptied name is what would raise a warning if
    // Cancel ran the checks.
    dialog.name_edit->clear();
    int warned = 0;
    dialog.warning = [&](QWidget*, const QString&, const QString&) { ++warned; };
    dialog.buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(warned, 0);
}

}  // namespace
}  // namespace duderev::test
