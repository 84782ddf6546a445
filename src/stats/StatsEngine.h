#pragma once

#include "store/Shop.h"

#include <QDate>
#include <QString>
#include <QVariantList>

#include <vector>

// What is summed: the amounts (总消费额) or the amounts less their costs (总盈利额).
enum class StatCategory { Consumption, Profit };
// One row per customer and period, or one row per period for the whole shop.
enum class StatScope { EachCustomer, AllCustomers };
// The period: the values are the items of the dialog's mode list.
enum class StatMode { Day = 0, Month = 1, Year = 2 };

// The six range fields of the statistics dialog as typed.
struct StatFields {
    QString startYear, startMonth, startDay;
    QString endYear, endMonth, endDay;
};

// One statistics run: the periods first..last of the mode, ascending and inclusive.
// By day they are the days of month `month` of year `year`; by month the months of
// year `year`; by year the years themselves.
struct StatRequest {
    StatCategory category = StatCategory::Profit;
    StatScope scope = StatScope::EachCustomer;
    StatMode mode = StatMode::Day;
    int year = 0;
    int month = 0;
    int first = 0;
    int last = 0;
};

// One result row.
struct StatRow {
    QString key;    // the period: "YYYY-MM-DD", "YYYY-MM" or "YYYY"
    int period = 0; // its number: the day, month or year
    qint64 sum = 0; // never wraps: a shop's consumption over years passes 32 bits
    QString name;   // the customer's name; empty for the whole shop and for an ID
                    // whose customer record is gone
    qint32 id = 0;  // the customer; 0 for the whole shop
};

namespace StatsEngine {

// The fields the dialog opens with: today's year and month, from two days ago (but
// never before the 1st of the month) to today.
StatFields defaultFields(const QDate &today);

// Checks the fields the mode uses, in the dialog's order, and fills the range of
// request (its category and scope are left as they are). Returns the message of the
// first failure, or an empty text when the fields make a request. Numbers are read as
// the rest of the program reads them: leading digits, none gives 0.
QString validate(StatMode mode, const StatFields &fields, StatRequest &request);

// Sums the consumption ledger for the request in one read transaction. out receives
// the rows in list order: periods ascending; within a period customers by ID
// ascending. The whole shop gets no row for a period whose sum is 0 or that has no
// entries; a customer's row with a sum of 0 is listed. A period whose key cannot be
// a date (day 0, day 31 of a 30-day month, month 13) simply finds nothing, and so does
// an entry whose date is not written "YYYY-MM-DD". On failure out is left empty.
DbResult run(const Shop &shop, const StatRequest &request, std::vector<StatRow> &out);

// The grouped query behind run(): its SQL and bound values; none when the range holds
// no period that can match a date. Entries whose date is not of the form "YYYY-MM-DD"
// are left out on either engine: their texts do not divide into the periods' keys.
// (The benchmark times it bare.)
struct Query {
    QString sql;
    QVariantList binds;
    bool empty = false;
};
Query query(const StatRequest &request, DataSource::Engine engine);

// "总消费额" or "总盈利额".
QString categoryName(StatCategory category);
// "按日统计", "按月统计" or "按年统计".
QString modeName(StatMode mode);
// "总消费额 - 按日统计 - 单个客户" and the like: the title of a run.
QString title(const StatRequest &request);
// The period a run asked for, as the chart shows it under the title: "2024年2月1日至29日",
// "2024年3月至12月", "2011年至2021年"; a single period alone ("2024年2月5日").
QString periodText(const StatRequest &request);
// The result list's column layout for a category and scope.
QString columnSpec(StatCategory category, StatScope scope);
// The label of a row's bar: "7日", "7日-张三", "5月", "2013年-张三"...
QString barLabel(const StatRequest &request, const StatRow &row);
// The period key of number n of the request, as the ledger's dates begin with it.
QString periodKey(const StatRequest &request, int n);

} // namespace StatsEngine
