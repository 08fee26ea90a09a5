#include "Main.h"
#include "qt_texts.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// The options the program takes, described for --help.
struct CommandLine {
    QCommandLineParser parser;
    QCommandLineOption help = parser.addHelpOption();
    QCommandLineOption version = parser.addVersionOption();
    QCommandLineOption account { QStringLiteral("account"),
        QStringLiteral("Fill the window from the saved account <name>."), QStringLiteral("name") };

    CommandLine()
    {
        parser.addOption(account);
        parser.addPositionalArgument(QStringLiteral("url"),
            QStringLiteral("A POP URL, pop://user;AUTH=mechanism@host:port (RFC 2384), or "
                           "pops://... for POP3S: fills the server, user, mode, port and method."),
            QStringLiteral("[url]"));
        parser.setApplicationDescription(QStringLiteral(
            "Works a POP3 mailbox by hand: one command per button, every byte the server "
            "answers shown in the window."));
    }
};

// --help and --version answer in the terminal, where there may be no display to open.
bool asksForHelpOrVersion(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        for (const char *option : { "-h", "-?", "--help", "-v", "--version" }) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationVersion(QStringLiteral(POP3DESK_VERSION));
    if (asksForHelpOrVersion(argc, argv)) {
        QCoreApplication terminal(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("pop3desk"));
        CommandLine commandLine;
        // Options of the window's own (-platform, -style ...) are not errors here.
        commandLine.parser.parse(QCoreApplication::arguments());
        if (commandLine.parser.isSet(commandLine.version))
            commandLine.parser.showVersion();
        commandLine.parser.showHelp();
    }

    QApplication app(argc, argv);
    // An unknown option is reported and ends the program before a window opens.
    CommandLine commandLine;
    commandLine.parser.process(app);
    const QString account = commandLine.parser.value(commandLine.account);
    const QStringList urls = commandLine.parser.positionalArguments();
    if (urls.size() > 1) {
        std::fputs("pop3desk: one POP URL at most\n", stderr);
        return 1;
    }
    // The title every message box carries comes from the program file's name.
    QApplication::setApplicationName(TForm1::applicationTitle(QApplication::applicationFilePath()));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/pop3desk.svg")));
    QApplication::setDesktopFileName(QStringLiteral("pop3desk"));
    if (!installRussianQtTexts(app))
        qWarning("Qt's Russian translations are missing: Qt's own dialogs stay in English");

    TForm1 window;
    window.show();
    // Nothing is sent: the fields are filled, and Connect is the user's.
    QTimer::singleShot(
        0, &window, [&window, account, url = urls.value(0)] { window.startWith(account, url); });
    return QApplication::exec();
}
