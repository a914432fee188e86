/*
 * Builds the About dialog in its constructor, from the close button down to the maker's logo,
 * taking colours, sizes and asset paths from node_constants. The constructor also blurs the canvas
 * and fixes the dialog's size from the canvas size at that moment. showEvent later centres the
 * dialog on the canvas and shifts it onto the screen, and done lifts the blur before the dialog
 * closes. The credits come from a static table of plain text that acknowledgments_html escapes and
 * wraps in markup.
 */
#include "settings/about.h"

#include <QFileInfo>
#include <QGraphicsBlurEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "settings/version.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev {

namespace nc = node_constants;

namespace {

// One entry of the credits: the name is shown in bold, the note follows it, and the credit goes on
// a line of its own. The text is plain UTF-8, not HTML.
struct Credit {
    const char* name;
    const char* note;
    const char* credit;
};

// A heading with its entries, shown in the order in which they are listed.
struct CreditSection {
    const char* title;
    std::vector<Credit> entries;
};

// The libraries this build links or ships.
const std::vector<CreditSection>& credit_sections() {
    // Built on the first call and kept until exit, so callers may hold the returned reference.
    static const std::vector<CreditSection> sections = {
        {"Audio & Plugin Frameworks",
         {
             {"RtAudio & RtMidi", "Real-time audio and MIDI input and output across ALSA, PulseAudio and JACK.",
              "Gary P. Scavone, McGill University. MIT-style license."},
             {"SDL2", "Simple DirectMedia Layer, used for game controllers and other human-interface devices.",
              "Sam Lantinga and the SDL contributors. zlib license."},
             {"oscpack", "OpenSoundControl packet library, used by the OSC modules.",
              "Ross Bencina. MIT-style license."},
         }},
        {"DSP & Mathematical Engines",
         {
             {"Lua", "The scripting language of the MIDI Script modules.",
              "Lua.org, PUC-Rio. MIT license."},
             {"FFTW3", "The Fastest Fourier Transform in the West, used by the spectrum analyzer and spectral modules.",
              "Matteo Frigo and Steven G. Johnson, Massachusetts Institute of Technology. GNU GPL."},
             {"libsndfile", "Reading and writing of sample and recording files.",
              "Erik de Castro Lopo and contributors. GNU LGPL 2.1."},
             {"libmpg123", "Used by the Audio Stream In module to decode MP3 streams.",
              "The mpg123 project (Michael Hipp, Thomas Orgis and contributors). GNU LGPL 2.1."},
             {"stb_vorbis", "Used by the Audio Stream In module to decode Ogg Vorbis streams.",
              "Sean Barrett. Public domain or MIT license."},
             {"CoinGecko API client", "Used by the Market Ticker module.", "Market data provided by CoinGecko."},
         }},
        {"Networking",
         {
             {"libcurl", "Used by the Audio Stream In module for HTTP/HTTPS transport; the system's libcurl is linked.",
              "Daniel Stenberg and many contributors. curl license (MIT-style)."},
         }},
        {"UI & Graphics",
         {
             {"Qt 6", "The application's user interface (Widgets, Gui, Core and Svg modules).",
              "The Qt Company Ltd. and other contributors. GNU LGPL 3. Qt is a registered trademark of The Qt "
              "Company Ltd. and its subsidiaries."},
             {"Font Awesome 5 Free", "The icon font that supplies the \"fa5s\" icons.",
              "Fonticons, Inc. Font: SIL OFL 1.1; code: MIT license."},
             {"QtKeychain", "Keeps credentials in the desktop's secret store.",
              "Frank Osterfeld and contributors. Modified BSD license."},
             {"JSON for Modern C++", "Settings, theme and patch files.", "Niels Lohmann. MIT license."},
         }},
    };
    return sections;
}

// Lets the table hold ordinary text: "Audio & Plugin Frameworks" becomes "Audio &amp; Plugin
// Frameworks", and the quotes around "fa5s" become entities too.
QString escaped(const char* text) { return QString::fromUtf8(text).toHtmlEscaped(); }

// Draws an SVG into a transparent square of the given side. A missing or unreadable file gives a
// null pixmap, which callers test with isNull.
QPixmap render_svg(const QString& path, int side) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return {};
    // Without this the drawing would be stretched to the square; a 200 by 100 image at side 100
    // now covers 100 by 50.
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    QPixmap pixmap(side, side);
    // A new pixmap holds undefined pixels, so it must be cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    return pixmap;
}

