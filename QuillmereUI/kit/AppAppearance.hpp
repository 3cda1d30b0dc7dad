#pragma once
#include <QString>

namespace qm::ui {

// Applies an appearance ("system", "light" or "dark"; anything else counts as "system") to the
// whole application at once: the Fusion style with a light or dark palette, or the platform's own
// style and palette for "system".
void applyAppearance(const QString& appearance);
// Applies the stored appearance preference (start-up). True when that changed the look (a light or
// dark one was chosen), false when the platform's stays.
bool applyStoredAppearance();
// Remembers the platform's style and palette (once), before anything changes them.
void rememberPlatformAppearance();

}  // namespace qm::ui
