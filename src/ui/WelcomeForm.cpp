/*
 * Builds the first-start dialog with fixed pixel geometry, pixel fonts and a light palette, then
 * acts on OK. The nickname is trimmed and checked, and the UID is kept or newly made. Both are
 * written under the settings lock, the settings are saved, and only then does the dialog accept.
 * The terms label works as a link through an event filter that turns mouse releases and double
 * clicks into calls that open the product page. ShowWelcomeForm runs the dialog modally unless a
 * hook has been set.
 */
#include "ui/WelcomeForm.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/NickNames.h"
#include "core/SettingsFile.h"
#include "net/TextMessages.h"
#include "ui/Dialogs.h"
#include "ui/HelpDialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>

namespace {
// When null, ShowWelcomeForm runs the real dialog.
WelcomeFormHook g_welcomeHook = nullptr;

const QString kFontFamily = QStringLiteral("DejaVu Sans");

// Sizes are in pixels to match the widgets' pixel geometry.
QFont PixelFont(int pixels, bool bold = false, bool italic = false)
{
    QFont font(kFontFamily);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// Sets both WindowText and ButtonText so it serves labels and the button alike. The default,
// invalid background keeps the inherited one; autoFill is needed for a Window colour to be
// painted.
void SetColours(QWidget* widget, const QColor& text, const QColor& background = QColor())
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::ButtonText, text);
    if (background.isValid()) {
        palette.setColor(QPalette::Window, background);
        widget->setAutoFillBackground(true);
    }
    widget->setPalette(palette);
}

// Plain text, so label text is never parsed as rich text.
QLabel* MakeLabel(const char* name, const QString& text, QWidget* parent, const QRect& geometry)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(geometry);
    return label;
}

const QColor kBlueViolet(0x8A, 0x2B, 0xE2);
const QColor kPurple(0x80, 0x00, 0x80);
// Blue-violet on purple reads at 1.6:1; this light violet keeps the band's
// hue and reads at 6.5:1.
const QColor kLightViolet(0xE6, 0xCC, 0xFF);
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kGreen(0x00, 0x80, 0x00);
} // namespace

TWelcomeForm::TWelcomeForm(QWidget* owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("WelcomeForm"));
    setWindowTitle(QStringLiteral("Quilvane Node"));
    // Only title, system menu and close hints are given, so there are no minimise or maximise
    // buttons.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(573, 346);
    setFont(PixelFont(13));
    setWindowIcon(QApplication::windowIcon());
    // The window's own colours (green, navy, blue-violet) are made for the
    // light button face, so it keeps the style's light palette rather than
    // the dark one of the main window, on which navy text cannot be read.
    {
        QPalette palette = style()->standardPalette();
        // The window background takes the button face colour; Label3 later reuses it as its own
        // background.
        palette.setColor(QPalette::Window, palette.color(QPalette::Button));
        setPalette(palette);
        setAutoFillBackground(true);
    }

    Label1 = MakeLabel("Label1", QStringLiteral("Welcome to Quilvane Node"), this, QRect(2, 2, 569, 27));
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label1->setFont(PixelFont(22, false, true));
    SetColours(Label1, kGreen);

    LabelPrompt = MakeLabel("LabelPrompt",
                            QStringLiteral("Come up with and enter your UNIQUE but SIMPLE online nickname. Only Latin "
                                           "letters, numbers, and spaces are allowed! (Maximum 15 characters)"),
                            this, QRect(28, 33, 522, 54));
    LabelPrompt->setWordWrap(true);
    LabelPrompt->setFont(PixelFont(15, true));

    EditNicName = new QLineEdit(this);
    EditNicName->setObjectName(QStringLiteral("EditNicName"));
    EditNicName->setGeometry(176, 91, 201, 24);
    EditNicName->setAlignment(Qt::AlignCenter);
    EditNicName->setFont(PixelFont(13, true));

    Label2 = MakeLabel("Label2",
                       QStringLiteral("N.B.: If you use a firewall or antivirus software, add permission for the "
                                      "program to perform network activity \non ports 57161-57163 and 57297-57299."),
                       this, QRect(8, 137, 521, 57));
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setWordWrap(true);
    Label2->setFont(PixelFont(16));
    SetColours(Label2, kLightViolet, kPurple);

    Label3 = MakeLabel("Label3",
                       QStringLiteral("By continuing to use this program, I confirm that \n"
                                      "I have read and agree to the EULA, Legal Documents, and Privacy Policy \n"
                                      "(see ")
                           + AddressWithoutScheme(ProductPageUrl()) + QStringLiteral(")."),
                       this, QRect(8, 200, 542, 56));
    Label3->setAlignment(Qt::AlignCenter);
    Label3->setFont(PixelFont(13));
    SetColours(Label3, kNavy, palette().color(QPalette::Button));
    Label3->setCursor(Qt::PointingHandCursor);
    // QLabel has no click signal, so clicks on Label3 are caught in eventFilter.
    Label3->installEventFilter(this);

    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
    ButtonOK->setGeometry(233, 279, 75, 36);
    ButtonOK->setFont(PixelFont(16));
    SetColours(ButtonOK, kBlueViolet);
    // As the default button, OK is pressed by Enter in the line edit.
    ButtonOK->setDefault(true);
    connect(ButtonOK, &QPushButton::clicked, this, &TWelcomeForm::ButtonOKClick);
}

