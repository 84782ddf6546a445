#include "controls/TextOrder.h"

#include <QByteArray>
#include <QStringEncoder>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace TextOrder {

namespace {

bool isCSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A whole number: optional blanks, an optional sign and decimal digits, nothing else,
// with a value that fits in 64 bits with sign. Any number of leading zeros.
// Skips leading blanks and one sign, as the C library's number readers do; returns the
// position after them.
qsizetype skipBlanksAndSign(QStringView s, bool *negative) {
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n && isCSpace(s[i].unicode()))
        ++i;
    *negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        *negative = s[i] == u'-';
        ++i;
    }
    return i;
}

bool readWhole(QStringView s, qint64 *value) {
    const qsizetype n = s.size();
    bool negative = false;
    qsizetype i = skipBlanksAndSign(s, &negative);
    if (i >= n)
        return false;
    quint64 v = 0;
    for (; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(c - u'0'), &v))
            return false; // beyond 64 bits: not read as a whole number
    }
    // The magnitude may reach 2^63 for a negative number, 2^63 - 1 otherwise.
    if (v > (quint64(1) << 63) - (negative ? 0 : 1))
        return false;
    *value = negative ? qint64(0 - v) : qint64(v);
    return true;
}

// strtoul(text, &end, 16) of a 32-bit C library, true when it consumed the whole text.
bool readHex(QStringView s, quint32 *value) {
    const qsizetype n = s.size();
    bool negative = false;
    qsizetype i = skipBlanksAndSign(s, &negative);
    // A 0x prefix counts only when a hex digit follows it.
    if (i + 2 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') &&
        hexDigit(s[i + 2].unicode()) >= 0)
        i += 2;
    if (i >= n)
        return false;
    quint64 v = 0;
    bool overflow = false;
    qsizetype digits = 0;
    for (; i < n; ++i, ++digits) {
        const int d = hexDigit(s[i].unicode());
        if (d < 0)
            return false; // something left over
        if (!overflow) {
            v = v * 16 + quint64(d);
            if (v > 0xFFFFFFFFull)
                overflow = true;
        }
    }
    if (digits == 0)
        return false;
    if (overflow)
        *value = 0xFFFFFFFFu;
    else
        *value = negative ? quint32(0u - quint32(v)) : quint32(v);
    return true;
}

// strtod(text, &end) consuming the whole text, or all but one final '%'.
bool readDecimal(QStringView s, double *value) {
    qsizetype n = s.size();
    if (n > 0 && s[n - 1] == u'%')
        --n;
    qsizetype i = 0;
    while (i < n && isCSpace(s[i].unicode()))
        ++i;
    char buf[128];
    size_t len = 0;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        if (s[i] == u'-')
            buf[len++] = '-';
        ++i;
    }
    qsizetype mantissaDigits = 0;
    auto pushDigits = [&](qsizetype &count) {
        while (i < n && s[i] >= u'0' && s[i] <= u'9') {
            if (len >= sizeof buf - 8)
                return false;
            buf[len++] = char(s[i].unicode());
            ++i;
            ++count;
        }
        return true;
    };
    if (!pushDigits(mantissaDigits))
        return false;
    if (i < n && s[i] == u'.') {
        buf[len++] = '.';
        ++i;
        if (!pushDigits(mantissaDigits))
            return false;
    }
    if (mantissaDigits == 0)
        return false;
    if (i < n && (s[i] == u'e' || s[i] == u'E' || s[i] == u'd' || s[i] == u'D')) {
        // The exponent counts only with at least one digit; without, the text has a rest.
        buf[len++] = 'e';
        ++i;
        if (i < n && (s[i] == u'+' || s[i] == u'-')) {
            buf[len++] = char(s[i].unicode());
            ++i;
        }
        qsizetype expDigits = 0;
        if (!pushDigits(expDigits) || expDigits == 0)
            return false;
    }
    if (i != n)
        return false;
    double v = 0;
    const auto res = std::from_chars(buf, buf + len, v);
    if (res.ec == std::errc::result_out_of_range) {
        // Like strtod: overflow gives a huge value of the right sign, underflow zero.
        const bool tiny = std::strstr(buf, "e-") ||
                          std::strncmp(buf[0] == '-' ? buf + 1 : buf, "0.", 2) == 0 ||
                          (buf[0] == '.' || (buf[0] == '-' && buf[1] == '.'));
        v = tiny ? 0.0 : (buf[0] == '-' ? -HUGE_VAL : HUGE_VAL);
    } else if (res.ec != std::errc()) {
        return false;
    }
    *value = v;
    return true;
}

