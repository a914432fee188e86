/*
 * Shows the chat with the assistant: a header, a scrolling transcript of bubbles and chips, a tray
 * of staged attachments and an input row. Sending only hands text and files to the session; the
 * transcript then grows from the session's signals. user_message_added starts a turn and sets
 * busy, delta extends open_bubble, and turn_finished, failed or cancelled ends the turn. Theme
 * colours are baked into style sheets and text formats, so _apply_theme has to write them again
 * after a change.
 */
#include "panel.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "patch_attachments.h"
#include "settings/icons.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::claude {

namespace nc = node_constants;

namespace {

// Pairs of model id and label. They fill the menu until the session delivers a list, and again
// whenever that list is empty.
const ModelList& fallback_models() {
    static const ModelList list = {{"claude-opus-4-8", "Claude Opus 4.8"},
                                   {"claude-sonnet-4-6", "Claude Sonnet 4.6"},
                                   {"claude-haiku-4-5-20251001", "Claude Haiku 4.5"}};
    return list;
}

QString c(const char* name) { return nc::text(name); }

// The button comes without an icon: draw_icons sets it, since the icon depends on the theme and
// for some buttons on the panel's state. A new button made here needs a line there too.
QPushButton* square_button(const QString& tooltip, QWidget* parent) {
    auto* b = new QPushButton(parent);
    const int sq = nc::integer("BTN_SIZE_SQ");
    b->setFixedSize(sq, sq);
    const int md = nc::integer("ICON_SIZE_MD");
    b->setIconSize(QSize(md, md));
    b->setToolTip(tooltip);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QString markdown_css() {
    return QStringLiteral(
               "a { color: %1; text-decoration: none; }"
               "code { font-family: '%2'; color: %3; background-color: %4; }"
               "pre { font-family: '%2'; color: %5; background-color: %4; }"
               "h1, h2, h3, h4 { color: %6; }")
        .arg(c("COLOR_AUDIO"), nc::font_mono(), c("COLOR_CONTROL"), c("COLOR_BG_DEEP"), c("COLOR_TEXT_DEFAULT"),
             c("COLOR_TEXT_BRIGHT"));
}

}  // namespace

// ---- _MarkdownView

_MarkdownView::_MarkdownView(QWidget* parent) : QTextBrowser(parent) {
    setReadOnly(true);
    // With link opening off, a click does not make the browser load the target in place of the
    // answer; it only emits anchorClicked, and open_link decides.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    // Neither scroll bar is needed: refit makes the view as tall as its text, and the transcript
    // around it does the scrolling.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(4);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { open_link(url); });
    connect(document(), &QTextDocument::contentsChanged, this, [this] { refit(); });
}

// Returns a reference to one opener shared by all views, so a caller can assign another. With an
// empty function open_link opens nothing but still returns true for a web link.
std::function<void(const QUrl&)>& _MarkdownView::link_opener() {
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

bool _MarkdownView::open_link(const QUrl& url) {
    // Fetched pages can put any link into an answer: only web links open.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    if (link_opener()) link_opener()(url);
    return true;
}

void _MarkdownView::set_markdown(const QString& text) {
    // The Markdown source is kept beside the rendered document, because rendering loses the
    // original markup.
    source_ = text;
    setMarkdown(text);
    style_document();
    refit();
}

// The toolkit's Markdown reader does not take the document style sheet, so
// links, code and headings get their theme colours here.
void _MarkdownView::style_document() {
    QTextDocument* doc = document();
    const QString mono = nc::font_mono();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat bf = block.blockFormat();
        const bool heading = bf.headingLevel() >= 1 && bf.headingLevel() <= 4;
        // Either mark on the block is enough to treat all its fragments as block code.
        const bool code_block = bf.hasProperty(QTextFormat::BlockCodeFence) || bf.nonBreakableLines();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            if (!frag.isValid()) continue;
            const QTextCharFormat cf = frag.charFormat();
            // `f` carries only the properties to change, and merging it leaves the rest of the
            // fragment's format, such as bold or italic, as it was.
            QTextCharFormat f;
            bool change = true;
            // The order of the cases is the priority: a link inside code or a heading keeps the
            // link colour, and inline code in a heading keeps the code colours.
            if (cf.isAnchor()) {
                f.setForeground(nc::color("COLOR_AUDIO"));
                f.setFontUnderline(false);
            } else if (code_block) {
                f.setFontFamilies({mono});
                f.setForeground(nc::color("COLOR_TEXT_DEFAULT"));
                f.setBackground(nc::color("COLOR_BG_DEEP"));
            } else if (cf.fontFixedPitch()) {
                f.setFontFamilies({mono});
                f.setForeground(nc::color("COLOR_CONTROL"));
                f.setBackground(nc::color("COLOR_BG_DEEP"));
            } else if (heading) {
                f.setForeground(nc::color("COLOR_TEXT_BRIGHT"));
            } else {
                change = false;
            }
            if (!change) continue;
            QTextCursor cursor(doc);
            cursor.setPosition(frag.position());
            cursor.setPosition(frag.position() + frag.length(), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(f);
        }
    }
}

// The width must be set first, because the wrapped height depends on it. A document 37.2 pixels
// high gives 38 + 2 = 40. setFixedHeight causes a resize event that calls refit again; the
// comparison with fitted_ ends that round when the height has not changed.
void _MarkdownView::refit() {
    document()->setTextWidth(viewport()->width());
    const int h = int(std::ceil(document()->size().height())) + 2;
    if (h != fitted_) {
        fitted_ = h;
        setFixedHeight(h);
    }
}

void _MarkdownView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    // A new width wraps the text differently, so the height has to be worked out again.
    refit();
}

