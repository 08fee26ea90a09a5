/*
 * Lists the stored certificate exceptions and removes the chosen one. The dialog keeps no copy of
 * the entries: fill() loads them from the store into the list, and removeChosen() reads server and
 * port back from the current row. After a removal the list is loaded again, so it shows what the
 * store then holds. One label serves both loading problems and a failed removal.
 */
#include "trusted_certificates_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
// The order must match the header labels set in the constructor, and removeChosen() finds its key
// through Server and Port.
enum Column { Server, Port, Subject, Trusted, Fingerprint };
}

// Only a reference to trust is kept, so it must outlive the dialog.
TrustedCertificatesDialog::TrustedCertificatesDialog(const CertificateTrust &trust, QWidget *parent)
    : QDialog(parent)
    , m_trust(trust)
{
    setWindowTitle(QStringLiteral("Доверенные сертификаты"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("Сертификаты, которые не прошли проверку, но приняты "
                                            "для своего сервера и порта. Файл: %1")
                                 .arg(trust.file()),
        this);
    intro->setWordWrap(true);
    intro->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(intro);
    m_problems = new QLabel(this);
    m_problems->setWordWrap(true);
    layout->addWidget(m_problems);
    m_list = new QTreeWidget(this);
    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({ QStringLiteral("Сервер"), QStringLiteral("Порт"),
        QStringLiteral("Сертификат"), QStringLiteral("Доверен"), QStringLiteral("SHA-256") });
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(m_list);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // ActionRole makes the button emit clicked without closing the dialog, unlike Close, which
    // arrives as rejected.
    m_remove = buttons->addButton(QStringLiteral("Удалить"), QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_remove, &QPushButton::clicked, this, &TrustedCertificatesDialog::removeChosen);
    connect(m_list, &QTreeWidget::currentItemChanged, this,
        [this] { m_remove->setEnabled(m_list->currentItem() != nullptr); });
    resize(900, 300);
    fill();
}

void TrustedCertificatesDialog::fill()
{
    const CertificateTrust::Loaded loaded = m_trust.load();
    m_problems->setText(loaded.problems.join(u'\n'));
    m_problems->setVisible(!loaded.problems.isEmpty());
    m_list->clear();
    for (const TrustedCertificate &entry : loaded.entries) {
        auto *item = new QTreeWidgetItem(m_list);
        item->setText(Server, entry.host);
        item->setText(Port, QString::number(entry.port));
        item->setText(Subject, entry.subject);
        // UTC is literal text in the format and nothing is converted here, so trustedAt has to
        // hold UTC already.
        item->setText(Trusted, entry.trustedAt.toString(QStringLiteral("yyyy-MM-dd hh:mm 'UTC'")));
        item->setText(Fingerprint, sha256Text(entry.sha256));
    }
    // Set directly because an empty list at opening emits no currentItemChanged.
    m_remove->setEnabled(m_list->currentItem() != nullptr);
}

void TrustedCertificatesDialog::removeChosen()
{
    const QTreeWidgetItem *item = m_list->currentItem();
    if (!item)
        return;
    const QString failure = m_trust.remove(item->text(Server), quint16(item->text(Port).toUInt()));
    // fill() clears the list and so deletes item, which must not be used after this. It also
    // rewrites the problems label, so the failure text is set afterwards.
    fill();
    if (!failure.isEmpty()) {
        m_problems->setText(failure);
        m_problems->setVisible(true);
    }
}