// Reads 1..maxDigits decimal digits.
bool readNumber(QStringView s, qsizetype &i, int minDigits, int maxDigits, int *out) {
    int v = 0, d = 0;
    while (i < s.size() && d < maxDigits && s[i] >= u'0' && s[i] <= u'9') {
        v = v * 10 + (s[i].unicode() - u'0');
        ++i;
        ++d;
    }
    if (d < minDigits)
        return false;
    *out = v;
    return true;
}

qint64 daysFromCivil(int y, int m, int d) {
    // Days since 1970-01-01 of a proleptic Gregorian date.
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = int(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return days[m - 1];
}

bool readTime(QStringView s, qsizetype &i, int *seconds) {
    int h = 0, mi = 0, se = 0;
    if (!readNumber(s, i, 1, 2, &h) || i >= s.size() || s[i] != u':')
        return false;
    ++i;
    if (!readNumber(s, i, 2, 2, &mi))
        return false;
    if (i < s.size() && s[i] == u':') {
        ++i;
        if (!readNumber(s, i, 2, 2, &se))
            return false;
    }
    if (h > 23 || mi > 59 || se > 59)
        return false;
    *seconds = h * 3600 + mi * 60 + se;
    return true;
}

// Date and time texts: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]", "HH:MM[:SS]", "YYYY-MM"
// (a month: its first day), "YYYY" (a year: 1 January); "/" may stand for "-", and
// month, day and time fields may have one digit. A time alone names that time on day 0
// (before every date). *moment gets seconds on one scale.
bool readDateTime(QStringView text, qint64 *moment) {
    QStringView s = text.trimmed();
    if (s.isEmpty())
        return false;
    qsizetype i = 0;
    qint64 days = 0;
    int seconds = 0;
    bool haveDate = false;

    // A date starts with a four-digit year followed by a separator or the end.
    {
        qsizetype j = 0;
        int y = 0, m = 1, d = 1;
        if (readNumber(s, j, 4, 4, &y) && (j == s.size() || s[j] == u'-' || s[j] == u'/')) {
            if (j < s.size()) {
                const QChar sep = s[j];
                ++j;
                if (!readNumber(s, j, 1, 2, &m))
                    return false;
                if (j < s.size() && s[j] == sep) {
                    ++j;
                    if (!readNumber(s, j, 1, 2, &d))
                        return false;
                }
            }
            if (y < 100 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m))
                return false;
            days = daysFromCivil(y, m, d) - daysFromCivil(1899, 12, 30);
            haveDate = true;
            i = j;
        }
    }
    if (haveDate) {
        if (i < s.size()) {
            if (!s[i].isSpace())
                return false;
            while (i < s.size() && s[i].isSpace())
                ++i;
            if (!readTime(s, i, &seconds))
                return false;
        }
    } else if (!readTime(s, i, &seconds)) {
        return false;
    }
    if (i != s.size())
        return false;
    *moment = days * 86400 + seconds;
    return true;
}

struct SortKey {
    enum : quint8 { Whole = 1, Hex = 2, Dec = 4, Date = 8 };
    quint8 kinds = 0;
    qint64 whole = 0;
    quint32 hex = 0;
    double dec = 0;
    qint64 moment = 0;
    QByteArray bytes; // GBK form, filled only when needed
};