// The size is in points. The labels that use this font set no font in their own style sheets,
// which would override it.
QFont app_font_pt(int pt, bool bold) {
    QFont f(nc::font_app());
    f.setPointSize(pt);
    f.setBold(bold);
    return f;
}

}  // namespace

QString AboutWindow::acknowledgments_html() {
    const QString light = nc::text("COLOR_UI_LIGHT");
    // A colour for the two closing notes, not their text.
    const QString note = nc::text("COLOR_BORDER_IDLE");
    QString html;
    html += QString("<h3 style=\"color: %1;\">Core Technologies &amp; Acknowledgments</h3>").arg(light);
    html += "<p>Sorvanta Duderev is built upon the incredible work of the audio and open-source communities. "
            "We extend our deepest gratitude to the developers behind the following technologies:</p>";
    for (const CreditSection& section : credit_sections()) {
        // Both values go into a single arg call, so a percent sign followed by a digit in a title
        // is not taken for a placeholder. The entries below are filled in the same way.
        html += QString("<h4 style=\"color: %1;\">%2</h4>").arg(light, escaped(section.title));
        for (const Credit& c : section.entries)
            html += QString("<p><b>%1</b>: %2<br/>%3</p>").arg(escaped(c.name), escaped(c.note), escaped(c.credit));
    }
    html += QString("<p style=\"color: %1;\"><i>Portions of this software utilize libraries licensed under the MIT, "
                    "BSD, zlib, SIL Open Font License 1.1, GNU LGPL and GNU GPL licenses, and public domain code."
                    "</i></p>")
                .arg(note);
    html += QString("<p style=\"color: %1;\"><i>Market data of the Market Ticker module is provided by CoinGecko."
                    "</i></p>")
                .arg(note);
    return html;
}

// The configured size is the upper limit, reduced to leave 20 pixels of the canvas free in each
// direction but not below the floors of 380 and 540.
QSize AboutWindow::dialog_size_for(const QSize& canvas_size) {
    const int w = nc::integer("ABOUT_WINDOW_W");
    const int h = nc::integer("ABOUT_WINDOW_H");
    // A size of 0 by 0 still counts as valid in Qt, so empty canvases need the extra tests.
    if (!canvas_size.isValid() || canvas_size.width() <= 0 || canvas_size.height() <= 0) return {w, h};
    const int avail_w = std::max(canvas_size.width() - 20, 380);
    // The floor can exceed the canvas: at a canvas height of 500, 480 is raised to 540, and the
    // dialog may be taller than the canvas.
    const int avail_h = std::max(canvas_size.height() - 20, 540);
    return {std::min(w, avail_w), std::min(h, avail_h)};
}

// Moves the rectangle without resizing it. Left and top are corrected last, so they win when it is
// too large: 120 wide at x 50 in an area from 0 to 99, it moves to -20 and then to 0, overhanging
// on the right.
QRect AboutWindow::keep_inside(const QRect& rect, const QRect& available) {
    QRect r = rect;
    if (r.right() > available.right()) r.moveRight(available.right());
    if (r.bottom() > available.bottom()) r.moveBottom(available.bottom());
    if (r.left() < available.left()) r.moveLeft(available.left());
    if (r.top() < available.top()) r.moveTop(available.top());
    return r;
}

