#pragma once

#include <QString>
#include <QStringView>

// Numbers as workbooks and CSV files hold them, read by one set of rules.
namespace Numbers {

// The rules of a whole number a caller accepts.
struct WholeRules {
    bool minus = false;        // "-5"
    bool plus = false;         // "+5"
    bool zeroFraction = false; // "100.0", as a spreadsheet may write a whole number
    bool leadingZero = true;   // "007" (false: a code, not a number)
    bool emptyIsZero = false;  // "" reads as 0
    int maxDigits = 18;        // beyond them (leading zeros not counted): out of range
    qint64 max = 999'999'999'999'999'999;
};
enum class Whole { Ok, NotWhole, OutOfRange };
// Reads a whole number under the rules; *value is 0 unless Ok.
Whole readWhole(QStringView text, const WholeRules &rules, qint64 *value);

// A figure of a figure column as a number: an optional minus sign and up to 15 digits
// (what a spreadsheet holds exactly), without a leading zero ("007" is a code); anything
// else stays a text.
bool figureValue(QStringView text, double *value);

// How a number stored in a cell is shown to the user.
struct Shown {
    bool date = false; // the cell's format is a date: YYYY-MM-DD
    bool date1904 = false;
    int zeroPad = 0; // a format of only zeros ("00000000000"): at least that many digits
};
// The text of a stored number (the <v> of a cell) as shown: whole numbers in full (a
// phone number of 11 digits, not 1.38E+10), padded by a format of zeros; other numbers
// in their shortest form; dates as YYYY-MM-DD. Text that is no number stays as it is.
QString shownText(const QString &stored, const Shown &how);

} // namespace Numbers
