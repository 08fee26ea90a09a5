/*
 * Strips line breaks from a line edit by rewriting its text inside a validator that accepts
 * whatever remains.
 */
#include "single_line_edit.h"

#include <QLineEdit>

#include <limits>

QValidator::State LineBreakDropper::validate(QString &input, int &pos) const
{
    qsizetype kept = 0;
    for (qsizetype i = 0; i < input.size(); ++i) {
        const QChar c = input.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            if (i < pos)
                --pos;
            continue;
        }
        // kept never passes i, so writing in place overwrites only characters already read.
        input[kept++] = c;
    }
    input.truncate(kept);
    return Acceptable;
}

void makeSingleLine(QLineEdit *edit)
{
    // The edit is the validator's parent and deletes it.
    edit->setValidator(new LineBreakDropper(edit));
    // Qt stops a line edit at 32767 characters unless told otherwise.
    edit->setMaxLength(std::numeric_limits<int>::max());
}
