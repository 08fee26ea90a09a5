#pragma once

#include <QValidator>

class QLineEdit;

// Drops the CR and LF characters that pasting or dropping puts into a single-line edit. What
// the user typed there goes out inside one command line, and a line break in it would end that
// line early and start another that the transcript never shows (the PASS line is masked).
class LineBreakDropper : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

// Makes an edit of the window's panel single-line in what it holds, not only in what the
// keyboard can type, and takes text of any length.
void makeSingleLine(QLineEdit *edit);
