// Fuzzes what a server says around a sign-in: reply intake (ReplyLines) and each sign-in
// method's reading of the replies, as the session drives them, without a socket or a window.
// The client side is played as Pop3Session plays it: the greeting is awaited, CAPA is sent if
// the input asks, Login starts once the greeting (and CAPA's list) are in, each line the method
// sends is awaited with ReplyLines::shapeOf(), and the lines handed back under the sign-in's tag
// go to onReply(); a Work step is run at once and its result handed to resume().
//
// The input: a method byte, a flags byte, then the server's turns, separated by NUL bytes, each
// delivered in chunks (the greeting is the first turn).
//   byte 0   the method: AllMethods[b % AllMethods.size()]
//   byte 1   bit 0 initial response; bit 1 CAPA before Login; bits 2-3 which credentials;
//            bits 4-7 how turns are cut into chunks (0: each turn whole)
// In a turn, a line starting "+= " is a challenge written decoded: the harness sends it as
// "+ " and its base64. In such a line "{nonce}" stands for the client's SCRAM nonce and "{v}"
// for the right SCRAM server signature, so that recorded exchanges replay (corpus-replies/).
//
// Checked, besides AddressSanitizer's and UndefinedBehaviorSanitizer's findings:
// - reply intake: a block cut into smaller blocks gives the same lines; no handed-back line holds
//   a LF or is longer than LineKept; CAPA's lines end where "+OK" ... "." or a status line says;
//   every one-line reply ends at its first line;
// - every step: Send with a line, SignedIn and Refused without one, Abandoned with none or "*",
//   Refused and Abandoned with a reason; no line holds a CR or LF; the decoded challenge is the
//   one the server sent, and is there only for a challenge;
// - secrets: a line not marked secret holds neither the password (as typed or as UTF-8), nor in
//   its base64 form, nor CRAM-MD5's digest, nor SCRAM's proof;
// - CRAM-MD5's answer is the user and HMAC-MD5 of the challenge; SCRAM's proof is right; SCRAM
//   signs in only after the server's right signature;
// - the exchange is bounded: a sign-in sends at most MaxSends lines after its opening.

#include "reply_lines.h"
#include "session_error.h"
#include "signin/sign_in.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <stop_token>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_replies: %s\n", what);
    __builtin_trap();
}

