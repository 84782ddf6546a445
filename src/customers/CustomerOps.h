#pragma once

#include "store/Shop.h"

#include <QString>

// Adding, changing and deleting customers.
namespace CustomerOps {

enum Mode { AddMode = 0, ModifyMode = 1 };

struct CustomerFields {
    qint32 id = 0; // the customer being changed; set to the new ID after an add
    QString name;
    QString sex;
    QString phone;
    QString address;
    QString note;
};

// Saves the five descriptive fields. Refuses a name or phone that another customer has
// already. In add mode the new customer gets the next free ID and zero figures.
DbResult SaveCustomer(Shop &shop, Mode mode, CustomerFields &fields);

// Deletes the customer and every entry of his in both ledgers, all or nothing.
DbResult DeleteCustomer(Shop &shop, qint32 id);

} // namespace CustomerOps