// ---- _Bubble

_Bubble::_Bubble(const QString& role, QWidget* parent) : QFrame(parent), role(role) {
    // The object name is what the style sheets in _apply_theme select on. Any role other than
    // "user" is drawn as the assistant's.
    setObjectName(role == QLatin1String("user") ? QStringLiteral("UserBubble") : QStringLiteral("AssistantBubble"));
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(10, 8, 10, 8);
    lay->setSpacing(0);
    view = new _MarkdownView(this);
    lay->addWidget(view);
    _apply_theme();
}

void _Bubble::set_markdown(const QString& text) { view->set_markdown(text); }

// The whole text is rendered again for each chunk, because Markdown can be split between chunks:
// "**bo" shows as plain text until "ld**" arrives and makes it bold.
void _Bubble::append_markdown(const QString& chunk) { view->set_markdown(view->markdown() + chunk); }

void _Bubble::_apply_theme() {
    view->document()->setDefaultStyleSheet(markdown_css());
    QPalette pal = view->palette();
    pal.setColor(QPalette::Link, nc::color("COLOR_AUDIO"));
    view->setPalette(pal);
    // style_document wrote the old colours into the text itself, so the source has to be rendered
    // again to pick up the new ones.
    if (!view->markdown().isEmpty()) view->set_markdown(view->markdown());
    view->setFont(nc::font_app_px(14));
    view->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; color: %1; }")
                            .arg(c("COLOR_TEXT_DEFAULT")));
    // The radius goes in through a separate arg() call after the colours, so it must keep the
    // highest placeholder number in both sheets. The selectors name the frame, which keeps its
    // border off the view inside it.
    const int r = nc::integer("NODE_CORNER_RADIUS");
    if (role == QLatin1String("user"))
        setStyleSheet(QStringLiteral("QFrame#UserBubble { background-color: %1; border: 1px solid %2; "
                                     "border-radius: %3px; }")
                          .arg(c("COLOR_HARDWARE_BG"), c("COLOR_BORDER_IDLE"))
                          .arg(r));
    else
        setStyleSheet(QStringLiteral("QFrame#AssistantBubble { background-color: %1; border: 1px solid %2; "
                                     "border-left: 3px solid %3; border-radius: %4px; }")
                          .arg(c("COLOR_BG_MID"), c("COLOR_BORDER_IDLE"), c("COLOR_CONTROL"))
                          .arg(r));
}

