#include "workbook/Numbers.h"

#include <QDate>

#include <cmath>

namespace Numbers {

bool figureValue(QStringView text, double *value) {
    const qsizetype digitsFrom = text.startsWith(u'-') ? 1 : 0;
    const qsizetype digits = text.size() - digitsFrom;
    if (digits < 1 || digits > 15)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return false;
    // A leading zero marks a code, not a figure ("007").
    if (digits > 1 && text.at(digitsFrom) == u'0')
        return false;
    *value = text.toDouble();
    return true;
}

QString shownText(const QString &stored, const Shown &how) {
    bool ok = false;
    const double d = stored.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return stored;
    if (how.date && d >= 0 && d < 2958466) {
        // Serial day numbers: day 1 is 1900-01-01, and the spreadsheet counts a 29
        // February 1900 that never was (so day 60 is that day, and later days are one
        // ahead). The 1904 system counts from 1904-01-01 as day 0.
        const qint64 day = qint64(std::floor(d));
        QDate date;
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
        if (text.size() < how.zeroPad)
            text = text.rightJustified(how.zeroPad, u'0');
        if (d < 0)
            text.prepend(u'-');
        return text;
    }
    return QString::number(d, 'g', 15);
}

} // namespace Numbers
