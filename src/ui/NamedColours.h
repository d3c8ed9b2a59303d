#pragma once
// The window library's named colours that the grids and buttons paint with,
// by the names the behaviour uses (clGreen, clGrayText ...).
#include <QColor>

inline const QColor kClBlack(0, 0, 0);
inline const QColor kClWhite(255, 255, 255);
inline const QColor kClGreen(0, 128, 0);
inline const QColor kClLime(0, 255, 0);
inline const QColor kClRed(255, 0, 0);
inline const QColor kClFuchsia(255, 0, 255);
inline const QColor kClMoneyGreen(192, 220, 192);
inline const QColor kClSkyBlue(166, 202, 240);
// System colours with their classic default values.
inline const QColor kClBtnFace(240, 240, 240);
inline const QColor kClBtnShadow(160, 160, 160);
inline const QColor kClGrayText(128, 128, 128);
inline const QColor kCl3DLight(227, 227, 227);
inline const QColor kCl3DDkShadow(105, 105, 105);