// Reads one text in one way (for Hex also as a whole number: every whole number passes
// the hexadecimal reading, so texts that fail it need not be tried) and marks the kinds
// it passes. True when the text passes that way.
bool classifyAs(QStringView text, quint8 kind, SortKey &k) {
    if (text.isEmpty())
        return false;
    bool ok = false;
    if (kind == SortKey::Hex) {
        ok = readHex(text, &k.hex);
        if (ok && readWhole(text, &k.whole))
            k.kinds |= SortKey::Whole;
    } else if (kind == SortKey::Dec) {
        ok = readDecimal(text, &k.dec);
    } else {
        ok = readDateTime(text, &k.moment);
    }
    if (ok)
        k.kinds |= kind;
    return ok;
}

// Reads every text in one way; true when all of them pass.
bool classifyAll(std::vector<SortKey> &keys, const std::vector<QStringView> &texts, quint8 kind) {
    bool all = true;
    for (size_t r = 0; r < keys.size(); ++r)
        all = classifyAs(texts[r], kind, keys[r]) && all;
    return all;
}

void classify(QStringView text, SortKey &k) {
    k.kinds = 0;
    for (const quint8 kind : {SortKey::Hex, SortKey::Dec, SortKey::Date})
        classifyAs(text, kind, k);
}

// The GBK form of a text. GBK has no shift states, so each UTF-16 unit of the basic
// plane has one fixed code; the codes are looked up once per character (and remembered),
// which makes encoding a long list of names a table walk. Texts with surrogate pairs go
// through the encoder whole.
// Appends the GBK form of a text to out.
void appendGbk(QStringView text, QStringEncoder &encoder, QByteArray &out) {
    // Entry: 0 = not looked up yet; else (length << 16) | code bytes (1 or 2 bytes).
    thread_local std::unique_ptr<quint32[]> table;
    const qsizetype start = out.size();
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            out.append(char(u));
            continue;
        }
        if (QChar::isSurrogate(u) || !encoder.isValid()) {
            out.truncate(start);
            out.append(encoder.isValid() ? QByteArray(encoder.encode(text)) : text.toUtf8());
            return;
        }
        if (!table)
            table.reset(new quint32[0x10000]());
        quint32 &entry = table[u];
        if (entry == 0) {
            const QByteArray code = encoder.encode(QStringView(&c, 1));
            if (code.size() == 1)
                entry = (1u << 16) | quint8(code[0]);
            else if (code.size() == 2)
                entry = (2u << 16) | (quint32(quint8(code[0])) << 8) | quint8(code[1]);
            else
                entry = (1u << 16) | '?';
        }
        if ((entry >> 16) == 2)
            out.append(char((entry >> 8) & 0xFF));
        out.append(char(entry & 0xFF));
    }
}

QByteArray gbkBytes(QStringView text, QStringEncoder &encoder) {
    QByteArray out;
    out.reserve(text.size() * 2);
    appendGbk(text, encoder, out);
    return out;
}

