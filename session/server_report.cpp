/*
 * Turns the facts gathered about one connection into a plain Russian text. build() works from top
 * to bottom: it writes the server, greeting and APOP stamp, then lets capabilitiesSection() and
 * tlsSection() append to the same list of lines, adds the timings and joins it all at the end. The
 * capability table is made in two steps: tableRows() merges the CAPA replies of the three phases
 * into one row per capability, then the section fills in the gaps, adds the words from explain()
 * and lines up the columns. Server bytes pass through shown(), which decodes them and hands the
 * text to safe(). No state is kept between calls; everything is read from the ServerFacts given.
 */
#include "server_report.h"

#include "cp1251.h"
#include "signin/sign_in.h"

#include <QHash>

#include <algorithm>
#include <array>

namespace server_report {

namespace {

    using Phase = ServerFacts::Phase;

    // Text made for the report from the server's or a certificate's words: each control
    // character as \xNN, so that every line stays one line and nothing is taken for layout.
    QString safe(const QString &text)
    {
        // The hex is padded to two digits and upper-cased, while the "x" stays small: a tab
        // becomes \x09 and an escape character \x1B.
        QString out;
        out.reserve(text.size());
        for (const QChar c : text) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                out += QStringLiteral("\\x")
                    + QString::number(c.unicode(), 16)
                          .rightJustified(2, QLatin1Char('0'))
                          .toUpper();
            else
                out += c;
        }
        return out;
    }

    // "... USER": the value is each user's own, told after sign-in (RFC 2449 §6.5, §6.6).
    QString perUser(const QList<QByteArray> &words)
    {
        // The marker is the third word, as in "LOGIN-DELAY 900 USER"; with only two words the
        // value holds for everyone and nothing is added.
        return words.size() > 2 && words.at(2).toUpper() == "USER"
            ? QStringLiteral("; у каждого пользователя своё, узнать после входа")
            : QString();
    }

    // One row of the table: a capability (each SASL mechanism a row of its own, so that one that
    // goes away is seen), what each phase's reply said of it, and its first line for the words.
    struct Row {
        QByteArray key;
        QByteArray line;
        // An empty cell means that the phase gave no such capability; whether CAPA was asked at
        // all in that phase is not known here, and capabilitiesSection() settles it.
        std::array<std::optional<QString>, ServerFacts::PhaseCount> cells;
    };

    // The rows in the order first seen, found by key: a server's list may be long, and each line
    // costs one look-up.
    struct Rows {
        QList<Row> rows;
        // Positions in `rows`, not pointers: rows are only ever appended, so a stored position
        // stays right while the list grows.
        QHash<QByteArray, qsizetype> index;

        void add(const QByteArray &key, const QByteArray &line, int phase, const QString &value)
        {
            const auto found = index.constFind(key);
            // An unknown key gets the position just past the end, which is where the append below
            // puts its row.
            const qsizetype at = found == index.cend() ? rows.size() : *found;
            if (at == rows.size()) {
                rows.append({ key, line, {} });
                index.insert(key, at);
            }
            // The first value in a phase wins, so a keyword repeated within one reply does not
            // overwrite it. Between phases, "EXPIRE 0" before TLS and "EXPIRE 30" after it share
            // one row with the cells "0" and "30", and the row keeps "EXPIRE 0" as its line.
            if (!rows[at].cells.at(phase))
                rows[at].cells.at(phase) = value;
        }
    };

    QList<Row> tableRows(const ServerFacts &facts)
    {
        Rows rows;
        for (int phase = 0; phase < ServerFacts::PhaseCount; ++phase) {
            const ServerFacts::Capabilities &capa = facts.capabilities(Phase(phase));
            // A phase that was not asked or was refused has no lines, so its status needs no check
            // here.
            for (const QByteArray &line : capa.lines) {
                const QList<QByteArray> words = line.simplified().split(' ');
                // Splitting a blank line still yields one empty word, so first() is valid and the
                // line is then skipped.
                const QByteArray keyword = words.first().toUpper();
                if (keyword.isEmpty())
                    continue;
                // "SASL PLAIN LOGIN" becomes the rows "SASL PLAIN" and "SASL LOGIN". A bare "SASL"
                // goes on to the general case below and gets a row of its own.
                if (keyword == "SASL" && words.size() > 1) {
                    for (qsizetype i = 1; i < words.size(); ++i) {
                        const QByteArray key = "SASL " + words.at(i).toUpper();
                        rows.add(key, key, phase, QStringLiteral("есть"));
                    }
                    continue;
                }
                // What follows the keyword and one space, in the server's own letter case. For a
                // bare "TOP" the start lies past the end and mid() gives an empty array, so the
                // cell just says that it is there.
                const QByteArray rest = line.simplified().mid(words.first().size() + 1);
                rows.add(
                    keyword, line, phase, rest.isEmpty() ? QStringLiteral("есть") : shown(rest));
            }
        }
        return rows.rows;
    }

