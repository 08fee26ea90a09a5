// How long "Вид / Байты выделения..." takes to open over a large selection, and what memory it
// takes beside the record: the record is filled, all of it selected, and the window shown and
// painted once. A figure, not a test: it never fails.
//
// Usage: QT_QPA_PLATFORM=offscreen selection_bytes_open [MiB ...]   (default 1 10 100)

#include "selection_bytes_dialog.h"
#include "transcript.h"
#include "transcript_editor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

qint64 statusKb(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void measure(int mib)
{
    const qsizetype size = qsizetype(mib) * 1024 * 1024;
    Transcript record;
    {
        QByteArray bytes(size, Qt::Uninitialized);
        char *data = bytes.data();
        for (qsizetype i = 0; i < size; ++i)
            data[i] = char(i % 251);
        record.addLine(bytes);
    }
    TranscriptEditor editor;
    editor.setTranscript(&record);
    editor.select(0, size);

    const qint64 rssBefore = statusKb("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    SelectionBytesDialog dialog(editor);
    dialog.show();
    // Painted as the screen would have it, whether or not the platform shows windows.
    dialog.view()->viewport()->grab();
    const double openMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 rssAfter = statusKb("VmRSS:");
    std::printf("| %d | %.1f | %zu | %lld |\n", mib, openMs, dialog.view()->paintedRows().size(),
        (rssAfter - rssBefore) / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QList<int> sizes;
    for (const QString &arg : QCoreApplication::arguments().mid(1))
        sizes.append(arg.toInt());
    if (sizes.isEmpty())
        sizes = { 1, 10, 100 };
    std::printf("| selection MiB | open and first paint ms | rows made | RSS growth MiB |\n"
                "|---|---|---|---|\n");
    for (const int mib : std::as_const(sizes))
        measure(mib);
    return 0;
}
