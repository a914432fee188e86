// The Browser's Patch Tags page: a projection of the tool's tag model (the
// library properties, the comment and the taxonomy tags) that writes every
// user edit back into the model.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/flow_layout.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"

namespace duderev::tree {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// Anything but a text gives an empty string; get<std::string>() would throw on a number or null.
QString qs(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QLabel* section_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(_section_label_style());
    return label;
}

// A text member of the tag object, empty when missing or not a text.
QString member_text(const Json& tags, const char* key) {
    // The contains() check has to come first: operator[] on a const object must not be used with a
    // missing key.
    return tags.is_object() && tags.contains(key) ? qs(tags[key]) : QString();
}

// Reads a list of texts and skips other values. The set removes duplicates and sorts: ["Lead", 3,
// "Bass", "Lead"] becomes Bass, Lead. A missing or wrongly typed member gives an empty set.
std::set<QString> member_texts(const Json& tags, const char* key) {
    std::set<QString> out;
    if (!tags.is_object() || !tags.contains(key) || !tags[key].is_array()) return out;
    for (const Json& entry : tags[key])
        if (entry.is_string()) out.insert(qs(entry));
    return out;
}

}  // namespace

// Builds both sub-pages and connects the fields to _commit_tags. The default texts are set before
// the connections are made, so building the page does not write to the model.
QWidget* BindingTreeWindow::_build_tagging_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);

    // 1. Top row with the two sub-tabs.
    auto* top = new QHBoxLayout();
    top->addWidget(_tab_title_label(QStringLiteral("Patch Tags")));
    top->addStretch();
    tags_subtab_group = new QButtonGroup(page);
    tags_subtab_group->setExclusive(true);
    // Each arg() call fills the lowest numbers still open: the first takes %1 to %3, the font size
    // %4 and the last %5 to %7. The calls must therefore stay in this order.
    const QString subtab_style =
        QStringLiteral(
            "QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
            "padding: 4px 12px; font-size: %4px; font-weight: bold; }"
            "QPushButton:hover { background-color: %5; }"
            "QPushButton:checked { background-color: %6; color: %7; }")
            .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_DEFAULT"), nc::text("COLOR_BORDER_IDLE"))
            .arg(nc::integer("FONT_SIZE_BODY"))
            .arg(nc::text("COLOR_BG_HOVER"), nc::text("COLOR_BG_DARK"), nc::text("COLOR_TEXT_BRIGHT"));
    const QStringList subtabs = {QStringLiteral("Properties"), QStringLiteral("Tags")};
    // The button id doubles as the page index in tags_stack, so the order of the names must match
    // the order in which the pages are added below: 0 Properties, 1 Tags.
    for (int i = 0; i < subtabs.size(); ++i) {
        auto* button = new QPushButton(subtabs[i], page);
        button->setCheckable(true);
        button->setStyleSheet(subtab_style);
        tags_subtab_group->addButton(button, i);
        top->addWidget(button);
    }
    layout->addLayout(top);

    tags_stack = new QStackedWidget(page);
    layout->addWidget(tags_stack, 1);
    connect(tags_subtab_group, &QButtonGroup::idClicked, tags_stack, &QStackedWidget::setCurrentIndex);

    // 2. Properties.
    auto* properties = new QWidget();
    auto* form = new QFormLayout(properties);
    const QFont body = nc::font_app_px(nc::integer("FONT_SIZE_BODY"));
    auto make_line = [&](const QString& text) {
        auto* line = new QLineEdit(text);
        line->setFont(body);
        return line;
    };
    tag_product = make_line(nc::text("TAG_DEFAULT_PRODUCT"));
    // The product can't be typed in and has no connection, but _read_tag_widgets still writes its
    // text into the model with every commit.
    tag_product->setReadOnly(true);
    tag_bank = make_line(QString());
    tag_sub_bank = make_line(QString());
    tag_brand = make_line(nc::text("TAG_DEFAULT_BRAND"));
    tag_author = make_line(nc::text("TAG_DEFAULT_AUTHOR"));
    tag_comment = new QPlainTextEdit();
    tag_comment->setFont(body);
    form->addRow(QStringLiteral("Product"), tag_product);
    form->addRow(QStringLiteral("Bank"), tag_bank);
    form->addRow(QStringLiteral("Sub Bank"), tag_sub_bank);
    form->addRow(QStringLiteral("Brand"), tag_brand);
    form->addRow(QStringLiteral("Author"), tag_author);
    form->addRow(QStringLiteral("Comment"), tag_comment);
    // textEdited reports typing only, not setText(), so filling these fields from the model causes
    // no commit.
    for (QLineEdit* line : {tag_bank, tag_sub_bank, tag_brand, tag_author})
        connect(line, &QLineEdit::textEdited, this, [this] { _commit_tags(); });
    // QPlainTextEdit has no signal for user edits alone; textChanged also fires on setPlainText().
    // The _applying_tags flag keeps such changes from being committed.
    connect(tag_comment, &QPlainTextEdit::textChanged, this, [this] { _commit_tags(); });
    tags_stack->addWidget(properties);

    // 3. Tags.
    tags_stack->addWidget(_build_tags_subpage());

    // The page and the button are set separately, because setChecked() does not emit idClicked and
    // would leave the stack as it is.
    tags_stack->setCurrentIndex(0);
    tags_subtab_group->button(0)->setChecked(true);
    return page;
}