// ---- _Chip

_Chip::_Chip(const QString& text, bool error, QWidget* parent) : QLabel(text, parent), error(error) {
    setWordWrap(true);
    // Chips show file names, tool labels and error messages; as plain text, any markup in them
    // appears literally instead of being rendered.
    setTextFormat(Qt::PlainText);
    _apply_theme();
}

void _Chip::_apply_theme() {
    setFont(nc::font_app_px(12));
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; padding: 2px 4px; }")
                      .arg(error ? c("COLOR_ERROR") : c("COLOR_TEXT_DIM")));
}

// ---- _InputEdit

_InputEdit::_InputEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setPlaceholderText(QString::fromUtf8(
        "Ask Corvi about your patch\u2026  (Enter to send, Shift+Enter for a new line)"));
    setFixedHeight(64);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// Return and the keypad's Enter both send unless Shift is held. The event is not passed to the
// base class then, so no line break lands in the text; with Shift it is passed on and breaks the
// line.
void _InputEdit::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & Qt::ShiftModifier)) {
        emit submit();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// Only the plain text of a paste or drop goes in, so formatting is dropped and data without text
// inserts nothing.
void _InputEdit::insertFromMimeData(const QMimeData* source) {
    if (source && source->hasText()) insertPlainText(source->text());
}

// ---- ClaudePanel

ClaudePanel::ClaudePanel(ClaudeSession* session, QObject* main_app, bool pinned, QWidget* parent)
    : DockPanel(pinned, parent), session(session), main_app(main_app), pinned(pinned) {
    setFont(nc::font_app_px(12));
    // Pinned, the panel is a column of fixed width; detached, it is a window with a title and a
    // starting size that the user can change.
    if (pinned) {
        setFixedWidth(nc::integer("CLAUDE_DOCK_WIDTH_PX"));
    } else {
        setWindowTitle(QString::fromUtf8("Corvi \u2014 Patch Assistant"));
        resize(nc::integer("CLAUDE_WINDOW_W"), nc::integer("CLAUDE_WINDOW_H"));
    }
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(6);

    auto* header = new QHBoxLayout();
    pin_btn = square_button(pinned ? QStringLiteral("Detach Corvi to its own window")
                                   : QStringLiteral("Pin Corvi to the canvas column"),
                            this);
    // The signal carries the wanted state, not the present one; the panel does not change its own
    // mode here. this->pinned names the member, as the constructor's parameter of the same name
    // hides it.
    connect(pin_btn, &QPushButton::clicked, this, [this] { emit pin_toggled(!this->pinned); });
    title_label = new QLabel(QStringLiteral("Corvi"), this);
    model_btn = new QPushButton(this);
    model_btn->setCursor(Qt::PointingHandCursor);
    model_btn->setMinimumHeight(30);
    model_btn->setMinimumWidth(150);
    model_btn->setToolTip(QStringLiteral("Model Corvi uses (switching starts a fresh conversation)"));
    caret = new QLabel(QString::fromUtf8("\u25be"), model_btn);
    // The caret lies on top of the button, so it must let mouse events through or a click on it
    // would not open the menu.
    caret->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The caret is placed by hand rather than by a layout, so the panel watches the button for
    // resizes in eventFilter.
    model_btn->installEventFilter(this);
    connect(model_btn, &QPushButton::clicked, this, [this] { _show_model_menu(); });
    key_btn = square_button(QStringLiteral("Set your Anthropic API key (stored in your OS keychain)"), this);
    connect(key_btn, &QPushButton::clicked, this, [this] { _on_set_key(); });
    clear_btn = square_button(QStringLiteral("Clear the conversation"), this);
    connect(clear_btn, &QPushButton::clicked, this, [this] {
        // The transcript is not emptied here; that happens in clear_view when the session reports
        // conversation_cleared.
        if (this->session) this->session->reset_conversation();
    });
    copy_btn = square_button(QStringLiteral("Copy the chat log to the clipboard"), this);
    // There is nothing to copy yet; add_item enables the button with the first entry and
    // clear_view disables it again.
    copy_btn->setEnabled(false);
    connect(copy_btn, &QPushButton::clicked, this, [this] { _on_copy(); });
    header->addWidget(pin_btn);
    header->addWidget(title_label);
    header->addStretch(1);
    for (QWidget* w : {static_cast<QWidget*>(model_btn), static_cast<QWidget*>(key_btn),
                       static_cast<QWidget*>(clear_btn), static_cast<QWidget*>(copy_btn)})
        header->addWidget(w);
    root->addLayout(header);

    scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    transcript = new QWidget(scroll);
    transcript->setObjectName(QStringLiteral("CorviTranscript"));
    transcript_layout = new QVBoxLayout(transcript);
    transcript_layout->setContentsMargins(8, 8, 8, 8);
    transcript_layout->setSpacing(8);
    // The stretch stays the last item and keeps a short transcript at the top. add_item counts on
    // it when it inserts at count() - 1.
    transcript_layout->addStretch(1);
    scroll->setWidget(transcript);
    root->addWidget(scroll, 1);

    tray = new QWidget(this);
    tray_layout = new QHBoxLayout(tray);
    tray_layout->setContentsMargins(8, 0, 8, 0);
    tray_layout->setSpacing(6);
    // This stretch also has to stay last: rebuild_tray removes everything before it and inserts
    // chips in front of it.
    tray_layout->addStretch(1);
    tray->hide();
    root->addWidget(tray);

    auto* input_row = new QHBoxLayout();
    attach_btn = square_button(QStringLiteral("Attach images, PDFs, or text files"), this);
    connect(attach_btn, &QPushButton::clicked, this, [this] { _on_attach(); });
    input = new _InputEdit(this);
    connect(input, &_InputEdit::submit, this, [this] { _on_send(); });
    send_btn = square_button(QStringLiteral("Send (Enter)"), this);
    connect(send_btn, &QPushButton::clicked, this, [this] {
        // While a turn runs the same button stops it. busy stays set after the click until the
        // session reports how the turn ended.
        if (busy) {
            if (this->session) this->session->cancel();
        } else {
            _on_send();
        }
    });
    input_row->addWidget(attach_btn);
    input_row->addWidget(input, 1);
    input_row->addWidget(send_btn);
    root->addLayout(input_row);

    // Both prompts are replaceable functions. An empty optional means the dialog was dismissed,
    // while OK on an empty field returns an empty string, which goes on to the store.
    key_prompt = [](QWidget* parent) -> std::optional<QString> {
        bool ok = false;
        const QString text =
            QInputDialog::getText(parent, QStringLiteral("Anthropic API key"),
                                  QStringLiteral("Paste your Anthropic API key (stored in your OS keychain):"),
                                  QLineEdit::Password, QString(), &ok);
        if (!ok) return std::nullopt;
        return text;
    };
    // The last filter lets any file be picked, so the choice proves nothing about its type;
    // _stage_files checks each path.
    file_prompt = [](QWidget* parent) {
        return QFileDialog::getOpenFileNames(
            parent, QStringLiteral("Attach files"), QString(),
            QStringLiteral("Images, PDFs, text (*.png *.jpg *.jpeg *.gif *.webp *.pdf *.txt *.md *.csv *.json *.py "
                           "*.cpp *.h *.lua);;All files (*)"));
    };

    if (session) {
        connect(session, &ClaudeSession::user_message_added, this, [this](const QString& text) {
            // Forgetting the old bubble makes the first delta of the new turn open its own bubble
            // below the user's message.
            open_bubble = nullptr;
            set_busy(true);
            add_bubble(QStringLiteral("user"), text);
        });
        connect(session, &ClaudeSession::delta, this, [this](const QString& chunk) {
            // The bubble is made with the first text, not with the turn, so a turn that opens with
            // a tool call leaves no empty bubble above the chip.
            if (!open_bubble) open_bubble = add_bubble(QStringLiteral("assistant"), QString());
            open_bubble->append_markdown(chunk);
            scroll_to_bottom();
        });
        connect(session, &ClaudeSession::tool_activity, this, [this](const QString& label) {
            // Text after a tool call belongs below its chip, so the next delta must start a new
            // bubble.
            open_bubble = nullptr;
            add_chip(label);
        });
        connect(session, &ClaudeSession::turn_finished, this, [this](const QString& text) {
            // The final text replaces what was streamed into the open bubble, so it is not shown
            // twice. If no bubble is open, for example because a tool chip came last, it gets one
            // of its own. An empty text leaves the streamed content as it is.
            if (!text.isEmpty()) {
                if (open_bubble) open_bubble->set_markdown(text);
                else add_bubble(QStringLiteral("assistant"), text);
            }
            open_bubble = nullptr;
            set_busy(false);
            scroll_to_bottom();
        });
        connect(session, &ClaudeSession::failed, this, [this](const QString& message) {
            // Text streamed before the failure stays in the transcript, with the error chip below
            // it.
            open_bubble = nullptr;
            set_busy(false);
            add_chip(message, true);
        });
        connect(session, &ClaudeSession::cancelled, this, [this] {
            open_bubble = nullptr;
            set_busy(false);
            add_chip(QStringLiteral("Stopped."));
        });
        connect(session, &ClaudeSession::conversation_cleared, this, [this] { clear_view(); });
        connect(session, &ClaudeSession::models_available, this, [this](const ModelList& list) {
            model_list = list.isEmpty() ? fallback_models() : list;
            relabel_model_button();
        });
        connect(session, &ClaudeSession::model_changed, this, [this](const QString&) { relabel_model_button(); });
    }
    // This touches the header, transcript, tray and input buttons, so it has to come after all of
    // them have been created.
    _apply_theme();
    model_list = fallback_models();
    relabel_model_button();
    if (session) {
        // The request comes after the connections above, so the models_available answer finds its
        // handler in place. Until then the button and menu use the fallback list.
        session->request_model_list();
        if (!session->has_key())
            add_chip(QStringLiteral(
                "No Anthropic API key set. Click the key icon above to add yours (BYOK) and start chatting."));
    }
}

bool ClaudePanel::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: it always goes on to the base class, so the button still handles
    // its own resize.
    if (watched == model_btn && event->type() == QEvent::Resize) place_caret();
    return DockPanel::eventFilter(watched, event);
}