AboutWindow::AboutWindow(ResourcePath resource_path, QWidget* parent, QWidget* canvas)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    // The search by object name covers nested children as well. When nothing is found, the dialog
    // works without blur and takes its configured size.
    if (!canvas && parent) canvas = parent->findChild<QWidget*>("canvas");
    // A QPointer that turns null when the canvas is destroyed, which is why later uses test it
    // first.
    canvas_ = canvas;
    // Calling an empty std::function throws, so a pass-through stands in and paths are used as
    // given.
    if (!resource_path) resource_path = [](const QString& relative) { return relative; };
    // Needed for the rounded corners: the area outside the card's radius must show what lies
    // behind the window.
    setAttribute(Qt::WA_TranslucentBackground);
    // The style sheet below selects the dialog by this name, so the two must change together.
    setObjectName("AboutWindow");

    if (canvas_) {
        auto* blur = new QGraphicsBlurEffect(canvas_);
        blur->setBlurRadius(nc::integer("BOOT_ANIM_BLUR_RADIUS"));
        // The canvas takes ownership of the effect and deletes any effect it had before.
        canvas_->setGraphicsEffect(blur);
    }

    setStyleSheet(QStringLiteral("QDialog#AboutWindow { background-color: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 4px; } QLabel { background: transparent; color: %2; }")
                      .arg(nc::text("COLOR_BG_DEEP"), nc::text("COLOR_UI_LIGHT"), nc::text("COLOR_BORDER_IDLE")));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(5);
    layout->setContentsMargins(15, 10, 15, 15);

    auto* close_row = new QHBoxLayout();
    // The stretch takes up the free width and pushes the button to the right edge.
    close_row->addStretch(1);
    auto* close_btn = new QPushButton(QString::fromUtf8("\u2715"), this);
    close_btn->setObjectName("aboutCloseBtn");
    close_btn->setFixedSize(24, 24);
    close_btn->setCursor(Qt::PointingHandCursor);
    close_btn->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1;"
                                            " font-weight: bold; font-size: 14px; padding: 0px; }"
                                            " QPushButton:hover { color: %2; }")
                                 .arg(nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_ERROR")));
    // reject leads to done, so closing here also removes the blur.
    connect(close_btn, &QPushButton::clicked, this, &QDialog::reject);
    close_row->addWidget(close_btn);
    layout->addLayout(close_row);

    logo_ = new QLabel(this);
    logo_->setAlignment(Qt::AlignCenter);
    const int logo_side = nc::integer("ABOUT_LOGO_SIZE");
    const QString logo_path = resource_path(nc::text("ASSET_LOGO_SVG"));
    // A missing file and an invalid SVG both end as a null pixmap and share the fallback text
    // below.
    const QPixmap logo = QFileInfo::exists(logo_path) ? render_svg(logo_path, logo_side) : QPixmap();
    if (!logo.isNull()) {
        logo_->setPixmap(logo);
        // Set for the picture only; the fallback text keeps its natural height.
        logo_->setFixedHeight(logo_side);
    } else {
        logo_->setText(QString::fromUtf8("\U0001F30A Tovra Lorvi Logo Missing"));
        logo_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: bold; background: transparent;")
                                 .arg(nc::text("COLOR_ERROR")));
    }
    layout->addWidget(logo_, 0, Qt::AlignHCenter);

    auto* version = new QLabel(QString("Version: %1").arg(get_app_version()), this);
    version->setAlignment(Qt::AlignCenter);
    version->setFont(app_font_pt(11, false));
    version->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(nc::text("COLOR_TEXT_DIM")));
    layout->addWidget(version, 0, Qt::AlignHCenter);

    credits_ = new QTextBrowser(this);
    credits_->setReadOnly(true);
    credits_->setOpenExternalLinks(true);
    credits_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    credits_->setMinimumHeight(120);
    // A permanent bar keeps the wrapping width the same whatever the length of the text.
    credits_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    credits_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    credits_->setStyleSheet(
        QStringLiteral("QTextBrowser { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
                       " padding: 5px; font-size: 11px; }"
                       " QScrollBar:vertical { background: %4; width: 12px; margin: 0px; border: none; }"
                       " QScrollBar::handle:vertical { background: %3; min-height: 20px; border-radius: 6px; }"
                       " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none;"
                       " background: none; }"
                       " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(nc::text("COLOR_BG_DARK"), nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BORDER_IDLE"),
                 nc::text("COLOR_BG_MID")));
    credits_->setHtml(acknowledgments_html());
    // The only row with a stretch factor, so the credits absorb the height the other rows leave
    // over.
    layout->addWidget(credits_, 1);

    const QString url = nc::text("URL_HOMEPAGE");
    QString shown = QUrl(url).host();
    // An address without a scheme parses as a path and has no host, so it is shown in full.
    if (shown.isEmpty()) shown = url;
    auto* link = new QLabel(QString("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3</a>")
                                .arg(url.toHtmlEscaped(), nc::text("COLOR_AUDIO"), shown.toHtmlEscaped()),
                            this);
    link->setObjectName("aboutWebLink");
    link->setFont(app_font_pt(11, true));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Opens the link in the desktop's browser; otherwise the label would just emit linkActivated.
    link->setOpenExternalLinks(true);
    link->setAlignment(Qt::AlignCenter);
    layout->addWidget(link, 0, Qt::AlignHCenter);

    // This logo is optional: when the file is missing or cannot be drawn, the row is left out
    // without a message.
    const QString maker_path = resource_path(nc::text("TOVRA_LOGO"));
    if (QFileInfo::exists(maker_path)) {
        const int side = nc::integer("ABOUT_TL_LOGO_SIZE");
        const QPixmap maker = render_svg(maker_path, side);
        if (!maker.isNull()) {
            auto* maker_label = new QLabel(this);
            maker_label->setObjectName("aboutMakerLogo");
            maker_label->setPixmap(maker);
            maker_label->setAlignment(Qt::AlignCenter);
            layout->addWidget(maker_label, 0, Qt::AlignHCenter);
        }
    }

    // An invalid size, used when there is no canvas, selects the configured dimensions.
    setFixedSize(dialog_size_for(canvas_ ? canvas_->size() : QSize()));
}

