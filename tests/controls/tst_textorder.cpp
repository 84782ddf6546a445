// The order in which lists sort their texts: the readings (numbers, percentages, dates,
// GBK bytes) and which one decides for two texts; and that sorting a whole column keeps
// to that order on each of its ways through (all numbers, mixed texts, names).

#include "controls/TextOrder.h"

#include <QTest>

#include <algorithm>

// Checks the ordering two ways: compare must give opposite signs when its arguments are swapped,
// and sortOrder must return a permutation of the rows whose neighbours never break compare's
// order, in both directions.
class TestTextOrder : public QObject {
    Q_OBJECT
private slots:
    void compare_data();
    void compare();
    void sortOrder_data();
    void sortOrder();
};

void TestTextOrder::compare_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");

    // Read as numbers, 9 < 10; plain byte order would put "10" first because '1' < '9'.
    QTest::newRow("digits compare as numbers") << "9"
                                               << "10" << -1;
    // Both texts read as hex, so 0xABC < 0xABD decides.
    QTest::newRow("hex letters") << "abc"
                                 << "abd" << -1;
    // Read as a decimal exponent, "1e5" would be 100000 and land after 200, so this row proves the
    // hex reading is tried first.
    QTest::newRow("hex beats decimal reading") << "1e5"
                                               << "200" << -1; // 0x1E5 = 485 < 0x200 = 512
    QTest::newRow("0x prefix") << "0x1A"
                               << "25" << -1; // 26 < 37
    // The blank is skipped before reading, so 7 < 8 rather than ' ' against '8' as bytes.
    QTest::newRow("leading blank accepted") << " 7"
                                            << "8" << -1;
    // Whole numbers with a sign compare as signed 64-bit numbers: refunds and losses
    // before gains, phone numbers by their value.
    QTest::newRow("negative before positive") << "-30"
                                              << "500" << -1;
    // By value, -1200 < -30, although "-1200" is the longer text.
    QTest::newRow("two negatives") << "-1200"
                                   << "-30" << -1;
    QTest::newRow("negative before zero") << "-1"
                                          << "0" << -1;
    // Both directions must give 0, so "-0" and "0" count as equal and not merely adjacent.
    QTest::newRow("minus zero is zero") << "-0"
                                        << "0" << 0;
    // The '+' is accepted as a sign: 5 > 4.
    QTest::newRow("plus sign") << "+5"
                               << "4" << 1;
    QTest::newRow("blank and sign") << " -5"
                                    << "3" << -1;
    // The values are 2^32 and 2^32 - 1, so a 32-bit reading would wrap the first to 0 and reverse
    // the result.
    QTest::newRow("beyond 32 bits") << "4294967296"
                                    << "4294967295" << 1;
    QTest::newRow("phone numbers") << "13800138000"
                                   << "13999999999" << -1;
    // Both ends of the signed 64-bit range must parse and not overflow into the text reading.
    QTest::newRow("64-bit limits") << "-9223372036854775808"
                                   << "9223372036854775807" << -1;
    // Beside a text that is no whole number the other readings decide as before.
    QTest::newRow("negative against hex letters") << "-5"
                                                  << "ff" << 1; // 4294967291 > 255
    // "-4.5" is no whole number, so the decimal reading decides: -5 < -4.5.
    QTest::newRow("negative against decimal") << "-5"
                                              << "-4.5" << -1;
    // As percentages 12.5 > 3; byte order would put "12.5%" first because '1' < '3'.
    QTest::newRow("percent") << "12.5%"
                             << "3%" << 1;
    QTest::newRow("negative decimals") << "-10.25"
                                       << "-1.5" << -1;
    // The exponent is applied, giving 2500 > 300.5.
    QTest::newRow("decimal exponent") << "2.5e3"
                                      << "300.5" << 1;
    QTest::newRow("two percent signs are text") << "5%%"
                                                << "40" << 1; // byte order '5' > '4'
    // Both texts read as dates, and the later day is greater.
    QTest::newRow("dates") << "2024-01-05"
                           << "2023-12-31" << 1;
    QTest::newRow("month keys") << "2024-09"
                                << "2024-10" << -1;
    // The month key falls after the last day of the month before, so a month key and a full date
    // share one time line.
    QTest::newRow("month key and date") << "2024-05"
                                        << "2024-04-30" << 1;
    // A bare year counts as a year key and still falls after any month of the year before.
    QTest::newRow("year key and month key") << "2023"
                                            << "2022-05" << 1;
    QTest::newRow("times") << "09:05:00"
                           << "10:00:00" << -1;
    // Slashes and one-digit fields read as 2024-01-05, one day after the dashed date.
    QTest::newRow("slashes, one-digit fields") << "2024/1/5"
                                               << "2024-01-04" << 1;
    // A time of day with no date sorts before even an early date.
    QTest::newRow("time before any date") << "23:59:59"
                                          << "1900-01-01" << -1;
    // A date with no time counts as midnight, so it comes one second before 00:00:01 of that day.
    QTest::newRow("date and date with time") << "2024-01-05"
                                             << "2024-01-05 00:00:01" << -1;
    QTest::newRow("date with time and next day") << "2024-01-04 23:59:59"
                                                 << "2024-01-05" << -1;
    QTest::newRow("impossible date is text") << "2024-02-30"
                                             << "2024-02-04" << 1; // bytes: '3' > '0'
    // The empty text comes before letters, numbers and itself alike, as the next two rows show.
    QTest::newRow("empty before text") << ""
                                       << "abc" << -1;
    QTest::newRow("empty before number") << ""
                                         << "0" << -1;
    QTest::newRow("empty equals empty") << ""
                                        << "" << 0;
    // The names are ordered by pinyin (a before l), which the GBK byte reading gives for these
    // characters.
    QTest::newRow("pinyin a before l") << "阿明"
                                       << "李四" << -1;
    QTest::newRow("pinyin zhang before zhao") << "张三"
                                              << "赵六" << -1;
    // Latin letters come before Chinese characters.
    QTest::newRow("latin before chinese") << "Tom"
                                          << "王五" << -1;
    // When one text is the start of the other, the shorter comes first.
    QTest::newRow("prefix first") << "王"
                                  << "王五" << -1;
}