void ClaudePanel::place_caret() {
    if (!caret || !model_btn) return;
    caret->adjustSize();
    // Puts the caret 8 pixels from the right edge and centres it vertically: in a 150 by 30 button
    // a 10 by 14 caret lands at (132, 8). The button's right padding of 22 pixels keeps the label
    // clear of it.
    caret->move(model_btn->width() - caret->width() - 8, (model_btn->height() - caret->height()) / 2);
}

// Sets every icon anew from the theme and the current `pinned` and `busy` values. It also ends the
// tick that _on_copy shows on the copy button.
void ClaudePanel::draw_icons() {
    const QColor bright = nc::color("COLOR_ICON_BRIGHT");
    pin_btn->setIcon(icon(pinned ? c("ICON_DETACH") : c("ICON_PIN"), bright));
    key_btn->setIcon(icon(c("ICON_KEY"), bright));
    clear_btn->setIcon(icon(c("ICON_LIB_CLEAR"), bright));
    copy_btn->setIcon(icon(c("ICON_COPY"), bright));
    attach_btn->setIcon(icon(c("ICON_ATTACH"), bright));
    send_btn->setIcon(icon(busy ? c("ICON_STOP") : c("ICON_SEND"), bright));
}

void ClaudePanel::_apply_theme() {
    setFont(nc::font_app_px(12));
    model_btn->setFont(nc::font_app_px(12, true));
    model_btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                       "padding: 2px 22px 2px 10px; font-size: 12px; font-weight: bold; text-align: left; }"
                       "QPushButton:hover { background-color: %4; }"
                       "QPushButton:pressed { background-color: %5; }")
            .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"),
                 c("COLOR_BG_DARK")));
    caret->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 12px; font-weight: bold; background: transparent; border: "
                       "none; padding: 0px; }")
            .arg(c("COLOR_TEXT_DEFAULT")));
    // The style sheet just set can change the caret's size, so its position is worked out again.
    place_caret();
    transcript->setStyleSheet(
        QStringLiteral("QWidget#CorviTranscript { background-color: %1; }").arg(c("COLOR_BG_DEEP")));
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background-color: %1; border: none; }").arg(c("COLOR_BG_DEEP")));
    // Entries that carry colours of their own redo them through ThemedWidget; the attachment chips
    // are simply rebuilt.
    for (QWidget* w : transcript_items())
        if (auto* t = dynamic_cast<ThemedWidget*>(w)) t->_apply_theme();
    rebuild_tray();
    draw_icons();
}

