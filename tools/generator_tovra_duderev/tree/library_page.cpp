// The Browser's Library page: search row, tag facet chips, the result list
// over the page's own LibraryIndex, opening patches and presets, and the
// Expansions strip at the bottom.
#include "tools/generator_tovra_duderev/tree/library_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "settings/icons.h"
#include "tools/generator_tovra_duderev/dlc/dlc_card.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/flow_layout.h"
#include "tools/generator_tovra_duderev/tree/library_index.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"
#include "tools/tool_context.h"

namespace duderev::tree {

namespace nc = node_constants;

namespace {

// The layout is installed on host by its constructor, so host must not have a layout yet. Zero
// margins keep nested blocks on the same left edge, with 4 pixels between rows.
QVBoxLayout* zero_vbox(QWidget* host) {
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    return layout;
}

QLabel* section_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(_section_label_style());
    return label;
}

// A header and a chip host with its flow; returns the flow.
FlowLayout* add_section(QVBoxLayout* column, const QString& title, QWidget* parent) {
    column->addWidget(section_header(title, parent));
    auto* host = new QWidget(parent);
    // The flow belongs to this host, so flow->parentWidget() leads back to it; _lib_fill_flow
    // relies on that to give new chips their parent.
    auto* flow = new FlowLayout(host);
    column->addWidget(host);
    return flow;
}

// One arg() call fills %1 to %4 in a single pass, so a percent sign inside a colour text could not
// be taken for a later placeholder.
QString menu_style() {
    return QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
                          "QMenu::item:selected { background-color: %4; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_AUDIO"));
}

}  // namespace