// Runs at each showing, so the position follows a canvas that has moved since. Without a canvas
// the placement is left to QDialog.
void AboutWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!canvas_) return;
    const QPoint top_left = canvas_->mapToGlobal(QPoint(0, 0));
    const QRect canvas_rect(top_left, canvas_->size());
    // For a canvas at x 100 and 800 wide, the centre is 499, so a dialog 400 wide starts at 299.
    QRect target(canvas_rect.center().x() - width() / 2, canvas_rect.center().y() - height() / 2, width(), height());
    // The local variable hides the member function of the same name, hence the explicit this.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // The available geometry leaves out panels and taskbars, so the dialog does not end up under
    // them.
    if (screen) target = keep_inside(target, screen->availableGeometry());
    move(target.topLeft());
}

void AboutWindow::paintEvent(QPaintEvent*) {
    // The rounded card comes from the stylesheet, over the transparent window.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    // The widget is passed along so that the style can find the style sheet rules that apply to
    // it.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

// Removes the effect only if it is still a blur, so one of another type set in the meantime stays.
// Setting null deletes the effect, and a second call finds nothing to do.
void AboutWindow::_remove_blur() {
    if (canvas_ && qobject_cast<QGraphicsBlurEffect*>(canvas_->graphicsEffect())) canvas_->setGraphicsEffect(nullptr);
}

// Both accept and reject end here. The blur goes first, so slots connected to finished already see
// a clear canvas.
void AboutWindow::done(int result) {
    _remove_blur();
    QDialog::done(result);
}

}  // namespace duderev