// Lists the entries from top to bottom. The closing stretch has no widget and is left out.
QList<QWidget*> ClaudePanel::transcript_items() const {
    QList<QWidget*> out;
    for (int i = 0; i < transcript_layout->count(); ++i)
        if (QWidget* w = transcript_layout->itemAt(i)->widget()) out << w;
    return out;
}

void ClaudePanel::add_item(QWidget* item) {
    // Inserts just above the closing stretch: with three entries count() is 4, and the new one
    // goes in at index 3.
    transcript_layout->insertWidget(transcript_layout->count() - 1, item);
    copy_btn->setEnabled(true);
    scroll_to_bottom();
}

void ClaudePanel::add_chip(const QString& text, bool error) { add_item(new _Chip(text, error, transcript)); }

_Bubble* ClaudePanel::add_bubble(const QString& role, const QString& text) {
    auto* b = new _Bubble(role, transcript);
    if (!text.isEmpty()) b->set_markdown(text);
    add_item(b);
    // The transcript owns the bubble as its parent; the returned pointer lets the delta handler
    // keep writing into it.
    return b;
}

void ClaudePanel::clear_view() {
    // The loop runs over a copied list, so taking widgets out of the layout does not disturb it.
    // Removal from the layout takes effect at once, while the widgets themselves are deleted later
    // by the event loop.
    for (QWidget* w : transcript_items()) {
        transcript_layout->removeWidget(w);
        w->deleteLater();
    }
    // A delta arriving after this must not write into a bubble that is about to be deleted.
    open_bubble = nullptr;
    copy_btn->setEnabled(false);
}

