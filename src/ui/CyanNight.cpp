/*
 * Installs the Fusion style with a dark palette built here on the whole application. The palette
 * is applied only once Fusion has been created, so a platform without Fusion keeps both its own
 * style and its own palette.
 */
#include "ui/CyanNight.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace {

// setColor without a colour group sets the role in every group, so the Disabled and Inactive
// settings further down must follow these lines to override just their own group.
QPalette CyanNightPalette()
{
    const QColor window(0x12, 0x33, 0x38);
    const QColor base(0x0b, 0x24, 0x29);
    const QColor alternateBase(0x16, 0x3d, 0x43);
    const QColor button(0x1a, 0x4a, 0x52);
    const QColor text(0xe4, 0xf7, 0xf8);
    const QColor cyan(0x26, 0xc6, 0xda);
    const QColor onCyan(0x00, 0x1c, 0x20);
    const QColor disabledText(0x6e, 0x8e, 0x92);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, alternateBase);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x86, 0xa9, 0xad));
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x6e, 0x6e));
    palette.setColor(QPalette::Highlight, cyan);
    palette.setColor(QPalette::HighlightedText, onCyan);
    palette.setColor(QPalette::Link, QColor(0x4d, 0xd0, 0xe1));
    palette.setColor(QPalette::LinkVisited, QColor(0x80, 0xde, 0xea));
    palette.setColor(QPalette::ToolTipBase, QColor(0xe0, 0xf7, 0xfa));
    palette.setColor(QPalette::ToolTipText, onCyan);
    // Fusion draws bevels and frames from these.
    palette.setColor(QPalette::Light, QColor(0x2c, 0x6a, 0x73));
    palette.setColor(QPalette::Midlight, QColor(0x22, 0x58, 0x60));
    palette.setColor(QPalette::Mid, QColor(0x0f, 0x2b, 0x30));
    palette.setColor(QPalette::Dark, QColor(0x07, 0x19, 0x1c));
    palette.setColor(QPalette::Shadow, QColor(0x00, 0x0a, 0x0c));

    // All three text roles share one dimmed colour when disabled, so labels, edit text and button
    // captions fade alike.
    for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText }) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0x15, 0x3a, 0x40));
    // A disabled input field takes the window colour as its background, so it no longer stands out
    // as an editable area.
    palette.setColor(QPalette::Disabled, QPalette::Base, window);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x3d, 0x6d, 0x73));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, text);
    // Keep the selection visible in views without focus.
    palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0x17, 0x70, 0x7c));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    return palette;
}

} // namespace

void ApplyCyanNightStyle(QApplication& app)
{
    // QStyleFactory::create gives null for a style name it does not know.
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (fusion == nullptr) {
        // Returning here also skips the palette, so it is never laid over a different style.
        return;
    }
    // The style is set before the palette, because setting a style can put the style's standard
    // palette in place and would undo an earlier palette.
    app.setStyle(fusion);
    app.setPalette(CyanNightPalette());
}
