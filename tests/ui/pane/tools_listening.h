#pragma once

#include <QAccessible>
#include <QStringList>
#include <QTest>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

// What the pane told accessibility tools, one line per event, as a bridge would pass it on.
inline QStringList told;

inline void record(QAccessibleEvent *event)
{
    switch (event->type()) {
    case QAccessible::TextRemoved: {
        auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
        told << QStringLiteral("removed %1 %2").arg(e->changePosition()).arg(e->textRemoved());
        break;
    }
    case QAccessible::TextInserted: {
        auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
        told << QStringLiteral("inserted %1 %2").arg(e->changePosition()).arg(e->textInserted());
        break;
    }
    case QAccessible::TextSelectionChanged: {
        auto *e = static_cast<QAccessibleTextSelectionEvent *>(event);
        told << QStringLiteral("selection %1 %2").arg(e->selectionStart()).arg(e->selectionEnd());
        break;
    }
    default:
        break;
    }
}

// Accessibility on, as when a screen reader runs, with the events coming to record().
inline void listenAsTools()
{
    QPlatformAccessibility *platform
        = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QAccessible::installUpdateHandler(record);
    QVERIFY(QAccessible::isActive());
}