void ClaudePanel::set_busy(bool on) {
    // The flag has to be set before draw_icons, which reads it to choose between the stop and send
    // icons.
    busy = on;
    send_btn->setToolTip(on ? QStringLiteral("Stop") : QStringLiteral("Send (Enter)"));
    draw_icons();
}

void ClaudePanel::scroll_to_bottom() {
    // The scroll bar's maximum grows only once the layout has taken in the new content, so the
    // jump waits for the event loop. With `this` as context the call is dropped if the panel is
    // destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}

void ClaudePanel::_on_send() {
    // Enter also ends up here, so a message typed during a running turn stays in the input field.
    if (busy) return;
    const QString text = input->toPlainText().trimmed();
    // The files are copied because `staged` is cleared before the session receives them.
    // Attachments without any text are enough to send.
    const std::vector<Attachment> files = staged;
    if (text.isEmpty() && files.empty()) return;
    input->clear();
    staged.clear();
    rebuild_tray();
    if (session) session->send(text, files);
}

// Joins the entries with blank lines, for example "You: Hi", "Corvi: Hello", "[Stopped.]"; an
// error chip becomes "[error] " and its text. Bubbles contribute their Markdown source rather than
// the rendered text.
QString ClaudePanel::transcript_text() const {
    QStringList pieces;
    for (QWidget* w : transcript_items()) {
        if (auto* b = qobject_cast<_Bubble*>(w)) {
            QString src = b->view->markdown();
            while (!src.isEmpty() && src.back().isSpace()) src.chop(1);
            pieces << (b->role == QLatin1String("user") ? QStringLiteral("You: ") : QStringLiteral("Corvi: ")) + src;
        } else if (auto* chip = qobject_cast<_Chip*>(w)) {
            const QString t = chip->text().trimmed();
            if (t.isEmpty()) continue;
            pieces << (chip->error ? QStringLiteral("[error] ") + t : QStringLiteral("[") + t + QStringLiteral("]"));
        }
    }
    return pieces.join(QStringLiteral("\n\n")).trimmed();
}

void ClaudePanel::_on_copy() {
    const QString text = transcript_text();
    if (text.isEmpty()) return;
    QApplication::clipboard()->setText(text);
    copy_btn->setIcon(icon(c("ICON_CHECK"), nc::color("COLOR_CONTROL")));
    // The tick gives way to the copy icon after 1.2 seconds. The button is the timer's context, so
    // nothing runs once it has been destroyed.
    QTimer::singleShot(1200, copy_btn, [this] { copy_btn->setIcon(icon(c("ICON_COPY"), nc::color("COLOR_ICON_BRIGHT"))); });
}

void ClaudePanel::_on_attach() {
    if (!file_prompt) return;
    const QStringList paths = file_prompt(this);
    if (paths.isEmpty()) return;
    _stage_files(paths);
}

void ClaudePanel::_stage_files(const QStringList& paths) {
    const std::vector<Attachment> before = staged;
    for (const QString& path : paths) {
        const bool known = std::any_of(before.begin(), before.end(), [&](const Attachment& a) { return a.path == path; });
        // A path that was already staged before this call is passed over without a message.
        if (known) continue;
        const QString kind = patch_attachments::classify(path);
        const auto [ok, reason] = patch_attachments::validate(path, kind);
        const QString name = QFileInfo(path).fileName();
        // A refused file gets an error chip with the reason, and the remaining paths are still
        // tried.
        if (!ok) {
            add_chip(QStringLiteral("Can't attach ") + name + QStringLiteral(": ") + reason, true);
            continue;
        }
        staged.push_back({path, name, kind});
    }
    rebuild_tray();
}

void ClaudePanel::rebuild_tray() {
    // Takes out everything but the closing stretch. takeAt hands over the layout item but not its
    // widget, so each is disposed of separately. The widget goes through deleteLater because this
    // can run inside the click handler of a button on that very chip.
    while (tray_layout->count() > 1) {
        QLayoutItem* item = tray_layout->takeAt(0);
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    const int r = nc::integer("NODE_CORNER_RADIUS");
    for (const Attachment& a : staged) {
        auto* chip = new QFrame(tray);
        chip->setObjectName(QStringLiteral("AttachChip"));
        chip->setStyleSheet(QStringLiteral("QFrame#AttachChip { background-color: %1; border: 1px solid %2; "
                                           "border-radius: %3px; }")
                                .arg(c("COLOR_BG_MID"), c("COLOR_BORDER_IDLE"))
                                .arg(r));
        auto* lay = new QHBoxLayout(chip);
        lay->setContentsMargins(8, 2, 4, 2);
        lay->setSpacing(4);
        auto* name = new QLabel(a.name, chip);
        name->setFont(nc::font_app_px(12));
        name->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(c("COLOR_TEXT_DEFAULT")));
        auto* remove = new QPushButton(QString::fromUtf8("\u00d7"), chip);
        remove->setFlat(true);
        remove->setFixedWidth(18);
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; }").arg(c("COLOR_TEXT_DIM")));
        // The handler keeps its own copy of the path, as the entry `a` refers to may be gone by
        // the time of the click. Removing by path rather than by index stays right after other
        // files have been removed.
        const QString path = a.path;
        connect(remove, &QPushButton::clicked, this, [this, path] {
            staged.erase(std::remove_if(staged.begin(), staged.end(), [&](const Attachment& x) { return x.path == path; }),
                         staged.end());
            rebuild_tray();
        });
        lay->addWidget(name);
        lay->addWidget(remove);
        tray_layout->insertWidget(tray_layout->count() - 1, chip);
    }
    // A hidden tray takes no room in the panel's layout.
    tray->setVisible(!staged.empty());
}