// Builds the chips for types and characters once, straight from the taxonomy, all unchecked. Their
// state is set later by apply_tag_state or by clicks, whereas the subtype chips are created anew
// on each rebuild.
QWidget* BindingTreeWindow::_build_tags_subpage() {
    auto* holder = new QWidget();
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(holder);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setSpacing(4);
    column->setContentsMargins(0, 0, 0, 0);

    const Json taxonomy = nc::get("NKS_TAXONOMY");
    column->addWidget(section_label(QStringLiteral("SOUND TYPE")));
    auto* type_host = new QWidget(content);
    auto* type_flow = new FlowLayout(type_host);
    // Types is an object whose keys are the type names and whose values list the subtypes. The
    // ordered JSON type keeps the taxonomy's own order, so the chips appear in that order instead
    // of alphabetically.
    for (auto it = taxonomy["Types"].begin(); it != taxonomy["Types"].end(); ++it) {
        const QString type = QString::fromStdString(it.key());
        type_flow->addWidget(_make_chip(type, false, [this, type](bool state) { _on_type_toggled(type, state); }));
    }
    column->addWidget(type_host);

    // Placeholder between the types and the characters; _rebuild_subtype_sections fills it with
    // one section per selected type.
    auto* block_host = new QWidget(content);
    subtype_block = new QVBoxLayout(block_host);
    subtype_block->setSpacing(4);
    subtype_block->setContentsMargins(0, 0, 0, 0);
    column->addWidget(block_host);

    column->addWidget(section_label(QStringLiteral("CHARACTER")));
    auto* char_host = new QWidget(content);
    auto* char_flow = new FlowLayout(char_host);
    for (const Json& entry : taxonomy["Characters"]) {
        const QString character = qs(entry);
        char_flow->addWidget(
            _make_chip(character, false, [this, character](bool state) { _on_character_toggled(character, state); }));
    }
    column->addWidget(char_host);
    column->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    tags_clear_btn = new QPushButton(QStringLiteral("Clear"), holder);
    connect(tags_clear_btn, &QPushButton::clicked, this, [this] { _on_tags_clear(); });
    bottom->addWidget(tags_clear_btn);
    outer->addLayout(bottom);
    return holder;
}

// Draws the subtype chips anew from _sel_types and _sel_subtypes, in taxonomy order. A selected
// type that the taxonomy does not know gets no section, yet it stays in _sel_types and is written
// back on the next commit.
void BindingTreeWindow::_rebuild_subtype_sections() {
    if (!subtype_block) return;
    _clear_layout(subtype_block);
    const Json taxonomy = nc::get("NKS_TAXONOMY");
    QWidget* block_host = subtype_block->parentWidget();
    for (auto it = taxonomy["Types"].begin(); it != taxonomy["Types"].end(); ++it) {
        const QString type = QString::fromStdString(it.key());
        if (!_sel_types.count(type)) continue;
        subtype_block->addWidget(section_label(type.toUpper()));
        auto* host = new QWidget(block_host);
        auto* flow = new FlowLayout(host);
        for (const Json& entry : it.value()) {
            const QString subtype = qs(entry);
            // The chip looks up and passes on the pair, so a subtype name that occurs under two
            // types is selected separately for each.
            flow->addWidget(_make_chip(subtype, _sel_subtypes.count({type, subtype}) > 0,
                                       [this, type, subtype](bool state) { _on_subtype_toggled(type, subtype, state); }));
        }
        subtype_block->addWidget(host);
    }
}

// Switching a type off also removes its subtypes, as their section is about to vanish: from (Bass,
// Sub) and (Lead, Sync), switching Bass off leaves (Lead, Sync). The sets must be final before the
// rebuild and the commit, which both read them.
void BindingTreeWindow::_on_type_toggled(const QString& type, bool state) {
    if (state) {
        _sel_types.insert(type);
    } else {
        _sel_types.erase(type);
        for (auto it = _sel_subtypes.begin(); it != _sel_subtypes.end();)
            it = it->first == type ? _sel_subtypes.erase(it) : std::next(it);
    }
    _rebuild_subtype_sections();
    _commit_tags();
}

// The clicked chip already shows its new state and no section depends on subtypes, so nothing is
// rebuilt here.
void BindingTreeWindow::_on_subtype_toggled(const QString& type, const QString& subtype, bool state) {
    if (state)
        _sel_subtypes.insert({type, subtype});
    else
        _sel_subtypes.erase({type, subtype});
    _commit_tags();
}

