// The code editor embedded in the script module faces: a graphics proxy
// around a toolbar (Compile, Presets, Script toggle) and a plain-text editor
// with syntax colours, collapsible to its toolbar. One class serves both
// script modules; a style record gives the differences. UI thread only.
#pragma once

#include <QGraphicsProxyWidget>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <functional>
#include <vector>

class QPlainTextEdit;
class QPushButton;

namespace duderev::faces {

// Colour rules applied to every line in order; later rules overwrite earlier ones.
class RuleHighlighter : public QSyntaxHighlighter {
public:
    struct Rule {
        QRegularExpression pattern;
        QTextCharFormat format;
    };
    explicit RuleHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}
    std::vector<Rule> rules;

protected:
    void highlightBlock(const QString& text) override;
    // A rule of a colour and weight.
    void add(const QString& pattern, const QString& colour, bool bold);
    void add_words(const QStringList& words, const QString& colour, bool bold, const QString& after = QString());
};

// The DSP Script language.
class ScriptHighlighter : public RuleHighlighter {
public:
    explicit ScriptHighlighter(QTextDocument* document);
};

// Lua with the MIDI Script host names.
class LuaHighlighter : public RuleHighlighter {
public:
    explicit LuaHighlighter(QTextDocument* document);
};

// What sets the two script editors apart.
struct CodeEditorStyle {
    QString compile_text;     // "Compile" / "Compile Lua"
    QString preset_kind;      // "dsp" / "midi"
    const char* accent;       // node constant of the button colour
    QString hover;            // hover background
    QString pressed;          // pressed background
    std::function<QSyntaxHighlighter*(QTextDocument*)> make_highlighter;

    static const CodeEditorStyle& dsp();
    static const CodeEditorStyle& midi();
};

// The presets button of the script editors. It lists the preset files of
// its kind ("dsp": .txt files, "midi": .lua files) and calls `on_chosen`
// with a file's path and text.
// PRESET BUTTON HOOK: the face-controls code installs its ScriptPresetButton
// here; while none is installed the editors show a plain "Presets" button.
using ScriptPresetButtonFactory = std::function<QPushButton*(
    const QString& kind, const QString& label, std::function<void(const QString& path, const QString& text)> on_chosen,
    QWidget* parent)>;
ScriptPresetButtonFactory& script_preset_button_factory();

class NodeCodeEditor : public QGraphicsProxyWidget {
    Q_OBJECT
public:
    static constexpr int _EXPANDED_H = 600;
    static constexpr int _MARGIN = 4;
    static constexpr int _TOOLBAR_H = 26;
    static constexpr int _COLLAPSED_H = _MARGIN + _TOOLBAR_H + _MARGIN;
    static constexpr int _WIDTH = 490;

    NodeCodeEditor(const CodeEditorStyle& style, const QString& default_code = QString(),
                   QGraphicsItem* parent = nullptr, bool script_visible = true);

    const CodeEditorStyle& style;
    QWidget* wrapper = nullptr;
    QPushButton* compile_btn = nullptr;
    QPushButton* preset_btn = nullptr;
    QPushButton* script_btn = nullptr;
    QPlainTextEdit* editor = nullptr;
    QSyntaxHighlighter* highlighter = nullptr;
    bool _script_visible = true;
    QString _baseline_code;
    double width = _WIDTH;
    double height = _EXPANDED_H;
    // Asked before a preset replaces uncompiled edits; true goes on. The
    // default asks with a question box.
    std::function<bool()> confirm_replace;

    QString get_code() const;
    // Replaces the text without the editor's signals.
    void set_code(const QString& code);
    void set_script_visible(bool show);
    void _apply_script_visibility(bool show);
    void _restyle_script_btn();
    void _rebuild_palette();
    void _on_preset_chosen(const QString& path, const QString& text);
    // The Compile button's action.
    void _on_compile_clicked();

    QRectF boundingRect() const override { return QRectF(0, 0, width, height); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

signals:
    void compile_requested(const QString& code);

private:
    QString button_sheet(bool with_menu) const;
};

}  // namespace duderev::faces
