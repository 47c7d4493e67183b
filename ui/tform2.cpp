#include "tform2.h"

#include "art.h"
#include "fonts.h"

#include "buildsettings.h"
#include "linklabel.h"
#include "pixelfont.h"

#include <QDesktopServices>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace velmora {

namespace {

template <typename Label>
Label* label(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* l = new Label(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(geometry);
    return l;
}

LinkLabel* link(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* l = label<LinkLabel>(parent, name, text, geometry);
    QFont font = pixelFont(QStringLiteral("MS Sans Serif"), 13);
    font.setUnderline(true);
    l->setFont(font);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}

}  // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("About..."));
    setFixedSize(249, 185);
    setFont(pixelFont(QStringLiteral("Tahoma"), 11));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(167, 152, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    // A lowered outer bevel around a raised inner one.
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(8, 8, 233, 137);
    Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setMidLineWidth(0);

    ProgramIcon = label<QLabel>(Panel1, "ProgramIcon", QString(), QRect(8, 8, 57, 73));
    ProgramIcon->setScaledContents(true);  // the picture itself is loaded when first shown
    ProgramIcon->setAccessibleName(QStringLiteral("Portrait of the author"));

    ProductName = label<QLabel>(Panel1, "ProductName", QStringLiteral("LPT Velmora"), QRect(80, 16, 109, 16));
    QFont bold = pixelFont(QStringLiteral("MS Sans Serif"), 13);
    bold.setBold(true);
    ProductName->setFont(bold);

    Version = label<QLabel>(Panel1, "Version", QStringLiteral("Version 1.0"), QRect(80, 40, 54, 13));
    Copyright = label<QLabel>(Panel1, "Copyright", QStringLiteral("by"), QRect(80, 72, 145, 13));
    Copyright->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    WebAdresse = link(Panel1, "WebAdresse", QStringLiteral(VELMORA_AUTHOR_NAME), QRect(80, 88, 145, 17));
    Date = label<QLabel>(Panel1, "Date", QStringLiteral("Jan. 2007"), QRect(176, 40, 48, 13));
    Label1 = link(Panel1, "Label1", QStringLiteral(VELMORA_WEB_HOST), QRect(80, 104, 145, 17));

    connect(WebAdresse, &LinkLabel::clicked, this, &TForm2::WebAdresseClick);
    connect(Label1, &LinkLabel::clicked, this, &TForm2::Label1Click);
}

QUrl TForm2::mailTarget() { return QUrl(QStringLiteral("mailto:" VELMORA_AUTHOR_EMAIL)); }

QUrl TForm2::webTarget() { return QUrl(QStringLiteral("http://" VELMORA_WEB_HOST "/pc_tools.htm")); }

// Hand the target over once; whether a mail program or browser answers is not ours to check.
void TForm2::WebAdresseClick() { QDesktopServices::openUrl(mailTarget()); }

void TForm2::Label1Click() { QDesktopServices::openUrl(webTarget()); }

void TForm2::showEvent(QShowEvent* event)
{
    // Decoded, and the texts fitted to the faces at hand, on first need rather than at start-up.
    if (ProgramIcon->pixmap().isNull()) {
        ProgramIcon->setPixmap(resourcePng(QStringLiteral(":/velmora/portrait.png")));
        fitTexts(this);
    }
    // Centred over the main window the first time only; the explicit move also stops QDialog
    // from re-centring later showings, which keep the place where the user left the dialog.
    if (!m_placed && parentWidget()) {
        const QRect owner = parentWidget()->frameGeometry();
        const QSize own = frameGeometry().size();
        move(owner.x() + (owner.width() - own.width()) / 2, owner.y() + (owner.height() - own.height()) / 2);
        m_placed = true;
    }
    QDialog::showEvent(event);
}

void TForm2::keyPressEvent(QKeyEvent* event)
{
    // There is no cancel button, so Escape closes nothing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace velmora