// Normalises each result to -1, 0 or 1 with (r > 0) - (r < 0), so for example r = -37 counts as
// -1; only the sign is pinned, not the size.
void TestTextOrder::compare() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const int r = TextOrder::compare(a, b);
    QCOMPARE((r > 0) - (r < 0), sign);
    const int back = TextOrder::compare(b, a);
    QCOMPARE((back > 0) - (back < 0), -sign);
}

// Several rows hold duplicate texts ("7", "-30", the same phone, "-1", "2024-09", ""), so equal
// keys must pass through the sort as well.
void TestTextOrder::sortOrder_data() {
    QTest::addColumn<QStringList>("texts");

    // Every text a whole number: the quick way through.
    QTest::newRow("points") << QStringList{"120", "7", "0", "99999", "35", "7", "1000", "8"};
    QTest::newRow("profit") << QStringList{"250", "-30", "0", "-1200", "500", "-30", "17"};
    QTest::newRow("phones") << QStringList{"13912345678", "13800138000", "15000000001",
                                           "13800138000", "18612345678"};
    QTest::newRow("whole 64-bit range")
        << QStringList{"9223372036854775807", "-1", "-9223372036854775808", "0", "42", "-1"};
    // Mixed kinds: each pair decided by the first reading both texts pass.
    QTest::newRow("amounts") << QStringList{"12.5", "-3", "100", "0.25", "7", "-0.5", "1e3"};
    QTest::newRow("percentages") << QStringList{"12.5%", "3%", "100%", "0%", "7.25%"};
    QTest::newRow("month keys") << QStringList{"2024-10", "2024-09", "2023-12", "2024-01",
                                               "2024-09"};
    QTest::newRow("names and blanks") << QStringList{"王五", "", "张三", "Tom", "阿明", "", "李四"};
}

// sortOrder takes pointers to the texts; column keeps the addresses of the elements of texts,
// which is not changed before sortOrder has run.
void TestTextOrder::sortOrder() {
    QFETCH(QStringList, texts);
    std::vector<const QString *> column;
    for (const QString &t : std::as_const(texts))
        column.push_back(&t);

    // Each row is run through both directions, because descending must not be just the ascending
    // order with equal keys broken differently.
    for (const bool ascending : {true, false}) {
        const std::vector<int> order = TextOrder::sortOrder(column, ascending);
        // A permutation of the rows ...
        std::vector<int> seen = order;
        // After sorting, a copy of the order must read 0, 1, 2, …, which shows that each row index
        // appears exactly once.
        std::sort(seen.begin(), seen.end());
        for (int k = 0; k < int(seen.size()); ++k)
            QCOMPARE(seen[size_t(k)], k);
        // The loop above alone would pass an order that was too short, so the length is pinned as
        // well.
        QCOMPARE(int(order.size()), texts.size());
        // ... in which no neighbour pair is out of the order that compare gives.
        for (size_t k = 0; k + 1 < order.size(); ++k) {
            // Checking only neighbours is enough for a sorted order; equal neighbours (c == 0)
            // pass in both directions.
            const int c = TextOrder::compare(texts[order[k]], texts[order[k + 1]]);
            if (ascending ? c > 0 : c < 0)
                QFAIL(qPrintable(QStringLiteral("%1 before %2 (%3)")
                                     .arg(texts[order[k]], texts[order[k + 1]],
                                          ascending ? QStringLiteral("ascending")
                                                    : QStringLiteral("descending"))));
        }
    }
}

// The tests build no widgets, so the main function needs no GUI application.
QTEST_GUILESS_MAIN(TestTextOrder)
#include "tst_textorder.moc"
