/*
 * Reads whole numbers from text under given rules, and turns a stored cell value into the text a
 * spreadsheet shows. figureValue applies readWhole with the rules for a number a spreadsheet keeps
 * exactly. shownText tries a date first, then a whole number, then 15 significant digits.
 */
#include "workbook/Numbers.h"

#include <QDate>

#include <algorithm>
#include <cmath>

namespace Numbers {

Whole readWhole(QStringView t, const WholeRules &rules, qint64 *value) {
    *value = 0;
    if (t.isEmpty())
        return rules.emptyIsZero ? Whole::Ok : Whole::NotWhole;
    bool negative = false;
    if (t.startsWith(u'-') || t.startsWith(u'+')) {
        negative = t.startsWith(u'-');
        if (negative ? !rules.minus : !rules.plus)
            return Whole::NotWhole;
        t = t.sliced(1);
    }
    if (rules.zeroFraction) {
        const qsizetype dot = t.indexOf(u'.');
        if (dot >= 0) {
            for (QChar c : t.sliced(dot + 1))
                if (c != u'0')
                    return Whole::NotWhole;
            t = t.first(dot);
        }
    }
    if (t.isEmpty())
        return Whole::NotWhole;
    for (QChar c : t)
        if (c < u'0' || c > u'9')
            return Whole::NotWhole;
    if (!rules.leadingZero && t.size() > 1 && t.at(0) == u'0')
        return Whole::NotWhole;
    // Leading zeros go before the length check, so "0012" counts as two digits.
    while (t.size() > 1 && t.at(0) == u'0')
        t = t.sliced(1);
    // Allowing at most 18 digits keeps toLongLong within qint64.
    if (t.size() > std::min(rules.maxDigits, 18))
        return Whole::OutOfRange;
    const qint64 v = t.toLongLong();
    if (v > rules.max)
        return Whole::OutOfRange;
    *value = negative ? -v : v;
    return Whole::Ok;
}

bool figureValue(QStringView text, double *value) {
    WholeRules rules;
    rules.minus = true;
    rules.leadingZero = false; // "007" is a code
    rules.maxDigits = 15;      // what a spreadsheet holds exactly
    qint64 v = 0;
    if (readWhole(text, rules, &v) != Whole::Ok)
        return false;
    *value = double(v);
    return true;
}

QString shownText(const QString &stored, const Shown &how) {
    bool ok = false;
    const double d = stored.toDouble(&ok);
    // Text that is not a number, or an infinity, is shown as stored.
    if (!ok || !std::isfinite(d))
        return stored;
    if (how.date && d >= 0 && d < 2958466) {
        // Serial day numbers: day 1 is 1900-01-01, and the spreadsheet counts a 29
        // February 1900 that never was (so day 60 is that day, and later days are one
        // ahead). The 1904 system counts from 1904-01-01 as day 0.
        const qint64 day = qint64(std::floor(d));
        QDate date;
        // In the 1900 system, day 61 is 1899-12-30 plus 61 days, which is 1900-03-01. Day 59 is
        // 1899-12-31 plus 59 days, which is 1900-02-28. Day 0 leaves date invalid and falls
        // through to the number 0.
        if (how.date1904)
            date = QDate(1904, 1, 1).addDays(day);
        else if (day >= 61)
            date = QDate(1899, 12, 30).addDays(day);
        else if (day == 60)
            return QStringLiteral("1900-02-29");
        else if (day >= 1)
            date = QDate(1899, 12, 31).addDays(day);
        if (date.isValid())
            return date.toString(QStringLiteral("yyyy-MM-dd"));
    }
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        QString text = QString::number(qint64(std::fabs(d)));
        // Padding comes before the sign, so 42 with zeroPad 5 gives "00042" and -42 gives
        // "-00042".
        if (text.size() < how.zeroPad)
            text = text.rightJustified(how.zeroPad, u'0');
        if (d < 0)
            text.prepend(u'-');
        return text;
    }
    // Covers fractions, and whole numbers of 1e15 and beyond, which print as "1e+15".
    return QString::number(d, 'g', 15);
}

} // namespace Numbers
