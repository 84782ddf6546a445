#pragma once

#include <QString>

// Who may do what. Every operation that changes the shop or reads what only the shop's
// manager may read asks Shop::check with its right before it touches anything.
namespace Rights {

// The two roles of an operator: the manager (店长) may do everything, a cashier (收银员)
// the daily work at the till.
enum class Role { Manager, Cashier };

enum class Right {
    ListCustomers,  // find and list customers
    EditCustomers,  // add and change customers
    DeleteCustomer, // delete a customer with all his entries
    Book,           // purchases, refunds, redemptions, gifts
    DeleteEntry,    // delete an entry of either ledger
    Statistics,     // statistics, and the export of every list
    Export,
    Settings,  // points rate, login and backup settings, database location
    Backup,    // a backup by hand
    Restore,   // a restore, and moves of the data between the file and a server
    Import,    // customer import
    Operators, // add and change operators
    ReadLog,   // read and export the operation log
};

bool allowed(Role role, Right right);

// "店长" / "收银员", and back (nullopt-like: false for an unknown text).
QString roleName(Role role);
bool roleFromName(const QString &name, Role *role);

// What the operation is, as said in the refusal: "删除客户".
QString rightName(Right right);
// "当前操作员(收银员)没有权限删除客户!"
QString refusal(Role role, Right right);

} // namespace Rights