    QString padded(const QString &text, qsizetype width)
    {
        // Text wider than the column is left whole, never cut.
        return text + QString(std::max<qsizetype>(0, width - text.size()), QLatin1Char(' '));
    }

    void capabilitiesSection(const ServerFacts &facts, QStringList &out)
    {
        const std::array<QString, ServerFacts::PhaseCount> titles { QStringLiteral("до TLS"),
            QStringLiteral("после TLS"), QStringLiteral("после входа") };
        out << QStringLiteral("Возможности (CAPA)");
        // Only phases without a good reply get a line here; a phase answered with "+OK" shows up
        // through its column in the table.
        for (int phase = 0; phase < ServerFacts::PhaseCount; ++phase) {
            const ServerFacts::Capabilities &capa = facts.capabilities(Phase(phase));
            if (!capa.seen)
                out << QStringLiteral("  %1: не запрашивались").arg(titles.at(phase));
            else if (!capa.status.startsWith("+OK"))
                out << QStringLiteral("  %1: сервер отказал: %2")
                           .arg(titles.at(phase), shown(capa.status));
        }
        const QList<Row> rows = tableRows(facts);
        if (rows.isEmpty()) {
            out << QStringLiteral("  сервер не назвал ни одной");
            return;
        }
        const bool before = facts.capabilities(Phase::BeforeTls).seen;
        const bool after = facts.capabilities(Phase::AfterTls).seen;
        QList<QStringList> table;
        table.append({ QStringLiteral("Возможность"), titles.at(0), titles.at(1), titles.at(2),
            QStringLiteral("Что это") });
        for (const Row &row : rows) {
            QStringList cells { shown(row.key) };
            for (int phase = 0; phase < ServerFacts::PhaseCount; ++phase) {
                // "?" says that CAPA was not asked in this phase, "нет" that a reply came without
                // this capability. A refusal counts as a reply.
                if (!facts.capabilities(Phase(phase)).seen)
                    cells << QStringLiteral("?");
                else
                    cells << row.cells.at(phase).value_or(QStringLiteral("нет"));
            }
            // The words come from the first line seen for the row, so they follow the earliest
            // phase that listed it, even when a later one gave another value.
            QString words = explain(row.line);
            // RFC 2449 lets the list change after TLS; one that went away is worth a look (a SASL
            // method offered in clear but not under TLS, say).
            if (before && after && row.cells.at(0) && !row.cells.at(1))
                words = QStringLiteral("ПРОПАЛА ПОСЛЕ TLS")
                    + (words.isEmpty() ? QString() : QStringLiteral("; ") + words);
            cells << words;
            table.append(cells);
        }
        // Four widths for five columns: the last one, the explanation, is free text and is not
        // padded. The header row is measured too, so a column is never narrower than its title.
        std::array<qsizetype, 4> widths {};
        for (const QStringList &cells : table)
            for (qsizetype i = 0; i < qsizetype(widths.size()); ++i)
                widths.at(i) = std::max(widths.at(i), cells.at(i).size());
        for (const QStringList &cells : table) {
            QString line = QStringLiteral("  ");
            for (qsizetype i = 0; i < qsizetype(widths.size()); ++i)
                line += padded(cells.at(i), widths.at(i)) + QStringLiteral("  ");
            line += cells.last();
            // With no explanation, the padding of the fourth column would be left hanging at the
            // end of the line.
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
            out << line;
        }
    }

    void tlsSection(const ServerFacts &facts, QStringList &out)
    {
        out << QStringLiteral("TLS");
        // No value means that no handshake was reported. A refused one is present with
        // `established` false, and its certificate and the reason are still printed below.
        if (!facts.tls()) {
            out << QStringLiteral("  не было: соединение без шифрования");
            return;
        }
        const TlsDetails &d = *facts.tls();
        if (d.established)
            out << QStringLiteral("  Версия: %1, шифр %2").arg(safe(d.protocol), safe(d.cipher));
        else
            out << QStringLiteral("  не установлен");
        if (d.haveCertificate) {
            out << QStringLiteral("  Сертификат сервера: %1").arg(safe(d.subject))
                << QStringLiteral("  Альтернативные имена: %1")
                       .arg(d.alternativeNames.isEmpty() ? QStringLiteral("нет")
                                                         : safe(d.alternativeNames))
                << QStringLiteral("  Издатель: %1").arg(safe(d.issuer))
                << QStringLiteral("  Действителен: с %1 по %2").arg(d.notBefore, d.notAfter)
                << QStringLiteral("  SHA-256: %1").arg(d.fingerprint);
        }
        // This has to come first: `checkFailure` may be filled in even with checking off, and
        // would then read as a refusal.
        if (!d.checked)
            out << QStringLiteral("  Проверка: не проверялся (проверка выключена)");
        else if (d.checkFailure.isEmpty())
            out << QStringLiteral("  Проверка: пройдена");
        else if (d.trustedByUser)
            out << QStringLiteral("  Проверка: НЕ пройдена (%1); принят как доверенный")
                       .arg(safe(d.checkFailure));
        else
            out << QStringLiteral("  Проверка: НЕ пройдена: %1").arg(safe(d.checkFailure));
    }

} // namespace

