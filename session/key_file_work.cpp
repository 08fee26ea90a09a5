#include "key_file_work.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

namespace key_file_work {

namespace {

    // The value, or -1 when it is no integer or past 64 bits: too much either way.
    qint64 number(const ASN1_INTEGER *value)
    {
        std::int64_t n = 0;
        if (!value || ::ASN1_INTEGER_get_int64(&n, value) != 1)
            return -1;
        return n;
    }

    QString tooMany(qint64 rounds)
    {
        return rounds < 0
            ? QStringLiteral("число раундов пароля в нём не читается или больше %1").arg(MaxRounds)
            : QStringLiteral("пароль в нём нужно перебрать %1 раз, а честный файл просит не больше "
                             "%2")
                  .arg(rounds)
                  .arg(MaxRounds);
    }

    template <typename T> using Owned = std::unique_ptr<T, void (*)(T *)>;

    // An algorithm's parameters in the library's form; null when they are not of that form.
    template <typename T>
    Owned<T> unpacked(const ASN1_ITEM *item, const ASN1_TYPE *parameter, void (*free)(T *))
    {
        return Owned<T>(static_cast<T *>(::ASN1_TYPE_unpack_sequence(item, parameter)), free);
    }

    // "" when the count is within MaxRounds.
    QString checkRounds(const ASN1_INTEGER *count)
    {
        const qint64 rounds = number(count);
        return rounds < 0 || rounds > MaxRounds ? tooMany(rounds) : QString();
    }

    // One password-based encryption (PKCS#5 v1 and v2, PKCS#12's own); "" for anything else,
    // which the library refuses or does at no cost set by the file.
    QString checkAlgorithm(const X509_ALGOR *algorithm)
    {
        if (!algorithm || !algorithm->parameter)
            return {};
        const int nid = ::OBJ_obj2nid(algorithm->algorithm);
        if (nid == NID_pbes2) {
            const auto pbe2
                = unpacked(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter, ::PBE2PARAM_free);
            if (!pbe2 || !pbe2->keyfunc)
                return {};
            const X509_ALGOR *derive = pbe2->keyfunc;
            const int kdf = ::OBJ_obj2nid(derive->algorithm);
            if (kdf == NID_id_pbkdf2) {
                const auto pbkdf2
                    = unpacked(ASN1_ITEM_rptr(PBKDF2PARAM), derive->parameter, ::PBKDF2PARAM_free);
                return pbkdf2 ? checkRounds(pbkdf2->iter) : QString();
            }
            if (kdf == NID_id_scrypt) {
                const auto scrypt = unpacked(
                    ASN1_ITEM_rptr(SCRYPT_PARAMS), derive->parameter, ::SCRYPT_PARAMS_free);
                if (!scrypt)
                    return {};
                const qint64 cost = number(scrypt->costParameter);
                const qint64 r = number(scrypt->blockSize);
                const qint64 p = number(scrypt->parallelizationParameter);
                if (cost < 0 || r < 0 || p < 0 || cost > MaxScryptCost || r > MaxScryptBlocks
                    || p > MaxScryptBlocks || r * p > MaxScryptBlocks)
                    return QStringLiteral("пароль в нём защищён scrypt с ценой больше, чем у "
                                          "честного файла (N до %1, r·p до %2)")
                        .arg(MaxScryptCost)
                        .arg(MaxScryptBlocks);
            }
            return {};
        }
        // PKCS#5 v1 and PKCS#12's schemes share one parameter form: a salt and a count.
        if (::EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1)
            return {};
        const auto pbe = unpacked(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter, ::PBEPARAM_free);
        return pbe ? checkRounds(pbe->iter) : QString();
    }

    void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags)
    {
        sk_PKCS12_SAFEBAG_pop_free(bags, ::PKCS12_SAFEBAG_free);
    }
    void freeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, ::PKCS7_free); }

    // The keys among the bags, and the bags nested in them.
    QString checkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth = 0)
    {
        // Nesting deeper than this is no file a program wrote.
        if (depth > 8)
            return QStringLiteral("части файла вложены слишком глубоко");
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
            const int type = ::PKCS12_SAFEBAG_get_nid(bag);
            if (type == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR *algorithm = nullptr;
                ::X509_SIG_get0(::PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                if (QString why = checkAlgorithm(algorithm); !why.isEmpty())
                    return why;
            } else if (type == NID_safeContentsBag) {
                if (QString why = checkBags(::PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
                    !why.isEmpty())
                    return why;
            }
        }
        return {};
    }

    // Each part of the bundle: with `pass`, encrypted parts are opened and looked into; without,
    // only their own encryption is looked at.
    QString checkSafes(const PKCS12 *bundle, const char *pass, int length, bool inside)
    {
        const Owned<STACK_OF(PKCS7)> safes(::PKCS12_unpack_authsafes(bundle), freeSafes);
        if (!safes)
            return {};
        for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
            PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
            const int type = ::OBJ_obj2nid(safe->type);
            if (type == NID_pkcs7_data && !inside) {
                const Owned<STACK_OF(PKCS12_SAFEBAG)> bags(::PKCS12_unpack_p7data(safe), freeBags);
                if (QString why = bags ? checkBags(bags.get()) : QString(); !why.isEmpty())
                    return why;
            } else if (type == NID_pkcs7_encrypted && safe->d.encrypted
                && safe->d.encrypted->enc_data) {
                if (!inside) {
                    if (QString why = checkAlgorithm(safe->d.encrypted->enc_data->algorithm);
                        !why.isEmpty())
                        return why;
                    continue;
                }
                const Owned<STACK_OF(PKCS12_SAFEBAG)> bags(
                    ::PKCS12_unpack_p7encdata(safe, pass, length), freeBags);
                if (QString why = bags ? checkBags(bags.get()) : QString(); !why.isEmpty())
                    return why;
            }
        }
        return {};
    }

} // namespace

QString checkPkcs12(const PKCS12_st *bundle)
{
    const ASN1_INTEGER *macRounds = nullptr;
    ::PKCS12_get0_mac(nullptr, nullptr, nullptr, &macRounds, bundle);
    // No count written: one round.
    if (macRounds) {
        if (QString why = checkRounds(macRounds); !why.isEmpty())
            return why;
    }
    QString why = checkSafes(bundle, nullptr, 0, false);
    ::ERR_clear_error();
    return why;
}

QString checkPkcs12Inside(const PKCS12_st *bundle, const char *pass, int length)
{
    QString why = checkSafes(bundle, pass, length, true);
    ::ERR_clear_error();
    return why;
}

QString checkPemKey(const QByteArray &pem)
{
    if (!pem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        return {};
    BIO *bio = ::BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509_SIG *sealed = ::PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
    ::BIO_free(bio);
    QString why;
    if (sealed) {
        const X509_ALGOR *algorithm = nullptr;
        ::X509_SIG_get0(sealed, &algorithm, nullptr);
        why = checkAlgorithm(algorithm);
        ::X509_SIG_free(sealed);
    }
    ::ERR_clear_error();
    return why;
}

} // namespace key_file_work
