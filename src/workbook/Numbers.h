#pragma once

#include <QString>
#include <QStringView>

// Numbers as workbooks and CSV files hold them, read by one set of rules.
namespace Numbers {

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
