#pragma once

#include <QByteArrayView>
#include <QPointer>
#include <QString>

class Transcript;

// A stretch of the record's bytes as rows of offset, hex and text, sixteen bytes a row. It holds
// only the record and the offsets: a row's texts are made when asked for, so a stretch of any
// size costs nothing until rows are shown.
class SelectionBytes {
public:
    static constexpr int BytesPerRow = 16;

    struct Row {
        qsizetype offset = 0; // where the row's first byte sits in the record
        QString hex; // "0D 0A 2E", a byte's two digits each
        QString text; // the bytes in Windows-1251, '.' for those that do not print
    };

    // The bytes [from, to) of the record; an empty stretch for no record.
    void setRange(const Transcript *record, qsizetype from, qsizetype to);
    const Transcript *record() const { return m_record; }
    qsizetype from() const { return m_from; }
    qsizetype to() const { return m_to; }
    qsizetype size() const { return m_to - m_from; }
    bool isEmpty() const { return m_to <= m_from; }

    qint64 rowCount() const { return (size() + BytesPerRow - 1) / BytesPerRow; }
    Row row(qint64 index) const;
    // The hex of the whole stretch, a row a line, as "Копировать как hex" gives it.
    QString hexLines() const;

    static QString hex(QByteArrayView bytes);
    static QString text(QByteArrayView bytes);

private:
    QByteArrayView rowBytes(qint64 index) const;

    QPointer<const Transcript> m_record;
    qsizetype m_from = 0;
    qsizetype m_to = 0;
};
