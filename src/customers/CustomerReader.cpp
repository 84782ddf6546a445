/*
 * Reads a query's customers on a thread of its own and hands them over in batches. Each row
 * becomes ten text cells, appended to one string with the end offset of each cell. run may first
 * count the rows. It then publishes a small first batch and larger ones after that. publish blocks
 * while kMaxWaiting batches wait, calls wake once per take, and may pause after each batch. take
 * drains every waiting batch. The mutex guards the waiting batches, their row count, the woken
 * flag, the result and the finished flag. The destructor cancels and joins, so the thread never
 * outlives the object.
 */
#include "customers/CustomerReader.h"

#include <QSqlQuery>
#include <QVariant>

#include <chrono>

namespace {

// Batches waiting to be taken before the reading pauses (the window takes them much
// faster than they are read; this only bounds the memory if it falls behind).
constexpr size_t kMaxWaiting = 8;

// Digits are collected in reverse; the unsigned negation also handles the lowest 64-bit value. For
// example, -305 collects "503", then writes "-" and "305".
void appendNumber(QString &out, qint64 value) {
    char16_t digits[24];
    int n = 0;
    const bool negative = value < 0;
    quint64 v = negative ? quint64(0) - quint64(value) : quint64(value);
    do {
        digits[n++] = char16_t(u'0' + v % 10);
        v /= 10;
    } while (v);
    if (negative)
        out.append(u'-');
    while (n > 0)
        out.append(QChar(digits[--n]));
}

} // namespace

CustomerReader::CustomerReader(const Shop &shop, const CustomerQueries::Query &query,
                               std::function<void()> wake)
    : m_wake(std::move(wake)) {
    const Shop *source = &shop;
    // The thread starts in the body, after every member is built; it copies the query, but the
    // shop is only pointed to, so it must outlive the reader.
    m_thread = std::thread([this, source, query] { run(*source, query); });
}

CustomerReader::~CustomerReader() {
    // Cancelling frees a publish that waits for room or is pausing, so the join below does not
    // hang.
    cancel();
    m_thread.join();
}

void CustomerReader::cancel() {
    m_cancel = true;
    m_changed.notify_all();
}

void CustomerReader::waitFor(int rows) {
    std::unique_lock lock(m_mutex);
    // Counts only rows waiting since the last take, because take resets m_readyRows.
    m_changed.wait(lock, [&] { return m_finished || m_readyRows >= rows; });
}

std::vector<CustomerReader::Batch> CustomerReader::take() {
    std::vector<Batch> out;
    {
        std::lock_guard lock(m_mutex);
        out.reserve(m_ready.size());
        for (Batch &b : m_ready)
            out.push_back(std::move(b));
        m_ready.clear();
        m_readyRows = 0;
        // Resetting m_woken lets the next publish call wake again; the notify frees a publish
        // waiting for room.
        m_woken = false;
    }
    m_changed.notify_all();
    return out;
}

bool CustomerReader::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

// finished means the reading has ended; done also needs every batch to have been taken.
bool CustomerReader::done() const {
    std::lock_guard lock(m_mutex);
    return m_finished && m_ready.empty();
}

DbResult CustomerReader::result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

qint64 CustomerReader::total() const {
    return m_total;
}

bool CustomerReader::publish(Batch &&batch) {
    bool wake = false;
    {
        std::unique_lock lock(m_mutex);
        // Applies backpressure: it waits until fewer than kMaxWaiting batches are waiting, or
        // until cancel.
        m_changed.wait(lock, [&] { return m_cancel || m_ready.size() < kMaxWaiting; });
        if (m_cancel)
            return false;
        m_readyRows += batch.rows();
        m_ready.push_back(std::move(batch));
        // Only the first batch since the last take wakes the window, so one wake covers any number
        // of batches.
        wake = !m_woken;
        m_woken = true;
    }
    m_changed.notify_all();
    if (wake && m_wake)
        m_wake();
    // An optional pause after each batch, cut short by cancel.
    if (const int pause = s_batchPauseMs) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(pause), [&] { return m_cancel.load(); });
    }
    return !m_cancel;
}

void CustomerReader::run(const Shop &shop, const CustomerQueries::Query &query) {
    int attempt = 0;
    const DbResult r = shop.read([&](Db &db) {
        // If the read is tried again, nothing is reread, because the batches were already handed
        // over; the retry's result becomes the final one.
        if (attempt++ > 0)
            return; // rows were handed over already; they are not read twice
        if (const QString count = CustomerQueries::countSqlFor(query); !count.isEmpty()) {
            const QVariant n = db.scalar(count);
            if (n.isValid())
                m_total = n.toLongLong();
        }
        QSqlQuery q = CustomerQueries::run(db, query);
        Batch batch;
        // The first batch is smaller so that the first rows reach the window soon; every later
        // batch holds kBatchRows.
        int wanted = kFirstRows;
        auto startBatch = [&] {
            batch = Batch();
            batch.texts.reserve(wanted * 64);
            batch.ends.reserve(size_t(wanted) * kCells);
        };
        startBatch();
        while (!m_cancel.load(std::memory_order_relaxed) && q.next()) {
            // The query gives ID first, the list shows it last.
            for (int c = 1; c <= 5; ++c) {
                const QVariant v = q.value(c);
                batch.texts.append(v.toString());
                batch.ends.push_back(quint32(batch.texts.size()));
            }
            for (int c = 6; c <= 9; ++c) {
                appendNumber(batch.texts, q.value(c).toInt());
                batch.ends.push_back(quint32(batch.texts.size()));
            }
            appendNumber(batch.texts, q.value(0).toInt());
            batch.ends.push_back(quint32(batch.texts.size()));
            if (batch.rows() >= wanted) {
                // A false return means cancel, and the rest of the rows are left unread.
                if (!publish(std::move(batch)))
                    return;
                wanted = kBatchRows;
                startBatch();
            }
        }
        // The last, partial batch is published too.
        if (batch.rows() > 0)
            publish(std::move(batch));
    });
    {
        // The result and the finished flag are set together, and the final wake lets the window
        // notice the end even when no row came.
        std::lock_guard lock(m_mutex);
        m_result = r;
        m_finished = true;
    }
    m_changed.notify_all();
    if (m_wake)
        m_wake();
}
