// The quick search: a frameless popup list of every catalogue module and the
// user's saved module files, filtered as the user types. Tab on the canvas
// opens it at the pointer; the choice is placed where the pointer was.
#pragma once

#include <QDialog>
#include <QHash>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/generator_tovra_duderev/catalogue/catalogue.h"

class QLineEdit;
class QListWidget;

namespace duderev::canvas {

// Where the popup opens for a cursor at cursor: at it, or above or left of it
// near the lower or right edge of area, and always inside area when it fits.
QPoint quick_search_spot(const QPoint& cursor, const QSize& popup, const QRect& area);

class NodeSearchPopup : public QDialog {
    Q_OBJECT
public:
    // `user_module_cache`: folder to a list of {"name", "path"} (the tool's).
    NodeSearchPopup(QWidget* parent, const std::vector<catalogue::CatalogueItem>& catalogue,
                    const nlohmann::ordered_json& user_module_cache);

    QLineEdit* search_box = nullptr;
    QListWidget* list_widget = nullptr;
    // Catalogue names and "[User] " entries, sorted by code point.
    QStringList all_nodes;
    QHash<QString, QString> user_node_map;  // display text -> module file
    QStringList all_nodes_lower;            // all_nodes in lower case, same order

    // 0: the whole text equals the entry; 1: the text is a run in it; 2: all
    // terms in it, not as one run. Nothing when a term is missing.
    static std::optional<int> score(const QString& entry, const QString& text);
    // The same with the entry already in lower case and the text split.
    static std::optional<int> score_lower(const QString& entry_lower, const QString& whole, const QStringList& terms);
    // The entries matching `text`, by score and then by code point.
    QStringList filtered(const QString& text) const;
    void _update_list(const QString& text);
    // (module name, none) for a catalogue entry, (none, path) for a user entry,
    // (none, none) without a current row.
    std::pair<std::optional<QString>, std::optional<QString>> get_selected_node() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void move_selection(int step);
};

}  // namespace duderev::canvas
