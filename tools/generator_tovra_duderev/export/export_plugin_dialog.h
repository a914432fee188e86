// The plug-in export form: collects the name, manufacturer, four-character
// identifier and version of a plug-in to be built from the patch, checks the
// identifier and the name, and hands the values back. UI thread only.
#pragma once

#include <QDialog>

#include <functional>

#include <nlohmann/json.hpp>

class QDialogButtonBox;
class QLineEdit;

namespace duderev::export_form {

class ExportPluginDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportPluginDialog(QWidget* parent = nullptr);

    // The action of the Export button: accepts, or warns and stays open.
    void validate_and_accept();
    // {"plugin_name", "manufacturer", "vst3_id", "version"}.
    nlohmann::ordered_json get_data() const;

    // The warning box; tests replace it.
    std::function<void(QWidget*, const QString& title, const QString& text)> warning;

    QLineEdit* name_edit = nullptr;
    QLineEdit* manufacturer_edit = nullptr;
    QLineEdit* id_edit = nullptr;
    QLineEdit* version_edit = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

}  // namespace duderev::export_form
