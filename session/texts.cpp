#include "texts.h"

#include "cp1251.h"

namespace texts {

QByteArray toCp1251(QStringView text) { return Cp1251Table::get().encode(text); }

QString fromCp1251(QByteArrayView bytes) { return Cp1251Table::get().decode(bytes); }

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
    static const QByteArray t = toCp1251(u"Инициализирую поддержку сокетов...");
    return t;
}
const QByteArray &initialised()
{
    static const QByteArray t = toCp1251(u"ОK! Поддержка сокетов инициализирована!");
    return t;
}
const QByteArray &notInitialised()
{
    static const QByteArray t = toCp1251(u"Ошибка! Поддержка сокетов не инициализирована!");
    return t;
}
const QByteArray &errorSeparator()
{
    static const QByteArray t = QByteArrayLiteral(">>");
    return t;
}
const QByteArray &sendingCommand()
{
    static const QByteArray t = toCp1251(u"Передаю команду:");
    return t;
}
const QByteArray &serverReplies()
{
    static const QByteArray t = toCp1251(u"POP3-сервер отвечает:");
    return t;
}
const QByteArray &decodedChallenge()
{
    static const QByteArray t = toCp1251(u"Расшифровка: ");
    return t;
}

} // namespace texts
