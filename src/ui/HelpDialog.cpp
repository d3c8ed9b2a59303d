/*
 * Builds and shows the modal help dialog. Its memo holds three info lines (program name and
 * version, UID and nickname), read from the settings under their lock. One button copies that text
 * to the clipboard with CR LF line ends, and another opens the tutorials page. A page address
 * comes from its build setting, or from a local docs page beside the executable when that setting
 * is empty. The dialog lives on the stack, so its widgets and the handler object it owns are
 * destroyed when exec returns.
 */
#include "ui/HelpDialog.h"

#include "BuildSettings.h"
#include "core/AppSettings.h"
#include "core/Globals.h"
#include "ui/Dialogs.h"
#include "ui/TForm1.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <cmath>
#include <cstdint>

namespace {

QUrl PageUrl(const char* setting)
{
    const QString address = QString::fromUtf8(setting);
    if (!address.isEmpty())
        return QUrl(address);
    // Shipped beside the executable, so that the links work offline.
    return QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/docs/index.html"));
}

// The UID cut to a 32-bit integer. Start-up keeps the UID in 1..2^31-1; the
// guard only keeps a damaged value from being undefined behaviour.
std::int32_t UidAsInt32(double uid)
{
    // 9.2e18 lies just under 2^63, so the cast to a 64-bit integer below stays defined; NaN,
    // infinities and larger magnitudes give 0.
    if (!std::isfinite(uid) || std::fabs(uid) >= 9.2e18)
        return 0;
    // The fraction is dropped and the uint32 step keeps the low 32 bits: 4294967297.0 becomes 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(uid)));
}

} // namespace

QUrl ProductPageUrl()
{
    return PageUrl(BuildSettings::kProductPage);
}

QUrl TutorialsPageUrl()
{
    return PageUrl(BuildSettings::kTutorialsPage);
}

QString AddressWithoutScheme(const QUrl& url)
{
    QString text = url.toString(QUrl::RemoveScheme);
    if (text.startsWith(QStringLiteral("//")))
        text.remove(0, 2);
    return text;
}

void BuildInfoText(QString& text)
{
    const QString crlf = QStringLiteral("\r\n");
    // The guard covers every append, so the name, version, UID and nickname come from one
    // consistent state of the settings.
    CriticalSectionGuard guard(g_SettingsLock);
    text += QStringLiteral("Software: ") + FieldText(g_AppSettings.ProgramName) + QStringLiteral(": ver.")
            + QString::number(g_AppSettings.VersionMinor) + QLatin1Char('.')
            + QString::number(g_AppSettings.VersionBuild) + crlf;
    text += QStringLiteral("UID: ") + QString::number(UidAsInt32(g_AppSettings.Uid)) + crlf;
    text += QStringLiteral("NickName: ") + FieldText(g_AppSettings.NickName) + crlf;
}

THelpHandlers::THelpHandlers(QObject* owner, QPlainTextEdit* memo) : QObject(owner), FMemo(memo) {}

void THelpHandlers::CopyAllClick(QObject* sender)
{
    (void)sender;
    if (!FMemo)
        return;
    // The document keeps lines, not line ends: give each back its CR LF.
    QString text = FMemo->toPlainText();
    // CRs are dropped first so that text already holding CR LF does not become CR CR LF.
    text.remove(QLatin1Char('\r'));
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void THelpHandlers::TutorialsClick(QObject* sender)
{
    (void)sender;
    OpenWebPage(TutorialsPageUrl()); // the result is not looked at
}

void TForm1::BitBtnHelpClick()
{
    ShowHelpDialog();
}

void TForm1::ShowHelpDialog()
{
    // 1: owned by the application, not by the main window.
    QDialog form(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    form.setObjectName(QStringLiteral("HelpDialog"));
    form.setWindowTitle(QStringLiteral("Info / Help / Support"));
    form.setFixedSize(720, 420);
    // With no primary screen the dialog keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        form.move(area.center() - QPoint(form.width() / 2, form.height() / 2));
    }

    // 2
    auto* memo = new QPlainTextEdit(&form);
    memo->setObjectName(QStringLiteral("MemoInfo"));
    // 720 - 24 = 696 px wide, leaving a 12 px margin on each side.
    memo->setGeometry(12, 12, form.width() - 24, 200);
    memo->setReadOnly(true);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    QString info;
    BuildInfoText(info);
    memo->setPlainText(info);

    // 3
    auto* copyAll = new QPushButton(QStringLiteral("Copy all"), &form);
    copyAll->setObjectName(QStringLiteral("ButtonCopyAll"));
    copyAll->setGeometry(12, 275, 160, copyAll->sizeHint().height());
    auto* tutorials = new QPushButton(QStringLiteral("Tutorials and FAQ"), &form);
    tutorials->setObjectName(QStringLiteral("ButtonTutorials"));
    tutorials->setGeometry(190, 275, 160, tutorials->sizeHint().height());
    auto* close = new QPushButton(form.style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Close"), &form);
    close->setObjectName(QStringLiteral("ButtonClose"));
    // x = 720 - 120 = 600, so the 100 px button ends 20 px from the right edge.
    close->setGeometry(form.width() - 120, 275, 100, close->sizeHint().height());
    // reject ends form.exec() below.
    connect(close, &QPushButton::clicked, &form, &QDialog::reject);

    // 4
    auto* handlers = new THelpHandlers(&form, memo);
    connect(copyAll, &QPushButton::clicked, handlers, [handlers, copyAll] { handlers->CopyAllClick(copyAll); });
    connect(tutorials, &QPushButton::clicked, handlers, [handlers, tutorials] { handlers->TutorialsClick(tutorials); });

    // 5: the dialog and everything on it go when this returns.
    form.exec();
}
