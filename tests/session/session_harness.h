#pragma once

#include "fake_view.h"
#include "pop3_session.h"
#include "scripted_server.h"

#include <QTest>

// Fixed lines of the transcript, as Windows-1251 bytes written out by hand.
namespace fixed {
// "Инициализирую поддержку сокетов..."
inline const QByteArray initialising
    = "\xC8\xED\xE8\xF6\xE8\xE0\xEB\xE8\xE7\xE8\xF0\xF3\xFE "
      "\xEF\xEE\xE4\xE4\xE5\xF0\xE6\xEA\xF3 \xF1\xEE\xEA\xE5\xF2\xEE\xE2...";
// "ОK! Поддержка сокетов инициализирована!" (a Cyrillic О, then a Latin K)
inline const QByteArray initialised
    = "\xCE\x4B! \xCF\xEE\xE4\xE4\xE5\xF0\xE6\xEA\xE0 "
      "\xF1\xEE\xEA\xE5\xF2\xEE\xE2 "
      "\xE8\xED\xE8\xF6\xE8\xE0\xEB\xE8\xE7\xE8\xF0\xEE\xE2\xE0\xED\xE0!";
// "Ошибка! Поддержка сокетов не инициализирована!"
inline const QByteArray notInitialised
    = "\xCE\xF8\xE8\xE1\xEA\xE0! \xCF\xEE\xE4\xE4\xE5\xF0\xE6\xEA\xE0 "
      "\xF1\xEE\xEA\xE5\xF2\xEE\xE2 \xED\xE5 "
      "\xE8\xED\xE8\xF6\xE8\xE0\xEB\xE8\xE7\xE8\xF0\xEE\xE2\xE0\xED\xE0!";
// "Передаю команду:"
inline const QByteArray sending = "\xCF\xE5\xF0\xE5\xE4\xE0\xFE \xEA\xEE\xEC\xE0\xED\xE4\xF3:";
// "POP3-сервер отвечает:"
inline const QByteArray replies = "POP3-\xF1\xE5\xF0\xE2\xE5\xF0 \xEE\xF2\xE2\xE5\xF7\xE0\xE5\xF2:";
// "Расшифровка: "
inline const QByteArray decoded = "\xD0\xE0\xF1\xF8\xE8\xF4\xF0\xEE\xE2\xEA\xE0: ";
} // namespace fixed

// A session, a fake window, and a scripted server on a free
// port. The login pause is short.
struct SessionHarness {
    FakeView view;
    ScriptedServer server;
    std::unique_ptr<Pop3Session> session;

    explicit SessionHarness(int waitSteps = 2, int waitStepMs = 20, int signInStepMs = 10000)
    {
        if (!server.listen())
            qFatal("the scripted server cannot listen");
        Pop3Session::Options options;
        options.port = server.port();
        options.loginWaitSteps = waitSteps;
        options.loginWaitStepMs = waitStepMs;
        options.signInStepMs = signInStepMs;
        session = std::make_unique<Pop3Session>(view, options);
        view.server = QStringLiteral("127.0.0.1");
    }

    Transcript &transcript() { return session->transcript(); }

    // Connects and waits until the greeting is in the transcript.
    bool connectAndGreet(const QByteArray &greeting = "+OK ready\r\n")
    {
        server.setGreeting(greeting);
        session->connectToServer();
        return QTest::qWaitFor([&] { return transcript().bytes().contains(greeting); });
    }
};