int compareBytes(const QByteArray &a, const QByteArray &b) {
    const qsizetype n = std::min(a.size(), b.size());
    const int r = n ? std::memcmp(a.constData(), b.constData(), size_t(n)) : 0;
    if (r != 0)
        return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <typename T> int threeWay(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareKeys(const SortKey &a, const SortKey &b) {
    const quint8 both = a.kinds & b.kinds;
    if (!both) // the usual case for names: straight to the bytes
        return compareBytes(a.bytes, b.bytes);
    if (both & SortKey::Whole)
        return threeWay(a.whole, b.whole);
    if (both & SortKey::Hex)
        return threeWay(a.hex, b.hex);
    if (both & SortKey::Dec)
        return threeWay(a.dec, b.dec);
    return threeWay(a.moment, b.moment);
}

void fillBytes(std::vector<SortKey> &keys, const std::vector<QStringView> &texts) {
    QStringEncoder encoder("GBK");
    for (size_t r = 0; r < keys.size(); ++r)
        keys[r].bytes = gbkBytes(texts[r], encoder);
}

// Quicksort: the middle entry as pivot, both ends scanning towards it. cmp(x, y) gives
// <0, 0 or >0. Sorts the smaller part by recursion and loops on the larger, so the depth
// stays small whatever the data. Not stable: equal entries may change their order.
template <typename T, typename Cmp>
void quickSort(std::vector<T> &a, int lo, int hi, bool ascending, const Cmp &cmp,
               const std::atomic<bool> *cancel = nullptr) {
    while (lo < hi) {
        if (cancel && hi - lo > 4096 && cancel->load(std::memory_order_relaxed))
            return;
        const T pivot = a[size_t((lo + hi) / 2)];
        int i = lo, j = hi;
        do {
            if (ascending) {
                while (i < hi && cmp(a[size_t(i)], pivot) < 0)
                    ++i;
                while (j > lo && cmp(a[size_t(j)], pivot) > 0)
                    --j;
            } else {
                while (i < hi && cmp(a[size_t(i)], pivot) > 0)
                    ++i;
                while (j > lo && cmp(a[size_t(j)], pivot) < 0)
                    --j;
            }
            if (i <= j) {
                if (i < j)
                    std::swap(a[size_t(i)], a[size_t(j)]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j - lo < hi - i) {
            if (lo < j)
                quickSort(a, lo, j, ascending, cmp, cancel);
            lo = i;
        } else {
            if (i < hi)
                quickSort(a, i, hi, ascending, cmp, cancel);
            hi = j;
        }
    }
}

// Sorts texts by their GBK bytes alone. The bytes of all texts lie in one buffer; each
// text's first sixteen bytes, read as two big-endian numbers, decide most comparisons
// without a look at the buffer (zeros past the end order a text before its longer
// continuations, as the byte comparison does). The keys themselves are sorted, not
// indexes to them, so the sort walks memory in order; texts that are equal keep the order
// of their rows.
void sortBytes(const std::vector<QStringView> &texts, bool ascending, std::vector<int> &order,
               const std::atomic<bool> *cancel) {
    struct Key {
        quint64 high;
        quint64 low;
        quint32 offset;
        quint32 length;
        int row;
    };
    const size_t n = texts.size();
    std::vector<Key> keys(n);
    QByteArray bytes;
    bytes.reserve(qsizetype(n) * 8);
    QStringEncoder encoder("GBK");
    for (size_t r = 0; r < n; ++r) {
        const qsizetype start = bytes.size();
        appendGbk(texts[r], encoder, bytes);
        const qsizetype length = bytes.size() - start;
        quint64 half[2] = {0, 0};
        for (qsizetype i = 0; i < 16; ++i)
            half[i / 8] = (half[i / 8] << 8) | (i < length ? quint8(bytes[start + i]) : 0u);
        keys[r] = {half[0], half[1], quint32(start), quint32(length), int(r)};
    }
    if (cancel && cancel->load(std::memory_order_relaxed))
        return;
    // Equal texts keep their order (the row decides last), in either direction.
    const char *base = bytes.constData();
    const auto textOrder = [base](const Key &a, const Key &b) {
        if (a.high != b.high)
            return a.high < b.high ? -1 : 1;
        if (a.low != b.low)
            return a.low < b.low ? -1 : 1;
        const quint32 common = std::min(a.length, b.length);
        const int c =
            common > 16 ? std::memcmp(base + a.offset + 16, base + b.offset + 16, common - 16) : 0;
        if (c != 0)
            return c;
        return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
    };
    std::sort(keys.begin(), keys.end(), [&](const Key &a, const Key &b) {
        const int c = textOrder(a, b);
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        return a.row < b.row;
    });
    for (size_t k = 0; k < n; ++k)
        order[k] = keys[k].row;
}

// Sorts a column of whole numbers (values[r] of row r) into order. When the spread of the
// values leaves room for the row number in 64 bits (points, money and phone numbers
// always do), each row becomes one 64-bit key: its value's distance from the smallest
// (descending: from the largest) value, then the row number. The keys are unique and
// cheap to compare, and rows of equal value keep their order. Otherwise (value, row)
// pairs go through the quicksort.
void sortWhole(const std::vector<qint64> &values, bool ascending, std::vector<int> &order) {
    const size_t n = values.size();
    if (n == 0)
        return;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const quint64 least = quint64(*lo), most = quint64(*hi);
    const int rowBits = std::max(1, int(std::bit_width(quint64(n - 1))));
    if (((most - least) >> (64 - rowBits)) == 0) {
        std::vector<quint64> keys(n);
        for (size_t r = 0; r < n; ++r) {
            const quint64 v = quint64(values[r]);
            keys[r] = ((ascending ? v - least : most - v) << rowBits) | r;
        }
        std::sort(keys.begin(), keys.end());
        const quint64 rowMask = (quint64(1) << rowBits) - 1;
        for (size_t k = 0; k < n; ++k)
            order[k] = int(keys[k] & rowMask);
        return;
    }
    std::vector<std::pair<qint64, int>> pairs(n);
    for (size_t r = 0; r < n; ++r)
        pairs[r] = {values[r], int(r)};
    quickSort(pairs, 0, int(n) - 1, ascending,
              [](const std::pair<qint64, int> &x, const std::pair<qint64, int> &y) {
                  return threeWay(x.first, y.first);
              });
    for (size_t k = 0; k < n; ++k)
        order[k] = pairs[k].second;
}

} // namespace

int compare(const QString &a, const QString &b) {
    SortKey ka, kb;
    classify(a, ka);
    classify(b, kb);
    if (!(ka.kinds & kb.kinds)) {
        QStringEncoder encoder("GBK");
        ka.bytes = gbkBytes(a, encoder);
        kb.bytes = gbkBytes(b, encoder);
    }
    return compareKeys(ka, kb);
}

std::vector<int> sortOrder(const std::vector<const QString *> &texts, bool ascending) {
    std::vector<QStringView> views;
    views.reserve(texts.size());
    for (const QString *t : texts)
        views.push_back(*t);
    return sortOrder(views, ascending);
}

std::vector<int> sortOrder(const std::vector<QStringView> &texts, bool ascending,
                           const std::atomic<bool> *cancel) {
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    const int n = int(texts.size());
    std::vector<int> order(static_cast<size_t>(n));

    // Usual case first: every text a whole number (points, money, phone numbers, IDs).
    {
        std::vector<qint64> values;
        values.reserve(size_t(n));
        qint64 v = 0;
        for (int r = 0; r < n && readWhole(texts[size_t(r)], &v); ++r)
            values.push_back(v);
        if (values.size() == size_t(n)) {
            sortWhole(values, ascending, order);
            return order;
        }
    }

    // Otherwise parse every text kind by kind: once every text passes a kind, each pair
    // is decided by that kind or an earlier one, and later kinds are not needed.
    if (cancelled())
        return order;
    std::vector<SortKey> keys(static_cast<size_t>(n));
    if (!classifyAll(keys, texts, SortKey::Hex) && !cancelled() &&
        !classifyAll(keys, texts, SortKey::Dec) && !cancelled() &&
        !classifyAll(keys, texts, SortKey::Date) && !cancelled()) {
        if (std::none_of(keys.begin(), keys.end(), [](const SortKey &k) { return k.kinds; })) {
            // Only texts (names, addresses): the bytes alone decide.
            keys.clear();
            keys.shrink_to_fit();
            sortBytes(texts, ascending, order, cancel);
            return order;
        }
        fillBytes(keys, texts);
    }
    if (cancelled())
        return order;
    for (int r = 0; r < n; ++r)
        order[size_t(r)] = r;
    quickSort(
        order, 0, n - 1, ascending,
        [&keys](int x, int y) { return compareKeys(keys[size_t(x)], keys[size_t(y)]); }, cancel);
    return order;
}

} // namespace TextOrder
