#pragma once

#include "settings/AutoBackup.h"
#include "store/Shop.h"

#include <memory>

// The shop a benchmark works on, with its copier; made once the data directory is known.
struct BenchShop {
    explicit BenchShop(const Shop::Paths &paths) : shop(paths), backup(shop) {}
    Shop shop;
    AutoBackup::Copier backup;

    static inline std::unique_ptr<BenchShop> instance;
    static void open(const Shop::Paths &paths) { instance = std::make_unique<BenchShop>(paths); }
};

inline Shop &testShop() {
    return BenchShop::instance->shop;
}
inline AutoBackup::Copier &testBackup() {
    return BenchShop::instance->backup;
}
