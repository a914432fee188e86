/*
 * Collects the leaf names of the catalogue tree and the entries of the user module cache into one
 * sorted list of display texts, with a lower-case twin for matching. Each edit of the search box
 * runs the list through the scoring and refills the list widget, best match first. Keyboard focus
 * stays in the search box, so an event filter on it turns the arrow and Enter keys into list
 * movement and acceptance. After the dialog is accepted, the caller reads the current row through
 * get_selected_node, which tells the two kinds of entry apart by looking the row's text up in
 * user_node_map.
 */
#include "node_search_popup.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::canvas {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// Part of the display text and so of the key in user_node_map. It keeps a user module named "Gain"
// apart from a catalogue module of the same name.
const QString kUserPrefix = QStringLiteral("[User] ");

// Walks the tree depth first and appends module names only, so group names can't be found by
// searching. The order doesn't matter, because the constructor sorts the result.
void collect_names(const std::vector<catalogue::CatalogueItem>& items, QStringList& out) {
    for (const catalogue::CatalogueItem& item : items) {
        if (item.is_blueprint()) out << item.blueprint->name;
        else collect_names(item.children, out);
    }
}

}  // namespace

// The lists are filled once, here. A later change to the catalogue or the cache doesn't show in an
// open popup.
NodeSearchPopup::NodeSearchPopup(QWidget* parent, const std::vector<catalogue::CatalogueItem>& catalogue,
                                 const Json& user_module_cache)
    : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setFixedSize(nc::integer("SEARCH_POPUP_W"), nc::integer("SEARCH_POPUP_H"));
    setStyleSheet(QStringLiteral(
                      "QDialog { background-color: %1; border: 1px solid %2; border-radius: 4px; }"
                      "QLineEdit { background-color: %3; color: %4; border: 1px solid %2; padding: 6px;"
                      " border-radius: 2px; font-size: 13px; }"
                      "QListWidget { background-color: %1; color: %4; font-size: 12px; border: none; outline: none; }"
                      "QListWidget::item { padding: 4px; border-radius: 2px; }"
                      "QListWidget::item:selected { background-color: %5; color: %4; }")
                      .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_BORDER_IDLE"), nc::text("COLOR_BG_DARK"),
                           nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_AUDIO")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);
    search_box = new QLineEdit(this);
    search_box->setPlaceholderText(QStringLiteral("Search modules..."));
    // The search box holds the focus, so key presses arrive there and eventFilter must see them
    // before the line edit does.
    search_box->installEventFilter(this);
    layout->addWidget(search_box);
    list_widget = new QListWidget(this);
    // Keeps Tab from moving the focus into the list, while a mouse click still can.
    list_widget->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(list_widget);

    collect_names(catalogue, all_nodes);
    if (user_module_cache.is_object())
        for (const auto& [folder, entries] : user_module_cache.items()) {
            // A folder whose value isn't a list is passed over, and the other folders are still
            // read.
            if (!entries.is_array()) continue;
            for (const Json& e : entries) {
                // value() throws on anything but an object, so this test has to come before the
                // two reads below.
                if (!e.is_object()) continue;
                const Json name = e.value("name", Json());
                const Json path = e.value("path", Json());
                // get<std::string>() would throw on a non-string name, so such a name is shown as
                // its JSON text: the number 7 becomes "[User] 7".
                const QString text = kUserPrefix + (name.is_string() ? QString::fromStdString(name.get<std::string>())
                                                                     : QString::fromStdString(name.dump()));
                all_nodes << text;
                // An entry without a string path still gets a key, so get_selected_node reports it
                // as a user entry, with an empty path.
                user_node_map[text] = path.is_string() ? QString::fromStdString(path.get<std::string>()) : QString();
            }
        }
    std::sort(all_nodes.begin(), all_nodes.end());  // code-point order
    // Built after the sort, since filtered pairs both lists by index. Changing or re-sorting
    // all_nodes later means rebuilding this one too.
    for (const QString& entry : all_nodes) all_nodes_lower << entry.toLower();

    connect(search_box, &QLineEdit::textChanged, this, [this](const QString& text) { _update_list(text); });
    connect(list_widget, &QListWidget::itemActivated, this, [this] { accept(); });
    // The empty search box has sent no textChanged yet, so the first fill with all entries is done
    // by hand.
    _update_list(QString());
}

