/*
 * Converts cell text to and from the escaped form a workbook stores, names columns by letters and
 * parses references such as "B12". cellText and decodeEscapes share isHexEscape, so a literal
 * "_xHHHH_" that cellText prefixes with _x005F_ decodes back to itself.
 */
#include "workbook/Cells.h"

namespace Xlsx {

namespace {

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// True when the seven units from i read "_x", four hex digits and "_"; i + 6 must lie inside the
// text.
bool isHexEscape(QStringView s, qsizetype i) {
    if (i + 6 >= s.size() || s.at(i) != u'_' || s.at(i + 1) != u'x' || s.at(i + 6) != u'_')
        return false;
    for (qsizetype k = i + 2; k < i + 6; ++k) {
        const char16_t ch = s.at(k).unicode();
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
            return false;
    }
    return true;
}

void appendEscape(QString &out, char16_t unit) {
    // The hex digits are upper-cased and the prefix's X is set back to x, so 0x0D gives "_x000D_".
    out += QStringLiteral("_x%1_")
               .arg(uint(unit), 4, 16, QLatin1Char('0'))
               .toUpper()
               .replace(u'X', u'x');
}

} // namespace

QString cellText(const QString &value, bool *cut) {
    QStringView text(value);
    *cut = false;
    if (text.size() > kMaxCellChars) {
        qsizetype keep = kMaxCellChars;
        if (text.at(keep - 1).isHighSurrogate())
            --keep; // never half a character
        text = text.first(keep);
        *cut = true;
    }
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const char16_t u = ch.unicode();
        // A valid pair is copied whole, so only a lone surrogate reaches the escape branch.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += ch;
            out += text.at(++i);
        } else if (u == u'_' && isHexEscape(text, i)) {
            // Only the underscore is replaced and the loop resumes at the "x", so "_x0041_"
            // becomes "_x005F_x0041_".
            out += QLatin1String("_x005F_");
        } else if (u == u'\r' || ch.isSurrogate() || !isXmlChar(u)) {
            appendEscape(out, u);
        } else {
            out += ch;
        }
    }
    return out;
}

QString decodeEscapes(const QString &s) {
    if (!s.contains(QLatin1String("_x")))
        return s;
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (isHexEscape(s, i)) {
            out += QChar(char16_t(QStringView(s).mid(i + 2, 4).toUInt(nullptr, 16)));
            // With the loop's own increment this passes all seven units, so after "_x005F_" the
            // following "x0041_" is copied as plain text.
            i += 6;
        } else {
            out += s.at(i);
        }
    }
    return out;
}

QByteArray columnName(int column) {
    QByteArray name;
    // Letters without a zero digit: column 27 gives c = 28, last letter B, then c = 1 gives A, so
    // the result is "AB".
    for (int c = column + 1; c > 0; c = (c - 1) / 26)
        name.prepend(char('A' + (c - 1) % 26));
    return name;
}

bool parseCellRef(QByteArrayView ref, int *row, int *column) {
    qsizetype i = 0;
    qint64 col = 0;
    while (i < ref.size() &&
           ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        // Clearing bit 0x20 upper-cases the letter. Checking the limit at each letter keeps col
        // from overflowing.
        col = col * 26 + ((ref[i] & ~0x20) - 'A' + 1);
        if (col > kMaxColumns)
            return false;
        ++i;
    }
    qint64 r = 0;
    const qsizetype digits = i;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        r = r * 10 + (ref[i] - '0');
        if (r > kMaxRows)
            return false;
        ++i;
    }
    // Refuses trailing characters that are not digits, and an empty reference. "B" alone gives row
    // 0, column 1.
    if (i != ref.size() || (digits == 0 && r == 0))
        return false;
    *row = int(r);          // 1-based, 0: none given
    *column = int(col) - 1; // -1: none given
    return true;
}

} // namespace Xlsx
