/*
 * Builds the export form in the constructor, already filled with default values, and keeps it open
 * until its checks pass. The Export button leads to validate_and_accept() and not straight to
 * accept(), so a dialog accepted by that button had a four-character identifier and a non-blank
 * name. The caller then reads the fields through get_data(), which does no checking of its own.
 */
#include "tools/generator_tovra_duderev/export/export_plugin_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::export_form {

namespace nc = node_constants;

ExportPluginDialog::ExportPluginDialog(QWidget* parent) : QDialog(parent) {
    // Set to a real message box by default; an empty function is allowed too, and then a refusal
    // is silent.
    warning = [](QWidget* owner, const QString& title, const QString& text) {
        QMessageBox::warning(owner, title, text);
    };
    setWindowTitle(QStringLiteral("Export VST3 / AU Plugin"));
    setStyleSheet(
        QStringLiteral("background-color: %1; color: %2;").arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_UI_LIGHT")));
    setMinimumWidth(350);

    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("Compile your modular patch into a deployable plugin.\nThe required iPlug2 "
                                           "player shell will be injected automatically."),
                            this);
    note->setWordWrap(true);
    note->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; margin-bottom: 10px;").arg(nc::text("COLOR_TEXT_DIM")));
    layout->addWidget(note);

    auto* form = new QFormLayout();
    const QString field_style = QStringLiteral("background-color: %1; border: 1px solid %2; padding: 4px;")
                                    .arg(nc::text("COLOR_BG_DARK"), nc::text("COLOR_BORDER_IDLE"));
    // Parents each field to the dialog, which deletes it. It captures field_style by reference, so
    // it must not outlive the constructor.
    auto make = [&](const QString& text) {
        auto* edit = new QLineEdit(text, this);
        edit->setStyleSheet(field_style);
        return edit;
    };
    name_edit = make(QStringLiteral("Tovra Synth"));
    manufacturer_edit = make(QStringLiteral("Tovra Lorvi"));
    id_edit = make(QStringLiteral("TVO1"));
    // Caps the length but can't enforce a minimum; validate_and_accept() catches shorter
    // identifiers.
    id_edit->setMaxLength(4);
    id_edit->setToolTip(QStringLiteral("Plugin ID (4 chars, used for AU and generating VST3 GUID)"));
    version_edit = make(QStringLiteral("1.0.0"));
    form->addRow(QStringLiteral("Plugin Name:"), name_edit);
    form->addRow(QStringLiteral("Manufacturer:"), manufacturer_edit);
    form->addRow(QStringLiteral("Plugin ID (4 chars):"), id_edit);
    form->addRow(QStringLiteral("Version:"), version_edit);
    layout->addLayout(form);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Just the caption changes: the button keeps its accept role, so accepted() still fires.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ExportPluginDialog::validate_and_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ExportPluginDialog::validate_and_accept() {
    // Counts code points, where size() would count a character outside the basic plane twice.
    // Spaces count as well, since the identifier isn't trimmed: "ab c" passes, "abc" is refused.
    if (id_edit->text().toUcs4().size() != 4) {
        if (warning)
            warning(this, QStringLiteral("Invalid ID"), QStringLiteral("The Plugin ID must be exactly 4 characters long."));
        return;
    }
    if (name_edit->text().trimmed().isEmpty()) {
        if (warning) warning(this, QStringLiteral("Invalid Name"), QStringLiteral("Please enter a Plugin Name."));
        return;
    }
    accept();
}

// The identifier goes out exactly as typed, as its length was checked untrimmed; the other three
// are trimmed. The ordered type keeps the keys in this sequence.
nlohmann::ordered_json ExportPluginDialog::get_data() const {
    return nlohmann::ordered_json{{"plugin_name", name_edit->text().trimmed().toStdString()},
                                  {"manufacturer", manufacturer_edit->text().trimmed().toStdString()},
                                  {"vst3_id", id_edit->text().toStdString()},
                                  {"version", version_edit->text().trimmed().toStdString()}};
}

}  // namespace duderev::export_form
