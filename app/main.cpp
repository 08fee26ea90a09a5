#include "Main.h"
#include "qt_texts.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The title every message box carries comes from the program file's name.
    QApplication::setApplicationName(TForm1::applicationTitle(QApplication::applicationFilePath()));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/pop3desk.svg")));
    QApplication::setDesktopFileName(QStringLiteral("pop3desk"));
    if (!installRussianQtTexts(app))
        qWarning("Qt's Russian translations are missing: Qt's own dialogs stay in English");

    TForm1 window;
    window.show();
    return QApplication::exec();
}