// Decoding comes before escaping because safe() looks at characters, not bytes; Cyrillic letters
// come through as letters.
QString shown(const QByteArray &bytes) { return safe(cp1251::decode(bytes)); }

QString explain(const QByteArray &capability)
{
    // An empty line gives an empty keyword, matches nothing and ends in the empty result.
    const QList<QByteArray> words = capability.simplified().split(' ');
    const QByteArray keyword = words.first().toUpper();
    const QByteArray argument = words.size() > 1 ? words.at(1) : QByteArray();
    if (keyword == "CAPA")
        return QStringLiteral("команда CAPA: этот список");
    if (keyword == "TOP")
        return QStringLiteral("команда TOP: заголовки и начало письма");
    if (keyword == "UIDL")
        return QStringLiteral("команда UIDL: постоянные имена писем");
    if (keyword == "USER")
        return QStringLiteral("вход командами USER и PASS");
    // The table passes one mechanism at a time, such as "SASL PLAIN"; given a whole line, only the
    // first mechanism would be named.
    if (keyword == "SASL")
        return argument.isEmpty()
            ? QStringLiteral("вход командой AUTH (SASL), способы не названы")
            : QStringLiteral("вход командой AUTH способом %1").arg(shown(argument.toUpper()));
    if (keyword == "RESP-CODES")
        return QStringLiteral("причина отказа кодом в квадратных скобках");
    if (keyword == "AUTH-RESP-CODE")
        return QStringLiteral("код [AUTH] при отказе во входе");
    if (keyword == "PIPELINING")
        return QStringLiteral("команды можно слать, не дожидаясь ответов");
    if (keyword == "LOGIN-DELAY")
        return QStringLiteral("входить не чаще раза в %1 с").arg(shown(argument)) + perUser(words);
    // "EXPIRE 30 USER" reads as 30 days after reading, plus the note that each user has a value of
    // their own. "NEVER" and "0" are told apart first, as neither is a number of days to print.
    if (keyword == "EXPIRE") {
        QString what;
        if (argument.toUpper() == "NEVER")
            what = QStringLiteral("сервер сам письма не удаляет");
        else if (argument == "0")
            what = QStringLiteral("прочитанные письма удаляются в конце сеанса");
        else
            what = QStringLiteral("письма хранятся %1 дн. после прочтения").arg(shown(argument));
        return what + perUser(words);
    }
    if (keyword == "IMPLEMENTATION")
        return QStringLiteral("программа сервера");
    if (keyword == "STLS")
        return QStringLiteral("переход на TLS командой STLS");
    if (keyword == "UTF8")
        return argument.toUpper() == "USER"
            ? QStringLiteral("письма в UTF-8 (команда UTF8), имя и пароль тоже")
            : QStringLiteral("письма в UTF-8 (команда UTF8)");
    return {};
}

QString build(const ServerFacts &facts, const QStringList &timings)
{
    QStringList out;
    if (facts.host().isEmpty()) {
        out << QStringLiteral("Соединения ещё не было");
    } else {
        out << QStringLiteral("Сервер: %1, порт %2").arg(safe(facts.host())).arg(facts.port());
    }
    // Null, not merely empty, stands for "not received": an empty but non-null greeting would
    // still be shown.
    if (facts.greeting().isNull()) {
        out << QStringLiteral("Приветствие: ещё не получено");
    } else {
        out << QStringLiteral("Приветствие: %1").arg(shown(facts.greeting()));
        const QByteArray stamp = signin::apopStamp(facts.greeting());
        out << (stamp.isEmpty() ? QStringLiteral("Метка APOP: нет (вход APOP невозможен)")
                                : QStringLiteral("Метка APOP: %1").arg(shown(stamp)));
    }
    out << QString();
    capabilitiesSection(facts, out);
    out << QString();
    tlsSection(facts, out);
    out << QString() << QStringLiteral("Время ответов");
    if (timings.isEmpty())
        out << QStringLiteral("  не измерялось");
    for (const QString &line : timings)
        out << QStringLiteral("  ") + safe(line);
    // join() puts breaks only between lines, so the last one is ended here.
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace server_report
