#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// The transcript is Windows-1251 bytes; these turn the program's own texts into them.
namespace texts {

// A length of time as the program's messages give it: "30 с", "300 мс".
QString duration(int ms);

// The fixed lines the session writes into the transcript, already encoded.
const QByteArray &initialising(); // "Инициализирую поддержку сокетов..."
const QByteArray &initialised(); // "ОK! Поддержка сокетов инициализирована!"
const QByteArray &notInitialised(); // "Ошибка! Поддержка сокетов не инициализирована!"
const QByteArray &errorSeparator(); // ">>"
const QByteArray &sendingCommand(); // "Передаю команду:"
const QByteArray &serverReplies(); // "POP3-сервер отвечает:"
const QByteArray &decodedChallenge(); // "Расшифровка: ", before a sign-in challenge decoded

} // namespace texts