// Builds the widgets and their connections but reads no disk: the index is created in
// _lib_refresh, and until that has run the facet rows and the result list stay empty. The caller
// places the returned page.
QWidget* BindingTreeWindow::_build_library_page() {
    auto* page = new QWidget(this);
    QVBoxLayout* layout = zero_vbox(page);

    // 1. Search row.
    auto* top = new QHBoxLayout();
    top->addWidget(_tab_title_label(QStringLiteral("Library")));
    lib_search = new QLineEdit(page);
    lib_search->setPlaceholderText(QStringLiteral("Search Tovras & presets\u2026"));
    lib_search->setClearButtonEnabled(true);
    top->addWidget(lib_search, 1);
    const int sq = nc::integer("BTN_SIZE_SQ");
    // Appends a square button to the top row, so the order of the calls is the order on screen.
    // The buttons have no icon yet; _lib_apply_list_style sets it together with the colours.
    const auto square = [&](const QString& tip) {
        auto* button = new QPushButton(page);
        button->setFixedSize(sq, sq);
        button->setIconSize(QSize(nc::integer("ICON_SIZE_MD"), nc::integer("ICON_SIZE_MD")));
        button->setToolTip(tip);
        button->setCursor(Qt::PointingHandCursor);
        top->addWidget(button);
        return button;
    };
    lib_clear_btn = square(QStringLiteral("Clear all filters and search"));
    lib_refresh_btn = square(QStringLiteral("Rebuild the content library"));
    layout->addLayout(top);
    // Delays filtering while the user types. start() on a running timer begins the 180 ms again,
    // so four letters typed 100 ms apart cause one filter run, 180 ms after the last letter.
    _lib_search_timer = new QTimer(this);
    _lib_search_timer->setSingleShot(true);
    _lib_search_timer->setInterval(180);
    connect(_lib_search_timer, &QTimer::timeout, this, [this] { _lib_apply_filter(); });
    connect(lib_search, &QLineEdit::textChanged, this, [this](const QString& text) { _lib_on_search_changed(text); });
    connect(lib_clear_btn, &QPushButton::clicked, this, [this] { _lib_reset_filters(); });
    connect(lib_refresh_btn, &QPushButton::clicked, this, [this] { _lib_refresh(); });

    // 2. Splitter with filters, results and expansions.
    _lib_split = new QSplitter(Qt::Vertical, page);
    auto* filter_scroll = new QScrollArea(_lib_split);
    filter_scroll->setFrameShape(QFrame::NoFrame);
    filter_scroll->setWidgetResizable(true);
    auto* filters = new QWidget(filter_scroll);
    QVBoxLayout* column = zero_vbox(filters);
    // 3.
    lib_brand_flow = add_section(column, QStringLiteral("BRAND"), filters);
    lib_bank_flow = add_section(column, QStringLiteral("BANK"), filters);
    lib_sub_bank_flow = add_section(column, QStringLiteral("SUB BANK"), filters);
    lib_type_flow = add_section(column, QStringLiteral("TYPE"), filters);
    // This block gets no fixed header, unlike its neighbours: _lib_rebuild_filters adds one header
    // and one chip row per selected type, and with no type selected the block is empty.
    auto* subtype_host = new QWidget(filters);
    lib_subtype_block = zero_vbox(subtype_host);
    column->addWidget(subtype_host);
    lib_character_flow = add_section(column, QStringLiteral("CHARACTER"), filters);
    // Takes up the spare height, so that the sections stay together at the top when the pane is
    // taller than its chips.
    column->addStretch();
    filter_scroll->setWidget(filters);

    auto* results = new QWidget(_lib_split);
    QVBoxLayout* results_layout = zero_vbox(results);
    results_layout->addWidget(section_header(QStringLiteral("RESULTS"), results));
    lib_results = new QListWidget(results);
    lib_results->setAlternatingRowColors(false);
    // With this policy Qt emits customContextMenuRequested instead of handling the right click
    // itself.
    lib_results->setContextMenuPolicy(Qt::CustomContextMenu);
    results_layout->addWidget(lib_results, 1);
    connect(lib_results, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { _lib_on_result_activated(item); });
    connect(lib_results, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _lib_on_result_context_menu(pos); });

    // The order of these calls fixes the indices used below: 0 filters, 1 results, 2 Expansions.
    // The panes must be in the splitter before setCollapsible and setStretchFactor can address
    // them. Only the Expansions pane may be dragged shut.
    _lib_split->addWidget(filter_scroll);
    _lib_split->addWidget(results);
    _lib_split->addWidget(_build_dlc_pane());
    _lib_split->setCollapsible(0, false);
    _lib_split->setCollapsible(1, false);
    _lib_split->setCollapsible(2, true);
    _lib_split->setStretchFactor(0, 0);
    _lib_split->setStretchFactor(1, 1);
    _lib_split->setStretchFactor(2, 0);
    // Until a saved state says otherwise: room for a row of cards, the rest
    // (and any growth) to the results.
    _lib_split->setSizes({150, 200, 290});
    if (main_app && main_app->context) {
        // The state is stored as hex text of the splitter's binary state. A missing or empty
        // setting, or an exception while reading it, leaves the default sizes above in force, so a
        // bad setting cannot stop the page from opening.
        try {
            const auto saved = main_app->context->get_setting("tree_library_split_state", "");
            if (saved.is_string() && !saved.get<std::string>().empty())
                _lib_split->restoreState(QByteArray::fromHex(QByteArray::fromStdString(saved.get<std::string>())));
        } catch (...) {
        }
    }
    layout->addWidget(_lib_split, 1);
    // Comes last because it touches the list, the search field and both buttons, which all have to
    // exist by now.
    _lib_apply_list_style();
    return page;
}

