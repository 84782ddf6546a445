#pragma once

#include <QString>
#include <QStringView>

#include <atomic>
#include <vector>

// The order in which the lists sort their cells. A cell is only text, so each text is
// read in several ways; for two texts the first way that both pass decides:
// 1. whole number: optional blanks, an optional sign and decimal digits whose value fits
//    in 64 bits with sign; compared as signed numbers (-30 before 500, phone numbers by
//    their value);
// 2. hexadecimal: the whole text reads as a C strtoul base-16 number (32-bit,
//    saturating; "-5" reads as 4294967291), which decides for "abc" against "abd" or "-5"
//    against "ff";
// 3. decimal: the whole text, or all but a final "%", reads as a C strtod number;
// 4. date/time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]", "HH:MM[:SS]", "YYYY-MM" (a month:
//    its first day) or "YYYY" (a year: 1 January), "/" allowed for "-" and one-digit
//    month, day and time fields; compared by the moment (a time alone is on a day
//    before every date);
// 5. otherwise the texts' GBK bytes (for Chinese names: pinyin order).
// An empty text passes none of the first four, so it sorts before every other text.
namespace TextOrder {

// The order of two texts: <0, 0 or >0.
int compare(const QString &a, const QString &b);

// The order of a column of texts: result[k] is the index of the text that goes to
// place k. Texts that compare equal may change their order (columns of whole numbers,
// and of texts that only their bytes order, keep it).
std::vector<int> sortOrder(const std::vector<const QString *> &texts, bool ascending);
// The same for texts seen through views (the report list keeps its cells in big buffers).
// cancel, when given, is looked at now and then: once set, the result is of no use.
std::vector<int> sortOrder(const std::vector<QStringView> &texts, bool ascending,
                           const std::atomic<bool> *cancel = nullptr);

} // namespace TextOrder
