/*
 * Loads Qt's Russian catalogue from the installed translations and hands it to the application.
 */
#include "qt_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

bool installRussianQtTexts(QCoreApplication &app)
{
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(
            QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // The application becomes the owner before release() gives up the pointer.
    translator->setParent(&app);
    return QCoreApplication::installTranslator(translator.release());
}
