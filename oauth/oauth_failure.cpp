/*
 * Turns OAuth error codes into Russian text for the person signing in. oauthErrorWords() looks a
 * code up in one fixed table, which holds the codes providers send beside the program's own, and
 * OAuthFailure::text() puts the raw code and the provider's description after the phrase. Neither
 * changes the failure, so its code stays available for comparisons.
 */
#include "oauth_failure.h"

#include <QHash>

// The code has to match exactly, case included, so the keys must stay as the protocols spell them;
// only the phrases can be reworded freely.
QString oauthErrorWords(const QString &error)
{
    // Built on the first call and kept for later ones. A code stands here once, whichever endpoint
    // sends it: invalid_request, unauthorized_client and invalid_scope are also token endpoint
    // errors, so their wording has to suit both answers.
    static const QHash<QString, QString> words {
        // RFC 6749 section 4.1.2.1: the authorization's answer.
        { QStringLiteral("invalid_request"),
            QStringLiteral("Провайдер отклонил запрос как неверный") },
        { QStringLiteral("unauthorized_client"),
            QStringLiteral("Приложению не разрешён такой способ входа") },
        { QStringLiteral("access_denied"), QStringLiteral("Доступ не разрешён") },
        { QStringLiteral("unsupported_response_type"),
            QStringLiteral("Провайдер не выдаёт код авторизации") },
        { QStringLiteral("invalid_scope"), QStringLiteral("Неверная область доступа (scope)") },
        { QStringLiteral("server_error"), QStringLiteral("Ошибка на стороне провайдера") },
        { QStringLiteral("temporarily_unavailable"),
            QStringLiteral("Провайдер временно недоступен") },
        // RFC 6749 section 5.2: the token endpoint's answer.
        { QStringLiteral("invalid_client"),
            QStringLiteral("Провайдер не узнал приложение: проверьте идентификатор и секрет "
                           "клиента") },
        { QStringLiteral("invalid_grant"),
            QStringLiteral("Разрешение недействительно: истекло, отозвано или уже "
                           "использовано; войдите заново") },
        { QStringLiteral("unsupported_grant_type"),
            QStringLiteral("Провайдер не поддерживает такой вид разрешения") },
        // OpenID Connect Core section 3.1.2.6.
        { QStringLiteral("consent_required"), QStringLiteral("Нужно согласие пользователя") },
        { QStringLiteral("login_required"), QStringLiteral("Нужно войти в учётную запись") },
        { QStringLiteral("interaction_required"),
            QStringLiteral("Нужно действие пользователя в браузере") },
        { QStringLiteral("account_selection_required"),
            QStringLiteral("Нужно выбрать учётную запись") },
        // The program's own.
        { QStringLiteral("state_mismatch"),
            QStringLiteral("Ответ браузера не относится к этому входу (параметр state не "
                           "совпал); вход прерван") },
        { QStringLiteral("no_code"), QStringLiteral("В ответе браузера нет кода авторизации") },
        { QStringLiteral("provider_unreachable"), QStringLiteral("Провайдер недоступен") },
        { QStringLiteral("bad_response"), QStringLiteral("Непонятный ответ провайдера") },
        { QStringLiteral("listen_failed"),
            QStringLiteral("Не удалось открыть порт на 127.0.0.1 для ответа браузера") },
        { QStringLiteral("incomplete_settings"), QStringLiteral("Не заполнены поля входа") },
        { QStringLiteral("endpoint_in_clear"),
            QStringLiteral("Адрес провайдера без шифрования: код, токены и секрет клиента ушли бы "
                           "открытым текстом; нужен https:// (http:// только для 127.0.0.1 и "
                           "::1); ничего не отправлено") },
        { QStringLiteral("not_signed_in"),
            QStringLiteral("Вход через OAuth2 не выполнен: нажмите «Войти»") },
        { QStringLiteral("cancelled"), QStringLiteral("Вход отменён") },
        { QStringLiteral("internal_error"), QStringLiteral("Внутренняя ошибка") },
    };
    // Providers may send codes of their own; text() then still shows the code, as in "Ошибка входа
    // (slow_down)".
    return words.value(error, QStringLiteral("Ошибка входа"));
}

QString OAuthFailure::text() const
{
    const QString original
        = description.isEmpty() ? error : QStringLiteral("%1: %2").arg(error, description);
    // Both values go into one arg() call, so a "%1" or "%2" inside the provider's description
    // stays as it came; chained calls would substitute into it.
    return QStringLiteral("%1 (%2)").arg(oauthErrorWords(error), original);
}
