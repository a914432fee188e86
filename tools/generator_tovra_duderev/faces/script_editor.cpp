/*
 * Provides the script editor embedded in a node, along with its syntax colouring and its two
 * visual styles. A style supplies the button text, preset kind, colours and highlighter, and the
 * editor builds its toolbar and text area from it. Compiling emits the current text and records it
 * as the baseline; choosing a preset compares the text with that baseline to decide whether to ask
 * before replacing it. Showing or hiding the text area resizes the proxy and then lays out the
 * parent node again.
 */
#include "script_editor.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/helpers/embedded_editors.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::faces {

namespace nc = node_constants;

// ---- colour rules

void RuleHighlighter::highlightBlock(const QString& text) {
    // Rules run in the order they were added and a later one overwrites the format of an earlier
    // one. That is why the comment rules are added last: a keyword inside a comment takes the
    // comment colour.
    for (const Rule& rule : rules) {
        for (auto it = rule.pattern.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedLength() > 0) setFormat(int(m.capturedStart()), int(m.capturedLength()), rule.format);
        }
    }
}

void RuleHighlighter::add(const QString& pattern, const QString& colour, bool bold) {
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    format.setFontWeight(bold ? QFont::Bold : QFont::Normal);
    rules.push_back({QRegularExpression(pattern), format});
}

// Joins the words into one whole-word alternation. They are used as patterns, not literals, so
// in[1-4] covers in1 to in4. The text in after follows the word boundary: with the lookahead for
// an opening bracket, sin is coloured in sin(x) but not when it stands alone, and the bracket
// keeps its own colour.
void RuleHighlighter::add_words(const QStringList& words, const QString& colour, bool bold, const QString& after) {
    add(QStringLiteral("\\b(?:%1)\\b%2").arg(words.join(u'|'), after), colour, bold);
}

ScriptHighlighter::ScriptHighlighter(QTextDocument* document) : RuleHighlighter(document) {
    add_words({"var", "if", "else", "while", "for", "return", "true", "false", "and", "or", "not"}, "#cc7832", true);
    add(QStringLiteral("@config|@memory|@init|@process|@param"), "#c678dd", true);
    add_words({"sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp", "log", "log10", "pow",
               "sqrt", "abs", "ceil", "floor", "round", "min", "max", "clamp", "sgn"},
              "#61afef", false, QStringLiteral("(?=\\()"));
    add_words({"in[1-4]", "cv[1-4]", "out[1-4]", "out_cv[1-4]", "sr", "dt", "v", "polyphony", "pi", "beat",
               "playing"},
              "#e06c75", false);
    add(QStringLiteral("\".*\""), "#98c379", false);
    add(QStringLiteral("//.*$"), nc::color("COLOR_BORDER_IDLE").name(), false);
}

LuaHighlighter::LuaHighlighter(QTextDocument* document) : RuleHighlighter(document) {
    add_words({"local", "if", "then", "else", "elseif", "end", "while", "for", "return", "true", "false", "and", "or",
               "not", "function", "break", "in", "nil", "do", "repeat", "until"},
              "#cc7832", true);
    add_words({"on_init", "on_midi", "on_block", "on_transport"}, "#c678dd", true);
    add_words({"tovra", "transport", "params", "state", "send_midi", "note_on", "note_off", "note_off_with_velocity",
               "cc", "pitchbend", "aftertouch", "poly_aftertouch", "program_change", "schedule_in_samples",
               "schedule_in_ms", "schedule_at_beat", "schedule_in_beats", "cancel", "cancel_all", "note",
               "note_beats", "now_samples", "now_ms", "beats_to_samples", "samples_to_beats", "ms_to_samples",
               "samples_to_ms", "note_name_to_number", "note_number_to_name", "log", "beat", "bar", "beat_in_bar",
               "bpm", "is_playing", "sample_rate", "signature_num", "signature_den", "samples_per_beat"},
              "#61afef", false);
    // Comes after the word list above, which also holds note, so in msg:note the colon and the
    // name both take this colour.
    add(QStringLiteral(":(?:type|channel|note|velocity|controller|value|program|data1|data2|status|frame|is_note_on|"
                       "is_note_off|is_cc|is_pitchbend|is_aftertouch)\\b"),
        "#56b6c2", false);
    add(QStringLiteral("@param|@anchor|@tail|@poly|@passive"), "#e06c75", true);
    // The lazy match ends at the nearest closing quote, so code between two strings on one line is
    // not coloured as a string.
    add(QStringLiteral("\".*?\"|'.*?'"), "#98c379", false);
    add(QStringLiteral("--.*$"), nc::color("COLOR_BORDER_IDLE").name(), false);
}

// ---- styles