void require(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

using signin::Method;
using signin::Step;

constexpr int GreetingTag = 1;
constexpr int CapaTag = 2;
constexpr int SignInTag = 3;

// More lines than any method sends after its opening (SCRAM without an initial response sends
// three), with room for a couple of answers to a server that keeps asking.
constexpr int MaxSends = 8;

// Made-up credentials, long and unusual enough that no nonce or digest holds them by chance.
// The second pair is Windows-1251, as typed in the window.
struct Account {
    const char *user;
    const char *secret;
};
constexpr Account Accounts[] = {
    { "fuzzuser", "not-a-real-password-7" },
    { "\xcf\xee\xeb\xfc\xe7\xee\xe2\xe0\xf2\xe5\xeb\xfc",
        "\xef\xe0\xf0\xee\xeb\xfc-\xe4\xeb\xff-\xf4\xe0\xe7\xe7\xe8\xed\xe3\xe0" },
    { "a=b,c", "ya29.made-up-access-token-for-fuzzing" },
    { "", "secret-of-nobody-at-all" },
};

QByteArray utf8(const QByteArray &cp1251)
{
    // Only the letters the accounts above use: А..я are 0xC0..0xFF.
    QString text;
    for (const char c : cp1251)
        text += uchar(c) >= 0xc0 ? QChar(char16_t(0x0410 + uchar(c) - 0xc0)) : QChar(c);
    return text.toUtf8();
}

bool isScram(Method m) { return signin::saslName(m).startsWith("SCRAM-"); }

QCryptographicHash::Algorithm scramHash(Method m)
{
    return signin::saslName(m).startsWith("SCRAM-SHA-1") ? QCryptographicHash::Sha1
                                                         : QCryptographicHash::Sha256;
}

// The value of `key=` in a SCRAM message ("r=...,s=...,i=..."), or null.
QByteArray attribute(const QByteArray &message, char key)
{
    for (const QByteArray &part : message.split(','))
        if (part.size() >= 2 && part.at(0) == key && part.at(1) == '=')
            return part.mid(2);
    return {};
}

// The SCRAM exchange as the harness sees it, to check the client's proof and to sign as a
// server that knows the password would.
struct Scram {
    QByteArray clientFirstBare;
    QByteArray serverFirst;
    QByteArray saltedPassword;
    QByteArray authMessage;
    QByteArray signature; // the server's, base64, once the harness has made it
    bool proofChecked = false;
    bool serverProved = false; // the last challenge carried the right server signature

    QByteArray hmac(
        QCryptographicHash::Algorithm hash, const QByteArray &key, const QByteArray &text) const
    {
        return QMessageAuthenticationCode::hash(text, key, hash);
    }
};

class Harness {
public:
    Harness(Method method, bool initialResponse, bool capa, const Account &account, int chunking)
        : m_method(method)
        , m_initialResponse(initialResponse)
        , m_capa(capa)
        , m_user(account.user)
        , m_secret(account.secret)
        , m_chunking(chunking)
    {
        await(ReplyLines::Shape::OneLine, GreetingTag);
        if (m_capa)
            await(ReplyLines::shapeOf("CAPA"), CapaTag);
    }

    void deliver(QByteArray turn, int index)
    {
        turn = written(turn);
        uint32_t state = uint32_t(m_chunking) * 2654435761u + uint32_t(index) + 1;
        while (!turn.isEmpty()) {
            qsizetype size = turn.size();
            if (m_chunking != 0) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                size = 1 + qsizetype(state % (1u << (state >> 29)));
            }
            take(turn.first(std::min(size, turn.size())));
            turn = turn.sliced(std::min(size, turn.size()));
        }
    }

private:
    // A reply is awaited, as the session awaits one after each line it sends.
    void await(ReplyLines::Shape shape, int tag)
    {
        m_replies.await(shape, tag);
        m_shadow.await(shape, tag);
        if (tag != 0)
            m_open.push_back({ tag, shape, true });
    }

    // The turn as sent: "+= " lines encoded, placeholders filled in.
    QByteArray written(const QByteArray &turn)
    {
        QByteArray out;
        for (qsizetype at = 0; at < turn.size();) {
            const qsizetype end = turn.indexOf('\n', at);
            const qsizetype next = end < 0 ? turn.size() : end + 1;
            QByteArray line = turn.mid(at, next - at);
            if (line.startsWith("+= ")) {
                const bool lf = line.endsWith('\n');
                QByteArray text = line.mid(3, line.size() - 3 - (lf ? 1 : 0));
                if (text.endsWith('\r'))
                    text.chop(1);
                line = "+ " + challenge(text).toBase64() + (lf ? "\r\n" : "");
            } else if (isScram(m_method) && line.startsWith("+ ")) {
                line = cappedRaw(line);
            }
            out += line;
            at = next;
        }
        return out;
    }

    QByteArray challenge(QByteArray text)
    {
        if (isScram(m_method)) {
            text.replace("{nonce}", attribute(m_scram.clientFirstBare, 'r'));
            text = capped(text);
            if (text.contains("{v}"))
                text.replace("{v}", serverSignature());
        }
        return text;
    }

    // PBKDF2 over an honest count (4096 and up) costs tens of milliseconds per input here, and
    // the fuzzer would spend its time in it; the loop is the same for any count, so counts up
    // to MaxWorkedCount are kept and counts up to KeptAbove lowered to MaxWorkedCount. Larger
    // counts are left as they are: no session may work them out (the session bounds the count
    // at two million), and one that tried would be flagged by -timeout.
    static constexpr qulonglong MaxWorkedCount = 64;
    static constexpr qulonglong KeptAbove = 4'000'000;
    static QByteArray capped(const QByteArray &message)
    {
        QList<QByteArray> parts = message.split(',');
        for (QByteArray &part : parts) {
            if (!part.startsWith("i="))
                continue;
            bool ok = false;
            const qulonglong count = part.mid(2).toULongLong(&ok);
            if (ok && count > MaxWorkedCount && count <= KeptAbove)
                part = "i=" + QByteArray::number(MaxWorkedCount);
        }
        return parts.join(',');
    }
    static QByteArray cappedRaw(const QByteArray &line)
    {
        const bool lf = line.endsWith('\n');
        QByteArray text = line.mid(2, line.size() - 2 - (lf ? 1 : 0));
        const bool cr = text.endsWith('\r');
        if (cr)
            text.chop(1);
        auto decoded
            = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || capped(decoded.decoded) == decoded.decoded)
            return line;
        return "+ " + capped(decoded.decoded).toBase64() + (cr ? "\r" : "") + (lf ? "\n" : "");
    }

    // The server's signature for the exchange so far (RFC 5802 §3), as a server knowing the
    // password makes it; empty until the client's first message and the server's are known.
    QByteArray serverSignature()
    {
        if (m_scram.saltedPassword.isEmpty() || m_scram.authMessage.isEmpty())
            return "not-yet";
        const auto hash = scramHash(m_method);
        const QByteArray serverKey = m_scram.hmac(hash, m_scram.saltedPassword, "Server Key");
        m_scram.signature = m_scram.hmac(hash, serverKey, m_scram.authMessage).toBase64();
        return m_scram.signature;
    }

    void take(QByteArrayView block)
    {
        const QList<ReplyLines::Line> lines = m_replies.take(block);
        // The same block a byte at a time: the cuts of a block must not matter.
        QList<ReplyLines::Line> shadow;
        for (qsizetype i = 0; i < block.size(); ++i)
            shadow += m_shadow.take(block.sliced(i, 1));
        require(lines.size() == shadow.size(), "a block cut in bytes gives other lines");
        for (qsizetype i = 0; i < lines.size(); ++i)
            require(lines[i].text == shadow[i].text && lines[i].tag == shadow[i].tag
                    && lines[i].last == shadow[i].last,
                "a block cut in bytes gives another line");
        for (const ReplyLines::Line &line : lines)
            read(line);
    }

    struct Open {
        int tag;
        ReplyLines::Shape shape;
        bool first;
    };

    void read(const ReplyLines::Line &line)
    {
        require(!line.text.contains('\n'), "a handed-back line holds a LF");
        require(line.text.size() <= ReplyLines::LineKept, "a handed-back line is too long");
        require(!m_open.empty() && m_open.front().tag == line.tag,
            "a line handed back under a tag not awaited next");
        Open &open = m_open.front();
        if (open.shape == ReplyLines::Shape::OneLine)
            require(line.last, "a one-line reply goes on");
        else if (open.first)
            require(line.last != line.text.startsWith("+OK"), "a multi-line reply's status");
        else
            require(line.last == (line.text == "."), "a multi-line reply ends elsewhere");
        open.first = false;
        if (line.last)
            m_open.pop_front();

        switch (line.tag) {
        case GreetingTag:
            m_greeting = line.text;
            m_greeted = true;
            break;
        case CapaTag:
            m_capaDone = line.last;
            break;
        case SignInTag:
            if (m_signIn)
                reply(line.text);
            return;
        }
        if (m_greeted && (!m_capa || m_capaDone) && !m_started)
            login();
    }

    void login()
    {
        m_started = true;
        signin::Credentials credentials { m_user, m_secret, m_greeting, "mail.example.org", 995 };
        // A -PLUS sign-in as over TLS 1.3: the binding's data go into the client's final
        // message, which the model of the server reads as it comes.
        if (signin::bindsChannel(m_method))
            credentials.binding = { "tls-exporter", QByteArray(32, '\x5a'), "TLSv1.3" };
        if (m_method == Method::Apop) {
            const QByteArray stamp = signin::apopStamp(m_greeting);
            require(stamp.isEmpty()
                    || (stamp.startsWith('<') && stamp.endsWith('>') && stamp.contains('@')
                        && m_greeting.contains(stamp)),
                "an APOP stamp that is not the greeting's <...@...>");
        }
        try {
            m_signIn = signin::start(m_method, credentials, m_initialResponse);
            require(m_method != Method::Apop || !signin::apopStamp(m_greeting).isEmpty(),
                "APOP started without a stamp");
            const signin::Line opening = m_signIn->opening();
            if (m_signIn->paced()) {
                // USER, then PASS after the pause, whatever the server said; no reply is read.
                require(!opening.secret && opening.text == "USER " + m_user, "USER's line");
                const Step pass = m_signIn->onReply({});
                require(pass.kind == Step::Kind::Send && pass.line.secret
                        && pass.line.text == "PASS " + m_secret,
                    "PASS's line");
                await(ReplyLines::shapeOf(opening.text), 0);
                await(ReplyLines::shapeOf(pass.line.text), 0);
                m_signIn.reset();
                return;
            }
            sent(opening, true);
        } catch (const SessionError &e) {
            require(!e.message().isEmpty(), "a sign-in that cannot start says no reason");
            m_signIn.reset();
        }
    }

    void reply(const QByteArray &text)
    {
        Step step = m_signIn->onReply(text);
        checkDecoded(text, step);
        for (int work = 0; step.kind == Step::Kind::Work; ++work) {
            require(work < 4 && bool(step.work), "a Work step without work, or endless work");
            require(step.line.text.isEmpty(), "a Work step with a line");
            const QByteArray result = step.work(std::stop_token());
            step = m_signIn->resume(result);
        }
        switch (step.kind) {
        case Step::Kind::Send:
            require(++m_sends <= MaxSends, "the exchange goes on and on");
            sent(step.line, false);
            return;
        case Step::Kind::SignedIn:
            require(step.line.text.isEmpty() && step.why.isEmpty(), "SignedIn with a line");
            require(text.startsWith("+OK"), "signed in without +OK");
            require(!isScram(m_method) || m_scram.serverProved,
                "SCRAM signed in without the server's signature");
            break;
        case Step::Kind::Refused:
            require(step.line.text.isEmpty(), "Refused with a line");
            require(!step.why.isEmpty(), "Refused without a reason");
            break;
        case Step::Kind::Abandoned:
            require(step.line.text.isEmpty() || step.line.text == "*", "Abandoned with a line");
            require(!step.line.secret, "a cancel marked secret");
            require(!step.why.isEmpty(), "Abandoned without a reason");
            if (!step.line.text.isEmpty())
                await(ReplyLines::shapeOf(step.line.text), 0);
            break;
        case Step::Kind::Work:
            fail("unreachable");
        }
        // The exchange is over: later lines of its tag are read by nobody.
        m_signIn.reset();
    }

    void checkDecoded(const QByteArray &reply, const Step &step)
    {
        const bool challenge = reply == "+" || reply.startsWith("+ ");
        if (!challenge) {
            require(step.decoded.isNull(), "a decoded challenge where none came");
            return;
        }
        if (step.decoded.isNull())
            return;
        const auto expected
            = QByteArray::fromBase64Encoding(reply.mid(2), QByteArray::AbortOnBase64DecodingErrors);
        require(expected && expected.decoded == step.decoded,
            "the decoded challenge is not what the server sent");
        m_lastChallenge = step.decoded;
        if (isScram(m_method)) {
            noteServerMessage(step.decoded);
            m_scram.serverProved
                = !m_scram.signature.isEmpty() && attribute(step.decoded, 'v') == m_scram.signature;
        }
    }

    void noteServerMessage(const QByteArray &message)
    {
        // A challenge before the client's first message is not the server's first message:
        // the client answers it with its own first message and reads the next one as the
        // server's.
        if (m_scram.clientFirstBare.isEmpty() || !m_scram.serverFirst.isEmpty()
            || attribute(message, 'r').isEmpty())
            return;
        m_scram.serverFirst = message;
        bool ok = false;
        const uint count = attribute(message, 'i').toUInt(&ok);
        const QByteArray salt = QByteArray::fromBase64(attribute(message, 's'));
        // What capped() left larger is not worked out here.
        if (ok && count > 0 && count <= MaxWorkedCount && !salt.isEmpty())
            m_scram.saltedPassword
                = QPasswordDigestor::deriveKeyPbkdf2(scramHash(m_method), utf8(m_secret), salt,
                    int(count), QCryptographicHash::hashLength(scramHash(m_method)));
    }

    // Each line the method sends: well formed, and its secret kept.
    void sent(const signin::Line &line, bool opening)
    {
        require(!line.text.contains('\r') && !line.text.contains('\n'), "a line holds CR or LF");
        require(!opening || !line.text.isEmpty(), "an empty opening");
        QByteArray payload = line.text;
        bool base64 = !opening;
        if (opening && line.text.startsWith("AUTH ")) {
            const QList<QByteArray> words = line.text.split(' ');
            require(words.size() == 2 || words.size() == 3, "an AUTH line of other words");
            require(words.at(1) == signin::saslName(m_method), "AUTH names another mechanism");
            payload = words.size() == 3 ? words.at(2) : QByteArray();
            base64 = words.size() == 3 && payload != "=";
        }
        if (m_method == Method::UserPass || m_method == Method::Apop)
            base64 = false;
        QByteArray decoded;
        if (base64) {
            auto result
                = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
            require(bool(result), "a SASL line that is not base64");
            decoded = result.decoded;
        }
        if (isScram(m_method) && !decoded.isEmpty())
            noteClientMessage(decoded, line.secret);
        if (m_method == Method::CramMd5 && !decoded.isEmpty())
            require(decoded
                    == utf8(m_user) + ' '
                        + QMessageAuthenticationCode::hash(
                            m_lastChallenge, utf8(m_secret), QCryptographicHash::Md5)
                              .toHex(),
                "CRAM-MD5's answer is not the user and HMAC-MD5 of the challenge");
        await(ReplyLines::shapeOf(line.text), SignInTag);
        if (line.secret)
            return;
        for (const QByteArray &secret : { m_secret, utf8(m_secret) })
            require(!line.text.contains(secret) && !decoded.contains(secret),
                "a line not marked secret holds the password");
        if (m_method == Method::CramMd5)
            require(decoded.isEmpty(), "CRAM-MD5's digest in a line not marked secret");
        if (isScram(m_method)) {
            // A first message's GS2 header may say "p=tls-exporter" (the binding it uses); the
            // proof is an attribute of the final message, which has no header.
            const qsizetype header = decoded.indexOf(",,");
            const bool first = header >= 0
                && (decoded.startsWith("n,") || decoded.startsWith("y,")
                    || decoded.startsWith("p="));
            require(attribute(first ? decoded.mid(header + 2) : decoded, 'p').isNull(),
                "SCRAM's proof in a line not marked secret");
        }
    }

    void noteClientMessage(const QByteArray &message, bool secret)
    {
        if (m_scram.clientFirstBare.isEmpty()) {
            // "n,," or "y,," and the bare message (RFC 5802 §7).
            const qsizetype bare = message.indexOf(",,");
            require(!secret && bare >= 0, "SCRAM's first message is not a GS2 header and more");
            m_scram.clientFirstBare = message.mid(bare + 2);
            return;
        }
        const QByteArray proof = attribute(message, 'p');
        if (proof.isNull())
            return;
        require(secret, "SCRAM's proof in a line not marked secret");
        if (m_scram.saltedPassword.isEmpty() || m_scram.proofChecked)
            return;
        m_scram.proofChecked = true;
        const auto hash = scramHash(m_method);
        const QByteArray withoutProof = message.left(message.lastIndexOf(",p="));
        m_scram.authMessage
            = m_scram.clientFirstBare + ',' + m_scram.serverFirst + ',' + withoutProof;
        const QByteArray clientKey = m_scram.hmac(hash, m_scram.saltedPassword, "Client Key");
        const QByteArray storedKey = QCryptographicHash::hash(clientKey, hash);
        const QByteArray signature = m_scram.hmac(hash, storedKey, m_scram.authMessage);
        QByteArray expected = clientKey;
        for (qsizetype i = 0; i < expected.size(); ++i)
            expected[i] = char(expected[i] ^ signature[i]);
        require(QByteArray::fromBase64(proof) == expected, "SCRAM's proof is wrong");
    }

    const Method m_method;
    const bool m_initialResponse;
    const bool m_capa;
    const QByteArray m_user;
    const QByteArray m_secret;
    const int m_chunking;

    ReplyLines m_replies;
    ReplyLines m_shadow;
    std::deque<Open> m_open;
    QByteArray m_greeting;
    bool m_greeted = false;
    bool m_capaDone = false;
    bool m_started = false;
    std::unique_ptr<signin::SignInMethod> m_signIn;
    int m_sends = 0;
    QByteArray m_lastChallenge;
    Scram m_scram;
};

} // namespace

// AddressSanitizer keeps freed blocks in a quarantine of 256 MiB by default: a quarter of that
// keeps a run well under -rss_limit_mb=512.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const Method method = signin::AllMethods[data[0] % std::size(signin::AllMethods)];
    const int flags = data[1];
    Harness harness(method, flags & 1, flags & 2, Accounts[(flags >> 2) & 3], (flags >> 4) & 15);
    const QByteArray rest(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    int index = 0;
    for (const QByteArray &turn : rest.split('\0'))
        harness.deliver(turn, index++);
    return 0;
}
