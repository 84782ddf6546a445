#include "ui/DigitsOnly.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QToolTip>
#include <QValidator>

namespace {

// The hint appears just below the field, where the eye already is.
void showHint(QLineEdit *edit) {
    if (!edit || !edit->isVisible())
        return;
    QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), DigitsOnly::hintText(), edit,
                       QRect(), 3000);
}

// Refuses any change that leaves something other than a whole number in the field. The
// line edit undoes a refused change as a whole, so a paste is never cut into another number.
class WholeNumberValidator : public QValidator {
public:
    WholeNumberValidator(QLineEdit *edit, int maxDigits, bool leadingMinus)
        : QValidator(edit), m_edit(edit),
          m_digits(QRegularExpression::anchoredPattern(
              maxDigits > 0 ? QStringLiteral("[0-9]{0,%1}").arg(maxDigits)
                            : QStringLiteral("[0-9]*"))),
          m_leadingMinus(leadingMinus) {}

    State validate(QString &input, int &) const override {
        QStringView digits(input);
        if (m_leadingMinus && digits.startsWith(u'-'))
            digits = digits.mid(1);
        if (m_digits.match(digits).hasMatch())
            return Acceptable;
        showHint(m_edit);
        return Invalid;
    }

private:
    QPointer<QLineEdit> m_edit;
    QRegularExpression m_digits;
    bool m_leadingMinus;
};

// The keyboard gives digits only; the minus sign, where there is one, comes from the
// program's sign rule.
class DigitKeys : public QObject {
public:
    using QObject::QObject;

private:
    static bool pasteFits(const QLineEdit *edit) {
        const QString pasted = QGuiApplication::clipboard()->text();
        const qsizetype replaced = edit->hasSelectedText() ? edit->selectedText().size() : 0;
        return edit->text().size() - replaced + pasted.size() <= edit->maxLength();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            // A field with a length limit would cut a longer paste to that length before
            // the digits are checked ("20265" into a year would become 2026): refused whole.
            auto *edit = qobject_cast<QLineEdit *>(watched);
            if (key->matches(QKeySequence::Paste) && edit && !pasteFits(edit)) {
                showHint(edit);
                return true;
            }
            const QString t = key->text();
            if (!t.isEmpty() && t.at(0).isPrint() &&
                !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
                for (QChar c : t) {
                    if (c < u'0' || c > u'9') {
                        showHint(qobject_cast<QLineEdit *>(watched));
                        return true;
                    }
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

namespace DigitsOnly {

QString hintText() {
    return QStringLiteral("只能输入整数");
}

void install(QLineEdit *edit, int maxDigits) {
    edit->setValidator(new WholeNumberValidator(edit, maxDigits, false));
    edit->installEventFilter(new DigitKeys(edit));
}

void installSigned(QLineEdit *edit) {
    edit->setValidator(new WholeNumberValidator(edit, 0, true));
    edit->installEventFilter(new DigitKeys(edit));
}

} // namespace DigitsOnly