void ClaudePanel::_on_set_key() {
    if (!key_prompt) return;
    const std::optional<QString> text = key_prompt(this);
    // Cancelling leaves the stored key alone and shows no chip.
    if (!text) return;
    _apply_key(*text);
}

void ClaudePanel::_apply_key(const QString& text) {
    if (!session) return;
    switch (session->store_key(text.trimmed())) {
    case keystore::StoreResult::Stored:
        add_chip(QString::fromUtf8("API key saved \u2014 you can start chatting."));
        // With a key in place the account's own models can be fetched, so the list is asked for
        // again.
        session->request_model_list();
        break;
    case keystore::StoreResult::Blank:
        add_chip(QStringLiteral("That key looked empty; nothing was saved."), true);
        break;
    case keystore::StoreResult::NoBackend:
        add_chip(QStringLiteral("No OS keychain is available to store the key; nothing was saved."), true);
        break;
    case keystore::StoreResult::Refused:
        add_chip(QStringLiteral("The OS keychain refused to store the key; nothing was saved."), true);
        break;
    }
}

QString ClaudePanel::model_label(const QString& model_id) const {
    const ModelList& list = model_list.isEmpty() ? fallback_models() : model_list;
    for (const auto& m : list)
        if (m.first == model_id) return m.second;
    // An id that the list does not know is shown as it is, so the button is not left blank.
    return model_id;
}

