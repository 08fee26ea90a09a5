#pragma once

#include <QByteArray>
#include <QChar>
#include <QHash>
#include <QString>
#include <QStringView>

// Windows-1251, the transcript's code page, as the one table the program converts with: the
// character each byte stands for, the character the transcript pane shows for it, and back.
class Cp1251Table {
public:
    static const Cp1251Table &get();

    // The byte's character in the code page.
    QChar character(uchar byte) const { return m_character[byte]; }
    // The byte as the pane shows it: its character, or a visible stand-in where that would not
    // show as itself (the control bytes but tab, DEL, and 0x98, which the code page leaves
    // undefined), so that every byte has exactly one character on the screen.
    QChar shown(uchar byte) const { return m_shown[byte]; }
    bool isStandIn(uchar byte) const { return m_shown[byte] != m_character[byte]; }

    // The byte of a character of the code page; -1 for any other character.
    int byteOf(QChar c) const;
    // The byte of a character as the pane shows it: a character of the code page or a stand-in;
    // -1 for any other character.
    int shownByteOf(QChar c) const;

    // Bytes as their characters, and text as bytes, where a character the code page lacks
    // becomes '?'.
    QString decode(QByteArrayView bytes) const;
    QByteArray encode(QStringView text) const;
    // Bytes as the pane shows them, and back: stand-ins are their bytes too, and a paragraph or
    // line separator (a line break as shown) is a CR LF.
    QString render(QByteArrayView bytes) const;
    QByteArray unrender(QStringView text) const;

private:
    Cp1251Table();
    QByteArray toBytes(QStringView text, bool asShown) const;

    QChar m_character[256];
    QChar m_shown[256];
    QHash<char16_t, uchar> m_bytes; // characters and stand-ins, each to its byte
};

// The one vocabulary for Windows-1251: encode and decode text, render bytes as the pane shows
// them and unrender them back.
namespace cp1251 {

// Text as Windows-1251 bytes, where a character the code page lacks becomes '?', and back.
QByteArray encode(QStringView text);
QString decode(QByteArrayView bytes);

// One line of the record as shown, and text as shown back to its bytes.
QString render(QByteArrayView line);
QByteArray unrender(QStringView text);
// Bytes as shown, with their CR LF pairs as '\n': the text the clipboard, a drag and
// accessibility tools get.
QString renderLines(QByteArrayView bytes);

} // namespace cp1251
