#pragma once

#include "certificate_trust.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTreeWidget;

// "Соединение / Доверенные сертификаты...": the certificate exceptions kept so far, one row each
// (server, port, subject, when trusted, SHA-256), and removing the chosen one. What is wrong with
// a damaged file is said above the list.
class TrustedCertificatesDialog : public QDialog {
    Q_OBJECT
public:
    explicit TrustedCertificatesDialog(const CertificateTrust &trust, QWidget *parent = nullptr);

    QTreeWidget *list() const { return m_list; }
    QPushButton *removeButton() const { return m_remove; }
    QLabel *problemsLabel() const { return m_problems; }

private:
    void fill();
    void removeChosen();

    const CertificateTrust &m_trust;
    QLabel *m_problems = nullptr;
    QTreeWidget *m_list = nullptr;
    QPushButton *m_remove = nullptr;
};