void ClaudePanel::relabel_model_button() {
    if (!session) return;
    model_btn->setText(model_label(session->current_model()));
    place_caret();
}

void ClaudePanel::_show_model_menu() {
    if (!session) return;
    const QString current = session->current_model();
    ModelList items = model_list.isEmpty() ? fallback_models() : model_list;
    const bool listed = std::any_of(items.begin(), items.end(), [&](const auto& m) { return m.first == current; });
    // A current model missing from the list is put first under its bare id, so the menu still has
    // a ticked entry. `items` is a copy, which leaves model_list unchanged.
    if (!listed) items.prepend(qMakePair(current, current));
    // Shown without a loop of its own; it goes once closed.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& m : items) {
        QAction* a = menu->addAction(m.second);
        a->setCheckable(true);
        a->setChecked(m.first == current);
        const QString id = m.first;
        // The queued connection lets the menu finish handling the click before the model is
        // switched.
        connect(a, &QAction::triggered, this, [this, id] { _choose_model(id); }, Qt::QueuedConnection);
    }
    menu->popup(model_btn->mapToGlobal(model_btn->rect().bottomLeft()));
}

void ClaudePanel::_choose_model(const QString& model_id) {
    // Picking the model already in use does nothing, so it does not cost the user the
    // conversation.
    if (!session || model_id.isEmpty() || model_id == session->current_model()) return;
    session->set_model(model_id);
    relabel_model_button();
    // The chip is added after set_model, so a clear_view set off during that call cannot sweep it
    // away.
    add_chip(QStringLiteral("Switched to ") + model_label(model_id) + QStringLiteral("."));
}

}  // namespace duderev::claude
