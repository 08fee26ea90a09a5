#pragma once

#include <QByteArray>
#include <QString>

struct PKCS12_st;

// The work a protected key file asks of its reader, looked at before any of it is done. A file
// sets how many rounds its passphrase is hashed; one field changed in an ordinary file
// (2^31 - 1 rounds of the PKCS#12 MAC) would keep the program on it for minutes a try. Each check
// gives "" when the file asks for no more than an honest one does, else why not, in Russian.
namespace key_file_work {

// Programs that make these files use 1 to 10,000 rounds (OpenSSL 2048, Windows 2000, Java
// 10,000); the most any guidance asks of PBKDF2 is 600,000 (SHA-256). Past a million, a round
// count is no honest file's, and each million costs about a second here.
constexpr qint64 MaxRounds = 1000000;
// scrypt's cost: 2^20 is four times the largest setting in common use, and takes 1 GiB.
constexpr qint64 MaxScryptCost = qint64(1) << 20;
constexpr qint64 MaxScryptBlocks = 32; // r times p

// The bundle's MAC and every encryption readable without the passphrase.
QString checkPkcs12(const PKCS12_st *bundle);
// The encryptions inside the bundle's encrypted parts, opened with the passphrase that passed
// the MAC (each opening bounded by checkPkcs12 first).
QString checkPkcs12Inside(const PKCS12_st *bundle, const char *pass, int length);
// A PEM key file: the encryption of an "ENCRYPTED PRIVATE KEY" (PKCS#8); "" for any other key.
QString checkPemKey(const QByteArray &pem);

} // namespace key_file_work