void BindingTreeWindow::_on_character_toggled(const QString& character, bool state) {
    if (state)
        _sel_characters.insert(character);
    else
        _sel_characters.erase(character);
    _commit_tags();
}

// Clears types, subtypes and characters but leaves the property fields alone. However many chips
// were on, the model is written once.
void BindingTreeWindow::_on_tags_clear() {
    _sel_types.clear();
    _sel_subtypes.clear();
    _sel_characters.clear();
    if (tags_stack) {
        // The search covers the stack only. The sub-tab buttons are children of the page, so they
        // keep their state, and the Clear button is skipped as it is not checkable.
        for (QAbstractButton* button : tags_stack->findChildren<QAbstractButton*>()) {
            if (!button->isCheckable() || !button->isChecked()) continue;
            // Without the blocker each chip would call its toggle handler, with a commit and a
            // history call per chip.
            const QSignalBlocker block(button);
            button->setChecked(false);
        }
    }
    _rebuild_subtype_sections();
    _commit_tags();
}

// Builds the complete tag object from the fields and the selection sets. A new member has to be
// added both here and in apply_tag_state, otherwise it would not survive a load followed by an
// edit.
Json BindingTreeWindow::_read_tag_widgets() const {
    Json tags = Json::object();
    tags["product"] = tag_product->text().toStdString();
    tags["bank"] = tag_bank->text().toStdString();
    tags["sub_bank"] = tag_sub_bank->text().toStdString();
    tags["brand"] = tag_brand->text().toStdString();
    tags["author"] = tag_author->text().toStdString();
    tags["comment"] = tag_comment->toPlainText().toStdString();
    Json types = Json::array();
    // The sets are sorted, so the arrays don't depend on the order of clicks: Lead chosen before
    // Bass still gives ["Bass", "Lead"].
    for (const QString& type : _sel_types) types.push_back(type.toStdString());
    Json subtypes = Json::array();
    // Each subtype is stored as an array of two texts, type first, which is the form
    // apply_tag_state expects.
    for (const auto& [type, subtype] : _sel_subtypes)
        subtypes.push_back(Json::array({type.toStdString(), subtype.toStdString()}));
    Json characters = Json::array();
    for (const QString& character : _sel_characters) characters.push_back(character.toStdString());
    tags["types"] = std::move(types);
    tags["subtypes"] = std::move(subtypes);
    tags["characters"] = std::move(characters);
    return tags;
}

// Common end of every edit. It does nothing while apply_tag_state fills the page. The tags are
// stored first, so that the dirty mark and the history call already find the new ones in place.
void BindingTreeWindow::_commit_tags() {
    if (_applying_tags || !main_app) return;
    main_app->_patch_tags = _read_tag_widgets();
    main_app->_mark_dirty();
    main_app->_trigger_history();
}

// Fills the page from the model without writing back. Null leaves the page untouched, while an
// empty object clears all fields and selections.
void BindingTreeWindow::apply_tag_state(const Json& tags) {
    if (tags.is_null()) return;
    // Holds _applying_tags for the whole method and releases it on every way out, including an
    // exception; a flag left set would silence all later edits. Without it, setting the comment
    // below would commit the new texts together with the old selections.
    struct Guard {
        bool& flag;
        Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(_applying_tags);

    // 1.
    tag_product->setText(member_text(tags, "product"));
    tag_bank->setText(member_text(tags, "bank"));
    tag_sub_bank->setText(member_text(tags, "sub_bank"));
    tag_brand->setText(member_text(tags, "brand"));
    tag_author->setText(member_text(tags, "author"));
    tag_comment->setPlainText(member_text(tags, "comment"));
    // 2.
    _sel_types = member_texts(tags, "types");
    _sel_characters = member_texts(tags, "characters");
    // Cleared separately because the pairs are inserted one by one below. Entries that are not
    // arrays of exactly two elements are skipped.
    _sel_subtypes.clear();
    if (tags.is_object() && tags.contains("subtypes") && tags["subtypes"].is_array())
        for (const Json& pair : tags["subtypes"])
            if (pair.is_array() && pair.size() == 2) _sel_subtypes.insert({qs(pair[0]), qs(pair[1])});
    // 3.
    if (tags_stack) {
        // Brings the type and character chips in line with the sets just loaded. Subtype chips
        // turn up in this search too, but the rebuild at the end replaces them with chips in the
        // right state.
        for (QAbstractButton* button : tags_stack->findChildren<QAbstractButton*>()) {
            const QString label = _chip_label(button);
            if (!button->isCheckable() || label.isEmpty()) continue;
            const bool want = _sel_types.count(label) || _sel_characters.count(label);
            if (button->isChecked() == want) continue;
            // Unblocked, a type chip going off would call _on_type_toggled, which could remove
            // subtype pairs that were loaded a moment ago.
            const QSignalBlocker block(button);
            button->setChecked(want);
        }
    }
    // 4.
    _rebuild_subtype_sections();
}

}  // namespace duderev::tree
