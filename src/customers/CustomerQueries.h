#pragma once

#include "ledgers/Levels.h"
#include "store/Records.h"
#include "store/Shop.h"

#include <QDate>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <vector>

// The twenty conditions under which the main window lists customers.
namespace CustomerQueries {

constexpr int kConditionCount = 20;
constexpr int kAllCustomers = 19;

// The texts of the condition box, in order; the position is the condition number.
const QStringList &conditionTexts();
// Conditions 12 to 18 search for a typed text or number.
bool isSearchCondition(int condition);

struct Query {
    QString sql;
    QVariantList binds;
    int maxRows = 0; // 0: no limit
    // For the text searches: the column that must hold the pattern (the first bound
    // value), latin letters without regard to case; fetch adds the condition in the form
    // of the shop's engine.
    QString likeColumn;
    bool operator==(const Query &) const = default;
};

// The query of a condition. For 12 to 14 the typed text is matched literally anywhere in
// the column; for 15 to 18 the number the text begins with is compared strictly (a number
// beyond the 32-bit range counts as the range's end). Returns nothing for a search
// condition without text, and for a number outside the twenty.
std::optional<Query> queryFor(int condition, const QString &typed = QString());

// SQL that counts the rows of a query in advance, where that costs little (all
// customers: the table's count); empty for the others.
QString countSqlFor(const Query &query);

// Beyond the twenty, where the shop uses them: the customers of one membership level (the
// typed text is the level's name) and those with points that lapse within 30 days.
constexpr int kLevelCondition = kConditionCount;
constexpr int kLapsingCondition = kConditionCount + 1;
QString levelConditionText();
QString lapsingConditionText();
std::optional<Query> levelQuery(const QList<Levels::Level> &levels, const QString &typed);
Query lapsingQuery(const QDate &today);

// Runs a query in the caller's transaction, in the form of the shop's engine.
QSqlQuery run(Db &db, const Query &query);
// Runs a query and appends its rows (at most maxRows) to out.
DbResult fetch(const Shop &shop, const Query &query, std::vector<CKehuRecordset> &out);

} // namespace CustomerQueries