bool TWelcomeForm::eventFilter(QObject* watched, QEvent* event)
{
    // Qt delivers a double click as press, release, double-click, release. The first release calls
    // Label3Click, the double-click event calls Label3DblClick and sets the flag, and the flag
    // swallows the last release.
    if (watched == Label3) {
        if (event->type() == QEvent::MouseButtonDblClick) {
            FSkipNextRelease = true;
            Label3DblClick();
            return true;
        }
        // Only left-button releases count; other buttons fall through to QDialog.
        if (event->type() == QEvent::MouseButtonRelease
            && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            if (FSkipNextRelease)
                FSkipNextRelease = false;
            else
                Label3Click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TWelcomeForm::ButtonOKClick()
{
    // 1 to 3
    const QString nick = TrimBlanks(EditNicName->text());
    // Each refusal shows its text and keeps the dialog open.
    switch (CheckNickName(nick)) {
    case NickNameCheck::TooShort:
        ShowMessage(this, NickNameTooShortText());
        return;
    case NickNameCheck::RefusedCharacter:
        ShowMessage(this, NickNameCharacterText());
        return;
    case NickNameCheck::Accepted:
        break;
    }
    // 4, 5
    const double uid = UidNeedsReplacing(g_AppSettings.Uid) ? MakeUid() : g_AppSettings.Uid;
    {
        // Nickname and UID change together under g_SettingsLock, so no reader holding the lock
        // sees one without the other.
        CriticalSectionGuard guard(g_SettingsLock);
        // At most kNickNameMaxLength characters are stored.
        SetFieldText(g_AppSettings.NickName, nick.left(kNickNameMaxLength));
        g_AppSettings.Uid = uid;
    }
    // 6
    if (!SaveAppSettings()) {
        ShowMessage(this, QStringLiteral("Failed to save nickname / UID."));
        return;
    }
    accept();
}

void TWelcomeForm::Label3Click()
{
    if (!OpenWebPage(ProductPageUrl()))
        ShowMessage(this, QStringLiteral("Unable to open web browser. Please check your default browser settings."));
}

void TWelcomeForm::Label3DblClick()
{
    // Does the same as a single click.
    Label3Click();
}

bool ShowWelcomeForm(QWidget* owner)
{
    if (g_welcomeHook)
        return g_welcomeHook(owner);
    // Modal: returns only when the dialog closes.
    TWelcomeForm form(owner);
    return form.exec() == QDialog::Accepted;
}

void SetWelcomeFormHook(WelcomeFormHook hook)
{
    // Passing nullptr restores the real dialog.
    g_welcomeHook = hook;
}
