/*
 * Wraps each request in one QtKeychain job, keyed by the account name under the service name from
 * the constructor, and turns the job's finished signal into the caller's callback. The three
 * methods share no other state, and none of them waits for an earlier request to finish before it
 * starts its own.
 */
#include "account_passwords.h"

#include <qt6keychain/keychain.h>

AccountPasswords::AccountPasswords(QString service, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
{
}

void AccountPasswords::write(
    const QString &account, const QString &password, std::function<void(const QString &error)> done)
{
    auto *job = new QKeychain::WritePasswordJob(m_service, this);
    job->setKey(account);
    job->setTextData(password);
    // Connected before start() so the result can't be missed. With this as context, destroying the
    // object also drops the callback, so done is then not called.
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] {
        done(job->error() == QKeychain::NoError ? QString() : job->errorString());
    });
    job->start();
}

void AccountPasswords::read(const QString &account,
    std::function<void(const std::optional<QString> &password, const QString &error)> done)
{
    auto *job = new QKeychain::ReadPasswordJob(m_service, this);
    job->setKey(account);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] {
        switch (job->error()) {
        case QKeychain::NoError:
            return done(job->textData(), QString());
        // No entry is not a failure: the error stays empty, which tells it apart from a keyring
        // that could not answer.
        case QKeychain::EntryNotFound:
            return done(std::nullopt, QString());
        default:
            return done(std::nullopt, job->errorString());
        }
    });
    job->start();
}

void AccountPasswords::remove(
    const QString &account, std::function<void(const QString &error)> done)
{
    auto *job = new QKeychain::DeletePasswordJob(m_service, this);
    job->setKey(account);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] {
        // Removing an entry that isn't there counts as done.
        const bool gone
            = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
        done(gone ? QString() : job->errorString());
    });
    job->start();
}
