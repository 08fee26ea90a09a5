#pragma once

#include <QMimeData>
#include <QPointer>

class Transcript;

// A selection of the transcript offered to the clipboard as text without building it: it holds
// the record's offsets, and the text is made only when someone pastes it. Before the record
// changes under the selection, settle() takes the text as it is then.
class TranscriptSelectionData : public QMimeData {
    Q_OBJECT
public:
    TranscriptSelectionData(const Transcript *transcript, qsizetype from, qsizetype to);

    qsizetype from() const { return m_from; }
    qsizetype to() const { return m_to; }
    void settle();
    bool settled() const { return m_isSettled; }
    // How many times the text was made.
    int builds() const { return m_builds; }

    QStringList formats() const override;
    bool hasFormat(const QString &mimeType) const override;

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override;

private:
    QString build() const;

    QPointer<const Transcript> m_transcript;
    qsizetype m_from = 0;
    qsizetype m_to = 0;
    QString m_settled;
    bool m_isSettled = false;
    mutable int m_builds = 0;
};
