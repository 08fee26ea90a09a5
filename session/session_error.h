#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// An error raised by a session operation: a class name and a readable message.
class SessionError : public std::exception {
public:
    SessionError(QByteArray className, QString message)
        : m_className(std::move(className))
        , m_message(std::move(message))
        , m_what(m_message.toUtf8())
    {
    }

    const QByteArray &className() const { return m_className; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QByteArray m_className;
    QString m_message;
    QByteArray m_what;
};
