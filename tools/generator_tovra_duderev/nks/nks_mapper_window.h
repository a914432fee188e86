// The NKS mapping editor: a developer's window that lays the patch's
// parameters out on the control pages of NKS hardware (groups of slots, eight
// to a page) with a painted preview of one page. The map is part of the
// patch; the tool stores get_state() under "nks" and restores it with
// set_state(). UI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QComboBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;
class QVBoxLayout;

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::nks {

using Json = nlohmann::ordered_json;

inline constexpr const char* NKS_MIME_TYPE = "application/x-nks2-param-index";

struct Nks2Parameter {
    int index = 0;
    QString ui_var;
    QString name;
    QString section;
    QString nks_type = QStringLiteral("$NI_NKS_TYPE_CONTINUOUS_UNI");
    QString nks_style = QStringLiteral("$NI_NKS_STYLE_KNOB");
    QString values;
};

struct Nks2Group {
    int group_idx = 0;
    QString name;
    std::vector<Nks2Parameter> params;
};

// (constant, display name) in list order.
const std::vector<std::pair<QString, QString>>& nks_types();
const std::vector<std::pair<QString, QString>>& nks_styles();
// The style constants offered for a type constant, the fallback first.
std::vector<QString> styles_for_type(const QString& type_constant);
// Display name <-> constant; an unknown one gives an empty text.
QString type_display(const QString& constant);
QString type_constant(const QString& display);
QString style_display(const QString& constant);
QString style_constant(const QString& display);
// The default map's group: "Performance" with eight default slots.
Nks2Group default_group();
// The last page of a group: (slot count - 1) / 8, at least 0.
int last_page(const Nks2Group& group);

// The painted hardware page.
class Nks2VisualizerWidget : public QWidget {
    Q_OBJECT
public:
    explicit Nks2VisualizerWidget(QWidget* parent = nullptr);
    void set_group_and_page(const Nks2Group& group, int page);
    std::optional<Nks2Group> group;
    int page = 0;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor bg_, header_, text_, dim_, track_, accent_;
    QFont base_font_, header_font_;
};

// One slot of the current group.
class ParamRowWidget : public QWidget {
    Q_OBJECT
public:
    ParamRowWidget(const Nks2Parameter& param, const std::vector<std::pair<QString, QString>>& exposed,
                   QWidget* parent = nullptr);
    int slot_index = 0;
    QLabel* handle = nullptr;
    QLabel* index_label = nullptr;
    QLineEdit* section_edit = nullptr;
    QComboBox* param_combo = nullptr;
    QLineEdit* name_edit = nullptr;
    QComboBox* type_combo = nullptr;
    QComboBox* style_combo = nullptr;
    QLineEdit* values_edit = nullptr;
    // Refills the style choice for a type, keeping `keep` when offered;
    // returns the style constant it shows. Emits nothing.
    QString refill_styles(const QString& type_constant, const QString& keep);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPoint press_pos_;
    bool pressed_ = false;
};

// The vertical list of slot rows; it takes drops of a row's slot index.
class DragDropTableWidget : public QWidget {
    Q_OBJECT
public:
    explicit DragDropTableWidget(QWidget* parent = nullptr);
    QVBoxLayout* rows_layout = nullptr;
    std::vector<ParamRowWidget*> rows;
    // Where a row dropped at height `y` lands, given the index it carries.
    int drop_target(int from, int y) const;
    // A drop of `data` at height `y`: reports the move when the data carries
    // a slot index; false (ignored) otherwise.
    bool handle_drop(const QMimeData* data, int y);

signals:
    void row_moved(int from, int to);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

class NksMapperWindow : public QWidget {
    Q_OBJECT
public:
    explicit NksMapperWindow(canvas::DuderevCanvas* canvas, QWidget* parent = nullptr);

    Json get_state() const;
    void set_state(const Json& state);
    void refresh_from_canvas();
    std::vector<std::pair<QString, QString>> get_exposed_params() const;

    // The warning box; tests replace it.
    std::function<void(QWidget*, const QString& title, const QString& text)> warning;

    QPointer<canvas::DuderevCanvas> canvas;
    std::vector<Nks2Group> groups;
    int _current_group_idx = 0;
    int _hw_page = 0;
    bool _block_updates = false;

    QComboBox* group_list = nullptr;
    QLineEdit* group_name_edit = nullptr;
    QPushButton* add_group_btn = nullptr;
    QPushButton* remove_group_btn = nullptr;
    QPushButton* prev_page_btn = nullptr;
    QPushButton* next_page_btn = nullptr;
    Nks2VisualizerWidget* visualizer = nullptr;
    DragDropTableWidget* table = nullptr;
    QPushButton* add_param_btn = nullptr;
    QPushButton* remove_param_btn = nullptr;

    void _refresh_ui_from_state();
    void _update_preview();
    void _add_group();
    void _remove_group();
    void _add_param();
    void _remove_param();
    void _change_page(int step);
    void _on_group_selected(int row);
    void _on_group_name_changed(const QString& text);
    void _on_row_moved(int from, int to);

signals:
    void state_changed();
    void window_closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Nks2Group& current_group();
    void _edited();
    void _connect_row(ParamRowWidget* row, int position);
};

}  // namespace duderev::nks