// Applies fonts, colours and icons from the node constants, and can be called again to restyle the
// page. The check on lib_results covers the other widgets too: the list is created after the
// search field and the buttons, so when it exists they do as well.
void BindingTreeWindow::_lib_apply_list_style() {
    if (!lib_results) return;
    const QFont font = nc::font_app_px(nc::integer("FONT_SIZE_BODY"));
    lib_results->setFont(font);
    lib_search->setFont(font);
    lib_results->setIconSize(QSize(nc::integer("ICON_SIZE_XS"), nc::integer("ICON_SIZE_XS")));
    lib_results->setStyleSheet(
        QStringLiteral("QListWidget { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                       "outline: none; }"
                       "QListWidget::item { padding: 2px 4px; }"
                       "QListWidget::item:selected { background-color: %4; color: %5; }"
                       "QListWidget::item:hover { background-color: %6; }")
            .arg(nc::text("COLOR_BG_DEEP"), nc::text("COLOR_TEXT_DEFAULT"), nc::text("COLOR_BORDER_IDLE"),
                 nc::text("COLOR_AUDIO"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_BG_MID")));
    const QColor light = nc::color("COLOR_UI_LIGHT");
    lib_clear_btn->setIcon(icon(nc::text("ICON_LIB_CLEAR"), light));
    lib_refresh_btn->setIcon(icon(nc::text("ICON_REFRESH"), light));
}

// Snapshot of the selection members for LibraryIndex::filter. A new facet must be copied here as
// well, or its chips would toggle without changing the results.
FilterState BindingTreeWindow::_lib_current_filter_state() const {
    FilterState state;
    state.search = _lib_search_text;
    state.brand = _lib_sel_brand;
    state.bank = _lib_sel_bank;
    state.sub_bank = _lib_sel_sub_bank;
    state.types = _lib_sel_types;
    state.subtypes = _lib_sel_subtypes;
    state.characters = _lib_sel_characters;
    return state;
}

// Defers the disk scan until the library is first needed. Later calls cost nothing once the index
// reports itself built; an index that does not is replaced and scanned again.
void BindingTreeWindow::_lib_ensure_built() {
    if (!_lib_index || !_lib_index->built()) _lib_refresh();
}

// Scans the folders into a new index, then redraws chips, results and the Expansions strip from
// it. The selections and the search text are kept, so a refresh does not undo the user's filters.
// Folders with an empty path are left out; without main_app the index has no roots.
void BindingTreeWindow::_lib_refresh() {
    QStringList roots;
    if (main_app) {
        if (!main_app->tovras_dir.isEmpty()) roots << main_app->tovras_dir;
        if (!main_app->factory_tovras_dir.isEmpty()) roots << main_app->factory_tovras_dir;
    }
    _lib_index = std::make_shared<LibraryIndex>(roots);
    try {
        _lib_index->build();
        ++_lib_build_count;
    } catch (const std::exception& e) {
        // A failed scan is logged and the page carries on with whatever the new index holds, so
        // the redraw below still takes place. The build count rises only after a scan that did not
        // throw.
        _log(QStringLiteral("Library scan failed: %1").arg(QString::fromUtf8(e.what())), QStringLiteral("ERROR"));
    }
    _lib_rebuild_filters();
    _lib_apply_filter();
    _dlc_populate();
}

// The text is stored at once but filtering waits for the timer, so a chip clicked in between
// already filters by the new text. Emptying the field skips the wait, and stopping the timer
// prevents a second, pointless run.
void BindingTreeWindow::_lib_on_search_changed(const QString& text) {
    _lib_search_text = text;
    if (text.isEmpty()) {
        _lib_search_timer->stop();
        _lib_apply_filter();
    } else {
        _lib_search_timer->start();
    }
}

// Clears every selection first and only then redraws, so chips and results are each rebuilt once
// from a consistent empty state.
void BindingTreeWindow::_lib_reset_filters() {
    _lib_sel_brand.reset();
    _lib_sel_bank.reset();
    _lib_sel_sub_bank.reset();
    _lib_sel_types.clear();
    _lib_sel_subtypes.clear();
    _lib_sel_characters.clear();
    _lib_search_text.clear();
    {
        // Without the blocker, clear() would emit textChanged and _lib_on_search_changed would
        // filter once more, before the chips are rebuilt.
        const QSignalBlocker block(lib_search);
        lib_search->clear();
    }
    _lib_search_timer->stop();
    _lib_rebuild_filters();
    _lib_apply_filter();
}

// Replaces the chips of one facet row. The lambda keeps its own copy of the label, because it is
// called long after the list passed in here is gone; handler is the member function that receives
// the label and the new state.
void BindingTreeWindow::_lib_fill_flow(FlowLayout* flow, const QStringList& labels,
                                       const std::function<bool(const QString&)>& checked,
                                       void (BindingTreeWindow::*handler)(const QString&, bool)) {
    _clear_layout(flow);
    QWidget* host = flow->parentWidget();
    for (const QString& label : labels) {
        // A handler may rebuild this section: the chip is then deleted later.
        QPushButton* chip =
            _make_chip(label, checked(label), [this, handler, label](bool state) { (this->*handler)(label, state); });
        // Without focus: a rebuilt section would otherwise hand the focus on
        // and scroll the filters away from the chip just clicked.
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setParent(host);
        flow->addWidget(chip);
    }
}

// Redraws the facet rows as a cascade: banks depend on the brand, sub banks on brand and bank,
// types, subtypes and characters on all three. With a brand but no bank selected, sub_banks gets
// that brand and nullopt. The selections are only read here; the toggle handlers must have settled
// them before calling.
void BindingTreeWindow::_lib_rebuild_filters() {
    if (!_lib_index) return;
    const LibraryIndex& index = *_lib_index;
    const auto& b = _lib_sel_brand;
    const auto& k = _lib_sel_bank;
    const auto& s = _lib_sel_sub_bank;
    // For the facets with a single choice. The selection is captured by value, and an empty one
    // matches no label, so no chip is checked.
    const auto equals = [](const std::optional<QString>& selected) {
        return [selected](const QString& label) { return selected && *selected == label; };
    };
    // For the facets with several choices. The set is captured by reference, which holds because
    // the sets passed in are members that outlive the call.
    const auto in = [](const std::set<QString>& selected) {
        return [&selected](const QString& label) { return selected.count(label) > 0; };
    };
    _lib_fill_flow(lib_brand_flow, index.brands(), equals(b), &BindingTreeWindow::_lib_on_brand_toggled);
    _lib_fill_flow(lib_bank_flow, index.banks(b), equals(k), &BindingTreeWindow::_lib_on_bank_toggled);
    _lib_fill_flow(lib_sub_bank_flow, index.sub_banks(b, k), equals(s), &BindingTreeWindow::_lib_on_sub_bank_toggled);
    const QStringList types = index.types(b, k, s);
    _lib_fill_flow(lib_type_flow, types, in(_lib_sel_types), &BindingTreeWindow::_lib_on_type_toggled);
    _clear_layout(lib_subtype_block);
    QWidget* block_host = lib_subtype_block->parentWidget();
    // Walks the offered types rather than the selected ones, so sections follow the order of the
    // TYPE row, and a selected type that the current brand, bank and sub bank do not offer gets no
    // section.
    for (const QString& type : types) {
        if (!_lib_sel_types.count(type)) continue;
        const QStringList subtypes = index.subtypes_for(type, b, k, s);
        if (subtypes.isEmpty()) continue;
        lib_subtype_block->addWidget(section_header(type.toUpper(), block_host));
        auto* host = new QWidget(block_host);
        auto* flow = new FlowLayout(host);
        for (const QString& subtype : subtypes) {
            // The pair, not the subtype alone, is looked up and captured: the same subtype name
            // under two types counts as two separate choices.
            QPushButton* chip = _make_chip(subtype, _lib_sel_subtypes.count({type, subtype}) > 0,
                                           [this, type, subtype](bool state) {
                                               _lib_on_subtype_toggled(type, subtype, state);
                                           });
            chip->setFocusPolicy(Qt::NoFocus);
            chip->setParent(host);
            flow->addWidget(chip);
        }
        lib_subtype_block->addWidget(host);
    }
    _lib_fill_flow(lib_character_flow, index.characters(b, k, s), in(_lib_sel_characters),
                   &BindingTreeWindow::_lib_on_character_toggled);
}

// At most one brand is selected: a second one replaces the first, and the rebuild then draws the
// first chip unchecked. Unchecking the selected chip lifts the restriction. Bank and sub bank are
// dropped because they were chosen from the lists of the previous brand.
void BindingTreeWindow::_lib_on_brand_toggled(const QString& label, bool checked) {
    _lib_sel_brand = checked ? std::optional<QString>(label) : std::nullopt;
    _lib_sel_bank.reset();
    _lib_sel_sub_bank.reset();
    _lib_rebuild_filters();
    _lib_apply_filter();
}

// Works like the brand handler one level down: the brand stays, while the sub bank is reset since
// its list depends on the bank.
void BindingTreeWindow::_lib_on_bank_toggled(const QString& label, bool checked) {
    _lib_sel_bank = checked ? std::optional<QString>(label) : std::nullopt;
    _lib_sel_sub_bank.reset();
    _lib_rebuild_filters();
    _lib_apply_filter();
}

// Lowest level of the cascade, so no other selection is reset, but types, subtypes and characters
// are listed per sub bank and need the rebuild.
void BindingTreeWindow::_lib_on_sub_bank_toggled(const QString& label, bool checked) {
    _lib_sel_sub_bank = checked ? std::optional<QString>(label) : std::nullopt;
    _lib_rebuild_filters();
    _lib_apply_filter();
}

void BindingTreeWindow::_lib_on_type_toggled(const QString& label, bool checked) {
    if (checked) {
        _lib_sel_types.insert(label);
    } else {
        _lib_sel_types.erase(label);
        // Drops the subtypes of the type just switched off, since their section disappears and
        // they could no longer be unchecked there. With (Bass, Sub) and (Lead, Sync) selected,
        // switching Bass off leaves (Lead, Sync). erase() returns the next element, so the loop
        // advances only past pairs it keeps.
        for (auto it = _lib_sel_subtypes.begin(); it != _lib_sel_subtypes.end();)
            it = it->first == label ? _lib_sel_subtypes.erase(it) : std::next(it);
    }
    _lib_rebuild_filters();
    _lib_apply_filter();
}

// No facet list depends on the subtypes, so the chips stay as they are and only the results are
// filtered again.
void BindingTreeWindow::_lib_on_subtype_toggled(const QString& type, const QString& subtype, bool checked) {
    if (checked)
        _lib_sel_subtypes.insert({type, subtype});
    else
        _lib_sel_subtypes.erase({type, subtype});
    _lib_apply_filter();
}

void BindingTreeWindow::_lib_on_character_toggled(const QString& label, bool checked) {
    if (checked)
        _lib_sel_characters.insert(label);
    else
        _lib_sel_characters.erase(label);
    _lib_apply_filter();
}

// Refills the list from the index. Rows and entries are cleared together, because each row refers
// to its entry by position; after clear() no row is left that could point into the old vector.
void BindingTreeWindow::_lib_apply_filter() {
    lib_results->clear();
    _lib_results_entries.clear();
    if (!_lib_index) return;
    _lib_results_entries = _lib_index->filter(_lib_current_filter_state());
    const QColor colour = nc::color("COLOR_TEXT_DEFAULT");
    const QIcon tovra_icon = icon(nc::text("ICON_RESULT_TOVRA"), colour);
    const QIcon preset_icon = icon(nc::text("ICON_RESULT_PRESET"), colour);
    for (size_t i = 0; i < _lib_results_entries.size(); ++i) {
        const LibraryEntry& entry = _lib_results_entries[i];
        // Passing the list to the constructor appends the item and makes the list its owner.
        auto* item = new QListWidgetItem(entry.is_tovra() ? tovra_icon : preset_icon, entry.name, lib_results);
        item->setData(kLibraryEntryRole, int(i));
    }
}

// Maps a row back to its entry; a null item, missing data or an index outside the vector gives
// nullptr. The pointer refers into _lib_results_entries and is valid only until the next
// _lib_apply_filter, so don't keep it.
const LibraryEntry* BindingTreeWindow::_lib_entry_of(QListWidgetItem* item) const {
    if (!item) return nullptr;
    const QVariant data = item->data(kLibraryEntryRole);
    const int i = data.isValid() ? data.toInt() : -1;
    if (i < 0 || i >= int(_lib_results_entries.size())) return nullptr;
    return &_lib_results_entries[size_t(i)];
}

// A patch loads directly. A preset needs its parent patch first, so both paths go to one call;
// without a known parent nothing is loaded and a warning is logged.
void BindingTreeWindow::_lib_on_result_activated(QListWidgetItem* item) {
    const LibraryEntry* entry = _lib_entry_of(item);
    if (!entry || !main_app) return;
    if (entry->is_tovra()) {
        main_app->_safe_load_tovra(entry->path);
    } else if (!entry->parent_tovra_path) {
        _log(QStringLiteral("Cannot load preset '%1': its parent Tovra was not found.").arg(entry->name),
             QStringLiteral("WARN"));
    } else {
        main_app->_safe_load_tovra_then_preset(*entry->parent_tovra_path, entry->path);
    }
}

// Builds the menu without showing it; the position is in viewport coordinates. Returns nullptr
// when no row lies there. The menu deletes itself on closing.
QMenu* BindingTreeWindow::_lib_result_menu(const QPoint& pos) {
    const LibraryEntry* entry = _lib_entry_of(lib_results->itemAt(pos));
    if (!entry) return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());
    // Copied because the menu stays open after this method returns, and a filter run in the
    // meantime would invalidate entry.
    const QString path = entry->path;
    connect(menu->addAction(QStringLiteral("Show in file system")), &QAction::triggered, this,
            [this, path] { _reveal_in_explorer(path); });
    return menu;
}

// popup() returns at once instead of waiting for a choice, so the event loop keeps running while
// the menu is open.
void BindingTreeWindow::_lib_on_result_context_menu(const QPoint& pos) {
    if (QMenu* menu = _lib_result_menu(pos)) menu->popup(lib_results->viewport()->mapToGlobal(pos));
}

// ---- Expansions strip

QWidget* BindingTreeWindow::_build_dlc_pane() {
    // Creates the empty frame of the strip; the cards come from _dlc_populate, which finds its
    // target through dlc_strip.
    auto* pane = new QWidget(this);
    QVBoxLayout* layout = zero_vbox(pane);
    layout->addWidget(section_header(QStringLiteral("EXPANSIONS"), pane));
    auto* scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* strip = new QWidget(scroll);
    dlc_strip = new QHBoxLayout(strip);
    dlc_strip->setContentsMargins(0, 0, 0, 0);
    dlc_strip->setSpacing(nc::integer("DLC_CARD_SPACING"));
    scroll->setWidget(strip);
    layout->addWidget(scroll, 1);
    return pane;
}

// Fills the strip on first use only. _lib_refresh also fills it, after which this call does
// nothing.
void BindingTreeWindow::_dlc_ensure_loaded() {
    if (!_dlc_loaded) _dlc_populate();
}

// Rebuilds all cards, and does nothing before the pane exists. Without an application context the
// item list stays empty and the strip shows no cards.
void BindingTreeWindow::_dlc_populate() {
    if (!dlc_strip) return;
    _clear_layout(dlc_strip);
    std::vector<dlc::DLCItem> items;
    dlc::ResourceResolver resolve;
    if (main_app && main_app->context) {
        ToolContext* ctx = main_app->context;
        resolve = [ctx](const QString& relative) { return ctx->resource_path(relative); };
        items = dlc::load_dlc_items(resolve);
    }
    // Only secure shop addresses leave the application.
    const auto open = [](const QString& address) {
        const QUrl url(address);
        // QUrl gives the scheme in lower case, so HTTPS in capitals passes too, while plain http
        // is refused. The result tells the card whether the address was opened; it is false as
        // well when no open_url hook is set.
        if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;
        return BrowserHooks::instance().open_url && BrowserHooks::instance().open_url(url);
    };
    QWidget* strip = dlc_strip->parentWidget();
    for (const dlc::DLCItem& item : items) dlc_strip->addWidget(new dlc::DLCCard(item, resolve, open, strip));
    // Keeps a few cards together at the start of a wide strip. The strip's parent is the scroll
    // area's viewport, so the scroll area is two parents up. Its minimum height adds the scroll
    // bar to the strip: 240 and 14 pixels would give 254.
    dlc_strip->addStretch();
    // The strip scrolls sideways only: the pane is at least as tall as a card.
    if (auto* scroll = qobject_cast<QScrollArea*>(strip->parentWidget() ? strip->parentWidget()->parentWidget() : nullptr))
        scroll->setMinimumHeight(strip->sizeHint().height() + scroll->horizontalScrollBar()->sizeHint().height());
    // Set even when there were no items, so an empty strip is not loaded again on each call of
    // _dlc_ensure_loaded.
    _dlc_loaded = true;
}

}  // namespace duderev::tree