const CodeEditorStyle& CodeEditorStyle::dsp() {
    // Built on the first call and kept for the rest of the run. The accent is a palette key looked
    // up whenever a sheet is built, whereas the hover and pressed colours are fixed values.
    static const CodeEditorStyle style{QStringLiteral("Compile"), QStringLiteral("dsp"), "COLOR_AUDIO",
                                       QStringLiteral("#1e7a9a"), QStringLiteral("#15576d"),
                                       [](QTextDocument* d) -> QSyntaxHighlighter* { return new ScriptHighlighter(d); }};
    return style;
}

const CodeEditorStyle& CodeEditorStyle::midi() {
    static const CodeEditorStyle style{QStringLiteral("Compile Lua"), QStringLiteral("midi"), "COLOR_MIDI",
                                       QStringLiteral("#e044ff"), QStringLiteral("#b300db"),
                                       [](QTextDocument* d) -> QSyntaxHighlighter* { return new LuaHighlighter(d); }};
    return style;
}

// Empty until something is assigned through the returned reference. An editor reads it once, in
// its constructor, so it has to be set before the editors that should use it are created.
ScriptPresetButtonFactory& script_preset_button_factory() {
    static ScriptPresetButtonFactory factory;
    return factory;
}

// ---- the editor proxy

NodeCodeEditor::NodeCodeEditor(const CodeEditorStyle& editor_style, const QString& default_code,
                               QGraphicsItem* parent, bool script_visible)
    : QGraphicsProxyWidget(parent), style(editor_style) {
    setZValue(nc::integer("Z_POPUP"));
    // Created without a parent because a graphics proxy can only embed a top-level widget;
    // setWidget below then hands it to the proxy.
    wrapper = new QWidget();
    wrapper->setObjectName(QStringLiteral("scriptEditorWrapper"));
    wrapper->setAttribute(Qt::WA_StyledBackground, true);
    wrapper->setFixedSize(_WIDTH, _EXPANDED_H);
    auto* column = new QVBoxLayout(wrapper);
    column->setContentsMargins(_MARGIN, _MARGIN, _MARGIN, _MARGIN);
    column->setSpacing(4);
    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(4);

    compile_btn = new QPushButton(style.compile_text, wrapper);
    compile_btn->setFixedHeight(_TOOLBAR_H);
    compile_btn->setCursor(Qt::PointingHandCursor);
    toolbar->addWidget(compile_btn, 1);

    auto on_chosen = [this](const QString& path, const QString& text) { _on_preset_chosen(path, text); };
    if (const ScriptPresetButtonFactory& make = script_preset_button_factory())
        preset_btn = make(style.preset_kind, QStringLiteral("Presets"), on_chosen, wrapper);
    // With no factory, or one that returns null, a plain button fills the place so that the later
    // sizing and styling have a widget to work on.
    if (!preset_btn) preset_btn = new QPushButton(QStringLiteral("Presets"), wrapper);
    preset_btn->setFixedSize(96, _TOOLBAR_H);
    toolbar->addWidget(preset_btn);

    script_btn = new QPushButton(QStringLiteral("Script"), wrapper);
    script_btn->setCheckable(true);
    // Set before the toggled signal is connected, so it does not trigger set_script_visible during
    // construction.
    script_btn->setChecked(true);
    script_btn->setFixedSize(96, _TOOLBAR_H);
    script_btn->setCursor(Qt::PointingHandCursor);
    toolbar->addWidget(script_btn);
    column->addLayout(toolbar);

    editor = new QPlainTextEdit(wrapper);
    editor->setPlainText(default_code);
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    column->addWidget(editor, 1);
    if (style.make_highlighter) highlighter = style.make_highlighter(editor->document());

    setWidget(wrapper);
    helpers::register_embedded_editor(this);
    connect(compile_btn, &QPushButton::clicked, this, [this] { _on_compile_clicked(); });
    connect(script_btn, &QPushButton::toggled, this, [this](bool on) { set_script_visible(on); });

    // Held as a callable so the question can be replaced. No is the preselected answer, which
    // keeps the user's text on a stray Enter.
    confirm_replace = [] {
        const auto answer = QMessageBox::question(
            nullptr, QStringLiteral("Replace Script?"),
            QStringLiteral("The editor has unsaved changes that haven't been compiled.\n\n"
                           "Loading this preset will replace them. Continue?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        return answer == QMessageBox::Yes;
    };

    // Needs the wrapper, the three buttons and the editor to exist, since it styles all of them.
    _rebuild_palette();
    _baseline_code = default_code;
    if (!script_visible) _apply_script_visibility(false);
}

void NodeCodeEditor::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    helpers::paint_embedded_editor(this, painter, option, widget);
}

QString NodeCodeEditor::get_code() const { return editor->toPlainText(); }

void NodeCodeEditor::set_code(const QString& code) {
    // Setting text resets the cursor and the undo history, so identical text is left alone. Only
    // the editor widget's own signals are blocked; the document still reports the change, which
    // keeps the highlighting current.
    if (editor->toPlainText() == code) return;
    const bool was = editor->blockSignals(true);
    editor->setPlainText(code);
    editor->blockSignals(was);
}

void NodeCodeEditor::_on_compile_clicked() {
    // The baseline moves when compilation is requested, whatever its outcome, and before the
    // signal, so slots already see the text as unmodified.
    _baseline_code = get_code();
    emit compile_requested(_baseline_code);
}

void NodeCodeEditor::_on_preset_chosen(const QString& path, const QString& text) {
    // Unedited text is replaced without asking. If "a" was compiled and the editor now holds "ab",
    // the question is put, and No leaves both text and baseline as they were. An empty
    // confirm_replace counts as No.
    if (get_code() != _baseline_code && !(confirm_replace && confirm_replace())) return;
    set_code(text);
    _baseline_code = text;
}

// The new size has to be in place before the node lays itself out around it. A parent that is
// absent or of another type simply gets no layout call.
void NodeCodeEditor::set_script_visible(bool show) {
    _apply_script_visibility(show);
    _restyle_script_btn();
    if (auto* node = dynamic_cast<nodes::ModuleNode*>(parentItem())) {
        node->_layout_node();
        node->update();
    }
}

void NodeCodeEditor::_apply_script_visibility(bool show) {
    _script_visible = show;
    editor->setVisible(show);
    // Qt requires this call before an item's bounds change, or the scene's index goes stale and
    // leaves traces of the old area.
    prepareGeometryChange();
    height = show ? _EXPANDED_H : _COLLAPSED_H;
    wrapper->setFixedSize(_WIDTH, int(height));
    if (QLayout* layout = wrapper->layout()) {
        // Forces the layout to settle now, not at the next event loop pass, so the children fit
        // the new height before the proxy is resized.
        layout->invalidate();
        layout->activate();
    }
    resize(width, height);
    // Brings the button in line when visibility was changed from code; after a click it already
    // matches. Its signals are blocked because toggled would call set_script_visible again.
    if (script_btn->isChecked() != show) {
        const bool was = script_btn->blockSignals(true);
        script_btn->setChecked(show);
        script_btn->blockSignals(was);
    }
}

// The five placeholders are filled in one call. With a menu, the 14 px of right padding leaves
// room for the arrow, which sits 4 px from the edge.
QString NodeCodeEditor::button_sheet(bool with_menu) const {
    QString sheet = QStringLiteral(
                        "QPushButton { background: %1; color: %2; border: none; border-radius: 2px;"
                        " font-weight: bold; font-size: 11px;%5 }"
                        "QPushButton:hover { background: %3; }"
                        "QPushButton:pressed { background: %4; }")
                        .arg(nc::color(style.accent).name(), nc::color("COLOR_TEXT_BRIGHT").name(), style.hover,
                             style.pressed, with_menu ? QStringLiteral(" padding-right: 14px;") : QString());
    if (with_menu)
        sheet += QStringLiteral("QPushButton::menu-indicator { subcontrol-origin: padding;"
                                " subcontrol-position: right center; right: 4px; }");
    return sheet;
}

// Checked means the script is shown and gives the filled accent look; unchecked gives an outline
// that takes the accent only on hover. It reads the button's state, so update that first.
void NodeCodeEditor::_restyle_script_btn() {
    if (script_btn->isChecked()) {
        script_btn->setStyleSheet(button_sheet(false));
        return;
    }
    script_btn->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                       " border-radius: 2px; font-weight: bold; font-size: 11px; }"
                       "QPushButton:hover { color: %3; border: 1px solid %4; }"
                       "QPushButton:pressed { background: %5; }")
            .arg(nc::color("COLOR_TEXT_DIM").name(), nc::color("COLOR_BORDER_IDLE").name(),
                 nc::color("COLOR_TEXT_BRIGHT").name(), nc::color(style.accent).name(), style.pressed));
}

void NodeCodeEditor::_rebuild_palette() {
    // Selecting by object name keeps the background and rounded corners on the wrapper; a bare
    // rule would cascade into the buttons and the editor.
    wrapper->setStyleSheet(QStringLiteral("QWidget#scriptEditorWrapper { background: %1; border-radius: 4px; }")
                               .arg(nc::color("COLOR_BG_MID").name()));
    compile_btn->setStyleSheet(button_sheet(false));
    preset_btn->setStyleSheet(button_sheet(true));
    editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                                         " font-family: '%4'; font-size: 11px; padding: 4px; }")
                              .arg(nc::color("COLOR_BG_DEEP").name(), nc::color("COLOR_CONTROL").name(),
                                   nc::color("COLOR_BORDER_IDLE").name(), nc::font_mono()));
    _restyle_script_btn();
}

}  // namespace duderev::faces
