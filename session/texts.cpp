#include "texts.h"

#include "cp1251.h"

namespace texts {

QString duration(int ms)
{
    if (ms % 1000 == 0)
        return QStringLiteral("%1 с").arg(ms / 1000);
    return QStringLiteral("%1 мс").arg(ms);
}

// The second letter of "ОK!" is a Latin K after a Cyrillic О: that is how the line has always
// read, and people compare transcripts byte for byte.
const QByteArray &initialising()
{
    static const QByteArray t = cp1251::encode(u"Инициализирую поддержку сокетов...");
    return t;
}
const QByteArray &initialised()
{
    static const QByteArray t = cp1251::encode(u"ОK! Поддержка сокетов инициализирована!");
    return t;
}
const QByteArray &notInitialised()
{
    static const QByteArray t = cp1251::encode(u"Ошибка! Поддержка сокетов не инициализирована!");
    return t;
}
const QByteArray &errorSeparator()
{
    static const QByteArray t = QByteArrayLiteral(">>");
    return t;
}
const QByteArray &sendingCommand()
{
    static const QByteArray t = cp1251::encode(u"Передаю команду:");
    return t;
}
const QByteArray &serverReplies()
{
    static const QByteArray t = cp1251::encode(u"POP3-сервер отвечает:");
    return t;
}
const QByteArray &decodedChallenge()
{
    static const QByteArray t = cp1251::encode(u"Расшифровка: ");
    return t;
}

} // namespace texts
