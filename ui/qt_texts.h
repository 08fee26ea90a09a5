#pragma once

class QCoreApplication;

// Puts Qt's own texts (standard buttons, the open and save dialogs, the context menus of the
// panes and edits) into Russian, whatever the system's locale, as the rest of the program is.
// Returns false, leaving them in English, when Qt's Russian translations are not installed.
bool installRussianQtTexts(QCoreApplication &app);
