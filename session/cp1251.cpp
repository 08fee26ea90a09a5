#include "cp1251.h"

#include <QStringDecoder>
#include <stdexcept>

const Cp1251Table &Cp1251Table::get()
{
    static const Cp1251Table table;
    return table;
}

// Windows-1251 is a single-byte code page that defines every byte value but one, so a table of
// the 256 decoded characters converts both ways.
Cp1251Table::Cp1251Table()
{
    QStringDecoder decoder("windows-1251", QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        throw std::runtime_error("the windows-1251 converter is not available");
    QByteArray all(256, '\0');
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    const QString decoded = decoder.decode(all);
    if (decoded.size() != 256)
        throw std::runtime_error("the windows-1251 converter does not map every byte");
    for (int b = 0; b < 256; ++b) {
        const QChar c = decoded[b];
        QChar shown = c;
        if (b < 0x20 && b != '\t')
            shown = QChar(0x2400 + b); // the Control Pictures block: ␀ … ␟
        else if (b == 0x7f)
            shown = QChar(0x2421); // ␡
        else if (b >= 0x80 && c.category() == QChar::Other_Control)
            shown = QChar(0xfffd); // 0x98, undefined in Windows-1251
        m_character[b] = c;
        m_shown[b] = shown;
        // Both the stand-in and the character itself (pasted, say) stand for the byte.
        m_bytes.insert(shown.unicode(), uchar(b));
        m_bytes.insert(c.unicode(), uchar(b));
    }
}

int Cp1251Table::byteOf(QChar c) const
{
    const auto it = m_bytes.constFind(c.unicode());
    return it != m_bytes.cend() && m_character[*it] == c ? *it : -1;
}

int Cp1251Table::shownByteOf(QChar c) const
{
    const auto it = m_bytes.constFind(c.unicode());
    return it != m_bytes.cend() ? *it : -1;
}

namespace {

QString mapped(QByteArrayView bytes, const QChar (&characters)[256])
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (const char b : bytes)
        *d++ = characters[uchar(b)];
    return out;
}

} // namespace

QString Cp1251Table::decode(QByteArrayView bytes) const { return mapped(bytes, m_character); }

QString Cp1251Table::render(QByteArrayView bytes) const { return mapped(bytes, m_shown); }

QByteArray Cp1251Table::encode(QStringView text) const { return toBytes(text, false); }

QByteArray Cp1251Table::unrender(QStringView text) const { return toBytes(text, true); }

QByteArray Cp1251Table::toBytes(QStringView text, bool asShown) const
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (asShown && (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)) {
            out += "\r\n";
            continue;
        }
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i; // one character outside the code page: one '?'
        const int b = asShown ? shownByteOf(c) : byteOf(c);
        out += b < 0 ? '?' : char(b);
    }
    return out;
}

namespace cp1251 {

QByteArray encode(QStringView text) { return Cp1251Table::get().encode(text); }

QString decode(QByteArrayView bytes) { return Cp1251Table::get().decode(bytes); }

QString render(QByteArrayView line) { return Cp1251Table::get().render(line); }

QByteArray unrender(QStringView text) { return Cp1251Table::get().unrender(text); }

QString renderLines(QByteArrayView bytes)
{
    // CR LF pairs are the line breaks; the stand-ins of lone CR and LF stay as they are.
    return render(bytes).replace(QStringLiteral("\u240d\u240a"), QStringLiteral("\n"));
}

} // namespace cp1251
