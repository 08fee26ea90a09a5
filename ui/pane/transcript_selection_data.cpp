/*
 * Offers a range of the record as clipboard text that is built on request. Until settle() is
 * called, each request for the text renders it again from the record; afterwards the kept string
 * is returned.
 */
#include "transcript_selection_data.h"

#include "cp1251.h"
#include "transcript.h"

TranscriptSelectionData::TranscriptSelectionData(
    const Transcript *transcript, qsizetype from, qsizetype to)
    : m_transcript(transcript)
    , m_from(from)
    , m_to(to)
{
}

QString TranscriptSelectionData::build() const
{
    if (m_isSettled)
        return m_settled;
    // The guarded pointer turns null when the record is destroyed; then, or when the record has
    // become shorter than the range, the text is empty.
    if (!m_transcript || m_to > m_transcript->size())
        return {};
    ++m_builds;
    return cp1251::renderLines(m_transcript->view().sliced(m_from, m_to - m_from));
}

void TranscriptSelectionData::settle()
{
    if (m_isSettled)
        return;
    // Built before the flag is set, because build() returns m_settled once it is.
    m_settled = build();
    m_isSettled = true;
}

QStringList TranscriptSelectionData::formats() const
{
    return { QStringLiteral("text/plain"), QStringLiteral("text/plain;charset=utf-8") };
}

bool TranscriptSelectionData::hasFormat(const QString &mimeType) const
{
    return formats().contains(mimeType);
}

QVariant TranscriptSelectionData::retrieveData(const QString &mimeType, QMetaType type) const
{
    if (!hasFormat(mimeType))
        return QMimeData::retrieveData(mimeType, type);
    const QString text = build();
    if (type.id() == QMetaType::QByteArray)
        return text.toUtf8();
    return text;
}