// Prepares both strings the way filtered does, so a single score agrees with the list's ranking.
std::optional<int> NodeSearchPopup::score(const QString& entry, const QString& text) {
    const QString whole = text.toLower().trimmed();
    return score_lower(entry.toLower(), whole,
                       whole.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts));
}

// Both low and whole must already be lower case, as the comparisons here are case-sensitive. For
// the entry "low pass filter", the text "low pass" scores 1 and "pass low" scores 2. Two spaces in
// "low  pass" also give 2, since the terms match but the run doesn't.
std::optional<int> NodeSearchPopup::score_lower(const QString& low, const QString& whole, const QStringList& terms) {
    // Blank text has no terms, so every entry ties at 0 and the list comes out in plain sorted
    // order.
    if (terms.isEmpty()) return 0;
    for (const QString& t : terms)
        if (!low.contains(t)) return std::nullopt;
    if (low == whole) return 0;
    if (low.contains(whole)) return 1;
    return 2;
}

QStringList NodeSearchPopup::filtered(const QString& text) const {
    const QString whole = text.toLower().trimmed();
    const QStringList terms = whole.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // Points into all_nodes instead of copying strings. The pointers hold because nothing changes
    // that list before the function returns.
    std::vector<std::pair<int, const QString*>> hits;
    hits.reserve(size_t(all_nodes.size()));
    for (qsizetype i = 0; i < all_nodes.size(); ++i)
        if (const auto s = score_lower(all_nodes_lower[i], whole, terms)) hits.emplace_back(*s, &all_nodes[i]);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return *a.second < *b.second;
    });
    QStringList out;
    out.reserve(qsizetype(hits.size()));
    for (const auto& h : hits) out << *h.second;
    return out;
}

void NodeSearchPopup::_update_list(const QString& text) {
    // Holds back repainting while the rows are replaced, so the half-filled list isn't drawn.
    list_widget->setUpdatesEnabled(false);
    list_widget->clear();
    list_widget->addItems(filtered(text));
    list_widget->setUpdatesEnabled(true);
    // clear() has dropped the current row. Choosing the first one again lets Enter take the best
    // match at once.
    if (list_widget->count() > 0) list_widget->setCurrentRow(0);
}

std::pair<std::optional<QString>, std::optional<QString>> NodeSearchPopup::get_selected_node() const {
    const QListWidgetItem* item = list_widget->currentItem();
    if (!item) return {std::nullopt, std::nullopt};
    const QString text = item->text();
    const auto it = user_node_map.find(text);
    if (it != user_node_map.end()) return {std::nullopt, it.value()};
    return {text, std::nullopt};
}

// Wraps at both ends. With 5 rows, a step of +1 from row 4 gives 5 % 5 = 0, and -1 from row 0
// gives -1, which the added count turns into 4. Without a current row, either direction lands on
// row 0.
void NodeSearchPopup::move_selection(int step) {
    const int count = list_widget->count();
    if (count == 0) return;
    const int row = list_widget->currentRow();
    list_widget->setCurrentRow(((row < 0 ? 0 : row + step) % count + count) % count);
}

bool NodeSearchPopup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_box && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
            case Qt::Key_Down:
                move_selection(+1);
                // Returning true consumes the key, so the line edit doesn't handle it as well.
                return true;
            case Qt::Key_Up:
                move_selection(-1);
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // With no match, Enter is swallowed and the popup stays open, so the user can
                // correct the text.
                if (list_widget->count() > 0) accept();
                return true;
            default:
                break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void NodeSearchPopup::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    search_box->setFocus();
}

}  // namespace duderev::canvas
