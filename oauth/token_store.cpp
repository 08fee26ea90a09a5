/*
 * Keeps tokens behind asynchronous QtKeychain jobs and switches to an in-memory hash once a job
 * has failed. read(), write() and remove() look at m_keyringWorks when they are called, and the
 * handlers of running jobs clear it through keyringFailed(); nothing here sets it back. Whichever
 * way a call goes, `done` runs later from the event loop, so callers need not tell the two stores
 * apart.
 */
#include "token_store.h"

#include <qt6keychain/keychain.h>

#include <QTimer>

TokenStore::TokenStore(QString service, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
{
}

void TokenStore::keyringFailed(const QString &reason)
{
    // Several jobs may be running when the keyring fails, and each failure comes here; only the
    // first gets past this test.
    if (!m_keyringWorks)
        return;
    m_keyringWorks = false;
    emit keyringUnavailable(reason);
}

void TokenStore::read(const QString &key, std::function<void(std::optional<QString>)> done)
{
    if (!m_keyringWorks) {
        const auto found = m_memory.constFind(key);
        std::optional<QString> token;
        if (found != m_memory.constEnd())
            token = *found;
        // The token is looked up now but delivered later, so a write() made in between does not
        // change this answer.
        QTimer::singleShot(0, this, [done = std::move(done), token] { done(token); });
        return;
    }
    auto *job = new QKeychain::ReadPasswordJob(m_service, this);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this, job, key, done = std::move(done)] {
        switch (job->error()) {
        case QKeychain::NoError:
            return done(job->textData());
        // A missing entry is a normal answer, so the keyring stays in use.
        case QKeychain::EntryNotFound:
            return done(std::nullopt);
        default:
            keyringFailed(job->errorString());
            // A write() that failed earlier may have left the token in memory.
            return done(m_memory.contains(key) ? std::optional(m_memory.value(key)) : std::nullopt);
        }
    });
    job->start();
}

void TokenStore::write(const QString &key, const QString &token, std::function<void()> done)
{
    if (!m_keyringWorks) {
        m_memory.insert(key, token);
        QTimer::singleShot(0, this, std::move(done));
        return;
    }
    auto *job = new QKeychain::WritePasswordJob(m_service, this);
    job->setKey(key);
    job->setTextData(token);
    connect(job, &QKeychain::Job::finished, this, [this, job, key, token, done = std::move(done)] {
        if (job->error() != QKeychain::NoError) {
            keyringFailed(job->errorString());
            // Stored before `done` runs, so a read() made from `done` already finds the token in
            // memory.
            m_memory.insert(key, token);
        }
        done();
    });
    job->start();
}

void TokenStore::remove(const QString &key, std::function<void()> done)
{
    m_memory.remove(key);
    if (!m_keyringWorks) {
        QTimer::singleShot(0, this, std::move(done));
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(m_service, this);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this, job, done = std::move(done)] {
        // An entry that was not there is already in the state the caller wants, so it does not
        // count as a keyring failure.
        if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
            keyringFailed(job->errorString());
        done();
    });
    job->start();
}
