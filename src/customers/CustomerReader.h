#pragma once

#include "customers/CustomerQueries.h"
#include "store/Database.h"
#include "store/Shop.h"

#include <QString>
#include <QStringView>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Reads the rows of a customer query on a thread of its own, with its own connection and
// one consistent snapshot, and hands them over in batches of ready-made cell texts: the
// main window shows the first rows at once and takes the rest as they come, while the
// window keeps answering. Works alike on the file and on a server.
class CustomerReader {
public:
    // The cells of a row as the customer list shows them: 名字 性别 电话 地址 备注 积分数
    // 总消费 总成本 总盈利 and the ID last.
    static constexpr int kCells = 10;

    // Rows of one batch: the texts of all cells side by side.
    struct Batch {
        QString texts;
        std::vector<quint32> ends; // where each cell ends in texts, kCells per row
        int rows() const { return int(ends.size() / kCells); }
        QStringView cell(int row, int column) const {
            const size_t i = size_t(row) * kCells + size_t(column);
            const quint32 start = i == 0 ? 0 : ends[i - 1];
            return QStringView(texts).sliced(start, ends[i] - start);
        }
    };

    // Starts reading at once. wake is called on the reading thread whenever rows are
    // ready after the last take() (and once when the reading is over); it should post a
    // call of take() to its own thread.
    CustomerReader(const Shop &shop, const CustomerQueries::Query &query,
                   std::function<void()> wake = {});
    // Stops the reading and waits for the thread.
    ~CustomerReader();
    CustomerReader(const CustomerReader &) = delete;
    CustomerReader &operator=(const CustomerReader &) = delete;

    // Asks the reading to stop; the rows read so far stay available.
    void cancel();
    // Waits until at least rows rows are ready to take or the reading is over.
    void waitFor(int rows);
    // Takes the rows that are ready.
    std::vector<Batch> take();
    // The reading is over: all rows read, failed, or cancelled.
    bool finished() const;
    // The reading is over and every row was taken.
    bool done() const;
    // How it ended; meaningful once done().
    DbResult result() const;
    // How many rows the query gives in all, -1 when that is not known in advance.
    qint64 total() const;

    // Tests slow the reading down: a pause after each batch handed over.
    static void setBatchPauseForTests(int ms) { s_batchPauseMs = ms; }

    // Rows of the first batch (a screen and more) and of later ones.
    static constexpr int kFirstRows = 1000;
    static constexpr int kBatchRows = 8192;

private:
    void run(const Shop &shop, const CustomerQueries::Query &query);
    // Hands a batch over; false when the reading is to stop.
    bool publish(Batch &&batch);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Batch> m_ready;
    int m_readyRows = 0;
    bool m_finished = false;
    bool m_woken = false;
    DbResult m_result;
    std::atomic<qint64> m_total{-1};
    std::atomic<bool> m_cancel{false};
    std::function<void()> m_wake;
    std::thread m_thread;
    static inline std::atomic<int> s_batchPauseMs{0};
};
