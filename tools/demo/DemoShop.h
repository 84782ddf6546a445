#pragma once

#include <QDateTime>
#include <QString>

// Builds a realistic shop in a data directory: customers with Chinese names, unique
// mobile numbers and addresses, and several years of purchases, refunds, redemptions and
// gifts up to a given moment. Every customer's figures agree with his ledgers:
//   积分数 = sum of 所得积分 of his consumption entries + sum of his points entries
//   总消费 = sum of 消费金额 (refunds are negative), 总成本 = sum of 成本,
//   总盈利 = 总消费 - 总成本 (all 0 for a customer without entries).
// The same options (seed and end moment included) always give the same database.
namespace DemoShop {

struct Options {
    QString dataDir;
    qint32 customers = 0;
    qint64 entries = 0; // ledger entries of both tables together
    quint64 seed = 1;
    qint32 bigCustomer = 0; // extra consumption entries for the customer with ID 1
    bool force = false;     // replace an existing kehu.db
    QDateTime until;        // the last possible moment of an entry; invalid: now
    int years = 5;          // how far back the ledgers reach
};

struct Report {
    qint32 customers = 0;
    qint64 purchases = 0;
    qint64 refunds = 0;
    qint64 redemptions = 0;
    qint64 gifts = 0;
    QString firstDate;
    QString lastDate;
    QString dbPath;
    double seconds = 0;
};

// The limits of the options, checked by generate().
constexpr qint32 kMaxCustomers = 10'000'000;
constexpr qint64 kMaxEntries = 100'000'000;
constexpr int kMaxYears = 30;

// Writes the shop. Refuses when the directory already holds kehu.db (unless force, which
// deletes it first). On failure nothing is left behind: a half-written file is removed.
// error receives the reason in Chinese.
bool generate(const Options &options, Report *report, QString *error);

} // namespace DemoShop
