#pragma once

class QApplication;

// "Cyan Night": Fusion with a dark teal palette and cyan highlights. When the
// Fusion style is missing the platform's default look stays.
void ApplyCyanNightStyle(QApplication& app);
