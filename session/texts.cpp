#include "texts.h"

#include <QHash>
#include <QStringDecoder>
#include <stdexcept>

namespace texts {

namespace {

    // Windows-1251 is a single-byte code page that defines every byte value, so a table of the
    // 256 decoded characters converts both ways.
    struct CodePage {
        QString decoded;
        QHash<char16_t, char> encode;

        CodePage()
        {
            QStringDecoder decoder("windows-1251", QStringConverter::Flag::Stateless);
            if (!decoder.isValid())
                throw std::runtime_error("the windows-1251 converter is not available");
            QByteArray all(256, '\0');
            for (int b = 0; b < 256; ++b)
                all[b] = char(b);
            decoded = decoder.decode(all);
            if (decoded.size() != 256)
                throw std::runtime_error("the windows-1251 converter does not map every byte");
            for (int b = 0; b < 256; ++b)
                encode.insert(decoded[b].unicode(), char(b));
        }
    };

    const CodePage &codePage()
    {
        static const CodePage page;
        return page;
    }

} // namespace

QByteArray toCp1251(QStringView text)
{
    const auto &page = codePage();
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i; // one character outside the code page: one '?'
        const auto it = page.encode.constFind(c.unicode());
        out += it == page.encode.cend() ? '?' : *it;
    }
    return out;
}

QString fromCp1251(QByteArrayView bytes)
{
    const auto &page = codePage();
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (const char b : bytes)
        *d++ = page.decoded[uchar(b)];
    return out;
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
